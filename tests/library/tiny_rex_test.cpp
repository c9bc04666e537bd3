#include "library/tiny_rex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

std::string first_error(const LogCapture &log) {
    const std::vector<std::string> errors = log.messages(3);
    return errors.empty() ? std::string() : errors.front();
}

struct rex_deleter {
    void operator()(TRex *exp) const { trex_destroy(exp); }
};
using rex_ptr = std::unique_ptr<TRex, rex_deleter>;

constexpr long kCompileFails = -2;  // trex_compile_ex gives NULL
constexpr long kNoMatch = -1;       // compiles; the text does not match
constexpr long kMatches = -3;       // matches; the trex_match_ex position is not pinned
// Any value >= 0: matches, and trex_match_ex points that many bytes into the text.

struct PatternCase {
    const char *pattern;
    int case_sensitive;
    std::string text;
    long expect;
    const char *first_error;  // the first error line, or "" for none at all
};

// Every case compiles anew, matches the text and checks the first error line of the whole run.
// The results that differ from common engines are intended: they are what stored pattern files
// and list entries have always meant.
const PatternCase kPatternCases[] = {
    // Literals and classes under the case flag.
    {"Q", 0, "q", 0, ""},
    {"Q", 1, "q", kNoMatch, ""},
    {"[A-Z]", 0, "q", 0, ""},
    {"[A-Z]", 1, "q", kNoMatch, ""},
    {"[Q]", 0, "q", kNoMatch, ""},  // bracket literals compare exactly
    {"[Q]", 0, "Q", 0, ""},
    {"^[a-f]+$", 0, "ABCDEF", 6, ""},
    {"^\\l$", 0, "A", kNoMatch, ""},  // class escapes ignore the case flag
    // Implicit ".*" in front and ".*$" behind; the position is where the match begins.
    {"abc", 0, "xabcx", 1, ""},
    {"b", 0, "abcb", 1, ""},
    {"^abc", 0, "xabc", kNoMatch, ""},
    {"^abc", 0, "abcdef", 6, ""},  // only "$" after the top-level ".*": the end of the text
    {"^abc$", 0, "abc", 3, ""},
    {"abc$", 0, "xabc", 1, ""},
    {"abc$", 0, "abcx", kNoMatch, ""},
    {"\\d{4}", 0, "ab 2024-01", 3, ""},
    {".*", 0, "", 0, ""},
    {"^$", 0, "", 0, ""},
    {"a?", 0, "", kNoMatch, ""},
    // 'abc|def' is '.*abc|def.*$': ends in abc, or starts with def.
    {"abc|def", 0, "xxabc", 5, ""},
    {"abc|def", 0, "defxx", 5, ""},
    {"abc|def", 0, "xabcx", kNoMatch, ""},
    {"abc|def", 0, "xdef", kNoMatch, ""},
    // Repetitions commit to the first count the look-ahead accepts.
    {"a+", 0, "a", kNoMatch, ""},
    {"a+", 0, "aa", 0, ""},
    {"^a+$", 0, "a", 1, ""},
    {"x[0-9]{1,3}", 0, "x5", kNoMatch, ""},
    {"x[0-9]{1,3}", 0, "x55", 0, ""},
    {"a*ab", 0, "ab", kNoMatch, ""},
    {"(ab*c)", 0, "abbc", 0, ""},
    {"(ab+c)", 0, "abbc", 0, ""},
    {"^(a{1,2})b", 0, "aaab", kNoMatch, ""},
    {"(a.*)b", 0, "ab", kNoMatch, ""},  // the group's '.*' takes the rest of the text
    {"(a.*)b", 0, "aab", kNoMatch, ""},
    {"*foo", 0, "foo", kNoMatch, ""},  // a repeated '.*' that takes the whole text
    {"*foo", 0, "xfoo", kNoMatch, ""},
    // A repeated item that matches without consuming anything ends its repetition, so the
    // places further along the text are still tried.
    {"a(b?)*c", 0, "adac", 2, ""},
    {"\\b*foo", 0, "bar foo", 4, ""},
    {"(x?)*y", 0, "xz y", 3, ""},
    {"a(b*)*c", 0, "abd abc", 4, ""},
    {"a(b|c?)*d", 0, "ae ad", 3, ""},
    // Word boundaries.
    {"a\\Bb", 0, "ab", kNoMatch, ""},
    {"a\\Bb", 0, "a b", kNoMatch, ""},
    {"\\bfoo", 0, " foo", 1, ""},
    {"^\\b.", 0, " x", kNoMatch, ""},
    // Nothing is consumed past the end of the text.
    {"a[^b]", 0, "a", kNoMatch, ""},
    {"a\\D", 0, "a", kNoMatch, ""},
    // Control escapes.
    {"\\t", 0, "a\tb", 1, ""},
    {"[\\t ]x", 0, "\tx", 0, ""},
    // A trailing backslash escapes the first character of the appended ".*$".
    {"ab\\", 0, "ab", 0, ""},
    {"ab\\", 0, "ab..", 0, ""},
    {"ab\\", 0, "abx", kNoMatch, ""},
    {"ab\\", 0, "xab.", 1, ""},
    {"\\$", 0, "cost$", 4, ""},  // an escaped dollar at the end gets no suffix
    // List wildcards and PTR patterns as the callers build them.
    {"^.*@example\\.com$", 0, "User@Example.COM", 4, ""},
    {"^.*@example\\.com$", 0, "user@example.com.evil", kNoMatch, ""},
    {"[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}", 0,
     "192-168-1-10.dyn.example.net", 0, ""},
    {"[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}", 0,
     "mail.example.com", kNoMatch, ""},
    {"[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}", 0,
     "host.1-2-3-4", kNoMatch, ""},  // digits at the very end: the counted form fails there
    // A minimum above the maximum compiles, and fails the node check at every attempt.
    {"a{3,2}", 0, "aaa", kNoMatch, "greedy operator range 3 - 2 is invalid"},
    // Compilation errors and their first message.
    {"", 0, "", kCompileFails, "Invalid argument: []"},
    {"(?:a)", 0, "", kCompileFails, "failed to find expected character [:]"},
    {"(a", 0, "", kCompileFails, "failed to find expected character [)]"},
    {"(a|)", 0, "", kCompileFails, "failed to find expected character [)]"},
    {"a**", 0, "", kCompileFails, "Unexpected character * after processing"},
    {"a+*", 0, "", kCompileFails, "Unexpected character * after processing"},
    {"a*?", 0, "", kCompileFails, ""},  // "?" cannot start an element
    {"^+a", 0, "", kCompileFails, ""},
    {"[a-]", 0, "", kCompileFails, "unfinished range: ]"},
    {"[z-a]", 0, "", kCompileFails, "invalid range [a].*$]"},
    {"[\\d-z]", 0, "", kCompileFails, "invalid range [z].*$]"},
    {"[a-\x7f]", 0, "", kCompileFails, "letter expected"},
    {"[]", 0, "", kCompileFails, "empty class match segment"},
    {"[abc", 0, "", kCompileFails, "non-printable character 0 found"},
    {"a\x01", 0, "", kCompileFails, "non-printable character 1 found"},
    {"a\xc3\xa9", 0, "", kCompileFails, "non-printable character -61 found"},
    {"a\tb", 0, "", kCompileFails, "non-printable character 9 found"},
    {"a\\\x01", 0, "", kCompileFails, "non-printable character 1 found"},
    {"x{70000}", 0, "", kCompileFails, "number exceeds maximum value 65535"},
    {"x{1,70000}", 0, "", kCompileFails, "number 70000 exceeds maximum value 65535"},
    {"x{99999999999}", 0, "", kCompileFails, "overflow in numeric constant"},
    {"x{a}", 0, "", kCompileFails, "number expected"},
    {"x{1;}", 0, "", kCompileFails, ", or } expected"},
    {"x{1,2", 0, "", kCompileFails, "expected character '}' not found"},
    {"x{1,", 0, "", kCompileFails, "expected character '}' not found"},
};

TEST(TinyRex, PatternTable) {
    for (const PatternCase &c : kPatternCases) {
        SCOPED_TRACE(std::string("pattern [") + c.pattern + "] text [" + c.text + "]");
        LogCapture log;
        rex_ptr exp(trex_compile_ex(c.pattern, c.case_sensitive));
        if (c.expect == kCompileFails) {
            EXPECT_EQ(exp, nullptr);
        } else {
            ASSERT_NE(exp, nullptr) << log.dump();
            const bool matched = trex_match(exp.get(), c.text.c_str());
            const char *where = trex_match_ex(exp.get(), c.text.c_str());
            EXPECT_EQ(matched, c.expect != kNoMatch);
            EXPECT_EQ(where != nullptr, matched);
            if (c.expect >= 0 && where != nullptr) {
                EXPECT_EQ(where - c.text.c_str(), c.expect);
            }
        }
        EXPECT_EQ(first_error(log), c.first_error) << log.dump();
    }
}

TEST(TinyRex, NullPatternAndArguments) {
    LogCapture log;
    EXPECT_EQ(trex_compile_ex(nullptr, 0), nullptr);
    EXPECT_EQ(first_error(log), "Invalid argument: [NULL]");

    rex_ptr exp(trex_compile_ex("a", 0));
    ASSERT_NE(exp, nullptr);
    log.clear();
    EXPECT_FALSE(trex_match(nullptr, "a"));
    EXPECT_FALSE(trex_match(exp.get(), nullptr));
    EXPECT_EQ(trex_match_ex(nullptr, "a"), nullptr);
    EXPECT_EQ(trex_match_ex(exp.get(), nullptr), nullptr);
    EXPECT_EQ(log.messages(3), std::vector<std::string>(4, "Invalid argument"));
    trex_destroy(nullptr);
}

TEST(TinyRex, FailedCompilationLogsInnermostReasonFirst) {
    LogCapture log;
    EXPECT_EQ(trex_compile_ex("(a[b", 0), nullptr);
    EXPECT_EQ(log.messages(3),
              (std::vector<std::string>{"non-printable character 0 found",
                                        "Failed to create character node",
                                        "failed to parse class",
                                        "failed to parse through sub expression"}));
}

TEST(TinyRex, MatchTimeNodeErrorRepeatsAtEveryAttempt) {
    rex_ptr exp(trex_compile_ex("a{3,2}", 0));
    ASSERT_NE(exp, nullptr);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        LogCapture log;
        EXPECT_FALSE(trex_match(exp.get(), "a"));
        EXPECT_EQ(log.messages(3), (std::vector<std::string>{
                                           "greedy operator range 3 - 2 is invalid",
                                           "Invalid argument"}));
    }
}

// The node array is also the record of the stored pattern files: its order and fields are a
// format other producers write.
TEST(TinyRex, CompiledNodeArrays) {
    struct Case {
        const char *pattern;
        int32_t nallocated;
        int32_t nsubexpr;
        std::vector<trex_node> nodes;
    };
    const int32_t plus = (1 << 16) | 65535;
    const Case cases[] = {
        {"a+", 7, 1,
         {{OP_EXPR, 1, 0, -1},
          {OP_ANY_STAR, -1, -1, 3},
          {'a', -1, -1, -1},
          {OP_GREEDY, 2, plus, 4},
          {OP_ANY_STAR, -1, -1, 5},
          {OP_EOL, -1, -1, -1}}},
        {"^(a|[^x-z\\d])$", 14, 2,
         {{OP_EXPR, 1, 0, -1},
          {OP_BOL, -1, -1, 2},
          {OP_EXPR, 4, 1, 9},
          {'a', -1, -1, -1},
          {OP_OR, 3, 5, -1},
          {OP_NONMATCH_CLASS, 7, -1, -1},
          {'x', -1, -1, -1},  // the range's low member, replaced in the chain by the range
          {OP_RANGE, 'x', 'z', 8},
          {OP_CHARCLASS, 'd', -1, -1},
          {OP_EOL, -1, -1, -1}}},
        {"x|y|^z", 11, 1,
         {{OP_EXPR, 3, 0, -1},
          {OP_ANY_STAR, -1, -1, 2},
          {'x', -1, -1, -1},
          {OP_OR, 1, 5, -1},
          {'y', -1, -1, -1},
          {OP_OR, 4, 6, -1},
          {OP_BOL, -1, -1, 7},
          {'z', -1, -1, 8},
          {OP_ANY_STAR, -1, -1, 9},
          {OP_EOL, -1, -1, -1}}},
        {"\\bq{2,}\\.", 14, 1,
         {{OP_EXPR, 1, 0, -1},
          {OP_ANY_STAR, -1, -1, 2},
          {OP_WORD_BLOCK, 'b', -1, 4},
          {'q', -1, -1, -1},
          {OP_GREEDY, 3, (2 << 16) | 65535, 5},
          {'.', -1, -1, 6},
          {OP_ANY_STAR, -1, -1, 7},
          {OP_EOL, -1, -1, -1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        rex_ptr exp(trex_compile_ex(c.pattern, 1));
        ASSERT_NE(exp, nullptr);
        EXPECT_EQ(exp->nallocated, c.nallocated);
        EXPECT_EQ(exp->nsubexpr, c.nsubexpr);
        EXPECT_EQ(exp->first, 0);
        EXPECT_EQ(exp->case_sensitive, 1);
        EXPECT_EQ(exp->cursor, nullptr);
        ASSERT_EQ(exp->nsize, static_cast<int32_t>(c.nodes.size()));
        for (size_t i = 0; i < c.nodes.size(); ++i) {
            SCOPED_TRACE("node " + std::to_string(i));
            EXPECT_EQ(exp->nodes[i].type, c.nodes[i].type);
            EXPECT_EQ(exp->nodes[i].left, c.nodes[i].left);
            EXPECT_EQ(exp->nodes[i].right, c.nodes[i].right);
            EXPECT_EQ(exp->nodes[i].next, c.nodes[i].next);
        }
    }
}

TEST(TinyRex, NodeArrayGrowsWhenThePatternNeedsMoreNodesThanCharacters) {
    // Four characters, five nodes (the root has no character of its own): the array doubles.
    rex_ptr exp(trex_compile_ex("^a?$", 0));
    ASSERT_NE(exp, nullptr);
    EXPECT_EQ(exp->nsize, 5);
    EXPECT_EQ(exp->nallocated, 8);
    EXPECT_TRUE(trex_match(exp.get(), "A"));
    EXPECT_TRUE(trex_match(exp.get(), ""));
    EXPECT_FALSE(trex_match(exp.get(), "aa"));
}

// Repeat bounds are two unsigned 16-bit halves; a minimum above 32767 still works.
TEST(TinyRex, LargeRepeatCounts) {
    rex_ptr exp(trex_compile_ex("^a{40000}$", 0));
    ASSERT_NE(exp, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(exp->nodes[3].right), (40000u << 16) | 40000u);
    EXPECT_TRUE(trex_match(exp.get(), std::string(40000, 'a').c_str()));
    EXPECT_FALSE(trex_match(exp.get(), std::string(39999, 'a').c_str()));

    rex_ptr counted(trex_compile_ex("^a{40000,40002}$", 0));
    ASSERT_NE(counted, nullptr);
    EXPECT_TRUE(trex_match(counted.get(), std::string(40001, 'a').c_str()));
    EXPECT_FALSE(trex_match(counted.get(), std::string(40003, 'a').c_str()));
}

TEST(TinyRex, ClassEscapes) {
    struct Case {
        char letter;
        const char *in;   // bytes the class holds
        const char *out;  // bytes it does not
    };
    const Case cases[] = {
        {'a', "aZ", "1_ \xe9"},   {'A', "1_ \xe9", "aZ"},   {'c', "\x01\x7f", "a "},
        {'C', "a ", "\x01\x7f"},  {'d', "09", "a/:"},       {'D', "a/:\xe9", "09"},
        {'l', "az", "AZ1"},       {'p', "!/@~", "a1 "},      {'P', "a1 ", "!/@~"},
        {'s', " \t\v\r", "a_"},   {'S', "a_", " \t"},       {'u', "AZ", "az1"},
        {'w', "a9_Z", " -."},     {'W', " -.", "a9_"},      {'x', "09afAF", "gG"},
        {'X', "gG-", "09afAF"},
    };
    for (const Case &c : cases) {
        for (const bool bracket : {false, true}) {
            const std::string pattern = bracket ? std::string("^[\\") + c.letter + "]$"
                                                : std::string("^\\") + c.letter + "$";
            SCOPED_TRACE(pattern);
            rex_ptr exp(trex_compile_ex(pattern.c_str(), 0));
            ASSERT_NE(exp, nullptr);
            for (const char *p = c.in; *p != '\0'; ++p)
                EXPECT_TRUE(trex_match(exp.get(), std::string(1, *p).c_str())) << int(*p);
            for (const char *p = c.out; *p != '\0'; ++p)
                EXPECT_FALSE(trex_match(exp.get(), std::string(1, *p).c_str())) << int(*p);
        }
    }
}

// A record filled by hand (as a pattern file fills it): nallocated = the node count, every
// other field zero, so it matches case-insensitively.
TRex *hand_made(const std::vector<trex_node> &nodes) {
    auto *exp = static_cast<TRex *>(calloc(1, sizeof(TRex)));
    exp->nallocated = static_cast<int32_t>(nodes.size());
    if (!nodes.empty()) {
        exp->nodes = static_cast<trex_node *>(malloc(nodes.size() * sizeof(trex_node)));
        memcpy(exp->nodes, nodes.data(), nodes.size() * sizeof(trex_node));
    }
    return exp;
}

TEST(TinyRex, HandMadeNodeArrays) {
    const int32_t star = 65535;
    struct Case {
        const char *name;
        std::vector<trex_node> nodes;
        const char *text;
        bool matches;
        const char *first_error;
    };
    const Case cases[] = {
        {"literal then end", {{OP_EXPR, 1, 0, -1}, {'a', -1, -1, 2}, {OP_EOL, -1, -1, -1}},
         "A", true, ""},
        {"literal then end, longer text",
         {{OP_EXPR, 1, 0, -1}, {'a', -1, -1, 2}, {OP_EOL, -1, -1, -1}}, "ab", false, ""},
        {"negative next ends the sequence", {{OP_EXPR, 1, 0, -1}, {'a', -1, -1, -5}}, "ab",
         true, ""},
        {"next equal to nallocated", {{OP_EXPR, 1, 0, -1}, {'a', -1, -1, 2}}, "a", false,
         "corrupt regex: node->next is out of range 2 > 2"},
        {"left equal to nallocated", {{OP_EXPR, 1, 0, -1}}, "a", false,
         "corrupt regex: node->left is out of range 1 > 1"},
        {"right above nallocated", {{OP_EXPR, 1, 0, -1}, {OP_OR, 2, 9, -1}, {'a', -1, -1, -1}},
         "a", false, "corrupt regex: node->right is out of range 9 > 3"},
        {"group without a first node (-2)", {{OP_EXPR, -2, 0, -1}}, "a", false,
         "expr () operator must have value in 'left'"},
        {"repeat without operand (-7)", {{OP_EXPR, 1, 0, -1}, {OP_GREEDY, -7, star, -1}}, "a",
         false, "greedy operator must have value in 'left'"},
        {"repeat without bounds",
         {{OP_EXPR, 1, 0, -1}, {OP_GREEDY, 2, -1, -1}, {'a', -1, -1, -1}}, "a", false,
         "greedy operator must have value in 'right'"},
        {"minimum above maximum",
         {{OP_EXPR, 1, 0, -1}, {OP_GREEDY, 2, (3 << 16) | 2, -1}, {'a', -1, -1, -1}}, "aaa",
         false, "greedy operator range 3 - 2 is invalid"},
        {"alternative without right side (-2)",
         {{OP_EXPR, 1, 0, -1}, {OP_OR, 2, -2, -1}, {'a', -1, -1, -1}}, "a", false,
         "OR operator must have value in 'right'"},
        {"class without members", {{OP_EXPR, 1, 0, -1}, {OP_CLASS, -1, -1, -1}}, "a", false,
         "class operator must have value in 'left'"},
        {"range without high bound",
         {{OP_EXPR, 1, 0, -1}, {OP_CLASS, 2, -1, -1}, {OP_RANGE, 'a', -1, -1}}, "a", false,
         "range operator must have value in 'right'"},
        {"unknown node type", {{OP_EXPR, 1, 0, -1}, {OP_CHAR, -1, -1, -1}}, "a", false,
         "Invalid argument"},
        {"control character literal", {{OP_EXPR, 1, 0, -1}, {1, -1, -1, -1}}, "\x01", false,
         "Invalid argument"},
        {"no nodes at all", {}, "a", false, "node is NULL"},
        {"group that contains itself", {{OP_EXPR, 1, 0, -1}, {OP_EXPR, 1, 1, -1}}, "a", false,
         "match abandoned: recursion deeper than 3000"},
        {"repeat of itself", {{OP_EXPR, 1, 0, -1}, {OP_GREEDY, 1, star, -1}}, "a", false,
         "match abandoned: recursion deeper than 3000"},
        {"cycle of '.*' nodes",
         {{OP_EXPR, 1, 0, -1}, {OP_ANY_STAR, -1, -1, 2}, {OP_ANY_STAR, -1, -1, 1}}, "a", false,
         "match abandoned after 1000001 node visits"},
        {"cycle of class members",
         {{OP_EXPR, 1, 0, -1}, {OP_CLASS, 2, -1, -1}, {'x', -1, -1, 3}, {'y', -1, -1, 2}}, "a",
         false, "match abandoned after 1000001 node visits"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rex_ptr exp(hand_made(c.nodes));
        LogCapture log;
        EXPECT_EQ(trex_match(exp.get(), c.text), c.matches);
        EXPECT_EQ(first_error(log), c.first_error) << log.dump();
        EXPECT_EQ(exp->depth, 0);
    }
}

// Node visits of one match of `pattern` against `text`, and its result.
long visits_of(const char *pattern, const std::string &text, bool *matched = nullptr) {
    rex_ptr exp(trex_compile_ex(pattern, 0));
    EXPECT_NE(exp, nullptr) << pattern;
    if (!exp) return -1;
    const uint64_t before = trex_visits();
    const bool result = trex_match(exp.get(), text.c_str());
    if (matched != nullptr) *matched = result;
    return static_cast<long>(trex_visits() - before);
}

// A hosting user writes their own wildcard entries: no entry may make a match cost more than a
// polynomial of the text, nor end in the visit budget (which would also hide a match further
// along). Twice the text may cost at most four times the visits, and the figures stay far below
// the budget of 1,000,000.
TEST(TinyRex, HostilePatternsCostPolynomially) {
    struct Case {
        const char *pattern;
        std::string text;  // doubled for the second measure
        bool matches;
        long most;  // visits allowed for the text as given
    };
    const std::string as = std::string(150, 'a') + "@example.com";
    const Case cases[] = {
        // List wildcards '*a*a*a*a*a*a*a*a*a*a*b' and '*a*a*a*a*a*a*b' as the scanner writes
        // them.
        {"^.*a.*a.*a.*a.*a.*a.*a.*a.*a.*a.*b$", as, false, 20000},
        {"^.*a.*a.*a.*a.*a.*a.*b$", as, false, 20000},
        {"^.*a.*a.*a.*a.*a.*a.*b$", std::string(150, 'a') + "b", true, 20000},
        // Repetitions of something that may be empty.
        {"^(a*)*$", as, false, 5000},
        {"(a|b{0,})*nd", as, false, 20000},
        {"(a|b{0,})*nd", std::string(80, 'a') + std::string(80, 'b'), false, 20000},
        {"((a|b)*c?)*d", std::string(160, 'a'), false, 20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + std::to_string(c.text.size()) + " bytes");
        LogCapture log;
        bool matched = !c.matches;
        const long once = visits_of(c.pattern, c.text, &matched);
        EXPECT_EQ(matched, c.matches);
        EXPECT_LE(once, c.most);
        const long twice = visits_of(c.pattern, c.text + c.text, &matched);
        EXPECT_LE(twice, 4 * once + 1000);
        EXPECT_TRUE(log.messages(3).empty()) << log.dump();
    }
}

// The budget stays as a safety net for what remembering cannot shorten: a damaged array that
// leads round in a circle.
TEST(TinyRex, BudgetStillEndsACircularArray) {
    rex_ptr exp(hand_made({{OP_EXPR, 1, 0, -1}, {OP_ANY_STAR, -1, -1, 2}, {OP_ANY_STAR, -1, -1, 1}}));
    LogCapture log;
    const uint64_t before = trex_visits();
    EXPECT_FALSE(trex_match(exp.get(), "a"));
    EXPECT_EQ(trex_visits() - before, 1000001u);
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"match abandoned after 1000001 node visits"});
}

// A budget of visits set for a stretch of work bounds all its matches together: each visit
// draws on it, and once it is spent every match gives no match: the one under way gives up, the
// following ones are not tried at all (they cost no visit). Running out logs nothing (the caller
// reports it); a match's own bound still logs its line. Lifting the budget matches as before.
TEST(TinyRex, BudgetSharedByMatches) {
    // The wildcard entry '(a|a)+' x 160 'b*' as the list scanner writes it: each try on a long
    // run of 'a' takes the whole bound of one match.
    std::string hostile;
    for (int i = 0; i < 160; ++i) hostile += "(a|a)+";
    hostile = "^" + hostile + "b.*$";
    const std::string long_text = std::string(2000, 'a');
    struct Step {
        const char *pattern;
        std::string text;
        bool matches;
        uint64_t visits;   // what the match costs
        const char *error; // its error line, or NULL
    };
    struct Case {
        const char *what;
        uint64_t budget;
        std::vector<Step> steps;
        bool spent;  // at the end
    };
    const Case cases[] = {
        {"no budget: a match that takes its whole bound, then one that matches",
         0,
         {{hostile.c_str(), long_text, false, 1000001, "match abandoned after 1000001 node visits"},
          {"^.*@example\\.com$", "ann@example.com", true, 16, nullptr}},
         false},
        {"a budget larger than the work changes nothing",
         100,
         {{"^.*@example\\.com$", "ann@example.com", true, 16, nullptr},
          {"^.*@example\\.com$", "bob@example.com", true, 16, nullptr}},
         false},
        {"the budget runs out during a match, which gives up without a word; the rest is not tried",
         300000,
         {{"^.*@example\\.com$", "ann@example.com", true, 16, nullptr},
          {hostile.c_str(), long_text, false, 299984, nullptr},
          {"^.*@example\\.com$", "ann@example.com", false, 0, nullptr},
          {"^ann@example\\.com$", "ann@example.com", false, 0, nullptr}},
         true},
        {"a budget spent by ordinary matches",
         32,
         {{"^.*@example\\.com$", "ann@example.com", true, 16, nullptr},
          {"^.*@example\\.com$", "bob@example.com", true, 16, nullptr},
          {"^.*@example\\.com$", "cy@example.com", false, 0, nullptr}},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        trex_set_budget(c.budget);
        for (const Step &step : c.steps) {
            LogCapture log;
            rex_ptr exp(trex_compile_ex(step.pattern, 0));
            ASSERT_NE(exp, nullptr);
            const uint64_t before = trex_visits();
            EXPECT_EQ(trex_match(exp.get(), step.text.c_str()), step.matches);
            EXPECT_EQ(trex_visits() - before, step.visits);
            const std::vector<std::string> errors = log.messages(3);
            if (step.error != nullptr) {
                EXPECT_EQ(errors, std::vector<std::string>{step.error});
            } else {
                EXPECT_TRUE(errors.empty()) << log.dump();
            }
        }
        EXPECT_EQ(trex_budget_spent(), c.spent);
        trex_set_budget(0);
        EXPECT_FALSE(trex_budget_spent());
        rex_ptr again(trex_compile_ex("^.*@example\\.com$", 0));
        EXPECT_TRUE(trex_match(again.get(), "ann@example.com"));
    }
}

// A damaged node reached at every place of a long text is reported once per match.
TEST(TinyRex, DamagedNodeIsReportedOncePerMatch) {
    // '.*' then a repetition of 'a' whose next node lies outside the array.
    rex_ptr exp(hand_made({{OP_EXPR, 1, 0, -1},
                           {OP_ANY_STAR, -1, -1, 2},
                           {OP_GREEDY, 3, 65535, 4},
                           {'a', -1, -1, -1},
                           {'b', -1, -1, 9}}));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        LogCapture log;
        EXPECT_FALSE(trex_match(exp.get(), std::string(5000, 'a').c_str()));
        EXPECT_EQ(log.messages(3),
                  (std::vector<std::string>{"corrupt regex: node->next is out of range 9 > 5",
                                            "Invalid argument"}));
    }
    LogCapture log;
    EXPECT_FALSE(trex_check_nodes(exp.get()));
    EXPECT_EQ(log.messages(3),
              (std::vector<std::string>{"corrupt regex: node->next is out of range 9 > 5",
                                        "node #4 is damaged: invalid regex"}));
    log.clear();
    EXPECT_FALSE(trex_check_indices(exp.get()));
    EXPECT_EQ(log.messages(3),
              (std::vector<std::string>{"corrupt regex: node->next is out of range 9 > 5",
                                        "node #4 is damaged: invalid regex"}));
    rex_ptr sound(trex_compile_ex("^x[0-9]{2,}$", 0));
    EXPECT_TRUE(trex_check_nodes(sound.get()));
    EXPECT_TRUE(trex_check_indices(sound.get()));
    // A bad repeat range and an unknown type keep their indices inside the array.
    rex_ptr bad_range(trex_compile_ex("x|c{3,2}", 0));
    rex_ptr unknown(hand_made({{OP_EXPR, 1, 0, -1}, {300, -1, -1, -1}}));
    log.clear();
    EXPECT_TRUE(trex_check_indices(bad_range.get()));
    EXPECT_TRUE(trex_check_indices(unknown.get()));
    EXPECT_TRUE(log.messages(3).empty()) << log.dump();
    EXPECT_FALSE(trex_check_nodes(bad_range.get()));
    EXPECT_FALSE(trex_check_nodes(unknown.get()));
}

// Typical work stays far inside the budget: the log search matches a timestamp in 4 KiB chunks.
TEST(TinyRex, LongTextsStayInsideTheBudget) {
    std::string chunk;
    while (chunk.size() < 4096) chunk += "Jan  1 host quorvane[42]: some line of log text\n";
    chunk += "2024-06-01 12:00:00 found";
    rex_ptr exp(trex_compile_ex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ", 0));
    ASSERT_NE(exp, nullptr);
    LogCapture log;
    const char *where = trex_match_ex(exp.get(), chunk.c_str());
    ASSERT_NE(where, nullptr) << log.dump();
    EXPECT_EQ(where - chunk.c_str(), static_cast<long>(chunk.size() - 25));
    EXPECT_TRUE(log.messages(3).empty());
}

TEST(TinyRex, NestingLimits) {
    const auto nested = [](int depth) {
        return std::string(depth, '(') + "a" + std::string(depth, ')');
    };
    rex_ptr deep(trex_compile_ex(nested(500).c_str(), 0));
    ASSERT_NE(deep, nullptr);
    EXPECT_TRUE(trex_match(deep.get(), "xax"));
    EXPECT_FALSE(trex_match(deep.get(), "xbx"));

    LogCapture log;
    EXPECT_EQ(trex_compile_ex(nested(501).c_str(), 0), nullptr);
    EXPECT_EQ(first_error(log), "sub expressions nested deeper than 500");

    // Many alternatives are built and matched without recursing per alternative.
    std::string alternatives = "^(";
    for (int i = 0; i < 5000; ++i) alternatives += "w" + std::to_string(i) + "x|";
    alternatives += "last)$";
    rex_ptr wide(trex_compile_ex(alternatives.c_str(), 0));
    ASSERT_NE(wide, nullptr);
    EXPECT_TRUE(trex_match(wide.get(), "LAST"));
    EXPECT_TRUE(trex_match(wide.get(), "w4999x"));
    EXPECT_FALSE(trex_match(wide.get(), "w5000x"));
}

TEST(TinyRex, Escape) {
    struct Case {
        const char *text;
        const char *escaped;
    };
    const Case cases[] = {
        {"a.b*", "a\\.b\\*"},
        {"$()*+.?[\\]^{|}", "\\$\\(\\)\\*\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}"},
        {"user@example-1.com", "user@example-1\\.com"},
        {"\xc3\xa9-/ ", "\xc3\xa9-/ "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char *escaped = trex_escape(c.text);
        ASSERT_NE(escaped, nullptr);
        EXPECT_STREQ(escaped, c.escaped);
        free(escaped);
    }
    // An escaped printable text matches exactly itself.
    for (const char *text : {"a.b*", "1+1=2?", "[x](y){z}|^$\\"}) {
        SCOPED_TRACE(text);
        char *escaped = trex_escape(text);
        const std::string anchored = std::string("^") + escaped + "$";
        free(escaped);
        rex_ptr exp(trex_compile_ex(anchored.c_str(), 1));
        ASSERT_NE(exp, nullptr);
        EXPECT_TRUE(trex_match(exp.get(), text));
        EXPECT_FALSE(trex_match(exp.get(), (std::string(text) + "x").c_str()));
    }
    LogCapture log;
    EXPECT_EQ(trex_escape(""), nullptr);
    EXPECT_EQ(trex_escape(nullptr), nullptr);
    EXPECT_EQ(log.messages(3), std::vector<std::string>(2, "Invalid argument"));
}

}  // namespace
