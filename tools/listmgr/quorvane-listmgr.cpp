// quorvane-listmgr: lists or edits one list file of the administrator's level (/etc/quorvane) or
// of a hosting user's level (the user's ~/quorvane), chosen by the home prefix of -h.
//
//     quorvane-listmgr -h <prefix> (-l | -a <entry> | -d <entry> | -C) [-c <comment>] <list switch>
//
// Callers: root and the service account are privileged and work as the service account (root
// becomes it for good on the administrator's level, which is known by its directory however the
// prefix spells it). On a hosting user's level root has the work done by a child that goes over
// to the home's owner for good (qv_run_as_home_owner), so nothing it opens there can be anything
// but the user's own, and only for a hosting user's own home (qv_check_home: a real directory
// reached through no link but root's own, owned by a hosting user, that user's home in the
// password database); anything else is refused with the reason. The child works below the home
// in the normal form that was checked, so a '..' or a link in the text cannot send the edit
// elsewhere. It holds nothing of root's input or output: what it prints reaches root's through
// pipes that root reads (at most QV_PROGRAM_OUTPUT_MAX_BYTES of each stream, with a line for
// what was cut), and root stops it after a minute. The service account and any other caller keep
// their identity on a hosting user's level, whose home must be a directory that is not root's;
// a caller other than root and the service account may not touch the administrator's level. In
// every case the files of a level are opened through the list layer's no-symlink tree
// functions: a link, a hard link or a named pipe planted in a user's tree is refused, never
// followed or waited on.
//
// Exit status 0 on success, 1 on every failure, with the reason on standard error. Listed
// entries go to standard output, their control characters (but TAB) shown as '?'.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qv_list_reader.h"
#include "common/quorvane-iprange.h"
#include "common/qv_home_owner.h"
#include "engine/quorvane-file.h"
#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_list.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"
#include "library/hf_segv.h"
#include "library/hf_stringutils.h"
#include "tools/listmgr/qv_listmgr_options.h"

namespace {

constexpr const char *kServiceAccount = "quorvane";
// How long root waits for the work at a hosting user's level, which the user may stop or slow
// (each lock is waited for ten seconds at most).
constexpr unsigned kUserLevelTimeoutSeconds = 60;
constexpr char kAdminLevel[] = "/etc/quorvane";
constexpr const char *kOpenError = "Error opening file";

// True when `path` names the same directory as the administrator's path `fixed`; a link at the
// end of `path` is followed only with `follow`.
bool same_directory(const std::string &path, const std::string &fixed, bool follow) {
    struct stat a {};
    struct stat b {};
    return stat(fixed.c_str(), &a) == 0 &&
           (follow ? stat(path.c_str(), &b) : lstat(path.c_str(), &b)) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the completed `level` (in the home `home`, its prefix without a trailing '/') names
// the administrator's level: its exact text, or a home that is the directory /etc itself however
// it is spelled (//etc, /etc/., etc/ from the root). For a caller without privileges every
// spelling of the level's directory counts as well (a link to it included), so none of them
// slips past the refusal. A privileged run follows no link at the end of the home or at the
// level: a link there, or a user's own ~/quorvane that links to the administrator's directory,
// is a hosting user's level, whose links are never followed.
bool is_admin_level(const std::string &level, const std::string &home, bool privileged) {
    const std::string admin = hf_root_path(kAdminLevel);
    return admin == level || same_directory(home, hf_root_path("/etc"), false) ||
           (!privileged && same_directory(level, admin, true));
}

// Writes a listed line with every control character but TAB shown as '?'.
void print_line(const char *line) {
    if (*line == '\0') return;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(line); *p != '\0'; ++p) {
        putchar(*p != '\t' && (iscntrl(*p) != 0) ? '?' : *p);
    }
    putchar('\n');
}

// The entry as it is stored and compared: block-list names lower-cased up to their first blank
// (the rest keeps its case), every other entry lower-cased whole. Adding and deleting use the
// same form, so whatever was added can be deleted.
void normalise_entry(char *entry, uint32_t list_id) {
    if (!listmgr_is_rbl_list(list_id)) {
        hf_lower(entry);
        return;
    }
    for (char *p = entry; *p != '\0' && isblank(static_cast<unsigned char>(*p)) == 0; ++p) {
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }
}

int compare_exact(const char *entry, const char *value) { return strcmp(entry, value); }

// The two ends of "low-high"; false after printing why.
bool split_range(const char *text, hf_list **parts) {
    if (text == nullptr || *text == '\0') {
        fputs("Error no range provided\n", stderr);
        return false;
    }
    if (!hf_list_from_string_by_char(parts, text, strlen(text), '-')) {
        fputs("Error splitting range by - character\n", stderr);
        return false;
    }
    if (hf_list_count(*parts) != 2) {
        fputs("Invalid range. Please use form x.x.x.x-y.y.y.y\n", stderr);
        return false;
    }
    return true;
}

struct list_guard {
    hf_list *list = nullptr;
    ~list_guard() { hf_destroy_list(&list, free); }
};

// Add, delete or comment a range; the message of a failure, or NULL. False from the range
// functions without a text of their own is reported as a failure to open the file.
bool edit_range(const qv_tree *tree, const char *argument, const char **message) {
    list_guard parts;
    if (!split_range(argument, &parts.list)) return false;
    const char *low = static_cast<const char *>(hf_list_index(parts.list, 0));
    const char *high = static_cast<const char *>(hf_list_index(parts.list, 1));
    hf_unique_fd dir = qv_tree_open_dir(tree);
    const uid_t owner = qv_tree_owner(tree);
    const char *file = listmgr_opts.file;
    bool done = false;
    if (!dir) {
        *message = kOpenError;
    } else if (listmgr_opts.operation == LISTMGR_ADD) {
        done = ipr_add_range_to_file_at(dir.get(), owner, file, low, high, listmgr_opts.comment,
                                        message);
    } else if (listmgr_opts.comment != nullptr) {
        // Deleting a comment: the range stays, with an empty comment.
        done = ipr_add_range_to_file_at(dir.get(), owner, file, low, high, "", message);
    } else {
        done = ipr_del_range_from_file_at(dir.get(), owner, file, low, high, message);
    }
    if (!done && *message == nullptr) *message = kOpenError;
    return true;
}

// Runs the operation; false for a failure already printed, else the message (or NULL).
bool run_operation(const qv_tree *tree, const char **message) {
    const uint32_t id = listmgr_opts.list_id;
    const char *file = listmgr_opts.file;
    const bool range = listmgr_is_range_list(id);
    switch (listmgr_opts.operation) {
    case LISTMGR_LIST:
        if (range) {
            hf_unique_fd dir = qv_tree_open_dir(tree);
            if (dir) ipr_print_file_at(dir.get(), qv_tree_owner(tree), file);
        } else {
            // A missing list holds nothing to print.
            hf_iterate_file_in(tree, file, print_line);
        }
        return true;
    case LISTMGR_CONVERT: {
        hf_unique_fd dir = qv_tree_open_dir(tree);
        if (dir ? !ipr_convert_file_at(dir.get(), qv_tree_owner(tree), file) : errno != ENOENT) {
            *message = "Failed to upgrade ip range list file";
        }
        return true;
    }
    case LISTMGR_ADD:
    case LISTMGR_DELETE:
        break;
    default:
        return false;
    }
    const bool adding = listmgr_opts.operation == LISTMGR_ADD;
    if (range) return edit_range(tree, adding ? listmgr_opts.add : listmgr_opts.delete_, message);

    char *entry = adding ? listmgr_opts.add : listmgr_opts.delete_;
    normalise_entry(entry, id);
    if (!adding) {
        *message = hf_del_entry_in(tree, file, entry, listmgr_opts.comment != nullptr,
                                   compare_exact);
        return true;
    }
    hf_entry_cmp cmp = listmgr_is_rbl_list(id) || listmgr_opts.comment != nullptr
                           ? compare_exact
                           : __wildcardmatch;
    *message = hf_add_entry_in(tree, file, entry, listmgr_opts.comment, cmp,
                               listmgr_opts.list_kind != LISTMGR_WHITELIST);
    return true;
}

// Runs the operation on the level and reports its failure on standard error: the exit status.
int work_on(const qv_tree *tree) {
    const char *message = nullptr;
    if (!run_operation(tree, &message)) return 1;
    if (message != nullptr) {
        fprintf(stderr, "%s\n", message);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    hf_open_std_fds();
    openlog("quorvane-listmgr", LOG_PID, LOG_MAIL);
    hf_set_log_callback(getenv("VERBOSEDEBUG") != nullptr ? hf_log_to_stderr : syslog);

    const uid_t caller = getuid();
    const bool privileged = caller == 0 || caller == hf_service_uid();
    // Root stays root, reading nothing, until the level is known: then it becomes the service
    // account for good on the administrator's level, or has a child that became the home's
    // owner do the work on a hosting user's.
    umask(022);
    if (getenv("DUMPCORE") != nullptr) {
        hf_trap_segfault(hf_root_path("/tmp/").c_str(), "quorvane-listmgr");
    }
    if (!parse_listmgr_options(argc, argv)) return 1;

    // The level's home prefix (ending in '/'), and the home it names.
    std::string prefix(listmgr_opts.home);
    prefix.resize(prefix.size() - strlen("quorvane"));
    std::string real = prefix;
    while (real.size() > 1 && real.back() == '/') real.pop_back();
    const bool admin = is_admin_level(listmgr_opts.home, real, privileged);
    if (!privileged && admin) {
        HF_LOG_ERROR("attempt to access root configurations by user %d", static_cast<int>(caller));
        return 1;
    }

    qv_tree tree = QV_ADMIN_TREE;
    if (admin) {
        // The administrator's lists are the service account's: nothing here needs root again.
        if (!hf_give_up_root(kServiceAccount)) return 1;
    } else if (caller == 0) {
        // The work goes over to the home's owner for good: only a hosting user's own home will
        // do, and the level is formed from the path that was checked (its normal form), not from
        // the text as given.
        std::string checked;
        struct stat home {};
        std::string reason;
        if (qv_check_home(real.c_str(), &checked, &home, &reason) != qv_home_verdict::trusted) {
            std::string refusal = "Invalid home path [" + real + "]: it " + reason +
                                  "; only a hosting user's own home directory, as the password "
                                  "database has it, holds a level of its own";
            // The administrator's directory given for its prefix, the likeliest slip.
            if (same_directory(real, hf_root_path(kAdminLevel), false)) {
                refusal += " (the administrator's level is -h " + hf_root_path("/etc") + ")";
            }
            HF_LOG_ERROR("%s", refusal.c_str());
            fprintf(stderr, "%s: %s\n", kOpenError, refusal.c_str());
            return 1;
        }
        // Root keeps root, reading nothing, and waits for the child that works as the owner.
        const std::string work = "quorvane-listmgr in " + checked;
        // A listing prints no more than the list layer reads of a list (a range file's is
        // shorter): it reaches root whole.
        const int status = qv_run_as_home_owner(
            checked.c_str(), kUserLevelTimeoutSeconds, work.c_str(),
            [](const qv_home &owned) {
                const qv_tree level = {owned.path.c_str(), owned.status.st_uid};
                return work_on(&level);
            },
            QV_USER_LIST_CAP + QV_PROGRAM_OUTPUT_MAX_BYTES);
        // The home failed the check in the child after all (it changed meanwhile): no level.
        if (status >= QV_HOME_MISSING) fprintf(stderr, "%s\n", kOpenError);
        return status == 0 ? 0 : 1;
    } else {
        // A hosting user's level worked on with the caller's own identity (the service
        // account's or the user's): the home must be a real directory that is not root's; its
        // owner is the owner every file of the level must have.
        struct stat home {};
        if (lstat(real.c_str(), &home) != 0 || !S_ISDIR(home.st_mode)) {
            HF_LOG_ERROR("Home [%s] is not a directory", prefix.c_str());
            fprintf(stderr, "%s\n", kOpenError);
            return 1;
        }
        if (home.st_uid == 0) {
            HF_LOG_ERROR("Home [%s] belongs to root: it is no hosting user's level",
                         prefix.c_str());
            fprintf(stderr, "%s\n", kOpenError);
            return 1;
        }
        tree = {prefix.c_str(), home.st_uid};
    }

    return work_on(&tree);
}
