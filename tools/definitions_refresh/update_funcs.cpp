/*
 * Carries one definition file from a mirror to its installed place. download_update builds the
 * form once and hands it to the mirrors in turn; for each, curl writes body and headers to
 * temporary files, and the status code read from the headers decides between stopping, moving on
 * and installing. A new body is copied to a staging directory, checked by the rule for its type
 * and only then moved over the target. Refusal at any step returns false up the chain, which makes
 * the loop try the next mirror. The options record is filled by handle_args, must pass
 * valid_options before the download, and is only read from then on.
 */
#include "tools/definitions_refresh/update_funcs.h"

#include <fcntl.h>
#include <maxminddb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "common/common_libs.h"
#include "common/qv_download.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "library/tiny_rex_storage.h"
#include "tools/definitions_refresh/known_sender_forgery_checker_funcs.h"

namespace {

// The index of a name is its type code, so the order must match definition_type: "KSF" stands at
// index 2 and KSF is 2. A new type needs its name at the same position here.
constexpr const char *kTypeNames[] = {"DUL",     "NONDUL",         "KSF",
                                      "DULC",    "NONDULC",        "EXEMPT",
                                      "EXEMPTC", "CONFIRMED_DYNA", "CONFIRMED_DYNAC",
                                      "GEOIP"};

constexpr int kNoUpdate = 400;
constexpr int kServerError = 500;
constexpr int kNewFile = 200;

// A temporary file of hf_tmp_file's, removed with the object.
class temp_file {
public:
    // hf_tmp_file can yield no name; path() is then null, which the user of the object has to
    // test, and the destructor has nothing to unlink.
    explicit temp_file(const char *name) : path_(hf_tmp_file(name)) {}
    ~temp_file() {
        if (path_) unlink(path_.get());
    }
    // A copy would leave two objects unlinking one path, the first of them while the other still
    // uses the file.
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    const char *path() const { return path_.get(); }

private:
    hf_unique_malloc<char> path_;
};

// The casts to unsigned char matter: isspace is undefined for negative values, which a byte above
// 127 gives where char is signed. Text of nothing but white space comes back empty.
std::string trimmed(std::string_view text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// A compiled-pattern file: the signature, then whole records up to the very end of the file.
bool valid_compiled_patterns(const std::string &path) {
    hf_unique_file file(fopen(path.c_str(), "rbe"));
    if (!file || !trs_valid_file(file.get())) return false;
    TRex exp{};
    bool valid = false;
    for (;;) {
        // The offset is taken before each read, so when trs_next stops, start is where the record
        // it could not read begins. Only a stop exactly at the file size is a clean end: in a file
        // of 1000 bytes whose last record starts at 990 and is cut short, start stays 990 and the
        // file is refused.
        const long start = ftell(file.get());
        if (trs_next(file.get(), &exp)) continue;
        struct stat st {};
        valid = start >= 0 && fstat(fileno(file.get()), &st) == 0 && st.st_size == start;
        break;
    }
    // The same exp serves every record, so its nodes are freed once, after the loop.
    free(exp.nodes);
    return valid;
}

// A country database that libmaxminddb accepts.
bool valid_country_database(const std::string &path) {
    // Opening is the whole test, with no lookup made; the close belongs to a successful open only.
    MMDB_s db{};
    if (MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) return false;
    MMDB_close(&db);
    return true;
}

// Checks the downloaded file staged at `staged` (named like the target) for its type and installs
// it over `target`; a compressed pattern file is decompressed and its contents installed first.
// Nothing is installed unless every check passed.
bool install_definitions(uint8_t type, const std::string &staged, const std::string &target) {
    if (definition_type_compressed(type)) {
        if (!__decompress_regex(staged.c_str())) {
            HF_LOG_ERROR("Unable to decompress regex file");
            return false;
        }
        // The staged file carries the target's name, so decompressed_path gives matching names for
        // the unpacked copy and for the live file.
        const std::string unpacked = decompressed_path(staged);
        if (!valid_compiled_patterns(unpacked)) {
            HF_LOG_ERROR("Invalid data detected in compiled regex file %s", target.c_str());
            return false;
        }
        const std::string live = decompressed_path(target);
        // The unpacked patterns go in before the archive because __generate_post sends the
        // archive's modification time. With the archive first, a failure here would leave old
        // patterns in use while the next form already carried the new time.
        if (!qv_install_file(unpacked.c_str(), live.c_str())) {
            HF_LOG_ERROR("Failed to install [%s]: %s", live.c_str(), strerror(errno));
            return false;
        }
    } else if (type == KSF) {
        if (!ksf_checker_check_file(staged.c_str(), true)) {
            HF_LOG_ERROR("Invalid data detected in KSF file");
            return false;
        }
    } else if (type == GEOIP) {
        if (!valid_country_database(staged)) {
            HF_LOG_ERROR("Invalid data detected in GeoIP database %s", target.c_str());
            return false;
        }
    } else {
        // Pattern files that arrive uncompressed are checked for size alone: a missing or
        // zero-length file is refused.
        struct stat st {};
        if (stat(staged.c_str(), &st) != 0 || st.st_size == 0) {
            HF_LOG_ERROR("Empty definitions file received for %s", target.c_str());
            return false;
        }
    }
    if (!qv_install_file(staged.c_str(), target.c_str())) {
        HF_LOG_ERROR("Failed to install [%s]: %s", target.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The body of a 200 answer becomes the file: copied into a private directory beside the target
// under the target's own name (bzip2 names its output after it), checked, installed.
bool install_download(const update_options &options, const char *body) {
    if (options.file.empty()) {  // debug runs may come without a file
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const qv_staging_dir staging(options.file);
    if (staging.path().empty()) {
        HF_LOG_ERROR("Unable to make a staging directory beside [%s]: %s", options.file.c_str(),
                     strerror(errno));
        return false;
    }
    const std::string staged =
        staging.path() + "/" + std::filesystem::path(options.file).filename().string();
    // The destination comes first in this call. The copy leaves the download itself to be removed
    // by its temp_file.
    if (!hf_copyfile(staged.c_str(), body)) return false;
    return install_definitions(options.type, staged, options.file);
}

// One mirror: true when the run is over (a file was installed, or there is no update).
bool try_mirror(const update_options &options, const std::string &form,
                const std::string &mirror) {
    if (!qv_valid_mirror(mirror.c_str())) return false;
    const temp_file body("qvd");
    const temp_file headers("qvh");
    if (body.path() == nullptr || headers.path() == nullptr) return false;

    // These strings need names of their own: argv keeps only their c_str() pointers, which must
    // stay valid until curl has ended.
    const std::string curl = hf_root_path(DEFINITIONS_CURL);
    const std::string connect = std::to_string(qv_download_timeout(QV_DOWNLOAD_CONNECT_TIMEOUT));
    const std::string max_time = std::to_string(qv_download_timeout(QV_DOWNLOAD_MAX_TIME));
    // -q has to be curl's first argument to keep it from reading a user's curlrc. -d turns the
    // request into a POST of the form, -o takes the body and -D the headers.
    const char *argv[] = {curl.c_str(), "-q", "-1", "-s", "-A", DEFINITIONS_USER_AGENT,
                          "--connect-timeout", connect.c_str(), "-m", max_time.c_str(),
                          "-d", form.c_str(), "-o", body.path(), "-D", headers.path(),
                          mirror.c_str(), nullptr};
    int status = -1;
    // A body (or header block) past the limit of the type ends curl: it costs that mirror.
    if (!execute_program_bounded(argv[0], const_cast<char *const *>(argv), nullptr, 0, &status,
                                 definition_type_max_size(options.type)) ||
        status != 0) {
        HF_LOG_ERROR("Error downloading update file %s from %s: trying next mirror [%d]",
                     options.file.c_str(), mirror.c_str(), status);
        return false;
    }

    hf_unique_malloc<char> header_text(hf_file_get_contents_ex(headers.path(), nullptr));
    // Curl is run without -f, so it exits with 0 for a 400 or 500 answer as well; the exit status
    // speaks for the transfer only, and the outcome has to come from the saved headers.
    const int code = http_last_status(header_text.get());
    switch (code) {
    case kNoUpdate:
        HF_LOG_DEBUG("no updates available at this time");
        HF_LOG_INFO("no updates for %s available at this time", options.file.c_str());
        return true;
    case kServerError:
        HF_LOG_INFO("temporary server side error fetching %s from %s. Trying next mirror",
                    options.file.c_str(), mirror.c_str());
        return false;
    case kNewFile:
        // A body that fails its check or cannot be installed costs only this mirror, and the next
        // one may still deliver a good file.
        if (!install_download(options, body.path())) return false;
        HF_LOG_INFO("download of %s successful", options.file.c_str());
        return true;
    default:
        HF_LOG_DEBUG("Unknown response from server %s [%d]", mirror.c_str(), code);
        return false;
    }
}

}  // namespace

bool definition_type_from_name(const char *name, uint8_t *type) {
    // An unknown name leaves *type untouched, so callers must look at the result before using it.
    for (uint8_t code = 0; code < std::size(kTypeNames); ++code) {
        if (strcasecmp(name, kTypeNames[code]) == 0) {
            *type = code;
            return true;
        }
    }
    return false;
}

bool definition_type_compressed(uint8_t type) {
    return type == DULC || type == NONDULC || type == EXEMPTC || type == CONFIRMED_DYNAC;
}

// The limit applies to the file as it is sent, so a compressed type has the same one as a plain
// pattern file; __decompress_regex applies it again to the unpacked output.
off_t definition_type_max_size(uint8_t type) {
    switch (type) {
    case KSF:
        return qv_download_max_size(QV_DOWNLOAD_MAX_FORGERY_DEFINITIONS);
    case GEOIP:
        return qv_download_max_size(QV_DOWNLOAD_MAX_COUNTRY_DATABASE);
    default:
        return qv_download_max_size(QV_DOWNLOAD_MAX_PATTERN_FILE);
    }
}

void print_usage(const char *program) {
    printf("Usage: %s [options]\n\n", program != nullptr ? program : "refresh_regex_files");
    printf(" Options: \n\n");
    printf(" -f <PATH>     the full path to the file to update\n");
    printf(" -h            this usage message\n");
    printf(" -p <PRODUCT>  application requesting the data\n");
    printf(" -t <TYPE>     get entries of type TYPE\n");
    printf("               possible TYPEs are 'DUL', 'NONDUL', 'KSF',\n");
    printf("                                  'DULC', 'NONDULC'\n");
    printf("                                  'EXEMPT', 'EXEMPTC'\n");
    printf("                                  'CONFIRMED_DYNA', 'CONFIRMED_DYNAC', 'GEOIP'\n");
    printf("------------------------------------------\n");
}

std::unique_ptr<update_options> handle_args(int argc, char **argv) {
    if (argc < 2) return nullptr;
    auto options = std::make_unique<update_options>();
    opterr = 0;
    // Puts getopt back to the first argument, so the scan does not depend on an earlier use of its
    // global state.
    optind = 1;
    bool failed = false;
    int c;
    // The leading colon makes getopt return ':' for a missing argument instead of '?', which keeps
    // that case apart from an unknown option. -h has no case of its own and ends in the default
    // branch.
    while ((c = getopt(argc, argv, ":f:p:t:dh")) != -1) {
        switch (c) {
        case 'f':
            options->file = optarg;
            break;
        case 'p':
            options->product = optarg;
            break;
        case 't':
            if (!definition_type_from_name(optarg, &options->type)) {
                printf("Unknown type %s\n", optarg);
                // The exit waits until the scan is over, so several bad arguments are all reported
                // in one run.
                failed = true;
            }
            break;
        case 'd':
            options->debug = 1;
            break;
        case ':':
            fprintf(stderr, "Option -%c requires an argument\n", optopt);
            failed = true;
            break;
        default:
            print_usage(argv[0]);
            exit(1);
        }
    }
    if (failed) {
        print_usage(argv[0]);
        exit(1);
    }
    return options;
}

bool valid_options(const update_options *options) {
    if (options == nullptr) return false;
    if (options->debug != 0) return true;
    if (options->file.empty()) {
        HF_LOG_ERROR("file option must be specified when not running in debug mode");
        fprintf(stderr, "file option must be specified when not running in debug mode\n");
        return false;
    }
    // A unique name made exclusively: nothing that stands there (a link above all) is opened.
    std::string probe = options->file + ".test.XXXXXX";
    // The probe tests the directory and not the target, since installing by rename needs the right
    // to create names there. mkostemp writes the chosen name over the six X characters, so probe
    // then holds the real path for the unlink below.
    hf_unique_fd fd(mkostemp(probe.data(), O_CLOEXEC));
    if (!fd) {
        HF_LOG_ERROR("Unable to open file [%s] for writing. Please check path permissions.",
                     options->file.c_str());
        fprintf(stderr, "Unable to open file [%s] for writing. Please check path permissions.\n",
                options->file.c_str());
        return false;
    }
    unlink(probe.c_str());
    return true;
}

std::vector<std::string> randomized_mirror_list() {
    const std::string path = hf_root_path(DEFINITIONS_MIRRORS_FILE);
    if (!hf_file_exists_ex(path.c_str(), HF_FTYPE_REG)) {
        HF_LOG_ERRNO(EINVAL);
        return {};
    }
    hf_unique_malloc<char> text(hf_file_get_contents_ex(path.c_str(), nullptr));
    if (!text) return {};
    std::vector<std::string> mirrors;
    std::string_view rest(text.get());
    while (!rest.empty()) {
        // A last line without a newline makes find return npos, and the minimum turns that into
        // the rest of the text. The same bound below keeps remove_prefix from passing the end.
        const size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // Drops a comment: "alpha # spare" becomes "alpha " and is then trimmed. Without a '#',
        // npos keeps the whole line, and a line with only a comment ends up empty and is not
        // added.
        line = line.substr(0, line.find('#'));
        std::string mirror = trimmed(line);
        if (!mirror.empty()) mirrors.push_back(std::move(mirror));
    }
    if (mirrors.size() >= 2) {
        srand(static_cast<unsigned>(time(nullptr)));
        // With four mirrors the remainder is 0 to 2 and start is 1 to 3; a start of 2 turns A B C
        // D into C D A B. With two mirrors start is 1 each time, and a single one is left out
        // above because the modulus would be zero.
        const size_t start = static_cast<size_t>(rand()) % (mirrors.size() - 1) + 1;
        std::rotate(mirrors.begin(), mirrors.begin() + static_cast<long>(start), mirrors.end());
    }
    return mirrors;
}

std::string __generate_post(const update_options &options) {
    // to_string promotes the 8-bit type to int, so KSF gives "c=2" and not a control character.
    // With a file last changed at 1700000000 the form is "c=2&t=1700000000"; the time is left out
    // when there is no such file.
    std::string form = "c=" + std::to_string(options.type);
    struct stat st {};
    if (!options.file.empty() && stat(options.file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        form += "&t=" + std::to_string(static_cast<long long>(st.st_mtime));
    }
    return form;
}

// Turns "dul.bz2" into "dul" and "dul.dat" into "dul.dat.out".
std::string decompressed_path(const std::string &path) {
    if (path.ends_with(".bz2")) return path.substr(0, path.size() - 4);
    return path + ".out";
}

bool __decompress_regex(const char *path) {
    if (path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const std::string bzip2 = hf_root_path(DEFINITIONS_BZIP2);
    // -k keeps the archive, which install_definitions still has to install after the unpacked
    // file; -f lets bzip2 overwrite an output that already exists.
    const char *argv[] = {bzip2.c_str(), "-f", "-d", "-k", path, nullptr};
    int status = -1;
    if (!execute_program_bounded(argv[0], const_cast<char *const *>(argv), nullptr, 0, &status,
                                 qv_download_max_size(QV_DOWNLOAD_MAX_PATTERN_FILE)) ||
        status != 0) {
        HF_LOG_ERROR("failed to decompress compiled regex file %s", path);
        return false;
    }
    return true;
}

bool download_update(const update_options &options) {
    std::vector<std::string> mirrors = randomized_mirror_list();
    if (mirrors.empty()) return false;
    // The cut comes after the rotation, so in a list of more than 20 the mirrors left out vary
    // with the starting point.
    if (mirrors.size() > DEFINITIONS_MAX_MIRRORS) mirrors.resize(DEFINITIONS_MAX_MIRRORS);
    const std::string form = __generate_post(options);
    for (const std::string &mirror : mirrors) {
        if (try_mirror(options, form, mirror)) {
            HF_LOG_INFO("update for file %s successful", options.file.c_str());
            return true;
        }
    }
    fprintf(stderr, "failed download of file %s from all mirrors", options.file.c_str());
    return false;
}

// Takes the same parameters as syslog, so it fits where a log callback of that form is expected.
// Priorities follow syslog's numbering, with 3 for errors and 7 for debug.
void definitions_console_log(int priority, const char *format, ...) {
    if (priority == 7 && getenv("VERBOSEDEBUG") == nullptr) return;
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    FILE *stream = priority == 3 || priority == 7 ? stderr : stdout;
    fprintf(stream, "%s\n", line);
}
