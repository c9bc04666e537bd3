/*
 * Exercises the engine's list-file scanners, editors and setting readers against real files under
 * a temporary root, comparing return values, file bytes and captured log lines. One fixture
 * addresses the administrator's directory by path; the other builds a user's home and reaches it
 * through a `qv_tree`, which the `_in` forms of the functions take. Many tests walk a table of
 * cases and name the failing case in the message. Tests that need another identity, a resource
 * limit or a time limit do that work in a forked child, whose exit status the parent checks before
 * it looks at what is left on disk. Tests that depend on several file owners skip themselves when
 * not run as root.
 */
#include "engine/quorvane-file.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/quorvane-iprange.h"
#include "common/qv_list_reader.h"
#include "library/hf_safe.h"
#include "tests/support/hosting.h"
#include "tests/support/qv_test.h"
#include "tests/support/range_file.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// Uses `lstat`, so a link counts as existing even when its target does not. An `lstat` that fails
// for whatever reason reads as absent.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Copies the strings out of the list, so the result stays valid after `hf_destroy_list`. A null
// list gives an empty vector, and each `data` must point to a NUL-terminated string.
std::vector<std::string> entries(hf_list *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) out.emplace_back(static_cast<char *>(list->data));
    return out;
}

// Comparator in the form the scanners take: stored entry first, looked-up value second, 0 for a
// match. Unlike `strcasecmp` it tells upper from lower case.
int exact(const char *entry, const char *value) { return strcmp(entry, value); }

// Each test gets its own root, so no list or lock file carries over from one test to the next.
class ListFiles : public testing::Test {
protected:
    // Must stay declared before `dir`, whose initializer calls it; members are initialized in the
    // order of declaration.
    TempRoot root;
    std::string dir = root.mkdirs("/etc/quorvane");
    std::string file(const char *name) const { return dir + "/" + name; }
};

TEST_F(ListFiles, BuildPath) {
    struct Case {
        const char *dir;
        const char *name;
        const char *path;
    };
    // A slash goes in only where the directory does not already end in one: "/" and "x" give "/x",
    // not "//x". A relative directory stays relative.
    const Case cases[] = {
        {"/etc/quorvane/", "enabled", "/etc/quorvane/enabled"},
        {"/etc/quorvane", "enabled", "/etc/quorvane/enabled"},
        {"/", "x", "/x"},
        {"rel", "x", "rel/x"},
    };
    for (const Case &c : cases) {
        char *path = __build_path(c.dir, c.name);
        EXPECT_STREQ(path, c.path);
        // The returned path is a heap string that the caller releases with `free`.
        free(path);
    }
    // Capture starts only here, so the count of two covers exactly the two rejected calls below:
    // an empty directory and a null name.
    LogCapture log;
    EXPECT_EQ(__build_path("", "x"), nullptr);
    EXPECT_EQ(__build_path("/etc", nullptr), nullptr);
    EXPECT_EQ(log.at(3).size(), 2u);
    EXPECT_TRUE(log.contains("ERROR __build_path(): Invalid argument"));
}

TEST(Wildcard, Matches) {
    struct Case {
        const char *entry;
        const char *value;
        bool match;
    };
    // The dot stands for itself ("a.b" does not match "axb") and letter case is ignored. The
    // pattern must cover the whole value: "*@example.com" rejects a value with ".evil" behind it,
    // and "mail*" rejects "xmail". "*.example.com" needs the dot, so the bare "example.com" does
    // not match.
    const Case cases[] = {
        {"*@example.com", "alice@example.com", true},
        {"*@example.com", "ALICE@EXAMPLE.COM", true},
        {"*@example.com", "alice@example.com.evil", false},
        {"*@example.com", "alice@exampleXcom", false},
        {"a.b", "A.B", true},
        {"a.b", "axb", false},
        {"a.*", "A.x", true},
        {"a.*", "ab", false},
        {"*", "anything", true},
        {"*.example.com", "mail.example.com", true},
        {"*.example.com", "example.com", false},
        {"mail*", "mailer.example", true},
        {"mail*", "xmail", false},
        {"user@example.com", "USER@example.com", true},
        {"user@example.com", "user@example.co", false},
    };
    for (const Case &c : cases) {
        // The matcher returns 0 for a match, as `strcmp` does; the comparison turns that into the
        // table's bool.
        EXPECT_EQ(__wildcardmatch(c.entry, c.value) == 0, c.match) << c.entry << " ~ " << c.value;
    }
    LogCapture log;
    // An empty pattern or a null value is logged and gives a nonzero result, so a bad argument
    // reads as "no match" to a scanner.
    EXPECT_NE(__wildcardmatch("", "x"), 0);
    EXPECT_NE(__wildcardmatch("x", nullptr), 0);
    EXPECT_TRUE(log.contains("ERROR __wildcardmatch(): Invalid argument"));
}

TEST(Wildcard, RegexAndPrefix) {
    LogCapture log;
    // The lower-case pattern accepts "MAIL12.example", so the regex match ignores case as well.
    // The log line puts the value first and the pattern second.
    EXPECT_EQ(__regexmatch("^mail[0-9]+\\.example$", "MAIL12.example"), 0);
    EXPECT_TRUE(log.contains("got a match [MAIL12.example] => [^mail[0-9]+\\.example$]"))
        << log.dump();
    // A miss and a null pattern both give 1, so the return value alone does not tell them apart.
    EXPECT_EQ(__regexmatch("^mail[0-9]+$", "mailx"), 1);
    EXPECT_EQ(__regexmatch(nullptr, "x"), 1);
    // The text comes first and the prefix second, and here case does count: "Prefix-rest" does not
    // start with "prefix". A text shorter than the prefix, such as "pre", or an empty one is a
    // plain miss.
    EXPECT_EQ(__startswith("prefix-rest", "prefix"), 0);
    EXPECT_EQ(__startswith("Prefix-rest", "prefix"), 1);
    EXPECT_EQ(__startswith("pre", "prefix"), 1);
    EXPECT_EQ(__startswith("", "p"), 1);
}

TEST_F(ListFiles, FirstScannerSkipsCommentsAndCommentLines) {
    // 1022 characters fill the first piece exactly, so the "tail" written behind them starts the
    // second piece and is compared as an entry of its own.
    const std::string long_line(1022, 'x');
    // A line that starts with a tab is the comment of the entry above it. If "\t*" were taken as
    // an entry, the wildcard run below would find every non-empty value. Of the line ends, LF and
    // one CR before it are removed: "crlf\r\n" gives "crlf", while "cr-kept\r\r\n" keeps one CR.
    root.write("/etc/quorvane/t.lst",
               "   # comment\n"
               "\n"
               "  \t  \n"
               "entry-one\n"
               "\t*\n"
               "\tcomment-text\n"
               "  spaced\n"
               "crlf\r\n"
               "cr-kept\r\r\n"
               "#hashed\n" +
                   long_line + "tail\n" + "last-without-lf");
    struct Case {
        const char *value;
        bool found;
    };
    // The rows that expect false cover what must not act as an entry: tab lines, lines whose first
    // non-blank character is '#', and an empty value, which is refused as an argument.
    const Case cases[] = {
        {"entry-one", true},
        {"ENTRY-ONE", true},
        {"spaced", true},
        {"crlf", true},
        {"cr-kept\r", true},
        {"last-without-lf", true},
        {"tail", true},                // the second piece of the long line
        {"comment-text", false},       // a comment line never acts as an entry
        {"whatever-the-comment-*", false},
        {"# comment", false},
        {"hashed", false},
        {"", false},
    };
    for (const Case &c : cases) {
        // Each value is looked up with both comparators, since for entries without a star the
        // outcome must not depend on which one is passed.
        EXPECT_EQ(__file_contains_line(dir.c_str(), "t.lst", c.value, strcasecmp), c.found)
            << c.value;
        EXPECT_EQ(__file_contains_line(dir.c_str(), "t.lst", c.value, __wildcardmatch), c.found)
            << c.value;
    }
    // A line longer than 1022 characters is read as two pieces.
    EXPECT_TRUE(__file_contains_line(dir.c_str(), "t.lst", long_line.c_str(), exact));
    // The joined value has 1026 characters and equals neither the 1022-character piece nor "tail".
    EXPECT_FALSE(__file_contains_line(dir.c_str(), "t.lst", (long_line + "tail").c_str(), exact));
}

TEST_F(ListFiles, FirstScannerLogsTheHit) {
    root.write("/etc/quorvane/t.lst", "# c\nalpha\nbeta\n");
    LogCapture log;
    EXPECT_TRUE(__file_contains_line(dir.c_str(), "t.lst", "BETA", strcasecmp));
    EXPECT_TRUE(log.contains("__file_contains_line(" + file("t.lst") + ", line 3): hit [BETA][beta]"))
        << log.dump();
}

TEST_F(ListFiles, SecondScannerGivesHashNoMeaning) {
    // Here '#' is an ordinary first character and blanks are stripped from both ends, so "
    // padded.example  " is found as "padded.example". A tab line is still a comment, and CR LF is
    // removed before the pattern is compared.
    root.write("/etc/quorvane/helo_blacklist.lst",
               "#literal\n"
               "\tcomment-line\n"
               "  padded.example  \n"
               "\n"
               "*.bad.example\r\n"
               "   \n");
    struct Case {
        const char *value;
        bool found;
    };
    const Case cases[] = {
        {"#literal", true},
        {"padded.example", true},
        {"host.bad.example", true},
        {"comment-line", false},
        {"good.example", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(list_file_contains_line(dir.c_str(), "helo_blacklist.lst", c.value,
                                          __wildcardmatch),
                  c.found)
            << c.value;
    }
}

TEST_F(ListFiles, ScannersTreatMissingAndOddFilesAsEmpty) {
    root.mkdirs("/etc/quorvane/dir.lst");
    // Nobody writes to this pipe, so a scanner that opened it for reading in blocking mode would
    // hang the test instead of returning false.
    ASSERT_EQ(mkfifo(file("fifo.lst").c_str(), 0600), 0);
    LogCapture log;
    for (const char *name : {"missing.lst", "dir.lst", "fifo.lst"}) {
        EXPECT_FALSE(__file_contains_line(dir.c_str(), name, "x", strcasecmp)) << name;
        EXPECT_FALSE(list_file_contains_line(dir.c_str(), name, "x", strcasecmp)) << name;
    }
    // A list that does not exist is a normal state, so none of these six lookups may log at level
    // 3.
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
    // This test never creates "t.lst", and an absent list logs nothing at this level, so the three
    // messages come from the argument checks alone: an empty value, a null comparator and a null
    // directory.
    EXPECT_FALSE(__file_contains_line(dir.c_str(), "t.lst", "", strcasecmp));
    EXPECT_FALSE(__file_contains_line(dir.c_str(), "t.lst", "x", nullptr));
    EXPECT_FALSE(list_file_contains_line(nullptr, "t.lst", "x", strcasecmp));
    EXPECT_EQ(log.at(3).size(), 3u) << log.dump();
}

// Two functions serve the four operations: `add` and `comment` call `hf_add_entry_ex` with a null
// or a real comment, while `del` and `del_comment` call `hf_del_entry` with its flag false or
// true.
enum class Op { add, comment, del, del_comment };

TEST_F(ListFiles, EditorsBeforeAndAfter) {
    // About three times the 1022-character piece of the first scanner. An editor that copied the
    // file in such pieces with an LF after each would break this line apart.
    const std::string long_line(3000, 'L');
    // Declared ahead of the table because a row keeps only its `c_str()` pointer.
    const std::string long_comment(256, 'c');
    struct Case {
        const char *name;
        // `nullopt` means the file does not exist, which the editors treat differently from an
        // empty file.
        std::optional<std::string> before;
        Op op;
        const char *entry;
        const char *comment;
        // Null stands for success; otherwise this is the exact text the editor returns.
        const char *result;
        // `nullopt` requires that the file does not exist after the edit, so a failed edit must
        // not leave a new empty list behind.
        std::optional<std::string> after;
    };
    // Setting a comment also rewrites the entry in the caller's spelling: "a\n\told\nb\n" with "A"
    // and "new" becomes "A\n\tnew\nb\n". A successful comment edit turns CR LF into LF, while a
    // refused edit leaves the bytes alone. Deleting takes every copy together with the tab line
    // below it. Deleting from an absent file succeeds, yet an entry absent from an existing file
    // is an error. Line breaks inside an entry or comment are refused, since the rest would become
    // a line of its own.
    const Case cases[] = {
        {"add to a missing file", std::nullopt, Op::add, "a@x", nullptr, nullptr, "a@x\n"},
        {"add at the end", "a\nb\n", Op::add, "c", nullptr, nullptr, "a\nb\nc\n"},
        {"add after a last line without LF", "a", Op::add, "c", nullptr, nullptr, "a\nc\n"},
        {"add keeps a long line whole", long_line + "\n", Op::add, "c", nullptr, nullptr,
         long_line + "\nc\n"},
        {"add an existing entry", "a\r\nB\r\n", Op::add, "b", nullptr, "Entry already exists",
         "a\r\nB\r\n"},
        {"add to an empty file", "", Op::add, "a", nullptr, nullptr, "a\n"},
        {"set a first comment", "a\nb\n", Op::comment, "b", "note", nullptr, "a\nb\n\tnote\n"},
        {"replace a comment", "a\n\told\nb\n", Op::comment, "A", "new", nullptr,
         "A\n\tnew\nb\n"},
        {"set a comment rewrites CR LF lines", "a\r\nb\r\n", Op::comment, "a", "c", nullptr,
         "a\n\tc\nb\n"},
        {"comment on a missing entry", "a\n", Op::comment, "z", "c", "Entry not found", "a\n"},
        {"comment in a missing file", std::nullopt, Op::comment, "z", "c", "Entry not found",
         std::nullopt},
        {"comment of 256 characters", "a\n", Op::comment, "a", long_comment.c_str(),
         "Invalid comment to add", "a\n"},
        {"empty comment", "a\n", Op::comment, "a", "", "Invalid comment to add", "a\n"},
        {"comment that would plant an entry", "a\n", Op::comment, "a", "note\n*",
         "Invalid comment to add", "a\n"},
        {"entry that would plant another", "a\n", Op::add, "b\n*", nullptr,
         "Invalid arguments to add", "a\n"},
        {"entry with a CR", "a\n", Op::add, "b\r", nullptr, "Invalid arguments to add", "a\n"},
        {"delete with its comment", "a\n\tca\nb\n", Op::del, "a", nullptr, nullptr, "b\n"},
        {"delete keeps the next entry's comment", "a\nb\n\tcb\n", Op::del, "a", nullptr, nullptr,
         "b\n\tcb\n"},
        {"delete every copy", "a\nb\na\n\tc\n", Op::del, "A", nullptr, nullptr, "b\n"},
        {"delete only the comment", "a\n\tca\nb\n", Op::del_comment, "a", nullptr, nullptr,
         "a\nb\n"},
        {"delete a comment that is not there", "a\nb\n", Op::del_comment, "a", nullptr, nullptr,
         "a\nb\n"},
        {"delete a missing entry", "a\n", Op::del, "z", nullptr, "Entry not found", "a\n"},
        {"delete from a missing file", std::nullopt, Op::del, "z", nullptr, nullptr,
         std::nullopt},
    };
    for (const Case &c : cases) {
        const std::string path = file("edit.lst");
        // Removes the list the previous row left; without this a row with `nullopt` would start
        // from old content. Failure is ignored because the file is often absent.
        unlink(path.c_str());
        if (c.before) root.write("/etc/quorvane/edit.lst", *c.before);
        const char *result = nullptr;
        switch (c.op) {
            case Op::add:
                // The final `false` turns off the check against the opposite table, which has a
                // test of its own.
                result = hf_add_entry_ex(dir.c_str(), "edit.lst", c.entry, nullptr, strcasecmp,
                                         false);
                break;
            case Op::comment:
                result = hf_add_entry_ex(dir.c_str(), "edit.lst", c.entry, c.comment, strcasecmp,
                                         false);
                break;
            case Op::del:
                result = hf_del_entry(dir.c_str(), "edit.lst", c.entry, false, strcasecmp);
                break;
            case Op::del_comment:
                // With the flag set only the tab line under the entry goes, and it is no error if
                // there is none.
                result = hf_del_entry(dir.c_str(), "edit.lst", c.entry, true, strcasecmp);
                break;
        }
        // `EXPECT_STREQ` accepts two null pointers as equal, so the same check serves success and
        // failure.
        EXPECT_STREQ(result, c.result) << c.name;
        EXPECT_EQ(exists(path), c.after.has_value()) << c.name;
        // The second condition keeps a file that was wrongly not created from being read; the line
        // above has already reported it.
        if (c.after && exists(path)) {
            EXPECT_EQ(qvtest::read_file(path), *c.after) << c.name;
        }
    }
}

TEST_F(ListFiles, EditorArgumentErrors) {
    LogCapture log;
    // An empty directory, a null comparator and an empty entry are each turned down with a text
    // naming the operation, and the log names the function.
    EXPECT_STREQ(hf_add_entry_ex("", "x.lst", "a", nullptr, strcasecmp, false),
                 "Invalid arguments to add");
    EXPECT_STREQ(hf_add_entry_ex(dir.c_str(), "x.lst", "a", nullptr, nullptr, false),
                 "Invalid arguments to add");
    EXPECT_STREQ(hf_del_entry(dir.c_str(), "x.lst", "", false, strcasecmp),
                 "Invalid arguments to del");
    EXPECT_TRUE(log.contains("ERROR hf_add_entry_ex(): Invalid argument"));
    EXPECT_TRUE(log.contains("ERROR hf_del_entry(): Invalid argument"));
    // An absent list is created on adding, but an absent directory is an error.
    EXPECT_STREQ(hf_add_entry_ex((dir + "/missing").c_str(), "x.lst", "a", nullptr, strcasecmp,
                                 false),
                 "Error opening file");
}

TEST_F(ListFiles, WildcardEntriesCountAsPresentWhenEditing) {
    root.write("/etc/quorvane/from_whitelist.lst", "*@example.com\n");
    EXPECT_STREQ(hf_add_entry_ex(dir.c_str(), "from_whitelist.lst", "x@example.com", nullptr,
                                 __wildcardmatch, false),
                 "Entry already exists");
}

TEST_F(ListFiles, OppositeLists) {
    root.write("/etc/quorvane/from_blacklist.lst", "*@spam.example\n");
    root.write("/etc/quorvane/ip_whitelist.lst", "192.0.2.1\n");
    struct Case {
        const char *name;
        const char *entry;
        // 0 means the entry is in the opposite table, 1 that it is not; an opposite table that
        // does not exist also gives 1.
        int opposite;
    };
    const Case cases[] = {
        {"from_whitelist.lst", "x@spam.example", 0},
        {"from_whitelist.lst", "x@ham.example", 1},
        {"ip_blacklist.lst", "192.0.2.1", 0},
        {"ip_blacklist.lst", "192.0.2.2", 1},
        {"ra_whitelist.lst", "anyone", 1},  // rl_whitelist.lst does not exist
        {"to_whitelist.lst", "x@spam.example", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(__check_opposite_list(dir.c_str(), c.name, c.entry, __wildcardmatch),
                  c.opposite)
            << c.name << " " << c.entry;
    }
    // The opposite table is consulted before anything is written, so the refusal does not even
    // create the target list.
    EXPECT_STREQ(hf_add_entry_ex(dir.c_str(), "from_whitelist.lst", "x@spam.example", nullptr,
                                 __wildcardmatch, true),
                 "Entry is present in the opposite table");
    EXPECT_FALSE(exists(file("from_whitelist.lst")));
    // The same edit with the check turned off goes through, although the blacklist still covers
    // the entry.
    EXPECT_EQ(hf_add_entry_ex(dir.c_str(), "from_whitelist.lst", "x@spam.example", nullptr,
                              __wildcardmatch, false),
              nullptr);
    EXPECT_EQ(qvtest::read_file(file("from_whitelist.lst")), "x@spam.example\n");
}

TEST_F(ListFiles, ReplacementKeepsOwnerAndModeAndLeavesOnlyTheLockFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the list to another owner";
    const std::string home = root.mkdirs("/home/alice");
    const std::string user_dir = root.mkdirs("/home/alice/quorvane");
    const uid_t service = qvtest::uid_of("quorvane");
    struct Case {
        const char *name;
        qv_tree tree;
        std::string dir;
        uid_t owner;
    };
    // The tree stores the pointer from `home.c_str()`, so `home` must outlive the table and stay
    // unmodified.
    std::vector<Case> cases = {{"a hosting user's list", {home.c_str(), 65534}, user_dir, 65534}};
    // `uid_of` gives -1 when there is no such account; that row is then left out instead of
    // failing.
    if (service != static_cast<uid_t>(-1)) {
        cases.push_back({"the service account's list", QV_ADMIN_TREE, dir, service});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.dir + "/kept.lst";
        qvtest::write_file(path, "a\n", 0640);
        // Root created the file, so its owner has to be changed by hand. With an owner other than
        // root and the mode 0640, a replacement made with root's own defaults would be noticed.
        ASSERT_EQ(chown(path.c_str(), c.owner, 65534), 0);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        ASSERT_EQ(hf_add_entry_in(&c.tree, "kept.lst", "b", nullptr, strcasecmp, false), nullptr)
            << qvtest::read_file(path);
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(qvtest::read_file(path), "a\nb\n");
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_gid, 65534u);
        EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
        EXPECT_TRUE(exists(path + ".hflock"));
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(c.dir)) {
            names.push_back(e.path().filename());
        }
        std::sort(names.begin(), names.end());
        // The exact listing shows that no temporary file remains after the edit. The names are
        // sorted first because directory iteration has no defined order.
        EXPECT_EQ(names, (std::vector<std::string>{"kept.lst", "kept.lst.hflock"}));
    }
    // What root makes in a user's tree belongs to the user: a new list and its lock file.
    const qv_tree alice{home.c_str(), 65534};
    // Runs after the loop, which expects to find only the two "kept.lst" names in this same
    // directory.
    ASSERT_EQ(hf_add_entry_in(&alice, "new.lst", "x", nullptr, strcasecmp, false), nullptr);
    for (const char *name : {"/new.lst", "/new.lst.hflock"}) {
        struct stat st {};
        ASSERT_EQ(lstat((user_dir + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 65534u) << name;
    }
    EXPECT_TRUE(__file_contains_line_in(&alice, "new.lst", "x", strcasecmp));
}

TEST_F(ListFiles, FailedWriteIsReportedAndLeavesTheListAsItWas) {
    const std::string before = "first\nsecond\n";
    const std::string path = root.write("/etc/quorvane/full.lst", before);
    const std::string big(4096, 'e');
    // The signal setting and the file-size limit apply to a whole process, so they are set in a
    // child and do not affect later tests.
    const int status = qvtest::run_in_child([&] {
        // By default a write beyond the limit kills the process with this signal. Ignored, the
        // write fails with an error that the editor has to report.
        signal(SIGXFSZ, SIG_IGN);
        // The new content needs more than 4096 bytes and the limit is 1024, so it cannot be
        // written in full.
        const struct rlimit limit {1024, 1024};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        EXPECT_STREQ(hf_add_entry_ex(dir.c_str(), "full.lst", big.c_str(), nullptr, strcasecmp,
                                     false),
                     "Error writing file");
    });
    // An expectation that fails in a forked child does not count in the parent's results, so the
    // exit status has to be checked.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qvtest::read_file(path), before);
}

TEST_F(ListFiles, ListThatCannotBeOpenedIsAnErrorNotAnEmptyList) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the editors under another account";
    const uid_t service = qvtest::uid_of("quorvane");
    if (service == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs the account quorvane";
    // The account may lock and replace files in the directory but cannot read this list.
    root.open_up();
    // Every directory on the path needs search permission for the service account, or the calls
    // would fail before they reach the list.
    ASSERT_EQ(chmod(root.path("/etc").c_str(), 0755), 0);
    // Owning the directory lets the account create the lock file and rename over the list. A group
    // of -1 leaves the group unchanged.
    ASSERT_EQ(chown(dir.c_str(), service, static_cast<gid_t>(-1)), 0);
    const std::string before = "a\n\tnote\nb\n";
    // Written by root with mode 0600, so the account can see the list's name but not open it.
    const std::string path = root.write("/etc/quorvane/closed.lst", before, 0600);
    root.write("/etc/control-setting", "7\n", 0600);
    const int status = qvtest::run_in_child(
        [&] {
            LogCapture log;
            EXPECT_STREQ(hf_del_entry(dir.c_str(), "closed.lst", "a", false, strcasecmp),
                         "Error opening file");
            EXPECT_STREQ(hf_del_entry(dir.c_str(), "closed.lst", "a", true, strcasecmp),
                         "Error opening file");
            // Adding is where the difference matters most: if the unreadable list were taken as
            // empty, the replacement would hold only "c" and lose both old entries.
            EXPECT_STREQ(hf_add_entry_ex(dir.c_str(), "closed.lst", "c", nullptr, strcasecmp,
                                         false),
                         "Error opening file");
            // An unreadable setting gives 0, the same value as an absent one; only the log message
            // tells that the read failed.
            EXPECT_EQ(hf_file_to_int(root.path("/etc").c_str(), "control-setting"), 0);
            EXPECT_TRUE(log.contains("failed to retrieve contents of file " +
                                     root.path("/etc/control-setting")))
                << log.dump();
        },
        "quorvane");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qvtest::read_file(path), before);
}

// Each edit reads the list and puts a new version in its place. If two writers could start from
// the same old version, the later one would drop the other's entry. The list does not exist at
// first, so its creation is contested as well.
TEST_F(ListFiles, ConcurrentWritersKeepEveryEntry) {
    constexpr int kWriters = 4;
    constexpr int kEach = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kEach; ++i) {
                const std::string entry = "w" + std::to_string(w) + "-" + std::to_string(i);
                // After the first failed edit the child adds nothing more and reports the failure
                // through its exit code.
                ok = ok && hf_add_entry_ex(dir.c_str(), "shared.lst", entry.c_str(), nullptr,
                                           strcasecmp, false) == nullptr;
            }
            // `_exit` ends the child here; returning would let it go on with the remaining tests
            // and run the fixture's destructors on the directory its siblings still use.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // All writers are reaped before the list is read, so the checks below see its final state.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string content = qvtest::read_file(file("shared.lst"));
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kEach; ++i) {
            const std::string entry = "w" + std::to_string(w) + "-" + std::to_string(i);
            EXPECT_TRUE(__file_contains_line(dir.c_str(), "shared.lst", entry.c_str(), exact))
                << entry;
        }
    }
    // 4 writers with 25 entries each make 100 lines. The loop above shows that no entry is lost;
    // the count shows that none is doubled or broken across lines.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), kWriters * kEach);
}

TEST_F(ListFiles, ReaderNeverMissesAnEntryDuringRewrites) {
    std::string initial;
    for (int i = 0; i < 200; ++i) initial += "filler-" + std::to_string(i) + "\n";
    // The entry looked for stands last, behind 200 filler lines, so a reader that met a truncated
    // or half-written list would miss it.
    initial += "steady@example.com\n";
    root.write("/etc/quorvane/busy.lst", initial);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Up to 200 edits, alternately adding and deleting, give the reader many chances to open
        // the list in the middle of a change.
        for (int i = 0; i < 100; ++i) {
            hf_add_entry_ex(dir.c_str(), "busy.lst", "churn", nullptr, strcasecmp, false);
            hf_del_entry(dir.c_str(), "busy.lst", "churn", false, strcasecmp);
        }
        _exit(0);
    }
    int misses = 0;
    int polls = 0;
    // With `WNOHANG`, `waitpid` returns 0 as long as the writer runs, so polling goes on until it
    // has ended. That last call also reaps it.
    for (int status = 0; waitpid(writer, &status, WNOHANG) == 0; ++polls) {
        if (!__file_contains_line(dir.c_str(), "busy.lst", "steady@example.com", strcasecmp)) {
            ++misses;
        }
    }
    EXPECT_EQ(misses, 0) << "after " << polls << " polls";
    // Without at least one poll, zero misses would prove nothing.
    EXPECT_GT(polls, 0);
}

// The callback gets only the line and no context pointer, so the lines are collected in a variable
// outside the test, which has to be cleared before each run.
std::vector<std::string> iterated;
void remember(const char *line) { iterated.emplace_back(line); }

TEST_F(ListFiles, IterateFileHandsOverEveryLine) {
    // Iteration interprets nothing: empty lines, '#' lines and tab lines are all handed over, and
    // so is a last line without LF. All CRs at the end are dropped ("\tx\r\r" gives "\tx"), where
    // the first scanner removes just one.
    root.write("/etc/quorvane/d.lst", "a.example:/home/a\r\n\n#kept\n\tx\r\r\nlast");
    iterated.clear();
    EXPECT_TRUE(hf_iterate_file(dir.c_str(), "d.lst", remember));
    EXPECT_EQ(iterated,
              (std::vector<std::string>{"a.example:/home/a", "", "#kept", "\tx", "last"}));
    LogCapture log;
    // An absent file returns false without a level 3 message; a null callback returns false too
    // but is logged as an error.
    EXPECT_FALSE(hf_iterate_file(dir.c_str(), "missing.lst", remember));
    EXPECT_TRUE(log.at(3).empty());
    EXPECT_FALSE(hf_iterate_file(dir.c_str(), "d.lst", nullptr));
    EXPECT_TRUE(log.contains("ERROR hf_iterate_file(): Invalid argument"));
}

TEST_F(ListFiles, NameLists) {
    struct Case {
        const char *content;
        std::vector<std::string> names;
    };
    // The content is split at each LF and nothing is trimmed, so "a\nb\n" yields a third, empty
    // name, and CRs and blanks stay part of the names. Code that walks such a list must expect
    // empty strings.
    const Case cases[] = {
        {"a\nb\n", {"a", "b", ""}},
        {"a\nb", {"a", "b"}},
        {"rule_one\r\n\nrule_two", {"rule_one\r", "", "rule_two"}},
        {" spaced ", {" spaced "}},
    };
    for (const Case &c : cases) {
        root.write("/etc/quorvane/control/rules.enabled", c.content);
        hf_list *list = hf_file_to_list((dir + "/control").c_str(), "rules.enabled");
        EXPECT_EQ(entries(list), c.names) << c.content;
        // The caller owns the list; `free` releases each node's string.
        hf_destroy_list(&list, free);
    }
    root.write("/etc/quorvane/control/empty", "");
    LogCapture log;
    // An empty file gives a null list, not a list with one empty name. An absent file does too,
    // but is mentioned in the log.
    EXPECT_EQ(hf_file_to_list((dir + "/control").c_str(), "empty"), nullptr);
    EXPECT_EQ(hf_file_to_list((dir + "/control").c_str(), "missing"), nullptr);
    EXPECT_TRUE(log.contains("file " + dir + "/control/missing does not exist. Aborting"));
    EXPECT_EQ(hf_file_to_list(dir.c_str(), ""), nullptr);
    EXPECT_TRUE(log.contains("ERROR hf_file_to_list(): Invalid argument"));
}

TEST_F(ListFiles, IntegerSettings) {
    struct Case {
        const char *content;
        int value;
    };
    // Leading blanks and a sign are accepted and reading stops at the first character that is no
    // digit: "  42abc" gives 42. 4294967297 is 2^32 + 1, so cutting it to 32 bits would yield 1,
    // the same as a setting that really holds 1; the result has to be 0. Both ends of the range
    // are still accepted.
    const Case cases[] = {
        {"  42abc", 42}, {"-1", -1},   {"1\n", 1},       {"01", 1},
        {"word", 0},     {"", 0},      {"+7", 7},
        // Out of the range of a 32-bit int: refused like any malformed value, never narrowed.
        {"4294967297", 0}, {"2147483648", 0}, {"-2147483649", 0}, {"99999999999999999999", 0},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
    };
    for (const Case &c : cases) {
        root.write("/etc/quorvane/control/setting", c.content);
        EXPECT_EQ(hf_file_to_int((dir + "/control").c_str(), "setting"), c.value) << c.content;
    }
    LogCapture log;
    EXPECT_EQ(hf_file_to_int((dir + "/control").c_str(), "missing"), 0);
    EXPECT_TRUE(log.contains("file " + dir + "/control/missing does not exist"));
    root.mkdirs("/etc/quorvane/control/adir");
    EXPECT_EQ(hf_file_to_int((dir + "/control").c_str(), "adir"), 0);
    EXPECT_EQ(hf_file_to_int(nullptr, "setting"), 0);
    // The absent file was logged above, but below the error level. The directory and the null path
    // give 0 without a level 3 message either, so 0 may mean "not set", "malformed" or "not a
    // file".
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
}

// ---------------------------------------------------------------------------------------------
// A hosting user's tree

std::vector<std::string> iterated_in;
// Same form of callback as `remember`, with a separate vector for the tests that work on a tree.
void remember_in(const char *line) { iterated_in.emplace_back(line); }

// Alice's home with her "quorvane" directory; the files she writes there belong to her.
class UserTree : public testing::Test {
protected:
    // A bare number is enough: `chown` and the ownership checks need no account of that number to
    // exist.
    static constexpr uid_t kAlice = 4242;
    TempRoot root;
    std::string home = root.mkdirs("/home/alice");
    std::string tree_dir = root.mkdirs("/home/alice/quorvane");
    // Keeps the pointer of `home`, which must therefore be declared earlier and never be
    // reassigned.
    qv_tree tree{home.c_str(), kAlice};

    // Writes a file of Alice's tree as she would.
    std::string put(const std::string &name, const std::string &content, mode_t mode = 0644) {
        const std::string path = root.write("/home/alice/quorvane/" + name, content, mode);
        // Only root can give files away. In an unprivileged run the file keeps the uid of whoever
        // runs the tests.
        if (geteuid() == 0) {
            EXPECT_EQ(chown(path.c_str(), kAlice, kAlice), 0);
        }
        return path;
    }
    std::string file(const std::string &name) const { return tree_dir + "/" + name; }
};

TEST_F(UserTree, EveryFunctionWorksInTheTree) {
    put("from_whitelist.lst", "# mine\n*@friend.example\n\tmy friends\n");
    put("from_blacklist.lst", "*@spam.example\n");
    put("helo_blacklist.lst", "#literal\n  bad.example  \n");
    put("subject_header_blacklist.lst", "# subjects\nwin a prize\n");
    root.mkdirs("/home/alice/quorvane/control");
    put("control/rules.enabled", "rule_one\nrule_two");
    put("control/setting", "17\n");

    EXPECT_TRUE(__file_contains_line_in(&tree, "from_whitelist.lst", "a@FRIEND.example",
                                        __wildcardmatch));
    EXPECT_FALSE(__file_contains_line_in(&tree, "from_whitelist.lst", "my friends", strcasecmp));
    EXPECT_TRUE(list_file_contains_line_in(&tree, "helo_blacklist.lst", "#literal", strcasecmp));
    EXPECT_TRUE(list_file_contains_line_in(&tree, "helo_blacklist.lst", "bad.example", strcasecmp));
    // The stored line is the prefix and the subject is the value: "win a prize" matches "WIN a
    // prize now", with case ignored.
    EXPECT_TRUE(qv_file_contains_line_in(&tree, "subject_header_blacklist.lst", "WIN a prize now",
                                         qv_beginswith));
    iterated_in.clear();
    // Names are relative to the tree's directory and may lead into a subdirectory such as
    // "control".
    EXPECT_TRUE(hf_iterate_file_in(&tree, "control/rules.enabled", remember_in));
    EXPECT_EQ(iterated_in, (std::vector<std::string>{"rule_one", "rule_two"}));
    hf_list *names = hf_file_to_list_in(&tree, "control/rules.enabled");
    EXPECT_EQ(entries(names), (std::vector<std::string>{"rule_one", "rule_two"}));
    hf_destroy_list(&names, free);
    EXPECT_EQ(hf_file_to_int_in(&tree, "control/setting"), 17);
    EXPECT_EQ(hf_file_to_int_in(&tree, "control/missing"), 0);

    // 0 means present: the blacklist's "*@spam.example" covers the address, which is why the add
    // with the check turned on is refused next.
    EXPECT_EQ(__check_opposite_list_in(&tree, "from_whitelist.lst", "x@spam.example",
                                       __wildcardmatch),
              0);
    EXPECT_STREQ(hf_add_entry_in(&tree, "from_whitelist.lst", "x@spam.example", nullptr,
                                 __wildcardmatch, true),
                 "Entry is present in the opposite table");
    EXPECT_EQ(hf_add_entry_in(&tree, "from_whitelist.lst", "b@b.example", nullptr,
                              __wildcardmatch, true),
              nullptr);
    // For an entry that already exists, a comment given along is attached to it; without one the
    // same call would be refused as a duplicate.
    EXPECT_EQ(hf_add_entry_in(&tree, "from_whitelist.lst", "b@b.example", "note", __wildcardmatch,
                              false),
              nullptr);
    // Removes the pattern line and its comment "my friends". The '#' line above belongs to no
    // entry and stays, which leaves "# mine", the new address and its note.
    EXPECT_EQ(hf_del_entry_in(&tree, "from_whitelist.lst", "*@friend.example", false, strcasecmp),
              nullptr);
    EXPECT_EQ(qvtest::read_file(file("from_whitelist.lst")), "# mine\nb@b.example\n\tnote\n");
    EXPECT_EQ(hf_del_entry_in(&tree, "missing.lst", "x", false, strcasecmp), nullptr);

    // The administrator level through the same forms.
    root.write("/etc/quorvane/control/enabled", "1\n");
    // The administrator's tree resolves below the temporary root here, as the path comparison that
    // follows shows.
    EXPECT_EQ(hf_file_to_int_in(&QV_ADMIN_TREE, "control/enabled"), 1);
    EXPECT_EQ(qv_tree_path(&QV_ADMIN_TREE, "control/enabled"),
              root.path("/etc/quorvane/control/enabled"));
    EXPECT_EQ(qv_tree_path(&tree, "x.lst"), tree_dir + "/x.lst");
    EXPECT_EQ(qv_tree_owner(&tree), kAlice);
    EXPECT_EQ(qv_tree_owner(&QV_ADMIN_TREE), 0u);

    // A user without a tree has empty lists, silently.
    const std::string bob_home = root.mkdirs("/home/bob");
    const qv_tree bob{bob_home.c_str(), 4243};
    // Capture starts after the user's directory is made, so the check for silence covers just
    // these three calls.
    LogCapture log;
    EXPECT_FALSE(__file_contains_line_in(&bob, "from_whitelist.lst", "a@b.example", strcasecmp));
    EXPECT_EQ(hf_file_to_list_in(&bob, "control/rules.enabled"), nullptr);
    EXPECT_FALSE(qv_tree_open_dir(&bob));
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
}

// A hosting user's tree on a hosting server: whatever the mode of the home, the accounts that
// work there (the service account for the daemon's children and the tools it runs, root, the
// user through the panel) read the user's lists, name lists and range files, and write the
// user's logs, without a word in the error log.
TEST(HostingHomes, EveryAccountReachesTheUsersTree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to lay out homes of other owners";
    const uid_t service = qvtest::uid_of("quorvane");
    if (service == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs the account quorvane";
    constexpr uid_t kAlice = 4242;
    struct Identity {
        const char *name;
        uid_t uid;
        gid_t gid;
    };
    const Identity identities[] = {
        {"service account", service, getpwnam("quorvane")->pw_gid},
        {"root", 0, 0},
        {"the user", kAlice, kAlice},
    };
    for (const mode_t mode : qvtest::kHostingHomeModes) {
        for (const Identity &who : identities) {
            SCOPED_TRACE(testing::Message() << "home " << std::oct << mode << " as " << who.name);
            // Each pair of mode and identity gets a fresh root. A log file left by the previous
            // identity would already hold a line and would hide whether this one can create it.
            TempRoot root;
            const qvtest::HostingUser alice =
                qvtest::make_hosting_user(root, "alice", kAlice, mode);
            alice.write("from_blacklist.lst", "pest@annoy.example\n");
            alice.write("control/rules.enabled", "require_helo\n");
            alice.write("ip_blacklist.range",
                        qvtest::range_file_bytes({{"192.0.2.0", "192.0.2.255"}}));
            const int status = qvtest::run_in_child_as(
                [&] {
                    LogCapture log;
                    const qv_tree tree{alice.home.c_str(), kAlice};
                    EXPECT_TRUE(__file_contains_line_in(&tree, "from_blacklist.lst",
                                                        "pest@annoy.example", __wildcardmatch));
                    hf_list *names = hf_file_to_list_in(&tree, "control/rules.enabled");
                    // The file ends in LF, hence the empty second name.
                    EXPECT_EQ(entries(names), (std::vector<std::string>{"require_helo", ""}));
                    hf_destroy_list(&names, free);
                    const hf_unique_fd dir = qv_tree_open_dir(&tree);
                    // The range file is looked up relative to the open directory, and the expected
                    // owner is passed along. `dir` is tested first, so an invalid descriptor is
                    // never used.
                    EXPECT_TRUE(dir && file_contains_ip_range_match_at(
                                           dir.get(), kAlice, "ip_blacklist.range", "192.0.2.7"));
                    // The log does not exist yet: whichever identity runs this must be able to
                    // create it inside the user's tree, with the user's uid as the owner argument.
                    const hf_unique_fd logfile =
                        hf_open_below(alice.home.c_str(), "quorvane/logs/qvlog",
                                      O_WRONLY | O_CREAT | O_APPEND, 0644, kAlice);
                    EXPECT_TRUE(logfile && write(logfile.get(), "line\n", 5) == 5);
                    EXPECT_EQ(log.messages(3), std::vector<std::string>{});
                },
                who.uid, who.gid);
            EXPECT_EQ(status, 0);
            // Exactly one line shows that the child's write went to the user's own log and that
            // the file was new.
            EXPECT_EQ(qvtest::read_file(alice.path("logs/qvlog")), "line\n");
        }
    }
}

// A name list of a user's tree is read by every connection child: one larger than the cap reads
// as no list instead of costing each child its size.
TEST_F(UserTree, NameListsAreCapped) {
    root.mkdirs("/home/alice/quorvane/control");
    std::string at_cap = "block_ip_in_addr\n";
    // Padding with LF brings the file to exactly the cap, which is still accepted; the first name
    // must come through unchanged.
    at_cap.resize(QV_NAME_LIST_MAX, '\n');
    put("control/rules.enabled", at_cap);
    hf_list *names = hf_file_to_list_in(&tree, "control/rules.enabled");
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(static_cast<const char *>(names->data), "block_ip_in_addr");
    hf_destroy_list(&names, free);

    // One byte more than the cap refuses the whole list. It is not cut short, and the log gives
    // the reason as `EFBIG`.
    put("control/rules.enabled", at_cap + "x");
    LogCapture log;
    EXPECT_EQ(hf_file_to_list_in(&tree, "control/rules.enabled"), nullptr);
    EXPECT_TRUE(log.contains("Failed to get file contents [" + file("control/rules.enabled") +
                             "]: " + strerror(EFBIG)))
        << log.dump();
}

// A list in a user's tree, of any size the user likes (here far beyond the cap, mostly holes),
// is read up to the cap by every scanner: an entry before the cap is found, one after it is not,
// and the entry the cap cuts in two ("*" of "*@example.com", which would match every sender) is
// no entry; the rest is ignored, and said once. Lines of NUL bytes (a hole) are empty entries.
TEST_F(UserTree, ScansStopAtTheCap) {
    std::string text = "pest@annoy.example\n" + std::string(65536, '\0') + "\n";
    // The '#' filler ends at cap - 2. The LF then takes offset cap - 2 and the '*' offset cap - 1,
    // the last byte a scanner may read, so "@example.com" lies beyond the cap.
    text.resize(QV_USER_LIST_CAP - 2, '#');
    text += "\n*@example.com\nlate@annoy.example\n";  // the cap falls after the '*'
    const std::string path = put("from_blacklist.lst", text);
    // Extends the file to eight times the cap with a hole, which takes almost no disk space but
    // would still cost the full length to read.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(QV_USER_LIST_CAP) * 8), 0);
    const std::string capped = "[" + path + "] is larger than " +
                               std::to_string(QV_USER_LIST_CAP) + " bytes: the rest is ignored";
    const auto wildcard = [](const char *entry, const char *value) {
        return __wildcardmatch(entry, value);
    };
    struct Case {
        const char *what;
        // Wraps the three scanners in one signature, so that they go through identical checks.
        std::function<bool(const char *)> scan;
    };
    const Case cases[] = {
        {"first scanner",
         [&](const char *v) {
             return __file_contains_line_in(&tree, "from_blacklist.lst", v, wildcard);
         }},
        {"second scanner",
         [&](const char *v) {
             return list_file_contains_line_in(&tree, "from_blacklist.lst", v, wildcard);
         }},
        {"subject scanner",
         [&](const char *v) {
             return qv_file_contains_line_in(&tree, "from_blacklist.lst", v, wildcard);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_TRUE(c.scan("pest@annoy.example"));
        // The entry is found before the cap is reached, so there is nothing to report about the
        // ignored rest.
        EXPECT_TRUE(log.at(3).empty()) << log.dump();
        for (const char *value : {"late@annoy.example", "anyone@example.com"}) {
            // Every miss reads up to the cap and logs once, so the capture is emptied to count one
            // message for each lookup.
            log.clear();
            const unsigned long long before = qvtest::bytes_read_so_far();
            EXPECT_FALSE(c.scan(value)) << value;
            // Measures what was actually read: at most the cap plus 65536 bytes of allowance,
            // however long the file is.
            EXPECT_LE(qvtest::bytes_read_so_far() - before, QV_USER_LIST_CAP + 65536);
            EXPECT_EQ(log.messages(3), std::vector<std::string>{capped});
        }
    }
    LogCapture log;
    iterated_in.clear();
    EXPECT_TRUE(hf_iterate_file_in(&tree, "from_blacklist.lst", remember_in));
    ASSERT_FALSE(iterated_in.empty());
    EXPECT_EQ(iterated_in.front(), "pest@annoy.example");
    // The last line handed over must not be the '*' cut off at the cap; the iterator drops the
    // incomplete line just as the scanners do.
    EXPECT_NE(iterated_in.back(), "*");
    EXPECT_EQ(log.messages(3), std::vector<std::string>{capped});
}

// The editors take a user's list whole or not at all: one over the cap is refused, and one whose
// lock the user holds is waited for a bounded time only. Either way the list stays as it was.
TEST_F(UserTree, EditorsRefuseWhatTheyCannotTakeWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hold a lock as the user";
    root.open_up();
    // The filler alone reaches the cap and the entry follows it. An editor that worked from a
    // capped read would lose that entry when it wrote the list back.
    std::string large(QV_USER_LIST_CAP, '#');
    large += "\nx@example.com\n";
    put("from_blacklist.lst", large);
    EXPECT_STREQ(hf_add_entry_in(&tree, "from_blacklist.lst", "y@example.com", nullptr,
                                 __wildcardmatch, false),
                 QV_EDIT_TOO_LARGE);
    EXPECT_STREQ(hf_del_entry_in(&tree, "from_blacklist.lst", "x@example.com", false, strcasecmp),
                 QV_EDIT_TOO_LARGE);
    EXPECT_EQ(qvtest::read_file(file("from_blacklist.lst")), large);

    put("from_whitelist.lst", "a@example.com\n");
    // Created in advance and owned by the user, so that the holder, which runs with the user's
    // ids, can lock it.
    const std::string lock_file = put("from_whitelist.lst.hflock", "");
    // Must stay in scope until the child has finished, because the lock has to be held during both
    // edits.
    const qvtest::UserLockHolder holder(kAlice, kAlice, {lock_file});
    // Without the lock both edits would simply succeed and the test would say nothing about
    // waiting.
    ASSERT_TRUE(holder.holding());
    // A wait without a bound would never end: the child is stopped after a minute then.
    const int status = qvtest::run_in_child([&] {
        alarm(60);
        qvtest::CountedLockPauses pauses;
        EXPECT_STREQ(hf_add_entry_in(&tree, "from_whitelist.lst", "b@example.com", nullptr,
                                     __wildcardmatch, false),
                     QV_EDIT_LOCKED);
        // The bound is checked by adding up the pauses the editor asks for instead of by the
        // clock, so a slow machine does not change the result.
        EXPECT_EQ(pauses.total_ms(), QV_USER_EDIT_LOCK_WAIT_MS);
        // Starts the sum at zero again, so the second edit is held to the full bound by itself.
        pauses.reset();
        EXPECT_STREQ(hf_del_entry_in(&tree, "from_whitelist.lst", "a@example.com", false,
                                     strcasecmp),
                     QV_EDIT_LOCKED);
        EXPECT_EQ(pauses.total_ms(), QV_USER_EDIT_LOCK_WAIT_MS);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qvtest::read_file(file("from_whitelist.lst")), "a@example.com\n");
}

// Whatever Alice plants in her tree, the functions that root and the service account run there
// never read, write, create or wait through it: a link to a file only root may read, a hard link
// to it, a named pipe, a file of another owner, links and pipes named like the lock file, and
// her whole tree replaced by a link.
TEST_F(UserTree, PlantedFilesAreNeverFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of other owners";
    const std::string secret = root.write("/etc/quorvane/secret.lst", "hidden@example.com\n", 0600);
    // Nothing exists at this path. An open with `O_CREAT` that followed the planted link would
    // create it, which the check after each case would notice.
    const std::string elsewhere = root.path("/etc/created-through-a-link");
    const std::string list = file("from_whitelist.lst");
    const std::string lock = list + ".hflock";
    struct Case {
        const char *name;
        std::function<void()> plant;
        // Null means that the edit succeeds, as it does for the pipe in the list's place.
        const char *added;      // the result of adding an entry
        bool listed_after;      // the list holds the added entry afterwards
    };
    // A hard link is the same inode as the root-only list, so `lstat` shows a regular file; only
    // its owner or link count sets it apart from the user's own. The list of another user is an
    // ordinary, readable file with the wrong owner.
    const Case cases[] = {
        {"link to a root-only list", [&] { ASSERT_EQ(symlink(secret.c_str(), list.c_str()), 0); },
         "Error opening file", false},
        {"hard link to a root-only list", [&] { ASSERT_EQ(link(secret.c_str(), list.c_str()), 0); },
         "Error opening file", false},
        {"list of another user",
         [&] {
             put("from_whitelist.lst", "hidden@example.com\n");
             ASSERT_EQ(chown(list.c_str(), kAlice + 1, kAlice + 1), 0);
         },
         "Error opening file", false},
        // A pipe is no list: it holds nothing, and the edit puts a list in its place.
        {"named pipe as the list", [&] { ASSERT_EQ(mkfifo(list.c_str(), 0666), 0); }, nullptr,
         true},
        {"link as the lock file",
         [&] { ASSERT_EQ(symlink(elsewhere.c_str(), lock.c_str()), 0); }, "Error opening file",
         false},
        {"named pipe as the lock file", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0); },
         "Error opening file", false},
        {"hard link as the lock file", [&] { ASSERT_EQ(link(secret.c_str(), lock.c_str()), 0); },
         "Error opening file", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The tree is rebuilt for each case, since a lock file or list left by the previous one
        // would be in the way of the next.
        std::filesystem::remove_all(tree_dir);
        root.mkdirs("/home/alice/quorvane");
        c.plant();
        const int status = qvtest::run_in_child([&] {
            alarm(10);  // anything that waits on a pipe ends the child here
            LogCapture log;
            // The child keeps root's identity, for which mode 0600 is no obstacle. These lookups
            // therefore come back empty because of the functions' own checks and not because of
            // file permissions.
            EXPECT_FALSE(__file_contains_line_in(&tree, "from_whitelist.lst", "hidden@example.com",
                                                 strcasecmp));
            EXPECT_FALSE(list_file_contains_line_in(&tree, "from_whitelist.lst",
                                                    "hidden@example.com", strcasecmp));
            EXPECT_FALSE(qv_file_contains_line_in(&tree, "from_whitelist.lst", "hidden@example.com",
                                                  qv_matches));
            EXPECT_EQ(hf_file_to_list_in(&tree, "from_whitelist.lst"), nullptr);
            EXPECT_STREQ(hf_add_entry_in(&tree, "from_whitelist.lst", "new@example.com", nullptr,
                                         strcasecmp, false),
                         c.added);
        });
        EXPECT_EQ(status, 0);
        // Checked after every case: the root-only list must keep its bytes whether it was planted
        // as the list or as the lock file.
        EXPECT_EQ(qvtest::read_file(secret), "hidden@example.com\n");
        EXPECT_FALSE(exists(elsewhere));
        EXPECT_EQ(__file_contains_line_in(&tree, "from_whitelist.lst", "new@example.com",
                                          strcasecmp),
                  c.listed_after);
    }

    // Her whole tree replaced by a link to the administrator's: nothing is read or written there.
    std::filesystem::remove_all(tree_dir);
    // This list really holds the entry looked up below, so following the link would turn the
    // lookup into a hit and let the edits change the file.
    root.write("/etc/quorvane/from_whitelist.lst", "hidden@example.com\n");
    ASSERT_EQ(symlink(root.path("/etc/quorvane").c_str(), tree_dir.c_str()), 0);
    LogCapture log;
    EXPECT_FALSE(__file_contains_line_in(&tree, "from_whitelist.lst", "hidden@example.com",
                                         strcasecmp));
    EXPECT_STREQ(hf_add_entry_in(&tree, "from_whitelist.lst", "new@example.com", nullptr,
                                 strcasecmp, false),
                 "Error opening file");
    // Deleting from an absent list counts as success, but a tree directory that is a link has to
    // be an error.
    EXPECT_STREQ(hf_del_entry_in(&tree, "from_whitelist.lst", "hidden@example.com", false,
                                 strcasecmp),
                 "Error opening file");
    EXPECT_EQ(qvtest::read_file(root.path("/etc/quorvane/from_whitelist.lst")),
              "hidden@example.com\n");
    EXPECT_FALSE(exists(root.path("/etc/quorvane/from_whitelist.lst.hflock")));
    // A user without a tree is passed over silently, whereas a tree replaced by a link leaves a
    // message at level 3.
    EXPECT_FALSE(log.at(3).empty());
}

// An edit whose result could not keep the list's owner fails and leaves the old list.
TEST_F(UserTree, AnOwnerThatCannotBeKeptFailsTheEdit) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the editor under another account";
    const uid_t service = qvtest::uid_of("quorvane");
    if (service == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs the account quorvane";
    // The service account may write the directory but cannot give a file to Alice.
    root.open_up();
    ASSERT_EQ(chmod(root.path("/home").c_str(), 0755), 0);
    // The service account must be able to pass through the home to reach the tree below it.
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(tree_dir.c_str(), service, static_cast<gid_t>(-1)), 0);
    const std::string before = "a@example.com\n\tnote\n";
    // Mode 0644 lets the service account read the list, so the edit gets past opening and fails
    // only when the replacement cannot be given to the user.
    const std::string path = put("from_whitelist.lst", before, 0644);
    const int status = qvtest::run_in_child(
        [&] {
            LogCapture log;
            EXPECT_STREQ(hf_add_entry_in(&tree, "from_whitelist.lst", "b@example.com", nullptr,
                                         strcasecmp, false),
                         "Error writing file");
            // Deleting replaces the file as adding does, so it fails in the same way; the entry
            // and its note must both survive.
            EXPECT_STREQ(hf_del_entry_in(&tree, "from_whitelist.lst", "a@example.com", false,
                                         strcasecmp),
                         "Error writing file");
            EXPECT_TRUE(log.contains("Failed to keep the owner of [" + path + "]")) << log.dump();
        },
        "quorvane");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qvtest::read_file(path), before);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAlice);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(tree_dir)) {
        names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    // The lock file stays, but the replacement that was given up must have been removed.
    EXPECT_EQ(names, (std::vector<std::string>{"from_whitelist.lst", "from_whitelist.lst.hflock"}));
}

}  // namespace
