/*
 * Builds, searches, cuts, joins and sorts singly linked lists of payload entries. Appending,
 * whether one entry at a time or in the splitting functions, goes through an appender that holds
 * the address of the link to fill next, so an empty list and a longer one take the same path. An
 * entry is fully made before it is linked, so a failed allocation leaves the existing chain as it
 * was. One process-wide counter adds up the entries passed over while finding a tail or searching;
 * counting, sorting and indexing leave it alone.
 */
#include "library/hf_list.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "library/hf_clibs.h"

namespace {

// A zero-filled entry holding `data` (a private copy with `copy`); NULL with `*code` set to -2
// or -3 when an allocation fails.
hf_list *new_entry(const void *data, size_t size, bool copy, int *code) {
    // The zero fill also sets next to NULL, and the append code relies on that: it links the entry
    // as the new tail without writing its next field.
    auto *entry = static_cast<hf_list *>(HF_CALLOC(1, sizeof(hf_list)));
    if (entry == nullptr) {
        *code = -2;
        return nullptr;
    }
    if (copy) {
        void *own = malloc(size);
        if (own == nullptr) {
            HF_REPORT_ENOMEM();
            free(entry);
            *code = -3;
            return nullptr;
        }
        memcpy(own, data, size);
        entry->data = own;
    } else {
        // The cast only lets the entry store the pointer; the payload is not written here, but a
        // free function given later receives it as writable.
        entry->data = const_cast<void *>(data);
    }
    entry->size = size;
    return entry;
}

// Entries stepped over by appends and searches (hf_list_steps).
uint64_t steps = 0;

}  // namespace

int hf_append_list_entry(hf_list **list, const void *data, size_t size, bool copy) {
    if (list == nullptr || data == nullptr || size == 0) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    // Finding the tail anew for each entry is this function's design; loops use an appender.
    hf_list_appender out(list);
    return out.append(data, size, copy);
}

// Walks by link address rather than by entry: for a list of three, link_ ends at the third entry's
// next field, count_ is 3 and the step count rises by 3. For an empty list link_ stays the list
// address itself. A NULL list address leaves link_ NULL, and append then refuses with -1.
hf_list_appender::hf_list_appender(hf_list **list) : list_(list), link_(list), count_(0) {
    if (link_ == nullptr) return;
    while (*link_ != nullptr) {
        link_ = &(*link_)->next;
        ++count_;
    }
    steps += static_cast<uint64_t>(count_);
}

int hf_list_appender::append(const void *data, size_t size, bool copy) {
    if (list_ == nullptr || data == nullptr || size == 0) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    int code = 0;
    hf_list *entry = new_entry(data, size, copy, &code);
    if (entry == nullptr) return code;
    // A list emptied since the last append starts again at its head.
    if (*list_ == nullptr) {
        // Once the list has been destroyed, link_ still points into a freed entry, so it must be
        // reset before the write below.
        link_ = list_;
        count_ = 0;
    }
    *link_ = entry;
    link_ = &entry->next;
    // The result is the appender's own tally, not a new count, so it is right only while entries
    // are added through this appender.
    return ++count_;
}

int hf_prepend_list_entry(hf_list **list, const void *data, size_t size, bool copy) {
    if (list == nullptr || data == nullptr || size == 0) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    int code = 0;
    hf_list *entry = new_entry(data, size, copy, &code);
    if (entry == nullptr) return code;
    // The old head must be saved in the new entry before the list pointer is overwritten; with an
    // empty list this stores NULL.
    entry->next = *list;
    *list = entry;
    return 1;
}

void hf_destroy_list(hf_list **list, hf_list_free_fn free_fn) {
    if (list == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    hf_list *entry = *list;
    while (entry != nullptr) {
        // Read before the entry is freed, since its next field is gone afterwards.
        hf_list *next = entry->next;
        if (free_fn != nullptr && entry->data != nullptr) free_fn(entry->data);
        free(entry);
        entry = next;
    }
    *list = nullptr;
}

int hf_list_count(const hf_list *list) {
    int count = 0;
    for (; list != nullptr; list = list->next) ++count;
    return count;
}

uint64_t hf_list_steps() { return steps; }

hf_list *hf_list_search(hf_list *list, const void *key, size_t key_length, hf_list_cmp_fn cmp) {
    if (key == nullptr || key_length == 0 || cmp == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    uint64_t walked = 0;
    for (; list != nullptr; list = list->next, ++walked) {
        if (list->data == nullptr) continue;
        // The smaller length keeps the comparator inside both buffers. It also means that a
        // shorter entry can match a longer key: an entry "ab" of size 2 matches the key "abc"
        // under memcmp, as n is 2.
        const size_t n = key_length < list->size ? key_length : list->size;
        // Leaving here skips the increment, so a match at the third entry adds 2 steps, while a
        // failed search adds the full length.
        if (cmp(list->data, key, n) == 0) break;
    }
    steps += walked;
    return list;
}

bool hf_list_contains(hf_list *list, const void *key, size_t key_length, hf_list_cmp_fn cmp) {
    return hf_list_search(list, key, key_length, cmp) != nullptr;
}

hf_list *hf_list_search_string(hf_list *list, const char *text, bool nocase) {
    if (text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    uint64_t walked = 0;
    for (; list != nullptr; list = list->next, ++walked) {
        if (list->data == nullptr) continue;
        // The entry's size is not consulted, so the payload must be a NUL-terminated string.
        const auto *data = static_cast<const char *>(list->data);
        if ((nocase ? strcasecmp(data, text) : strcmp(data, text)) == 0) break;
    }
    steps += walked;
    return list;
}

bool hf_list_contains_string(hf_list *list, const char *text, bool nocase) {
    return hf_list_search_string(list, text, nocase) != nullptr;
}

bool hf_list_remove_ex(hf_list **list, hf_list *entry, bool destroy, hf_list_free_fn free_fn) {
    if (list == nullptr || *list == nullptr || entry == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Holding the address of the link lets the head be removed in the same way as an inner entry.
    hf_list **link = list;
    while (*link != nullptr && *link != entry) link = &(*link)->next;
    if (*link == nullptr) return false;
    *link = entry->next;
    entry->next = nullptr;
    if (destroy) {
        // Without a free function only the entry goes, as when a whole list is destroyed.
        if (free_fn != nullptr && entry->data != nullptr) free_fn(entry->data);
        free(entry);
    }
    return true;
}

bool hf_list_from_string_by_char(hf_list **list, const char *text, size_t length, char separator) {
    if (list == nullptr || text == nullptr || length == 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_list_appender out(list);
    const char *end = text + length;
    const char *field = text;
    for (;;) {
        // After a trailing separator, field equals end and the search covers 0 bytes, which yields
        // one last empty field: "a,b," with length 4 gives "a", "b" and "".
        const auto *sep = static_cast<const char *>(memchr(field, separator, static_cast<size_t>(end - field)));
        const char *field_end = sep != nullptr ? sep : end;
        const size_t n = static_cast<size_t>(field_end - field);
        char *buffer = nullptr;
        size_t size = 0;
        if (n > 0) {
            buffer = static_cast<char *>(calloc(n + 2, 1));
            if (buffer != nullptr) memcpy(buffer, field, n);
            size = n + 2;
        } else {
            buffer = strdup("");
            size = 1;
        }
        if (buffer == nullptr) {
            HF_LOG_ERRNO(ENOMEM);
            return false;
        }
        if (out.append(buffer, size, false) < 0) {
            HF_LOG_ERRNO(ECANCELED);
            // The failed append did not adopt the buffer, so it is still owned here.
            free(buffer);
            return false;
        }
        if (sep == nullptr) return true;
        field = sep + 1;
    }
}

char *hf_list_join(const hf_list *list, const char *separator) {
    if (list == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (list->data == nullptr) return nullptr;
    if (separator == nullptr) separator = "";
    const size_t sep_len = strlen(separator);
    size_t total = 0;
    for (const hf_list *e = list; e != nullptr; e = e->next) {
        if (e->data == nullptr) continue;
        // An entry without data is skipped together with its separator. For "a", NULL, "bc" joined
        // by ", " the total is 1 + 2 + 2 = 5. The copying loop below must skip by the same rules,
        // or it would write past the buffer.
        total += strlen(static_cast<const char *>(e->data)) + (e == list ? 0 : sep_len);
    }
    char *text = static_cast<char *>(malloc(total + 1));
    if (text == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    char *w = text;
    for (const hf_list *e = list; e != nullptr; e = e->next) {
        if (e->data == nullptr) continue;
        if (e != list) {
            memcpy(w, separator, sep_len);
            w += sep_len;
        }
        const size_t len = strlen(static_cast<const char *>(e->data));
        memcpy(w, e->data, len);
        w += len;
    }
    *w = '\0';
    return text;
}

hf_list *hf_list_split(const char *text, const char *delimiter) {
    if (text == nullptr || *text == '\0' || delimiter == nullptr || *delimiter == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // Searching with known lengths keeps the split of a long text linear.
    const std::string_view whole(text);
    const std::string_view delim(delimiter);
    hf_list *list = nullptr;
    hf_list_appender out(&list);
    size_t piece = 0;
    for (;;) {
        const size_t found = whole.find(delim, piece);
        // Splitting "a--b" at "--" finds 1, so the piece has length 1 and the next starts at 3;
        // then nothing is found and the rest, 4 - 3 = 1, is the last piece.
        const size_t len = (found != std::string_view::npos ? found : whole.size()) - piece;
        char *copy = strndup(text + piece, len);
        if (copy == nullptr || out.append(copy, len + 1, false) < 0) {
            HF_LOG_ERRNO(ENOMEM);
            // Covers both failures: copy is NULL when strndup failed, and not yet owned by the
            // list when the append did.
            free(copy);
            hf_destroy_list(&list, free);
            return nullptr;
        }
        if (found == std::string_view::npos) return list;
        piece = found + delim.size();
    }
}

// Bottom-up merge sort: each pass merges neighbouring runs of k entries, k doubling each pass,
// until a pass makes a single merge. The left entry goes first unless the comparator says it
// must come after the right one, so equal entries keep their order.
bool hf_list_sort(hf_list **list, hf_list_sort_fn cmp) {
    if (list == nullptr || cmp == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (*list == nullptr || (*list)->next == nullptr) return true;
    for (size_t k = 1;; k *= 2) {
        hf_list *left = *list;
        hf_list *head = nullptr;
        // Entries are relinked through tail while their next fields still hold old links, so the
        // chain must be closed with NULL after the pass.
        hf_list **tail = &head;
        size_t merges = 0;
        while (left != nullptr) {
            ++merges;
            hf_list *right = left;
            size_t left_size = 0;
            while (left_size < k && right != nullptr) {
                ++left_size;
                right = right->next;
            }
            // Only an upper limit: the right run may be shorter or missing, and the end of the
            // list then ends it.
            size_t right_size = k;
            // Both runs are tested for being used up before the comparator is called, so it always
            // receives two entries.
            while (left_size > 0 || (right_size > 0 && right != nullptr)) {
                hf_list *next;
                if (left_size == 0) {
                    next = right;
                    right = right->next;
                    --right_size;
                } else if (right_size == 0 || right == nullptr || cmp(left, right) <= 0) {
                    next = left;
                    left = left->next;
                    --left_size;
                } else {
                    next = right;
                    right = right->next;
                    --right_size;
                }
                *tail = next;
                tail = &next->next;
            }
            // By now right has moved past its run and stands at the next unmerged pair.
            left = right;
        }
        *tail = nullptr;
        *list = head;
        // A single merge covered the whole list, so it is sorted. For 3, 1, 2 the pass with k = 1
        // makes two merges and gives 1, 3, 2; with k = 2 one merge gives 1, 2, 3.
        if (merges <= 1) return true;
    }
}

hf_list *hf_list_pindex(hf_list *list, int index) {
    if (list == nullptr) return nullptr;
    // In a list of two, index 2 steps off the end in the second round and is logged as ERANGE,
    // whereas an empty list gives NULL without a message.
    for (int i = 0; i < index; ++i) {
        list = list->next;
        if (list == nullptr) {
            HF_LOG_ERRNO(ERANGE);
            return nullptr;
        }
    }
    return list;
}

void *hf_list_index(hf_list *list, int index) {
    hf_list *entry = hf_list_pindex(list, index);
    // NULL can also mean that the entry exists but holds no data.
    return entry != nullptr ? entry->data : nullptr;
}
