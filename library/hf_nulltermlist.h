// NULL-terminated pointer arrays, in the manner of argv.
//
// An array is a heap block of n + 1 pointers: entries 0 to n - 1 are non-NULL, entry n is NULL.
// Its owner keeps it in a `T **` variable (NULL stands for the empty array); the functions that
// grow or free it take the address of that variable and store the new block there. There is no
// stored count: the length is found by walking to the terminator. The array owns its block;
// whether it owns what the entries point to is the caller's decision, expressed by the free
// function it passes to hf_lstremove and hf_lstdestroy (free() for heap strings).
//
// Failures are reported through the error log: bad arguments with the text for EINVAL, failed
// allocations with the text for ENOMEM. A failed append leaves the old array valid and unchanged.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"

template <typename T>
using hf_nullterm_list = T **;

// Releases what an entry points to; comparators return 0 on a match.
using hf_lst_freefn = void (*)(void *);
using hf_lst_cmpfn = int (*)(const void *, const void *);

// Number of entries before the terminator; 0 for NULL.
template <typename T>
size_t hf_lstlen(T *const *array) {
    size_t n = 0;
    if (array != nullptr) {
        while (array[n] != nullptr) ++n;
    }
    return n;
}

// Appends one pointer; returns the (possibly moved) array, also stored through `array`, or NULL.
template <typename T>
T **hf_lstcat(T ***array, T *item) {
    if (array == nullptr || item == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    const size_t n = hf_lstlen(*array);
    auto **grown = static_cast<T **>(realloc(*array, (n + 2) * sizeof(T *)));
    if (grown == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    grown[n] = item;
    grown[n + 1] = nullptr;
    *array = grown;
    return grown;
}

// Appends the entries (the pointers, not what they point to) of `other`.
template <typename T>
T **hf_lstappend(T ***array, T *const *other) {
    if (array == nullptr || other == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    const size_t n = hf_lstlen(*array);
    const size_t m = hf_lstlen(other);
    auto **grown = static_cast<T **>(realloc(*array, (n + m + 1) * sizeof(T *)));
    if (grown == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    for (size_t i = 0; i < m; ++i) grown[n + i] = other[i];
    grown[n + m] = nullptr;
    *array = grown;
    return grown;
}

// Address of the first slot whose entry matches `item`: compare(entry, item) == 0, or the same
// pointer without a comparator. NULL when none.
template <typename T>
T **hf_lstfind(T **array, const T *item, hf_lst_cmpfn compare) {
    if (array == nullptr || item == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    for (T **slot = array; *slot != nullptr; ++slot) {
        if (compare != nullptr ? compare(*slot, item) == 0 : *slot == item) return slot;
    }
    return nullptr;
}

// 1 when both arrays have the same length and the entries at every position match, else 0.
// NULL is the empty array.
template <typename T>
int hf_lstcmp(T *const *a, T *const *b, hf_lst_cmpfn compare) {
    const size_t n = hf_lstlen(a);
    if (n != hf_lstlen(b)) return 0;
    for (size_t i = 0; i < n; ++i) {
        if (compare != nullptr ? compare(a[i], b[i]) != 0 : a[i] != b[i]) return 0;
    }
    return 1;
}

// Calls `freefn` on the entry at `index` (when given) and closes the gap; the block is not
// shrunk. A negative index or one at or beyond the length is refused.
template <typename T>
bool hf_lstremove(T **array, long index, hf_lst_freefn freefn) {
    if (array == nullptr || index < 0 || static_cast<size_t>(index) >= hf_lstlen(array)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (freefn != nullptr) freefn(array[index]);
    for (size_t i = static_cast<size_t>(index); array[i] != nullptr; ++i) array[i] = array[i + 1];
    return true;
}

// Calls `freefn` on every entry in order (when given), frees the block, sets the variable NULL.
template <typename T>
void hf_lstdestroy(T ***array, hf_lst_freefn freefn) {
    if (array == nullptr) return;
    if (*array != nullptr && freefn != nullptr) {
        for (T **slot = *array; *slot != nullptr; ++slot) freefn(*slot);
    }
    free(*array);
    *array = nullptr;
}

// Appends every field of `text` between `separator`s as a new heap string; empty fields only
// with `keep_empty`. On failure the fields appended so far stay in the array.
bool hf_lstsplode_ex(char ***array, const char *text, char separator, bool keep_empty);
