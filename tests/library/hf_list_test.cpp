/*
 * Exercises a singly linked list of sized byte payloads: building, appending through a kept tail,
 * searching, removing, splitting, joining, sorting and indexing. A test usually builds a list in a
 * List, which frees it at scope end, runs one operation, and compares the result through entries()
 * or strings(). Refused calls are checked from two sides, by their return value and by the
 * messages a LogCapture collects at priority 3. Since destruction hands payloads to free, a test
 * that takes a payload out of a list or links in one that is not from the heap has to undo that
 * before its List goes. The counting and recording callbacks keep their results in globals, which
 * a test clears before using them.
 */
#include "library/hf_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "library/hf_fd.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

// The texts are copied into strings once, because strerror may reuse its buffer on a later call.
const std::string kEinval = strerror(EINVAL);
const std::string kErange = strerror(ERANGE);

// Owns a list of heap payloads for one test.
struct List {
    // Whatever is still linked here at scope end has its payload passed to free, so only malloc'd
    // data may remain. A null head is fine: destroying an empty list logs nothing.
    hf_list *head = nullptr;
    ~List() { hf_destroy_list(&head, free); }
};

// Each entry as (bytes of size `size`).
std::vector<std::string> entries(const hf_list *list) {
    // The explicit size keeps embedded and trailing NULs in the result, so comparing entries also
    // compares their sizes. Every entry must have data.
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) {
        out.emplace_back(static_cast<const char *>(list->data), list->size);
    }
    return out;
}

// Reads each payload up to its first NUL, so payloads must be terminated, and bytes after that NUL
// do not show. Use entries() where the size matters.
std::vector<std::string> strings(const hf_list *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) out.emplace_back(static_cast<const char *>(list->data));
    return out;
}

// A substring match, so the error text may stand anywhere within a longer line.
bool logged(const LogCapture &log, int priority, const std::string &text) {
    for (const auto &line : log.at(priority)) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

int cmp_memcmp(const void *a, const void *b, size_t n) { return memcmp(a, b, n); }

TEST(ListBuild, AppendCountsAndPrependReturnsOne) {
    List l;
    // Size 2 is the letter and its NUL, which strings() needs in order to read the entry back.
    EXPECT_EQ(hf_append_list_entry(&l.head, "b", 2, true), 1);
    ASSERT_NE(l.head, nullptr);
    EXPECT_EQ(hf_append_list_entry(&l.head, "c", 2, true), 2);
    EXPECT_EQ(hf_append_list_entry(&l.head, "d", 2, true), 3);
    // An append returns the new length, but a prepend returns 1 even though the list now holds
    // four entries.
    EXPECT_EQ(hf_prepend_list_entry(&l.head, "a", 2, true), 1);
    EXPECT_EQ(strings(l.head), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(hf_list_count(l.head), 4);
    EXPECT_EQ(hf_list_count(nullptr), 0);
    List p;
    EXPECT_EQ(hf_prepend_list_entry(&p.head, "x", 2, true), 1);
    EXPECT_EQ(hf_prepend_list_entry(&p.head, "y", 2, true), 1);
    EXPECT_EQ(strings(p.head), (std::vector<std::string>{"y", "x"}));
}

TEST(ListBuild, CopyOwnsAPrivateCopyAndAdoptKeepsThePointer) {
    List l;
    char bytes[] = {'a', '\0', 'b'};
    ASSERT_EQ(hf_append_list_entry(&l.head, bytes, sizeof bytes, true), 1);
    // Allocated with strdup because the list takes this very pointer and ~List later passes it to
    // free. The 5 bytes are the four letters and the NUL.
    char *adopted = strdup("mine");
    ASSERT_EQ(hf_append_list_entry(&l.head, adopted, 5, false), 2);
    // Changing the source after the append exposes sharing: if the entry pointed at bytes, it
    // would now start with 'z'.
    bytes[0] = 'z';
    EXPECT_NE(l.head->data, static_cast<void *>(bytes));
    EXPECT_EQ(entries(l.head), (std::vector<std::string>{std::string("a\0b", 3), std::string("mine\0", 5)}));
    EXPECT_EQ(l.head->next->data, adopted);
    EXPECT_EQ(l.head->next->next, nullptr);
}

TEST(ListBuild, BadArgumentsLeaveTheListAlone) {
    LogCapture log;
    List l;
    ASSERT_EQ(hf_append_list_entry(&l.head, "a", 2, true), 1);
    hf_list *before = l.head;
    EXPECT_EQ(hf_append_list_entry(&l.head, nullptr, 2, true), -1);
    EXPECT_EQ(hf_append_list_entry(&l.head, "x", 0, true), -1);
    EXPECT_EQ(hf_append_list_entry(nullptr, "x", 2, true), -1);
    // With copying off, a refused call must not link the literal in, or ~List would pass it to
    // free.
    EXPECT_EQ(hf_prepend_list_entry(&l.head, nullptr, 2, false), -1);
    EXPECT_EQ(hf_prepend_list_entry(&l.head, "x", 0, false), -1);
    EXPECT_EQ(hf_prepend_list_entry(nullptr, "x", 2, false), -1);
    EXPECT_EQ(l.head, before);
    EXPECT_EQ(hf_list_count(l.head), 1);
    // One message for each of the six refused calls.
    EXPECT_EQ(log.at(3).size(), 6u) << log.dump();
    EXPECT_TRUE(logged(log, 3, kEinval));
}

// The appender makes the entries hf_append_list_entry makes, with its counts, and goes on from
// whatever the list held when it was made.
TEST(ListAppender, AppendsAsTheListsOwnAppend) {
    List l;
    ASSERT_EQ(hf_append_list_entry(&l.head, "a", 2, true), 1);
    ASSERT_EQ(hf_append_list_entry(&l.head, "b", 2, true), 2);
    // Made when the list already holds two entries, so its first append has to return 3, not 1.
    hf_list_appender out(&l.head);
    char bytes[] = {'c', '\0', 'd'};
    EXPECT_EQ(out.append(bytes, sizeof bytes, true), 3);
    char *adopted = strdup("mine");
    EXPECT_EQ(out.append(adopted, 5, false), 4);
    bytes[0] = 'z';
    EXPECT_EQ(entries(l.head), (std::vector<std::string>{std::string("a\0", 2),
                                                         std::string("b\0", 2),
                                                         std::string("c\0d", 3),
                                                         std::string("mine\0", 5)}));
    EXPECT_EQ(hf_list_pindex(l.head, 3)->data, adopted);
    EXPECT_EQ(hf_list_pindex(l.head, 3)->next, nullptr);
    // The list's own append still finds the tail the appender left.
    EXPECT_EQ(hf_append_list_entry(&l.head, "e", 2, true), 5);

    // A list emptied between appends starts again at its head.
    List fresh;
    hf_list_appender again(&fresh.head);
    EXPECT_EQ(again.append("x", 2, true), 1);
    // The list is destroyed behind the appender's back, so a tail it remembered would now point at
    // freed memory. It has to notice that the head is null again, and its count restarts at 1 as
    // well.
    hf_destroy_list(&fresh.head, free);
    EXPECT_EQ(again.append("y", 2, true), 1);
    EXPECT_EQ(strings(fresh.head), std::vector<std::string>{"y"});

    LogCapture log;
    hf_list *before = fresh.head;
    EXPECT_EQ(again.append(nullptr, 2, true), -1);
    EXPECT_EQ(again.append("z", 0, true), -1);
    // An appender may be made on a null list address; the append is what returns -1.
    hf_list_appender nowhere(nullptr);
    EXPECT_EQ(nowhere.append("z", 2, true), -1);
    EXPECT_EQ(fresh.head, before);
    // Refused appends do not disturb the tail or the count: "z" lands right behind "y" as entry 2.
    EXPECT_EQ(again.append("z", 2, true), 2);
    EXPECT_EQ(strings(fresh.head), (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(log.messages(3), std::vector<std::string>(3, kEinval));
}

// Building a list of n entries through the appender steps over the entries it started with
// once; the list's own append steps over every entry before each new one.
TEST(ListAppender, StepsGrowLinearlyWithTheEntries) {
    for (const int n : {1000, 2000}) {
        SCOPED_TRACE(n);
        List l;
        ASSERT_EQ(hf_append_list_entry(&l.head, "first", 6, true), 1);
        // The step counter keeps running across lists, so each measurement is a difference from a
        // value read just before.
        const uint64_t before = hf_list_steps();
        hf_list_appender out(&l.head);
        // The list starts with "first", so the append at i = 0 makes entry 2.
        for (int i = 0; i < n; ++i) ASSERT_EQ(out.append("x", 2, true), i + 2);
        // The one step is over "first". It does not grow with n, since the appends themselves walk
        // nothing.
        EXPECT_EQ(hf_list_steps() - before, 1u);

        List slow;
        const uint64_t start = hf_list_steps();
        for (int i = 0; i < n; ++i) hf_append_list_entry(&slow.head, "x", 2, true);
        // Append number i walks over the i entries already there, so the sum is 0 + 1 + ... + (n -
        // 1); for n = 1000 that is 499500 steps.
        EXPECT_EQ(hf_list_steps() - start, static_cast<uint64_t>(n) * (n - 1) / 2);
        // A search steps over the entries before the one it finds, or all of them.
        const uint64_t searched = hf_list_steps();
        EXPECT_EQ(hf_list_search_string(l.head, "missing", false), nullptr);
        EXPECT_EQ(hf_list_search_string(l.head, "first", false), l.head);
        // The list holds n + 1 entries. The missing key passes all of them, while "first" is found
        // at the head with no step, which gives 1001 for n = 1000.
        EXPECT_EQ(hf_list_steps() - searched, static_cast<uint64_t>(n) + 1);
    }
}

// A global because the free function receives only the payload and has no place for a context.
int freed_count = 0;
void counting_free(void *data) {
    ++freed_count;
    free(data);
}

TEST(ListDestroy, FreesPayloadsOnlyThroughTheGivenFunction) {
    freed_count = 0;
    hf_list *l = nullptr;
    for (int i = 0; i < 3; ++i) hf_append_list_entry(&l, "x", 2, true);
    // An entry without payload is passed over.
    hf_unique_malloc<void> taken(std::exchange(l->next->data, nullptr));
    hf_destroy_list(&l, counting_free);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(freed_count, 2);

    // Without a free function the payloads stay with their owner (the sanitizer would report a
    // double free or a leak otherwise).
    char one[] = "one";
    char two[] = "two";
    hf_append_list_entry(&l, one, 4, false);
    hf_append_list_entry(&l, two, 4, false);
    hf_destroy_list(&l, nullptr);
    EXPECT_EQ(l, nullptr);
    EXPECT_STREQ(one, "one");

    LogCapture log;
    // Here l is null but its address is not: an empty list is destroyed quietly, while a null
    // address is an error.
    hf_destroy_list(&l, free);
    EXPECT_TRUE(log.at(3).empty());
    hf_destroy_list(nullptr, free);
    EXPECT_TRUE(logged(log, 3, kEinval)) << log.dump();
}

// Records the lengths the search hands to its comparator.
std::vector<size_t> seen_lengths;
int recording_cmp(const void *a, const void *b, size_t n) {
    seen_lengths.push_back(n);
    return memcmp(a, b, n);
}

TEST(ListSearch, ComparesOverTheShorterOfKeyAndEntry) {
    List l;
    hf_append_list_entry(&l.head, "ab", 3, true);
    hf_append_list_entry(&l.head, "abcdef", 7, true);
    seen_lengths.clear();
    // Against "ab" (size 3) the key abc of length 4 is compared over 3 bytes and fails; the
    // second entry begins with it.
    EXPECT_EQ(hf_list_search(l.head, "abc", 4, recording_cmp), nullptr);
    // The key with its NUL has 4 bytes. Against size 3 the comparison covers 3 bytes, against size
    // 7 it covers 4, and there the key's NUL meets 'd', so neither entry matches.
    EXPECT_EQ(seen_lengths, (std::vector<size_t>{3, 4}));
    // Without the NUL the key is a plain prefix: "abc" differs from "ab\0" in the third byte but
    // equals the first three bytes of "abcdef".
    EXPECT_EQ(hf_list_search(l.head, "abc", 3, cmp_memcmp), l.head->next);
    EXPECT_EQ(hf_list_search(l.head, "ab", 3, cmp_memcmp), l.head);
    EXPECT_TRUE(hf_list_contains(l.head, "abcdef", 7, cmp_memcmp));
    // Only the start of an entry is compared, so a 'b' further inside does not count.
    EXPECT_FALSE(hf_list_contains(l.head, "b", 1, cmp_memcmp));
    EXPECT_FALSE(hf_list_contains(nullptr, "b", 1, cmp_memcmp));
    // Entries without data are skipped.
    void *saved = l.head->data;
    l.head->data = nullptr;
    // Over 2 bytes "ab" would match the first entry, so getting the second one proves the skip.
    EXPECT_EQ(hf_list_search(l.head, "ab", 2, cmp_memcmp), l.head->next);
    // Put back so that ~List frees it; an entry without data is passed over and the payload would
    // leak.
    l.head->data = saved;
}

TEST(ListSearch, StringsWithAndWithoutCase) {
    List l;
    for (const char *s : {"alpha", "Beta", "beta", "gamma"}) hf_append_list_entry(&l.head, s, strlen(s) + 1, true);
    EXPECT_STREQ(static_cast<char *>(hf_list_search_string(l.head, "beta", false)->data), "beta");
    // Ignoring case, both "Beta" and "beta" match, and the earlier one in the list is returned.
    EXPECT_STREQ(static_cast<char *>(hf_list_search_string(l.head, "BETA", true)->data), "Beta");
    EXPECT_EQ(hf_list_search_string(l.head, "BETA", false), nullptr);
    // Strings must match as a whole, unlike hf_list_search, where a prefix is enough.
    EXPECT_EQ(hf_list_search_string(l.head, "alph", false), nullptr);
    EXPECT_TRUE(hf_list_contains_string(l.head, "GAMMA", true));
    EXPECT_FALSE(hf_list_contains_string(l.head, "delta", true));
    EXPECT_FALSE(hf_list_contains_string(nullptr, "alpha", false));
}

TEST(ListSearch, BadArgumentsAreErrors) {
    LogCapture log;
    List l;
    hf_append_list_entry(&l.head, "a", 2, true);
    EXPECT_EQ(hf_list_search(l.head, nullptr, 1, cmp_memcmp), nullptr);
    EXPECT_EQ(hf_list_search(l.head, "a", 0, cmp_memcmp), nullptr);
    EXPECT_EQ(hf_list_search(l.head, "a", 1, nullptr), nullptr);
    EXPECT_FALSE(hf_list_contains(l.head, "a", 1, nullptr));
    EXPECT_EQ(hf_list_search_string(l.head, nullptr, false), nullptr);
    EXPECT_FALSE(hf_list_contains_string(l.head, nullptr, true));
    EXPECT_EQ(log.at(3).size(), 6u) << log.dump();
    EXPECT_TRUE(logged(log, 3, kEinval));
}

TEST(ListRemove, UnlinksByIdentityAtEveryPosition) {
    // Positions 0, 1 and 2 cover the head, a middle entry and the tail, which need different links
    // mended.
    for (int victim = 0; victim < 3; ++victim) {
        List l;
        for (const char *s : {"a", "b", "c"}) hf_append_list_entry(&l.head, s, 2, true);
        hf_list *entry = hf_list_pindex(l.head, victim);
        ASSERT_TRUE(hf_list_remove_ex(&l.head, entry, false, nullptr));
        // The cleared link matters for the destroy below: if entry still pointed at its old
        // successor, that call would also free entries l owns.
        EXPECT_EQ(entry->next, nullptr);
        std::vector<std::string> rest{"a", "b", "c"};
        rest.erase(rest.begin() + victim);
        EXPECT_EQ(strings(l.head), rest);
        // Detached, the entry belongs to the caller.
        EXPECT_EQ(std::string(static_cast<char *>(entry->data)), std::string(1, "abc"[victim]));
        hf_destroy_list(&entry, free);
    }
}

TEST(ListRemove, DestroyFreesTheEntryAndThroughTheFunctionItsData) {
    freed_count = 0;
    List l;
    for (const char *s : {"a", "b", "c"}) hf_append_list_entry(&l.head, s, 2, true);
    ASSERT_TRUE(hf_list_remove_ex(&l.head, l.head->next, true, counting_free));
    EXPECT_EQ(freed_count, 1);
    EXPECT_EQ(strings(l.head), (std::vector<std::string>{"a", "c"}));

    // No free function: the entry goes (the sanitizer reports it as a leak otherwise), the data
    // stays with its owner.
    char owned[] = "kept";
    // This payload is on the stack, so the entry has to leave the list before ~List would pass it
    // to free.
    hf_append_list_entry(&l.head, owned, 5, false);
    ASSERT_TRUE(hf_list_remove_ex(&l.head, l.head->next->next, true, nullptr));
    EXPECT_STREQ(owned, "kept");
    EXPECT_EQ(strings(l.head), (std::vector<std::string>{"a", "c"}));
}

TEST(ListRemove, StrangersAndBadArguments) {
    LogCapture log;
    List l;
    List other;
    hf_append_list_entry(&l.head, "a", 2, true);
    hf_append_list_entry(&other.head, "b", 2, true);
    // Destroying is requested with a free function, yet an entry not found in the list must stay
    // untouched, since other still owns it. Not finding it returns false without a message.
    EXPECT_FALSE(hf_list_remove_ex(&l.head, other.head, true, free));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(hf_list_count(other.head), 1);
    EXPECT_EQ(hf_list_count(l.head), 1);

    hf_list *empty = nullptr;
    // Unlike a stranger in a filled list, removal from an empty list counts as a bad argument and
    // is logged.
    EXPECT_FALSE(hf_list_remove_ex(&empty, other.head, false, nullptr));
    EXPECT_FALSE(hf_list_remove_ex(nullptr, other.head, false, nullptr));
    EXPECT_FALSE(hf_list_remove_ex(&l.head, nullptr, false, nullptr));
    EXPECT_EQ(log.at(3).size(), 3u) << log.dump();
    EXPECT_TRUE(logged(log, 3, kEinval));
}

TEST(ListFromString, FieldsOfExactlyTheGivenBytes) {
    struct Case {
        std::string text;
        // Kept apart from text so that a case can stop short of its end: "a;b;c" with length 3
        // yields only a and b.
        size_t length;
        char sep;
        std::vector<std::string> fields;  // bytes of each entry, size included
    };
    // A field with content is stored with two NULs counted in its size, so "a" takes 3 bytes,
    // while an empty field is a single NUL.
    const auto field = [](const std::string &s) { return s + std::string(2, '\0'); };
    const std::string empty(1, '\0');
    // A separator at either end yields an empty field there, so "a;;b;" gives four fields. An
    // embedded NUL is ordinary content and does not end a field.
    const std::vector<Case> cases = {
        {"a;;b;", 5, ';', {field("a"), empty, field("b"), empty}},
        {";", 1, ';', {empty, empty}},
        {"abc", 3, ';', {field("abc")}},
        {";x", 2, ';', {empty, field("x")}},
        {"a;b;c", 3, ';', {field("a"), field("b")}},
        {std::string("a\0b;c", 5), 5, ';', {field(std::string("a\0b", 3)), field("c")}},
        {"1.2.3.4", 7, '.', {field("1"), field("2"), field("3"), field("4")}},
    };
    for (const auto &c : cases) {
        List l;
        ASSERT_TRUE(hf_list_from_string_by_char(&l.head, c.text.data(), c.length, c.sep)) << c.text;
        EXPECT_EQ(entries(l.head), c.fields) << c.text;
    }
    // Fields go behind what the list already holds.
    List l;
    hf_append_list_entry(&l.head, "first", 6, true);
    ASSERT_TRUE(hf_list_from_string_by_char(&l.head, "x,y", 3, ','));
    EXPECT_EQ(strings(l.head), (std::vector<std::string>{"first", "x", "y"}));

    LogCapture log;
    EXPECT_FALSE(hf_list_from_string_by_char(&l.head, nullptr, 3, ','));
    EXPECT_FALSE(hf_list_from_string_by_char(&l.head, "x", 0, ','));
    EXPECT_FALSE(hf_list_from_string_by_char(nullptr, "x", 1, ','));
    // The refused calls added nothing: still "first", "x" and "y".
    EXPECT_EQ(hf_list_count(l.head), 3);
    EXPECT_EQ(log.at(3).size(), 3u) << log.dump();
    EXPECT_TRUE(logged(log, 3, kEinval));
}

TEST(ListSplit, PiecesBetweenDelimiters) {
    // The delimiter is matched as a whole string, not as a set of characters, so the single colon
    // in "two:three" stays. Matching runs from the left: "a:::b" splits at the first two colons
    // and leaves ":b".
    const struct {
        const char *text;
        const char *delim;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b", ""}},
        {"abc", ",", {"abc"}},
        {",", ",", {"", ""}},
        {",a", ",", {"", "a"}},
        {"one::two:three::", "::", {"one", "two:three", ""}},
        {"a:::b", "::", {"a", ":b"}},
        {"192.0.2.1, 198.51.100.7", ", ", {"192.0.2.1", "198.51.100.7"}},
    };
    for (const auto &c : cases) {
        List l;
        l.head = hf_list_split(c.text, c.delim);
        ASSERT_NE(l.head, nullptr) << c.text;
        EXPECT_EQ(strings(l.head), c.pieces) << c.text;
        for (const hf_list *e = l.head; e != nullptr; e = e->next) {
            // Each piece counts exactly one NUL in its size, unlike the fields made by
            // hf_list_from_string_by_char.
            EXPECT_EQ(e->size, strlen(static_cast<char *>(e->data)) + 1);
        }
    }
    LogCapture log;
    EXPECT_EQ(hf_list_split(nullptr, ","), nullptr);
    // Empty text is an error here, not a list with one empty piece.
    EXPECT_EQ(hf_list_split("", ","), nullptr);
    EXPECT_EQ(hf_list_split("a", nullptr), nullptr);
    EXPECT_EQ(hf_list_split("a", ""), nullptr);
    EXPECT_EQ(log.at(3).size(), 4u) << log.dump();
    EXPECT_TRUE(logged(log, 3, kEinval));
}

TEST(ListSplit, LongTextWithManyPieces) {
    std::string text;
    for (int i = 0; i < 50000; ++i) text += std::to_string(i) + ";";
    List l;
    l.head = hf_list_split(text.c_str(), ";");
    // The text ends with a delimiter, so an empty piece follows the 50000 numbers and the last
    // number sits at index 49999.
    ASSERT_EQ(hf_list_count(l.head), 50001);
    EXPECT_STREQ(static_cast<char *>(hf_list_index(l.head, 49999)), "49999");
    List f;
    ASSERT_TRUE(hf_list_from_string_by_char(&f.head, text.data(), text.size(), ';'));
    EXPECT_EQ(hf_list_count(f.head), 50001);
}

TEST(ListJoin, JoinsStringDataWithTheSeparator) {
    // A null separator joins the items directly. Empty strings still get their separators, so "",
    // "x", "" becomes "|x|".
    const struct {
        std::vector<const char *> items;
        const char *sep;
        const char *joined;
    } cases[] = {
        {{"a", "b", "c"}, ", ", "a, b, c"},
        {{"a", "b", "c"}, nullptr, "abc"},
        {{"a"}, ", ", "a"},
        {{"", "x", ""}, "|", "|x|"},
    };
    for (const auto &c : cases) {
        List l;
        for (const char *s : c.items) hf_append_list_entry(&l.head, s, strlen(s) + 1, true);
        hf_unique_malloc<char> joined(hf_list_join(l.head, c.sep));
        ASSERT_NE(joined, nullptr);
        EXPECT_STREQ(joined.get(), c.joined);
    }
    // Later entries without data are passed over; a first one without data gives nothing.
    List l;
    for (const char *s : {"a", "b", "c"}) hf_append_list_entry(&l.head, s, 2, true);
    void *b = std::exchange(l.head->next->data, nullptr);
    hf_unique_malloc<char> joined(hf_list_join(l.head, "-"));
    // The skipped entry takes its separator with it; the result is not "a--c".
    EXPECT_STREQ(joined.get(), "a-c");
    l.head->next->data = b;
    void *a = std::exchange(l.head->data, nullptr);
    LogCapture log;
    // Missing data in the first entry returns null without a message, whereas a null list is
    // logged as an error.
    EXPECT_EQ(hf_list_join(l.head, "-"), nullptr);
    EXPECT_TRUE(log.lines().empty());
    // Both payloads are back in their entries by now, so ~List frees them.
    l.head->data = a;
    EXPECT_EQ(hf_list_join(nullptr, "-"), nullptr);
    EXPECT_TRUE(logged(log, 3, kEinval)) << log.dump();
}

// Entries hold "key:tag"; only the key counts, the tag shows the original order.
int by_key(const hf_list *a, const hf_list *b) {
    return static_cast<const char *>(a->data)[0] - static_cast<const char *>(b->data)[0];
}

TEST(ListSort, StableForEveryLength) {
    // A fixed seed gives the same items on each run, so a failing length can be repeated.
    std::mt19937 rng(7);
    // The lengths run from the empty list past 64, covering powers of two and the sizes next to
    // them.
    for (int n = 0; n <= 70; ++n) {
        std::vector<std::string> items;
        // Only four keys are used, so ties are frequent: among 70 items at least 18 share a key.
        // The index behind the colon makes a swapped tie visible.
        for (int i = 0; i < n; ++i) items.push_back(std::string(1, static_cast<char>('a' + rng() % 4)) + ":" + std::to_string(i));
        List l;
        for (const auto &s : items) hf_append_list_entry(&l.head, s.c_str(), s.size() + 1, true);
        ASSERT_TRUE(hf_list_sort(&l.head, by_key));
        // The reference order compares the same first character as by_key and is stable by the
        // library's guarantee.
        std::stable_sort(items.begin(), items.end(), [](const std::string &x, const std::string &y) { return x[0] < y[0]; });
        ASSERT_EQ(strings(l.head), items) << n;
    }
    // Already sorted and reversed input of a size that is not a power of two.
    for (bool reversed : {false, true}) {
        List l;
        std::vector<std::string> want;
        for (int i = 0; i < 1000; ++i) {
            // Twenty neighbours in a row share a letter, giving 50 letters from 'A' to 'r'.
            // Reversed, the first item has 999 / 20 = 49 and so starts at 'r'.
            std::string s(1, static_cast<char>('A' + (reversed ? 999 - i : i) / 20));
            hf_append_list_entry(&l.head, s.c_str(), 2, true);
        }
        ASSERT_TRUE(hf_list_sort(&l.head, by_key));
        for (int i = 0; i < 1000; ++i) want.emplace_back(1, static_cast<char>('A' + i / 20));
        EXPECT_EQ(strings(l.head), want);
    }
}

TEST(ListSort, ShortListsAndBadArguments) {
    hf_list *empty = nullptr;
    // An empty list counts as sorted, but a null comparator is refused even when there is nothing
    // to compare.
    EXPECT_TRUE(hf_list_sort(&empty, by_key));
    EXPECT_EQ(empty, nullptr);
    LogCapture log;
    EXPECT_FALSE(hf_list_sort(nullptr, by_key));
    EXPECT_FALSE(hf_list_sort(&empty, nullptr));
    EXPECT_EQ(log.at(3).size(), 2u) << log.dump();
    EXPECT_TRUE(logged(log, 3, kEinval));
}

TEST(ListIndex, ZeroBasedWithNegativeAsFirst) {
    List l;
    for (const char *s : {"a", "b", "c"}) hf_append_list_entry(&l.head, s, 2, true);
    EXPECT_EQ(hf_list_pindex(l.head, 0), l.head);
    EXPECT_EQ(hf_list_pindex(l.head, -5), l.head);
    EXPECT_EQ(hf_list_pindex(l.head, 2), l.head->next->next);
    EXPECT_STREQ(static_cast<char *>(hf_list_index(l.head, 1)), "b");
    LogCapture log;
    // Any index into an empty list gives null quietly; only running off the end of a filled list
    // is logged.
    EXPECT_EQ(hf_list_pindex(nullptr, 0), nullptr);
    EXPECT_EQ(hf_list_index(nullptr, 0), nullptr);
    EXPECT_TRUE(log.lines().empty());
    // With three entries the last valid index is 2, so 3 is the first out of range and is reported
    // with the ERANGE text, not EINVAL.
    EXPECT_EQ(hf_list_pindex(l.head, 3), nullptr);
    EXPECT_EQ(hf_list_index(l.head, 30), nullptr);
    EXPECT_EQ(log.at(3).size(), 2u) << log.dump();
    EXPECT_TRUE(logged(log, 3, kErange));
}

}  // namespace
