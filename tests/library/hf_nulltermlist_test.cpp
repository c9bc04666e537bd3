/*
 * Checks NULL-terminated pointer arrays through growth, splitting, removal, search and comparison.
 * The growing tests start from a null `char **` and pass its address, since the call stores the
 * new array there, then read the result back with `contents`. Who frees the entries depends on how
 * they came in: heap strings are freed through `Strings` or a free function, static ones are left
 * alone by passing a null free function. Refused calls are judged by their return value and by
 * what LogCapture recorded.
 */
#include "library/hf_nulltermlist.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

// Taken from strerror so that the log checks follow the wording of the C library in use.
const std::string kEinval = strerror(EINVAL);

// Owns an array of heap strings for one test.
struct Strings {
    char **items = nullptr;
    // Also runs when an ASSERT leaves the test early. A list that was never filled arrives here as
    // the address of a null pointer.
    ~Strings() { hf_lstdestroy(&items, free); }
};

// A null array and an array holding only its terminator both give an empty vector, so a test that
// must tell them apart compares the pointer itself.
std::vector<std::string> contents(char *const *array) {
    std::vector<std::string> out;
    for (size_t i = 0; array != nullptr && array[i] != nullptr; ++i) out.emplace_back(array[i]);
    return out;
}

int text_cmp(const void *a, const void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// The free callback receives nothing but the entry, so the count has to live outside it. A test
// sets it to 0 before the call it measures.
int freed = 0;
void counting_free(void *p) {
    ++freed;
    free(p);
}

TEST(NullTermList, CatGrowsOnePointerAtATime) {
    Strings s;
    EXPECT_EQ(hf_lstlen(s.items), 0u);
    char **first = hf_lstcat(&s.items, strdup("a"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, s.items);
    EXPECT_STREQ(s.items[0], "a");
    EXPECT_EQ(s.items[1], nullptr);
    ASSERT_NE(hf_lstcat(&s.items, strdup("b")), nullptr);
    ASSERT_NE(hf_lstcat(&s.items, strdup("c")), nullptr);
    EXPECT_EQ(contents(s.items), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(hf_lstlen(s.items), 3u);

    LogCapture log;
    // A null entry and a null list address are both refused, and the three entries already stored
    // stay as they were.
    EXPECT_EQ(hf_lstcat(&s.items, static_cast<char *>(nullptr)), nullptr);
    EXPECT_EQ(hf_lstcat(static_cast<char ***>(nullptr), s.items[0]), nullptr);
    EXPECT_TRUE(log.contains(kEinval));
    EXPECT_EQ(hf_lstlen(s.items), 3u);
}

TEST(NullTermList, AppendCopiesThePointersOfAnotherArray) {
    static char a[] = "a", b[] = "b", c[] = "c";
    char *second[] = {b, c, nullptr};
    char **list = nullptr;
    ASSERT_NE(hf_lstappend(&list, second), nullptr);
    // The list must get an array of its own: `second` is on the stack, and growing or destroying
    // it through `list` would hand stack memory to the allocator.
    EXPECT_NE(list, second);
    EXPECT_EQ(list[0], b);
    ASSERT_NE(hf_lstcat(&list, a), nullptr);
    ASSERT_NE(hf_lstappend(&list, second), nullptr);
    EXPECT_EQ(contents(list), (std::vector<std::string>{"b", "c", "a", "b", "c"}));
    EXPECT_EQ(list[4], c);
    hf_lstdestroy(&list, nullptr);  // the strings are not the array's
    EXPECT_EQ(list, nullptr);
    // Nothing can be compared here; the check is that a null address is tolerated.
    hf_lstdestroy(static_cast<char ***>(nullptr), free);
}

TEST(NullTermList, SplodeFields) {
    struct Case {
        const char *text;
        char separator;
        bool keep_empty;
        std::vector<std::string> fields;
    };
    // With empty fields kept, a trailing separator opens one more field: "a,,b," gives four and
    // "," gives two. An empty text still gives none. Without them, runs of separators collapse.
    const Case cases[] = {
        {"a,,b,", ',', true, {"a", "", "b", ""}},
        {"a,,b,", ',', false, {"a", "b"}},
        {",", ',', true, {"", ""}},
        {",", ',', false, {}},
        {"abc", ',', true, {"abc"}},
        {"", ',', true, {}},
        {"  ls  -l ", ' ', false, {"ls", "-l"}},
    };
    for (const Case &c : cases) {
        Strings s;
        // An entry placed first shows that splitting appends to the list instead of replacing it.
        ASSERT_TRUE(hf_lstcat(&s.items, strdup("before")));
        EXPECT_TRUE(hf_lstsplode_ex(&s.items, c.text, c.separator, c.keep_empty)) << c.text;
        std::vector<std::string> expected{"before"};
        expected.insert(expected.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(contents(s.items), expected) << c.text;
    }
    LogCapture log;
    Strings s;
    EXPECT_FALSE(hf_lstsplode_ex(&s.items, nullptr, ',', true));
    EXPECT_FALSE(hf_lstsplode_ex(&s.items, "a,b", '\0', true));
    EXPECT_FALSE(hf_lstsplode_ex(nullptr, "a,b", ',', true));
    EXPECT_EQ(log.at(3).size(), 3u);
    EXPECT_EQ(s.items, nullptr);
}

TEST(NullTermList, RemoveClosesTheGap) {
    struct Case {
        long index;
        bool removed;
        std::vector<std::string> left;
    };
    // With four entries, index 4 is the terminator's place and is refused just like -1. For a
    // refused index, `left` is the unchanged list.
    const Case cases[] = {
        {0, true, {"b", "c", "d"}},
        {1, true, {"a", "c", "d"}},
        {3, true, {"a", "b", "c"}},
        {4, false, {"a", "b", "c", "d"}},
        {-1, false, {"a", "b", "c", "d"}},
    };
    for (const Case &c : cases) {
        Strings s;
        for (const char *t : {"a", "b", "c", "d"}) ASSERT_TRUE(hf_lstcat(&s.items, strdup(t)));
        freed = 0;
        LogCapture log;
        EXPECT_EQ(hf_lstremove(s.items, c.index, counting_free), c.removed) << c.index;
        EXPECT_EQ(freed, c.removed ? 1 : 0);
        EXPECT_EQ(contents(s.items), c.left) << c.index;
        EXPECT_EQ(s.items[c.left.size()], nullptr);
        EXPECT_EQ(log.contains(kEinval), !c.removed);
    }
    // Without a free function the entry stays the caller's.
    static char mine[] = "mine";
    char **list = nullptr;
    ASSERT_TRUE(hf_lstcat(&list, mine));
    EXPECT_TRUE(hf_lstremove(list, 0, nullptr));
    EXPECT_EQ(hf_lstlen(list), 0u);
    // The list was passed to hf_lstremove by value, so the emptied array is still held here and
    // must be destroyed.
    hf_lstdestroy(&list, nullptr);
    LogCapture log;
    EXPECT_FALSE(hf_lstremove(static_cast<char **>(nullptr), 0, free));
    EXPECT_TRUE(log.contains(kEinval));
}

TEST(NullTermList, FindAndCompare) {
    // `b` and `b2` hold the same text at different addresses, which separates comparison by
    // pointer from comparison by content. Equal string literals could share one address.
    static char a[] = "a", b[] = "b", b2[] = "b";
    char *one[] = {a, b, nullptr};
    char *same[] = {a, b, nullptr};
    char *equal_text[] = {a, b2, nullptr};
    char *longer[] = {a, b, a, nullptr};
    char *empty[] = {nullptr};
    char **none = nullptr;

    EXPECT_EQ(hf_lstfind(one, b2, nullptr), nullptr);
    EXPECT_EQ(hf_lstfind(one, b2, text_cmp), &one[1]);
    EXPECT_EQ(hf_lstfind(one, b, nullptr), &one[1]);
    LogCapture log;
    EXPECT_EQ(hf_lstfind(one, static_cast<char *>(nullptr), nullptr), nullptr);
    EXPECT_TRUE(log.contains(kEinval));

    struct Case {
        char *const *left;
        char *const *right;
        hf_lst_cmpfn compare;
        int result;
    };
    // The result is 1 for equal and 0 for different, unlike strcmp. A common beginning is not
    // enough: `one` against `longer` gives 0 in either order.
    const Case cases[] = {
        {one, same, nullptr, 1},
        {one, equal_text, nullptr, 0},
        {one, equal_text, text_cmp, 1},
        {one, longer, text_cmp, 0},
        {longer, one, nullptr, 0},
        {empty, empty, nullptr, 1},
        {none, empty, nullptr, 1},  // NULL is the empty array
        {none, none, nullptr, 1},
        {none, one, nullptr, 0},
        {one, none, text_cmp, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(hf_lstcmp(cases[i].left, cases[i].right, cases[i].compare), cases[i].result) << i;
    }
}

}  // namespace
