// quorvane-stats-converter run on files made by the test: the counter files it writes are
// checked byte for byte against files laid out here by offset.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::TempRoot;

using OldDay = std::array<uint32_t, 6>;      // timestamp, ham, spam, exempt, ip rl, user rl
using CounterDay = std::array<uint32_t, 8>;  // the same, then mta and mua counts

constexpr uint32_t kMay1 = 1714521600;
constexpr uint32_t kDay = 86400;

void put_u32(std::string &bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An old-style file: a header byte, the sent date, 31 records of six u32 at 5 + 24 x day.
std::string old_file(const std::map<int, OldDay> &days, size_t size = 749) {
    std::string bytes(size, '\0');
    bytes[0] = '\x01';
    put_u32(bytes, 1, 1714000000);
    for (const auto &[day, values] : days) {
        for (size_t f = 0; f < values.size(); ++f) put_u32(bytes, 5 + 24 * day + 4 * f, values[f]);
    }
    return bytes;
}

// A daily counter file: version 2, sent date 0, 31 records of eight u32 at 5 + 32 x day.
std::string counter_file(const std::map<int, CounterDay> &days) {
    std::string bytes(997, '\0');
    bytes[0] = '\x02';
    for (const auto &[day, values] : days) {
        for (size_t f = 0; f < values.size(); ++f) put_u32(bytes, 5 + 32 * day + 4 * f, values[f]);
    }
    return bytes;
}

// Standard output with the location part of error and debug lines taken away.
std::string messages(const std::string &out) {
    static const std::regex prefix(R"(^\S+:\d+ (ERROR|DEBUG) \S+\(\): )");
    std::istringstream in(out);
    std::string line;
    std::string text;
    while (std::getline(in, line)) text += std::regex_replace(line, prefix, "") + "\n";
    return text;
}

std::string usage() {
    return "Usage: " + qvtest::program_path("quorvane-stats-converter") + " [-s <source stat file>] [-t <target stat file>] [-c]\n"
           "\t-s <source stat file> - The file to retrieve values from\n"
           "\t  which are to be added to the target stat file.\n\n"
           "\t-t <target stat file> - The stat file to update. The values\n"
           "\t  from the source stat file are added to this file.\n";
}

struct ConvertCase {
    const char *name;
    std::optional<std::string> source;  // content of "old.stats"; none: no file
    std::optional<std::string> target;  // content of "new.counterv2.dat"; none: no file
    std::vector<std::string> args;      // "$S" and "$T" stand for the two paths
    int status;
    std::string out;                    // "$S" and "$T" as above
    std::optional<std::string> result;  // the target afterwards; none: as it was (or absent)
};

// The service account's log directory below a fresh installation root, where the old files and
// the counter files are. Started by root, the converter works there as that account, so what is
// laid out there is the account's, as its daemon left it.
class LogDir {
public:
    LogDir() {
        root_.open_up();
        root_.mkdirs("/var/log");
        dir_ = root_.mkdirs("/var/log/quorvane", 0750);
        own(dir_);
    }
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string write(const std::string &name, const std::string &content,
                      mode_t mode = 0640) const {
        const std::string at = root_.write("/var/log/quorvane/" + name, content, mode);
        own(at);
        return at;
    }
    std::string read(const std::string &name) const { return qvtest::read_file(path(name)); }

private:
    static void own(const std::string &path) {
        const struct passwd *account = getpwnam("quorvane");
        if (geteuid() == 0 && account != nullptr) {
            EXPECT_EQ(chown(path.c_str(), account->pw_uid, account->pw_gid), 0) << path;
        }
    }

    TempRoot root_;
    std::string dir_;
};

// The converter as the administrator runs it, as root: it becomes the service account.
qvtest::ProgramRun convert(const std::vector<std::string> &args) {
    qvtest::ProgramOptions options;
    options.env = {qvtest::kNoLeakCheck};
    return qvtest::run_program("quorvane-stats-converter", args, options);
}

std::string expand(std::string text, const std::string &source, const std::string &target) {
    for (size_t pos; (pos = text.find("$S")) != std::string::npos;) text.replace(pos, 2, source);
    for (size_t pos; (pos = text.find("$T")) != std::string::npos;) text.replace(pos, 2, target);
    return text;
}

TEST(StatsConverterProgram, ConvertsAndRefuses) {
    const std::string source = old_file({{0, {kMay1, 1, 2, 3, 4, 5}},
                                         {30, {kMay1 + 30 * kDay, 6, 7, 8, 9, 10}}});
    const std::string converted = counter_file({{0, {kMay1, 1, 2, 3, 4, 5, 0, 0}},
                                                {30, {kMay1 + 30 * kDay, 6, 7, 8, 9, 10, 0, 0}}});
    const std::string live = counter_file({{0, {kMay1, 90, 91, 92, 93, 94, 11, 12}},
                                           {5, {kMay1 + 5 * kDay, 1, 1, 1, 1, 1, 3, 4}}});
    const std::string done = "Done! Converted stats. Source [$S] Target [$T].\n";
    const std::vector<std::string> both = {"-s", "$S", "-t", "$T"};
    const ConvertCase cases[] = {
        {"a missing target is created", source, std::nullopt, both, 0, done, converted},
        {"an empty target is started", source, "", both, 0, done, converted},
        {"a target keeps its origin counts and the live days the source never used", source, live,
         both, 0, done,
         counter_file({{0, {kMay1, 1, 2, 3, 4, 5, 11, 12}},
                       {5, {kMay1 + 5 * kDay, 1, 1, 1, 1, 1, 3, 4}},
                       {30, {kMay1 + 30 * kDay, 6, 7, 8, 9, 10, 0, 0}}})},
        {"a source of 748 bytes", old_file({}, 748), std::nullopt, both, 1,
         "Source stats file is not valid: $S\nThe source stats file is not valid.\n",
         std::nullopt},
        {"a source of 750 bytes", old_file({}, 750), live, both, 1,
         "Source stats file is not valid: $S\nThe source stats file is not valid.\n",
         std::nullopt},
        {"a target that is no counter file", source, std::string(10, 'x'), both, 1,
         "New stat file not a valid counter file\nThe target stats file could not be opened.\n",
         std::nullopt},
        {"a target of an older version", source, "\x01" + converted.substr(1), both, 1,
         "Stats counter file is wrong version: 1\nNew stat file not a valid counter file\n"
         "The target stats file could not be opened.\n",
         std::nullopt},
        {"the same path twice", source, std::nullopt, {"-s", "$S", "-t", "$S"}, 1,
         "Source and target file may not be the same\n", std::nullopt},
        {"a missing source", std::nullopt, live, both, 1, "The source file does not exist.\n",
         std::nullopt},
        {"the option the usage shows", source, live, {"-s", "$S", "-t", "$T", "-c"}, 1,
         "Unknown option.\n" + usage(), std::nullopt},
        {"no source", source, live, {"-t", "$T"}, 1, "You must specify a source file.\n" + usage(),
         std::nullopt},
        {"an empty source", source, live, {"-s", "", "-t", "$T"}, 1,
         "You must specify a source file.\n" + usage(), std::nullopt},
        {"no target", source, live, {"-s", "$S"}, 1, "You must specify a target file.\n" + usage(),
         std::nullopt},
    };
    for (const ConvertCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogDir logs;
        const std::string src = logs.path("old.stats");
        const std::string dst = logs.path("new.counterv2.dat");
        if (c.source) logs.write("old.stats", *c.source);
        if (c.target) logs.write("new.counterv2.dat", *c.target, 0600);
        std::vector<std::string> args;
        for (const std::string &arg : c.args) args.push_back(expand(arg, src, dst));
        const qvtest::ProgramRun run = convert(args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(messages(run.out), expand(c.out, src, dst));
        EXPECT_EQ(run.err, c.args.back() == "-c" ? qvtest::program_path("quorvane-stats-converter") + ": invalid option -- 'c'\n"
                                                 : std::string());
        struct stat st {};
        const bool exists = stat(dst.c_str(), &st) == 0;
        if (c.result) {
            ASSERT_TRUE(exists);
            EXPECT_EQ(logs.read("new.counterv2.dat"), *c.result);
            // A counter file made here is the account's, with the mode its daemon gives them.
            EXPECT_EQ(st.st_mode & 0777, c.target ? 0600u : 0640u);
            if (geteuid() == 0) {
                EXPECT_EQ(st.st_uid, qvtest::uid_of("quorvane"));
            }
        } else if (c.target) {
            EXPECT_EQ(logs.read("new.counterv2.dat"), *c.target);
        } else {
            EXPECT_FALSE(exists);
        }
        if (c.source) {
            EXPECT_EQ(logs.read("old.stats"), *c.source);
        }
    }
}

// The counts are copied, not added: running the conversion again changes nothing.
TEST(StatsConverterProgram, RunningAgainDoesNotDoubleTheCounts) {
    LogDir logs;
    const std::string src =
        logs.write("old.stats", old_file({{3, {kMay1 + 3 * kDay, 5, 6, 7, 8, 9}}}));
    const std::string dst = logs.path("new.counterv2.dat");
    const std::string expected = counter_file({{3, {kMay1 + 3 * kDay, 5, 6, 7, 8, 9, 0, 0}}});
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(convert({"-s", src, "-t", dst}).status, 0);
        EXPECT_EQ(logs.read("new.counterv2.dat"), expected) << run;
    }
}

// The same file under two path texts passes the text comparison and is then refused as a
// target, untouched.
TEST(StatsConverterProgram, OneFileUnderTwoNames) {
    LogDir logs;
    const std::string content = old_file({{0, {kMay1, 1, 1, 1, 1, 1}}});
    const std::string path = logs.write("a", content);
    const qvtest::ProgramRun run = convert({"-s", path, "-t", logs.dir() + "/./a"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(messages(run.out),
              "New stat file not a valid counter file\nThe target stats file could not be opened.\n");
    EXPECT_EQ(logs.read("a"), content);
}

// A link at the target's name, which whoever writes the directory can put there, is refused
// whether it names a file that is missing or a counter file: the converter writes only the file
// it was named.
TEST(StatsConverterProgram, ALinkAtTheTargetsNameIsRefused) {
    const std::string kept = counter_file({{0, {kMay1, 1, 1, 1, 1, 1, 1, 1}}});
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "a counter file" : "a missing file");
        LogDir logs;
        const std::string src = logs.write("old.stats", old_file({{0, {kMay1, 2, 2, 2, 2, 2}}}));
        const std::string aimed = logs.path("ip_whitelist.lst");
        if (existing) logs.write("ip_whitelist.lst", kept);
        const std::string dst = logs.path("new.counterv2.dat");
        ASSERT_EQ(symlink(aimed.c_str(), dst.c_str()), 0);
        const qvtest::ProgramRun run = convert({"-s", src, "-t", dst});
        EXPECT_EQ(run.status, 1);
        const std::string loop = strerror(ELOOP);
        EXPECT_EQ(messages(run.out), loop + "\nFailed to open new stats file: " + loop +
                                         "\nThe target stats file could not be opened.\n");
        struct stat st {};
        EXPECT_EQ(stat(aimed.c_str(), &st) == 0, existing);
        if (existing) {
            EXPECT_EQ(logs.read("ip_whitelist.lst"), kept);
        }
    }
}

}  // namespace
