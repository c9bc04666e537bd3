/*
 * Builds stats files byte by byte, runs the converter and the dumper on them, and checks the
 * resulting records and log lines. old_file lays out a source in the old format, and days_of reads
 * a target back through the same descriptor the converter wrote to. A target goes through
 * ql_initialise_stat_file before any day is written to it. The dumper runs in-process through
 * df_main, and its output is taken from the captured log.
 */
#include "tools/quorvane-stats-converter/quorvane-stats-converter-funcs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/quorvane-log.h"
#include "library/hf_fd.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// An old-style file of `size` bytes whose day d holds the timestamp 1000 + d and the counts
// d, 2d, 3d, 4d, 5d.
std::string old_file(size_t size = CF_OLD_STATS_FILE_SIZE) {
    std::string bytes(size, '\0');
    // Only days that fit whole are filled: day d ends at byte 5 + 24 * (d + 1). With 500 bytes,
    // day 19 ends at 485 and day 20 would end at 509, so days 0 to 19 are filled and the rest
    // stays zero.
    for (int day = 0; day < 31 && 5 + 24 * (day + 1) <= static_cast<int>(size); ++day) {
        const uint32_t d = static_cast<uint32_t>(day);
        const cf_old_record r{1000 + d, d, 2 * d, 3 * d, 4 * d, 5 * d};
        // The offsets (5, 29, 53, ...) are not aligned for 32-bit fields, so the record is copied
        // as bytes.
        memcpy(&bytes[5 + 24 * day], &r, sizeof r);
    }
    return bytes;
}

std::vector<counter_record> days_of(int fd) {
    std::vector<counter_record> days;
    for (int day = 0; day < 31; ++day) {
        hf_unique_malloc<counter_record> r(ql_read_counter_day(fd, day));
        // A day that cannot be read becomes a zeroed record and so looks like a day never written.
        // The copy is made before r frees its record.
        days.push_back(r != nullptr ? *r : counter_record{});
    }
    return days;
}

// A source cut short fails at the first day it does not hold; the days before it are written,
// and a later run with the whole source gives the same file as a clean run.
TEST(StatsConverter, PartialRunThenRerun) {
    TempRoot root;
    const std::string cut = root.write("/cut.stats", old_file(500));
    const std::string whole = root.write("/whole.stats", old_file());
    hf_unique_fd target(open(root.path("/target").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(ql_initialise_stat_file(target.get()));
    hf_unique_fd source(open(cut.c_str(), O_RDONLY | O_CLOEXEC));
    {
        LogCapture log;
        EXPECT_FALSE(__cf_convert_stats(source.get(), target.get(), cut.c_str()));
        const std::vector<std::string> errors = log.messages(3);
        ASSERT_GE(errors.size(), 3u);
        // The messages run from the innermost step outwards. Only the last three are compared, so
        // earlier errors do not matter.
        EXPECT_EQ(std::vector<std::string>(errors.end() - 3, errors.end()),
                  (std::vector<std::string>{"Failed to read in source record for day: 20",
                                            "Failed to add source stats to target stats for day: 20",
                                            "Failed to convert stats for file " + cut}));
    }
    std::vector<counter_record> days = days_of(target.get());
    EXPECT_EQ(days[19].timestamp, 1019u);
    EXPECT_EQ(days[19].user_ratelimit, 95u);
    EXPECT_EQ(days[20].timestamp, 0u);

    source.reset(open(whole.c_str(), O_RDONLY | O_CLOEXEC));
    // The target is not initialised again, so days 0 to 19 are converted over their first result.
    // Counts have to be replaced: adding them would give day 19 a ham of 38.
    ASSERT_TRUE(__cf_convert_stats(source.get(), target.get(), whole.c_str()));
    days = days_of(target.get());
    for (uint32_t d = 0; d < 31; ++d) {
        EXPECT_EQ(days[d].timestamp, 1000 + d);
        EXPECT_EQ(days[d].ham, d);
        EXPECT_EQ(days[d].user_ratelimit, 5 * d);
    }
}

TEST(StatsDumper, PrintsEitherKindOfFile) {
    TempRoot root;
    const std::string old_path = root.write("/old.stats", old_file());
    hf_unique_fd counter(open(root.path("/counter").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(ql_initialise_stat_file(counter.get()));
    // The last two values, 6 and 7, appear in none of the dumped lines.
    const counter_record day2{86400, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(ql_write_counter_day(counter.get(), 2, &day2));
    const std::string junk = root.write("/junk", "not a stats file");

    // The arguments are taken by value because argv needs writable strings. Level 6 lines come
    // first and level 3 lines follow with "ERROR " in front, whatever order they were logged in.
    const auto dump = [](std::vector<std::string> args) {
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        LogCapture log;
        const int status = df_main(static_cast<int>(argv.size()), argv.data());
        std::vector<std::string> lines = log.messages(6);
        for (const std::string &error : log.messages(3)) lines.push_back("ERROR " + error);
        return std::make_pair(status, lines);
    };

    auto [status, lines] = dump({"dumper", "-f", old_path});
    EXPECT_EQ(status, 0);
    // Two heading lines, then five per day, so day 3 starts at index 2 + 5 * 3 = 17.
    ASSERT_EQ(lines.size(), 2u + 31 * 5);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
              (std::vector<std::string>{"Old-style stat file detected.", "Sent date: 0"}));
    // The tab that begins each value line is not printable and reaches the log as '?'.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2 + 5 * 3, lines.begin() + 2 + 5 * 4),
              (std::vector<std::string>{"Day 3:", "?Timestamp: 1003", "?HAM: 3", "?SPAM: 6",
                                        "?EXEMPT: 9"}));

    std::tie(status, lines) = dump({"dumper", "-f", root.path("/counter")});
    EXPECT_EQ(status, 0);
    // Days never written are listed too: 3 + 31 * 7 = 220 lines.
    ASSERT_EQ(lines.size(), 3u + 31 * 7);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"New-style stat file detected.", "Version: 2",
                                        "Sent date: 0"}));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3 + 7 * 2, lines.begin() + 3 + 7 * 3),
              (std::vector<std::string>{"Day 2:", "?Timestamp: 86400", "?HAM: 1", "?SPAM: 2",
                                        "?EXEMPT: 3", "?IP RATELIMIT: 4", "?USER RATELIMIT: 5"}));

    std::tie(status, lines) = dump({"dumper", "-f", junk});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"ERROR Invalid stat file: " + junk});
    std::tie(status, lines) = dump({"dumper"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"ERROR You must specify a file to read."});
    std::tie(status, lines) = dump({"dumper", "-f", root.path("/missing")});
    EXPECT_EQ(status, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR Failed to open file: No such file or directory");
}

}  // namespace
