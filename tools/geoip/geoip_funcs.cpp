/*
 * Updates the country database, tests it and answers look-ups from it, leaving transfer, hashing
 * and unpacking to external programs started through the local run helper. __check_prerequisites
 * settles the account, the programs and the database directory that the rest relies on.
 * __fetch_update copies the installed database, runs the updater, probes the result with
 * validate_mmdb and puts the copy back when the probe fails. download_url,
 * get_extracted_directory_path and extract_archive work on an archive instead, with get_md5sum
 * telling whether a download changed anything. A started program can still fail, so callers of run
 * check its result first and the exit status after it.
 */
#include "tools/geoip/geoip_funcs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/common_libs.h"
#include "common/hf_geoip.h"
#include "common/qv_download.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_opt.h"
#include "library/hf_rfc.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"

namespace {

constexpr size_t kOutputMax = 4095;
// The longest archive listing taken: the database archive lists a handful of entries, an
// archive whose listing is longer is refused.
constexpr size_t kListingMax = 16383;

struct opts_deleter {
    void operator()(hf_opts *opts) const { hf_opts_destroy(opts); }
};

// unique_ptr calls its deleter only for a non-null pointer, so closedir is not reached when
// fdopendir failed. closedir also closes the descriptor the stream was made from.
struct dir_closer {
    void operator()(DIR *dir) const { closedir(dir); }
};

// Runs `argv` (argv[0] an absolute path) and keeps at most `output_max` bytes of its output when
// asked; with a positive `max_file_size`, every file it writes is limited to that
// (execute_program_bounded). False when it could not be run or passed the limit; its exit status
// goes to *status.
bool run(const std::vector<std::string> &words, int *status, std::string *output = nullptr,
         off_t max_file_size = 0, size_t output_max = kOutputMax) {
    std::vector<char *> argv;
    // The pointers borrow the strings in words, which must therefore outlive the call; the cast
    // only meets the non-const argv type.
    for (const std::string &word : words) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    // One byte more than the program may fill, so the text still ends in a null byte when the
    // output reaches output_max.
    std::string buffer(output != nullptr ? output_max + 1 : 0, '\0');
    char *out = output != nullptr ? buffer.data() : nullptr;
    const bool ran =
        max_file_size > 0
            ? execute_program_bounded(argv[0], argv.data(), out, output_max, status, max_file_size)
            : execute_program_ex(argv[0], argv.data(), nullptr, out, output_max, status);
    // A program that ran and exited with an error still gives true; only *status tells. On false,
    // *output is left as it was.
    if (!ran) return false;
    // Assigning from the C string drops the unused zero fill, and also cuts the output at a null
    // byte within it.
    if (output != nullptr) *output = buffer.c_str();
    return true;
}

// The bytes the entries of a verbose archive listing ("tar -t -v --numeric-owner") unpack to:
// the sum of the size fields, the third word of each line. -1 when the sum passes `limit`, -2
// when a line has no plain size (a device).
long long unpacked_size(const std::string &listing, long long limit) {
    // Traced with a limit of 100: entries of 70 and 20 bytes return 90; entries of 70 and 40
    // return -1 at the second line.
    long long total = 0;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string_view line(listing.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        size_t at = 0;
        std::string_view word;
        for (int n = 0; n < 3; ++n) {
            at = line.find_first_not_of(' ', at);
            if (at == std::string_view::npos) return -2;
            // find gives npos when the word ends the line; min turns that into the line's length.
            const size_t stop = std::min(line.find(' ', at), line.size());
            word = line.substr(at, stop - at);
            at = stop;
        }
        long long size = 0;
        const auto [rest, error] = std::from_chars(word.data(), word.data() + word.size(), size);
        // The whole word must be a number. A device shows "8,0" in this place, where from_chars
        // stops at the comma. from_chars also takes a minus sign, and a negative size would lower
        // the total, hence the last test.
        if (error != std::errc() || rest != word.data() + word.size() || size < 0) return -2;
        // Compares with what is left of the limit instead of adding first, so a huge size cannot
        // overflow the sum: with limit 100 and total 70, a size of 40 exceeds 30.
        if (size > limit - total) return -1;
        total += size;
    }
    return total;
}

// One plain path component: letters, digits, '.', '_' and '-', and neither "." nor "..".
bool plain_component(std::string_view name) {
    // These names would stand for the parent path itself or lead out of it once appended. A slash
    // fails the character test below, so the result stays a single component.
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

// A copy of the installed database beside it, to put back when a new one fails its test.
class database_backup {
public:
    // Works as best effort: when no copy can be made, backup_ stays empty, and restore and the
    // destructor then do nothing. The caller is not told, and the update goes on without a way
    // back.
    explicit database_backup(const std::string &database) : database_(database) {
        const std::filesystem::path path(database);
        hf_unique_fd source(open(database.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!source || fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        // The copy is made in the database's own directory, hence on the same file system, which a
        // rename back over the database needs.
        hf_unique_fd dir(open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string name;
        hf_unique_fd copy = dir ? hf_create_temp_at(dir.get(), path.filename().c_str(),
                                                    st.st_mode & 0777, &name)
                                : hf_unique_fd();
        if (!copy) return;
        backup_ = (path.parent_path() / name).string();
        off_t offset = 0;
        // sendfile advances offset itself and may send less than asked, so the loop runs until the
        // size taken at the start is reached. An empty database needs no pass and still counts as
        // copied.
        while (offset < st.st_size) {
            const ssize_t n = sendfile(copy.get(), source.get(), &offset,
                                       static_cast<size_t>(st.st_size - offset));
            // Zero means the source ended before its recorded size. errno is not set then, so EIO
            // stands in for the message; a partial copy is deleted so that it can never be
            // restored.
            if (n <= 0) {
                HF_LOG_ERROR("Failed to keep a copy of [%s]: %s", database.c_str(),
                             strerror(n < 0 ? errno : EIO));
                unlink(backup_.c_str());
                backup_.clear();
                return;
            }
        }
    }
    ~database_backup() {
        // Reached with a name still set when the copy was not needed or could not be put back.
        if (!backup_.empty()) unlink(backup_.c_str());
    }
    // Two objects holding the same name would both delete the file, so copying is ruled out.
    database_backup(const database_backup &) = delete;
    database_backup &operator=(const database_backup &) = delete;

    // Puts the copy back over the database.
    void restore() {
        if (backup_.empty()) return;
        if (qv_install_file(backup_.c_str(), database_.c_str())) {
            HF_LOG_INFO("Restored the previous MMDB [%s]", database_.c_str());
            // The copy now is the database; forgetting its old name leaves the destructor nothing
            // to delete.
            backup_.clear();
        } else {
            HF_LOG_ERROR("Failed to restore the previous MMDB [%s]: %s", database_.c_str(),
                         strerror(errno));
        }
    }

private:
    std::string database_;
    std::string backup_;
};

}  // namespace

// The values follow the field order of geoip_settings. The fields are all strings, so a swapped
// pair would still compile.
geoip_settings geoip_default_settings() {
    return {GEOIP_DOWNLOAD_URL, hf_root_path(GEOIP_ARCHIVE), hf_root_path(GEOIP_EXTRACT_DIR),
            hf_root_path(GEOIP_EXTRACTED_DB), hf_root_path(HF_GEOIP_DATABASE)};
}

bool __check_prerequisites() {
    // getpwnam returns null both for an unknown name and for a failed look-up; only an errno
    // cleared beforehand tells them apart.
    errno = 0;
    const struct passwd *pw = getpwnam("quorvane");
    if (pw == nullptr) {
        if (errno != 0) {
            HF_LOG_ERROR("Failed to find password record for [quorvane]: %s", strerror(errno));
        } else {
            HF_LOG_ERROR("No matching password record was found for [quorvane]");
        }
        return false;
    }
    // Root is given up before the checks below, so they show what the service account itself can
    // run, and a directory made here belongs to that account.
    if (hf_holds_root()) {
        // For good: neither the tool nor the definitions updater it starts can take root back.
        if (!hf_drop_privileges_to("quorvane", pw->pw_uid, pw->pw_gid)) {
            HF_LOG_ERROR("Failed to drop root privileges: %s", strerror(errno));
            return false;
        }
    } else if (geteuid() != pw->pw_uid) {
        // Without root there is no way to change accounts, so the process must already run as the
        // service account.
        HF_LOG_ERROR("User does not have sufficient privilege to run this program");
        return false;
    }
    for (const char *program : {GEOIP_CURL, GEOIP_TAR, GEOIP_MD5SUM, GEOIP_DEFINITIONS_REFRESH}) {
        const std::string path = hf_root_path(program);
        if (!hf_file_executable(path.c_str())) {
            HF_LOG_ERROR("[%s] is missing or not executable", path.c_str());
            return false;
        }
    }
    const std::string db_dir = hf_root_path(GEOIP_DB_DIR);
    // mkdir makes one level only: the parent directory has to exist. The mode is further narrowed
    // by the umask.
    if (!hf_file_exists_ex(db_dir.c_str(), HF_FTYPE_DIR) && mkdir(db_dir.c_str(), 0755) != 0) {
        HF_LOG_ERROR("Failed to initialize [%s]", GEOIP_DB_DIR);
        return false;
    }
    return true;
}

bool parse_geoip_options(int argc, char **argv, geoip_options *options) {
    if (argc < 2) {
        HF_LOG_ERROR("No command line argument was provided");
        return false;
    }
    const std::unique_ptr<hf_opts, opts_deleter> opts(hf_opts_create(nullptr, nullptr));
    // The chain stops at the first failure, and the null test comes first because the later calls
    // use the parser. Naming the struct and its member ties an option to the field of *options it
    // fills.
    if (!opts ||
        !hf_opts_add(opts.get(), "update", 'u', "Whether to update the GeoIP DB", HF_OPT_SET,
                     geoip_options, update) ||
        !hf_opts_add(opts.get(), "ip_address", 'i', "The IP address to lookup the country code",
                     HF_OPT_STRING | HF_OPT_NOT_EMPTY, geoip_options, ip_address) ||
        !__hf_opts_add(opts.get(), "help", 'h', "Print the usage", HF_OPT_HELP, 0)) {
        HF_LOG_ERROR("Failed to initialize command line arguments structure");
        return false;
    }
    if (!hf_opts_getopt_ex(opts.get(), options, nullptr, argc, argv)) {
        HF_LOG_ERROR("Failed to retrieve command line arguments");
        return false;
    }
    // The address is null when -i was not given, which is accepted here: an update needs none.
    if (options->ip_address != nullptr && hf_is_ip(options->ip_address) == 0) {
        HF_LOG_ERROR("[%s] is not a valid ip address", options->ip_address);
        return false;
    }
    return true;
}

bool validate_mmdb(const char *path) {
    if (!hf_file_exists_ex(path, HF_FTYPE_REG)) {
        HF_LOG_ERROR("The MMDB [%s] is missing", path);
        return false;
    }
    hf_unique_malloc<char> code(hf_get_country_code(path, GEOIP_PROBE_ADDRESS));
    // The null test has to come first, as strcmp needs a string. A database that opens but places
    // the probe address elsewhere fails just like an unreadable one.
    if (!code || strcmp(code.get(), GEOIP_PROBE_COUNTRY) != 0) {
        HF_LOG_ERROR("The downloaded MMDB is corrupt");
        return false;
    }
    return true;
}

bool __fetch_update(const geoip_settings &settings) {
    // All five settings must be filled, although only installed_db is used below.
    for (const std::string *setting :
         {&settings.download_url, &settings.archive, &settings.extract_dir,
          &settings.extracted_db, &settings.installed_db}) {
        if (setting->empty()) {
            HF_LOG_ERRNO(EINVAL);
            return false;
        }
    }
    const char *database = settings.installed_db.c_str();
    // Must be made before the updater runs, since that writes to the same path. It lives until the
    // function returns, and its destructor then removes a copy that was not put back.
    database_backup previous(settings.installed_db);
    // Starts as a failure, so a status that was never set cannot pass for exit code 0.
    int status = -1;
    // The updater's own progress lines are taken in, so that standard output carries nothing but
    // the country code the panel asks for.
    std::string progress;
    if (!run({hf_root_path(GEOIP_DEFINITIONS_REFRESH), "-p", "quorvane", "-t", "GEOIP", "-f",
              settings.installed_db},
             &status, &progress)) {
        HF_LOG_ERROR("Failed to execute update definitions command");
        return false;
    }
    if (status != 0) {
        HF_LOG_ERROR("update definitions failed with exit code [%d]", status);
        return false;
    }
    if (!validate_mmdb(database)) {
        HF_LOG_ERROR("The MMDB [%s] is invalid", database);
        previous.restore();
        return false;
    }
    return true;
}

bool print_country_code(const char *database, const char *ip) {
    if (!hf_file_exists_ex(database, HF_FTYPE_REG)) {
        HF_LOG_ERROR("The MaxMind DB file [%s] is missing", database);
        return false;
    }
    hf_unique_malloc<char> code(hf_get_country_code(database, ip));
    if (!code) return false;
    printf("%s", code.get());
    // printf may only have filled the buffer; flushing here brings a write error, such as a full
    // disk, into the result.
    return fflush(stdout) == 0;
}

std::string get_md5sum(const char *path) {
    if (!hf_file_exists_ex(path, HF_FTYPE_REG)) {
        HF_LOG_ERROR("Cannot get md5sum of non-existent file [%s]", path);
        return "";
    }
    int status = -1;
    std::string output;
    if (!run({hf_root_path(GEOIP_MD5SUM), path}, &status, &output)) {
        HF_LOG_ERROR("Failed to execute md5sum");
        return "";
    }
    if (status != 0 || output.empty()) {
        HF_LOG_ERROR("Failed to retrieve output from md5sum");
        return "";
    }
    // md5sum prints the digest, blanks and the file name. From "abc123  /x/y" the first blank is
    // at 6 and "abc123" is returned; a blank at 0 would mean an empty digest, and none at all a
    // line of another form.
    const size_t blank = output.find_first_of(" \t");
    if (blank == 0 || blank == std::string::npos) {
        HF_LOG_ERROR("The md5sum output is malformed");
        return "";
    }
    return output.substr(0, blank);
}

// Runs in the order hash, stage, fetch, hash, install, so the file at path is touched only by the
// last step.
int download_url(const char *url, const char *path) {
    if (!qv_valid_mirror(url)) return 0;
    // Stays empty only when there was no file: a file that cannot be hashed ends the call. The
    // steps below rely on this to tell a first download from a repeated one.
    std::string before;
    if (hf_file_exists_ex(path, HF_FTYPE_REG)) {
        before = get_md5sum(path);
        if (before.empty()) {
            HF_LOG_ERROR("Failed to get md5sum of [%s]", path);
            return 0;
        }
    }
    // The download lands beside the file and replaces it only once it is whole: a transfer that
    // fails, or passes the database's size limit, leaves the file as it was.
    const qv_staging_dir staging(path);
    if (staging.path().empty()) {
        HF_LOG_ERROR("Unable to make a staging directory beside [%s]: %s", path, strerror(errno));
        return 0;
    }
    // The staged file bears the final name inside the staging directory, so it cannot collide with
    // the file it is to replace.
    const std::string staged =
        staging.path() + "/" + std::filesystem::path(path).filename().string();
    // The -z option names the present file, whose modification time curl sends as the condition;
    // without such a file there is no date to compare and the transfer is unconditional.
    int status = -1;
    // --fail: an error page is a failure, not a new file.
    if (!run({hf_root_path(GEOIP_CURL), "--silent", "--fail", "--retry", "3", "--connect-timeout",
              std::to_string(qv_download_timeout(GEOIP_CONNECT_TIMEOUT)), "--max-time",
              std::to_string(qv_download_timeout(GEOIP_MAX_TIME)), "-z", path, "--output", staged,
              url},
             &status, nullptr, qv_download_max_size(QV_DOWNLOAD_MAX_COUNTRY_DATABASE))) {
        HF_LOG_ERROR("Failed to execute curl");
        return 0;
    }
    if (status != 0) {
        HF_LOG_ERROR("curl failed with exit code [%d]", status);
        return 0;
    }
    // Nothing sent: the server's copy is not newer than the file.
    if (!hf_file_exists_ex(staged.c_str(), HF_FTYPE_REG)) {
        // With no earlier file either, there is nothing that could be called unchanged, so an
        // empty answer counts as a failure.
        if (before.empty()) {
            HF_LOG_ERROR("Failed to get md5sum of [%s]", path);
            return 0;
        }
        return 2;
    }
    const std::string after = get_md5sum(staged.c_str());
    if (after.empty()) {
        HF_LOG_ERROR("Failed to get md5sum of [%s]", path);
        return 0;
    }
    // A server copy can be newer by date and still hold the same bytes; the file then keeps its
    // old timestamp. On a first download before is empty and after is not, so this never matches.
    if (after == before) return 2;
    if (!qv_install_file(staged.c_str(), path)) {
        HF_LOG_ERROR("Failed to install [%s]: %s", path, strerror(errno));
        return 0;
    }
    return 1;
}

std::string get_extracted_directory_path(const char *archive) {
    if (!hf_file_exists_ex(archive, HF_FTYPE_REG)) {
        HF_LOG_ERROR("The archive file [%s] is missing", archive);
        return "";
    }
    int status = -1;
    std::string listing;
    if (!run({hf_root_path(GEOIP_TAR), "-t", "-f", archive}, &status, &listing)) {
        HF_LOG_ERROR("Failed to execute tar list command");
        return "";
    }
    if (status != 0 || listing.empty()) {
        HF_LOG_ERROR("Failed to retrieve output from curl list command");
        return "";
    }
    // Takes the text up to the first slash or line end: "db_1/" followed by "db_1/a.mmdb" gives
    // "db_1". A listing that starts with "./" gives "." and one that starts with "/" gives an
    // empty name; plain_component refuses both.
    const std::string first = listing.substr(0, listing.find_first_of("/\n"));
    if (!plain_component(first)) {
        HF_LOG_ERROR("The curl list output is malformed");
        return "";
    }
    // Relies on the slash that ends GEOIP_DB_DIR. The path is only composed; whether the directory
    // exists is not checked.
    return hf_root_path(GEOIP_DB_DIR) + first;
}

bool extract_archive(const char *archive, const char *directory) {
    if (!hf_file_exists_ex(archive, HF_FTYPE_REG)) {
        HF_LOG_ERROR("The archive file [%s] is missing", archive);
        return false;
    }
    if (!hf_file_exists_ex(directory, HF_FTYPE_DIR)) {
        HF_LOG_ERROR("The destination directory [%s] is missing", directory);
        return false;
    }
    // What the archive unpacks to, all entries together, must stay within the database's limit
    // before anything is written; tar then writes every file within it too.
    const off_t limit = qv_download_max_size(QV_DOWNLOAD_MAX_COUNTRY_DATABASE);
    // Shared by both tar runs: a listing that exits with an error skips the extraction and is
    // reported by the same final check.
    int status = -1;
    std::string listing;
    // The verbose form is what carries the sizes, and numeric owners keep the size in third place,
    // where a user name containing a blank would shift it.
    if (!run({hf_root_path(GEOIP_TAR), "-t", "-v", "--numeric-owner", "-f", archive}, &status,
             &listing, 0, kListingMax)) {
        HF_LOG_ERROR("Failed to execute tar list command");
        return false;
    }
    // A listing cut at its end stands for more entries than the database archive has.
    const long long unpacked =
        status != 0 ? 0 : listing.size() >= kListingMax ? -1 : unpacked_size(listing, limit);
    // A failed listing counts as 0 here and passes on to the exit code check. A listing of 16383
    // bytes or more counts as -1, even if it happened to end exactly there.
    if (unpacked < 0) {
        if (unpacked == -2) {
            HF_LOG_ERROR("The archive file [%s] holds an entry that is no file, directory or link",
                         archive);
        } else {
            HF_LOG_ERROR("The archive file [%s] unpacks to more than %lld bytes", archive,
                         static_cast<long long>(limit));
        }
        unlink(archive);
        return false;
    }
    // The limit given here holds for a single file, while the sum checked above holds for the
    // entries together.
    if (status == 0 && !run({hf_root_path(GEOIP_TAR), "-x", "-f", archive, "-C", directory},
                            &status, nullptr, limit)) {
        HF_LOG_ERROR("Failed to execute tar extract command");
        unlink(archive);
        return false;
    }
    // Covers the listing and the extraction alike. Only the archive is deleted; files tar had
    // already written stay in the directory.
    if (status != 0) {
        HF_LOG_ERROR("tar failed with exit code [%d]", status);
        unlink(archive);
        return false;
    }
    return true;
}

// Not all or nothing: entries are deleted as they are read, so files met before a subdirectory or
// an error are already gone when it returns false.
bool remove_directory(const char *path) {
    if (!hf_file_exists_ex(path, HF_FTYPE_DIR)) {
        HF_LOG_ERROR("The directory [%s] is missing", path);
        return false;
    }
    // O_NOFOLLOW makes the open fail when path itself is a symbolic link, so a link's target is
    // not emptied.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::unique_ptr<DIR, dir_closer> dir(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!dir) {
        HF_LOG_ERROR("Failed to open directory [%s]: %s", path, strerror(errno));
        // fdopendir takes over the descriptor only on success; after its failure the descriptor
        // must be closed here. The message comes first because close may change errno.
        if (fd >= 0) close(fd);
        return false;
    }
    while (const struct dirent *entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const std::string file = std::string(path) + "/" + entry->d_name;
        struct stat st {};
        // Without following links, a link to a directory does not count as a subdirectory; the
        // link itself is unlinked and its target stays.
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            HF_LOG_ERROR("Failed to remove directory [%s]: unexpected subdirectory", path);
            return false;
        }
        // Works relative to the opened directory, so the entry examined and the entry removed are
        // looked up in the same place even if path is renamed meanwhile.
        if (unlinkat(dirfd(dir.get()), entry->d_name, 0) != 0) {
            HF_LOG_ERROR("Failed to remove file [%s]: %s", file.c_str(), strerror(errno));
            return false;
        }
    }
    // rmdir takes only an empty directory, so a file added during the loop makes it fail instead
    // of being lost.
    if (rmdir(path) != 0) {
        HF_LOG_ERROR("Failed to remove directory [%s]: %s", path, strerror(errno));
        return false;
    }
    return true;
}
