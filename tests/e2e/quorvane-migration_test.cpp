// The settings migration run as a program: an export on one server imported on another, the
// archive's layers and names, refused archives and command lines, and links planted by the
// service account in the work directory and the configuration tree of a root run. The archive
// tool is the built one; bzip2 and md5sum are the real programs.
#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/hosting.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

namespace fs = std::filesystem;
using qvtest::ProgramOptions;
using qvtest::ProgramRun;
using qvtest::Syslog;
using qvtest::TempRoot;

const char kProgram[] = "quorvane-migration";
const std::string kWork = "/var/cache/quorvanepro/quorvane-migration";
const std::string kArchive = kWork + "/quorvane_migration.bk.bz2";
const std::string kOneOperation =
    "You must specify one and only one of importing or exporting operation.";

std::string usage_text() {
    return "Usage: " + qvtest::program_path(kProgram) +
           " -e (export) or -i (import) -f <path to file to import>\n";
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Relative path -> content of every file below `dir` ("-> target" for a link).
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(entry.path(), dir).string();
        if (entry.is_symlink()) {
            files[rel] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            files[rel] = qvtest::read_file(entry.path().string());
        }
    }
    return files;
}

std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

struct Account {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

Account service() {
    Account a;
    if (const struct passwd *pw = getpwnam("quorvane")) {
        a.uid = pw->pw_uid;
        a.gid = pw->pw_gid;
    }
    return a;
}

// Hands a path (not what a link points to) to the service account.
void give(const std::string &path) {
    ASSERT_EQ(lchown(path.c_str(), service().uid, service().gid), 0) << path;
}

// Hands `dir` and everything below it to the service account: the archive tool, started by
// root, works as that account.
void give_tree(const std::string &dir) {
    give(dir);
    for (const auto &entry : fs::recursive_directory_iterator(dir)) give(entry.path().string());
}

// Owner, group, mode and content of every entry below `dir`: what an administrator would see.
std::map<std::string, std::string> state(const std::string &dir) {
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        std::string &line = entries[fs::relative(entry.path(), dir).string()];
        line = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
               std::to_string(st.st_mode & 07777);
        if (S_ISREG(st.st_mode)) line += " " + qvtest::read_file(entry.path().string());
        if (S_ISDIR(st.st_mode)) line += " dir";
        if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(entry.path()).string();
    }
    return entries;
}

// The entries below `dir` (and `dir` itself) that others than the service account may read:
// anything not its own, a directory of another mode than 0700, a file of another than 0600.
std::vector<std::string> not_private(const std::string &dir) {
    std::vector<std::string> open;
    auto check = [&](const std::string &path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return;
        const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
        if (st.st_uid != service().uid || (st.st_mode & 07777) != wanted) {
            char line[64];
            snprintf(line, sizeof line, " (uid %d, mode %04o)", static_cast<int>(st.st_uid),
                     static_cast<unsigned>(st.st_mode & 07777));
            open.push_back(path + line);
        }
    };
    check(dir);
    for (const auto &entry : fs::recursive_directory_iterator(dir)) check(entry.path().string());
    return open;
}

// One server: a test root with the programs the migration runs and a configuration tree that
// belongs to the service account, as the daemon and the list tools have it. With `installed`,
// the tree and the programs are installed as the README has the administrator do it, and the
// installed migration is the one run.
class Server {
public:
    explicit Server(bool installed = false) : installed_(installed) {
        qvtest::lay_out_installed_tree(root, installed);
        give(root.mkdirs("/upload"));
        if (!installed) {
            link_program(qvtest::program_path("qv_arcpack_wrapper"),
                         "/usr/share/quorvane/bin/qv_arcpack_wrapper");
        }
        link_program("/bin/bzip2", "/bin/bzip2");
        link_program("/usr/bin/md5sum", "/usr/bin/md5sum");
    }

    // A file of the configuration tree (relative to /etc/quorvane), the service account's.
    void put(const std::string &rel, const std::string &content) const {
        give(root.write("/etc/quorvane/" + rel, content));
    }
    std::string config_path(const std::string &rel) const {
        return root.path("/etc/quorvane/" + rel);
    }
    std::map<std::string, std::string> config() const {
        return snapshot(root.path("/etc/quorvane"));
    }
    // Places an uploaded archive where the panel would leave it.
    std::string upload(const std::string &content) const {
        const std::string path = root.write("/upload/migration.bk.bz2", content);
        give(path);
        return path;
    }
    std::string exported() const { return root.read(kArchive); }

    ProgramRun migrate(const std::vector<std::string> &args, const char *user = nullptr,
                       std::function<void()> before_exec = {}) const {
        ProgramOptions options;
        options.user = user;
        options.before_exec = std::move(before_exec);
        options.env = {"QUORVANE_ROOT=" + root.dir(), qvtest::kNoLeakCheck};
        return qvtest::run_program(
            installed_ ? root.path(std::string("/usr/share/quorvane/bin/") + kProgram) : kProgram,
            args, options);
    }

    TempRoot root;

private:
    bool installed_;

    void link_program(const std::string &real, const std::string &at) const {
        const std::string path = root.path(at);
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0) << path;
    }
};

// A file held open for reading, as a reader would while the file is replaced.
class HeldFile {
public:
    explicit HeldFile(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~HeldFile() {
        if (fd_ >= 0) close(fd_);
    }
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    // Everything the held file holds ("" when there was no file).
    std::string read() const {
        std::string content;
        char buffer[4096];
        ssize_t n;
        for (off_t at = 0; fd_ >= 0 && (n = pread(fd_, buffer, sizeof buffer, at)) > 0; at += n) {
            content.append(buffer, static_cast<size_t>(n));
        }
        return content;
    }

private:
    int fd_;
};

// Names deleted in the watched directories (a replacement by rename deletes no name).
class DeletionWatch {
public:
    explicit DeletionWatch(const std::vector<std::string> &dirs)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const std::string &dir : dirs) {
            watched_[inotify_add_watch(fd_, dir.c_str(), IN_DELETE)] = dir;
        }
    }
    ~DeletionWatch() { close(fd_); }
    DeletionWatch(const DeletionWatch &) = delete;
    DeletionWatch &operator=(const DeletionWatch &) = delete;

    // Paths deleted since the watch began.
    std::vector<std::string> deleted() const {
        std::vector<std::string> paths;
        alignas(struct inotify_event) char buffer[8192];
        ssize_t n;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(p);
                if (event->len > 0) paths.push_back(watched_.at(event->wd) + "/" + event->name);
                p += sizeof(struct inotify_event) + event->len;
            }
        }
        return paths;
    }

private:
    int fd_;
    std::map<int, std::string> watched_;
};

ProgramRun run_tool(const std::string &program, const std::vector<std::string> &args) {
    return qvtest::run_program(program, args);
}

// Unpacks the layers of a migration archive below `dir` (which becomes the service account's):
// dir/pack holds the header and the payload, dir/export the payload's tree.
void unpack_layers(const std::string &archive_bytes, const std::string &dir) {
    fs::create_directories(dir + "/pack");
    fs::create_directories(dir + "/export");
    qvtest::write_file(dir + "/outer.bz2", archive_bytes);
    const ProgramRun outer = run_tool("/bin/bzip2", {"-dc", dir + "/outer.bz2"});
    ASSERT_EQ(outer.status, 0) << outer.err;
    qvtest::write_file(dir + "/outer.arc", outer.out);
    give_tree(dir);
    ProgramRun r = run_tool("qv_arcpack_wrapper", {"-u", "-d", dir + "/pack", "-f", dir + "/outer.arc"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::copy_file(dir + "/pack/migration_payload.bk", dir + "/payload.arc");
    give(dir + "/payload.arc");
    r = run_tool("qv_arcpack_wrapper", {"-u", "-d", dir + "/export", "-f", dir + "/payload.arc"});
    ASSERT_EQ(r.status, 0) << r.err;
}

// Packs dir/pack again and compresses it: the bytes of an archive to upload.
std::string repack(const std::string &dir) {
    give_tree(dir);
    const ProgramRun r =
        run_tool("qv_arcpack_wrapper", {"-p", "-d", dir + "/pack", "-f", dir + "/new.arc"});
    EXPECT_EQ(r.status, 0) << r.err;
    const ProgramRun z = run_tool("/bin/bzip2", {"-zc", dir + "/new.arc"});
    EXPECT_EQ(z.status, 0) << z.err;
    return z.out;
}

class Migration : public testing::Test {
protected:
    void SetUp() override {
        if (!have_accounts()) GTEST_SKIP() << "needs root and the accounts quorvane and mailnull";
    }

    static bool have_accounts() {
        return geteuid() == 0 && service().uid != static_cast<uid_t>(-1) &&
               qvtest::uid_of("mailnull") != static_cast<uid_t>(-1);
    }
};

TEST_F(Migration, ExportOnOneServerThenImportOnAnotherMakesTheFilesEqual) {
    struct Scenario {
        const char *name;
        std::map<std::string, std::string> source;
        std::map<std::string, std::string> target;
        std::vector<std::string> untouched;  // not migrated: the target keeps its own
    };
    const std::string range("\x01\x02\x03\x04\x00\xff\x0a\x0d tab\tend", 17);
    const Scenario scenarios[] = {
        {"mixed",
         {{"rejections/inbound", "Go away %s\n"},
          {"rejections/fake_bounce_undisclosed_rcpts", "no"},
          {"control/qbl.enabled", "4\n5\n"},
          {"control/admin_email", "admin@example.com"},
          {"control/temp_spam_template.flagonly", "1\n"},
          {"control/enabled", "1\n"},
          {"to_whitelist.lst", "*@example.com\n\tcomment\n"},
          {"ip_blacklist.range", range},
          {"ra_whitelist.lst", "user@example.org\n"}},
         {{"rejections/inbound", "old text"},
          {"rejections/outbound", "to be deleted"},
          {"control/qbl.enabled", "37\n"},
          {"control/enabled", "0\n"},
          {"rbl.enabled", "zen.example\n"}},
         {"control/enabled"}},
        // A server without custom rejection texts: importing its archive deletes every one.
        {"no rejection texts",
         {{"control/logdays", "7"}},
         {{"rejections/inbound", "a"},
          {"rejections/outbound", "b"},
          {"rejections/country_blacklist", "c"},
          {"control/logdays", "30"}},
         {}},
    };
    for (const Scenario &s : scenarios) {
        for (const char *user : {static_cast<const char *>(nullptr), "quorvane"}) {
            SCOPED_TRACE(std::string(s.name) + " as " + (user != nullptr ? user : "root"));
            Server from;
            Server to;
            for (const auto &[rel, content] : s.source) from.put(rel, content);
            for (const auto &[rel, content] : s.target) to.put(rel, content);
            // The service account makes the work directory itself where it may.
            if (user != nullptr) give(to.root.path("/var/cache/quorvanepro"));
            // A leftover archive of an earlier export is replaced.
            give(from.root.mkdirs(kWork));
            give(from.root.write(kArchive, "leftover"));

            const auto before = from.config();
            ProgramRun r = from.migrate({"-e"}, user);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(names_in(from.root.path(kWork)),
                      (std::set<std::string>{"quorvane_migration.bk.bz2"}));
            EXPECT_EQ(from.config(), before);

            // A reader that holds the old file keeps reading it whole: files are replaced, not
            // rewritten in place.
            const std::string held_path = to.config_path("control/qbl.enabled");
            const HeldFile held(held_path);

            const std::string upload = to.upload(from.exported());
            const DeletionWatch watch({to.root.path("/etc/quorvane"), to.config_path("control"),
                                       to.config_path("rejections")});
            r = to.migrate({"-i", "-f", upload}, user);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");

            std::map<std::string, std::string> expected = from.config();
            for (const std::string &rel : s.untouched) expected[rel] = s.target.at(rel);
            EXPECT_EQ(to.config(), expected);
            for (const auto &[rel, content] : to.config()) {
                if (std::find(s.untouched.begin(), s.untouched.end(), rel) != s.untouched.end()) {
                    continue;
                }
                struct stat st {};
                ASSERT_EQ(lstat(to.config_path(rel).c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode)) << rel;
                EXPECT_EQ(st.st_mode & 07777, 0644u) << rel;
                EXPECT_EQ(st.st_uid, service().uid) << rel;
                EXPECT_EQ(st.st_gid, service().gid) << rel;
            }
            EXPECT_EQ(held.read(), s.target.count("control/qbl.enabled") != 0
                                       ? s.target.at("control/qbl.enabled")
                                       : "");
            // Only names the archive lacks are deleted; the others are never missing.
            for (const std::string &path : watch.deleted()) {
                EXPECT_FALSE(exists(path)) << path << " was deleted and made anew";
            }
            EXPECT_FALSE(exists(upload)) << "the upload is consumed";
            EXPECT_EQ(names_in(to.root.path(kWork)), std::set<std::string>{});
        }
    }
}

TEST_F(Migration, TheArchiveCarriesEachFileUnderItsArchiveName) {
    Server from;
    const struct {
        const char *system;   // below /etc/quorvane
        const char *archived; // below the payload's root
    } cases[] = {
        {"control/qbl.enabled", "settings/qbl_enabled"},
        {"control/rules.enabled", "settings/rules.enabled"},
        {"control/rl_count_limit", "settings/rl_count_limit"},
        {"control/temp_spam_template.flagonly", "settings/temp_spam_template.flagonly"},
        {"to_whitelist.lst", "exemptions/exempt_users"},
        {"from_whitelist.lst", "exemptions/from_whitelist"},
        {"from_blacklist.lst", "exemptions/from_blacklist"},
        {"ip_whitelist.lst", "exemptions/exempt_ips"},
        {"ip_whitelist.range", "exemptions/exempt_ips.range"},
        {"ip_blacklist.lst", "exemptions/blocked_ips"},
        {"ip_blacklist.range", "exemptions/blocked_ips.range"},
        {"rbl.enabled", "exemptions/rbl.enabled"},
        {"ra_whitelist.lst", "exemptions/ra_whitelist.lst"},
        {"rejections/inbound", "rejections/inbound"},
        {"rejections/fake_bounce_undisclosed_rcpts", "rejections/fake_bounce_undisclosed_rcpts"},
    };
    std::map<std::string, std::string> expected;
    for (const auto &c : cases) {
        const std::string content = std::string("content of ") + c.system + "\n";
        from.put(c.system, content);
        expected[c.archived] = content;
    }
    // Files no table names stay at home.
    from.put("control/enabled", "1");
    from.put("rejections/not_a_rule", "x");
    from.put("unknown.lst", "x");

    const time_t before = time(nullptr);
    const ProgramRun r = from.migrate({"-e"});
    ASSERT_EQ(r.status, 0) << r.err;
    const time_t after = time(nullptr);

    const std::string dir = from.root.path("/layers");
    unpack_layers(from.exported(), dir);
    EXPECT_EQ(names_in(dir + "/pack"),
              (std::set<std::string>{"migration_header.bk", "migration_payload.bk"}));
    const std::string header = qvtest::read_file(dir + "/pack/migration_header.bk");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(header, m, std::regex("([0-9]+)\n([0-9a-f]{32})"))) << header;
    EXPECT_GE(std::stol(m[1]), static_cast<long>(before));
    EXPECT_LE(std::stol(m[1]), static_cast<long>(after));
    const ProgramRun md5 = run_tool("/usr/bin/md5sum", {dir + "/pack/migration_payload.bk"});
    EXPECT_EQ(md5.out.substr(0, 32), m[2].str());

    EXPECT_EQ(names_in(dir + "/export"),
              (std::set<std::string>{"rejections", "settings", "exemptions"}));
    EXPECT_EQ(snapshot(dir + "/export"), expected);
}

// An import that fails, at whichever step, changes nothing on the server and leaves no staged
// copy of the upload: the work directory holds the last export's archive, unchanged, or
// nothing. An upload that was copied into the work directory is gone.
TEST_F(Migration, RefusedImportsChangeNothing) {
    Server from;
    from.put("rejections/inbound", "Go away\n");
    from.put("control/qbl.enabled", "4\n");
    from.put("control/admin_email", "admin@example.com\n");
    ASSERT_EQ(from.migrate({"-e"}).status, 0);
    const std::string archive = from.exported();
    const std::string dir = from.root.path("/layers");
    unpack_layers(archive, dir);
    // The payload altered after the export: same length, one word changed.
    std::string payload = qvtest::read_file(dir + "/pack/migration_payload.bk");
    const size_t at = payload.find("Go away");
    ASSERT_NE(at, std::string::npos);
    payload.replace(at, 7, "Go AWAY");
    qvtest::write_file(dir + "/pack/migration_payload.bk", payload);
    const std::string altered = repack(dir);
    // A payload that is no directory archive, with its own digest in the header.
    qvtest::write_file(dir + "/pack/migration_payload.bk", "no archive\n");
    const ProgramRun md5 = run_tool("/usr/bin/md5sum", {dir + "/pack/migration_payload.bk"});
    ASSERT_EQ(md5.status, 0) << md5.err;
    qvtest::write_file(dir + "/pack/migration_header.bk", "1\n" + md5.out.substr(0, 32));
    const std::string no_archive = repack(dir);

    struct Case {
        const char *name;
        std::string content;    // the upload; empty: none is placed
        const char *directory;  // below /etc/quorvane, a directory where a file goes; or NULL
        std::string log;
        bool consumed;
    };
    const Case cases[] = {
        {"a cut bzip2 file", archive.substr(0, archive.size() / 2), nullptr,
         "Bzip2 failed with exit code [2]", true},
        // bzip2 -f passes data that is not its own through unchanged; the archive tool refuses it.
        {"not a bzip2 file", "plain text, no archive", nullptr,
         "qv_arcpack_wrapper failed with error code [1]", true},
        {"altered payload", altered, nullptr, "Md5sums do not match.", true},
        {"a payload that is no archive", no_archive, nullptr,
         "qv_arcpack_wrapper failed with error code [1]", true},
        {"a directory where a setting goes", archive, "control/admin_email",
         "control/admin_email] is a directory", true},
        {"no upload", "", nullptr, strerror(ENOENT), false},
    };
    // One server whose administrator exported its settings before, one where nobody did.
    Server exported;
    Server fresh;
    for (Server *to : {&exported, &fresh}) {
        to->put("rejections/inbound", "mine");
        to->put("control/qbl.enabled", "37\n");
        to->put("rbl.enabled", "zen\n");
    }
    ASSERT_EQ(exported.migrate({"-e"}).status, 0);
    const std::string last = exported.exported();

    QV_RUN_IN_MOUNT_SANDBOX({}, [&](Syslog &syslog) {
        for (const Server *to : {&exported, &fresh}) {
            SCOPED_TRACE(to == &exported ? "after an export" : "without an export");
            const std::string etc = to->root.path("/etc/quorvane");
            const std::string work = to->root.path(kWork);
            std::set<std::string> kept;
            if (to == &exported) kept.insert("quorvane_migration.bk.bz2");
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                if (c.directory != nullptr) {
                    to->root.mkdirs(std::string("/etc/quorvane/") + c.directory);
                }
                const auto before = state(etc);
                const std::string upload =
                    c.content.empty() ? to->root.path("/upload/missing") : to->upload(c.content);
                syslog.take();
                const ProgramRun r = to->migrate({"-i", "-f", upload});
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                // Reported where the run was started as well as in the log.
                EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
                EXPECT_TRUE(syslog.seen(c.log)) << syslog.dump();
                EXPECT_EQ(state(etc), before);
                EXPECT_EQ(exists(upload), !c.consumed && !c.content.empty());
                EXPECT_EQ(names_in(work), kept);
                if (!kept.empty()) {
                    EXPECT_EQ(to->exported(), last);
                }
                if (c.directory != nullptr) fs::remove(etc + "/" + c.directory);
            }
        }
        // A link in the upload's place is not followed by a root run, whatever it points to.
        Server &to = exported;
        const std::string secret = to.root.write("/secret", "root's own\n", 0600);
        const auto before = to.config();
        const std::string link = to.root.path("/upload/link.bz2");
        ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
        syslog.take();
        const ProgramRun r = to.migrate({"-i", "-f", link});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(syslog.seen(strerror(ELOOP))) << syslog.dump();
        EXPECT_TRUE(exists(link));
        for (const auto &[rel, content] : snapshot(to.root.path(kWork))) {
            EXPECT_EQ(content.find("root's own"), std::string::npos) << rel;
        }
        EXPECT_EQ(names_in(to.root.path(kWork)),
                  std::set<std::string>{"quorvane_migration.bk.bz2"});
        EXPECT_EQ(to.config(), before);
    });
}

TEST_F(Migration, CommandLineAndCallers) {
    Server server;
    const std::string mailnull = std::to_string(qvtest::uid_of("mailnull"));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *user;
        std::string err;  // before the usage; "-" for no usage at all
        std::string log;  // a line that must be logged (and shown on standard error), or empty
    };
    const Case cases[] = {
        {"no argument", {}, nullptr, "", ""},
        {"four arguments", {"-e", "-e", "-e", "-e"}, nullptr, "", ""},
        {"neither operation", {"-f", "x"}, nullptr, kOneOperation + "\n", ""},
        {"both operations", {"-i", "-e"}, nullptr, "", kOneOperation},
        {"export twice", {"-e", "-e"}, nullptr, "", kOneOperation},
        {"import without a file", {"-i"}, nullptr, "You must specify a file argument.\n", ""},
        {"import with an empty file", {"-i", "-f", ""}, nullptr,
         "You must specify a file argument.\n", ""},
        {"an ordinary account", {"-e"}, "mailnull", "-", "Invalid runas user: " + mailnull},
    };
    QV_RUN_IN_MOUNT_SANDBOX({}, [&](Syslog &syslog) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            syslog.take();
            const ProgramRun r = server.migrate(c.args, c.user);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            const std::string usage = c.err == "-" ? "" : c.err + usage_text();
            if (c.log.empty()) {
                EXPECT_EQ(r.err, usage);
            } else {
                EXPECT_TRUE(syslog.seen(c.log)) << syslog.dump();
                EXPECT_TRUE(r.err.ends_with(usage)) << r.err;
                EXPECT_NE(r.err.find(" ERROR main(): " + c.log + "\n"), std::string::npos)
                    << r.err;
            }
            EXPECT_FALSE(exists(server.root.path(kWork)));
        }
        // getopt names an unknown option itself.
        ProgramRun r = server.migrate({"-e", "-x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("invalid option -- 'x'\n" + usage_text()), std::string::npos);

        // Each outside program must be there before anything is done.
        for (const char *program : {"/bin/bzip2", "/usr/bin/md5sum",
                                    "/usr/share/quorvane/bin/qv_arcpack_wrapper"}) {
            SCOPED_TRACE(program);
            const std::string path = server.root.path(program);
            const std::string aside = path + ".aside";
            ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
            syslog.take();
            r = server.migrate({"-e"});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("Executable file [" + path + "] not found.\n"), std::string::npos)
                << r.err;
            EXPECT_TRUE(syslog.seen("Executable file [" + path + "] not found.")) << syslog.dump();
            EXPECT_FALSE(exists(server.root.path(kWork)));
            ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
        }
    });
}

// The service account owns the configuration tree and (once made) the work directory, and may
// plant links there; a root run must not read, write or hand over anything through them.
TEST_F(Migration, LinksPlantedByTheServiceAccountAreNotFollowedByARootRun) {
    struct Plant {
        const char *at;      // below the root; the link points to a root-only victim
        const char *victim;  // "file" or "dir"
    };
    struct Case {
        const char *name;
        bool import;
        std::vector<Plant> links;
        int status;
    };
    // A link in place of a configuration file is replaced by the imported file, or deleted when
    // the archive lacks that file; what it points to is never opened.
    const Case cases[] = {
        {"work directories of an export", false,
         {{"/var/cache/quorvanepro/quorvane-migration/pack", "dir"},
          {"/var/cache/quorvanepro/quorvane-migration/export", "dir"},
          {"/var/cache/quorvanepro/quorvane-migration/quorvane_migration.bk.bz2", "file"}},
         0},
        {"a configuration file of an export", false,
         {{"/etc/quorvane/control/admin_email", "file"}}, 1},
        {"work directories of an import", true,
         {{"/var/cache/quorvanepro/quorvane-migration/pack", "dir"},
          {"/var/cache/quorvanepro/quorvane-migration/export", "dir"}},
         0},
        {"a rejection text of an import", true,
         {{"/etc/quorvane/rejections/inbound", "file"}}, 0},
        {"a control file of an import", true,
         {{"/etc/quorvane/control/qbl.enabled", "file"}}, 0},
        {"the work directory itself", false,
         {{"/var/cache/quorvanepro/quorvane-migration", "dir"}}, 1},
    };
    Server origin;
    origin.put("rejections/inbound", "imported text\n");
    ASSERT_EQ(origin.migrate({"-e"}).status, 0);
    const std::string archive = origin.exported();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.put("control/logdays", "7");
        const std::string victim = server.root.write("/victim", "root's own\n", 0600);
        const std::string victim_dir = server.root.mkdirs("/victim_dir", 0755);
        server.root.write("/victim_dir/keep", "kept");
        // The work directory, made by an earlier run of the service account.
        give(server.root.mkdirs(kWork));
        if (std::string(c.name) == "the work directory itself") {
            fs::remove(server.root.path(kWork));
            give(server.root.path("/var/cache/quorvanepro"));
        }
        for (const Plant &p : c.links) {
            const std::string at = server.root.path(p.at);
            const std::string to = std::string(p.victim) == "dir" ? victim_dir : victim;
            ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
            give(at);
        }
        const ProgramRun r = c.import ? server.migrate({"-i", "-f", server.upload(archive)})
                                      : server.migrate({"-e"});
        EXPECT_EQ(r.status, c.status) << r.err;

        EXPECT_EQ(server.root.read("/victim"), "root's own\n");
        struct stat st {};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(snapshot(victim_dir), (std::map<std::string, std::string>{{"keep", "kept"}}));
        ASSERT_EQ(stat(victim_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        // Nothing of root's reached the work directory or an archive.
        for (const auto &[rel, content] : snapshot(server.root.path("/var/cache"))) {
            EXPECT_EQ(content.find("root's own"), std::string::npos) << rel;
        }
        if (exists(server.root.path(kArchive)) && !c.import) {
            const std::string dir = server.root.path("/layers");
            unpack_layers(server.exported(), dir);
            for (const auto &[rel, content] : snapshot(dir + "/export")) {
                EXPECT_EQ(content.find("root's own"), std::string::npos) << rel;
            }
        }
        if (c.import && c.status == 0) {
            EXPECT_EQ(server.root.read("/etc/quorvane/rejections/inbound"), "imported text\n");
            EXPECT_FALSE(exists(server.config_path("control/qbl.enabled")));
            EXPECT_FALSE(exists(server.config_path("control/logdays")));
        }
    }
}

// The settings of the README's fourth step are written by root with mode 0644. The server's own
// export of them, imported again by root as the panel runs it, replaces them whoever owned them:
// each imported file becomes the service account's with mode 0644. A destination that cannot be
// replaced is found before anything is: the run fails, says why, and changes nothing.
TEST_F(Migration, SettingsWrittenByRootAreExportedAndImportedAgain) {
    Server server(true);
    // The administrator's files, made by hand as root.
    const std::map<std::string, std::string> by_hand = {
        {"control/enabled", "1\n"},
        {"control/admin_email", "admin@example.net\n"},
        {"control/qbl.enabled", "36\n"},
        {"rejections/inbound", "Refused by the administrator\n"},
        {"from_blacklist.lst", "spammer@bad.example\n"},
    };
    for (const auto &[rel, content] : by_hand) server.root.write("/etc/quorvane/" + rel, content);
    ProgramRun r = server.migrate({"-e"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string archive = server.exported();
    // Changed by hand after the export; a setting the archive lacks goes.
    server.root.write("/etc/quorvane/control/admin_email", "someone@else.example\n");
    server.root.write("/etc/quorvane/control/logdays", "9\n");
    const std::string etc = server.root.path("/etc/quorvane");

    struct Case {
        const char *name;
        const char *directory;  // below /etc/quorvane, a directory where a file goes; or NULL
        int status;
    };
    const Case cases[] = {
        {"a directory where a setting goes", "control/qbl.enabled", 1},
        {"the settings as root left them", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.directory != nullptr) {
            fs::rename(etc + "/" + c.directory, server.root.path("/aside"));
            server.root.mkdirs(std::string("/etc/quorvane/") + c.directory);
        }
        const auto before = state(etc);
        const std::string upload = server.root.write("/upload/migration.bk.bz2", archive);

        r = server.migrate({"-i", "-f", upload});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_FALSE(exists(upload)) << "the upload is consumed";
        // Nothing staged stays behind, whatever the outcome; the export's archive does.
        EXPECT_EQ(names_in(server.root.path(kWork)),
                  std::set<std::string>{"quorvane_migration.bk.bz2"});
        EXPECT_EQ(server.exported(), archive);
        if (c.status != 0) {
            EXPECT_EQ(state(etc), before);
            EXPECT_NE(r.err.find(std::string(c.directory) + "] is a directory"), std::string::npos)
                << r.err;
            fs::remove(etc + "/" + c.directory);
            fs::rename(server.root.path("/aside"), etc + "/" + c.directory);
            continue;
        }
        EXPECT_EQ(r.err, "");
        // Every file the tables name is the exported one, the service account's with mode
        // 0644; the product's switch, which no table names, stays as root made it.
        for (const auto &[rel, content] : by_hand) {
            SCOPED_TRACE(rel);
            EXPECT_EQ(server.root.read("/etc/quorvane/" + rel), content);
            struct stat st {};
            ASSERT_EQ(lstat((etc + "/" + rel).c_str(), &st), 0);
            const bool imported = rel != "control/enabled";
            EXPECT_EQ(st.st_uid, imported ? service().uid : 0u);
            EXPECT_EQ(st.st_gid, imported ? service().gid : 0u);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
        EXPECT_FALSE(exists(etc + "/control/logdays"));
        std::set<std::string> names = names_in(etc + "/control");
        EXPECT_EQ(names, (std::set<std::string>{"admin_email", "enabled", "qbl.enabled"}));
    }
}

// A hosting user cannot make a root run of the import read a file of root's as the upload: not
// through a link to a directory on the way, nor through a second hard link. The file is neither
// copied nor deleted, and nothing is imported.
TEST_F(Migration, AnUploadIsOpenedWithoutFollowingLinksOnItsWay) {
    Server origin;
    origin.put("rejections/inbound", "root's own text\n");
    ASSERT_EQ(origin.migrate({"-e"}).status, 0);
    const std::string secret_bytes = origin.exported();

    struct Case {
        const char *name;
        const char *upload;  // in the user's tree
        std::string log;
    };
    const Case cases[] = {
        {"a link to a directory of root's on the way", "uploads/migration.bk.bz2",
         strerror(ELOOP)},
        {"a second hard link of root's file", "migration.bk.bz2", strerror(EMLINK)},
    };
    QV_RUN_IN_MOUNT_SANDBOX({}, [&](Syslog &syslog) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Server server;
            server.put("control/logdays", "7");
            const auto before = server.config();
            const qvtest::HostingUser mallory =
                qvtest::make_hosting_user(server.root, "mallory", 4243, 0711);
            // Root's file of the name the user chose, in a directory only root may enter.
            const std::string secret_dir = server.root.mkdirs("/secret", 0700);
            const std::string secret =
                server.root.write("/secret/migration.bk.bz2", secret_bytes, 0600);
            if (std::string(c.upload).starts_with("uploads/")) {
                const std::string link = mallory.path("uploads");
                ASSERT_EQ(symlink(secret_dir.c_str(), link.c_str()), 0);
                ASSERT_EQ(lchown(link.c_str(), mallory.uid, mallory.gid), 0);
            } else {
                ASSERT_EQ(link(secret.c_str(), mallory.path(c.upload).c_str()), 0);
            }

            syslog.take();
            const ProgramRun r = server.migrate({"-i", "-f", mallory.path(c.upload)});
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(syslog.seen(c.log)) << syslog.dump();
            EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
            EXPECT_EQ(server.root.read("/secret/migration.bk.bz2"), secret_bytes);
            EXPECT_TRUE(exists(mallory.path(c.upload)));
            EXPECT_EQ(server.config(), before);
            for (const auto &[rel, content] : snapshot(server.root.path("/var/cache"))) {
                EXPECT_NE(content, secret_bytes) << rel;
            }
        }
    });
}

// The work directory holds copies of the whole configuration: it and everything in it, the
// exported archive included, are the service account's alone, also when an earlier run left the
// directory open; an import that stops half-way leaves no copy there.
TEST_F(Migration, TheWorkDirectoryAndTheArchiveArePrivate) {
    Server server;
    server.put("rejections/inbound", "Go away\n");
    server.put("control/admin_email", "admin@example.net\n");
    give(server.root.mkdirs(kWork, 0755));
    const std::string work = server.root.path(kWork);

    ProgramRun r = server.migrate({"-e"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(work), std::set<std::string>{"quorvane_migration.bk.bz2"});
    EXPECT_EQ(not_private(work), std::vector<std::string>{});

    // An import that stops at the digests, when both layers are unpacked, removes them.
    const std::string dir = server.root.path("/layers");
    unpack_layers(server.exported(), dir);
    qvtest::write_file(dir + "/pack/migration_header.bk", "1\n0123456789abcdef0123456789abcdef");
    r = server.migrate({"-i", "-f", server.upload(repack(dir))});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Md5sums do not match."), std::string::npos) << r.err;
    EXPECT_EQ(names_in(work), std::set<std::string>{"quorvane_migration.bk.bz2"});
    EXPECT_EQ(not_private(work), std::vector<std::string>{});
}

// An upload whose payload unpacks to a chain of 1,200 directories, imported as root at a shell
// (or by the panel as the service account) with the usual limit of 1,024 open files: the chain is
// no payload, so the import fails, and the whole chain is removed with it. The work directory is
// left as it was, so the next export and import work.
TEST_F(Migration, AFailedImportOfADeepTreeLeavesNothingBehind) {
    constexpr int kDepth = 1200;
    const auto id = [](int n) {
        char text[33];
        snprintf(text, sizeof text, "%032x", n);
        return std::string(text);
    };
    std::string payload = "--.\t" + id(0) + "\tD\t-\t0\n";
    for (int level = 1; level <= kDepth; ++level) {
        payload += "--d\t" + id(level) + "\tD\t" + id(level - 1) + "\t0\n";
    }
    payload += "--f\t" + id(kDepth + 1) + "\tF\t" + id(kDepth) + "\t5\ndeep\n\n";
    const TempRoot layers;
    layers.open_up();
    const std::string dir = layers.mkdirs("/layers");
    fs::create_directories(dir + "/pack");
    qvtest::write_file(dir + "/pack/migration_payload.bk", payload);
    const ProgramRun md5 = run_tool("/usr/bin/md5sum", {dir + "/pack/migration_payload.bk"});
    ASSERT_EQ(md5.status, 0) << md5.err;
    qvtest::write_file(dir + "/pack/migration_header.bk", "1\n" + md5.out.substr(0, 32));
    const std::string deep = repack(dir);

    const auto shell_limit = [] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 1024;
        setrlimit(RLIMIT_NOFILE, &limit);
    };
    for (const char *user : {static_cast<const char *>(nullptr), "quorvane"}) {
        SCOPED_TRACE(user != nullptr ? user : "root");
        Server server;
        server.put("control/logdays", "7\n");
        if (user != nullptr) give(server.root.path("/var/cache/quorvanepro"));
        const auto before = server.config();
        const std::string work = server.root.path(kWork);

        ProgramRun r = server.migrate({"-i", "-f", server.upload(deep)}, user, shell_limit);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Source directory " + work + "/export/rejections not found"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(names_in(work), std::set<std::string>{});
        EXPECT_EQ(server.config(), before);

        r = server.migrate({"-e"}, user, shell_limit);
        ASSERT_EQ(r.status, 0) << r.err;
        r = server.migrate({"-i", "-f", server.upload(server.exported())}, user, shell_limit);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(server.config(), before);
        EXPECT_EQ(names_in(work), std::set<std::string>{"quorvane_migration.bk.bz2"});
    }
}

}  // namespace
