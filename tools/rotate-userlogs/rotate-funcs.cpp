#include "tools/rotate-userlogs/rotate-funcs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/qv_home_owner.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_hashmap.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"
#include "library/hf_spawn.h"
#include "library/hf_stringutils.h"

namespace {

constexpr const char kDomainList[] = "/etc/quorvane/db/domain_list";
constexpr const char kScript[] = "/usr/share/quorvane/bin/rotate_logs";
constexpr unsigned kScriptTimeoutSeconds = 600;
// How long the child that reads the domain list may take.
constexpr unsigned kReadTimeoutSeconds = 60;
constexpr size_t kLineLength = 1023;
// Exit status of the child that did not start the script.
constexpr int kNotStarted = 119;

struct map_deleter {
    void operator()(hf_hashmap *map) const { hf_map_destroy(map); }
};

// In the child, as the home's owner: false when the log is reached through a link or is
// something other than a regular file (a named pipe would hold the script up). A log or a logs
// directory that does not exist is left to the script.
bool log_is_plain(const qv_home &home, const char *name) {
    hf_unique_fd logs = hf_open_below_at(home.fd, "quorvane/logs", O_PATH | O_DIRECTORY, 0,
                                         home.status.st_uid, true);
    if (!logs) return errno == ENOENT;
    struct stat st {};
    if (fstatat(logs.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) {
        HF_LOG_ERROR("[%s/quorvane/logs/%s] is not a regular file", home.path.c_str(), name);
        return false;
    }
    return true;
}

// Runs the rotation script on one log of one home: the child's exit status (0 when the script
// ran and succeeded, 1 when it failed), or -1. The script gets nothing of this process's session
// (hf_spawn.h); what it prints goes into the child's own output, which this process copies.
int rotate_one(const char *home, const char *name) {
    const std::string script = hf_root_path(kScript);
    return qv_run_as_home_owner(
        home, kScriptTimeoutSeconds, script.c_str(), [&](const qv_home &checked) {
            if (!log_is_plain(checked, name)) return kNotStarted;
            const std::string log_path = checked.path + "/quorvane/logs/" + name;
            char *const argv[] = {const_cast<char *>(script.c_str()),
                                  const_cast<char *>(log_path.c_str()), nullptr};
            // A user's program gets nothing of the environment but a search path.
            char *const envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                                  nullptr};
            hf_spawn_options options;
            options.environment = envp;
            // No relay of the user's: the script writes into the pipes that root reads.
            options.output = STDOUT_FILENO;
            options.error_output = STDERR_FILENO;
            hf_spawned child;
            if (!hf_spawn(script.c_str(), argv, options, &child)) {
                HF_LOG_ERROR("Failed to execute program: %s", strerror(errno));
                return kNotStarted;
            }
            const int status = hf_spawn_wait(&child);
            if (status < 0) return kNotStarted;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        });
}

// In the child that reads for the rotation, as the service account: hands over the home of
// every line of the domain list that has one, in order.
bool read_domain_list(const qv_text_sink &emit) {
    const std::string list_path = hf_root_path(kDomainList);
    hf_unique_file list(fopen(list_path.c_str(), "re"));
    if (!list) {
        HF_LOG_ERROR("%s", strerror(errno));
        return false;
    }
    char line[kLineLength + 1];
    while (fgets(line, sizeof line, list.get()) != nullptr) {
        hf_trim_ex(line, HF_TRIM_LEFT | HF_TRIM_RIGHT);
        const char *colon = strchr(line, ':');
        if (colon != nullptr && colon[1] != '\0' && !emit(colon + 1)) return false;
    }
    return true;
}

}  // namespace

void rotate_logs(hf_nullterm_list<char> names) {
    if (names == nullptr || names[0] == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    std::unique_ptr<hf_hashmap, map_deleter> seen(hf_map_create(0, 0));
    if (!seen) {
        HF_LOG_ERRNO(ENOMEM);
        return;
    }
    // The list is the service account's: it is read by a child that has become that account.
    std::vector<std::string> homes;
    qv_read_as_service_account(kReadTimeoutSeconds, read_domain_list, &homes);
    for (const std::string &listed : homes) {
        // One home however it is spelled; a path that is not absolute is refused by the check.
        std::string home;
        if (!qv_normalise_path(listed, &home)) home = listed;
        if (hf_map_fetch(seen.get(), home.c_str(), nullptr)) continue;
        for (char **name = names; *name != nullptr; ++name) {
            const int status = rotate_one(home.c_str(), *name);
            if (status != 0) {
                HF_LOG_DEBUG("Failed to rotate user logs: [%s/%s]", home.c_str(), *name);
            }
            // A home that is not a hosting user's own was logged once; its other logs wait.
            if (status == QV_HOME_REFUSED) break;
        }
        hf_map_store_bool(seen.get(), home.c_str(), true);
    }
}
