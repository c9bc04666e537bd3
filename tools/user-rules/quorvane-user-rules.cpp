// quorvane-user-rules: switches one server-policy rule (-s) or one IP reputation list (-i) on
// (-e), off (-d) or to flag only (-f) for every hosting user whose home the domain protection
// database names.
//
//     quorvane-user-rules -[edf] -[si] <argument>
//
// The domain database is the service account's: a child that has become that account for good
// reads the homes out of it. Each user's ~/quorvane/control/ is edited in a child process that
// has taken the identity of the home's owner for good, for at most a minute, and holds nothing
// of the caller's input or output: what it prints reaches them through pipes this process reads
// (qv_home_owner.h). A home that is not a hosting user's own is logged and passed over, and so is
// a home without that directory. The users are handled one after another; a user whose files
// fail (a link the user planted, a lock the user holds, a list too large to edit, an edit stopped
// at its minute) is reported and the others are still switched.
// Status 0 when every user was switched or there is none; 1 when one failed, or after a
// command-line error (with the usage on standard error). Runs with the caller's identity, so
// editing the users' directories needs root, and with a file mode mask of its own (022), so that
// the files it makes are 0644 whatever the caller's mask; logs to syslog.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/qv_home_owner.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_list.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"
#include "tools/user-rules/qur_actions.h"
#include "tools/user-rules/qur_options.h"
#include "tools/user-rules/qur_utils.h"

namespace {

// How long one user's edit may take before it is stopped (each lock waits ten seconds at most).
constexpr unsigned kUserTimeoutSeconds = 60;
// How long the child that reads the domain database may take.
constexpr unsigned kReadTimeoutSeconds = 60;
// Exit status of the child for a home without quorvane/control/.
constexpr int kNoControlDirectory = 2;

struct setting_deleter {
    void operator()(rule_setting *setting) const { rule_setting_destroy(setting); }
};

struct list_deleter {
    void operator()(hf_list *list) const { hf_destroy_list(&list, free); }
};

bool apply(const qur_dir &dir, const rule_setting &setting) {
    switch (setting.action) {
    case QUR_ACTION_ENABLE: return enable_setting(&dir, &setting);
    case QUR_ACTION_DISABLE: return disable_setting(&dir, &setting);
    default: return flagonly_setting(&dir, &setting);
    }
}

void log_failure(const rule_setting &setting, const char *directory) {
    switch (setting.action) {
    case QUR_ACTION_ENABLE:
        HF_LOG_ERROR("Failed to enable [%s] in [%s]", setting.target, directory);
        break;
    case QUR_ACTION_DISABLE:
        HF_LOG_ERROR("Failed to disable [%s] in [%s]", setting.target, directory);
        break;
    default:
        HF_LOG_ERROR("Failed to set [%s] as flagonly in [%s]", setting.target, directory);
        break;
    }
}

}  // namespace

int main(int argc, char **argv) {
    umask(022);
    hf_open_std_fds();
    signal(SIGPIPE, SIG_IGN);
    openlog("quorvane-user-rules", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);

    std::unique_ptr<rule_setting, setting_deleter> setting(qur_parse_options(argc, argv));
    if (!setting) {
        HF_LOG_ERROR("Failed to parse command line arguments");
        qur_usage(argv[0] != nullptr ? argv[0] : "quorvane-user-rules");
        return 1;
    }

    // The database is the service account's: a child that has become that account reads it.
    std::vector<std::string> homes;
    const bool homes_loaded = qv_read_as_service_account(
        kReadTimeoutSeconds,
        [](const qv_text_sink &emit) {
            hf_list *loaded = nullptr;
            const std::string database = hf_root_path("/etc/quorvane/db/domain_list.db");
            const bool done = load_home_directories(database.c_str(), &loaded);
            std::unique_ptr<hf_list, list_deleter> list(loaded);
            if (!done) return false;
            for (const hf_list *entry = list.get(); entry != nullptr; entry = entry->next) {
                if (!emit(static_cast<const char *>(entry->data))) return false;
            }
            return true;
        },
        &homes);
    if (!homes_loaded) {
        HF_LOG_ERROR("Failed to load the home directories");
        return 1;
    }
    if (homes.empty()) {
        HF_LOG_DEBUG("Failed to load the home directories");
        return 0;
    }

    bool failed = false;
    for (const std::string &listed : homes) {
        // Named in its normal form in messages; the check refuses one that is not absolute.
        std::string home;
        if (!qv_normalise_path(listed, &home)) home = listed;
        hf_unique_malloc<char> control(
            build_user_rules_dir_path(home.c_str(), "/quorvane/control/"));
        if (!control) {
            HF_LOG_ERROR("Failed to build the user rules directory");
            return 1;
        }
        // The files edited are below the very home that was checked, never below the text
        // as stored, whose links and ".." the check passes over.
        const std::string work = "quorvane-user-rules in " + home;
        const int status = qv_run_as_home_owner(
            listed.c_str(), kUserTimeoutSeconds, work.c_str(), [&](const qv_home &checked) {
                hf_unique_fd fd = hf_open_below_at(checked.fd, "quorvane/control",
                                                   O_PATH | O_DIRECTORY, 0,
                                                   checked.status.st_uid, true);
                if (!fd) return errno == ENOENT ? kNoControlDirectory : 1;
                const qur_dir dir = {fd.get(), control.get(), checked.status.st_uid};
                return apply(dir, *setting) ? 0 : 1;
            });
        if (status == kNoControlDirectory || status == QV_HOME_MISSING) {
            HF_LOG_DEBUG("The user rules directory [%s] does not exist", control.get());
            continue;
        }
        // Not a hosting user's own home: logged by the child and passed over.
        if (status == QV_HOME_REFUSED) continue;
        if (status != 0) {
            log_failure(*setting, control.get());
            failed = true;
        }
    }
    if (failed) return 1;
    HF_LOG_DEBUG("%s [%s] has successfully been [%s]", rule_type_name(setting->type),
                 setting->target, rule_action_name(setting->action));
    return 0;
}
