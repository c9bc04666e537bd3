/*
 * Checks the helpers that set owner, group and mode and that create files and directories, with
 * refusals judged by the return value and the logged message. The tests run as root inside a
 * TempRoot and use quorvane and mailnull as two distinct owners. The rules for a caller without
 * root are tried in a child process running as quorvane, and the parent then looks at the files
 * themselves. Calls that must fail are followed, where a file or directory exists, by a look at
 * whether it stayed as it was.
 */
#include "library/hf_corewrappers.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// Gives -1 for an unknown account instead of failing, because the fixture's members are
// initialised with it before SetUp can decide to skip.
gid_t primary_gid(const char *user) {
    const struct passwd *pw = getpwnam(user);
    return pw != nullptr ? pw->pw_gid : static_cast<gid_t>(-1);
}

// Uses lstat, so a symbolic link would be described itself and not its target. When the path is
// missing the expectation fails and the caller gets a zeroed structure.
struct stat status(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Fixture for tests that hand files to other accounts, which takes root. The account IDs are set
// while the object is constructed, so SetUp can already test them for -1.
class Ownership : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other accounts";
        if (service == static_cast<uid_t>(-1) || other == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "needs the accounts quorvane and mailnull";
        }
        root.open_up();
    }

    TempRoot root;
    LogCapture log;
    const uid_t service = qvtest::uid_of("quorvane");
    const gid_t service_gid = primary_gid("quorvane");
    const uid_t other = qvtest::uid_of("mailnull");
    const gid_t other_gid = primary_gid("mailnull");
};

TEST_F(Ownership, UserInGroup) {
    // The answer has three values: 1 for a member, 0 for a non-member and 255 when the user ID has
    // no account. A caller that reads it as a plain true or false would take the failed lookup for
    // membership.
    struct Case {
        uid_t uid;
        gid_t gid;
        int expected;
    } cases[] = {
        {0, 0, 1},
        {service, service_gid, 1},
        {service, other_gid, 0},
        {4000000000u, 0, 255},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hf_uid_in_group(c.uid, c.gid), c.expected) << c.uid << ":" << c.gid;
    }
    // 4000000000 is above the largest signed 32-bit number, so this text also shows that the ID is
    // printed as unsigned.
    EXPECT_TRUE(log.contains("Unable to lookup pw structure for uid [4000000000]"));
}

TEST_F(Ownership, RootChangesAnyOwnerAndMode) {
    const std::string file = root.write("/f", "x", 0600);
    // Owner and group come from two different accounts on purpose: root is not bound to a group
    // the new owner belongs to.
    ASSERT_TRUE(hf_chownmod(file.c_str(), other, service_gid, 0640));
    const struct stat st = status(file);
    EXPECT_EQ(st.st_uid, other);
    EXPECT_EQ(st.st_gid, service_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Ownership, ServiceAccountIsHeldToThePermissionRules) {
    const std::string own = root.write("/own", "x", 0600);
    const std::string foreign = root.write("/foreign", "x", 0600);
    ASSERT_EQ(chown(own.c_str(), service, service_gid), 0);
    ASSERT_EQ(chown(foreign.c_str(), other, other_gid), 0);
    const int status_code = qvtest::run_in_child(
        [&] {
            struct Case {
                const char *name;
                // A plain function pointer is enough because the two lambdas below capture
                // nothing. They share one signature, so the mode operation simply ignores the IDs
                // it is given.
                bool (*op)(const std::string &, uid_t, gid_t);
                std::string path;
                uid_t uid;
                gid_t gid;
                bool ok;
                std::string message;
            };
            auto chown_op = [](const std::string &p, uid_t u, gid_t g) {
                return hf_chown(p.c_str(), u, g);
            };
            auto chmod_op = [](const std::string &p, uid_t, gid_t) {
                return hf_chmod(p.c_str(), 0644);
            };
            const std::string u = std::to_string(service);
            // The rows share two files: "own" already belongs to quorvane and "foreign" to
            // mailnull. The refused rows must change nothing, since the row that sets the mode of
            // "own" still needs quorvane to be its owner.
            const Case cases[] = {
                {"own user and group", chown_op, own, service, service_gid, true, ""},
                {"another user", chown_op, own, other, service_gid, false,
                 "because effective uid (" + u + ") is not root (0) or " + std::to_string(other)},
                {"a group it is not in", chown_op, own, service, other_gid, false,
                 "because effective uid (" + u + ") is not apart of the target gid " +
                     std::to_string(other_gid)},
                {"mode of its own file", chmod_op, own, 0, 0, true, ""},
                {"mode of another user's file", chmod_op, foreign, 0, 0, false,
                 "cannot chmod [" + foreign + "] because current uid (" + u +
                     ") is not the owner (" + std::to_string(other) + ") or root (0)"},
            };
            for (const Case &c : cases) {
                // A fresh capture for each case, so a message from an earlier row cannot satisfy a
                // later one.
                LogCapture child_log;
                EXPECT_EQ(c.op(c.path, c.uid, c.gid), c.ok) << c.name;
                if (!c.message.empty()) {
                    EXPECT_TRUE(child_log.contains(c.message)) << c.name << "\n" << child_log.dump();
                }
            }
        },
        "quorvane");
    EXPECT_EQ(status_code, 0);
    // Read by the parent after the child has ended: 0644 comes from the one permitted mode change,
    // while the foreign file still has the 0600 it was created with.
    EXPECT_EQ(status(own).st_mode & 07777, 0644u);
    EXPECT_EQ(status(foreign).st_mode & 07777, 0600u);
}

TEST_F(Ownership, LinksInTheLastComponentAreNeverFollowed) {
    const std::string target = root.write("/target", "secret", 0600);
    const std::string dir_target = root.mkdirs("/dirtarget", 0700);
    const std::string link = root.path("/link");
    // Tried with and without a trailing slash, because the slash normally makes the system resolve
    // the link even where the last component would not be followed.
    const std::string dir_link = root.path("/dirlink");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(dir_target.c_str(), dir_link.c_str()), 0);
    // Opening a named pipe for writing normally waits until there is a reader, so hf_touch has to
    // come back with a failure and not hang here.
    ASSERT_EQ(mkfifo(root.path("/fifo").c_str(), 0600), 0);
    const std::string eloop = strerror(ELOOP);
    // The helpers run while this table is being filled, from the first row to the last. The loop
    // below only compares stored results, and the log by then holds the messages of all rows.
    struct Case {
        const char *name;
        bool result;
        std::string message;
    } cases[] = {
        {"chown", hf_chown(link.c_str(), other, other_gid),
         "chown failed on [" + link + "] with error: [" + eloop + "]"},
        {"chmod", hf_chmod(link.c_str(), 0666), "Failed to stat [" + link + "]: [" + eloop + "]"},
        {"chownmod", hf_chownmod(link.c_str(), other, other_gid, 0666), "Failed to hf_chown"},
        {"touch through a link", hf_touch(link.c_str(), 0666), "Failed to create file [" + link},
        {"make_file through a link", hf_make_file(link.c_str(), other, other_gid, 0666),
         "Failed to create file [" + link},
        {"directory link", hf_make_path(dir_link.c_str(), other, other_gid, 0777),
         "mkdir failed on path [" + dir_link + "] with error: [" + strerror(EEXIST) + "]"},
        {"directory link with a trailing slash",
         hf_make_path((dir_link + "/").c_str(), other, other_gid, 0777), eloop},
        {"named pipe", hf_touch(root.path("/fifo").c_str(), 0666),
         "Failed to create file [" + root.path("/fifo")},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(c.result) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.dump();
    }
    // Following a link would show here: the owner would be mailnull, the mode 0666 or 0777, and
    // hf_make_file would have emptied the file.
    const struct stat file = status(target);
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(root.read("/target"), "secret");
    const struct stat dir = status(dir_target);
    EXPECT_EQ(dir.st_uid, 0u);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
}

TEST_F(Ownership, MakePathAndFiles) {
    // An existing directory only gets owner, group and mode again.
    const std::string existing = root.mkdirs("/existing", 0700);
    ASSERT_TRUE(hf_make_path(existing.c_str(), service, service_gid, 0750));
    EXPECT_EQ(status(existing).st_uid, service);
    EXPECT_EQ(status(existing).st_mode & 07777, 0750u);

    // Every missing component is made once, with the trailing '/' too.
    const std::string deep = root.path("/a/b/c/");
    ASSERT_TRUE(hf_make_full_path(deep.c_str(), service, service_gid, 0711)) << log.dump();
    // The parents made on the way get the same owner and mode as the last directory, not defaults.
    for (const char *p : {"/a", "/a/b", "/a/b/c"}) {
        const struct stat st = status(root.path(p));
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
        EXPECT_EQ(st.st_uid, service) << p;
        EXPECT_EQ(st.st_mode & 07777, 0711u) << p;
    }
    EXPECT_FALSE(log.contains("mkdir failed"));

    // A file in the way of a directory is refused and keeps its mode.
    root.write("/plain", "x", 0600);
    // The walk down the path stops at /plain, the first component that is not a directory, so the
    // message names it and not /plain/sub.
    EXPECT_FALSE(hf_make_full_path(root.path("/plain/sub").c_str(), 0, 0, 0755));
    EXPECT_TRUE(log.contains("hf_make_path() failed on path [" + root.path("/plain") + "]"));
    EXPECT_EQ(status(root.path("/plain")).st_mode & 07777, 0600u);

    // Files are created or truncated, then given mode and owner.
    const std::string file = root.write("/file", "old content", 0600);
    ASSERT_TRUE(hf_make_file(file.c_str(), service, other_gid, 0664));
    EXPECT_EQ(root.read("/file"), "");
    EXPECT_EQ(status(file).st_uid, service);
    EXPECT_EQ(status(file).st_gid, other_gid);
    EXPECT_EQ(status(file).st_mode & 07777, 0664u);
    const std::string fresh = root.path("/fresh");
    // A mask of 077 would cut a requested 0644 down to 0600 at creation, so finding 0644 shows
    // that the mode is set explicitly afterwards. The mask belongs to the whole process and is put
    // back at once.
    const mode_t old_mask = umask(077);
    EXPECT_TRUE(hf_touch(fresh.c_str(), 0644));
    umask(old_mask);
    EXPECT_EQ(status(fresh).st_mode & 07777, 0644u);
}

TEST_F(Ownership, MissingArgumentsAndFiles) {
    EXPECT_FALSE(hf_chown(nullptr, 0, 0));
    EXPECT_FALSE(hf_make_path("", 0, 0, 0755));
    EXPECT_FALSE(hf_touch(nullptr, 0644));
    EXPECT_TRUE(log.contains(strerror(EINVAL)));
    const std::string missing = root.path("/missing");
    EXPECT_FALSE(hf_chmod(missing.c_str(), 0644));
    EXPECT_TRUE(log.contains("Failed to stat [" + missing + "]: [" + strerror(ENOENT) + "]"));
    // hf_make_path creates the last component only, so a missing parent is an error here, unlike
    // with hf_make_full_path.
    EXPECT_FALSE(hf_make_path(root.path("/missing/dir").c_str(), 0, 0, 0755));
    EXPECT_TRUE(log.contains("mkdir failed on path [" + root.path("/missing/dir") + "]"));
}

}  // namespace
