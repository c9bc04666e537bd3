// Lists prepared for lookups, against the way every wildcard entry was matched before: each entry
// with '*' turned into an anchored expression of the regular-expression engine, each list scanned
// entry by entry in file order. The matcher of globs and the index must give the same answer,
// the same first entry and the same line, over a table of the shapes lists hold and over
// generated lists and values.
#include <gtest/gtest.h>
#include <malloc.h>
#include <strings.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/qv_list_reader.h"
#include "engine/quorvane-file.h"
#include "engine/qv_list_index.h"
#include "library/tiny_rex.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

constexpr unsigned kFirstScanner = QV_LIST_ENTRIES | QV_LIST_HASH_COMMENTS | QV_LIST_TAB_COMMENTS;
constexpr unsigned kSecondScanner = QV_LIST_ENTRIES | QV_LIST_TAB_COMMENTS | QV_LIST_TRIM_RIGHT;

// The wildcard comparison as it always was: the engine for every entry with '*'.
int engine_compare(const char *entry, const char *value) {
    if (strchr(entry, '*') == nullptr) return strcasecmp(entry, value);
    return __regexmatch(qv_wildcard_pattern(entry).c_str(), value);
}

// What a scan of `list` (by `rules`) in file order finds for `value` with `cmp`: the index of the
// first entry that matches (-1: none), that entry, its line and the line's number.
struct Scan {
    long index = -1;
    std::string entry;
    std::string line;
    int number = 0;
};
Scan scan_of(const std::string &list, unsigned rules, const char *value, hf_entry_cmp cmp) {
    qv_list_reader reader(list, rules, QV_LIST_PIECE);
    for (long i = 0; reader.next(); ++i) {
        if (cmp(reader.entry(), value) == 0) {
            return {i, reader.entry(), reader.line(), reader.number()};
        }
    }
    return {};
}
long scanned(const std::string &list, unsigned rules, const char *value, hf_entry_cmp cmp) {
    return scan_of(list, rules, value, cmp).index;
}

// The matcher of globs against the engine, entry by entry.
TEST(WildcardEntries, GlobsMatchAsTheEngineMatchedThem) {
    struct Case {
        const char *entry;
        const char *value;
        bool match;
    };
    const Case cases[] = {
        {"*@spammer.example", "x@spammer.example", true},
        {"*@Spammer.example", "x@spammer.example", true},
        {"*@spammer.example", "x@SPAMMER.example", true},
        {"*@spammer.example", "x@spammerXexample", false},
        {"*@spammer.example", "x@spammer.example.org", false},
        {"*.spammer.example", "mx.spammer.example", true},
        {"*.spammer.example", "spammer.example", false},
        {"user*@hosted.example", "user+tag@hosted.example", true},
        {"user*@hosted.example", "user@hosted.example", true},
        {"user*@hosted.example", "use@hosted.example", false},
        {"*word*", "a word in it", true},
        {"*word*", "word", true},
        {"*word*", "wor d", false},
        {"a*b*c@x.example", "aXXbYYc@x.example", true},
        {"a*b*c@x.example", "abc@x.example", true},
        {"a*b*c@x.example", "acb@x.example", false},
        {"a*ab*b", "ab", false},
        {"a*ab*b", "aabb", true},
        {"a*a", "a", false},
        {"*", "anything", true},
        {"**", "x", true},
        {"*aa*aa*", "aaa", false},
        {"*aa*aa*", "aaaa", true},
        {"*@*", "@", true},
        {"a.*", "A.x", true},
        {"a.*", "ab", false},
        {"*-7@*", "john-7@site.example", true},
        {"*abcabd*", "abcabcabd", true},
        {"*aab*", "aaab", true},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " ~ " + c.value);
        ASSERT_EQ(qv_wildcard_shape(c.entry), qv_entry_shape::glob);
        EXPECT_EQ(engine_compare(c.entry, c.value) == 0, c.match);
        EXPECT_EQ(qv_glob_compare(c.entry, c.value) == 0, c.match);
        EXPECT_EQ(__wildcardmatch(c.entry, c.value) == 0, c.match);
    }
}

// Entries with another special character, or one the engine refuses, keep the engine's path and
// its answers; entries without '*' are compared whole, regardless of case.
TEST(WildcardEntries, ExpressionsAndPlainEntriesKeepTheirPaths) {
    struct Case {
        const char *entry;
        const char *value;
        qv_entry_shape shape;
        bool match;
    };
    const Case cases[] = {
        {"a+b*@x.example", "aab@x.example", qv_entry_shape::expression, true},
        {"a+b*@x.example", "a+b@x.example", qv_entry_shape::expression, false},
        {"*@sp?ammer.example", "x@spammer.example", qv_entry_shape::expression, true},
        {"^*@spammer.example", "x@spammer.example", qv_entry_shape::expression, false},
        {"*@(a|b).example", "x@b.example", qv_entry_shape::expression, true},
        {"*@caf\xc3\xa9.example", "x@caf\xc3\xa9.example", qv_entry_shape::expression, false},
        {"*\t@x", "a\t@x", qv_entry_shape::expression, false},
        {"a.b", "A.B", qv_entry_shape::plain, true},
        {"a.b", "axb", qv_entry_shape::plain, false},
        {"Ceo@Spammer.example", "ceo@spammer.EXAMPLE", qv_entry_shape::plain, true},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " ~ " + c.value);
        EXPECT_EQ(qv_wildcard_shape(c.entry), c.shape);
        EXPECT_EQ(engine_compare(c.entry, c.value) == 0, c.match);
        EXPECT_EQ(__wildcardmatch(c.entry, c.value) == 0, c.match);
    }
}

TEST(PreparedLists, FindTheFirstEntryOfTheFile) {
    const std::string list =
        "# the administrator's black list\n"
        "user1@site1.example\n"
        "\tadded by hand\n"
        "*@site2.example\n"
        "sales3*@*\n"
        "*-4@*\n"
        "*.mail5.example\n"
        "a+b*@x.example\n"
        "  *@spammer.example\n"
        "ceo@spammer.example\n"
        "*\n";
    qv_prepared_list prepared(list, kFirstScanner);
    LogCapture log;
    for (const char *value :
         {"user1@site1.example", "USER1@site1.example", "x@site2.example", "sales3x@y",
          "john-4@z", "mx.mail5.example", "aab@x.example", "ceo@spammer.example",
          "other@elsewhere.example"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(prepared.find(list, value, __wildcardmatch),
                  scanned(list, kFirstScanner, value, engine_compare));
    }
    const long hit = prepared.find(list, "ceo@spammer.example", __wildcardmatch);
    ASSERT_GE(hit, 0);
    EXPECT_EQ(prepared.entry(list, static_cast<size_t>(hit)), "*@spammer.example");
    EXPECT_EQ(prepared.line(list, static_cast<size_t>(hit)), "  *@spammer.example");
    EXPECT_EQ(prepared.number(static_cast<size_t>(hit)), 9);
}

// Generated entries and values over a small alphabet, where stars, repeats and letter case meet
// often: every glob answers as the engine does, and every list answers with the same first entry
// as a scan of the file, for the wildcard comparator and for both equality comparators.
class Generated : public testing::Test {
protected:
    std::mt19937 rng{20261218};

    std::string text(const char *alphabet, size_t max_length) {
        const size_t length = std::uniform_int_distribution<size_t>(1, max_length)(rng);
        std::uniform_int_distribution<size_t> pick(0, strlen(alphabet) - 1);
        std::string out;
        for (size_t i = 0; i < length; ++i) out += alphabet[pick(rng)];
        return out;
    }
    std::string value() { return text("abAB.@-", 12); }
    // Mostly globs and plain entries, some expressions.
    std::string entry() {
        const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
        if (kind < 6) return text("abA.@-*", 8);
        if (kind < 9) return text("abA.@-", 6);
        return text("abA.@-*+?", 8);
    }
};

TEST_F(Generated, GlobsAnswerAsTheEngine) {
    LogCapture log;
    // Short texts of the characters addresses hold; longer ones of two letters, whose pieces
    // overlap themselves (where a search that restarts wrongly would miss).
    struct Alphabets {
        const char *entry;
        size_t entry_length;
        const char *value;
        size_t value_length;
    };
    for (const Alphabets &a : {Alphabets{"abA.@-*", 8, "abAB.@-", 12},
                               Alphabets{"aab*", 16, "aAb", 30}}) {
        int globs = 0;
        int matches = 0;
        for (int i = 0; i < 100000; ++i) {
            const std::string e = text(a.entry, a.entry_length);
            if (qv_wildcard_shape(e.c_str()) != qv_entry_shape::glob) continue;
            const std::string v = text(a.value, a.value_length);
            const bool engine = engine_compare(e.c_str(), v.c_str()) == 0;
            ASSERT_EQ(qv_glob_compare(e.c_str(), v.c_str()) == 0, engine) << e << " ~ " << v;
            ++globs;
            matches += engine;
        }
        // The cases meet both answers often.
        EXPECT_GT(globs, 40000);
        EXPECT_GT(matches, 2000);
        EXPECT_LT(matches, globs - 2000);
    }
}

TEST_F(Generated, ListsFindTheEntryAScanFinds) {
    LogCapture log;
    struct Comparator {
        const char *name;
        hf_entry_cmp prepared;
        hf_entry_cmp scanned;
    };
    const Comparator comparators[] = {
        {"wildcard", __wildcardmatch, engine_compare},
        {"equal, any case", qv_equal_nocase, qv_equal_nocase},
        {"equal", strcmp, strcmp},
    };
    int found = 0;
    for (int round = 0; round < 300; ++round) {
        std::string list;
        const int entries = std::uniform_int_distribution<int>(1, 60)(rng);
        for (int i = 0; i < entries; ++i) {
            // Now and then a comment, blanks around an entry, or a line the scanners skip.
            const int extra = std::uniform_int_distribution<int>(0, 9)(rng);
            if (extra == 0) list += "# comment\n";
            if (extra == 1) list += "\tcomment\n";
            list += (extra == 2 ? "  " : "") + entry() +
                    (extra == 3 ? " \n" : extra == 4 ? "\r\n" : "\n");
        }
        for (const unsigned rules : {kFirstScanner, kSecondScanner}) {
            qv_prepared_list prepared(list, rules);
            for (const Comparator &c : comparators) {
                for (int i = 0; i < 40; ++i) {
                    const std::string v = value();
                    const Scan expected = scan_of(list, rules, v.c_str(), c.scanned);
                    const long hit = prepared.find(list, v.c_str(), c.prepared);
                    ASSERT_EQ(hit, expected.index) << c.name << " ~ " << v << " in\n" << list;
                    if (hit < 0) continue;
                    const auto at = static_cast<size_t>(hit);
                    ASSERT_EQ(prepared.entry(list, at), expected.entry);
                    ASSERT_EQ(prepared.line(list, at), expected.line);
                    ASSERT_EQ(prepared.number(at), expected.number);
                    ++found;
                }
            }
        }
    }
    EXPECT_GT(found, 5000);
}

}  // namespace
