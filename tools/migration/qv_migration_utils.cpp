#include "tools/migration/qv_migration_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/common_libs.h"
#include "library/hf_clibs.h"
#include "library/hf_corewrappers.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"

#define QV_REJECTION(name) {name, "/etc/quorvane/rejections/" name}
#define QV_CONTROL(archive, file) {archive, "/etc/quorvane/control/" file}
#define QV_LIST(archive, file) {archive, "/etc/quorvane/" file}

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
constexpr char kWorkParent[] = "/var/cache/quorvanepro";
constexpr char kWorkName[] = "quorvane-migration";
constexpr char kWorkDir[] = "/var/cache/quorvanepro/quorvane-migration/";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr size_t kMd5Output = 256;
constexpr size_t kHeaderLine = 255;

// The service account, looked up once at start.
uid_t service_uid = static_cast<uid_t>(-1);
gid_t service_gid = static_cast<gid_t>(-1);

std::string work_path(std::string_view relative) {
    return hf_root_path(kWorkDir) + std::string(relative);
}

std::string join(const char *dir, const char *name) { return std::string(dir) + "/" + name; }

bool is_regular(const std::string &path) { return hf_file_exists_ex(path.c_str(), HF_FTYPE_REG); }

// Runs one of the fixed programs (below the installation root) with `args` after argv[0].
bool run_tool(const char *program, std::initializer_list<const char *> args, int *status,
              char *output = nullptr, size_t size = 0) {
    std::string path = hf_root_path(program);
    std::vector<char *> argv{path.data()};
    for (const char *arg : args) argv.push_back(const_cast<char *>(arg));
    argv.push_back(nullptr);
    return execute_program_ex(path.c_str(), argv.data(), nullptr, output, size, status);
}

// Removes the directory `name` of the open directory `parent` (shown in messages as `shown`)
// with everything in it. Only descriptors are walked: links and other non-directories inside are
// unlinked, never followed, so the walk cannot leave the tree even as root.
bool remove_tree_at(int parent, const char *name, const std::string &shown);

// Removes everything in the open directory `dir`.
bool remove_contents(int dir, const std::string &shown) {
    hf_unique_fd listing_fd(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    std::unique_ptr<DIR, int (*)(DIR *)> listing(
        listing_fd ? fdopendir(listing_fd.get()) : nullptr, closedir);
    if (!listing) {
        const int err = errno;
        HF_LOG_ERROR("Error opening path %s for reading: %s", shown.c_str(), strerror(err));
        errno = err;
        return false;
    }
    listing_fd.release();
    for (struct dirent *entry; (entry = readdir(listing.get())) != nullptr;) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        const std::string sub = shown + "/" + name;
        struct stat st {};
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            if (!remove_tree_at(dir, name, sub)) return false;
        } else if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
            HF_LOG_ERROR("Error removing file %s: %s", sub.c_str(), strerror(errno));
        }
    }
    return true;
}

bool remove_tree_at(int parent, const char *name, const std::string &shown) {
    hf_unique_fd dir(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        const int err = errno;
        HF_LOG_ERROR("Error opening path %s for reading: %s", shown.c_str(), strerror(err));
        errno = err;
        return false;
    }
    if (!remove_contents(dir.get(), shown)) return false;
    dir.reset();
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        const int err = errno;
        HF_LOG_ERROR("Error removing path %s: %s", shown.c_str(), strerror(err));
        errno = err;
        return false;
    }
    return true;
}

// W, opened without following a link and made when missing. A W that root owns (this run made
// it as root, or an earlier root run did) is handed to the service account, which does the work.
hf_unique_fd open_work_dir() {
    const std::string shown = work_path("");
    const std::string parent = hf_root_path(kWorkParent);
    hf_unique_fd base(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    hf_unique_fd work;
    struct stat st {};
    if (base && (mkdirat(base.get(), kWorkName, kDirMode) == 0 || errno == EEXIST)) {
        work.reset(openat(base.get(), kWorkName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (work && fstat(work.get(), &st) != 0) work.reset();
    }
    if (!work) {
        HF_LOG_ERROR("Failed to create migration directory [%s]: (%s)", shown.c_str(),
                     strerror(errno));
        return {};
    }
    if (geteuid() == 0 && st.st_uid == 0 &&
        !hf_fchown(work.get(), shown.c_str(), service_uid, service_gid)) {
        return {};
    }
    return work;
}

// Makes the work directories `relatives` (in order; "export/rejections" below "export") inside
// the open W, after removing whatever an earlier run left of pack/ and export/. Every step goes
// through descriptors without following a link; directories made as root are handed to the
// service account.
bool make_work_dirs(int work, std::initializer_list<const char *> relatives) {
    for (const char *leftover : {"pack", "export"}) {
        struct stat st {};
        if (fstatat(work, leftover, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string shown = work_path(leftover);
        if (S_ISDIR(st.st_mode) ? !remove_tree_at(work, leftover, shown)
                                : unlinkat(work, leftover, 0) != 0) {
            HF_LOG_ERROR("Failed to create migration directory [%s]: (%s)", shown.c_str(),
                         strerror(errno));
            return false;
        }
    }
    for (const char *relative : relatives) {
        const std::string shown = work_path(relative);
        std::string_view rest(relative);
        hf_unique_fd dir(fcntl(work, F_DUPFD_CLOEXEC, 0));
        bool made = false;
        while (dir) {
            const size_t slash = rest.find('/');
            const std::string part(rest.substr(0, slash));
            made = slash == std::string_view::npos &&
                   mkdirat(dir.get(), part.c_str(), kDirMode) == 0;
            if (slash == std::string_view::npos && !made && errno != EEXIST) {
                dir.reset();
                break;
            }
            dir.reset(openat(dir.get(), part.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        if (!dir) {
            HF_LOG_ERROR("Failed to create migration directory [%s]: (%s)", shown.c_str(),
                         strerror(errno));
            return false;
        }
        if (made && geteuid() == 0 &&
            !hf_fchown(dir.get(), shown.c_str(), service_uid, service_gid)) {
            return false;
        }
    }
    return true;
}

// Leaves root for the service account for good: groups, group and user, real, effective and
// saved. A run that started as the service account stays as it is.
bool become_service_account() {
    if (getuid() != 0 && geteuid() != 0) return true;
    if (setgroups(1, &service_gid) != 0 || setresgid(service_gid, service_gid, service_gid) != 0 ||
        setresuid(service_uid, service_uid, service_uid) != 0) {
        HF_LOG_ERROR("Failed to switch to the user %s: %s", kServiceAccount, strerror(errno));
        return false;
    }
    return true;
}

// Copies the open upload into W/pack/ by temporary file and rename, owned by the service
// account.
bool copy_upload(int upload, int work, const char *from) {
    const std::string to = work_path("pack/quorvane_migration.bk.bz2");
    hf_unique_fd pack(openat(work, "pack", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    hf_atomic_file out;
    bool copied = pack && out.open_at(pack.get(), "quorvane_migration.bk.bz2", kFileMode);
    char block[HF_IO_CHUNK];
    while (copied) {
        const ssize_t n = read(upload, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            copied = n == 0;
            break;
        }
        copied = out.write(block, static_cast<size_t>(n));
    }
    if (copied && geteuid() == 0) {
        copied = hf_fchown(out.fd(), to.c_str(), service_uid, service_gid);
    }
    if (!copied || !out.commit()) {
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
    if (status != 0) {
        HF_LOG_ERROR("qv_arcpack_wrapper failed with error code [%d]", status);
        return false;
    }
    return true;
}

bool import_table_pairs(const char *group, const migration_pair *table) {
    return import_files(work_path(std::string("export/") + group).c_str(), table);
}

bool export_table_pairs(const char *group, const migration_pair *table) {
    return export_files(work_path(std::string("export/") + group).c_str(), table);
}

}  // namespace

bool migration_lookup_account() {
    errno = 0;
    const struct passwd *pw = getpwnam(kServiceAccount);
    if (pw == nullptr) {
        HF_LOG_ERROR("Error retrieving %s UID: [%s]", kServiceAccount,
                     errno != 0 ? strerror(errno) : "no such user");
        return false;
    }
    service_uid = pw->pw_uid;
    service_gid = pw->pw_gid;
    return true;
}

bool prepare_export() {
    hf_unique_fd work = open_work_dir();
    if (!work || !make_work_dirs(work.get(), {"pack", "export", "export/rejections",
                                              "export/settings", "export/exemptions"})) {
        return false;
    }
    work.reset();
    if (!become_service_account()) return false;
    return export_table_pairs("settings", migration_settings_first) &&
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
    if (!hf_file_exists_ex(group_dir, HF_FTYPE_DIR)) {
        HF_LOG_ERROR("Dir [%s] does not exist.", group_dir);
        return false;
    }
    for (const migration_pair *pair = table; pair->archive_name != nullptr; ++pair) {
        const std::string system = hf_root_path(pair->system_path);
        if (!is_regular(system)) continue;
        const std::string target = join(group_dir, pair->archive_name);
        if (!hf_copyfile(target.c_str(), system.c_str())) {
            HF_LOG_ERROR("Error copying file %s", system.c_str());
            return false;
        }
    }
    return true;
}

bool import_files(const char *group_dir, const migration_pair *table) {
    if (group_dir == nullptr || *group_dir == '\0') {
        HF_LOG_ERROR("Source path for import is invalid");
        return false;
    }
    if (table == nullptr || table[0].archive_name == nullptr) {
        HF_LOG_ERROR("no file in list for import");
        return false;
    }
    if (!hf_file_exists_ex(group_dir, HF_FTYPE_DIR)) {
        HF_LOG_ERROR("Source directory %s not found", group_dir);
        return false;
    }
    for (const migration_pair *pair = table; pair->archive_name != nullptr; ++pair) {
        const std::string source = join(group_dir, pair->archive_name);
        const std::string system = hf_root_path(pair->system_path);
        if (is_regular(source)) {
            // Installed by temporary file and rename: the daemon never finds the file missing.
            if (!hf_copyfile(system.c_str(), source.c_str())) {
                HF_LOG_ERROR("Error copying file %s", source.c_str());
                return false;
            }
            if (!hf_chownmod(system.c_str(), service_uid, service_gid, kFileMode)) {
                HF_LOG_ERROR("Error setting ownership of %s", system.c_str());
                return false;
            }
        } else if (is_regular(system) && unlink(system.c_str()) != 0) {
            HF_LOG_ERROR("Error removing file %s: %s", system.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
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
    const std::string compressed = work_path("quorvane_migration.bk.bz2");
    if (unlink(compressed.c_str()) != 0 && errno != ENOENT) {
        HF_LOG_ERROR("Error cleaning up previous migration file %s: %s", compressed.c_str(),
                     strerror(errno));
        return false;
    }
    int status = 0;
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
    char *digest = strndup(output, static_cast<size_t>(blank - output));
    if (digest == nullptr) HF_REPORT_ENOMEM();
    return digest;
}

bool write_header_file(const char *path, const char *digest) {
    if (path == nullptr || digest == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const std::string text =
        std::to_string(static_cast<unsigned long>(time(nullptr))) + "\n" + digest;
    hf_atomic_file header;
    if (!header.open(path, kFileMode)) {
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
    hf_unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    hf_unique_file in(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!in) {
        HF_LOG_ERROR("Failed to open file [%s].", path);
        return nullptr;
    }
    fd.release();
    char line[kHeaderLine + 1];
    if (fgets(line, sizeof line, in.get()) == nullptr ||
        fgets(line, sizeof line, in.get()) == nullptr) {
        HF_LOG_ERROR("Invalid header file format.");
        return nullptr;
    }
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
    std::string target(path);
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    const std::string work = work_path("");
    if (!std::string_view(path).starts_with(work) || target.size() < work.size() ||
        target.find("/../") != std::string::npos || target.ends_with("/..")) {
        HF_LOG_ERROR("Refusing to perform recursive remove on non migration working path");
        errno = EINVAL;
        return false;
    }
    const size_t slash = target.rfind('/');
    hf_unique_fd parent(open(target.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        const int err = errno;
        HF_LOG_ERROR("Error opening path %s for reading: %s", path, strerror(err));
        errno = err;
        return false;
    }
    return remove_tree_at(parent.get(), target.c_str() + slash + 1, target);
}

bool remove_subdir(const char *path) {
    struct stat st {};
    if (path != nullptr && (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))) return true;
    return recurse_rmdir(path);
}

bool handle_export() {
    if (!prepare_export()) return false;
    const std::string payload = work_path("pack/migration_payload.bk");
    const std::string header = work_path("pack/migration_header.bk");
    const std::string archive = work_path("quorvane_migration.bk");
    if (!handle_pack(payload.c_str(), work_path("export").c_str())) return false;
    if (!recurse_rmdir(work_path("export").c_str())) {
        HF_LOG_ERROR("Error removing temporary export directory: (%s)", strerror(errno));
        return false;
    }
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
    if (!handle_pack(archive.c_str(), work_path("pack").c_str())) {
        unlink(header.c_str());
        unlink(payload.c_str());
        HF_LOG_ERROR("Error packing temporary migration directory");
        return false;
    }
    const bool compressed = handle_compress(archive.c_str());
    unlink(header.c_str());
    unlink(payload.c_str());
    if (!compressed) {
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

bool handle_import(const char *path) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The upload is opened with the caller's identity; a link in its place is not followed.
    hf_unique_fd upload(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (upload && fstat(upload.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
        upload.reset();
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    if (!upload) {
        HF_LOG_ERRNO(errno);
        return false;
    }
    {
        hf_unique_fd work = open_work_dir();
        if (!work || !make_work_dirs(work.get(), {"pack", "export"}) ||
            !copy_upload(upload.get(), work.get(), path)) {
            return false;
        }
    }
    upload.reset();
    if (unlink(path) != 0) {
        HF_LOG_ERROR("Error unlinking original uploaded file but continuing on: %s",
                     strerror(errno));
    }
    if (!become_service_account()) return false;

    const std::string pack = work_path("pack/");
    const std::string compressed = pack + "quorvane_migration.bk.bz2";
    const std::string archive = pack + "quorvane_migration.bk";
    const std::string header = pack + "migration_header.bk";
    const std::string payload = pack + "migration_payload.bk";
    if (!handle_decompress(compressed.c_str())) return false;
    struct stat unpacked {};
    if (lstat(archive.c_str(), &unpacked) != 0 || !S_ISREG(unpacked.st_mode)) {
        const int err = unpacked.st_mode == 0 ? errno : EINVAL;
        HF_LOG_ERROR("Error decompressing - file [%s] not found: (%s)", archive.c_str(),
                     strerror(err));
        return false;
    }
    if (!unpack_archive(pack, archive)) return false;
    if (!compare_md5sums(header.c_str(), payload.c_str())) return false;
    unlink(header.c_str());
    if (!unpack_archive(work_path("export/"), payload)) return false;
    if (!import_table_pairs("rejections", migration_rejections_first) ||
        !import_table_pairs("rejections", migration_rejections_second) ||
        !import_table_pairs("settings", migration_settings_first) ||
        !import_table_pairs("settings", migration_settings_second) ||
        !import_table_pairs("exemptions", migration_exemptions_first) ||
        !import_table_pairs("exemptions", migration_exemptions_second)) {
        return false;
    }
    return recurse_rmdir(work_path("export").c_str()) && recurse_rmdir(work_path("pack").c_str());
}
