#include "engine/quorvane-ds-funcs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "library/hf_dbfile.h"
#include "library/hf_fd.h"
#include "library/hf_lock.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

constexpr const char kDb[] = "/etc/quorvane/db/domain_list.db";
constexpr const char kMirror[] = "/etc/quorvane/db/domain_list";
constexpr const char kLock[] = "/etc/quorvane/db/.domain_list.lock";

std::string text_of(const char *text) {
    std::string copy = text != nullptr ? text : "(null)";
    return copy;
}

std::string take(char *text) {
    hf_unique_malloc<char> owned(text);
    return text != nullptr ? std::string(text) : std::string("(null)");
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class DomainDatabase : public testing::Test {
protected:
    void SetUp() override { root.mkdirs("/etc/quorvane/db"); }

    // A home directory that exists.
    std::string home(const std::string &name) { return root.mkdirs("/home/" + name); }

    // Every record of the database with its exact bytes (key and value with their NULs).
    std::map<std::string, std::string> database() {
        std::map<std::string, std::string> records;
        hf_dbf *handle = hf_dbf_init(root.path(kDb).c_str());
        handle->flags = DB_RDONLY;
        if (hf_dbf_open(handle)) {
            hf_dbf_walk(handle, [&](std::string_view key, std::string_view value) {
                records.emplace(key, value);
                return true;
            });
        }
        hf_dbf_destroy(&handle);
        return records;
    }

    std::string mirror() {
        struct stat st {};
        return lstat(root.path(kMirror).c_str(), &st) == 0 ? root.read(kMirror) : "<missing>";
    }

    static std::string stored(const std::string &text) { return text + std::string(1, '\0'); }

    TempRoot root;
    LogCapture log;
};

TEST_F(DomainDatabase, MixedCaseDomainsAreStoredLowerAndFoundInAnyCase) {
    const std::string alice = home("alice");
    EXPECT_EQ(protectDomain("Example.COM", alice.c_str(), true), nullptr) << log.dump();
    EXPECT_EQ(database(), (std::map<std::string, std::string>{{stored("example.com"), stored(alice)}}));
    EXPECT_EQ(mirror(), "example.com:" + alice + "\n");
    for (const char *asked : {"example.com", "EXAMPLE.COM", "eXample.Com"}) {
        EXPECT_EQ(take(isDomainProtected(asked)), alice) << asked;
    }
    EXPECT_TRUE(log.contains("fetched databuffer value of [" + alice + "]"));
    EXPECT_EQ(take(isDomainProtected("example.org")), "(null)");
}

// The answers of one request: each distinct domain is read from the database once and its answer
// (a home or none) given again in any letter case, while the writers are never kept waiting
// between the look-ups; once the request's answers go, the database is read again.
TEST_F(DomainDatabase, ARequestKeepsItsAnswersWithoutHoldingTheLock) {
    const std::string first = home("first");
    const std::string second = home("second");
    ASSERT_EQ(protectDomain("kept.example", first.c_str(), true), nullptr);
    // Another process registers, with a bound on its wait for the writers' lock.
    const auto protect_elsewhere = [&](const char *domain) {
        const pid_t writer = fork();
        if (writer == 0) {
            alarm(20);
            _exit(protectDomain(domain, second.c_str(), true) == nullptr ? 0 : 1);
        }
        return wait_for(writer);
    };
    const auto opens = [&] {
        return std::count_if(log.lines().begin(), log.lines().end(), [](const auto &line) {
            return line.text.find("preparing to open") != std::string::npos &&
                   line.text.find("domain_list.db") != std::string::npos;
        });
    };
    log.clear();
    {
        qv_domain_answers answers;
        EXPECT_EQ(take(isDomainProtected("kept.example")), first);
        EXPECT_EQ(take(isDomainProtected("other.example")), "(null)");
        EXPECT_EQ(opens(), 2);
        EXPECT_EQ(protect_elsewhere("kept.example"), 0);
        EXPECT_EQ(protect_elsewhere("other.example"), 0);
        EXPECT_EQ(take(isDomainProtected("KEPT.example")), first);
        EXPECT_EQ(take(isDomainProtected("Other.Example")), "(null)");
        EXPECT_EQ(opens(), 2);
        {
            // A second request's answers stand on their own.
            qv_domain_answers inner;
            EXPECT_EQ(take(isDomainProtected("kept.example")), second);
            EXPECT_EQ(opens(), 3);
        }
        EXPECT_EQ(take(isDomainProtected("kept.example")), first);
        EXPECT_EQ(opens(), 3);
    }
    EXPECT_EQ(take(isDomainProtected("kept.example")), second);
    EXPECT_EQ(take(isDomainProtected("other.example")), second);
    EXPECT_EQ(opens(), 5);
    // Without a request's answers, every look-up reads the database.
    EXPECT_EQ(take(isDomainProtected("kept.example")), second);
    EXPECT_EQ(opens(), 6);
}

TEST_F(DomainDatabase, RegisteringAgainReplacesTheHomeInDatabaseAndMirror) {
    const std::string first = home("first");
    const std::string second = home("second");
    const std::string other = home("other");
    ASSERT_EQ(protectDomain("a.example", first.c_str(), true), nullptr);
    ASSERT_EQ(protectDomain("b.example", other.c_str(), true), nullptr);
    ASSERT_EQ(protectDomain("A.example", second.c_str(), true), nullptr);
    EXPECT_EQ(database(), (std::map<std::string, std::string>{
                              {stored("a.example"), stored(second)},
                              {stored("b.example"), stored(other)}}));
    EXPECT_EQ(mirror(), "b.example:" + other + "\na.example:" + second + "\n");
    EXPECT_EQ(take(isDomainProtected("a.example")), second);
}

TEST_F(DomainDatabase, AHomeThatIsGoneProtectsNothing) {
    const std::string gone = home("gone");
    ASSERT_EQ(protectDomain("gone.example", gone.c_str(), true), nullptr);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    EXPECT_EQ(take(isDomainProtected("gone.example")), "(null)");
    // A file in its place is not a home either.
    root.write("/home/gone", "x");
    EXPECT_EQ(take(isDomainProtected("gone.example")), "(null)");
    EXPECT_EQ(database().size(), 1u);  // the entry itself stays
}

TEST_F(DomainDatabase, LongHomesAreStoredAndReturnedWhole) {
    const std::string part(100, 'h');
    const std::string deep = root.mkdirs("/home/" + part + "/" + part + "/" + part);
    ASSERT_GT(deep.size(), 255u);
    ASSERT_EQ(protectDomain("long.example", deep.c_str(), true), nullptr);
    EXPECT_EQ(take(isDomainProtected("long.example")), deep);
    EXPECT_EQ(database().at(stored("long.example")), stored(deep));
}

TEST_F(DomainDatabase, RemovingADomain) {
    const std::string alice = home("alice");
    // Never registered: nothing changes, not even a missing mirror or database.
    EXPECT_EQ(unprotectDomain("never.example"), nullptr) << log.dump();
    EXPECT_EQ(mirror(), "<missing>");
    EXPECT_TRUE(database().empty());

    ASSERT_EQ(protectDomain("keep.example", alice.c_str(), true), nullptr);
    ASSERT_EQ(protectDomain("drop.example", alice.c_str(), true), nullptr);
    const std::string before = mirror();
    EXPECT_EQ(unprotectDomain("never.example"), nullptr);
    EXPECT_EQ(mirror(), before);

    EXPECT_EQ(unprotectDomain("DROP.example"), nullptr);
    EXPECT_EQ(database(), (std::map<std::string, std::string>{{stored("keep.example"), stored(alice)}}));
    EXPECT_EQ(mirror(), "keep.example:" + alice + "\n");
    EXPECT_EQ(take(isDomainProtected("drop.example")), "(null)");
}

TEST_F(DomainDatabase, RemovingAHomeTakesAllItsDomainsAndNoneOfAPrefixHome) {
    const std::string al = home("al");
    const std::string alice = home("alice");
    ASSERT_EQ(protectDomain("one.example", al.c_str(), true), nullptr);
    ASSERT_EQ(protectDomain("two.example", alice.c_str(), true), nullptr);
    ASSERT_EQ(protectDomain("three.example", al.c_str(), true), nullptr);

    EXPECT_EQ(take(unprotectHome((al + "/").c_str())), "(null)");  // not the same text
    EXPECT_EQ(database().size(), 3u);
    // The home may be gone already: that is when its domains are removed.
    ASSERT_EQ(rmdir(al.c_str()), 0);
    EXPECT_EQ(take(unprotectHome(al.c_str())), "(null)");
    EXPECT_EQ(database(), (std::map<std::string, std::string>{{stored("two.example"), stored(alice)}}));
    EXPECT_EQ(mirror(), "two.example:" + alice + "\n");
    EXPECT_EQ(take(unprotectHome("/home/nobody")), "(null)");
}

TEST_F(DomainDatabase, DumpListsEveryEntryInKeyOrder) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(dumpStatus());  // no database yet
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const std::string b = home("b");
    const std::string a = home("a");
    ASSERT_EQ(protectDomain("zz.example", a.c_str(), true), nullptr);
    ASSERT_EQ(protectDomain("aa.example", b.c_str(), true), nullptr);
    ASSERT_EQ(rmdir(b.c_str()), 0);  // the dump shows what is stored, gone or not
    testing::internal::CaptureStdout();
    EXPECT_TRUE(dumpStatus());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "aa.example: " + b + "\nzz.example: " + a + "\n");

    ASSERT_EQ(unprotectDomain("aa.example"), nullptr);
    ASSERT_EQ(unprotectDomain("zz.example"), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(dumpStatus());  // an empty database
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The mirror keeps the home's letters: a rebuild of the database from it restores the same
// home, so the domain stays protected after the daemon starts again.
TEST_F(DomainDatabase, RebuildFromTheMirrorKeepsMixedCaseHomes) {
    const std::string jane = home("JaneDoe");
    const std::string bob = home("bob");
    ASSERT_EQ(protectDomain("Jane.Example", jane.c_str(), true), nullptr);
    EXPECT_EQ(mirror(), "jane.example:" + jane + "\n");
    // Lines a rebuild passes over sit beside a good one written by hand.
    const std::string by_hand = mirror() + "two:colons:" + bob + "\nno-colon\n\nempty.example:\n" +
                                "bob.example:" + bob + "\r\n";
    root.write(kMirror, by_hand);
    ASSERT_EQ(unlink(root.path(kDb).c_str()), 0);

    EXPECT_TRUE(loadDomainList());
    EXPECT_EQ(database(), (std::map<std::string, std::string>{
                              {stored("bob.example"), stored(bob)},
                              {stored("jane.example"), stored(jane)}}));
    EXPECT_EQ(take(isDomainProtected("jane.example")), jane);
    // The rebuild writes the database only.
    EXPECT_EQ(mirror(), by_hand);

    ASSERT_EQ(unlink(root.path(kMirror).c_str()), 0);
    EXPECT_FALSE(loadDomainList());
}

TEST_F(DomainDatabase, MirrorComparator) {
    struct Case {
        const char *line;
        const char *domain;
        int result;
    };
    const Case cases[] = {
        {"example.com:/home/a", "example.com", 0},
        {"example.com:/home/a:b", "example.com", 0},
        {"Example.com:/home/a", "example.com", 1},   // case-sensitive
        {"example.com:/home/a", "example.co", 1},    // whole domain part
        {"example.co:/home/a", "example.com", 1},
        {"example.com:/home/a", "example.com:/home/a", 1},  // a whole line is never a domain
        {"example.com", "example.com", -1},           // no ':'
        {"", "example.com", -1},
        {"example.com:/home/a", "", -1},
        {nullptr, "example.com", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(domainCmp(c.line, c.domain), c.result)
            << text_of(c.line) << " / " << text_of(c.domain);
    }
}

TEST_F(DomainDatabase, BadArgumentsAreRefused) {
    const std::string alice = home("alice");
    const std::string colon = home("al:ice");
    struct Case {
        const char *domain;
        const char *home;
    };
    const Case cases[] = {
        {"", alice.c_str()},        {nullptr, alice.c_str()}, {"a.example", ""},
        {"a.example", nullptr},     {"a:b.example", alice.c_str()},
        {"a.example", colon.c_str()},  // the mirror line could not be read back
        {"a.example\n", alice.c_str()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(text_of(protectDomain(c.domain, c.home, true)), strerror(EINVAL))
            << text_of(c.domain) << " " << text_of(c.home);
    }
    EXPECT_TRUE(database().empty());
    EXPECT_EQ(mirror(), "<missing>");

    log.clear();
    EXPECT_EQ(text_of(unprotectDomain("")), "Invalid use of function unprotectDomain!");
    EXPECT_EQ(take(unprotectHome(nullptr)), "Invalid use of function unprotectHome!");
    EXPECT_EQ(take(isDomainProtected("")), "(null)");
    EXPECT_EQ(log.messages(3), std::vector<std::string>(3, strerror(EINVAL)));
}

// The writers' lock file cannot be used (here: a link planted in its place): the writers
// report the lock, change nothing, and readers go on reading without a lock.
TEST_F(DomainDatabase, AnUnusableLockStopsWritersButNotReaders) {
    const std::string alice = home("alice");
    ASSERT_EQ(protectDomain("a.example", alice.c_str(), true), nullptr);
    ASSERT_EQ(unlink(root.path(kLock).c_str()), 0);
    const std::string target = root.write("/elsewhere", "untouched");
    ASSERT_EQ(symlink(target.c_str(), root.path(kLock).c_str()), 0);

    EXPECT_EQ(text_of(protectDomain("b.example", alice.c_str(), true)),
              "Error saving protection status: database file is locked by another process. "
              "Please try again later");
    EXPECT_EQ(text_of(unprotectDomain("a.example")),
              "Failed to remove domain protection: database file is locked by another process. "
              "Please try again later");
    EXPECT_EQ(database().size(), 1u);
    EXPECT_EQ(mirror(), "a.example:" + alice + "\n");
    EXPECT_EQ(take(isDomainProtected("a.example")), alice);
    EXPECT_EQ(root.read("/elsewhere"), "untouched");

    // A missing lock file: readers read without it, writers make it.
    ASSERT_EQ(unlink(root.path(kLock).c_str()), 0);
    EXPECT_EQ(take(isDomainProtected("a.example")), alice);
    EXPECT_EQ(protectDomain("b.example", alice.c_str(), true), nullptr);
}

constexpr const char kUnopened[] =
    "Error saving protection status: the domain database could not be opened. Please check your "
    "mail log for further details";
constexpr const char kUnread[] =
    "Failed to remove domain protection: the domain database could not be read. Please check your "
    "mail log for further details";

// A database that cannot be opened is reported as such, not as a lack of memory or an
// input/output error.
TEST_F(DomainDatabase, ADamagedDatabaseIsReported) {
    const std::string alice = home("alice");
    root.write(kDb, "this is not a database");
    EXPECT_EQ(text_of(protectDomain("a.example", alice.c_str(), true)), kUnopened);
    EXPECT_EQ(text_of(unprotectDomain("a.example")),
              "Failed to remove domain protection! Please check your mail log for further details");
    EXPECT_EQ(take(isDomainProtected("a.example")), "(null)");
    EXPECT_EQ(take(unprotectHome(alice.c_str())), kUnread);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dumpStatus());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(mirror(), "<missing>");
}

// A database that opens but cannot be read to its end: removing a home fails before it removes
// any domain, and the listing fails, instead of both passing for the whole content.
TEST_F(DomainDatabase, ADatabaseDamagedPartOfTheWayIsReported) {
    const std::string alice = home("alice");
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < 2000; ++i) {
        records.emplace_back("d" + std::to_string(i) + ".example", stored(alice));
    }
    qvtest::write_damaged_db(root.path(kDb), records);
    const std::string before = root.read(kDb);
    EXPECT_EQ(take(unprotectHome(alice.c_str())), kUnread);
    EXPECT_EQ(root.read(kDb), before);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dumpStatus());
    testing::internal::GetCapturedStdout();
}

// A mirror that cannot be edited fails the change with the list's own text; the removal's result
// is reported too.
TEST_F(DomainDatabase, MirrorFailuresAreReported) {
    const std::string alice = home("alice");
    const std::string target = root.write("/elsewhere", "a.example:/x\n");
    ASSERT_EQ(symlink(target.c_str(), root.path(kMirror).c_str()), 0);
    EXPECT_EQ(text_of(protectDomain("a.example", alice.c_str(), true)), "Error opening file");
    EXPECT_EQ(text_of(unprotectDomain("a.example")), "Error opening file");
    EXPECT_EQ(root.read("/elsewhere"), "a.example:/x\n");
}

// Two processes register different domains at the same time: every one of them is in the
// database and in the mirror afterwards.
TEST_F(DomainDatabase, ConcurrentWritersLoseNothing) {
    const std::string alice = home("alice");
    const std::string bob = home("bob");
    constexpr int kEach = 40;
    std::vector<pid_t> children;
    for (const std::string &owner : {alice, bob}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(60);
            const std::string tag = owner == alice ? "alice" : "bob";
            bool ok = true;
            for (int i = 0; i < kEach; ++i) {
                const std::string domain = tag + std::to_string(i) + ".example";
                ok = protectDomain(domain.c_str(), owner.c_str(), true) == nullptr && ok;
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) EXPECT_EQ(wait_for(pid), 0);

    const std::map<std::string, std::string> records = database();
    EXPECT_EQ(records.size(), 2u * kEach);
    const std::string text = mirror();
    for (int i = 0; i < kEach; ++i) {
        for (const auto &[tag, owner] : {std::pair{"alice", alice}, std::pair{"bob", bob}}) {
            const std::string domain = tag + std::to_string(i) + ".example";
            EXPECT_EQ(records.count(stored(domain)), 1u) << domain;
            EXPECT_NE(text.find(domain + ":" + owner + "\n"), std::string::npos) << domain;
        }
    }
}

// Two processes move one domain between homes over and over: afterwards the database and the
// mirror name the same home.
TEST_F(DomainDatabase, DatabaseAndMirrorNeverDisagree) {
    const std::string homes[] = {home("one"), home("two")};
    std::vector<pid_t> children;
    for (const std::string &owner : homes) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(60);
            bool ok = true;
            for (int i = 0; i < 30; ++i) {
                ok = protectDomain("moving.example", owner.c_str(), true) == nullptr && ok;
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) EXPECT_EQ(wait_for(pid), 0);
    const std::string stored_home = take(isDomainProtected("moving.example"));
    EXPECT_EQ(mirror(), "moving.example:" + stored_home + "\n");
}

// While another process keeps rewriting the database, a lookup of a domain that stays
// registered never misses.
TEST_F(DomainDatabase, ReadersNeverMeetAHalfWrittenDatabase) {
    const std::string alice = home("alice");
    for (int i = 0; i < 200; ++i) {
        const std::string domain = "filler" + std::to_string(i) + ".example";
        ASSERT_EQ(protectDomain(domain.c_str(), alice.c_str(), false), nullptr);
    }
    ASSERT_EQ(protectDomain("stable.example", alice.c_str(), false), nullptr);

    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        alarm(60);
        close(ready[0]);
        bool ok = write(ready[1], "x", 1) == 1;
        // Large entries next to the stable one: its page is split and joined again and again.
        const std::string long_home = alice + std::string(900, '/');
        for (int i = 0; i < 300 && ok; ++i) {
            const std::string domain =
                std::string(i % 2 != 0 ? "stable.example" : "stable.exampl") + std::to_string(i % 20);
            ok = (i / 20) % 2 == 0 ? protectDomain(domain.c_str(), long_home.c_str(), false) == nullptr
                                   : unprotectDomain(domain.c_str()) == nullptr;
        }
        _exit(ok ? 0 : 1);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    // Readers in processes of their own, each counting its misses, until the writer is done.
    constexpr int kReaders = 3;
    int counts[2];
    ASSERT_EQ(pipe2(counts, O_CLOEXEC), 0);
    std::vector<pid_t> readers;
    for (int r = 0; r < kReaders; ++r) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(60);
            int result[2] = {0, 0};  // lookups, misses
            while (kill(writer, 0) == 0) {  // until the test has reaped the writer
                char *found = isDomainProtected("stable.example");
                if (found == nullptr || alice != found) ++result[1];
                free(found);
                ++result[0];
            }
            _exit(write(counts[1], result, sizeof result) == sizeof result ? 0 : 1);
        }
        readers.push_back(pid);
    }
    close(counts[1]);
    EXPECT_EQ(wait_for(writer), 0);
    int lookups = 0;
    int misses = 0;
    for (pid_t pid : readers) {
        int result[2] = {0, 0};
        ASSERT_EQ(read(counts[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
        lookups += result[0];
        misses += result[1];
        EXPECT_EQ(wait_for(pid), 0);
    }
    close(counts[0]);
    EXPECT_EQ(misses, 0) << "of " << lookups << " lookups";
    EXPECT_GT(lookups, kReaders);
}

}  // namespace
