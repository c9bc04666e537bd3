// The rejection text tool run as a program: the files it leaves in the rejections directory, what
// the daemon's reader then finds there, its messages and exit statuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvd-funcs.h"
#include "tests/daemon/ratelimit_rig.h"
#include "tests/support/hosting.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::ProgramRun;
using qvtest::TempRoot;

const char kProgram[] = "quorvane-rejections";

// The command line tests compare standard output with this text whole, so it must match the tool's
// usage to the byte: 59 equals signs, a blank line, then the program's full path.
std::string usage_text() {
    return std::string(59, '=') + "\n\nUsage: " + qvtest::program_path(kProgram) +
           " [options]\n\t-n <rule_name>\n\t-m <message_to_set>\n\t-a (add the message)\n"
           "\t-r (remove the rule message)\n\t-i (initialize the cache from file set)\n";
}

// Each test gets an installation tree of its own, runs the tool on it as a separate process, and
// then looks at the result from the test process, through the directory and through the daemon's
// own loader.
class Rejections : public testing::Test {
protected:
    void SetUp() override {
        service_ = qvtest::uid_of("quorvane");
        // A missing account shows as -1 cast to the unsigned uid_t. The skip comes before the tree
        // is laid out, and a skip in SetUp keeps the test body from running.
        if (geteuid() != 0 || service_ == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "the tool switches to the service account quorvane: needs root";
        }
        // The layout has to provide the rejections directory, because the tool fails when it is
        // missing instead of making it.
        qvtest::lay_out_installed_tree(root);
        dir = root.path("/etc/quorvane/rejections");
    }

    // The options are taken by value, so the variable added here stays with this one run: Callers
    // passes the same options object twice.
    ProgramRun run(const std::vector<std::string> &args, qvtest::ProgramOptions o = {}) {
        o.env.push_back(qvtest::kNoLeakCheck);
        return qvtest::run_program(kProgram, args, o);
    }
    std::string file(const std::string &rule) const { return dir + "/" + rule; }
    bool exists(const std::string &rule) const { return rltest::exists(file(rule)); }
    // The text the daemon would send for the rule (NULL: its own message).
    static std::string daemon_text(const char *rule) {
        // The loader hands over allocated memory, so the text is copied before it is freed. A null
        // result becomes the word NULL, which means a stored text of exactly that word could not
        // be told from no text at all.
        char *text = load_custom_rejection(rule, nullptr);
        std::string out = text != nullptr ? text : "NULL";
        free(text);
        return out;
    }

    TempRoot root;
    std::string dir;
    uid_t service_ = 0;
};

TEST_F(Rejections, AddAndRemoveTexts) {
    struct Step {
        const char *what;
        std::vector<std::string> args;
        std::string text;  // the daemon's text for require_helo afterwards; "NULL": none
    };
    // The steps share one directory and build on each other: "remove" needs the text that "add
    // again" left. The last step must leave a text, since the file is examined after the loop.
    const Step steps[] = {
        {"a text with a line end keeps it", {"-n", "require_helo", "-m", "Say HELO, %IP%.\n", "-a"},
         "Say HELO, %IP%.\n"},
        {"a new text replaces it whole", {"-a", "-n", "require_helo", "-m", "Short"}, "Short"},
        {"an empty text removes it", {"-a", "-n", "require_helo", "-m", ""}, "NULL"},
        {"an empty text without a file changes nothing", {"-a", "-n", "require_helo", "-m", ""},
         "NULL"},
        {"add again", {"-a", "-n", "require_helo", "-m", "Again"}, "Again"},
        {"remove", {"-r", "-n", "require_helo"}, "NULL"},
        {"remove without a file", {"-r", "-n", "require_helo"}, "NULL"},
        {"letters the tool does not know are ignored",
         {"-x", "-a", "-n", "require_helo", "-m", "X"},
         "X"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const ProgramRun r = run(step.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        // The unknown letter may draw a complaint on standard error, so only the other steps
        // require silence there.
        if (step.args[0] != "-x") {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(daemon_text("require_helo"), step.text);
        // Nothing else is left in the directory: no temporary file, no lock file.
        const std::set<std::string> names = rltest::names_in(dir);
        // An empty text has to take the file away, not leave an empty one, so the expected set is
        // empty after it just as after a removal.
        EXPECT_EQ(names, step.text == "NULL" ? std::set<std::string>{}
                                              : std::set<std::string>{"require_helo"});
    }
    // The file is the one left by the last step. The mask 07777 also covers the setuid, setgid and
    // sticky bits, so none of those may be set either.
    struct stat st {};
    ASSERT_EQ(stat(file("require_helo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, service_);
}

// A text is written beside the file and renamed over it: whoever holds the old file (the daemon
// reading it) keeps the old text whole, never a truncated or half-written one.
TEST_F(Rejections, ATextIsReplacedNotRewritten) {
    ASSERT_EQ(run({"-a", "-n", "valid_ptr", "-m", "Old text"}).status, 0);
    // The hard link keeps the first file reachable under a second name. A rename only changes what
    // valid_ptr names, whereas writing in place would show the new text through both names.
    ASSERT_EQ(link(file("valid_ptr").c_str(), (dir + "/held").c_str()), 0);
    ASSERT_EQ(run({"-a", "-n", "valid_ptr", "-m", "New text"}).status, 0);
    EXPECT_EQ(qvtest::read_file(dir + "/held"), "Old text");
    EXPECT_EQ(daemon_text("valid_ptr"), "New text");
}

TEST_F(Rejections, CommandLineErrors) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string err;
    };
    // A repeated option or a second operation gets the usage alone, with no message. The path case
    // matters because a rule's name becomes a file name: joined to the directory, it would lead to
    // control/enabled.
    const Case cases[] = {
        {"no operation", {"-n", "require_helo"}, "Unknown operation\n"},
        {"add without a rule", {"-a", "-m", "x"}, "Add or Remove must specify the rule name\n"},
        {"remove with an empty rule", {"-r", "-n", ""},
         "Add or Remove must specify the rule name\n"},
        {"add without a text", {"-a", "-n", "require_helo"},
         "Add operation must specify the message flag\n"},
        {"an unknown rule", {"-r", "-n", "no_such_rule"}, "unknown rule [no_such_rule]\n"},
        {"a path is no rule", {"-a", "-n", "../control/enabled", "-m", "x"},
         "unknown rule [../control/enabled]\n"},
        {"a name differing in case", {"-r", "-n", "Require_Helo"}, "unknown rule [Require_Helo]\n"},
        {"two operations", {"-a", "-r", "-n", "require_helo", "-m", "x"}, ""},
        {"the same operation twice", {"-r", "-r", "-n", "require_helo"}, ""},
        {"two rules", {"-r", "-n", "require_helo", "-n", "valid_ptr"}, ""},
        {"two texts", {"-a", "-n", "require_helo", "-m", "x", "-m", "y"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, usage_text());
        EXPECT_EQ(rltest::names_in(dir), std::set<std::string>{});
    }
    EXPECT_FALSE(rltest::exists(root.path("/etc/quorvane/control/enabled")));
    // With no arguments the usage comes alone, unlike a command line that has options but no
    // operation, which also gets "Unknown operation".
    const ProgramRun bare = run({});
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.out, usage_text());
    EXPECT_EQ(bare.err, "");
}

TEST_F(Rejections, CheckReadsEveryStoredText) {
    ASSERT_EQ(run({"-a", "-n", "require_helo", "-m", "One"}).status, 0);
    ASSERT_EQ(run({"-a", "-n", "valid_ptr", "-m", "Two"}).status, 0);
    root.mkdirs("/etc/quorvane/rejections/rfc_mail_from");  // not a file: passed over
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-i"}, std::vector<std::string>{"-i", "-n", "no_such_rule"}}) {
        // The second command line shows that the check does not look at the rule name: the same
        // unknown rule is refused with -r.
        const ProgramRun r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    // A text the service account cannot read.
    root.write("/etc/quorvane/rejections/check_ip_reverse_dns", "secret", 0600);
    ProgramRun r = run({"-i"});
    // Failures while carrying out an operation exit with 255, refused command lines with 1.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Out of memory reading custom rejection message\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Rejections, OperationFailures) {
    // A directory in the place of a rule's text cannot be removed.
    root.mkdirs("/etc/quorvane/rejections/valid_ptr/inside");
    // On Linux, unlink on a directory fails with EISDIR, which gives the end of the expected
    // message.
    ProgramRun r = run({"-r", "-n", "valid_ptr"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "error unlinking custom rejection [" + file("valid_ptr") +
                         "]: Is a directory\n");

    // The tool never makes the directory.
    const std::string missing = "Fatal error: persistent storage path " + dir +
                                " does not exist!\n";
    std::filesystem::remove_all(dir);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Adding an empty text fails as a removal does, on the missing directory. Only an add with a
    // text gets as far as opening a file, and so has a different message.
    const Case cases[] = {
        {{"-i"}, missing},
        {{"-r", "-n", "require_helo"}, missing},
        {{"-a", "-n", "require_helo", "-m", ""}, missing},
        {{"-a", "-n", "require_helo", "-m", "x"},
         "error opening control file [" + file("require_helo") + "] for writing\n"},
    };
    for (const Case &c : cases) {
        r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(rltest::exists(dir));
    }
}

TEST_F(Rejections, Callers) {
    qvtest::ProgramOptions as_service;
    as_service.user = "quorvane";
    ProgramRun r = run({"-a", "-n", "require_helo", "-m", "From the service"}, as_service);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(daemon_text("require_helo"), "From the service");

    qvtest::ProgramOptions as_other;
    as_other.user = "nobody";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-r", "-n", "require_helo"}, std::vector<std::string>{}}) {
        // Another account is turned away before its command line matters: even without arguments
        // it gets no usage, only status 1.
        r = run(args, as_other);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(daemon_text("require_helo"), "From the service");
}

// Started by root, as the panel starts it, the tool is the service account for good once the
// engine has started and it has read its command line: looked at while it waits to write its
// complaint about an unknown rule into a full pipe.
TEST_F(Rejections, StartedByRootItIsTheServiceAccountForGood) {
    int ends[2];
    // Non-blocking mode lets the loop below fill the pipe and stop: once it is full, write returns
    // -1 instead of waiting. With a capacity of 65536 bytes, 16 writes of 4096 fit and the 17th
    // fails.
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    while (write(ends[1], filler.data(), filler.size()) > 0) {
    }
    // Blocking mode is restored before the tool starts. The flag belongs to the open pipe end,
    // which the duplicated descriptor shares, so the tool would otherwise get an error instead of
    // waiting.
    fcntl(ends[1], F_SETFL, 0);
    qvtest::ProgramOptions options;
    // The copy made by dup2 does not inherit close-on-exec, so it survives as standard error while
    // the original descriptors close.
    options.before_exec = [&] { dup2(ends[1], STDERR_FILENO); };
    ProgramRun r{};
    // The run needs its own thread: it cannot finish until the pipe is drained below. Its result
    // may be read only after the join.
    std::thread tool([&] { r = run({"-a", "-n", "no_such_rule", "-m", "x"}, options); });

    // The tool (a child of the thread that runs it), once it waits in a write to its standard
    // error.
    pid_t pid = 0;
    // This is an EXPECT so that a timeout still reaches the join; returning with the thread
    // joinable would end the whole test program.
    EXPECT_TRUE(qvtest::eventually([&] {
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream children(task.path() / "children");
            for (pid_t child; children >> child;) {
                std::ifstream syscall("/proc/" + std::to_string(child) + "/syscall");
                std::string number, fd;
                // The first fields are the system call number and its first argument: on x86-64, 1
                // is write and 0x2 is standard error. A process that is not blocked shows only
                // "running", so reading the second field fails.
                if (syscall >> number >> fd && number == "1" && fd == "0x2") pid = child;
            }
        }
        return pid != 0;
    }));
    // The identity is taken before anything is drained, while the full pipe still holds the tool
    // in place.
    const qvtest::ProcessIdentity id = qvtest::identity_of(pid);
    // Without this close the read loop would never see the end of the pipe, as this process would
    // still hold a writing end.
    close(ends[1]);
    // The reading end has its own flags. Left non-blocking, the loop could stop at a momentarily
    // empty pipe, before the tool's message arrives.
    fcntl(ends[0], F_SETFL, 0);
    std::string written;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
    close(ends[0]);
    tool.join();

    EXPECT_TRUE(qvtest::is_account_for_good(id, "quorvane")) << id.raw;
    EXPECT_EQ(r.status, 1);
    // The filler comes out first, so only the end of what was read is the tool's.
    EXPECT_TRUE(written.ends_with("unknown rule [no_such_rule]\n"));
}

}  // namespace
