// A singly linked list of (data, size) entries: the general container of the system.
//
// A list is a pointer to its first entry; an empty list is NULL. Functions that may change the
// first entry take the address of that pointer. Entries are allocated zero-filled by this module
// and released with free(), by hf_destroy_list or hf_list_remove_ex.
//
// Ownership of the payload: with the copy flag the entry gets a private malloc'd copy of `size`
// bytes; without it the entry stores the caller's pointer (adopts it). Either way the module
// releases a payload only through the free function its caller hands to hf_destroy_list or
// hf_list_remove_ex (usually free). Entries made by hf_list_from_string_by_char and
// hf_list_split always hold heap strings of their own, to be released with free.
//
// Appending with hf_append_list_entry walks the whole list each time; a loop that builds a list
// from outside input (header items, packet records, file lines) appends through an
// hf_list_appender instead, which keeps the list's last link and so costs the same per entry
// however long the list is. hf_list_steps counts the entries that appends and searches step over.
//
// Texts given to the splitting and searching functions may come from outside; only the given
// lengths are read. Argument errors are logged with the text for EINVAL, allocation failures
// with the text for ENOMEM; results are the counts, codes, booleans and NULLs described below.
#pragma once

#include <cstddef>
#include <cstdint>

struct hf_list {
    void *data;
    size_t size;  // payload length as the caller gave it (for strings, with the terminator)
    hf_list *next;
};

// Releases a payload; free() is the usual one.
using hf_list_free_fn = void (*)(void *data);
// Search comparator, in the manner of memcmp/strncmp: 0 when `data` matches `key` over `length`
// bytes.
using hf_list_cmp_fn = int (*)(const void *data, const void *key, size_t length);
// Sort comparator; receives the entries themselves. Greater than 0 when `a` must come after `b`.
using hf_list_sort_fn = int (*)(const hf_list *a, const hf_list *b);

// Adds an entry at the tail. The new number of entries; -1 for a NULL list address, NULL data or
// size 0; -2 when the entry cannot be allocated; -3 when the copy cannot be allocated.
int hf_append_list_entry(hf_list **list, const void *data, size_t size, bool copy);
// Adds entries at the tail of one list in constant time each: it finds the tail once, when made,
// and then keeps the last link. While it is in use the list changes only through it, except that
// the list may be emptied (destroyed) between appends. The entries are those
// hf_append_list_entry makes; the appender owns nothing.
class hf_list_appender {
public:
    explicit hf_list_appender(hf_list **list);
    // As hf_append_list_entry: the new number of entries; -1 for NULL data or size 0 (or a NULL
    // list address given when made); -2 or -3 when an allocation fails. The list is unchanged on
    // failure.
    int append(const void *data, size_t size, bool copy);

private:
    hf_list **list_;
    hf_list **link_;  // the last entry's next field, or the list address itself
    int count_;
};

// Adds an entry at the head. 1 on success; -1, -2, -3 as hf_append_list_entry.
int hf_prepend_list_entry(hf_list **list, const void *data, size_t size, bool copy);
// Frees every entry, first calling `free_fn` (when given) on each non-NULL payload; sets the
// list to NULL.
void hf_destroy_list(hf_list **list, hf_list_free_fn free_fn);
int hf_list_count(const hf_list *list);
// The entries stepped over so far in this process by hf_append_list_entry, by the appenders when
// they find a tail, and by the searches: a diagnostic figure with which tests show what building
// and searching lists costs, without a clock. The system has no threads: a plain counter.
uint64_t hf_list_steps();

// The first entry with data for which cmp(data, key, n) is 0, n being the smaller of
// `key_length` and the entry's size (so a key matches entries that begin with it).
hf_list *hf_list_search(hf_list *list, const void *key, size_t key_length, hf_list_cmp_fn cmp);
bool hf_list_contains(hf_list *list, const void *key, size_t key_length, hf_list_cmp_fn cmp);
// The first entry whose data is a string equal to `text` (ignoring case with `nocase`).
hf_list *hf_list_search_string(hf_list *list, const char *text, bool nocase);
bool hf_list_contains_string(hf_list *list, const char *text, bool nocase);

// Unlinks `entry` (by identity) and clears its next pointer. With `destroy`, the entry is freed,
// after `free_fn` (when given) has released its payload; without it, the detached entry belongs
// to the caller. False without a message when the entry is not in the list.
bool hf_list_remove_ex(hf_list **list, hf_list *entry, bool destroy, hf_list_free_fn free_fn);

// Appends the fields of exactly `length` bytes of `text` cut at every `separator` (k separators
// give k + 1 fields; a NUL byte is an ordinary byte). A field of n bytes becomes a zero-filled
// string of size n + 2, an empty field an empty string of size 1. On failure the fields appended
// so far stay in the list.
bool hf_list_from_string_by_char(hf_list **list, const char *text, size_t length, char separator);
// New heap string: the string data of every entry, joined by `separator` (NULL: nothing).
char *hf_list_join(const hf_list *list, const char *separator);
// New list of the pieces of `text` between occurrences of `delimiter` (each a heap string of
// size length + 1); "a,,b," gives "a", "", "b", "". NULL on error.
hf_list *hf_list_split(const char *text, const char *delimiter);
// Stable merge sort of the links in place, without extra memory.
bool hf_list_sort(hf_list **list, hf_list_sort_fn cmp);

// The entry at a 0-based index (an index of 0 or below gives the first); NULL beyond the end.
hf_list *hf_list_pindex(hf_list *list, int index);
// The data of hf_list_pindex's entry, or NULL.
void *hf_list_index(hf_list *list, int index);
