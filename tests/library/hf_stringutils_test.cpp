/*
 * Runs the hf_ string helpers over tables of inputs and expected results, and checks one of them
 * against a plain reference on generated text. Helpers that may free or move the buffer get the
 * address of the pointer held in a Str, and the result is read back through that same pointer. The
 * in-place ones get a writable array or the data of a std::string. Tests of refused calls set up a
 * LogCapture first, then check the return value or the untouched text together with the level 3
 * lines that were logged.
 */
#include "library/hf_stringutils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "library/hf_fd.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

// Taken from strerror at run time, so the tests don't depend on the wording of the platform's C
// library. The std::string keeps a copy, since a later strerror call may reuse its buffer.
const std::string kEinval = strerror(EINVAL);

// A heap string as the functions expect it.
char *heap(const char *text) { return strdup(text); }

// Owns a growable string variable for one test.
struct Str {
    // Tests pass &s to the helpers, so after a call this may be another block than the one strdup
    // returned. The destructor frees whatever it holds at that moment.
    char *s = nullptr;
    explicit Str(const char *text = nullptr) : s(text != nullptr ? heap(text) : nullptr) {}
    ~Str() { free(s); }
    // Two copies would hold the same pointer and free it twice.
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
    // Null reads as "<null>", which keeps a missing string apart from an empty one and avoids
    // building a std::string from a null pointer, which is undefined.
    std::string text() const { return s != nullptr ? s : "<null>"; }
};

// Looks for a substring, so a line with more text around it still counts. One hit is enough; tests
// that care how many lines were logged check the size of log.at(3) themselves.
bool has_error(const LogCapture &log, const std::string &text) {
    for (const auto &line : log.at(3)) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(StrCat, GrowsFromNothingAndKeepsAppending) {
    // The pointer starts out null, so the first append has to allocate.
    Str v;
    ASSERT_TRUE(hf_strcat(&v.s, "abc"));
    EXPECT_EQ(v.text(), "abc");
    ASSERT_TRUE(hf_strcat(&v.s, "def"));
    EXPECT_EQ(v.text(), "abcdef");
    ASSERT_TRUE(hf_strcat(&v.s, ""));
    EXPECT_EQ(v.text(), "abcdef");
    // Appending part of the string to itself survives the move of the buffer.
    ASSERT_TRUE(hf_strcat(&v.s, v.s + 3));
    // v.s + 3 pointed at "def" inside the buffer being grown, so the result is "abcdef" plus
    // "def".
    EXPECT_EQ(v.text(), "abcdefdef");
}

TEST(StrCat, CharactersAndNumbersAppend) {
    Str v;
    ASSERT_TRUE(hf_ccat(&v.s, 'x'));
    EXPECT_EQ(v.text(), "x");
    ASSERT_TRUE(hf_icat(&v.s, -42));
    ASSERT_TRUE(hf_ccat(&v.s, '/'));
    ASSERT_TRUE(hf_icat(&v.s, INT64_MAX));
    ASSERT_TRUE(hf_ccat(&v.s, '/'));
    // INT64_MIN has no positive counterpart in int64_t, so a conversion that simply negates the
    // number first would overflow here.
    ASSERT_TRUE(hf_icat(&v.s, INT64_MIN));
    EXPECT_EQ(v.text(), "x-42/9223372036854775807/-9223372036854775808");
}

TEST(StrCat, RefusalsKeepTheStringAndLogEinval) {
    LogCapture log;
    Str v("keep");
    // The address is compared as well as the text: a refused call must neither move nor free the
    // buffer.
    char *before = v.s;
    EXPECT_FALSE(hf_strcat(&v.s, nullptr));
    EXPECT_FALSE(hf_strcat(nullptr, "x"));
    // A zero character can't be appended to a C string, where it would just be another terminator,
    // so it is refused like a null argument.
    EXPECT_FALSE(hf_ccat(&v.s, '\0'));
    EXPECT_FALSE(hf_ccat(nullptr, 'a'));
    EXPECT_FALSE(hf_icat(nullptr, 1));
    EXPECT_FALSE(hf_ltoa(nullptr, 1));
    EXPECT_EQ(v.s, before);
    EXPECT_EQ(v.text(), "keep");
    // Six refused calls, one line each. A helper that logged and then called another that logs too
    // would raise the count.
    EXPECT_EQ(log.at(3).size(), 6u) << log.dump();
    EXPECT_TRUE(has_error(log, kEinval));
}

TEST(Ltoa, ReplacesTheStringWithTheDecimalText) {
    // 9, 10 and -10 sit where the number of digits changes or a sign is added. The longest text is
    // that of INT64_MIN: 19 digits and a sign make 20 characters, so 21 bytes with the terminator.
    const struct {
        int64_t number;
        const char *text;
    } cases[] = {
        {0, "0"},       {7, "7"},         {-1, "-1"},   {9, "9"},
        {10, "10"},     {-10, "-10"},     {-12345, "-12345"},
        {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto &c : cases) {
        // Under the address sanitizer an undersized buffer shows as an overflow here.
        Str v("old text to be freed");
        ASSERT_TRUE(hf_ltoa(&v.s, c.number));
        EXPECT_EQ(v.text(), c.text);
        // The same number again from a null pointer, where there is no old text to free.
        Str fresh;
        ASSERT_TRUE(hf_ltoa(&fresh.s, c.number));
        EXPECT_EQ(fresh.text(), c.text);
    }
}

// hf_vasprintf takes a va_list, which has to come from a variadic function. The result is kept in
// len because va_end must run before the return.
int call_vasprintf(char **out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int len = hf_vasprintf(out, format, args);
    va_end(args);
    return len;
}

TEST(Asprintf, FormatsIntoANewStringAndReturnsItsLength) {
    Str v;
    // "host:25 x" is 4 + 1 + 2 + 1 + 1 = 9 characters; the terminator is not counted.
    EXPECT_EQ(hf_asprintf(&v.s, "%s:%d %c", "host", 25, 'x'), 9);
    EXPECT_EQ(v.text(), "host:25 x");
    Str w;
    EXPECT_EQ(call_vasprintf(&w.s, "[%05d]", 42), 7);
    EXPECT_EQ(w.text(), "[00042]");
    Str empty;
    // Length 0 is a success and still yields an allocated empty string. A null pointer would show
    // up as "<null>" on the next line.
    EXPECT_EQ(hf_asprintf(&empty.s, "%s", ""), 0);
    EXPECT_EQ(empty.text(), "");
    const std::string big(10000, 'q');
    Str large;
    // 10000 characters and the two angle brackets, enough to expose a small fixed buffer.
    EXPECT_EQ(hf_asprintf(&large.s, "<%s>", big.c_str()), 10002);
    EXPECT_EQ(large.text(), "<" + big + ">");
}

TEST(Asprintf, FailuresLeaveTheOutputAlone) {
    LogCapture log;
    // A local array, not a heap block: a failing call that freed or replaced the old output would
    // be noticed.
    char sentinel[] = "old";
    char *out = sentinel;
    const char *no_format = nullptr;
    // Through a pointer, which the compiler does not check as a format.
    int (*asprintf_fn)(char **, const char *, ...) = hf_asprintf;
    EXPECT_EQ(asprintf_fn(&out, no_format), -1);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(hf_asprintf(nullptr, "%d", 1), -1);
    EXPECT_EQ(call_vasprintf(&out, no_format), -1);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(log.at(3).size(), 3u) << log.dump();
    EXPECT_TRUE(has_error(log, kEinval));
}

TEST(StrdupTill, CopiesUpToTheCharacterAndPointsAtIt) {
    // pos is the offset at which the returned pointer must stand: on the character if it is found,
    // on the terminator if not. "key=value" gives 3, "novalue" gives 7.
    const struct {
        const char *text;
        char c;
        const char *copy;
        size_t pos;
    } cases[] = {
        {"key=value", '=', "key", 3},
        {"=value", '=', "", 0},
        {"a=b=c", '=', "a", 1},
        {"novalue", '=', "novalue", 7},
        {"", ':', "", 0},
    };
    for (const auto &c : cases) {
        const char *pos = nullptr;
        // The copy belongs to the caller and is released with free, which the smart pointer takes
        // care of.
        hf_unique_malloc<char> copy(hf_strdup_till(c.text, &pos, c.c));
        ASSERT_NE(copy, nullptr) << c.text;
        EXPECT_STREQ(copy.get(), c.copy) << c.text;
        EXPECT_EQ(pos, c.text + c.pos) << c.text;
        // The position is optional; a null second argument still gives the same copy.
        hf_unique_malloc<char> again(hf_strdup_till(c.text, nullptr, c.c));
        EXPECT_STREQ(again.get(), c.copy);
    }
    LogCapture log;
    const char *pos = nullptr;
    EXPECT_EQ(hf_strdup_till(nullptr, &pos, '='), nullptr);
    // '\0' is refused as a separator, and pos stays null after both refusals.
    EXPECT_EQ(hf_strdup_till("a=b", &pos, '\0'), nullptr);
    EXPECT_EQ(pos, nullptr);
    EXPECT_EQ(log.at(3).size(), 2u) << log.dump();
}

TEST(InPlace, CaseConversion) {
    // '@', '[', '`' and '{' are the direct neighbours of A-Z and a-z in ASCII, so a range that is
    // off by one would change them. The byte 0xC9 lies outside ASCII and must pass through both
    // conversions.
    char text[] = "MiXeD Case 123 @[`{ \xc9";
    hf_lower(text);
    EXPECT_STREQ(text, "mixed case 123 @[`{ \xc9");
    hf_upper(text);
    EXPECT_STREQ(text, "MIXED CASE 123 @[`{ \xc9");
}

TEST(InPlace, TrimSides) {
    // Text made of blanks alone becomes empty whichever side is asked for. The last row passes 7,
    // which still trims, while 0 and 4 are refused in BadArgumentsAreRefused.
    const struct {
        const char *in;
        int flags;
        const char *out;
    } cases[] = {
        {" \t a b \r\n\v\f", HF_TRIM_LEFT, "a b \r\n\v\f"},
        {" \t a b \r\n\v\f", HF_TRIM_RIGHT, " \t a b"},
        {" \t a b \r\n\v\f", HF_TRIM_LEFT | HF_TRIM_RIGHT, "a b"},
        {"   ", HF_TRIM_LEFT | HF_TRIM_RIGHT, ""},
        {"   ", HF_TRIM_LEFT, ""},
        {"   ", HF_TRIM_RIGHT, ""},
        {"", HF_TRIM_LEFT | HF_TRIM_RIGHT, ""},
        {"plain", HF_TRIM_LEFT | HF_TRIM_RIGHT, "plain"},
        {"x ", 7, "x"},
    };
    for (const auto &c : cases) {
        // The trim writes through data(), so the size of the std::string no longer fits
        // afterwards. The comparison goes through c_str() and stops at the first terminator.
        std::string buffer(c.in);
        hf_trim_ex(buffer.data(), c.flags);
        EXPECT_STREQ(buffer.c_str(), c.out) << "[" << c.in << "] " << c.flags;
    }
    char left[] = "  left  ";
    hf_trim_left(left);
    EXPECT_STREQ(left, "left  ");
    // Ten bytes with the terminator. After the trim seven remain as text, and the two blanks and
    // the old terminator are all zero, which the last check compares byte by byte.
    char right[] = "  right  ";
    hf_trim_right(right);
    EXPECT_STREQ(right, "  right");
    // Every trailing blank is overwritten, not just the first one.
    EXPECT_EQ(std::string(right, sizeof right), std::string("  right\0\0\0", 10));
}

TEST(InPlace, BadArgumentsAreRefused) {
    LogCapture log;
    char text[] = " x ";
    hf_trim_ex(text, 0);
    hf_trim_ex(text, 4);
    EXPECT_STREQ(text, " x ");
    hf_trim_ex(nullptr, HF_TRIM_LEFT);
    hf_lower(nullptr);
    hf_upper(nullptr);
    hf_trim_left(nullptr);
    hf_trim_right(nullptr);
    // Two bad flag values and five null pointers, one line each.
    EXPECT_EQ(log.at(3).size(), 7u) << log.dump();
    EXPECT_TRUE(has_error(log, kEinval));
}

TEST(Trim, BothSidesThroughTheAddress) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"   ", ""}, {" \t\r\n", ""}, {"  a b  ", "a b"}, {"\ta\n", "a"}, {"ab", "ab"}, {"a ", "a"},
    };
    for (const auto &c : cases) {
        Str v(c.in);
        hf_trim(&v.s);
        EXPECT_EQ(v.text(), c.out) << "[" << c.in << "]";
    }
    // With nothing to trim, an empty string keeps its buffer as well as its text.
    Str empty("");
    char *before = empty.s;
    hf_trim(&empty.s);
    EXPECT_EQ(empty.s, before);
    EXPECT_EQ(empty.text(), "");
}

TEST(Chomp, CutsAtTheFirstLineEnd) {
    // Whichever of \r and \n comes first ends the text: "a\rb\nc" is cut at the \r and leaves "a",
    // and a leading \n leaves nothing.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"line\r\n", "line"}, {"line\n", "line"}, {"a\rb\nc", "a"}, {"\nrest", ""},
        {"no end", "no end"}, {"", ""},
    };
    for (const auto &c : cases) {
        Str v(c.in);
        hf_chomp(&v.s);
        EXPECT_EQ(v.text(), c.out);
    }
}

TEST(Simplify, CollapsesRunsButKeepsSingleWhitespace) {
    // A run of 256 blanks would wrap a one-byte counter back to 0.
    const std::string spaces(256, ' ');
    // A single whitespace character between words keeps its kind, a run of two or more becomes one
    // space, and both ends are dropped. So "x  y\tz \n\n w" becomes "x y\tz w", with the lone tab
    // intact.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\tb", "a\tb"},
        {"a\nb", "a\nb"},
        {"a\t b", "a b"},
        {"a" + spaces + "b", "a b"},
        {"  lead and  trail \t", "lead and trail"},
        {"x  y\tz \n\n w", "x y\tz w"},
        {" \t \n", ""},
        {"", ""},
        {"word", "word"},
    };
    for (const auto &c : cases) {
        Str v(c.in.c_str());
        EXPECT_TRUE(hf_simplify_whitespace(&v.s));
        EXPECT_EQ(v.text(), c.out) << "[" << c.in << "]";
    }
    LogCapture log;
    // A null string behind a valid address is refused just like a null address.
    char *none = nullptr;
    EXPECT_FALSE(hf_simplify_whitespace(&none));
    EXPECT_FALSE(hf_simplify_whitespace(nullptr));
    EXPECT_TRUE(has_error(log, kEinval));
}

TEST(Strip, RemovesEveryWhitespaceCharacter) {
    Str v(" a b\tc\r\nd \v\f");
    hf_strip_whitespace(&v.s);
    EXPECT_EQ(v.text(), "abcd");
    Str blank(" \t ");
    hf_strip_whitespace(&blank.s);
    EXPECT_EQ(blank.text(), "");
    Str none("solid");
    // Without whitespace to remove, the string must stay in the same buffer.
    char *before = none.s;
    hf_strip_whitespace(&none.s);
    EXPECT_EQ(none.s, before);
    EXPECT_EQ(none.text(), "solid");
}

TEST(Replace, EveryOccurrence) {
    // The two groups differ in where the search goes on. With the longer "abc" for "ab", "abbb"
    // gives "abcbb", as the new "ab" is not looked at again. With the shorter "a", the same text
    // shrinks step by step: "abbb", "abb", "ab", "a".
    const struct {
        const char *in;
        const char *pattern;
        const char *replacement;
        const char *out;
    } cases[] = {
        // Longer replacement: left to right, inserted text never searched again.
        {"Blocked %IP% (%IP%) %IP%", "%IP%", "2001:db8::1", "Blocked 2001:db8::1 (2001:db8::1) 2001:db8::1"},
        {"abbb", "ab", "abc", "abcbb"},
        {"aaaa", "aa", "xyz", "xyzxyz"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"no match", "zz", "longer", "no match"},
        {"", "x", "yy", ""},
        // Not longer: in place, resuming at the replacement just written.
        {"abbb", "ab", "a", "a"},
        {"aaa", "aa", "b", "ba"},
        {"a-b-c-", "-", "", "abc"},
        {"x--y", "--", "-", "x-y"},
        {"x----y", "--", "-", "x-y"},
        {"abab", "ab", "ba", "baba"},
        {"same", "me", "me", "same"},
        {"tail", "il", "IL", "taIL"},
        {"", "x", "", ""},
    };
    for (const auto &c : cases) {
        Str v(c.in);
        ASSERT_TRUE(hf_str_replace(&v.s, c.pattern, c.replacement)) << c.in;
        EXPECT_EQ(v.text(), c.out) << c.in << " / " << c.pattern << " / " << c.replacement;
        // If the replacement is no longer than the pattern, the in-place function must give the
        // same result on a writable copy.
        if (strlen(c.replacement) <= strlen(c.pattern)) {
            std::string buffer(c.in);
            ASSERT_TRUE(hf_str_replace_smaller(buffer.data(), c.pattern, c.replacement));
            EXPECT_STREQ(buffer.c_str(), c.out) << c.in;
        }
    }
}

TEST(Replace, BadArgumentsKeepTheString) {
    LogCapture log;
    Str v("a.b");
    char *before = v.s;
    EXPECT_FALSE(hf_str_replace(&v.s, nullptr, "x"));
    EXPECT_FALSE(hf_str_replace(&v.s, "", "x"));
    EXPECT_FALSE(hf_str_replace(&v.s, ".", nullptr));
    EXPECT_FALSE(hf_str_replace(nullptr, ".", "x"));
    char *none = nullptr;
    EXPECT_FALSE(hf_str_replace(&none, ".", "x"));
    EXPECT_FALSE(hf_str_replace_smaller(nullptr, ".", ""));
    EXPECT_FALSE(hf_str_replace_smaller(v.s, "", ""));
    EXPECT_EQ(log.at(3).size(), 7u) << log.dump();
    EXPECT_TRUE(has_error(log, kEinval));
    EXPECT_EQ(v.s, before);
    EXPECT_EQ(v.text(), "a.b");

    // Cleared so that the first line below belongs to the next call.
    log.clear();
    // Two characters for one would outgrow the buffer, which this function can't enlarge as it
    // gets the pointer and not its address.
    EXPECT_FALSE(hf_str_replace_smaller(v.s, ".", "::"));
    EXPECT_EQ(v.text(), "a.b");
    ASSERT_EQ(log.at(3).size(), 1u);
    EXPECT_NE(log.at(3)[0].find(
                  "Pattern [.] is shorter than it's replacement [::]. Use hf_str_replace() instead!"),
              std::string::npos)
        << log.dump();
}

// The replacement is written where the match began and the search resumes there, with the rest
// of the string moved up behind it: the obvious implementation, to compare the one-pass
// compaction against.
std::string replace_smaller_reference(std::string s, const std::string &pattern,
                                      const std::string &replacement) {
    size_t at = 0;
    for (;;) {
        // The position stays on the text just written, so a match formed with what follows is
        // found again. A shorter replacement shrinks the string each time, and one of equal length
        // no longer matches at that place, so the loop ends. With replacement and pattern the same
        // it would run forever.
        at = s.find(pattern, at);
        if (at == std::string::npos) return s;
        s.replace(at, pattern.size(), replacement);
    }
}

TEST(Replace, SmallerMatchesTheMoveUpReplacementOnGeneratedText) {
    // The seed is fixed and the numbers are used directly with %, not through a distribution,
    // whose results may differ between standard libraries. A failing round can therefore be
    // repeated.
    std::mt19937 rng(1234);
    // Two letters make overlaps and matches formed by earlier replacements frequent.
    const std::string alphabet = "ab";
    auto word = [&](size_t max) {
        std::string w(rng() % (max + 1), 'a');
        for (auto &ch : w) ch = alphabet[rng() % alphabet.size()];
        return w;
    };
    for (int round = 0; round < 4000; ++round) {
        std::string pattern = word(3);
        if (pattern.empty()) pattern = "a";
        // Drawn no longer than the pattern, as hf_str_replace_smaller demands.
        std::string replacement = word(pattern.size());
        // The reference would not end for an equal pair; SmallerWithEqualPatternAndReplacementEnds
        // covers that case.
        if (replacement == pattern) continue;
        const std::string text = word(24);
        std::string buffer = text;
        ASSERT_TRUE(hf_str_replace_smaller(buffer.data(), pattern.c_str(), replacement.c_str()));
        ASSERT_EQ(std::string(buffer.c_str()), replace_smaller_reference(text, pattern, replacement))
            << text << " / " << pattern << " / " << replacement;
    }
}

TEST(Replace, SmallerWithEqualPatternAndReplacementEnds) {
    char text[] = "abab";
    // Resuming at the text just written would find the same "ab" again without end, so equal
    // strings need to be handled apart.
    EXPECT_TRUE(hf_str_replace_smaller(text, "ab", "ab"));
    EXPECT_STREQ(text, "abab");
}

TEST(Replace, LongerReplacementScalesLinearly) {
    // Many occurrences in a long text: one pass, one allocation.
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "%IP% ";
    Str v(text.c_str());
    ASSERT_TRUE(hf_str_replace(&v.s, "%IP%", "192.0.2.255"));
    EXPECT_EQ(strlen(v.s), 100000u * 12);
    ASSERT_TRUE(hf_str_replace(&v.s, "192.0.2.255", "x"));
    EXPECT_EQ(strlen(v.s), 100000u * 2);
}

}  // namespace
