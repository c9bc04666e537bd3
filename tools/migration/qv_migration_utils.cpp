/*
 * Copies configuration files between their system paths and a compressed archive, in either
 * direction, driven by the same tables. An export gathers the files in export/, packs them into a
 * payload, records its md5 sum in a header, then packs and compresses both. An import copies the
 * upload into the work directory, undoes those layers, checks the sum and stages every file before
 * it renames the first. migration_lookup_account must succeed before an import, because installed
 * files are given the ids it stores. Both directions give up root before they handle the
 * configuration.
 */
#include "tools/migration/qv_migration_utils.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/common_libs.h"
#include "common/qv_home_owner.h"
#include "library/hf_clibs.h"
#include "library/hf_corewrappers.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"

// Adjacent literals join at compile time: QV_REJECTION("inbound") becomes {"inbound",
// "/etc/quorvane/rejections/inbound"}. The argument therefore has to be a literal.
#define QV_REJECTION(name) {name, "/etc/quorvane/rejections/" name}
// Takes two names because the one in the archive may differ from the one on disk, as with
// qbl_enabled and qbl.enabled.
#define QV_CONTROL(archive, file) {archive, "/etc/quorvane/control/" file}
#define QV_LIST(archive, file) {archive, "/etc/quorvane/" file}

// The loops stop at the row of null pointers, so each table has to end with one. The archive names
// are a format shared by both servers: after renaming one, an import would miss the file in an
// older archive and delete the system's copy.
const migration_pair migration_rejections_first[] = {
    QV_REJECTION("inbound"),
    QV_REJECTION("to_whitelist"),
    QV_REJECTION("from_whitelist"),
    QV_REJECTION("ip_whitelist"),
    QV_REJECTION("block_lists"),
    QV_REJECTION("block_rbl_lists"),
    QV_REJECTION("block_all_mail"),
    QV_REJECTION("block_ip_in_addr"),
    QV_REJECTION("require_helo"),
    QV_REJECTION("valid_helo_domain"),
    QV_REJECTION("block_mail_from_self"),
    QV_REJECTION("require_full_addr"),
    QV_REJECTION("mail_from_strict_addr_parse"),
    QV_REJECTION("rfc_mail_from"),
    QV_REJECTION("valid_ptr"),
    QV_REJECTION("check_ip_reverse_dns"),
    QV_REJECTION("check_dynamic_reverse_dns_default"),
    QV_REJECTION("check_dynamic_reverse_dns"),
    QV_REJECTION("check_reverse_dns_list"),
    QV_REJECTION("check_confirmed_dyna"),
    QV_REJECTION("ip_blacklist"),
    QV_REJECTION("hostname_blacklist"),
    QV_REJECTION("from_blacklist"),
    QV_REJECTION("helo_blacklist"),
    QV_REJECTION("helo_whitelist"),
    QV_REJECTION("resolve_helo_domain"),
    QV_REJECTION("valid_from_domain"),
    QV_REJECTION("known_sender_forgery"),
    QV_REJECTION("local_require_auth"),
    QV_REJECTION("require_local_sender_domain"),
    QV_REJECTION("block_nonauth_ipv6"),
    QV_REJECTION("fake_bounce_multi_rcpts"),
    {nullptr, nullptr},
};

// Shares the directory export/rejections with the table before, so a name may stand in only one of
// the two.
const migration_pair migration_rejections_second[] = {
    QV_REJECTION("outbound"),
    QV_REJECTION("country_blacklist"),
    QV_REJECTION("check_connection_confirmed_dyna"),
    QV_REJECTION("check_connection_tarn_null"),
    QV_REJECTION("check_connection_tarn_noptr"),
    QV_REJECTION("subject_header_blacklist"),
    QV_REJECTION("attachment_extensions_blacklist"),
    QV_REJECTION("from_header_blacklist"),
    QV_REJECTION("fake_bounce_undisclosed_rcpts"),
    {nullptr, nullptr},
};

// The row qbl_enabled is the one here whose archive name is not the name of the file.
const migration_pair migration_settings_first[] = {
    QV_CONTROL("rl_count_limit", "rl_count_limit"),
    QV_CONTROL("rl_block_timeout", "rl_block_timeout"),
    QV_CONTROL("rl_flag_timeout", "rl_flag_timeout"),
    QV_CONTROL("rl_spam_amount", "rl_spam_amount"),
    QV_CONTROL("admin_email", "admin_email"),
    QV_CONTROL("qv_sender_address", "qv_sender_address"),
    QV_CONTROL("logdays", "logdays"),
    QV_CONTROL("php_tz", "php_tz"),
    QV_CONTROL("qv_locale", "qv_locale"),
    QV_CONTROL("server_ip_on_qbl_report_mode", "server_ip_on_qbl_report_mode"),
    QV_CONTROL("log_search_hour_format", "log_search_hour_format"),
    QV_CONTROL("qbl_enabled", "qbl.enabled"),
    QV_CONTROL("rules.enabled", "rules.enabled"),
    {nullptr, nullptr},
};

// Goes into export/settings together with the first settings table; names must not repeat across
// the two.
const migration_pair migration_settings_second[] = {
    QV_CONTROL("ra_count_limit", "ra_count_limit"),
    QV_CONTROL("ra_block_timeout", "ra_block_timeout"),
    QV_CONTROL("ra_flag_timeout", "ra_flag_timeout"),
    QV_CONTROL("ra_spam_amount", "ra_spam_amount"),
    QV_CONTROL("ra_block_notify", "ra_block_notify"),
    QV_CONTROL("ra_exclude_internal", "ra_exclude_internal"),
    QV_CONTROL("log_flag_label", "log_flag_label"),
    QV_CONTROL("flag_local", "flag_local"),
    QV_CONTROL("flag_remote", "flag_remote"),
    QV_CONTROL("qsubject", "qsubject"),
    QV_CONTROL("quarantine_local", "quarantine_local"),
    QV_CONTROL("email_authentication_security_report_mode",
               "email_authentication_security_report_mode"),
    QV_CONTROL("qbl.flagonly", "qbl.flagonly"),
    QV_CONTROL("rbl.flagonly", "rbl.flagonly"),
    QV_CONTROL("rules.flagonly", "rules.flagonly"),
    QV_CONTROL("country_auth.acl", "country_auth.acl"),
    QV_CONTROL("connect_rules.enabled", "connect_rules.enabled"),
    QV_CONTROL("block_auth_amazon", "block_auth_amazon"),
    QV_CONTROL("block_auth_azure", "block_auth_azure"),
    QV_CONTROL("block_auth_google", "block_auth_google"),
    QV_CONTROL("block_auth_tarn", "block_auth_tarn"),
    QV_CONTROL("temp_qbl_template.enabled", "temp_qbl_template.enabled"),
    QV_CONTROL("temp_qbl_template.flagonly", "temp_qbl_template.flagonly"),
    QV_CONTROL("temp_spam_template.enabled", "temp_spam_template.enabled"),
    QV_CONTROL("temp_spam_template.flagonly", "temp_spam_template.flagonly"),
    {nullptr, nullptr},
};

// Several archive names differ from the files they stand for: exempt_users is to_whitelist.lst,
// and blocked_ips is ip_blacklist.lst. Both directions translate through these rows.
const migration_pair migration_exemptions_first[] = {
    QV_LIST("exempt_users", "to_whitelist.lst"),
    QV_LIST("from_whitelist", "from_whitelist.lst"),
    QV_LIST("from_blacklist", "from_blacklist.lst"),
    QV_LIST("exempt_ips", "ip_whitelist.lst"),
    QV_LIST("exempt_ips.range", "ip_whitelist.range"),
    QV_LIST("blocked_ips", "ip_blacklist.lst"),
    QV_LIST("blocked_ips.range", "ip_blacklist.range"),
    QV_LIST("hostname_blacklist.lst", "hostname_blacklist.lst"),
    QV_LIST("helo_blacklist.lst", "helo_blacklist.lst"),
    QV_LIST("rl_whitelist.lst", "rl_whitelist.lst"),
    QV_LIST("rbl.available", "rbl.available"),
    QV_LIST("rbl.enabled", "rbl.enabled"),
    {nullptr, nullptr},
};

// Here both names of each row agree. The group directory is export/exemptions, as for the first
// table.
const migration_pair migration_exemptions_second[] = {
    QV_LIST("user_auth_whitelist.lst", "user_auth_whitelist.lst"),
    QV_LIST("ip_auth_whitelist.lst", "ip_auth_whitelist.lst"),
    QV_LIST("ip_auth_whitelist.range", "ip_auth_whitelist.range"),
    QV_LIST("country_blacklist.lst", "country_blacklist.lst"),
    QV_LIST("attachment_extensions_blacklist.lst", "attachment_extensions_blacklist.lst"),
    QV_LIST("subject_header_blacklist.lst", "subject_header_blacklist.lst"),
    QV_LIST("ra_whitelist.lst", "ra_whitelist.lst"),
    {nullptr, nullptr},
};

namespace {

constexpr const char *kServiceAccount = "quorvane";
// The parent has to exist already; open_work_dir creates only the last directory below it.
constexpr char kWorkParent[] = "/var/cache/quorvanepro";
constexpr char kWorkName[] = "quorvane-migration";
// Has to equal parent, "/" and name from the two constants above. The slash at the end lets
// work_path append names directly, and it makes the prefix test in recurse_rmdir end at a
// directory boundary, so that "quorvane-migration2" does not pass.
constexpr char kWorkDir[] = "/var/cache/quorvanepro/quorvane-migration/";
// The work directory and everything in it are the service account's alone: they hold copies of
// the whole configuration and the archives that carry it.
constexpr mode_t kDirMode = 0700;
// For the header and the staged upload, both of which stay inside the work directory.
constexpr mode_t kWorkFileMode = 0600;
// Installed files: the engine, the panel and the reports read them.
constexpr mode_t kFileMode = 0644;
// Enough for the digest at the start of md5sum's line; a path cut off behind it does no harm.
constexpr size_t kMd5Output = 256;
// The longest header line read at once, in characters; the buffer has one more byte for the NUL.
constexpr size_t kHeaderLine = 255;
// How long a root run waits for its child to stage the upload.
constexpr unsigned kStageTimeoutSeconds = 120;

// The service account, looked up once at start.
uid_t service_uid = static_cast<uid_t>(-1);
// Both ids stay -1 until migration_lookup_account has run, which main does before it starts an
// operation.
gid_t service_gid = static_cast<gid_t>(-1);

// work_path("") gives the work directory itself, with its slash at the end.
std::string work_path(std::string_view relative) {
    return hf_root_path(kWorkDir) + std::string(relative);
}

std::string join(const char *dir, const char *name) { return std::string(dir) + "/" + name; }

bool is_regular(const std::string &path) { return hf_file_exists_ex(path.c_str(), HF_FTYPE_REG); }

// Runs one of the fixed programs (below the installation root) with `args` after argv[0].
bool run_tool(const char *program, std::initializer_list<const char *> args, int *status,
              char *output = nullptr, size_t size = 0) {
    // A local, writable string, because argv[0] needs a char pointer; it outlives the call below.
    std::string path = hf_root_path(program);
    std::vector<char *> argv{path.data()};
    for (const char *arg : args) argv.push_back(const_cast<char *>(arg));
    // The argument vector of an exec call has to end with a null pointer.
    argv.push_back(nullptr);
    // True says only that the program was run. How it ended is in *status, so callers that depend
    // on success test both.
    return execute_program_ex(path.c_str(), argv.data(), nullptr, output, size, status);
}

// Copies what is left of `in` to `out`; a failure is logged with `from`.
bool copy_fd(int in, int out, const char *from) {
    char block[HF_IO_CHUNK];
    for (;;) {
        const ssize_t n = read(in, block, sizeof block);
        // A signal may interrupt a read before any data came; nothing is lost, and the read is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            HF_LOG_ERROR("Error reading from source file %s: [%s]", from, strerror(errno));
            return false;
        }
        if (n == 0) return true;
        if (!hf_write(out, block, static_cast<size_t>(n))) return false;
    }
}

// Removes the directory `name` of the open directory `parent` (shown in messages as `shown`)
// with everything in it, however deep. Nothing in it is followed, so the walk cannot leave the
// tree. The first failure ends the walk and is reported.
bool remove_tree_at(int parent, const char *name, const std::string &shown) {
    // For the name "export", a failure at "export/settings/logdays" is shown as the full path of
    // export followed by "/settings/logdays".
    hf_remove_failure failure;
    if (hf_remove_tree_at(parent, name, &failure)) return true;
    // failure.path begins with `name`.
    const std::string where = shown + failure.path.substr(strlen(name));
    const char *err = strerror(failure.error);
    switch (failure.step) {
    case hf_remove_step::open_dir:
        HF_LOG_ERROR("Error opening path %s for reading: %s", where.c_str(), err);
        break;
    case hf_remove_step::remove_file:
        HF_LOG_ERROR("Error removing file %s: %s", where.c_str(), err);
        break;
    case hf_remove_step::remove_dir:
        HF_LOG_ERROR("Error removing path %s: %s", where.c_str(), err);
        break;
    }
    // Logging may have changed errno, and handle_export prints it after a failed removal.
    errno = failure.error;
    return false;
}

// W, opened without following a link and made when missing, private to the service account,
// which this process runs as. A W of another owner is refused.
hf_unique_fd open_work_dir() {
    const std::string shown = work_path("");
    const std::string parent = hf_root_path(kWorkParent);
    hf_unique_fd base(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    hf_unique_fd work;
    struct stat st {};
    // An existing directory is as good as a new one at this point; its owner and mode are checked
    // below.
    if (base && (mkdirat(base.get(), kWorkName, kDirMode) == 0 || errno == EEXIST)) {
        // With these flags a link or a plain file under that name makes the open fail. The checks
        // that follow use this descriptor, so they concern the very directory the caller gets.
        work.reset(openat(base.get(), kWorkName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (work && fstat(work.get(), &st) != 0) work.reset();
    }
    // Compared with the effective user, which is why callers give up root first: a root process
    // would refuse the service account's directory. errno is set by hand, since no system call
    // failed.
    if (work && st.st_uid != geteuid()) {
        work.reset();
        errno = EPERM;
    }
    // An earlier run may have left it open to everyone.
    if (work && (st.st_mode & 07777) != kDirMode && fchmod(work.get(), kDirMode) != 0) {
        work.reset();
    }
    if (!work) {
        HF_LOG_ERROR("Failed to create migration directory [%s]: (%s)", shown.c_str(),
                     strerror(errno));
        return {};
    }
    return work;
}

// Makes the work directories `relatives` (in order; "export/rejections" below "export") inside
// the open W, after removing whatever an earlier run left of pack/ and export/. Every step goes
// through descriptors without following a link.
bool make_work_dirs(int work, std::initializer_list<const char *> relatives) {
    // pack/ and export/ must start empty, or files of an earlier run would be packed or imported
    // along with the new ones.
    for (const char *leftover : {"pack", "export"}) {
        struct stat st {};
        if (fstatat(work, leftover, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string shown = work_path(leftover);
        // Both branches yield true on failure. A directory is removed with its content; a file or
        // link is unlinked itself, without touching what a link points to.
        if (S_ISDIR(st.st_mode) ? !remove_tree_at(work, leftover, shown)
                                : unlinkat(work, leftover, 0) != 0) {
            HF_LOG_ERROR("Failed to create migration directory [%s]: (%s)", shown.c_str(),
                         strerror(errno));
            return false;
        }
    }
    // Only the last part of each path is created, so a parent has to come earlier in the list. For
    // "export/rejections" the first round opens "export" and cuts it off, and the second creates
    // and opens "rejections".
    for (const char *relative : relatives) {
        const std::string shown = work_path(relative);
        std::string_view rest(relative);
        // A duplicate, because the loop closes each directory as it steps into the next, and the
        // caller still needs work.
        hf_unique_fd dir(fcntl(work, F_DUPFD_CLOEXEC, 0));
        while (dir) {
            const size_t slash = rest.find('/');
            const std::string part(rest.substr(0, slash));
            const bool last = slash == std::string_view::npos;
            // A name that already exists is left to the openat below, which accepts it only if it
            // is a directory.
            if (last && mkdirat(dir.get(), part.c_str(), kDirMode) != 0 && errno != EEXIST) {
                dir.reset();
                break;
            }
            // The new directory is opened before reset closes the old one, since the argument is
            // evaluated first.
            dir.reset(openat(dir.get(), part.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (last) break;
            rest.remove_prefix(slash + 1);
        }
        if (!dir) {
            HF_LOG_ERROR("Failed to create migration directory [%s]: (%s)", shown.c_str(),
                         strerror(errno));
            return false;
        }
    }
    return true;
}

// The uploaded archive, opened without following any link.
struct upload_file {
    hf_unique_fd dir;  // the directory that holds it (a path descriptor)
    std::string name;  // its name there
    hf_unique_fd fd;   // open for reading
    // Taken from the open file; its device and inode later tell remove_upload whether the name
    // still belongs to it.
    struct stat st {};
};

// Opens the upload one name at a time from "/" (or the working directory, for a relative
// path) without following a link that anyone but root could have put on the way: the
// directories on it may be a hosting user's. Only a regular file with one link is taken; a
// second link could name a file of root's. The system's error text is logged on failure.
bool open_upload(const char *path, upload_file *upload) {
    hf_unique_fd dir = hf_walk_to_parent(path, &upload->name);
    // err holds the first failure, and each later check runs only while it is 0, so one message at
    // the end serves them all.
    int err = dir ? 0 : errno;
    // A last name of "." means that the path leads to a directory, not to a file in one.
    if (err == 0 && upload->name == ".") err = EISDIR;
    if (err == 0) {
        // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; such a file
        // is then turned down by its type.
        upload->fd.reset(openat(dir.get(), upload->name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!upload->fd) err = hf_nofollow_error(dir.get(), upload->name.c_str(), errno);
    }
    // Asking the descriptor rather than the name makes the checks hold for the file that will be
    // read.
    if (err == 0 && fstat(upload->fd.get(), &upload->st) != 0) err = errno;
    if (err == 0 && !S_ISREG(upload->st.st_mode)) {
        err = S_ISDIR(upload->st.st_mode) ? EISDIR : EINVAL;
    }
    if (err == 0 && upload->st.st_nlink != 1) err = EMLINK;
    if (err != 0) {
        HF_LOG_ERROR("Uploaded file [%s]: %s", path, strerror(err));
        upload->fd.reset();
        return false;
    }
    // Handed over only on success; remove_upload needs it to delete the name in the same
    // directory.
    upload->dir = std::move(dir);
    return true;
}

// Deletes the upload's name, when it still names the file that was copied.
void remove_upload(const upload_file &upload) {
    // The name may have been given to another file while the copy was made. Device and inode
    // together identify a file, so a name whose pair has changed is left in place. A failure here
    // is logged and does not stop the import.
    struct stat now {};
    std::string failure;
    if (fstatat(upload.dir.get(), upload.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        failure = strerror(errno);
    } else if (now.st_dev != upload.st.st_dev || now.st_ino != upload.st.st_ino) {
        failure = "the name was given to another file";
    } else if (unlinkat(upload.dir.get(), upload.name.c_str(), 0) != 0) {
        failure = strerror(errno);
    }
    if (!failure.empty()) {
        HF_LOG_ERROR("Error unlinking original uploaded file but continuing on: %s",
                     failure.c_str());
    }
}

// Makes W with pack/ and export/ afresh and copies the open upload into W/pack/ by temporary
// file and rename. Run as the service account.
bool stage_upload(int upload, const char *from) {
    // export/ is created here as well, though nothing is put into it yet: import_staged unpacks
    // the payload there later.
    hf_unique_fd work = open_work_dir();
    if (!work || !make_work_dirs(work.get(), {"pack", "export"})) return false;
    const std::string to = work_path("pack/quorvane_migration.bk.bz2");
    hf_unique_fd pack(openat(work.get(), "pack", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    hf_atomic_file out;
    // The chain stops at the first failure, so commit runs only after a complete copy and the
    // archive's name does not appear for a partial one. The upload has not been read before, so
    // copy_fd starts at its first byte.
    if (!pack || !out.open_at(pack.get(), "quorvane_migration.bk.bz2", kWorkFileMode) ||
        !copy_fd(upload, out.fd(), from) || !out.commit()) {
        HF_LOG_ERROR("Failed to copy [%s] to [%s]", from, to.c_str());
        return false;
    }
    return true;
}

// qv_arcpack_wrapper -u: unpacks `archive` (which it deletes) into `directory`.
bool unpack_archive(const std::string &directory, const std::string &archive) {
    int status = 0;
    if (!run_tool(MIGRATION_ARCPACK, {"-u", "-d", directory.c_str(), "-f", archive.c_str()},
                  &status)) {
        HF_LOG_ERROR("Failed to execute qv_arcpack_wrapper.");
        return false;
    }
    // A tool that ran but failed is told apart from one that could not be run, which the test
    // above reports.
    if (status != 0) {
        HF_LOG_ERROR("qv_arcpack_wrapper failed with error code [%d]", status);
        return false;
    }
    return true;
}

// An import made ready before anything is installed. Every file the archive carries is first
// written whole to a temporary file beside its destination (the service account's, mode 0644),
// and every destination is checked, so that a failure foreseen there changes nothing. commit()
// then renames the new files over the old ones, whoever owned those, and deletes the names the
// archive lacks, in table order. Temporary files left uncommitted are removed.
class import_stage {
public:
    import_stage() = default;
    // Two copies would hold the same temporary names, and the first one destroyed would delete
    // files the other still has to rename.
    import_stage(const import_stage &) = delete;
    import_stage &operator=(const import_stage &) = delete;
    // Steps with an empty temp are skipped: they are deletions, or files that commit has already
    // renamed. The body runs before the members are destroyed, so the directory descriptors are
    // still open here.
    ~import_stage() {
        for (const step &s : steps_) {
            if (!s.temp.empty()) unlinkat(dirs_[s.dir].fd.get(), s.temp.c_str(), 0);
        }
    }

    // Stages the pairs of `table` from `group_dir`.
    bool add(const char *group_dir, const migration_pair *table) {
        if (group_dir == nullptr || *group_dir == '\0') {
            HF_LOG_ERROR("Source path for import is invalid");
            return false;
        }
        if (table == nullptr || table[0].archive_name == nullptr) {
            HF_LOG_ERROR("no file in list for import");
            return false;
        }
        // An essential test: without it every file of the group would look absent from the
        // archive, and the import would delete all their counterparts on the system.
        if (!hf_file_exists_ex(group_dir, HF_FTYPE_DIR)) {
            HF_LOG_ERROR("Source directory %s not found", group_dir);
            return false;
        }
        // May run once for each table, adding to the same steps. After a failure the caller drops
        // the whole object, and the destructor removes the temporaries made so far.
        for (const migration_pair *pair = table; pair->archive_name != nullptr; ++pair) {
            if (!add_pair(join(group_dir, pair->archive_name), hf_root_path(pair->system_path))) {
                return false;
            }
        }
        return true;
    }

    // Stops at the first failure. Steps already done stay done, and temporaries not yet renamed
    // are left to the destructor.
    bool commit() {
        for (step &s : steps_) {
            const int dir = dirs_[s.dir].fd.get();
            if (s.temp.empty()) {
                // A name that has vanished since staging is already in the wanted state, so ENOENT
                // is not an error.
                if (unlinkat(dir, s.name.c_str(), 0) != 0 && errno != ENOENT) {
                    HF_LOG_ERROR("Error removing file %s: %s", s.system.c_str(), strerror(errno));
                    return false;
                }
            } else if (renameat(dir, s.temp.c_str(), dir, s.name.c_str()) != 0) {
                HF_LOG_ERROR("Failed to rename [%s] to [%s]: %s", s.temp.c_str(),
                             s.system.c_str(), strerror(errno));
                HF_LOG_ERROR("Error copying file %s", s.source.c_str());
                return false;
            } else {
                // The temporary name no longer exists after the rename; clearing it tells the
                // destructor that this step is finished.
                s.temp.clear();
            }
        }
        return true;
    }

private:
    struct step {
        // An index and not a pointer, because dirs_ may move its elements when it grows.
        size_t dir;          // in dirs_
        std::string name;    // the destination's name there
        std::string system;  // its path, for messages
        std::string source;  // the file of the archive, for messages
        std::string temp;    // the new file's name beside it; empty: the name is deleted
    };
    // One descriptor serves all steps of a directory. The six tables together need three:
    // /etc/quorvane, its control and its rejections, each below the installation root.
    struct open_dir {
        std::string path;
        hf_unique_fd fd;
    };

    // The open directory `path` (index in dirs_), or -1 with errno set.
    long dir_index(const std::string &path) {
        for (size_t i = 0; i < dirs_.size(); ++i) {
            if (dirs_[i].path == path) return static_cast<long>(i);
        }
        hf_unique_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return -1;
        dirs_.push_back({path, std::move(fd)});
        return static_cast<long>(dirs_.size() - 1);
    }

    // Ends in one of three ways: a new file with a rename step, a deletion step for a name the
    // archive lacks, or no step when there is nothing to delete.
    bool add_pair(const std::string &source, const std::string &system) {
        // A link in the unpacked tree makes this open fail with an error other than ENOENT, which
        // stops the import. Only a missing file goes on, as one the archive does not carry.
        hf_unique_fd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!in && errno != ENOENT) {
            HF_LOG_ERROR("Error copying file %s: %s", source.c_str(), strerror(errno));
            return false;
        }
        // Something that opens but is not a regular file, such as a directory, counts as not
        // carried.
        const bool carried = in && fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode);
        // "/etc/quorvane/control/logdays" splits into the directory "/etc/quorvane/control" and
        // the name "logdays".
        const size_t slash = system.rfind('/');
        const std::string name = system.substr(slash + 1);
        const long dir = dir_index(system.substr(0, slash));
        // A missing destination directory matters only when there is a file to put there. Any
        // other error in opening it is reported in both cases; errno still comes from dir_index.
        if (dir < 0 && (carried || errno != ENOENT)) {
            HF_LOG_ERROR("Error copying file %s: %s", source.c_str(), strerror(errno));
            return false;
        }
        if (dir < 0) return true;  // no directory: nothing there to delete
        const int dirfd = dirs_[static_cast<size_t>(dir)].fd.get();
        struct stat old {};
        // Looks at the name itself, so a link counts as existing even when its target is gone.
        const bool exists = fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
        if (!carried) {
            // Deletion is limited to files and links; a directory or device under that name is
            // left alone.
            if (exists && (S_ISREG(old.st_mode) || S_ISLNK(old.st_mode))) {
                steps_.push_back({static_cast<size_t>(dir), name, system, source, ""});
            }
            return true;
        }
        // A file cannot be renamed over a directory, so the conflict is found now, while nothing
        // has been installed.
        if (exists && S_ISDIR(old.st_mode)) {
            HF_LOG_ERROR("Error copying file %s: [%s] is a directory", source.c_str(),
                         system.c_str());
            return false;
        }
        std::string temp;
        // Made in the destination's own directory, so that the later rename stays within one
        // directory and replaces the old file in a single step.
        hf_unique_fd out = hf_create_temp_at(dirfd, name.c_str(), kFileMode, &temp);
        if (!out) {
            HF_LOG_ERROR("Error copying file %s", source.c_str());
            return false;
        }
        // Recorded before the content is copied: if the copy fails, the destructor already knows
        // the temporary file and removes it.
        steps_.push_back({static_cast<size_t>(dir), name, system, source, temp});
        if (!copy_fd(in.get(), out.get(), source.c_str()) ||
            !hf_fchownmod(out.get(), system.c_str(), service_uid, service_gid, kFileMode)) {
            HF_LOG_ERROR("Error copying file %s", source.c_str());
            return false;
        }
        // The data is forced to disk before commit gives the file its final name, so a crash after
        // the rename does not leave an empty file there. release gives up ownership first, which
        // prevents a second close, and the result of close is still checked.
        if (fsync(out.get()) != 0 || close(out.release()) != 0) {
            HF_LOG_ERROR("Error copying file %s: %s", source.c_str(), strerror(errno));
            return false;
        }
        return true;
    }

    // The directories stay open from staging to commit, so the renames happen in the same
    // directories that were examined.
    std::vector<open_dir> dirs_;
    // Kept in the order of the add calls, which is the order in which commit works.
    std::vector<step> steps_;
};

bool export_table_pairs(const char *group, const migration_pair *table) {
    return export_files(work_path(std::string("export/") + group).c_str(), table);
}

}  // namespace

bool migration_lookup_account() {
    // getpwnam may return NULL for an unknown name without setting errno; clearing it first lets
    // the message tell "no such user" from a system error.
    errno = 0;
    const struct passwd *pw = getpwnam(kServiceAccount);
    if (pw == nullptr) {
        HF_LOG_ERROR("Error retrieving %s UID: [%s]", kServiceAccount,
                     errno != 0 ? strerror(errno) : "no such user");
        return false;
    }
    // Copied out at once, since pw points to storage that a later lookup may overwrite.
    service_uid = pw->pw_uid;
    service_gid = pw->pw_gid;
    return true;
}

bool prepare_export() {
    // Comes first so that whatever is created belongs to the service account, as open_work_dir
    // demands. The configuration is then read with that account's rights.
    if (!hf_give_up_root(kServiceAccount)) return false;
    hf_unique_fd work = open_work_dir();
    // "export" precedes its three subdirectories because make_work_dirs does not create missing
    // parents. The chain ends at the first failure, so an export with a file that could not be
    // copied is not packed.
    return work &&
           make_work_dirs(work.get(), {"pack", "export", "export/rejections", "export/settings",
                                       "export/exemptions"}) &&
           export_table_pairs("settings", migration_settings_first) &&
           export_table_pairs("exemptions", migration_exemptions_first) &&
           export_table_pairs("rejections", migration_rejections_first) &&
           export_table_pairs("settings", migration_settings_second) &&
           export_table_pairs("exemptions", migration_exemptions_second) &&
           export_table_pairs("rejections", migration_rejections_second);
}

bool export_files(const char *group_dir, const migration_pair *table) {
    if (group_dir == nullptr || *group_dir == '\0') {
        HF_LOG_ERROR("target path for export is invalid");
        return false;
    }
    if (table == nullptr || table[0].archive_name == nullptr) {
        HF_LOG_ERROR("no files in list for export");
        return false;
    }
    // The group directories are not created here; prepare_export has to make them beforehand.
    if (!hf_file_exists_ex(group_dir, HF_FTYPE_DIR)) {
        HF_LOG_ERROR("Dir [%s] does not exist.", group_dir);
        return false;
    }
    for (const migration_pair *pair = table; pair->archive_name != nullptr; ++pair) {
        const std::string system = hf_root_path(pair->system_path);
        // A file this server does not have is left out without an error. The import reads that gap
        // as an instruction: a source without admin_email removes admin_email on the target.
        if (!is_regular(system)) continue;
        const std::string target = join(group_dir, pair->archive_name);
        // The target is the first argument and the source the second.
        if (!hf_copyfile(target.c_str(), system.c_str())) {
            HF_LOG_ERROR("Error copying file %s", system.c_str());
            return false;
        }
    }
    return true;
}

bool import_files(const char *group_dir, const migration_pair *table) {
    // Covers a single table. When add or commit fails, leaving this scope removes the temporaries
    // that remain.
    import_stage stage;
    return stage.add(group_dir, table) && stage.commit();
}

bool handle_pack(const char *archive, const char *directory) {
    if (archive == nullptr || directory == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    int status = 0;
    if (!run_tool(MIGRATION_ARCPACK, {"-p", "-d", directory, "-f", archive}, &status)) {
        HF_LOG_ERROR("Failed to execute qv_arcpack_wrapper");
        return false;
    }
    if (status != 0) {
        HF_LOG_ERROR("qv_arcpack_wrapper failed with exit code [%d]", status);
        return false;
    }
    // The exit status alone is not relied on; later steps need the file itself.
    if (!hf_file_exists_ex(archive, HF_FTYPE_REG)) {
        HF_LOG_ERROR("Packed file [%s] was not found.", archive);
        return false;
    }
    return true;
}

bool handle_compress(const char *file) {
    if (file == nullptr || !hf_file_exists_ex(file, HF_FTYPE_REG)) {
        HF_LOG_ERROR("File [%s] does not exist.", file != nullptr ? file : "");
        return false;
    }
    // bzip2 names its output after its input with ".bz2" added, so the caller has to pass
    // quorvane_migration.bk in the work directory for this name to fit.
    const std::string compressed = work_path("quorvane_migration.bk.bz2");
    // Without -f, bzip2 refuses to overwrite an existing output, so the result of an earlier
    // export has to go first.
    if (unlink(compressed.c_str()) != 0 && errno != ENOENT) {
        HF_LOG_ERROR("Error cleaning up previous migration file %s: %s", compressed.c_str(),
                     strerror(errno));
        return false;
    }
    int status = 0;
    // -z compresses and -s lowers the memory used. On success bzip2 deletes its input, so only the
    // compressed file remains.
    if (!run_tool(MIGRATION_BZIP2, {"-z", "-s", file}, &status)) {
        HF_LOG_ERROR("Failed to execute bzip2.");
        return false;
    }
    if (status != 0) {
        HF_LOG_ERROR("bzip2 failed with exit code [%d]", status);
        return false;
    }
    if (!is_regular(compressed)) {
        HF_LOG_ERROR("Compressed file [%s] not found.", compressed.c_str());
        return false;
    }
    return true;
}

bool handle_decompress(const char *file) {
    if (file == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    int status = 0;
    // -f overwrites an output that already exists. The result carries the input's name without
    // ".bz2" and replaces the input; import_staged checks that it is there.
    if (!run_tool(MIGRATION_BZIP2, {"-d", "-f", "-s", file}, &status)) {
        HF_LOG_ERROR("Failed to execute bzip2.");
        return false;
    }
    if (status != 0) {
        HF_LOG_ERROR("Bzip2 failed with exit code [%d]", status);
        return false;
    }
    return true;
}

char *get_md5sum(const char *file) {
    if (file == nullptr || !hf_file_exists_ex(file, HF_FTYPE_REG)) {
        HF_LOG_ERROR("File [%s] does not exist.", file != nullptr ? file : "");
        return nullptr;
    }
    // One byte larger than the size passed on, and zeroed, so the text ends with a NUL even when
    // the output fills the space.
    char output[kMd5Output + 1] = {};
    int status = 0;
    if (!run_tool(MIGRATION_MD5SUM, {file}, &status, output, kMd5Output)) {
        HF_LOG_ERROR("Failed to execute md5sum.");
        return nullptr;
    }
    if (output[0] == '\0') {
        HF_LOG_ERROR("Failed to retrieve output from md5sum");
        return nullptr;
    }
    const char *blank = strchr(output, ' ');
    if (blank == nullptr) {
        HF_LOG_ERROR("Invalid output from md5sum.");
        return nullptr;
    }
    // md5sum prints the digest, blanks and the path. For "ab12  /x" the first blank is at offset
    // 4, so "ab12" is returned.
    char *digest = strndup(output, static_cast<size_t>(blank - output));
    if (digest == nullptr) HF_REPORT_ENOMEM();
    return digest;
}

bool write_header_file(const char *path, const char *digest) {
    if (path == nullptr || digest == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The first line holds the time in seconds and the second the digest, without a line end.
    // get_header_md5_line depends on this order.
    const std::string text =
        std::to_string(static_cast<unsigned long>(time(nullptr))) + "\n" + digest;
    hf_atomic_file header;
    if (!header.open(path, kWorkFileMode)) {
        HF_LOG_ERROR("Failed to open file [%s]", path);
        return false;
    }
    if (!header.write(text.data(), text.size()) || !header.commit() ||
        !hf_file_exists_ex(path, HF_FTYPE_REG)) {
        HF_LOG_ERROR("Error writing to file [%s]", path);
        return false;
    }
    return true;
}

char *get_header_md5_line(const char *path) {
    if (path == nullptr || !hf_file_exists_ex(path, HF_FTYPE_REG)) {
        HF_LOG_ERROR("File [%s] does not exist.", path != nullptr ? path : "");
        return nullptr;
    }
    // The header comes out of the uploaded archive, so a link is not followed, and a FIFO in its
    // place cannot block the open.
    hf_unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    hf_unique_file in(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!in) {
        HF_LOG_ERROR("Failed to open file [%s].", path);
        return nullptr;
    }
    // The stream owns the descriptor from here on; without the release it would be closed twice.
    // Until fdopen succeeds, fd remains the owner.
    fd.release();
    char line[kHeaderLine + 1];
    // Both reads use the same buffer: the second overwrites the time with the digest. A header
    // with fewer than two lines is refused.
    if (fgets(line, sizeof line, in.get()) == nullptr ||
        fgets(line, sizeof line, in.get()) == nullptr) {
        HF_LOG_ERROR("Invalid header file format.");
        return nullptr;
    }
    // strcspn gives the full length when there is no line end, so a digest at the end of the file
    // stays whole.
    line[strcspn(line, "\r\n")] = '\0';
    char *digest = strdup(line);
    if (digest == nullptr) HF_REPORT_ENOMEM();
    return digest;
}

bool compare_md5sums(const char *header, const char *payload) {
    hf_unique_malloc<char> expected(get_header_md5_line(header));
    if (!expected) return false;
    hf_unique_malloc<char> actual(get_md5sum(payload));
    if (!actual) return false;
    // An exact comparison, which works because both digests are in the form md5sum prints.
    if (strcmp(expected.get(), actual.get()) != 0) {
        HF_LOG_ERROR("Md5sums do not match.");
        return false;
    }
    return true;
}

bool recurse_rmdir(const char *path) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERROR("Invalid argument given to recurse_rmdir");
        return false;
    }
    // Slashes at the end are dropped so that the last part is a name: ".../export/" becomes
    // ".../export".
    std::string target(path);
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    const std::string work = work_path("");
    // Three conditions must hold: the path starts with the work directory, something is left below
    // it, and no ".." part leads out again. The work directory itself is refused, because trimming
    // its slash makes target one character shorter than work.
    if (!std::string_view(path).starts_with(work) || target.size() < work.size() ||
        target.find("/../") != std::string::npos || target.ends_with("/..")) {
        HF_LOG_ERROR("Refusing to perform recursive remove on non migration working path");
        errno = EINVAL;
        return false;
    }
    const size_t slash = target.rfind('/');
    hf_unique_fd parent(open(target.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        // Saved because logging may change errno, which the caller reads for its own message.
        const int err = errno;
        HF_LOG_ERROR("Error opening path %s for reading: %s", path, strerror(err));
        errno = err;
        return false;
    }
    // The removal gets the open parent and the bare last name, and target serves only for
    // messages.
    return remove_tree_at(parent.get(), target.c_str() + slash + 1, target);
}

bool remove_subdir(const char *path) {
    struct stat st {};
    // Nothing to remove counts as success, which suits the cleanup after an import that failed
    // early. lstat does not follow a link, so a link to a directory is left in place. NULL goes on
    // to recurse_rmdir, which logs and refuses it.
    if (path != nullptr && (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))) return true;
    return recurse_rmdir(path);
}

bool handle_export() {
    if (!prepare_export()) return false;
    // The payload and its header go into pack/, outside export/, so packing export/ does not
    // include its own output. import_staged looks for the same two names.
    const std::string payload = work_path("pack/migration_payload.bk");
    const std::string header = work_path("pack/migration_header.bk");
    const std::string archive = work_path("quorvane_migration.bk");
    if (!handle_pack(payload.c_str(), work_path("export").c_str())) return false;
    // Has to wait until the payload is complete, since export/ is its source; from here on the
    // payload holds the configuration.
    if (!recurse_rmdir(work_path("export").c_str())) {
        HF_LOG_ERROR("Error removing temporary export directory: (%s)", strerror(errno));
        return false;
    }
    // Taken from the finished payload, because the header must describe the bytes that the
    // receiving server will check.
    hf_unique_malloc<char> digest(get_md5sum(payload.c_str()));
    if (!digest) {
        HF_LOG_ERROR("Error calculating md5sum for payload file.");
        unlink(payload.c_str());
        return false;
    }
    if (!write_header_file(header.c_str(), digest.get())) {
        unlink(payload.c_str());
        HF_LOG_ERROR("Error writing to header file [%s]", header.c_str());
        return false;
    }
    // At this point pack/ holds the payload and the header. The outer archive is written beside
    // it, in the work directory.
    if (!handle_pack(archive.c_str(), work_path("pack").c_str())) {
        unlink(header.c_str());
        unlink(payload.c_str());
        HF_LOG_ERROR("Error packing temporary migration directory");
        return false;
    }
    // The result is kept aside, because the header and the payload are deleted whether or not the
    // compression worked.
    const bool compressed = handle_compress(archive.c_str());
    unlink(header.c_str());
    unlink(payload.c_str());
    if (!compressed) {
        // Needed only after a failure: on success bzip2 has already removed the uncompressed
        // archive.
        unlink(archive.c_str());
        HF_LOG_ERROR("Error compressing migration files.");
        return false;
    }
    if (!recurse_rmdir(work_path("pack").c_str())) {
        HF_LOG_ERROR("Error removing temporary pack directory: (%s)", strerror(errno));
        return false;
    }
    return true;
}

namespace {

// The import's steps once the upload is staged in W/pack/, as the service account: unpack and
// check both layers, then install every table.
bool import_staged() {
    const std::string pack = work_path("pack/");
    const std::string compressed = pack + "quorvane_migration.bk.bz2";
    const std::string archive = pack + "quorvane_migration.bk";
    const std::string header = pack + "migration_header.bk";
    const std::string payload = pack + "migration_payload.bk";
    // Replaces the staged .bz2 file with the outer archive that the next steps use.
    if (!handle_decompress(compressed.c_str())) return false;
    struct stat unpacked {};
    if (lstat(archive.c_str(), &unpacked) != 0 || !S_ISREG(unpacked.st_mode)) {
        // unpacked starts zeroed, so a mode of 0 means that lstat failed and errno has the reason.
        // Otherwise the name exists but is no regular file, and EINVAL stands for that.
        const int err = unpacked.st_mode == 0 ? errno : EINVAL;
        HF_LOG_ERROR("Error decompressing - file [%s] not found: (%s)", archive.c_str(),
                     strerror(err));
        return false;
    }
    // The outer layer puts the header and the payload into pack/, where the next line expects
    // them.
    if (!unpack_archive(pack, archive)) return false;
    // Comes before the payload is unpacked, so a payload that does not match its header yields no
    // files to install.
    if (!compare_md5sums(header.c_str(), payload.c_str())) return false;
    unlink(header.c_str());
    // Fills the export/ directory that stage_upload created empty, with the subdirectories
    // rejections, settings and exemptions that the stage reads.
    if (!unpack_archive(work_path("export/"), payload)) return false;
    // Every table is staged before the first file is installed.
    const std::string rejections = work_path("export/rejections");
    const std::string settings = work_path("export/settings");
    const std::string exemptions = work_path("export/exemptions");
    import_stage stage;
    // commit stands last in the chain and runs only if all six tables were staged. Otherwise stage
    // goes out of scope and its temporaries with it, and the installed files stay as they were.
    return stage.add(rejections.c_str(), migration_rejections_first) &&
           stage.add(rejections.c_str(), migration_rejections_second) &&
           stage.add(settings.c_str(), migration_settings_first) &&
           stage.add(settings.c_str(), migration_settings_second) &&
           stage.add(exemptions.c_str(), migration_exemptions_first) &&
           stage.add(exemptions.c_str(), migration_exemptions_second) && stage.commit();
}

}  // namespace

bool handle_import(const char *path) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    upload_file upload;
    // Done before root is given up, because the upload may lie where only the caller has access.
    if (!open_upload(path, &upload)) return false;
    // Root does not enter the work directory: a child that is the service account for good
    // stages the upload there, reading it through the descriptor opened here. That account may
    // stop the child, so the wait for it is bounded.
    std::vector<std::string> nothing;
    // The function passed in ignores its text sink, and only the returned truth value counts.
    // False covers a copy that failed as well as a child that did not finish in time.
    const bool staged = qv_read_as_service_account(
        kStageTimeoutSeconds,
        [&](const qv_text_sink &) { return stage_upload(upload.fd.get(), path); }, &nothing);
    upload.fd.reset();
    // Once copied, the upload is consumed, whatever becomes of the import.
    if (staged) remove_upload(upload);
    // Closed before the change of account, after remove_upload has used it with the caller's
    // rights.
    upload.dir.reset();
    // From here on the process is the service account, which open files, the unpacked trees and
    // the installed files all depend on. This happens even when staging failed, so that the
    // cleanup below runs under the same account.
    if (!hf_give_up_root(kServiceAccount)) return false;
    if (staged && import_staged()) {
        // The new files are already in place here; false then means that a work directory could
        // not be removed.
        return recurse_rmdir(work_path("export").c_str()) &&
               recurse_rmdir(work_path("pack").c_str());
    }
    // A failed import, at whichever step, leaves nothing of the upload in W: the staged trees
    // go the way a successful import removes them.
    remove_subdir(work_path("export").c_str());
    // The results are ignored, since the import is reported as failed in any case. Either
    // directory may be missing, depending on how far the staging got.
    remove_subdir(work_path("pack").c_str());
    return false;
}
