// qv_arcpack_wrapper: packs a directory tree into one archive file (-p) or unpacks such a file
// into a directory (-u), deleting the archive afterwards. Run by root or the service account;
// started by root, it becomes the service account for good before it touches any file, so a
// link on the way to what it reads or writes gives it no more than that account has. The file
// mode mask is at least 022; a caller's stricter mask is kept.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_safe.h"
#include "tools/qv_arcpack_wrapper/qv_arcpack.h"

namespace {

// Goes to standard error, since main calls it only on a refused command line, where it then
// returns 1.
void usage(const char *program) {
    fprintf(stderr, "Usage:\n");
    fprintf(stderr, "   %s -p -d <directory> -f <output file>\n", program);
    fprintf(stderr, "        -p              Perform packing operation.\n");
    fprintf(stderr, "        -d <directory>  Full path to directory to be packed.\n");
    fprintf(stderr, "        -f <file>       Output filename.\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "   %s -u -d <directory> -f <arc file>\n", program);
    fprintf(stderr, "        -u              Perform unpacking operation.\n");
    fprintf(stderr, "        -d <directory>  Full path to directory where files will be unpacked.\n");
    fprintf(stderr, "        -f <file>       Arc file to be unpacked.\n");
    fprintf(stderr, "\n");
}

// Gives false after a message on standard error when the directory is missing, the output cannot
// be opened, or packing or closing fails. An output file that was begun is not removed here.
bool pack(const char *directory, const char *file) {
    if (!hf_file_exists_ex(directory, HF_FTYPE_DIR)) {
        fprintf(stderr, "Directory [%s] does not exist.\n", directory);
        return false;
    }
    // The output never goes through a link planted where it is to be written.
    hf_unique_fd fd(open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    // A failed open skips fdopen and leaves errno as open set it, so the one message below serves
    // both calls.
    hf_unique_file out(fd ? fdopen(fd.get(), "w") : nullptr);
    if (!out) {
        fprintf(stderr, "Error opening output file %s: (%s)\n", file, strerror(errno));
        return false;
    }
    // The stream owns the descriptor from here on. Without the release both objects would close
    // it; releasing before the check would leak it when fdopen fails.
    fd.release();
    // "." with no parent marks the root entry of the archive.
    const bool packed = qva_pack(directory, ".", nullptr, out.get());
    // fclose stands first so that it runs even when packing failed. It also writes out the last
    // buffered bytes, so a full disk may show up only here and must count as a failure.
    if (fclose(out.release()) != 0 || !packed) {
        fprintf(stderr, "Error packing directory %s\n", directory);
        return false;
    }
    return true;
}

bool unpack(const char *directory, const char *file) {
    if (!hf_file_exists_ex(directory, HF_FTYPE_DIR)) {
        fprintf(stderr, "Directory [%s] does not exist.\n", directory);
        return false;
    }
    if (!hf_file_exists_ex(file, HF_FTYPE_REG)) {
        fprintf(stderr, "Archive file [%s] does not exist.\n", file);
        return false;
    }
    // O_NONBLOCK keeps the open from waiting for a writer should the path have become a named pipe
    // since the check above.
    hf_unique_fd fd(open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // The earlier check went by path; this one judges the file that was really opened.
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        // Set after the reset, because closing may change errno, and the message below prints it.
        errno = EINVAL;
    }
    hf_unique_file archive(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!archive) {
        fprintf(stderr, "Error opening archive file [%s]: (%s)\n", file, strerror(errno));
        return false;
    }
    fd.release();
    const bool unpacked = qva_unpack(directory, archive.get());
    // The archive is closed and then deleted whatever the result, so a failed unpack cannot be
    // repeated from the same file.
    archive.reset();
    unlink(file);
    if (!unpacked) {
        fprintf(stderr, "Error unpacking archive file [%s]\n", file);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (!hf_open_std_fds()) return 1;
    // The inner call returns the caller's mask and the outer one adds 022 to it: 002 becomes 022,
    // while 077 stays 077.
    umask(umask(022) | 022);
    const char *program = argc > 0 ? argv[0] : "qv_arcpack_wrapper";
    if (argc - 1 < 3) {
        usage(program);
        return 1;
    }
    openlog("qv_arcpack_wrapper", LOG_PID, LOG_USER);
    hf_set_log_callback(syslog);

    // The real user is read before root is given up, as it tells who started the program.
    const uid_t caller = getuid();
    if (caller != 0 && caller != hf_service_uid()) {
        HF_LOG_ERROR("Invalid runas user: %d", static_cast<int>(caller));
        return 1;
    }
    if (!hf_give_up_root("quorvane")) return 1;

    int operations = 0;
    bool packing = false;
    std::string directory;
    std::string file;
    for (int c; (c = getopt(argc, argv, "pud:f:")) != -1;) {
        switch (c) {
        case 'p':
        case 'u':
            packing = c == 'p';
            // Repeats count too, so "-p -p" is refused just like "-p -u".
            if (++operations > 1) {
                fprintf(stderr,
                        "You must specify one and only one of packing or unpacking operation.\n");
                usage(program);
                return 1;
            }
            break;
        case 'd':
            // A repeated -d or -f replaces the earlier value.
            directory = optarg;
            break;
        case 'f':
            file = optarg;
            break;
        default:
            usage(program);
            return 1;
        }
    }
    // Only zero can arrive here, as a second operation has already returned from the loop.
    if (operations != 1) {
        fprintf(stderr, "You must specify one and only one of packing or unpacking operation.\n");
        usage(program);
        return 1;
    }
    // Also catches an option given with an empty value.
    if (directory.empty() || file.empty()) {
        fprintf(stderr, "You must specify both directory and file arguments.\n");
        usage(program);
        return 1;
    }
    if (packing) {
        if (!pack(directory.c_str(), file.c_str())) {
            fprintf(stderr, "Error performing packing operation.\n");
            return 1;
        }
    } else if (!unpack(directory.c_str(), file.c_str())) {
        fprintf(stderr, "Error performing unpacking operation.\n");
        return 1;
    }
    return 0;
}
