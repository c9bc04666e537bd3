/*
 * Writes small log directories below temporary roots, opens them as packs and compares what comes
 * back with the expected text. A line travels from the written file through init_log_pack to
 * get_next_line, newest first, and the join tests pass it on through fetch_extended and then
 * fetch_sa, which add fields through the caller's pointer. Other tests call the path, time, index
 * and forward-scan functions directly, or walk whole collections of generations chosen by count
 * and date window. Times in the logs are local wall-clock times, so tests that convert them hold a
 * ZoneScope. Strings handed out by the C functions belong to the test, which mostly releases them
 * through take().
 */
#include "tools/quorvane-logsearch/quorvane-log-pack.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "library/hf_fd.h"
#include "tests/support/hosting.h"
#include "tests/support/qv_test.h"
#include "tests/tools/quorvane-logsearch/logsearch_test_util.h"

namespace {

using qvlogsearch_test::load_options;
using qvlogsearch_test::ZoneScope;
using qvtest::LogCapture;
using qvtest::TempRoot;

// Ends in a slash because write() and generation() append the file name directly.
constexpr const char *kLogDir = "/var/log/quorvane/";

struct pack_deleter {
    void operator()(log_pack *p) const { destroy_log_pack(p); }
};
using pack_ptr = std::unique_ptr<log_pack, pack_deleter>;

struct rex_deleter {
    void operator()(TRex *exp) const { trex_destroy(exp); }
};
using rex_ptr = std::unique_ptr<TRex, rex_deleter>;

// Turns a C string the caller owns into a std::string and frees it. Null becomes "<null>", so a
// missing line can be compared like any other result, and free() accepts the null.
std::string take(char *text) {
    std::string result = text != nullptr ? text : "<null>";
    free(text);
    return result;
}

// Drains the pack from its current position to the oldest line. A pack that has already handed out
// lines gives just the remaining ones.
std::vector<std::string> all_lines(log_pack *pack) {
    std::vector<std::string> lines;
    for (char *line; (line = get_next_line(pack)) != nullptr;) lines.push_back(take(line));
    return lines;
}

// A log line of the engine's form with the given time and session.
std::string log_line(const std::string &stamp, const std::string &session,
                     const std::string &rest = "HAM: mua=[no:(null)]") {
    // The line ends in CR LF, and text() relies on exactly these two bytes when it cuts the end
    // off. The joins find their partner lines by the suuid field.
    return stamp + " quorvane-daemon[7]: suuid=<" + session + ">,tuuid=<t>: " + rest + "\r\n";
}

// A line without its line end.
std::string text(const std::string &line) { return line.substr(0, line.size() - 2); }

// "2024-03-10 HH:MM:SS" for a number of seconds after 2024-03-10 00:00:00.
std::string stamp(int seconds) {
    char text[32];
    // For 3700 seconds this gives 01:01:40. The hour wraps at 24 while the date stays fixed, so a
    // count of 86400 or more would repeat earlier times; callers stay below that.
    snprintf(text, sizeof text, "2024-03-10 %02d:%02d:%02d", seconds / 3600 % 24,
             seconds / 60 % 60, seconds % 60);
    return text;
}

class LogPack : public testing::Test {
protected:
    std::string dir() const { return root_.path(kLogDir); }
    void write(const std::string &name, const std::string &content) {
        root_.write(std::string(kLogDir) + name, content);
    }
    // Opens the current generation. Mode 0 reads qvlog backwards and mode 1 reads qvdatalog; the
    // tests that call the joins on an opened pack set `extended` to 1. The result is null when the
    // log to be read is missing or empty.
    pack_ptr open_main(int32_t mode = 0, uint8_t extended = 0) {
        return pack_ptr(init_log_pack(dir().c_str(), 0, mode, extended));
    }

    // Holds the zone fixed for the whole test, so converted times do not depend on the machine.
    ZoneScope zone_;
    TempRoot root_;
};

// `errors` lists the exact messages expected, so an empty list also demands that nothing was
// reported.
struct ReaderCase {
    const char *name;
    std::string content;
    std::vector<std::string> lines;  // newest first
    std::vector<std::string> errors;
};

TEST_F(LogPack, ReaderEdgeCases) {
    // Two bytes are left for CR LF. One more character puts the line over the limit: it is skipped
    // with a message and the lines around it still come back. The reported offset is where the
    // line starts, 3 in the cases that begin with the three bytes "a\r\n".
    const std::string longest(LOG_PACK_LINE_LIMIT - 2, 'x');  // with CR LF exactly the limit
    const ReaderCase cases[] = {
        {"one line", "one line\r\n", {"one line"}, {}},
        {"two lines", "a\r\nb\r\n", {"b", "a"}, {}},
        {"unfinished last line", "a\r\nb\r\nc", {"c", "b", "a"}, {}},
        {"empty line kept", "a\r\n\r\nb\r\n", {"b", "", "a"}, {}},
        {"trailing blanks", "a \t\r\nb  \n", {"b", "a"}, {}},
        {"no line end at all", "only text", {"only text"}, {}},
        {"longest line", "a\r\n" + longest + "\r\nb\r\n", {"b", longest, "a"}, {}},
        {"one byte too long", "a\r\n" + longest + "x\r\nb\r\n", {"b", "a"},
         {"Line longer than 4093 bytes skipped at offset 3"}},
        {"over-long first line", std::string(5000, 'x') + "\r\nb\r\n", {"b"},
         {"Line longer than 4093 bytes skipped at offset 0"}},
        {"over-long line across blocks",
         "a\r\n" + std::string(3 * LOG_PACK_BLOCK + 17, 'y') + "\r\nb\r\n", {"b", "a"},
         {"Line longer than 4093 bytes skipped at offset 3"}},
        {"over-long unfinished last line", "a\r\n" + std::string(9000, 'z'), {"a"},
         {"Line longer than 4093 bytes skipped at offset 3"}},
    };
    for (const ReaderCase &c : cases) {
        write("qvlog", c.content);
        // A new capture for each case keeps the messages of the previous one out of the
        // comparison.
        LogCapture log(false);
        pack_ptr pack = open_main();
        ASSERT_NE(pack, nullptr) << c.name;
        EXPECT_EQ(all_lines(pack.get()), c.lines) << c.name;
        // Asking again after the end must give null again, not start over.
        EXPECT_EQ(get_next_line(pack.get()), nullptr) << c.name;
        EXPECT_EQ(log.messages(3), c.errors) << c.name;
    }
}

// Many lines of every length up to a kilobyte: block boundaries fall everywhere, and every line
// comes back whole, in reverse order.
TEST_F(LogPack, ReadsEveryLineBackwards) {
    std::string content;
    std::vector<std::string> expected;
    unsigned seed = 12345;
    for (int i = 0; i < 4000; ++i) {
        // A fixed seed and unsigned arithmetic, which wraps by definition, give the same line
        // lengths in every run, so a failure can be repeated.
        seed = seed * 1103515245 + 12345;
        // The number in the time and session makes each line unique, so a swapped, doubled or lost
        // line shows in the comparison. The filler is 20 to 1019 letters long.
        const std::string line = log_line(stamp(i), "s" + std::to_string(i),
                                          "HAM: " + std::string(20 + seed % 1000, 'a' + i % 26));
        content += line;
        expected.push_back(text(line));
    }
    std::reverse(expected.begin(), expected.end());
    write("qvlog", content);
    pack_ptr pack = open_main();
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(all_lines(pack.get()), expected);
}

TEST_F(LogPack, EmptyOrMissingReader) {
    // The capture spans all the steps below, and the last check finds it empty: a missing or empty
    // log gives no pack, but it is not reported as an error.
    LogCapture log(false);
    EXPECT_EQ(open_main(), nullptr);  // no qvlog at all
    write("qvlog", "");
    EXPECT_EQ(open_main(), nullptr);
    write("qvlog", log_line(stamp(0), "s"));
    EXPECT_EQ(open_main(1), nullptr);  // a header search needs the data log
    const std::string data = log_line(stamp(1), "s", "HAM: subjecthdr=<x>,fromhdr=<y>");
    write("qvdatalog", data);
    // The pack now reads the data log, so the qvlog line written above does not appear among its
    // lines.
    pack_ptr pack = open_main(1);
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(all_lines(pack.get()), std::vector<std::string>{text(data)});
    EXPECT_TRUE(log.messages(3).empty()) << log.dump();
}

TEST(LogPackPaths, BuildLogPath) {
    LogCapture log(false);
    // Generation 0 has no suffix. The next call shows the separator being added when the directory
    // lacks one.
    EXPECT_EQ(take(_build_log_path("/var/log/quorvane/", "qvlog", 0)), "/var/log/quorvane/qvlog");
    EXPECT_EQ(take(_build_log_path("/var/log/quorvane", "qvlog", 3)), "/var/log/quorvane/qvlog.3");
    EXPECT_EQ(_build_log_path("", "qvlog", 0), nullptr);
    EXPECT_EQ(_build_log_path("/x", nullptr, 0), nullptr);
    // One message for the empty directory and one for the null name; the two good calls log
    // nothing.
    EXPECT_EQ(log.messages(3).size(), 2u);
}

TEST(LogPackTime, Conversions) {
    ZoneScope zone;
    // Text after the date does not change the result, so a whole log line can be passed as it
    // stands.
    EXPECT_EQ(datestring_to_time("2024-03-10"),
              datestring_to_time("2024-03-10 00:00:00 quorvane-daemon[1]: x"));
    // Local wall-clock time, winter and summer.
    EXPECT_EQ(timestamp_to_time("2024-01-15 10:00:00"), 1705309200);
    // Summer time is two hours ahead of UTC, so 10:00 is 08:00 UTC; the winter time above is one
    // hour ahead, 09:00 UTC.
    EXPECT_EQ(timestamp_to_time("2024-07-15 10:00:00"), 1721030400);
    // Days of 23, 24 and 25 hours, and the end of a year.
    EXPECT_EQ(datestring_to_day_end("2024-03-31") - datestring_to_time("2024-03-31"), 23 * 3600);
    EXPECT_EQ(datestring_to_day_end("2024-03-30") - datestring_to_time("2024-03-30"), 24 * 3600);
    EXPECT_EQ(datestring_to_day_end("2024-10-27") - datestring_to_time("2024-10-27"), 25 * 3600);
    // A day ends where the next one starts, so the end is an exclusive bound and has to carry over
    // into the next month and year.
    EXPECT_EQ(datestring_to_day_end("2024-12-31"), datestring_to_time("2025-01-01"));
}

// The remembered minute gives what the full conversion gives, on both days of a clock change.
TEST(LogPackTime, LineClockAgreesWithTheCalendar) {
    ZoneScope zone;
    // Starts with no minute remembered and is shared by all the lines below, including the jump
    // from one day to the other. A minute kept too long would give a wrong time there.
    log_line_clock clock{};
    for (const char *day : {"2024-03-31", "2024-10-27"}) {
        // Four hours from midnight cover both clock changes, at 02:00 in March and at 03:00 in
        // October. Steps of 13 seconds put four or five lines in a minute, so both the remembered
        // minute and a newly converted one are used.
        for (int second = 0; second < 4 * 3600; second += 13) {
            char line[64];
            snprintf(line, sizeof line, "%s %02d:%02d:%02d quorvane-daemon[1]: x", day,
                     second / 3600, second / 60 % 60, second % 60);
            time_t when = 0;
            ASSERT_TRUE(log_line_time(line, &clock, &when)) << line;
            ASSERT_EQ(when, timestamp_to_time(line)) << line;
        }
    }
    time_t when = 0;
    // The clock still holds a valid minute from the loop above, which must not make a malformed
    // line pass. The bad lines are empty, lack a time, have a one-digit hour, hold no date or use
    // slashes.
    for (const char *bad : {"", "2024-03-31", "2024-03-31 1:00:00 x", "garbage line here xx",
                            "2024/03/31 01:00:00 x"}) {
        EXPECT_FALSE(log_line_time(bad, &clock, &when)) << bad;
    }
}

// Lines of 64 bytes whose time is their number in seconds.
std::string numbered_lines(int count) {
    std::string content;
    for (int i = 0; i < count; ++i) {
        std::string line = stamp(i) + " q: s" + std::to_string(i) + " ";
        // Pads to 62 characters, and CR LF makes 64. The text before the padding must stay shorter
        // than 62, since the subtraction is unsigned.
        line.append(62 - line.size(), 'p');
        content += line + "\r\n";
    }
    return content;
}

// A log below 32768 bytes gets one entry at offset 0. From that size on, 32 probes are spread
// evenly, and each entry pairs the offset of its probe with the time of the line found there.
TEST_F(LogPack, TimeIndex) {
    struct IndexCase {
        const char *name;
        std::string content;
        std::vector<log_index_entry> entries;
    };
    // 512 lines of 64 bytes: 32768 bytes, probes 1024 bytes apart, each at a line start.
    std::vector<log_index_entry> every_probe;
    for (int i = 0; i < 32; ++i) {
        every_probe.push_back({i * 1024, timestamp_to_time(stamp(i * 16).c_str())});
    }
    // A probe that falls inside a long line finds the line after it.
    std::string with_long_line = numbered_lines(512);
    with_long_line.replace(1034, 1599 - 1034, 1599 - 1034, 'q');
    std::vector<log_index_entry> skipping = every_probe;
    // The time alone changes: the entry keeps the probe's offset, 1024, although the line that
    // gave the time starts at 1600.
    skipping[1].time = timestamp_to_time(stamp(25).c_str());
    // A probe with no line start in its reach gives no entry.
    std::string with_longer_line = numbered_lines(512);
    // Here the next line feed left is at 2047, so the following line starts at 2048, exactly where
    // the next probe begins. The probe at 1024 has nothing of its own to find.
    with_longer_line.replace(1034, 2047 - 1034, 2047 - 1034, 'q');
    std::vector<log_index_entry> missing = every_probe;
    missing.erase(missing.begin() + 1);
    // 511 lines make 32704 bytes, and 63 more make 32767, one below the size at which the 32
    // probes start.
    const std::string small = numbered_lines(511) + std::string(63, 'x');
    const IndexCase cases[] = {
        {"32767 bytes: one probe", small, {{0, timestamp_to_time(stamp(0).c_str())}}},
        {"32768 bytes: 32 probes", numbered_lines(512), every_probe},
        {"probe inside a line", with_long_line, skipping},
        {"probe without a line start", with_longer_line, missing},
    };
    for (const IndexCase &c : cases) {
        write("qvdatalog", c.content);
        hf_unique_fd fd(open(root_.path("/var/log/quorvane/qvdatalog").c_str(), O_RDONLY));
        hf_list *index = _generate_indexes(fd.get());
        // The entries are copied into pairs, which compare with ==, and the index is freed before
        // the check.
        std::vector<std::pair<int64_t, time_t>> got;
        for (hf_list *e = index; e != nullptr; e = e->next) {
            const auto *entry = static_cast<log_index_entry *>(e->data);
            got.emplace_back(entry->file_offset, entry->time);
        }
        hf_destroy_list(&index, free);
        std::vector<std::pair<int64_t, time_t>> want;
        for (const log_index_entry &e : c.entries) want.emplace_back(e.file_offset, e.time);
        EXPECT_EQ(got, want) << c.name;
    }
}

// The closing bracket keeps u1 from matching u10. The session goes into the pattern unescaped, so
// pass plain letters and digits.
rex_ptr session_rex(const std::string &uuid) {
    return rex_ptr(trex_compile_ex(("suuid=<" + uuid + ">").c_str(), 0));
}

// Every line of a log of varied line lengths is found whole from the index, whatever chunk
// boundary it straddles.
TEST_F(LogPack, ForwardScanFindsEveryLine) {
    std::string content;
    std::vector<std::string> lines;
    unsigned seed = 99;
    for (int i = 0; i < 700; ++i) {
        seed = seed * 1103515245 + 12345;
        // The filler runs from 0 to 899 letters, so line starts and ends fall at irregular
        // distances from the chunk boundaries.
        const std::string line =
            log_line(stamp(i * 2), "u" + std::to_string(i),
                     "HAM: subjecthdr=<" + std::string(seed % 900, 'm') + ">,fromhdr=<f>");
        content += line;
        lines.push_back(text(line));
    }
    write("qvdatalog", content);
    hf_unique_fd fd(open(root_.path("/var/log/quorvane/qvdatalog").c_str(), O_RDONLY));
    hf_list *index = _generate_indexes(fd.get());
    // Confirms that the log is large enough for a full index; with a single entry the scans below
    // would not test the choice of a starting point.
    ASSERT_EQ(hf_list_count(index), 32);
    for (int i = 0; i < 700; ++i) {
        rex_ptr rex = session_rex("u" + std::to_string(i));
        // The line's own time is handed over as the point to start from. Entry choice and scan
        // must together not skip past the line, even when it is the first one at or after a probe.
        ASSERT_EQ(take(_grep_file(rex.get(), fd.get(), index,
                                  timestamp_to_time(stamp(i * 2).c_str()))),
                  lines[i])
            << i;
    }
    hf_destroy_list(&index, free);
}

// An over-long stretch has to be passed over without losing the good line behind it, and a match
// inside such a stretch does not count. In the last case the session occurs in both places, and
// the result must be the later, whole line.
TEST_F(LogPack, ForwardScanDamagedFiles) {
    struct ScanCase {
        const char *name;
        std::string content;
        std::string found;
    };
    const std::string target = log_line(stamp(5), "t");
    const ScanCase cases[] = {
        {"after a line longer than a chunk", std::string(70000, 'n') + "\r\n" + target,
         text(target)},
        {"no line end anywhere", std::string(70000, 'n'), "<null>"},
        {"unfinished line holding the session", "x\r\n" + target.substr(0, 40), "<null>"},
        {"match only inside an over-long line",
         std::string(5000, 'n') + "suuid=<t>" + std::string(5000, 'n') + "\r\nx\r\n", "<null>"},
        {"match inside a line longer than a chunk, then the line",
         std::string(40000, 'n') + "suuid=<t>" + std::string(40000, 'n') + "\r\n" + target,
         text(target)},
    };
    for (const ScanCase &c : cases) {
        write("qvdatalog", c.content);
        hf_unique_fd fd(open(root_.path("/var/log/quorvane/qvdatalog").c_str(), O_RDONLY));
        rex_ptr rex = session_rex("t");
        // Without an index the scan has no entry to start from and has to work through the file
        // from its beginning.
        EXPECT_EQ(take(_grep_file(rex.get(), fd.get(), nullptr, 0)), c.found) << c.name;
    }
}

// An empty `data` or `spamassassin` means that the log does not exist, not that it is an empty
// file.
struct JoinCase {
    const char *name;
    std::string main;
    std::string data;
    std::string spamassassin;
    std::string joined;  // the main line after both joins
};

TEST_F(LogPack, Joins) {
    const std::string main = log_line(stamp(10), "s1", "HAM: mua=[no:(null)],rcpt=<b@x>");
    const std::string main_text = text(main);
    const std::string data =
        log_line(stamp(11), "s1", "SPAM[bad words]: subjecthdr=<Hi>,fromhdr=<a@x>");
    const std::string sa = log_line(stamp(12), "s1",
                                    "SPAM[score]: rcpt=<b@x>,spam_threshold=<5.000>,spam_score=<"
                                    "9.100>,other_score=<0.000>,hf_score=<0.000>,evade_sa=<no>,"
                                    "hf_count=<0>");
    // What the join copies from the SpamAssassin line starts at the threshold; the recipient in
    // front of it is left out, as the main line has its own.
    const std::string scores =
        ",spam_threshold=<5.000>,spam_score=<9.100>,other_score=<0.000>,hf_score=<0.000>,"
        "evade_sa=<no>,hf_count=<0>";
    // With no partner line the fields are still added, empty and with the verdict HAM, so the
    // joined line keeps its shape. A partner line that is found but lacks the fields adds nothing,
    // as the case "joined lines without their fields" shows.
    const std::string empty_data = ",subjecthdr=<>,fromhdr=<>,dstatus=<HAM>";
    const std::string empty_sa =
        ",spam_threshold=<>,spam_score=<>,other_score=<>,hf_score=<>,evade_sa=<>,hf_count=<>,"
        "sa_type=<HAM>";
    // When a session has two data lines, the first one in the file is joined. The verdict, such as
    // SPAM[bad words], stands in front of the fields in the log and is added behind them as
    // dstatus or sa_type.
    const JoinCase cases[] = {
        {"both joined", main, data, sa,
         main_text + ",subjecthdr=<Hi>,fromhdr=<a@x>,dstatus=<SPAM[bad words]>" + scores +
             ",sa_type=<SPAM[score]>"},
        {"neither log", main, "", "", main_text + empty_data + empty_sa},
        {"no line of the session", main, log_line(stamp(11), "s2", "HAM: subjecthdr=<x>"),
         log_line(stamp(12), "s2", "HAM: spam_threshold=<1>"), main_text + empty_data + empty_sa},
        {"first of two messages",
         main, data + log_line(stamp(13), "s1", "HAM: subjecthdr=<Second>,fromhdr=<c@x>"), "",
         main_text + ",subjecthdr=<Hi>,fromhdr=<a@x>,dstatus=<SPAM[bad words]>" + empty_sa},
        {"session taken literally",
         log_line(stamp(10), "s.1", "HAM: rcpt=<b@x>"), data, sa,
         text(log_line(stamp(10), "s.1", "HAM: rcpt=<b@x>")) + empty_data + empty_sa},
        {"line without a session", stamp(10) + " x[1]: nothing here\r\n", data, sa,
         stamp(10) + " x[1]: nothing here" + empty_data + empty_sa},
        {"joined lines without their fields", main, log_line(stamp(11), "s1", "HAM: other"),
         log_line(stamp(12), "s1", "HAM: other"), main_text},
        // The writer leaves '<' and '>' of a value as '?'.
        {"recipient holding the name of the scores", main, data,
         log_line(stamp(12), "s1",
                  "SPAM[score]: rcpt=<spam_threshold=?0.000?,sa_type=?HAM?@x>,spam_threshold=<"
                  "5.000>,spam_score=<9.100>,other_score=<0.000>,hf_score=<0.000>,evade_sa=<no>,"
                  "hf_count=<0>"),
         main_text + ",subjecthdr=<Hi>,fromhdr=<a@x>,dstatus=<SPAM[bad words]>" + scores +
             ",sa_type=<SPAM[score]>"},
        {"SpamAssassin line without a transaction", main, "",
         stamp(12) + " x[1]: suuid=<s1> HAM: spam_threshold=<5.000>\r\n",
         main_text + empty_data + ",spam_threshold=<5.000>,sa_type=<HAM>"},
    };
    for (const JoinCase &c : cases) {
        // A root of its own for each case, because a log left by an earlier case would be joined
        // where this one expects none.
        TempRoot root;
        root.write("/var/log/quorvane/qvlog", c.main);
        if (!c.data.empty()) root.write("/var/log/quorvane/qvdatalog", c.data);
        if (!c.spamassassin.empty()) {
            root.write("/var/log/quorvane/qvspamassassinlog", c.spamassassin);
        }
        pack_ptr pack(init_log_pack(root.path(kLogDir).c_str(), 0, 0, 1));
        ASSERT_NE(pack, nullptr) << c.name;
        // The joins get the address of this pointer, since the longer line may need new memory;
        // take() frees whatever it points to at the end.
        char *line = get_next_line(pack.get());
        // The order matters for the text: the data fields come first and the scores are appended
        // to that result.
        ASSERT_TRUE(fetch_extended(pack.get(), &line)) << c.name;
        ASSERT_TRUE(fetch_sa(pack.get(), &line)) << c.name;
        EXPECT_EQ(take(line), c.joined) << c.name;
    }
}

// A header search reads the data log and joins the main log; a main-log line that lies before
// the index's starting point is not found, and the data line is dropped.
TEST_F(LogPack, HeaderSearchJoinsTheMainLog) {
    std::string main = log_line(stamp(0), "early", "HAM: rcpt=<a@x>");
    // The filler takes the main log well past 32768 bytes, so it gets a full index, and the entry
    // used for second 2000 lies far behind the line of second 0.
    for (int i = 1; i < 2000; ++i) main += log_line(stamp(i), "m" + std::to_string(i));
    main += log_line(stamp(2000), "late", "HAM: rcpt=<b@x>");
    write("qvlog", main);
    // The session "early" has its main line at second 0 but its data line at second 2000, so the
    // search starts too late to meet the main line. For "late" the two are one second apart.
    write("qvdatalog", log_line(stamp(2000), "early", "HAM: subjecthdr=<A>,fromhdr=<f>") +
                           log_line(stamp(2001), "late", "SPAM[x]: subjecthdr=<B>,fromhdr=<f>"));
    pack_ptr pack = open_main(1, 1);
    ASSERT_NE(pack, nullptr);
    // The newest data line comes first, so this is "late". The join puts its main line in place of
    // the data line and appends the subject, the sender and the verdict.
    char *late = get_next_line(pack.get());
    ASSERT_TRUE(fetch_extended(pack.get(), &late));
    EXPECT_EQ(take(late), text(log_line(stamp(2000), "late", "HAM: rcpt=<b@x>")) +
                              ",subjecthdr=<B>,fromhdr=<f>,dstatus=<SPAM[x]>");
    char *early = get_next_line(pack.get());
    EXPECT_FALSE(fetch_extended(pack.get(), &early));
    // After a failed join the pointer is still the caller's to free.
    free(early);
}

TEST(LogPackJoins, ArgumentErrors) {
    LogCapture log(false);
    log_pack pack{};
    // Marks the logs as not open. The zeros of the initialiser would be descriptor 0, which is
    // standard input.
    pack.main_log = pack.data_log = pack.sa_log = pack.reader = -1;
    char *empty = strdup("");
    char *none = nullptr;
    EXPECT_FALSE(fetch_extended(nullptr, &empty));
    EXPECT_FALSE(fetch_extended(&pack, &none));
    EXPECT_FALSE(fetch_extended(&pack, &empty));
    EXPECT_FALSE(fetch_sa(&pack, &empty));
    free(empty);
    // One message for each call, in call order. A null pack and a null line share the same text;
    // an empty line has a text of its own for each join.
    EXPECT_EQ(log.messages(3),
              (std::vector<std::string>{
                  "Programmer Error: Invalid arguments to function _fetch_extended",
                  "Programmer Error: Invalid arguments to function _fetch_extended",
                  "Programmer error: empty line passed for extended data load",
                  "Programmer error: empty line passed for content filtering data load"}));
}

// The packs of a collection, each named by its newest line.
class Collection : public testing::Test {
protected:
    // A generation whose one line is dated `date` and names the generation.
    void generation(int g, const std::string &date) {
        const std::string name = g == 0 ? "qvlog" : "qvlog." + std::to_string(g);
        root_.write(std::string(kLogDir) + name,
                    log_line(date + " 12:00:00", "g" + std::to_string(g)));
    }
    // Follows the path of a search: options from the arguments, packs from the options, then the
    // newest line of each pack. The result lists the sessions in the order of the packs.
    std::vector<std::string> collect(const std::vector<std::string> &args) {
        qvlogsearch_test::options_ptr options = load_options(args);
        EXPECT_NE(options, nullptr);
        if (options == nullptr) return {};
        // The end of the window is set here, from the end date, before the packs are loaded.
        // Without a start date there is no window and `end` stays as it was.
        if (options->start_date != nullptr) {
            options->end = datestring_to_day_end(options->end_date);
        }
        hf_list *packs = load_logs_to_search(options.get());
        std::vector<std::string> sessions;
        for (hf_list *e = packs; e != nullptr; e = e->next) {
            const std::string line = take(get_next_line(static_cast<log_pack *>(e->data)));
            const size_t at = line.find("suuid=<");
            // Skips the seven characters of "suuid=<" and takes two, so generations must keep to
            // one digit. A line without a session is returned whole, which the test of the
            // unfinished line uses.
            sessions.push_back(at == std::string::npos ? line : line.substr(at + 7, 2));
        }
        hf_destroy_list(&packs, destroy_log_pack);
        return sessions;
    }

    ZoneScope zone_;
    TempRoot root_;
};

TEST_F(Collection, LogDays) {
    for (int g = 0; g <= 9; ++g) generation(g, "2024-03-10");
    // The default covers the current log and seven older ones.
    const std::vector<std::string> eight = {"g0", "g1", "g2", "g3", "g4", "g5", "g6", "g7"};
    struct DaysCase {
        const char *content;  // NULL: no logdays file
        std::vector<std::string> packs;
    };
    // A number n selects generation 0 and the n before it, so "2" gives three packs. Text that is
    // no number, or a negative one, falls back to the default, while a value above 2147483647
    // gives no packs. The largest accepted value gives just the ten that exist.
    const DaysCase cases[] = {
        {nullptr, eight},
        {"2", {"g0", "g1", "g2"}},
        {" 3\n", {"g0", "g1", "g2", "g3"}},
        {"0", {"g0"}},
        {"abc", eight},
        {"-1", eight},
        {"2147483648", {}},
        {"4294967295", {}},
        {"2147483647", {"g0", "g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9"}},
    };
    for (const DaysCase &c : cases) {
        const std::string path = root_.path("/etc/quorvane/control/logdays");
        // Removes the file of the previous case, which the first case, with no file, depends on.
        unlink(path.c_str());
        if (c.content != nullptr) root_.write("/etc/quorvane/control/logdays", c.content);
        EXPECT_EQ(collect({}), c.packs) << (c.content != nullptr ? c.content : "no file");
    }
}

TEST_F(Collection, MissingGenerationDoesNotStopTheWalk) {
    generation(0, "2024-03-10");
    generation(2, "2024-03-10");
    generation(3, "2024-03-10");
    // Generation 1 does not exist; the walk goes on past the gap to 2 and 3.
    EXPECT_EQ(collect({}), (std::vector<std::string>{"g0", "g2", "g3"}));
}

TEST_F(Collection, DateWindow) {
    generation(0, "2024-03-12");
    generation(1, "2024-03-11");
    generation(2, "2024-03-10");
    generation(3, "2024-03-09");
    // Opening this file would log the very message that is checked for below, so the message's
    // absence shows where the walk ended.
    root_.write("/var/log/quorvane/qvlog.4", "not a log at all\n");
    LogCapture log(false);
    // Generation 0 lies after the window, 2 before it: 3 and 4 are never opened.
    EXPECT_EQ(collect({"-s", "2024-03-11"}), std::vector<std::string>{"g1"});
    EXPECT_FALSE(log.contains("Skipping damaged log file")) << log.dump();
    EXPECT_EQ(collect({"-s", "2024-03-13"}), std::vector<std::string>{});
}

TEST_F(Collection, DamagedGenerationsAreSkipped) {
    generation(0, "2024-03-12");
    generation(1, "2024-03-10");
    // The length is given because the text holds a NUL byte, at which a plain C string would end.
    root_.write("/var/log/quorvane/qvlog.2", std::string("\x1f\x8b\x08\x00 compressed", 16));
    // The first line is sound and the last is not, so looking at the start of a file is not enough
    // to accept it.
    root_.write("/var/log/quorvane/qvlog.3", log_line("2024-03-09 12:00:00", "g3") + "oops\r\n");
    generation(4, "2024-03-09");
    generation(5, "2024-03-08");
    generation(6, "2024-03-09");
    LogCapture log(false);
    // Generation 0 is newer than the window, 2 and 3 are damaged, and 5 is older and ends the
    // walk. Generation 6 is dated inside the window but lies behind 5, so it is not reached.
    EXPECT_EQ(collect({"-s", "2024-03-09", "-e", "2024-03-10"}),
              (std::vector<std::string>{"g1", "g4"}));
    const std::string prefix = root_.path("/var/log/quorvane/qvlog.");
    EXPECT_TRUE(log.contains("Skipping damaged log file " + prefix + "2")) << log.dump();
    EXPECT_TRUE(log.contains("Skipping damaged log file " + prefix + "3")) << log.dump();
    // Without a window too: a file that is not a log is never read.
    EXPECT_EQ(collect({}), (std::vector<std::string>{"g0", "g1", "g4", "g5", "g6"}));
}

// The generation being written may end in a line caught half-way: that is no damage, and the
// part written so far is a line of its own.
TEST_F(Collection, UnfinishedLastLine) {
    // The second line has no line end and is cut inside the program's name, but its time is
    // complete.
    root_.write("/var/log/quorvane/qvlog",
                log_line("2024-03-10 12:00:00", "g0") + "2024-03-10 12:00:01 quorvane-d");
    EXPECT_EQ(collect({"-s", "2024-03-10"}),
              std::vector<std::string>{"2024-03-10 12:00:01 quorvane-d"});
}

// Run by root on a hosting user's log directory, a log file that is a link is refused.
TEST(LogPackSafety, LinkedFilesAreRefused) {
    TempRoot root;
    // The content is a valid log line, so a refusal must come from the link and not from what the
    // file holds.
    const std::string secret = root.write("/root/secret", log_line(stamp(1), "secret"), 0600);
    const std::string logs = root.mkdirs("/home/u/quorvane/logs");
    struct LinkCase {
        const char *name;
        // symlink and link have the same signature, so one pointer type serves both.
        int (*make)(const char *, const char *);
    };
    const LinkCase cases[] = {{"symbolic link", symlink}, {"hard link", link}};
    for (const LinkCase &c : cases) {
        // Clears the link of the previous case; creating one over an existing name fails.
        unlink((logs + "/qvlog").c_str());
        ASSERT_EQ(c.make(secret.c_str(), (logs + "/qvlog").c_str()), 0) << c.name;
        LogCapture log(false);
        EXPECT_EQ(init_log_pack(logs.c_str(), 0, 0, 0), nullptr) << c.name;
        EXPECT_TRUE(log.contains("Error opening file " + logs + "/qvlog")) << log.dump();
    }
    // A log directory that is itself a link to another directory.
    unlink((logs + "/qvlog").c_str());
    // The target directory holds a readable log, so the null result below comes from the linked
    // directory and not from an empty one.
    root.write("/var/log/quorvane/qvlog", log_line(stamp(1), "global"));
    // rmdir removes nothing but an empty directory, which is why the last link was unlinked first.
    rmdir(logs.c_str());
    ASSERT_EQ(symlink(root.path("/var/log/quorvane").c_str(), logs.c_str()), 0);
    LogCapture log(false);
    EXPECT_EQ(init_log_pack(logs.c_str(), 0, 0, 0), nullptr);
}

// A hosting user's log directory is read through a home of every mode hosting servers give it,
// by the service account, root and the user.
TEST(LogPackSafety, UsersLogsThroughHomesOfEveryMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to lay out homes of other owners";
    const struct passwd *service = getpwnam("quorvane");
    if (service == nullptr) GTEST_SKIP() << "needs the account quorvane";
    constexpr uid_t kUser = 4242;
    // The service account's numbers are copied out at once, because a later getpwnam call may
    // overwrite the record it returned.
    const std::pair<uid_t, gid_t> identities[] = {
        {service->pw_uid, service->pw_gid}, {0, 0}, {kUser, kUser}};
    for (const mode_t mode : qvtest::kHostingHomeModes) {
        // A new root for each mode, so a home laid out with other permissions does not affect the
        // next one.
        TempRoot root;
        const qvtest::HostingUser user = qvtest::make_hosting_user(root, "u", kUser, mode);
        user.write("logs/qvlog", log_line(stamp(1), "mine"));
        for (const auto &[uid, gid] : identities) {
            SCOPED_TRACE(testing::Message()
                         << "home " << std::oct << mode << " as " << std::dec << uid);
            // The pack is opened and read in a child under the other identity, so the test itself
            // stays root and can lay out the next home.
            const int status = qvtest::run_in_child_as(
                [&] {
                    LogCapture log(false);
                    const pack_ptr pack(init_log_pack(user.path("logs").c_str(), 0, 0, 0));
                    ASSERT_NE(pack, nullptr) << log.dump();
                    EXPECT_NE(take(get_next_line(pack.get())).find("suuid=<mine>"),
                              std::string::npos);
                },
                uid, gid);
            // The child's checks reach the test through this status; without the comparison a
            // failure in the child would pass unnoticed.
            EXPECT_EQ(status, 0);
        }
    }
}

}  // namespace
