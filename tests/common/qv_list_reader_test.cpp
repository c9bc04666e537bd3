/*
 * Checks a reader that turns an open list file into numbered lines: what each rule mask lets
 * through, how long lines are split, and how an error or a byte cap ends the reading. Each test
 * writes a file below a temporary root, passes the raw descriptor to a reader and calls next()
 * until it returns false. That false has several meanings, so failed() and capped() are asked
 * afterwards to tell an error or a cut file from a plain end.
 */
#include "common/qv_list_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/hf_fd.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::TempRoot;

struct Entry {
    std::string entry;
    int number;
    bool operator==(const Entry &) const = default;
};

// gtest prints the elements of vectors that differ through this operator and finds it by the type
// of its argument, so it has to stay in the namespace of Entry.
std::ostream &operator<<(std::ostream &out, const Entry &e) {
    return out << "{" << e.entry << ", " << e.number << "}";
}

// Collects everything one rule mask yields. The descriptor is declared before the reader and so
// stays open until the reader is gone.
std::vector<Entry> read_all(const std::string &path, unsigned rules, size_t piece) {
    hf_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    qv_list_reader reader(fd.get(), rules, piece);
    std::vector<Entry> out;
    while (reader.next()) out.push_back({reader.entry(), reader.number()});
    // next() returns false both at the end of the file and after an error, so without this check a
    // list cut short by an error could pass for a complete one.
    EXPECT_FALSE(reader.failed());
    return out;
}

// One input read by every scanner's rules and by the editors'.
TEST(ListReader, OneSetOfRulesPerScanner) {
    TempRoot root;
    const std::string path = root.write("/etc/quorvane/t.lst",
                                        std::string("  # note\n"          // 1
                                                    "entry\r\n"           // 2
                                                    "\tcomment line\n"    // 3
                                                    "\n"                  // 4
                                                    "  padded  \n"        // 5
                                                    "#literal\n"          // 6
                                                    "cr\r\r\n"            // 7
                                                    " \t \n") +           // 8
                                            std::string(" \0\0x\n", 5) +   // 9: empty as text
                                            "last");                      // 10
    struct Case {
        const char *name;
        unsigned rules;
        std::vector<Entry> entries;
    };
    // Skipped lines still count, so "entry" is number 2 under every mask. One CR goes with the LF,
    // which makes "cr\r\r\n" into "cr\r"; only QV_LIST_TRIM_RIGHT removes the second. Leading
    // blanks go in every entry mode, hence "padded  " with its trailing blanks where nothing trims
    // the right side.
    const Case cases[] = {
        {"lines, as the editors read them", QV_LIST_LINES,
         {{"  # note", 1}, {"entry", 2}, {"\tcomment line", 3}, {"", 4}, {"  padded  ", 5},
          {"#literal", 6}, {"cr\r", 7}, {" \t ", 8}, {" ", 9}, {"last", 10}}},
        {"'#' and comment lines skipped (the common list scan)",
         QV_LIST_ENTRIES | QV_LIST_HASH_COMMENTS | QV_LIST_TAB_COMMENTS,
         {{"entry", 2}, {"padded  ", 5}, {"cr\r", 7}, {"last", 10}}},
        {"comment lines skipped, '#' meaningless, trimmed (HELO and host-name lists)",
         QV_LIST_ENTRIES | QV_LIST_TAB_COMMENTS | QV_LIST_TRIM_RIGHT,
         {{"# note", 1}, {"entry", 2}, {"padded", 5}, {"#literal", 6}, {"cr", 7}, {"last", 10}}},
        {"'#' skipped, a TAB is only a blank (subject and local-domain lists)",
         QV_LIST_ENTRIES | QV_LIST_HASH_COMMENTS,
         {{"entry", 2}, {"comment line", 3}, {"padded  ", 5}, {"cr\r", 7}, {"last", 10}}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(read_all(path, c.rules, QV_LIST_PIECE), c.entries) << c.name;
    }
}

TEST(ListReader, LongLinesArePiecesForScannersAndWholeForEditors) {
    TempRoot root;
    const std::string long_line(2500, 'x');
    const std::string path = root.write("/etc/quorvane/long.lst", long_line + "\nnext\n");
    // 2500 bytes come out as 1022 + 1022 + 456. Each piece takes a number of its own, so "next" is
    // 4 here but 2 below, where a piece size of 0 keeps the line whole.
    EXPECT_EQ(read_all(path, QV_LIST_ENTRIES, QV_LIST_PIECE),
              (std::vector<Entry>{{std::string(1022, 'x'), 1},
                                  {std::string(1022, 'x'), 2},
                                  {std::string(456, 'x'), 3},
                                  {"next", 4}}));
    EXPECT_EQ(read_all(path, QV_LIST_LINES, 0),
              (std::vector<Entry>{{long_line, 1}, {"next", 2}}));
    const std::string empty = root.write("/etc/quorvane/empty.lst", "");
    EXPECT_TRUE(read_all(empty, QV_LIST_LINES, 0).empty());
}

TEST(ListReader, ReadErrorsEndTheReading) {
    TempRoot root;
    // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
    // read error without any special set-up.
    hf_unique_fd dir(open(root.mkdirs("/etc/quorvane").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    qv_list_reader reader(dir.get(), QV_LIST_LINES, 0);
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.failed());
}

// A cap of 8 bytes over files around it: what the reader and the whole-file read give, and
// whether they say the file was larger. A line the cap cuts is no line; a file that ends at the
// cap was read whole.
TEST(ListReader, CapsStopWithinTheCapAndDropACutLine) {
    TempRoot root;
    struct Case {
        const char *content;
        std::vector<std::string> lines;
        std::string whole;
        bool capped;
    };
    // The second and fourth rows share their first 8 bytes, "abc\ndefg". In the second the file
    // ends there and "defg" is a line; in the fourth more follows, so "defg" is dropped and the
    // whole read falls back to "abc\n". The result therefore depends on whether anything lies
    // beyond the cap.
    const Case cases[] = {
        {"abc\ndef\n", {"abc", "def"}, "abc\ndef\n", false},    // exactly the cap
        {"abc\ndefg", {"abc", "defg"}, "abc\ndefg", false},      // the cap, no final LF
        {"abc\ndef\nxyz\n", {"abc", "def"}, "abc\ndef\n", true},  // the cap ends a line
        {"abc\ndefgh\n", {"abc"}, "abc\n", true},                // the cap cuts "defgh"
        {"abcdefghij\n", {}, "", true},                         // one line longer than the cap
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = root.write("/list", c.content);
        hf_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        qv_list_reader reader(fd.get(), QV_LIST_LINES, 0, 8);
        std::vector<std::string> lines;
        while (reader.next()) lines.emplace_back(reader.line());
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(reader.capped(), c.capped);
        // The reader has moved the offset of the first descriptor, so the whole-file read needs
        // one that starts at 0.
        hf_unique_fd again(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        std::string whole;
        bool capped = false;
        // Reaching the cap is no failure: the call still returns true and reports the cut through
        // its last argument.
        EXPECT_TRUE(qv_read_capped(again.get(), 8, &whole, &capped));
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(capped, c.capped);
    }
}

}  // namespace
