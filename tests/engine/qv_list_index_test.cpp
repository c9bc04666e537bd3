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
#include "engine/quorvane-spam-hooks.h"
#include "engine/qv_list_index.h"
#include "engine/rule_subject_header_blacklist.h"
#include "library/tiny_rex.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

constexpr unsigned kFirstScanner = QV_LIST_ENTRIES | QV_LIST_HASH_COMMENTS | QV_LIST_TAB_COMMENTS;
constexpr unsigned kSecondScanner = QV_LIST_ENTRIES | QV_LIST_TAB_COMMENTS | QV_LIST_TRIM_RIGHT;
constexpr unsigned kSubjectScanner = QV_LIST_ENTRIES | QV_LIST_HASH_COMMENTS;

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

// A glob that the engine gives up on ("match abandoned", no match) answers by its meaning: a sender
// of 600 characters that holds thirteen 'a' and ends in 'b' is refused by '*a*...*a*b'.
TEST(WildcardEntries, AGlobTheEngineGivesUpOnAnswersByItsMeaning) {
    const char entry[] = "*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
    std::string value;
    while (value.size() < 600) value += "ab.@";
    value += "b";
    LogCapture log;
    EXPECT_NE(engine_compare(entry, value.c_str()), 0);
    EXPECT_TRUE(log.contains("match abandoned"));
    EXPECT_EQ(__wildcardmatch(entry, value.c_str()), 0);
    const std::string list = std::string(entry) + "\n";
    qv_prepared_list prepared(list, kFirstScanner);
    EXPECT_EQ(prepared.find(list, value.c_str(), __wildcardmatch), 0);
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
    // A line of a subject list: mostly a type, a colon and a text (which may hold '*' and ':'),
    // now and then a type of another case, an unknown one, no text or no colon.
    std::string subject_entry() {
        static const char *const kTypes[] = {"contains", "matches", "begins", "ends",
                                             "contains", "ends",    "Begins", "within"};
        const int kind = std::uniform_int_distribution<int>(0, 19)(rng);
        if (kind == 0) return text("abA.@-", 6);
        const std::string type = kTypes[std::uniform_int_distribution<int>(0, 7)(rng)];
        return type + ":" + (kind == 1 ? "" : text("abA.@-*:", 5));
    }
    // A list of up to `most` lines of `make`, with comments, blanks and line ends of every kind.
    template <class Make>
    std::string list_of(int most, Make &&make) {
        std::string list;
        const int entries = std::uniform_int_distribution<int>(1, most)(rng);
        for (int i = 0; i < entries; ++i) {
            const int extra = std::uniform_int_distribution<int>(0, 9)(rng);
            if (extra == 0) list += "# comment\n";
            if (extra == 1) list += "\tcomment\n";
            list += (extra == 2 ? "  " : "") + make() +
                    (extra == 3 ? " \n" : extra == 4 ? "\r\n" : "\n");
        }
        return list;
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
        {"attachment", __attachment_match, __attachment_match},
    };
    int found = 0;
    for (int round = 0; round < 300; ++round) {
        const std::string list = list_of(60, [this] { return entry(); });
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

// Subject lists: each type of line, malformed lines among them (which a scan reports as errors and
// passes over), against subjects short and long.
TEST_F(Generated, SubjectListsFindTheEntryAScanFinds) {
    LogCapture log(false);
    int found = 0;
    for (int round = 0; round < 300; ++round) {
        const std::string list = list_of(60, [this] { return subject_entry(); });
        qv_prepared_list prepared(list, kSubjectScanner);
        for (int i = 0; i < 40; ++i) {
            const std::string v = i % 4 == 0 ? text("abAB.@-*:", 60) : value();
            const Scan expected = scan_of(list, kSubjectScanner, v.c_str(), __subject_match);
            const long hit = prepared.find(list, v.c_str(), __subject_match);
            ASSERT_EQ(hit, expected.index) << v << " in\n" << list;
            found += hit >= 0;
        }
    }
    EXPECT_GT(found, 3000);
}

// Globs of many pieces over two letters, in lists where many entries share a key, against long
// values that hold those keys again and again: the pieces of many candidates are found by one
// sweep of the value, and the answer is still the scan's.
TEST_F(Generated, ManyCandidatesOfManyPiecesAgainstLongValues) {
    LogCapture log(false);
    int found = 0;
    for (int round = 0; round < 100; ++round) {
        const std::string list = list_of(100, [this] { return text("aab*", 14); });
        qv_prepared_list prepared(list, kFirstScanner);
        for (int i = 0; i < 20; ++i) {
            const std::string v = text("aAb", 120);
            const long hit = prepared.find(list, v.c_str(), __wildcardmatch);
            ASSERT_EQ(hit, scanned(list, kFirstScanner, v.c_str(), engine_compare))
                << v << " in\n" << list;
            found += hit >= 0;
        }
    }
    EXPECT_GT(found, 300);
}

// More candidates than one sweep takes: 40,000 entries of two pieces met by the value, none of
// which matches, then one that does. The sweeps one after another find the last entry, as a scan
// does.
TEST(PreparedLists, CandidatesBeyondOneSweepAreDecidedInTurn) {
    std::string list;
    for (int i = 0; i < 40000; ++i) list += "*ab*b" + std::to_string(i % 7) + "c*\n";
    list += "*ab*ba*\n";
    std::string v;
    for (int i = 0; i < 100; ++i) v += "ab";
    qv_prepared_list prepared(list, kFirstScanner);
    EXPECT_EQ(prepared.find(list, v.c_str(), __wildcardmatch), 40000);
    EXPECT_EQ(scanned(list, kFirstScanner, v.c_str(), __wildcardmatch), 40000);
}

// The steps of a lookup, as it draws them from a budget that no lookup reaches; *hit is its
// answer.
uint64_t steps_of(qv_prepared_list &prepared, const std::string &list, const std::string &value,
                  hf_entry_cmp cmp, long *hit) {
    constexpr uint64_t kAmple = uint64_t{1} << 50;
    trex_budget budget;
    trex_budget *const outer = trex_use_budget(&budget);
    trex_set_budget(kAmple);
    *hit = prepared.find(list, value.c_str(), cmp);
    const uint64_t used = kAmple - budget.left;
    trex_use_budget(outer);
    return used;
}

std::string repeated(const std::string &piece, size_t length) {
    std::string out;
    while (out.size() + piece.size() <= length) out += piece;
    return out;
}

// Values of up to the longest a request carries, each shaped to meet the keys of the entries
// below again and again, and their answers.
struct HostileValue {
    std::string value;
    long hit;  // in the lists below
};
std::vector<HostileValue> hostile_values() {
    std::vector<HostileValue> values;
    for (const size_t length : {size_t{9015}, size_t{65535}}) {
        values.push_back({repeated("casino", length - 15) + "@remote.example", -1});
        values.push_back({repeated("casino", length - 15) + "@remote.biz", -1});
        values.push_back({repeated("casino", length - 15) + "@.example", -1});
        values.push_back({repeated("c@asino", length), -1});
        values.push_back({std::string(length, '@'), -1});
        values.push_back({"sales1" + std::string(length - 6, '@'), -1});
        values.push_back({repeated("-12345@", length), -1});
        values.push_back({"x@" + repeated("-4@", length - 2), 4});
    }
    return values;
}

// No value a sender chooses makes an ordinary entry costly. In a list of 30,000 ordinary entries
// and '*@*casino*', each hostile value costs a lookup a few steps a character: about the value's
// length for each length that keys and pieces have.
TEST(LookupCost, OrdinaryEntriesCostAFewStepsACharacterWhateverTheValue) {
    const std::string list = qvtest::ordinary_list(30000, "*@*casino*") + "*@spammer.example\n";
    qv_prepared_list prepared(list, kFirstScanner);
    prepared.prepare(list, __wildcardmatch);
    LogCapture log(false);
    for (const HostileValue &c : hostile_values()) {
        SCOPED_TRACE(c.value.substr(0, 20) + "... of " + std::to_string(c.value.size()));
        long hit = 0;
        EXPECT_LE(steps_of(prepared, list, c.value, __wildcardmatch, &hit), 10 * c.value.size());
        EXPECT_EQ(hit, c.hit);
    }
    long hit = 0;
    steps_of(prepared, list, "ceo@spammer.example", __wildcardmatch, &hit);
    EXPECT_EQ(prepared.entry(list, static_cast<size_t>(hit)), "*@spammer.example");
}

// Never the value's length for each entry a lookup meets: with 400 entries under one key where
// there were 4, for keys at the start, in the middle and at the end of the entries and for globs
// of many pieces, each hostile value costs a little more for each entry it meets (each is met
// once, however often its key occurs, and compared by its own length), not the value's length
// again.
TEST(LookupCost, EachEntryMetCostsItsOwnLengthNotTheValues) {
    const auto list_of = [](int each) {
        std::string list = qvtest::ordinary_list(30000, "*@*casino*");
        for (int i = 0; i < each; ++i) {
            const std::string n = std::to_string(100 + i);  // of one length: keys and pieces too
            list += "casino*@*.biz" + n + "*\n" + "*@*casino" + n + "*.example\n" +
                    "*c*a*s*i*n*o*@*" + n + "*\n" + "*@*-4@*-" + n + "@*x*\n";
        }
        return list;
    };
    const std::string few = list_of(4);
    const std::string many = list_of(400);
    qv_prepared_list prepared_few(few, kFirstScanner);
    qv_prepared_list prepared_many(many, kFirstScanner);
    LogCapture log(false);
    for (const HostileValue &c : hostile_values()) {
        SCOPED_TRACE(c.value.substr(0, 20) + "... of " + std::to_string(c.value.size()));
        long hit_few = 0;
        long hit_many = 0;
        const uint64_t steps_few = steps_of(prepared_few, few, c.value, __wildcardmatch, &hit_few);
        const uint64_t met = qv_list_entries_met();
        const uint64_t steps_many =
            steps_of(prepared_many, many, c.value, __wildcardmatch, &hit_many);
        EXPECT_LE(qv_list_entries_met() - met, prepared_many.size());
        EXPECT_EQ(hit_few, c.hit);
        EXPECT_EQ(hit_many, c.hit);
        EXPECT_LE(steps_many, steps_few + 4 * 396 * 100);
    }
}

// A spent budget ends a lookup at once, whatever the list holds: in a list of 1,198,000 entries
// '*aa*b*', each a candidate for a sender of 4,000 'a', a lookup on a budget of a million steps
// meets no more entries than the budget pays for, and one with the budget spent meets none
// (before, both went on through every candidate, at every place its key occurs). Entries
// compared whole still answer.
TEST(LookupCost, ASpentBudgetEndsTheLookup) {
    std::string list;
    while (list.size() + 7 <= 8386000) list += "*aa*b*\n";
    list += "ceo@spammer.example\n";
    qv_prepared_list prepared(list, kFirstScanner);
    prepared.prepare(list, __wildcardmatch);
    const std::string sender = std::string(4000, 'a') + "@remote.example";
    trex_budget budget;
    trex_budget *const outer = trex_use_budget(&budget);
    trex_set_budget(1000000);
    uint64_t met = qv_list_entries_met();
    EXPECT_EQ(prepared.find(list, sender.c_str(), __wildcardmatch), -1);
    EXPECT_TRUE(trex_budget_spent());
    EXPECT_LE(qv_list_entries_met() - met, 1000000u / 7);
    met = qv_list_entries_met();
    EXPECT_EQ(prepared.find(list, (sender + "b").c_str(), __wildcardmatch), -1);
    EXPECT_EQ(qv_list_entries_met(), met);
    EXPECT_EQ(prepared.find(list, "CEO@spammer.example", __wildcardmatch),
              static_cast<long>(prepared.size() - 1));
    trex_use_budget(outer);
    // With the budget lifted, the first entry is the answer.
    EXPECT_EQ(prepared.find(list, (sender + "b").c_str(), __wildcardmatch), 0);
}

}  // namespace
