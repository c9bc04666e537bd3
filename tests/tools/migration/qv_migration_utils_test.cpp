// The migration's header reader and its fenced recursive removal.
#include "tools/migration/qv_migration_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "library/hf_fd.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// The directory that bounds the recursive removal; the tests use it below their own root.
const std::string kWork = "/var/cache/quorvanepro/quorvane-migration";

// Uses lstat so that a symbolic link is judged by itself, even when its target is gone.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// What matters is that a second line exists, not what it holds: "1\n\n" gives an empty digest,
// while "1700000000\n" ends before a second line and is refused. The text is not checked for the
// form of a digest, so "abc" passes. Line ends, with or without a carriage return, are stripped.
TEST(MigrationHeader, TheSecondLineIsTheDigest) {
    TempRoot root;
    LogCapture log;
    struct Case {
        const char *name;
        std::string content;
        const char *digest;  // NULL: refused with `error`
        const char *error;
    } cases[] = {
        {"as written", "1700000000\nd41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e", ""},
        {"line end", "1\nabc\n", "abc", ""},
        {"carriage return", "1\r\nabc\r\n", "abc", ""},
        {"third line ignored", "1\nabc\ndef\n", "abc", ""},
        {"empty second line", "1\n\n", "", ""},
        {"one line", "1700000000\n", nullptr, "Invalid header file format."},
        {"empty", "", nullptr, "Invalid header file format."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const std::string path = root.write("/header", c.content);
        // The caller owns the returned string, and the wrapper frees it at the end of each round.
        hf_unique_malloc<char> digest(get_header_md5_line(path.c_str()));
        if (c.digest == nullptr) {
            EXPECT_EQ(digest, nullptr);
            EXPECT_TRUE(log.contains(c.error)) << log.dump();
        } else {
            ASSERT_NE(digest, nullptr) << log.dump();
            EXPECT_STREQ(digest.get(), c.digest);
        }
    }
    log.clear();
    const std::string missing = root.path("/missing");
    EXPECT_EQ(get_header_md5_line(missing.c_str()), nullptr);
    EXPECT_TRUE(log.contains("File [" + missing + "] does not exist.")) << log.dump();
}

// The tree holds nested directories, a fifo and a link to a directory outside. Removal has to
// delete the link itself and not descend into it, which the surviving /outside/keep proves.
TEST(MigrationRemoval, OnlyBelowTheWorkDirectoryAndNeverThroughALink) {
    TempRoot root;
    LogCapture log;
    const std::string outside = root.mkdirs("/outside");
    root.write("/outside/keep", "kept");
    root.write(kWork + "/pack/sub/deep/file", "x");
    root.write(kWork + "/pack/file", "y");
    ASSERT_EQ(symlink(outside.c_str(), root.path(kWork + "/pack/sub/link").c_str()), 0);
    ASSERT_EQ(mkfifo(root.path(kWork + "/pack/fifo").c_str(), 0600), 0);

    // The second path leads back into the work directory and is refused all the same because of
    // its "..". The third looks as if it were below the work directory but names the directory
    // itself, and the last is its parent.
    for (const std::string &refused :
         {outside, root.path(kWork + "/../quorvane-migration/pack"),
          root.path(kWork + "/pack/.."), root.path("/var/cache/quorvanepro")}) {
        SCOPED_TRACE(refused);
        log.clear();
        EXPECT_FALSE(recurse_rmdir(refused.c_str()));
        EXPECT_TRUE(log.contains("Refusing to perform recursive remove on non migration working path"))
            << log.dump();
    }
    // An empty path is turned away as a bad argument, with a message of its own, not as a path
    // outside the fence.
    log.clear();
    EXPECT_FALSE(recurse_rmdir(""));
    EXPECT_TRUE(log.contains("Invalid argument given to recurse_rmdir"));

    // A trailing slash is accepted. Only the named directory goes; the work directory above it
    // stays.
    EXPECT_TRUE(recurse_rmdir(root.path(kWork + "/pack/").c_str())) << log.dump();
    EXPECT_FALSE(exists(root.path(kWork + "/pack")));
    EXPECT_TRUE(exists(root.path(kWork)));
    EXPECT_EQ(root.read("/outside/keep"), "kept");

    // A path that is no directory counts as removed.
    root.write(kWork + "/plain", "z");
    EXPECT_TRUE(remove_subdir(root.path(kWork + "/plain").c_str()));
    EXPECT_TRUE(remove_subdir(root.path(kWork + "/absent").c_str()));
    // For a real directory, success means that its nested content is gone too.
    root.write(kWork + "/export/settings/a", "a");
    EXPECT_TRUE(remove_subdir(root.path(kWork + "/export").c_str()));
    EXPECT_FALSE(exists(root.path(kWork + "/export")));
}

}  // namespace
