// quorvane-migration: moves the administrator-level configuration from one server to another.
//
//     quorvane-migration -e                 export into
//                                           /var/cache/quorvanepro/quorvane-migration/quorvane_migration.bk.bz2
//     quorvane-migration -i -f <archive>    import an uploaded archive (which is consumed)
//
// Run by root or the service account. Exit status 0 on success, 1 otherwise; nothing is printed
// on success. Log lines go to syslog, and error lines to standard error as well, so that the
// administrator or the panel that ran the program sees why it failed.
// The programs it starts (the archive tool, bzip2, md5sum) get nothing of the caller's session
// or environment (hf_spawn.h).
#include <getopt.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"
#include "tools/migration/qv_migration_utils.h"

namespace {

constexpr char kOneOperation[] = "You must specify one and only one of importing or exporting operation.";

// The log sink: every line to syslog, error lines to standard error too.
void report(int priority, const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    syslog(priority, "%s", line);
    if (priority <= LOG_ERR) fprintf(stderr, "%s\n", line);
}

void usage(const char *program) {
    fprintf(stderr, "Usage: %s -e (export) or -i (import) -f <path to file to import>\n", program);
}

}  // namespace

int main(int argc, char **argv) {
    hf_open_std_fds();
    // What the run makes in its work directory is the service account's alone; the files it
    // installs get their mode explicitly.
    umask(077);
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "qv_migration_manager";
    if (argc - 1 < 1 || argc - 1 > 3) {
        usage(program);
        return 1;
    }
    openlog("quorvane-migration", LOG_PID, LOG_USER);
    hf_set_log_callback(report);

    const uid_t caller = getuid();
    if (caller != 0 && caller != hf_service_uid()) {
        HF_LOG_ERROR("Invalid runas user: %d", static_cast<int>(caller));
        return 1;
    }
    if (!migration_lookup_account()) return 1;

    int operations = 0;
    bool exporting = false;
    std::string file;
    for (int c; (c = getopt(argc, argv, "ief:")) != -1;) {
        switch (c) {
        case 'i':
        case 'e':
            exporting = c == 'e';
            if (++operations > 1) {
                HF_LOG_ERROR("%s", kOneOperation);
                usage(program);
                return 1;
            }
            break;
        case 'f':
            file = optarg;
            break;
        default:
            usage(program);
            return 1;
        }
    }
    if (operations == 0) {
        fprintf(stderr, "%s\n", kOneOperation);
        usage(program);
        return 1;
    }

    for (const char *executable : {MIGRATION_ARCPACK, MIGRATION_BZIP2, MIGRATION_MD5SUM}) {
        const std::string path = hf_root_path(executable);
        if (!hf_file_executable(path.c_str())) {
            HF_LOG_ERROR("Executable file [%s] not found.", path.c_str());
            return 1;
        }
    }

    if (exporting) return handle_export() ? 0 : 1;
    if (file.empty()) {
        fputs("You must specify a file argument.\n", stderr);
        usage(program);
        return 1;
    }
    return handle_import(file.c_str()) ? 0 : 1;
}
