/*
 * Checks hf_utf_to_ascii, which turns listed characters that look like an ASCII one into that
 * single character and passes other bytes through unchanged. Inputs are encoded by utf8() or
 * written as raw bytes where the sequence must be malformed. fold() runs the conversion, copies
 * the result and frees it. The tests go from chosen examples to a sweep of the code points up to
 * 0xFFFF, then to cut sequences in tightly sized buffers and to null arguments.
 */
#include "library/hf_utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

// Encodes one code point in one to three bytes, so cp must not exceed 0xFFFF. 0xE9 becomes C3 A9:
// 0xC0 | 3, then 0x80 | 0x29.
std::string utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // Four, six and six bits: 0xFF29 becomes EF BC A9.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// Uses EXPECT because the ASSERT macros return without a value and can't stand in a function that
// returns a string. The result is copied before the buffer is freed.
std::string fold(const std::string &text) {
    char *out = nullptr;
    EXPECT_TRUE(hf_utf_to_ascii(text.c_str(), &out));
    std::string result = out != nullptr ? out : "<null>";
    free(out);
    return result;
}

struct FoldCase {
    const char *name;
    std::string text;
    std::string folded;
};

// Malformed input must come back byte for byte. E0 82 B5 would decode to 0xB5, the micro sign
// listed above, but is longer than its proper form and so stays. Literals such as "\xD0" "A" are
// split because the A would otherwise be read as part of the hex escape.
const FoldCase kCases[] = {
    {"plain ascii", "alice@example.com", "alice@example.com"},
    {"empty", "", ""},
    {"micro sign", utf8(0x00B5), "u"},
    {"latin accents", "Caf" + utf8(0x00E9) + " " + utf8(0x00C5) + "ngstr" + utf8(0x00F6) + "m",
     "Cafe Angstrom"},
    {"latin extended", utf8(0x0141) + utf8(0x0131) + utf8(0x0111), utf8(0x0141) + "ld"},
    {"full-width word",
     utf8(0xFF29) + utf8(0xFF4E) + utf8(0xFF56) + utf8(0xFF4F) + utf8(0xFF49) + utf8(0xFF43) +
         utf8(0xFF45),
     "Invoice"},
    {"full-width signs", utf8(0xFF01) + utf8(0xFF20) + utf8(0xFF3C) + utf8(0xFF5A), "!@\\z"},
    {"full-width beyond z", utf8(0xFF5B) + utf8(0xFF61), utf8(0xFF5B) + utf8(0xFF61)},
    {"cyrillic capitals",
     utf8(0x0410) + utf8(0x0412) + utf8(0x0415) + utf8(0x041D) + utf8(0x041E) + utf8(0x0420) +
         utf8(0x0421) + utf8(0x0422) + utf8(0x0425),
     "ABEHOPCTX"},
    {"cyrillic small a stays", utf8(0x0430), utf8(0x0430)},
    {"cyrillic in an address", utf8(0x0410) + "lice@ex" + utf8(0x0430) + "mple.com",
     "Alice@ex" + utf8(0x0430) + "mple.com"},
    {"greek", utf8(0x0391) + utf8(0x0392) + utf8(0x03A1) + utf8(0x03BF), "ABPo"},
    {"greek extended", utf8(0x1F08) + utf8(0x1FBC) + utf8(0x1FEC), "AAP"},
    {"case does not follow", utf8(0x1EF6), "y"},
    {"lone latin-1 byte", "caf\xE9", "caf\xE9"},
    {"four-byte emoji", "a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z"},
    {"stray continuation", "a\x80" + utf8(0x00C0), "a\x80" "A"},
    {"overlong two-byte", "\xC1\xB5", "\xC1\xB5"},
    {"overlong three-byte of a listed point", "\xE0\x82\xB5", "\xE0\x82\xB5"},
    {"cut two-byte at the end", "x\xD0", "x\xD0"},
    {"cut three-byte at the end", "x\xEF\xBC", "x\xEF\xBC"},
    {"lead without continuation", "\xD0" "A", "\xD0" "A"},
};

TEST(LookAlikeFolding, Vectors) {
    for (const FoldCase &c : kCases) {
        EXPECT_EQ(fold(c.text), c.folded) << c.name;
    }
}

// The table covers exactly the documented characters: 385 of two bytes, 472 of three.
TEST(LookAlikeFolding, EveryCodePointOfTheTable) {
    int two = 0;
    int three = 0;
    for (uint32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
        // Surrogates have no valid UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string text = utf8(cp);
        const std::string folded = fold(text);
        // Text that comes back unchanged counts as not listed, so the two totals reflect the
        // characters that are really folded.
        if (folded == text) continue;
        ASSERT_EQ(folded.size(), 1u) << std::hex << cp;
        // The result must be a visible ASCII character, '!' to '~', so nothing folds to a blank or
        // a control character.
        ASSERT_TRUE(folded[0] > 0x20 && folded[0] < 0x7F) << std::hex << cp;
        (cp < 0x800 ? two : three)++;
    }
    EXPECT_EQ(two, 385);
    EXPECT_EQ(three, 472);
}

// A folded text is never longer, and only the text's own bytes are read (the buffers below end
// exactly at the terminator, so a read past it is caught by the address checker).
TEST(LookAlikeFolding, NeverLongerAndNoReadPastTheEnd) {
    // "\xE1\xBA" lacks its third byte, so the terminator stands where a continuation byte is
    // expected and the reader has to stop there.
    const std::vector<std::string> texts = {
        "\xE1", "\xE1\xBA", "\xC3", utf8(0x1EA0) + "\xE1\xBA", utf8(0x00C0) + utf8(0xFF21),
    };
    for (const std::string &text : texts) {
        // A block of exactly the needed size; a std::string may have spare room behind its
        // terminator that would hide a read too far.
        char *exact = static_cast<char *>(malloc(text.size() + 1));
        memcpy(exact, text.c_str(), text.size() + 1);
        char *out = nullptr;
        ASSERT_TRUE(hf_utf_to_ascii(exact, &out));
        EXPECT_LE(strlen(out), text.size());
        free(out);
        free(exact);
    }
}

TEST(LookAlikeFolding, ArgumentErrors) {
    LogCapture log;
    char *out = nullptr;
    EXPECT_FALSE(hf_utf_to_ascii("x", nullptr));
    EXPECT_FALSE(hf_utf_to_ascii(nullptr, &out));
    EXPECT_EQ(out, nullptr);
    // Compares the whole list, so each refusal logs its own line and nothing else.
    EXPECT_EQ(log.messages(3),
              (std::vector<std::string>{"destination address is NULL - nowhere to save conversion",
                                        "source value is NULL - nothing to convert"}));
}

}  // namespace
