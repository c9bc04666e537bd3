// quorvane-dstatus run as a program in a temporary installation root: started by root (and by
// other accounts), it works as the service account on the domain protection database. The
// hosting users are in the account database the program sees (a mount sandbox).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/quorvane-ds-funcs.h"
#include "tests/support/hosting.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::ProgramOptions;
using qvtest::ProgramRun;
using qvtest::TempRoot;

// Starts quorvane-dstatus as a separate program against a temporary installation root and compares
// its exit status, standard output, standard error and database files with exact texts. In the
// Dstatus fixture, home() creates hosting users, sandboxed() runs a body where the account
// database knows them, and run() starts the program. Stored entries are looked at in two ways:
// dump() asks the program, mirror() reads the text file kept beside the database. Tests that
// protect a domain through the program do so inside sandboxed(), because a home is accepted only
// if the password database lists it.
const std::string kUsage =
    "Usage: quorvane-dstatus <options>\n\n"
    "Where options are:\n"
    "    -h <path>    *home* path argument - required for 'add' and 'remove' operations\n"
    "    -a <domain>  request to *add* a domain for protection. Requires -h as well\n"
    "    -d <domain>  request to *delete* a domain from protection stack\n"
    "    -q <domain>  request to *query* a domain to see if it is protected or not\n"
    "    -r           request to remove all domains associated with the given home path\n"
    "    -D           request to *dump* every protected domain with its home path\n"
    "\n";
// This and the two messages below are kept apart from the usage because one command line can earn
// two of them; they are then printed in this order, with the usage last.
const std::string kOnlyOne = "You must specify one and only one operation.\n";
const std::string kAddNeedsHome = "Add operations require that you specify the -h flag as well\n";
const std::string kRemoveNeedsHome =
    "Remove operations require that you specify the -h flag as well\n";
// The refusal of a home, for the reason given.
std::string refused(const std::string &home, const std::string &reason) {
    // The reason fills the middle of a fixed sentence: for /tmp and "belongs to root" the line
    // begins "Invalid home path [/tmp]: it belongs to root; only a hosting user's own home
    // directory".
    return "Invalid home path [" + home + "]: it " + reason +
           "; only a hosting user's own home directory, as the password database has it, can "
           "protect a domain\n";
}

// Holds the installation root and the users made so far. Each test starts without a database; the
// program creates it on the first successful add.
class Dstatus : public testing::Test {
protected:
    void SetUp() override {
        root.open_up();
        const std::string db = root.mkdirs("/etc/quorvane/db");
        // The program works as quorvane, so that account needs to own the directory in which it
        // creates the database, the text file and the lock. A group of -1 leaves the group as it
        // is.
        ASSERT_EQ(chown(db.c_str(), qvtest::uid_of("quorvane"), static_cast<gid_t>(-1)), 0);
        accounts = root.mkdirs("/accounts");
    }

    // Runs the program once and returns its status and both output streams. Without a user it is
    // started by the account running the tests.
    ProgramRun run(const std::vector<std::string> &args, const char *user = nullptr,
                   std::vector<std::string> env = {}) {
        ProgramOptions options;
        options.user = user;
        options.env = {qvtest::kNoLeakCheck, "VERBOSEDEBUG"};
        // The caller's entries follow the defaults, so VERBOSEDEBUG=1 comes after the bare entry
        // of that name. Most tests compare standard error exactly and need it free of debug lines.
        options.env.insert(options.env.end(), env.begin(), env.end());
        const ProgramRun result = qvtest::run_program("quorvane-dstatus", args, options);
        if (syslog_ != nullptr) syslog_->take();
        return result;
    }

    // A hosting user's home (mode 0711), owned by a user of its own, whom the account database
    // inside sandboxed() knows.
    std::string home(const std::string &name) {
        // Each user gets the next ID, starting at 4242, so no two homes in a test share an owner.
        users.push_back(qvtest::make_hosting_user(root, name, next_uid++, 0711));
        // Writes the account database again with the users made so far, so a home created while
        // the sandbox is already running is known to the next program started.
        qvtest::account_database(accounts, users);
        return users.back().home;
    }

    // Runs `body` where the account database knows the users (those made inside it too); each
    // run takes the programs' syslog lines as it ends, so that the socket never fills up.
    void sandboxed(const std::function<void()> &body) {
        // The account database is written here too, so homes made before the sandbox, or none at
        // all, are covered as well.
        QV_RUN_IN_MOUNT_SANDBOX(qvtest::account_database(accounts, users),
                                [&](qvtest::Syslog &syslog) {
                                    // Lets run() find the socket it has to empty; outside the
                                    // sandbox the pointer is null and run() skips that step.
                                    syslog_ = &syslog;
                                    body();
                                });
    }

    // The database's entries as the program's own dump prints them.
    std::string dump() { return run({"-D"}).out; }
    // Distinguishes a file that was never written, "<missing>", from one that is empty because its
    // last entry was removed. Tests rely on that difference to show that a refused command wrote
    // nothing.
    std::string mirror() {
        struct stat st {};
        const std::string path = root.path("/etc/quorvane/db/domain_list");
        return lstat(path.c_str(), &st) == 0 ? qvtest::read_file(path) : "<missing>";
    }

    TempRoot root;
    std::string accounts;
    // Grows with each call of home(), and the whole list goes into the account database each time.
    std::vector<qvtest::HostingUser> users;
    uid_t next_uid = 4242;
    qvtest::Syslog *syslog_ = nullptr;  // inside sandboxed()
};

TEST_F(Dstatus, CommandLineErrorsEndWithTheUsageAndStatusZero) {
    // A valid home, so that the rows using it fail for the reason they name. No sandbox is needed:
    // these commands are refused before the home's owner matters.
    const std::string alice = home("alice");
    // The lines on unknown letters and missing arguments start with the program's path as it was
    // run, so the expected text needs the same path.
    const std::string program = qvtest::program_path("quorvane-dstatus");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    };
    // The order of operations shows in the messages: -r then -D is told only that one operation is
    // allowed, while -D then -r also gets the complaint about the missing home. An empty argument
    // to -a still counts as an operation and fails as a domain. The unknown letter stops the
    // command even though a complete query follows it.
    const Case cases[] = {
        {"nothing", {}, kOnlyOne},
        {"add without home", {"-a", "example.com"}, kAddNeedsHome},
        {"remove without home", {"-r"}, kRemoveNeedsHome},
        {"two domains", {"-a", "one.example", "-d", "two.example", "-h", alice}, kOnlyOne},
        {"two domains, add without home", {"-a", "one.example", "-d", "two.example"},
         kOnlyOne + kAddNeedsHome},
        {"remove then dump", {"-r", "-D"}, kOnlyOne},
        {"dump then remove without home", {"-D", "-r"}, kOnlyOne + kRemoveNeedsHome},
        {"empty domain counts as the operation", {"-a", "", "-h", alice}, "Invalid domain argument\n"},
        {"not a domain", {"-q", "not_a_domain"}, "Invalid domain argument\n"},
        {"an address", {"-d", "user@example.com"}, "Invalid domain argument\n"},
        {"home alone", {"-h", alice}, kOnlyOne},
        {"unknown letter beside a valid command",
         {"-x", "-q", "example.com"},
         program + ": invalid option -- 'x'\nUnrecognized option: -x\n"},
        {"missing argument", {"-q"}, program + ": option requires an argument -- 'q'\n" + kOnlyOne},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = run(c.args);
        EXPECT_EQ(result.status, 0);
        // Even a row that contains a complete query prints no result.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err + kUsage);
    }
    // Neither the text file nor the database below may exist: a command line with an error in it
    // must not touch the store.
    EXPECT_EQ(mirror(), "<missing>");
    struct stat st {};
    EXPECT_NE(stat(root.path("/etc/quorvane/db/domain_list.db").c_str(), &st), 0);
}

TEST_F(Dstatus, ProtectQueryListAndRemove) {
    sandboxed([&] {
        // The capital letter is deliberate: domains are folded to lower case, but the home path
        // has to come back with its case unchanged.
        const std::string alice = home("Alice");
        const std::string bob = home("bob");
        struct Step {
            std::vector<std::string> args;
            std::string out;
        };
        // The steps build on each other and must stay in this order. Example.COM is stored as
        // example.com, so the query and the removal find it in other spellings. The dump is sorted
        // by domain, which puts bob.example first although it was added second. Removing a domain
        // that was never protected is silent and succeeds.
        const Step steps[] = {
            {{"-D"}, ""},  // no database yet
            {{"-a", "Example.COM", "-h", alice}, ""},
            {{"-h", bob, "-a", "bob.example"}, ""},
            {{"-q", "EXAMPLE.com"}, alice + "\n"},
            {{"-q", "other.example"}, ""},
            {{"-D"}, "bob.example: " + bob + "\nexample.com: " + alice + "\n"},
            {{"-d", "Example.com"}, ""},
            {{"-d", "never.example"}, ""},
            {{"-q", "example.com"}, ""},
            {{"-D"}, "bob.example: " + bob + "\n"},
        };
        for (const Step &step : steps) {
            // Names the step by its first two arguments; -D stands alone, hence the check of the
            // size.
            SCOPED_TRACE(step.args[0] + " " + (step.args.size() > 1 ? step.args[1] : ""));
            const ProgramRun result = run(step.args);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, step.out);
        }
        // The text file has no blank after the colon, unlike the dump, and the removed domain is
        // gone from it as well.
        EXPECT_EQ(mirror(), "bob.example:" + bob + "\n");
        // The files belong to the service account the program works as.
        struct stat st {};
        ASSERT_EQ(stat(root.path("/etc/quorvane/db/domain_list.db").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, qvtest::uid_of("quorvane"));
        // The mask keeps the set-ID and sticky bits in the comparison along with the permissions.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    });
}

TEST_F(Dstatus, RemovingAHomeWorksAfterTheHomeIsGone) {
    sandboxed([&] {
        const std::string alice = home("alice");
        // The path of this home is the beginning of alice's. A removal that compared only part of
        // the path could take three.example along with alice's domains.
        const std::string al = home("al");
        for (const char *domain : {"one.example", "two.example"}) {
            ASSERT_EQ(run({"-a", domain, "-h", alice}).status, 0);
        }
        ASSERT_EQ(run({"-a", "three.example", "-h", al}).status, 0);

        // A home that protects no domain is not an error for -r: status 0 and no output.
        ProgramRun result = run({"-r", "-h", root.path("/home/nobody")});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out + result.err, "");

        // From here on the directory is missing, yet the two entries are still stored. Adding
        // would refuse such a home, but removing has to work with the path alone.
        std::filesystem::remove_all(alice);
        EXPECT_EQ(run({"-q", "one.example"}).out, "");  // a gone home protects nothing
        result = run({"-r", "-h", alice});
        EXPECT_EQ(result.status, 0) << result.err;
        // Both of alice's domains went with one command, and the other home's entry is untouched
        // in the database and in the text file.
        EXPECT_EQ(dump(), "three.example: " + al + "\n");
        EXPECT_EQ(mirror(), "three.example:" + al + "\n");
    });
}

// Only a hosting user's own home, as the password database has it, protects a domain; it is
// stored in its normal form, however it was spelled.
TEST_F(Dstatus, ProtectingNeedsAHostingUsersOwnHome) {
    // Alice and bob get the IDs 4242 and 4243, so 4300, used below, stays unknown to the account
    // database.
    const std::string alice = home("alice");
    const std::string bob = home("bob");
    ASSERT_EQ(symlink(alice.c_str(), root.path("/home/link").c_str()), 0);
    root.write("/home/file", "x");
    // This directory and the next two exist and are real directories, so the owner is the sole
    // reason to refuse them: the service account, a system account and an ID without an account.
    const std::string services = root.mkdirs("/var/lib/services");
    ASSERT_EQ(chown(services.c_str(), qvtest::uid_of("quorvane"), 0), 0);
    const std::string systems = root.mkdirs("/var/lib/systems");
    ASSERT_EQ(chown(systems.c_str(), qvtest::uid_of("mailnull"), 0), 0);
    const std::string unknown = root.mkdirs("/home/carol");
    ASSERT_EQ(chown(unknown.c_str(), 4300, 4300), 0);
    const std::string mailnull = std::to_string(qvtest::uid_of("mailnull"));
    struct Case {
        std::string home;
        std::string reason;
    };
    // With a slash at the end a path lookup would follow the link, so that spelling gets a row of
    // its own. Alice's home followed by /.. is judged as the directory it leads to, which root
    // owns. The last row shows that the right owner is not enough: the directory belongs to alice,
    // but it is not the home listed for her.
    const Case cases[] = {
        {"home/alice", "is not an absolute path"},
        {root.path("/home/missing"), "does not exist"},
        {root.path("/home/link"), "is a symbolic link"},
        {root.path("/home/link/"), "is a symbolic link"},
        {root.path("/home/file"), "is not a directory"},
        {"/tmp", "belongs to root"},
        {root.path("/etc"), "belongs to root"},
        {alice + "/..", "belongs to root"},
        {services, "belongs to the service account"},
        {systems, "belongs to the system account " + mailnull},
        {unknown, "belongs to the user ID 4300, unknown to the password database"},
        {alice + "/quorvane",
         "is not the home of its owner alice in the password database (" + alice + ")"},
    };
    sandboxed([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.home);
            const ProgramRun result = run({"-a", "example.com", "-h", c.home});
            // A refused home is a failed operation and ends with 1, unlike the command line
            // errors, which end with 0.
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, refused(c.home, c.reason));
        }
        // After the refusals there is still no entry, and the text file was not even created.
        EXPECT_EQ(dump(), "");
        EXPECT_EQ(mirror(), "<missing>");
        const struct {
            const char *domain;
            std::string home;
            std::string stored;
        } spellings[] = {
            {"a.example", alice + "/", alice},
            {"b.example", root.dir() + "//home//alice/./", alice},
            {"c.example", alice + "/../bob", bob},
            {"d.example", alice + "/quorvane/..", alice},
        };
        for (const auto &spelling : spellings) {
            SCOPED_TRACE(spelling.home);
            const ProgramRun result = run({"-a", spelling.domain, "-h", spelling.home});
            EXPECT_EQ(result.status, 0) << result.err;
            // Reads the entry back through a second run, so the comparison is with what was stored
            // and not with what the first run was given.
            EXPECT_EQ(run({"-q", spelling.domain}).out, spelling.stored + "\n");
        }
        EXPECT_EQ(mirror(), "a.example:" + alice + "\nb.example:" + alice + "\nc.example:" + bob +
                                "\nd.example:" + alice + "\n");
    });
}

// The service account writes the database and may plant escape sequences in its homes and
// domains: -q and -D print every control character of them as '?', and nothing else changes
// (a home given to -r is still compared with the stored bytes).
TEST_F(Dstatus, QueryAndDumpPrintControlCharactersAsQuestionMarks) {
    // Holds an escape, a delete, a byte of value 1 and a tab, followed by the two bytes of a UTF-8
    // letter.
    const std::string home = root.mkdirs("/home/al\x1b[2Jice\x7f\x01\t\xc3\xa9", 0711);
    // The expected form has one question mark per control character: one after "al", three after
    // "ice". The bytes \xc3\xa9 are not control characters and stay.
    const std::string shown = root.path("/home/al?[2Jice???\xc3\xa9");
    const std::string planted = "evil\x1b]0;owned\x07\x1b[8m.example";
    // The entries are stored by calling protectDomain() directly as the service account, because
    // the program's own -a accepts only a hosting user's home. A null return means success; a
    // failed assertion in the child shows in the status compared here.
    ASSERT_EQ(qvtest::run_in_child(
                  [&] {
                      for (const std::string &domain : {std::string("ctl.example"), planted}) {
                          ASSERT_EQ(protectDomain(domain.c_str(), home.c_str(), true), nullptr);
                      }
                  },
                  "quorvane"),
              0);
    ProgramRun result = run({"-q", "ctl.example"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, shown + "\n");
    result = run({"-D"});
    EXPECT_EQ(result.status, 0) << result.err;
    // In the planted domain the bell and the escape next to each other become two question marks.
    EXPECT_EQ(result.out,
              "ctl.example: " + shown + "\nevil?]0;owned??[8m.example: " + shown + "\n");
    // The home is passed with its original bytes. The printed form with question marks would not
    // match the stored entries.
    result = run({"-r", "-h", home});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(dump(), "");
    // Empty but present: the entries were removed and the text file was written again.
    EXPECT_EQ(mirror(), "");
}

// Started by root, the program is the service account for good before it reads the database:
// while a writer holds the database's lock, the waiting reader shows its identity.
TEST_F(Dstatus, ReadsTheDatabaseAsTheServiceAccountForGood) {
    // The domain is added first, so that the reader held up at the lock has an answer to give once
    // it gets through.
    const std::string alice = home("alice");
    const std::string lock = root.path("/etc/quorvane/db/.domain_list.lock");
    sandboxed([&] {
        ASSERT_EQ(run({"-a", "example.com", "-h", alice}).status, 0);
        const qvtest::LockWaiter reader =
            qvtest::waiter_for_lock(lock, [&] { return run({"-q", "example.com"}); });
        EXPECT_EQ(reader.holders, 1u);
        // Looks at the identity of the waiting process, that is, after the change of account and
        // before the read. The raw text is printed if the check fails.
        EXPECT_TRUE(qvtest::is_account_for_good(reader.identity, "quorvane"))
            << reader.identity.raw;
        // The wait must not cost the answer: the query still finds the entry.
        EXPECT_EQ(reader.run.out, alice + "\n");
    });
}

TEST_F(Dstatus, OperationFailuresReachStandardErrorWithStatusOne) {
    sandboxed([&] {
        const std::string alice = home("alice");
        // A symbolic link in place of the lock file keeps the program from taking the lock, and it
        // reports this in the same words as a lock held by another process. The home is valid, so
        // the add gets past that check and fails at the lock.
        ASSERT_EQ(symlink(root.path("/elsewhere").c_str(),
                          root.path("/etc/quorvane/db/.domain_list.lock").c_str()),
                  0);
        ProgramRun result = run({"-a", "example.com", "-h", alice});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "Error saving protection status: database file is locked by another process. "
                  "Please try again later\n");
        // Removal takes the same lock; only the beginning of the message differs.
        result = run({"-d", "example.com"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "Failed to remove domain protection: database file is locked by another process. "
                  "Please try again later\n");
    });
}

// A damaged database is reported as what failed: the database could not be opened or read.
TEST_F(Dstatus, ADamagedDatabaseIsReportedAsSuch) {
    sandboxed([&] {
        const std::string alice = home("alice");
        const std::string db = root.path("/etc/quorvane/db/domain_list.db");
        // Protecting a domain reports that the database could not be opened, while removing a home
        // reports that it could not be read. The rows below pair each command with its own text.
        const std::string unopened =
            "Error saving protection status: the domain database could not be opened. Please check "
            "your mail log for further details\n";
        const std::string unread =
            "Failed to remove domain protection: the domain database could not be read. Please check "
            "your mail log for further details\n";
        // Two thousand entries for one home, so that the damage can lie part of the way through
        // and a removal meets readable records too. Each value ends in a zero byte that belongs to
        // the data.
        std::vector<std::pair<std::string, std::string>> records;
        for (int i = 0; i < 2000; ++i) {
            records.emplace_back("d" + std::to_string(i) + ".example", alice + std::string(1, '\0'));
        }
        struct Case {
            const char *name;
            std::function<void()> damage;
            std::vector<std::string> args;
            std::string err;
        };
        const Case cases[] = {
            {"not a database, protect", [&] { qvtest::write_file(db, "this is not a database"); },
             {"-a", "example.com", "-h", alice}, unopened},
            {"not a database, remove a home", [&] { qvtest::write_file(db, "this is not a database"); },
             {"-r", "-h", alice}, unread},
            {"damaged part of the way, remove a home",
             [&] { qvtest::write_damaged_db(db, records); }, {"-r", "-h", alice}, unread},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // Done anew for each row, as the rows share one database path.
            c.damage();
            // The damage is written by the account running the tests. Handing the file to the
            // service account makes the damage, not the file's ownership, the cause of the
            // failure.
            ASSERT_EQ(chown(db.c_str(), qvtest::uid_of("quorvane"), static_cast<gid_t>(-1)), 0);
            // Kept for the last check of the loop: a command that fails must leave the damaged
            // file exactly as it found it.
            const std::string before = qvtest::read_file(db);
            const ProgramRun result = run(c.args);
            EXPECT_EQ(result.status, 1);
            // The database library writes its own lines about the damage before the program's.
            ASSERT_GE(result.err.size(), c.err.size());
            // Compares the end of the output only. The size check before it keeps the subtraction
            // from wrapping around when the output is shorter than the message.
            EXPECT_EQ(result.err.substr(result.err.size() - c.err.size()), c.err) << result.err;
            const size_t line_start = result.err.size() - c.err.size();
            // The message has to begin a line of its own: either nothing precedes it or the
            // character before it is a line break.
            EXPECT_TRUE(line_start == 0 || result.err[line_start - 1] == '\n') << result.err;
            EXPECT_EQ(qvtest::read_file(db), before);
        }
    });
}

TEST_F(Dstatus, RunsOnlyAsRootOrTheServiceAccount) {
    sandboxed([&] {
        const std::string alice = home("alice");
        // Started directly as the service account, the program can both add and query, just as
        // when root starts it.
        ProgramRun result = run({"-a", "example.com", "-h", alice}, "quorvane");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(run({"-q", "example.com"}, "quorvane").out, alice + "\n");

        // Another account gets status 1 and no answer, although the domain is protected and has a
        // home to print.
        result = run({"-q", "example.com"}, "mailnull");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");  // logged to syslog only
        result = run({"-d", "example.com"}, "mailnull", {"VERBOSEDEBUG=1"});
        EXPECT_EQ(result.status, 1);
        // Searched for and not compared as a whole, since other debug lines may surround it.
        EXPECT_NE(result.err.find("ERROR main(): failed to set run time user quorvane\n"),
                  std::string::npos)
            << result.err;
        // The entry is still there, so the removal tried by the other account had no effect.
        EXPECT_EQ(run({"-q", "example.com"}).out, alice + "\n");
    });
}

TEST_F(Dstatus, DebugLinesGoToStandardErrorCutTo254Characters) {
    sandboxed([&] {
        // The text before the path is 56 characters long, so with 250 more for the name alone the
        // line is well past the limit and has to be cut.
        const std::string deep = home(std::string(250, 'd'));
        ASSERT_EQ(run({"-a", "example.com", "-h", deep}).status, 0);
        const ProgramRun result = run({"-q", "example.com"}, nullptr, {"VERBOSEDEBUG=1"});
        EXPECT_EQ(result.status, 0);
        // The limit concerns debug lines; the answer on standard output is printed in full.
        EXPECT_EQ(result.out, deep + "\n");
        const size_t fetched = result.err.find("DEBUG isDomainProtected(): fetched databuffer value of [");
        ASSERT_NE(fetched, std::string::npos) << result.err;
        const size_t line_start = result.err.rfind('\n', fetched) + 1;  // npos + 1 is 0
        // Exactly 254 characters without the line break: the line was cut at the limit and still
        // properly ended.
        EXPECT_EQ(result.err.find('\n', fetched) - line_start, 254u);
        size_t start = 0;
        // Holds the other lines of the run to the same limit. The search for a line break also
        // fails if the output ends in the middle of a line.
        while (start < result.err.size()) {
            const size_t end = result.err.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            EXPECT_LE(end - start, 254u);
            start = end + 1;
        }
    });
}

}  // namespace
