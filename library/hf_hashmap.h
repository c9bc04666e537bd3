// String-keyed hash map with insertion-order iteration and a binary map file.
//
// A map hashes its keys (SuperFastHash, remainder bytes taken as unsigned) into num_buckets
// buckets of bucket_size slots each; a key's bucket is its hash modulo num_buckets. When the
// bucket of a new key is full the map grows to the next bucket count of a fixed list of primes
// (the bucket size never changes). Pairs remember the order in which they were first stored, and
// iteration, copying and saving follow it. Bucket geometry, hash and order are stored in map
// files, so they never change.
//
// Ownership: the map owns its own copy of every key. A value stored with the copy flag is copied
// by the map and freed with free(); any other value stays the caller's, unless a freefn is given,
// which the map calls when the pair is destroyed or its value replaced. The typed stores keep
// small scalars inside the pair itself. Keys and values handed out by fetches and iterators stay
// valid until their pair is removed, updated, or the map is cleared or destroyed; growth never
// moves pairs in memory.
//
// A static map (MAP_FLAG_STATIC) is a constant compiled into a program from the text that
// gen_static_map_ex prints; every changing operation refuses it, fetching works.
//
// Untrusted input: keys may come from outside (hashes are easy to make collide; a bucket whose
// every slot holds the new key's hash refuses the store instead of growing without end). Map
// files are validated whole before a map is built from them (hf_map_load).
//
// Failures are reported once through the error log (bad arguments with the text for EINVAL,
// exhausted memory with the text for ENOMEM) and by the result: false, NULL or -1. A missing key
// is never an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#define MAP_FLAG_STATIC 0x1u

// Pair flags: the map owns a copy of the value (freed with free()).
#define HF_PAIR_OWNED 0x1u
// Pair flags: the value field holds a scalar itself, not a pointer.
#define HF_PAIR_INLINE 0x2u

using hf_map_freefn = void (*)(void *);
// Comparator of hf_map_find (returns non-zero on a match) and hf_map_sort (negative, zero or
// positive in the manner of qsort; it receives the addresses of the two keys or values).
using hf_map_cmpfn = int (*)(const void *, const void *);

struct hash_pair_t {
    uint32_t flags;
    uint32_t hash;
    char *key;
    void *value;
    size_t size;
    hf_map_freefn freefn;
    hash_pair_t *prev;
    hash_pair_t *next;
};

struct hf_hashmap {
    uint32_t flags;
    uint32_t num_buckets;
    uint32_t bucket_size;
    uint32_t map_size;
    uint32_t num_pairs;
    union {
        hash_pair_t **slots;
        hash_pair_t *const *const_pairs;
    };
    hash_pair_t *first = nullptr;
    hash_pair_t *last = nullptr;
};

// Life and size.
hf_hashmap *hf_map_create(uint32_t buckets, uint32_t bucket_size);
bool __map_init(hf_hashmap *map, uint32_t buckets, uint32_t bucket_size);
void hf_map_destroy(hf_hashmap *map);
bool hf_map_clear(hf_hashmap *map);
uint32_t hf_map_count(const hf_hashmap *map);
// Key and value of the first or last pair in insertion order; either address may be NULL.
bool hf_map_get_first_entry(const hf_hashmap *map, const char **key, void **value);
bool hf_map_get_last_entry(const hf_hashmap *map, const char **key, void **value);
uint32_t hf_map_hash(const char *key);
uint32_t __super_fast_hash(const char *data, size_t length);
// Estimate of the bytes the map uses: record, slots, pairs with their keys and values.
size_t hf_map_memory_size(const hf_hashmap *map);

// Storing. False when the key is already present (no message) or on an error.
bool hf_map_store_ex(hf_hashmap *map, const char *key, const void *value, size_t size, bool copy,
                     hf_map_freefn freefn);
bool hf_map_store_int64(hf_hashmap *map, const char *key, int64_t value);
bool hf_map_store_uint64(hf_hashmap *map, const char *key, uint64_t value);
bool hf_map_store_int32(hf_hashmap *map, const char *key, int32_t value);
bool hf_map_store_uint32(hf_hashmap *map, const char *key, uint32_t value);
bool hf_map_store_double(hf_hashmap *map, const char *key, double value);
bool hf_map_store_float(hf_hashmap *map, const char *key, float value);
bool hf_map_store_bool(hf_hashmap *map, const char *key, bool value);

// Fetching: true when the key is present (the presence test with a NULL value address).
bool hf_map_fetch(const hf_hashmap *map, const char *key, void **value);
// The typed fetches copy the low bytes of the pair's value field, whatever its size.
bool hf_map_fetch_int64(const hf_hashmap *map, const char *key, int64_t *value);
bool hf_map_fetch_uint64(const hf_hashmap *map, const char *key, uint64_t *value);
bool hf_map_fetch_int32(const hf_hashmap *map, const char *key, int32_t *value);
bool hf_map_fetch_uint32(const hf_hashmap *map, const char *key, uint32_t *value);
bool hf_map_fetch_double(const hf_hashmap *map, const char *key, double *value);
bool hf_map_fetch_float(const hf_hashmap *map, const char *key, float *value);
bool hf_map_fetch_bool(const hf_hashmap *map, const char *key, bool *value);

// Updating a present key (never inserts), removing, renaming (keeps the insertion place).
bool hf_map_update_ex(hf_hashmap *map, const char *key, const void *value, size_t size, bool copy,
                      hf_map_freefn freefn);
bool hf_map_update_int64(hf_hashmap *map, const char *key, int64_t value);
bool hf_map_update_uint64(hf_hashmap *map, const char *key, uint64_t value);
bool hf_map_update_int32(hf_hashmap *map, const char *key, int32_t value);
bool hf_map_update_uint32(hf_hashmap *map, const char *key, uint32_t value);
bool hf_map_update_double(hf_hashmap *map, const char *key, double value);
bool hf_map_update_float(hf_hashmap *map, const char *key, float value);
bool hf_map_update_bool(hf_hashmap *map, const char *key, bool value);
bool hf_map_remove(hf_hashmap *map, const char *key);
bool hf_map_rename(hf_hashmap *map, const char *old_key, const char *new_key);

// Grows the map to the next bucket count of the prime list.
bool hf_map_rehash(hf_hashmap *map);

// Iteration. Dynamic maps are walked in insertion order; static maps by slot (1, 2, ...,
// map_size - 1, then slot 0). The iterator must not outlive the map, and the map must not change
// while it is used.
struct hf_map_iterator {
    hash_pair_t *first;
    hash_pair_t *last;
    hash_pair_t *const *slots;
    uint32_t map_size;
    uint32_t index;
    hash_pair_t *current;
    uint8_t flags;
};
#define HF_MAP_ITER_STATIC 0x1u
#define HF_MAP_ITER_ENDED 0x2u

// Direction 1 starts past the end (so hf_map_iterator_prev yields the last pair first); any
// other value starts before the first pair. The caller frees it with hf_map_iterator_end.
hf_map_iterator *hf_map_iterator_start_ex(const hf_hashmap *map, int direction);
bool hf_map_iterator_next(hf_map_iterator *it, const char **key, void **value);
bool hf_map_iterator_prev(hf_map_iterator *it, const char **key, void **value);
bool hf_map_iterator_peek_next(hf_map_iterator *it, const char **key, void **value);
bool hf_map_iterator_peek_prev(hf_map_iterator *it, const char **key, void **value);
hash_pair_t *hf_map_iterator_cur(hf_map_iterator *it);
void hf_map_iterator_end(hf_map_iterator *it);

// Key and value of the pair at a 0-based position in insertion order.
bool hf_map_index(const hf_hashmap *map, uint32_t position, const char **key, void **value);
// First pair in slot order whose value matches `value`: by the comparator (non-zero = match), or
// without one by pointer (size 0) or by the pair's size in bytes, so `value` must then be at
// least as wide as the widest value it meets (inline scalars of a constant map are 8 bytes).
// Its key goes to *key.
bool hf_map_find(const hf_hashmap *map, const void *value, hf_map_cmpfn compare, const char **key);

// Whole-map operations. The new maps belong to the caller (hf_map_destroy).
hf_hashmap *hf_map_copy_ex(const hf_hashmap *map, uint32_t buckets, uint32_t bucket_size);
hf_hashmap *hf_map_shrink(const hf_hashmap *map);
bool hf_map_sort(hf_hashmap *map, hf_map_cmpfn compare, bool by_key);
void hf_map_dump(FILE *out, const hf_hashmap *map);
// Prints the source text of a constant map equal to `map` (NULL name = "static_map").
void gen_static_map_ex(FILE *out, const hf_hashmap *map, const char *name);
// Reads lines "key<separator>value" (a '#' after the value starts a comment) into a new map
// stored through `map`: 1 when loaded, 0 for an empty file, -1 on error. max_pairs 0 = no limit.
int hf_map_load_control_file(const char *path, uint32_t max_pairs, char separator,
                             hf_hashmap **map);

// Map file. Saving replaces the file whole (temporary file, fsync, rename); maps whose values
// have a freefn other than free() cannot be saved. Loading checks the whole file before it is
// trusted (dimensions, counts, record bounds, slot indices, order chain) and returns NULL for a
// path that is not a regular file or a file that fails a check. A file of more than 65536 slots
// must be at least as many bytes long as it has slots. A value loaded by its bytes is followed
// by a NUL byte beyond its size, so a text saved without its terminator still reads as a string.
bool hf_map_save(const hf_hashmap *map, const char *path, bool overwrite);
hf_hashmap *hf_map_load(const char *path);

// Building blocks of the text gen_static_map_ex prints: a constant map's slot list and its pairs.
inline size_t hf_static_pair_size(uint32_t flags, const void *value) {
    if ((flags & HF_PAIR_INLINE) != 0) return sizeof(void *);
    return value != nullptr ? strlen(static_cast<const char *>(value)) + 1 : 0;
}
#define SLOT(hash_, key_, value_, flags_)                                                         \
    ([]() -> hash_pair_t * {                                                                      \
        static hash_pair_t pair_ = {(flags_), (hash_), const_cast<char *>(key_),                  \
                                    (void *)(value_),                                             \
                                    hf_static_pair_size((flags_), (const void *)(value_)),        \
                                    nullptr, nullptr, nullptr};                                   \
        return &pair_;                                                                            \
    }())
#define HF_STATIC_SLOTS(...)                                                                      \
    ([]() -> hash_pair_t *const * {                                                               \
        static hash_pair_t *const slots_[] = {__VA_ARGS__};                                       \
        return slots_;                                                                            \
    }())
