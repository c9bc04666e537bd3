/*
 * Fetches numbered block lists as bzip2 archives with curl and, when unpacking is asked for, turns
 * a changed archive into the live map. The command line fills the options, which are checked
 * before the lists and mirrors are read and given to processQbl. For each list it takes the
 * checksum of the archive on disk, then tries the mirrors in order through fetch_file,
 * test_bzip_integrity and bunzip. State between runs lies in the archive files themselves, so the
 * steps that remove an archive also decide what the next run downloads and installs.
 */
#include "tools/qbl_update/qbl_functions.h"

#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blockmaps/lookup.h"
#include "blockmaps/qbl_lists.h"
#include "common/common_libs.h"
#include "common/qv_download.h"
#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_list.h"
#include "library/hf_root.h"

namespace {

// The buffer in get_md5 is one byte larger and starts zeroed, so output of this full length is
// still terminated.
constexpr size_t kMd5LineMax = 1023;

bool is_regular(const std::string &path) { return hf_file_exists_ex(path.c_str(), HF_FTYPE_REG); }

void remove_regular(const std::string &path) {
    if (is_regular(path)) unlink(path.c_str());
}

// Runs `words` (words[0] the program's absolute path); true when it ran and exited with 0. With
// `writes_data`, every file it writes is limited to the block map's size limit, and passing it
// is a failure.
bool run(const std::vector<std::string> &words, int *exit_status = nullptr,
         bool writes_data = false) {
    // The vector borrows its pointers from `words`, which must stay unchanged until the program
    // has ended; the null pointer closes the argument list.
    std::vector<char *> argv;
    for (const std::string &word : words) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    int status = -1;
    const bool ran =
        writes_data
            ? execute_program_bounded(argv[0], argv.data(), nullptr, 0, &status,
                                      qv_download_max_size(QV_DOWNLOAD_MAX_BLOCK_MAP))
            : execute_program_ex(argv[0], argv.data(), nullptr, nullptr, 0, &status);
    // A program that could not be run yields -1, which lets a caller tell that apart from a
    // program that ran and reported an error.
    if (exit_status != nullptr) *exit_status = ran ? status : -1;
    return ran && status == 0;
}

// Builds text for log messages alone: words are not quoted, so it does not show where a word
// containing a blank ends.
std::string joined(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &word : words) text.append(text.empty() ? "" : " ").append(word);
    return text;
}

// A list name becomes a file name: digits only.
bool valid_list_name(const char *name) {
    // An empty name would pass the loop below and make the live path the output directory itself.
    if (*name == '\0') return false;
    for (const char *p = name; *p != '\0'; ++p) {
        // Refusing everything but digits also keeps '/' and '.' out, so a name cannot lead out of
        // its directory.
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

std::string archive_path(const std::string &dir, const char *list) {
    return dir + "/" + list + ".bz2";
}

// The transfer options of a mirror kind, the archive path in place of the local file. Every
// kind is bounded in time.
std::vector<std::string> curl_options(int type, const std::string &local) {
    const std::string max_time = std::to_string(qv_download_timeout(QV_DOWNLOAD_MAX_TIME));
    const std::string connect = std::to_string(qv_download_timeout(QV_DOWNLOAD_CONNECT_TIMEOUT));
    if (type == QBL_MIRROR_WEB) {
        // -q has to come first for curl to ignore its default configuration file. -f turns an HTTP
        // error into a failed exit instead of a saved error page. --time-cond takes the
        // modification time of the existing archive; when the server has nothing newer, curl
        // succeeds and leaves that archive in place.
        return {"-q", "-1", "-sS", "-f", "-m", max_time, "--connect-timeout", connect,
                "--time-cond", local, "-o", local};
    }
    // No time condition here: the archive is transferred again on each run, and the checksum
    // comparison alone shows whether it changed.
    return {"-q", "-sS", "-m", max_time, "--connect-timeout", connect, "-o", local};
}

}  // namespace

bool handle_arguments(int argc, char **argv, qbl_options *options) {
    options->lists_file = hf_root_path(QBL_LISTS_FILE);
    options->mirrors_file = hf_root_path(QBL_MIRRORS_FILE);
    // Silences getopt's own messages, since the unknown option is reported below.
    opterr = 0;
    optind = 1;
    bool usage = false;
    int c;
    // The leading ':' makes getopt return ':' for a missing argument, separate from '?' for an
    // unknown option.
    while ((c = getopt(argc, argv, ":f:m:u")) != -1) {
        switch (c) {
        case 'f':
            options->lists_file = optarg;
            break;
        case 'm':
            options->mirrors_file = optarg;
            break;
        case 'u':
            options->unpack = true;
            break;
        case ':':
            usage = true;
            break;
        default:
            fprintf(stderr, "Unrecognized option: -%c\n", optopt);
            usage = true;
            break;
        }
    }
    if (optind < argc) {
        options->output_dir = argv[optind];
        // No slash is added: "/maps/" gives "/maps/incoming", while "/maps" gives "/mapsincoming".
        // The live map path is joined the same way, so the directory argument needs its trailing
        // slash.
        options->incoming_dir = options->output_dir + "incoming";
    }
    return !usage && !options->output_dir.empty();
}

bool valid_options(const qbl_options &options) {
    if (options.output_dir.empty()) {
        printf("Output directory not set\n");
        return false;
    }
    if (options.unpack) {
        if (options.incoming_dir.empty()) {
            printf("incoming directory not set!\n");
            return false;
        }
        if (!hf_file_exists_ex(options.incoming_dir.c_str(), HF_FTYPE_DIR)) {
            printf("incoming directory %s doesn't exist\n", options.incoming_dir.c_str());
            return false;
        }
    }
    for (const char *program : {QBL_CURL, QBL_BZIP2, QBL_MD5SUM, QBL_NICE}) {
        const std::string path = hf_root_path(program);
        if (!hf_file_executable(path.c_str())) {
            printf("Required utility %s not available or not executable\n", path.c_str());
            return false;
        }
    }
    // openlog may keep the pointer to its name, so it must be a string that lasts, such as this
    // literal.
    openlog("quorvane", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);
    return true;
}

bool __read_list_file(const char *path, hf_list **list) {
    const int err = qbl_read_entries(path, list);
    if (err == ENOENT) {
        HF_LOG_ERROR("file %s does not exist", path);
        fprintf(stderr, "Error: file %s does not exist\n", path);
        return false;
    }
    if (err != 0) {
        HF_LOG_ERROR("unable to open file %s: %s", path, strerror(err));
        fprintf(stderr, "Error: unable to open file %s: %s\n", path, strerror(err));
        return false;
    }
    // Success does not promise an entry; main checks separately for a list that is still null.
    return true;
}

int __mirror_type(const char *url) {
    if (url == nullptr || *url == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    if (strncasecmp(url, "ftp://", 6) == 0) return QBL_MIRROR_FTP;
    if (strncasecmp(url, "file://", 7) == 0) return QBL_MIRROR_FILE;
    return QBL_MIRROR_WEB;
}

bool get_md5(std::string *checksum, const char *path) {
    const std::string md5sum = hf_root_path(QBL_MD5SUM);
    char *const argv[] = {const_cast<char *>(md5sum.c_str()), const_cast<char *>(path), nullptr};
    char output[kMd5LineMax + 1] = {};
    int status = -1;
    if (!execute_program_ex(argv[0], argv, nullptr, output, kMd5LineMax, &status)) {
        HF_LOG_ERROR("failed to open pipe to command");
        return false;
    }
    if (status != 0) {
        HF_LOG_ERROR("error genering md5sum...%d", status);
        fprintf(stderr, "Error generating md5sum...%d\n", status);
        return false;
    }
    // Keeps the first line, then its first word: "ab12  /maps/incoming/4.bz2" becomes "ab12".
    output[strcspn(output, "\n")] = '\0';
    *checksum = std::string(output, strcspn(output, " \t"));
    return true;
}

bool test_bzip_integrity(std::string *checksum, const char *path) {
    if (!hf_file_exists_ex(path, HF_FTYPE_REG)) return false;
    int status = -1;
    if (!run({hf_root_path(QBL_NICE), "-n", "15", hf_root_path(QBL_BZIP2), "-s", "-t", path},
             &status)) {
        // A positive status comes from a program that ran and objected. With -1 nothing was
        // learned about the archive, so it stays.
        if (status > 0) unlink(path);
        return false;
    }
    return get_md5(checksum, path);
}

bool bunzip(const char *archive, const char *target) {
    if (!hf_file_exists_ex(archive, HF_FTYPE_REG)) {
        HF_LOG_ERROR("source archive [%s] does not exist", archive);
        return false;
    }
    // bzip2's own naming: a final ".bz2" comes off, any other name gets ".out".
    std::string unpacked(archive);
    if (unpacked.ends_with(".bz2")) {
        unpacked.resize(unpacked.size() - 4);
    } else {
        unpacked += ".out";
    }
    // -k keeps the archive, which the next run needs as its baseline, and -f overwrites a map left
    // over from an interrupted run.
    const std::vector<std::string> command = {hf_root_path(QBL_NICE), "-n", "15",
                                              hf_root_path(QBL_BZIP2), "-skfd", archive};
    if (!run(command, nullptr, true)) {
        HF_LOG_ERROR("[%s]: error decompressing. Command: [%s]", archive, joined(command).c_str());
        remove_regular(unpacked);
        return false;
    }
    // The check comes before the install, so a map that fails it never reaches `target`.
    if (!validMapFile(unpacked.c_str())) {
        remove_regular(unpacked);
        return false;
    }
    if (!qv_install_file(unpacked.c_str(), target)) {
        HF_LOG_ERROR("[%s]: error replacing. [%s]", target, strerror(errno));
        remove_regular(unpacked);
        return false;
    }
    return true;
}

bool fetch_file(const qbl_options &options, const char *mirror, const char *list) {
    const int type = __mirror_type(mirror);
    if (type < 0) {
        HF_LOG_ERROR("Unable to determine mirror type: %s", mirror != nullptr ? mirror : "");
        return false;
    }
    if (!qv_valid_mirror(mirror)) return false;
    const std::string local =
        archive_path(options.unpack ? options.incoming_dir : options.output_dir, list);
    std::vector<std::string> command = {hf_root_path(QBL_CURL)};
    // The loop keeps the returned vector alive, so its strings can be moved out.
    for (std::string &option : curl_options(type, local)) command.push_back(std::move(option));
    // The mirror must bring its own final slash: one ending in "/maps/" with list "4" asks for
    // "/maps/4.bz2".
    command.push_back(std::string(mirror) + list + ".bz2");
    if (!run(command, nullptr, true)) {
        // Removes a partial archive, which would otherwise serve as the time reference of the next
        // web download.
        remove_regular(local);
        return false;
    }
    return true;
}

int processQbl(const qbl_options &options, hf_list *mirrors, hf_list *lists) {
    if (mirrors == nullptr || lists == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return 1;
    }
    for (const hf_list *l = lists; l != nullptr; l = l->next) {
        const char *list = static_cast<const char *>(l->data);
        if (!valid_list_name(list)) {
            HF_LOG_ERROR("[%s]: a block list name must be a list number. Skipped.", list);
            // A bad name costs that entry alone and does not change the result.
            continue;
        }
        const std::string current = archive_path(options.incoming_dir, list);
        const std::string live = options.output_dir + list;
        // The archive as it stood before this run is the baseline: a mirror that fails removes
        // it, and the next mirror's copy is still compared with what was unpacked before.
        std::string old_checksum;
        // The checksum stays empty when there is no archive or its test fails, and an empty one
        // counts as changed below.
        if (is_regular(current) && !test_bzip_integrity(&old_checksum, current.c_str())) {
            HF_LOG_ERROR("[%s]: current bz file is corrupt. Removed.", current.c_str());
        }
        for (const hf_list *m = mirrors; m != nullptr; m = m->next) {
            const char *mirror = static_cast<const char *>(m->data);
            if (!fetch_file(options, mirror, list)) {
                HF_LOG_ERROR("Failed to fetch entire file [%s] from [%s]", list, mirror);
                continue;
            }
            if (options.unpack && is_regular(current)) {
                std::string new_checksum;
                if (!test_bzip_integrity(&new_checksum, current.c_str())) {
                    HF_LOG_ERROR("[%s]: downloaded file is corrupt. Removed.", current.c_str());
                    // A damaged download moves on to the next mirror.
                    continue;
                }
                // With "ab12" before and after, the archive is unchanged and is unpacked only if
                // the live map is missing; an empty checksum on either side forces unpacking.
                const bool changed = old_checksum.empty() || new_checksum.empty() ||
                                     old_checksum != new_checksum;
                if ((changed || !is_regular(live)) && !bunzip(current.c_str(), live.c_str())) {
                    HF_LOG_ERROR("[%s]: error decompressing. Removed.", current.c_str());
                    // Without this removal the next run would find equal checksums and, with an
                    // old live map present, never retry the install.
                    unlink(current.c_str());
                }
            }
            // Reached after a failed unpacking as well: later mirrors are tried for a failed
            // download or a damaged archive, not for a map that could not be installed.
            break;
        }
    }
    return 0;
}
