// quorvane-update: the periodic maintenance run that cron starts. It checks that the programs it
// needs are installed, detaches, makes sure that it is the only run, and then runs in order: the
// usage metrics client; once per period the package updater; the definitions updater for five
// definition files and the known sender forgery definitions; the block-list downloader; the
// report on the server's own addresses on the block lists. What went wrong on the way goes to
// the system-alert script and, by the template mail, to the administrator.
//
// It runs as the service account; started by root, it becomes that account for good at once, and so
// is every program it starts, the platform's package updater and alert script among them (a package
// updater that needs root has the privileged launcher for that). Exit status 1 when the switch to
// the service account fails, a required program is missing or detaching fails; 0 otherwise, also
// when another run is active. Once detached, the starting process has already ended with 0. Every
// step is limited in time (qv_update_runner.h), and SIGTERM, SIGINT or SIGHUP end the run after
// ending the step that runs. Everything is logged to syslog.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_list.h"
#include "library/hf_root.h"
#include "library/hf_segv.h"
#include "tools/quorvane-update/qv_update_funcs.h"
#include "tools/quorvane-update/qv_update_runner.h"

namespace {

constexpr char kServiceAccount[] = "quorvane";
constexpr char kProgramName[] = "quorvane-update";

hf_list *pending_messages = nullptr;

// The crash trap of this process: a crash leaves its core in a directory of its own.
void trap_crashes() {
    hf_trap_segfault(hf_root_path("/var/log/quorvane").c_str(), kProgramName);
    // The trap takes the termination signals; the run ends its step first.
    qv_update_signals_init();
}

// Ends the run when a termination signal has arrived: the step that ran is already ended.
void end_if_terminated() {
    const int sig = qv_update_terminated();
    if (sig == 0) return;
    HF_LOG_ERROR("update run ended by signal %d", sig);
    free_pending_messages(&pending_messages);
    remove_lock_file();
    exit(128 + sig);
}

// daemon(0, 0) with the starting process ending through exit, so that its own (empty) crash
// directory is removed; the detached process gets a trap of its own.
bool detach() {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid > 0) exit(0);
    if (setsid() < 0 || chdir("/") != 0) return false;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (dup2(null, fd) < 0) return false;
    }
    close(null);
    trap_crashes();
    return true;
}

}  // namespace

int main() {
    umask(022);
    if (!hf_open_std_fds()) return 1;
    openlog(kProgramName, LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);

    const uid_t caller = getuid();
    if (caller != 0) {
        const struct passwd *pw = getpwnam(kServiceAccount);
        if (pw == nullptr || pw->pw_uid != caller) {
            HF_LOG_ERROR("invalid run as user: %d", static_cast<int>(caller));
        }
    }
    // Started by root (as cron starts it), the run becomes the service account for good: it
    // reads and writes only what that account owns (the lock, the last-check time, the block maps
    // of the server IP report), and no program it starts can take root back.
    if (!hf_set_run_as(kServiceAccount) || !hf_give_up_root(kServiceAccount)) {
        HF_LOG_ERROR("Failed to set run as user: %s", kServiceAccount);
        return 1;
    }
    trap_crashes();

    if (!check_utilities(&pending_messages)) {
        send_pending_mail(pending_messages);
        free_pending_messages(&pending_messages);
        return 1;
    }
    if (!detach()) {
        HF_LOG_ERROR("Failed to daemonize process");
        return 1;
    }
    if (is_running(&pending_messages)) {
        free_pending_messages(&pending_messages);
        return 0;
    }

    run_metrics_client(&pending_messages);
    end_if_terminated();
    check_packages(&pending_messages, time(nullptr));
    end_if_terminated();
    update_regex(&pending_messages);
    end_if_terminated();
    update_ksf(&pending_messages);
    end_if_terminated();
    update_qbl(&pending_messages);
    end_if_terminated();
    run_server_ip_report(&pending_messages);
    end_if_terminated();
    send_pending_mail(pending_messages);
    end_if_terminated();

    free_pending_messages(&pending_messages);
    remove_lock_file();
    return 0;
}
