/*
 * Carries out the steps of an update run and delivers the messages they leave behind. Programs go
 * through run_step and the updater's own functions through run_function_step; both pass the result
 * to report_step, which turns a failed start or a timeout into a log line and, if a list was
 * given, a pending message. The run lock is the one piece of state that outlives a call:
 * is_running must have taken it before remove_lock_file has any effect. Delivery comes last,
 * because post_alert and the template mail read the list the earlier steps filled.
 */
#include "tools/quorvane-update/qv_update_funcs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/qv_mailer.h"
#include "engine/quorvane.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_mailer.h"
#include "library/hf_rfc.h"
#include "library/hf_root.h"
#include "library/hf_stringutils.h"
#include "tools/quorvane-update/qv_update_runner.h"
#include "tools/quorvane-update/server_ip_qbl_report.h"

namespace {

constexpr char kNewPackagesMessage[] =
    "A new version of Quorvane is now available. Please view the Alerts page in your Quorvane "
    "installation for more details";
constexpr char kNewPackagesSubject[] = "Quorvane New Packages Available";
constexpr char kAlertScript[] = "post_system_alert";
constexpr char kAlertEnd[] = "HF_EOF\n";
// Tried in this order by send_messages; the first one that is executable is used.
constexpr const char *kSendmails[] = {"/usr/sbin/sendmail", "/usr/bin/sendmail"};
constexpr char kServiceAccount[] = "quorvane";

// The lock of this run, held while the descriptor is open.
hf_unique_fd run_lock;

// QV_UPDATE_BIN ends with a slash, so the bare program name can be appended directly.
std::string bin(const char *program) { return hf_root_path(QV_UPDATE_BIN) + program; }

// A step's command line for messages: the program's path and its arguments.
std::string command_text(const std::vector<std::string> &argv) {
    // Words are joined by single spaces without quoting, so the text is fit for messages but not
    // for running through a shell.
    std::string text;
    for (const std::string &word : argv) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// Logs a step that could not be started or was ended at its limit, and adds it to `pending`
// (when given). `not_started` begins the line of a step that did not start.
void report_step(hf_list **pending, const std::string &what, const qv_step_result &result,
                 const char *not_started) {
    char *message = nullptr;
    if (result.end == qv_step_end::timed_out) {
        hf_asprintf(&message, "%s did not finish within %d seconds and was stopped", what.c_str(),
                    qv_update_step_timeout());
    } else if (result.end == qv_step_end::not_started) {
        // For a step that did not start, status holds an errno value rather than an exit status.
        hf_asprintf(&message, "%s %s: %s", not_started, what.c_str(), strerror(result.status));
    } else {
        // A step that exited, died from a signal or was ended because the updater is terminating
        // leaves no message here.
        return;
    }
    if (message == nullptr) {
        HF_REPORT_ENOMEM();
        return;
    }
    HF_LOG_ERROR("%s", message);
    if (pending != nullptr) add_pending_message(pending, message);
    // The list holds its own copy, so the formatted text is released here in either case.
    free(message);
}

// Who a step's program runs as: a program that fetches or reads downloaded data is started as the
// service account for good; the platform's programs (the package updater, the alert script,
// sendmail) keep the updater's identity, which is that account's for good too.
enum class step_identity { downloader, platform };

// Runs one program as a step, reports what went wrong with it, and gives its result.
qv_step_result run_step(hf_list **pending, step_identity identity,
                        const std::vector<std::string> &args,
                        const std::string_view *input = nullptr,
                        const char *not_started = "Failed to start") {
    // The pointers borrow the strings in args, which stay alive until the step has ended; the
    // closing null pointer marks the end of the argument list.
    std::vector<char *> argv;
    for (const std::string &word : args) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    // A null account leaves the program with the updater's identity; a downloader is given the
    // service account by name.
    const qv_step_result result =
        qv_run_program(argv.data(), input, qv_update_step_timeout(),
                       identity == step_identity::downloader ? kServiceAccount : nullptr);
    report_step(pending, command_text(args), result, not_started);
    return result;
}

// The work happens in a forked child, so it sees the updater's memory as it was at the fork and
// nothing it changes there comes back. Only the way the step ended is reported.
void run_function_step(hf_list **pending, const char *what, void (*work)(void *), void *data) {
    const qv_step_result result = qv_run_function(work, data, qv_update_step_timeout());
    report_step(pending, what, result, "Failed to start");
}

// The trimmed content of a regular file, or "".
std::string trimmed_file(const char *path) {
    const std::string full = hf_root_path(path);
    // A missing file, something other than a regular file, and an unreadable one all give the same
    // result as an empty file, so callers need only test for "".
    if (!hf_file_exists_ex(full.c_str(), HF_FTYPE_REG)) return "";
    hf_unique_malloc<char> text(hf_file_get_contents_ex(full.c_str(), nullptr));
    if (!text) return "";
    hf_trim_in_place(text.get());
    return text.get();
}

// An address that may stand on sendmail's command line and in a header.
bool mailable_address(const char *address) {
    // A leading '-' is refused because sendmail could take such a word for an option instead of an
    // address.
    return address != nullptr && address[0] != '-' && hf_valid_email_address(address);
}

time_t read_last_check() {
    const std::string text = trimmed_file(QV_UPDATE_LAST_CHECK);
    // A missing file or text without a leading number gives 0, which lies so far back that the
    // package check counts as due.
    return static_cast<time_t>(strtol(text.c_str(), nullptr, 10));
}

void write_last_check(time_t now) {
    const std::string path = hf_root_path(QV_UPDATE_LAST_CHECK);
    hf_unique_fd fd(hf_open_ex(path.c_str(), true, O_WRONLY | O_CREAT, 0));
    if (!fd) return;
    // The old content must go first: writing a shorter number over a longer one would leave its
    // last digits standing.
    if (hf_truncate(fd.get())) hf_fprintf(fd.get(), "%d", static_cast<int>(now));
}

// The template mail, in the child of its step.
void send_template_mail(void *data) {
    // The child reads its own copy of the list made by the fork, so the updater's list needs no
    // locking and stays untouched.
    const auto *pending = static_cast<const hf_list *>(data);
    hf_mailer *mailer = hf_mailer_create_default();
    if (mailer == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return;
    }
    char *result = nullptr;
    bool joined = true;
    for (const hf_list *entry = pending; entry != nullptr && entry->data != nullptr;
         entry = entry->next) {
        // The line break goes before each entry except the first, so "a" and "b" become "a\nb"
        // with no break at the end.
        if ((entry != pending && !hf_strcat(&result, "\n")) ||
            !hf_strcat(&result, static_cast<const char *>(entry->data))) {
            joined = false;
            break;
        }
    }
    // The mail is sent only when the whole text was joined and bound to the template; a list cut
    // short by a failed append is not mailed.
    if (joined && result != nullptr && qv_mailer_set_template_file(mailer, QV_UPDATE_TEMPLATE) &&
        hf_mailer_add_bind_data(mailer, "{{RESULT}}", result, true)) {
        qv_mailer_send_to_admin(mailer);
    }
    free(result);
    hf_mailer_destroy(mailer);
}

// Adapts the report to the function type that run_function_step expects; the data argument is
// unused.
void server_ip_report(void *) { report_server_ip_on_qbl_list(); }

}  // namespace

bool add_pending_message(hf_list **pending, const char *text) {
    if (pending == nullptr || text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The length includes the NUL, because the readers of the list treat each entry as a C string.
    return hf_append_list_entry(pending, text, strlen(text) + 1, true) > 0;
}

void free_pending_messages(hf_list **pending) { hf_destroy_list(pending, free); }

bool check_utilities(hf_list **pending) {
    struct utility {
        std::string path;
        const char *message;
    };
    const utility utilities[] = {
        {bin("qbl_update"), "Block Lists Update utility not found"},
        {bin("definitions_refresh"), "Regular Expressions Update utility not found"},
        {hf_root_path("/bin/bzip2"), "Required utility bzip2 not found"},
        {hf_root_path("/usr/bin/curl"), "Required utility curl not found"},
    };
    // The loop goes on after a missing program, so one run names all that are absent instead of
    // only the first.
    bool all = true;
    for (const utility &u : utilities) {
        if (hf_file_executable(u.path.c_str())) continue;
        add_pending_message(pending, u.message);
        all = false;
    }
    return all;
}

bool is_running(hf_list **pending) {
    const std::string path = hf_root_path(QV_UPDATE_LOCK_FILE);
    HF_LOG_DEBUG("checking if lock file %s exists", path.c_str());
    // These starting values are what gets reported when all three attempts lock a file that has
    // lost its name.
    const char *failure = "Failed to lock";
    int error = EAGAIN;
    // A run that ends removes the file while it still holds the lock: the file locked here must
    // still be the one the path names, else the new file is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        HF_LOG_DEBUG("opening lock_file for write %s", path.c_str());
        // There is no O_TRUNC, since the file may belong to an active run whose process ID is read
        // below. O_NOFOLLOW makes the open fail on a symbolic link, and O_CLOEXEC keeps the
        // descriptor out of the programs started later.
        hf_unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        HF_LOG_DEBUG("lock file is %s", fd ? "open" : "NULL");
        struct stat held {};
        const bool opened = fd && fstat(fd.get(), &held) == 0;
        if (!opened || !S_ISREG(held.st_mode)) {
            // An opened file of the wrong type has set no errno, so EINVAL stands in for it.
            error = opened ? EINVAL : errno;
            failure = "Failed to open lock file";
            break;
        }
        // Start and length stay 0, which for fcntl means the whole file, however long it grows.
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fcntl(fd.get(), F_SETLK, &whole) != 0) {
            // F_SETLK does not wait; POSIX allows either of these two errors for a lock held by
            // another process. Any other error is a real failure and leaves the loop.
            if (errno != EACCES && errno != EAGAIN) {
                error = errno;
                break;
            }
            // Reading one byte less than the buffer keeps a terminating zero. The process ID
            // serves the debug log only; the refused lock alone decides that another run is
            // active.
            char text[32] = {};
            const ssize_t n = pread(fd.get(), text, sizeof text - 1, 0);
            HF_LOG_DEBUG("lock file %s exists", path.c_str());
            HF_LOG_DEBUG("pid is %d", n > 0 ? static_cast<int>(strtol(text, nullptr, 10)) : 0);
            return true;
        }
        struct stat named {};
        // Suppose this run opened the file just before the previous run deleted it. The lock then
        // succeeds on a file without a name, while a third run could create and lock a new one.
        // Comparing inode and device detects this, and the next attempt opens the file that now
        // has the name.
        if (stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
            named.st_dev != held.st_dev) {
            continue;
        }
        char pid[32];
        const int length = snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
        // Truncating first matters: "987" written over "12345" would read "98745". A failure here
        // is only logged, because the lock and not the content keeps other runs out.
        if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), pid, length, 0) != length) {
            HF_LOG_ERROR("Failed to write the process ID to %s: %s", path.c_str(),
                         strerror(errno));
        }
        // Closing the descriptor would release the lock, so it moves to the file-level variable
        // before the local one is destroyed. An fcntl lock also goes when the process closes any
        // other descriptor of the same file, so do not open and close the lock file elsewhere
        // while it is held.
        run_lock = std::move(fd);
        return false;
    }
    char *message = nullptr;
    if (hf_asprintf(&message, "%s %s: %s", failure, path.c_str(), strerror(error)) < 0) {
        HF_REPORT_ENOMEM();
        return false;
    }
    HF_LOG_ERROR("%s", message);
    add_pending_message(pending, message);
    free(message);
    return false;
}

void remove_lock_file() {
    // Without the lock the file may belong to another run and must stay.
    if (!run_lock) return;
    const std::string path = hf_root_path(QV_UPDATE_LOCK_FILE);
    // The file is deleted while the lock is still held. In the opposite order, another run could
    // lock it in between and then lose its name to this unlink, letting a third run start beside
    // it.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        HF_LOG_ERROR("Failed to remove lock file %s: %s", path.c_str(), strerror(errno));
    }
    run_lock.reset();
}

void run_metrics_client(hf_list **pending) {
    const std::string client = bin("quorvane-metrics-client");
    // Unlike the programs in check_utilities, a missing client is passed over without a message.
    if (hf_file_executable(client.c_str())) run_step(pending, step_identity::downloader, {client});
}

// The comparison is strict: 86000 seconds after the last check is not yet due, 86001 is. A run 24
// hours later (86400 seconds) is due with 400 to spare. A last check in the future gives a
// negative difference and so is not due.
bool package_check_due(time_t now, time_t last) { return now - last > QV_UPDATE_CHECK_PERIOD; }

void check_packages(hf_list **pending, time_t now) {
    if (!package_check_due(now, read_last_check())) return;
    const std::string updater = bin("package-updater");
    if (hf_file_executable(updater.c_str())) {
        const qv_step_result result =
            run_step(pending, step_identity::platform, {updater, "-o", "-a", "-m", "-c"});
        if (result.end == qv_step_end::exited && result.status == 0) {
            const std::string admin = trimmed_file(QV_UPDATE_ADMIN_EMAIL);
            // The notice gets a list of its own, so it is mailed alone and does not mix with the
            // problems in pending.
            hf_list *news = nullptr;
            add_pending_message(&news, kNewPackagesMessage);
            if (!admin.empty() && hf_valid_email_address(admin.c_str())) {
                // The administrator's address serves as both sender and recipient.
                send_messages(news, admin.c_str(), admin.c_str(), kNewPackagesSubject);
            }
            free_pending_messages(&news);
        }
        const std::string marker = hf_root_path(QV_UPDATE_UPGRADE_STATUS);
        // This happens whatever the updater's result was; a marker that does not exist is the
        // normal case and is not logged.
        if (unlink(marker.c_str()) != 0 && errno != ENOENT) {
            HF_LOG_ERROR("Failed to remove %s: %s", marker.c_str(), strerror(errno));
        }
    }
    // The time is recorded even when the updater is absent or failed, so the next try waits for
    // the period to pass again.
    write_last_check(now);
}

void update_regex(hf_list **pending) {
    static const struct {
        const char *file;
        const char *type;
    } definitions[] = {
        {"/etc/quorvane/dynaregex/dyna.cregexes.bz2", "DULC"},
        {"/etc/quorvane/dynaregex/spam.cregexes.bz2", "NONDULC"},
        {"/etc/quorvane/dynaregex/confirmed.cregexes.bz2", "CONFIRMED_DYNAC"},
        {"/etc/quorvane/dynaregex/exempt.cregexes.bz2", "EXEMPTC"},
        {"/etc/quorvane/db/GeoLite2-Country.mmdb", "GEOIP"},
    };
    // Each file is a step with its own time limit, and a failure does not hold back the next.
    // After a termination signal the remaining calls return without starting anything, so the loop
    // ends quickly.
    for (const auto &d : definitions) {
        run_step(pending, step_identity::downloader,
                 {bin("definitions_refresh"), "-f", hf_root_path(d.file), "-t", d.type, "-p",
                  "quorvane"});
    }
}

void update_ksf(hf_list **pending) {
    run_step(pending, step_identity::downloader,
             {bin("definitions_refresh"), "-f",
              hf_root_path("/etc/quorvane/control/valid_domain_ips"), "-t", "KSF", "-p",
              "quorvane"});
}

void update_qbl(hf_list **pending) {
    run_step(pending, step_identity::downloader,
             {bin("qbl_update"), "-f", hf_root_path("/etc/quorvane/qbl/lists_to_update"), "-m",
              hf_root_path("/etc/quorvane/qbl/mirror_info"), "-u",
              hf_root_path("/var/cache/qbl/")});
}

void run_server_ip_report(hf_list **pending) {
    // Running it as a step puts the time limit on code that would otherwise run inside the updater
    // itself.
    run_function_step(pending, "the server IP block-list report", server_ip_report, nullptr);
}

void post_alert(const hf_list *pending) {
    if (pending == nullptr) return;
    const std::string script = bin(kAlertScript);
    if (!hf_file_executable(script.c_str())) {
        HF_LOG_ERROR("Required utility %s not found or not executable", script.c_str());
        return;
    }
    // Messages "a" and "b" are sent as "a\nb\n\nHF_EOF\n"; entries without data are skipped.
    std::string text;
    for (const hf_list *entry = pending; entry != nullptr; entry = entry->next) {
        if (entry->data != nullptr) text.append(static_cast<const char *>(entry->data)) += '\n';
    }
    text += '\n';
    text += kAlertEnd;
    const std::string_view input(text);
    // No list is passed, so a failure here is only logged: the pending messages are already being
    // delivered.
    run_step(nullptr, step_identity::platform, {script}, &input, "Error launching command");
}

void send_pending_mail(const hf_list *pending) {
    if (pending == nullptr) return;
    post_alert(pending);
    // The cast only satisfies the void pointer parameter; send_template_mail takes the list as
    // const again.
    run_function_step(nullptr, "the updater notification mail", send_template_mail,
                      const_cast<hf_list *>(pending));
}

bool send_messages(const hf_list *messages, const char *from, const char *to,
                   const char *subject) {
    // A line break in the subject would begin a new header line, and both addresses go onto the
    // command line as well as into the headers, so all three are checked before any text is built.
    if (messages == nullptr || from == nullptr || to == nullptr || subject == nullptr ||
        !mailable_address(from) || !mailable_address(to) || strpbrk(subject, "\r\n") != nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    std::string sendmail;
    for (const char *candidate : kSendmails) {
        const std::string path = hf_root_path(candidate);
        if (hf_file_executable(path.c_str())) {
            sendmail = path;
            break;
        }
    }
    if (sendmail.empty()) {
        HF_LOG_ERROR("No mailer program found. Aborting");
        return false;
    }
    std::string text;
    text.append("Subject: ").append(subject).append("\r\n");
    text.append("To: <").append(to).append(">\r\n");
    text.append("From: <").append(from).append(">\r\n");
    text.append("Auto-Submitted: auto-generated\r\n");
    // The second line break makes the empty line that separates the headers from the body.
    text.append("Content-Type: text/plain;charset=UTF-8\r\n\r\n");
    for (const hf_list *entry = messages; entry != nullptr; entry = entry->next) {
        if (entry->data != nullptr) text.append(static_cast<const char *>(entry->data)) += "\r\n";
    }
    // The view borrows text, which must stay unchanged until the step has ended.
    const std::string_view input(text);
    const qv_step_result result = run_step(nullptr, step_identity::platform,
                                           {sendmail, "-f", from, to}, &input,
                                           "Failed to open mailer command");
    // True means that the mailer ran until it exited by itself; its exit status is not examined. A
    // failed start, a timeout or an end by signal gives false.
    return result.end == qv_step_end::exited;
}

bool send_messages_to_admin(const hf_list *messages, const char *subject) {
    std::string admin;
    std::string sender;
    if (!qv_admin_addresses(&admin, &sender) || admin.empty() ||
        !hf_valid_email_address(admin.c_str())) {
        return false;
    }
    // The sender is not checked here, because send_messages refuses an address that is not
    // mailable.
    return send_messages(messages, sender.c_str(), admin.c_str(), subject);
}

bool is_enabled() { return quorvane_enabled(); }
