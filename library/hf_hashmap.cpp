/*
 * Stores string-keyed pairs in one flat slot array cut into buckets of a fixed number of slots:
 * the key's hash modulo num_buckets picks the bucket, and a search looks through that bucket
 * alone. A dynamic map also links its pairs from first to last in insertion order, so iterating,
 * sorting and renaming work on links while finding works on slots, and both views must hold the
 * same pairs. A store that finds its bucket full grows the slot array and tries again; the pairs
 * themselves stay where they are in memory. A static map is a fixed table that refuses changes and
 * is walked by slot. The rest turns maps into C source, reads key/value text files, and saves and
 * loads a binary form that is checked completely before a map is built from it.
 */
#include "library/hf_hashmap.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_safe.h"

namespace {

// Bucket counts a growing map goes through; the bucket size never changes.
constexpr uint32_t kPrimes[] = {
    5,         11,        23,        47,         97,         199,        409,        823,
    1741,      3469,      6949,      14033,      28411,      57557,      116731,     236897,
    480881,    976369,    1982627,   4026031,    8175383,    16601593,   33712729,   68460391,
    139022417, 282312799, 573292817, 1164186217, 2364114217, 4294967291u};
// Equal to the last entry of kPrimes, so a map at or above this count has nowhere left to grow.
constexpr uint32_t kMaxBuckets = 4294967291u;
// A map created without slots gets 5 buckets of 13, that is 65 slots, on its first store.
constexpr uint32_t kDefaultBuckets = 5;
constexpr uint32_t kDefaultBucketSize = 13;

// Seven 32-bit numbers: flags, bucket count, bucket size, map size, number of pairs, first slot
// and last slot.
constexpr size_t kFileHeader = 28;
// Five 32-bit numbers before the key and value bytes: slot, next slot, flags, key length and value
// length.
constexpr size_t kRecordHeader = 20;
// A map file may always describe this many slots; beyond it the file must hold at least one
// byte per slot, so that a small file cannot make the loader allocate a huge slot array.
constexpr uint64_t kFreeSlots = 65536;

// Separates the two kinds of map. A static map has no order links that the code follows, and
// functions that change a map test this before they touch anything.
bool is_static(const hf_hashmap *map) { return (map->flags & MAP_FLAG_STATIC) != 0; }

// Readers that work on both kinds of map take the slot array from here; code that writes slots
// uses map->slots directly, after the static test.
hash_pair_t *const *slots_of(const hf_hashmap *map) {
    return is_static(map) ? map->const_pairs : map->slots;
}

// An inline pair keeps the scalar in the bits of its value pointer. Such a pointer must not be
// followed or freed, so each place that reads value bytes asks this first.
bool is_inline(const hash_pair_t *pair) { return (pair->flags & HF_PAIR_INLINE) != 0; }

// Limits of one store: growth may not go beyond max_slots; quiet stores log nothing on failure.
struct store_limits {
    // Counted in slots, not buckets. hf_map_shrink lowers it so that a trial copy gives up once it
    // would be no smaller than the best size known.
    uint64_t max_slots = UINT64_MAX;
    bool quiet = false;
};

// With present and failed the map has not taken the pair, and the caller still has to destroy it.
// Present means that the key is already in the map, whose value is left alone.
enum class store_result { stored, present, failed };

// Least significant byte first on every host, the inverse of put_u32, so a map file does not
// depend on the machine that wrote it. The bytes 01 02 00 00 give 513.
uint32_t read_u32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_u32(std::string &out, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                           static_cast<char>((v >> 16) & 0xff),
                           static_cast<char>((v >> 24) & 0xff)};
    out.append(bytes, 4);
}

// The hash reads its input through this instead of loading 16-bit words, so unaligned text is no
// problem and the result is the same on either byte order. Map files rely on that, because the
// loader recomputes hashes to check each pair's bucket.
uint16_t get16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | static_cast<uint16_t>(p[1]) << 8);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hash

uint32_t __super_fast_hash(const char *data, size_t length) {
    if (data == nullptr || length == 0) {
        HF_LOG_ERRNO(EINVAL);
        return 0;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    // The length is the starting value, so it takes part in the result along with the bytes.
    uint32_t hash = static_cast<uint32_t>(length);
    // The loop takes groups of four bytes and the switch takes the rest: a key of 7 bytes makes
    // one group and leaves 3, which case 3 reads as one 16-bit number and one single byte.
    const size_t rem = length & 3;
    for (size_t groups = length >> 2; groups > 0; --groups) {
        hash += get16(p);
        const uint32_t tmp = (static_cast<uint32_t>(get16(p + 2)) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        p += 4;
        hash += hash >> 11;
    }
    switch (rem) {
        case 3:
            hash += get16(p);
            hash ^= hash << 16;
            hash ^= static_cast<uint32_t>(p[2]) << 18;
            hash += hash >> 11;
            break;
        case 2:
            hash += get16(p);
            hash ^= hash << 11;
            hash += hash >> 17;
            break;
        case 1:
            hash += p[0];
            hash ^= hash << 10;
            hash += hash >> 1;
            break;
        default:
            break;
    }
    // These final steps spread the last bytes read over all 32 bits. Changing any shift here or
    // above changes the bucket of existing keys, and saved map files and generated static maps
    // would no longer match.
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}

// An empty key has length 0, so it gets hash 0 together with an EINVAL log line, and its pair
// belongs in bucket 0.
uint32_t hf_map_hash(const char *key) {
    if (key == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return 0;
    }
    return __super_fast_hash(key, strlen(key));
}

// ---------------------------------------------------------------------------------------------
// Pairs

static hash_pair_t *__create_pair(const char *key, const void *value, size_t size, bool copy,
                                  hf_map_freefn freefn) {
    auto *pair = static_cast<hash_pair_t *>(calloc(1, sizeof(hash_pair_t)));
    if (pair == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    // The hash is kept in the pair, so that growing can place it again without reading the key.
    // Whoever changes the key must set the hash with it, as hf_map_rename does. The calloc above
    // leaves the flags and both order links zero.
    pair->hash = hf_map_hash(key);
    pair->freefn = freefn;
    pair->key = strdup(key);
    if (pair->key == nullptr) {
        free(pair);
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    // With `copy` the map gets its own buffer, marked HF_PAIR_OWNED. At least one byte is
    // allocated, so a copied value of size 0 still has a pointer that is not NULL. Without `copy`,
    // or for a NULL value, just the pointer is kept and freefn alone decides whether it is
    // released.
    if (value != nullptr && copy) {
        pair->value = calloc(1, size > 0 ? size : 1);
        if (pair->value == nullptr) {
            free(pair->key);
            free(pair);
            HF_REPORT_ENOMEM();
            return nullptr;
        }
        if (size > 0) memcpy(pair->value, value, size);
        pair->flags |= HF_PAIR_OWNED;
    } else {
        pair->value = const_cast<void *>(value);
    }
    pair->size = size;
    return pair;
}

// A pair holding `bits` inline as a scalar of `size` bytes.
static hash_pair_t *create_inline_pair(const char *key, uint64_t bits, size_t size) {
    // The pair is made with a NULL value first and the bits are put in afterwards, so nothing
    // tries to copy from them as if they were an address.
    hash_pair_t *pair = __create_pair(key, nullptr, size, false, nullptr);
    if (pair == nullptr) return nullptr;
    uintptr_t raw = 0;
    memcpy(&raw, &bits, sizeof raw);
    pair->value = reinterpret_cast<void *>(raw);
    // Set without HF_PAIR_OWNED and with a NULL freefn, so release_value does nothing with the
    // bits but drop them.
    pair->flags = HF_PAIR_INLINE;
    return pair;
}

// Releases the value of a pair: through its freefn when asked to, else free() when owned.
static void release_value(hash_pair_t *pair, bool release) {
    // The two branches exclude each other, so a copied value with freefn == free is freed once.
    // With `release` false a copy made by the map is still freed through the second branch, while
    // a pointer the caller handed over is left to the caller.
    if (pair->freefn != nullptr && release) {
        pair->freefn(pair->value);
    } else if ((pair->flags & HF_PAIR_OWNED) != 0) {
        free(pair->value);
    }
    pair->value = nullptr;
}

// The pair must already be out of its slot and out of the order links, or be on its way out with
// the whole map, because nothing here repairs either.
static void __destroy_pair(hash_pair_t *pair, bool release) {
    if (pair == nullptr) return;
    release_value(pair, release);
    free(pair->key);
    free(pair);
}

// ---------------------------------------------------------------------------------------------
// Life and size

bool __map_init(hf_hashmap *map, uint32_t buckets, uint32_t bucket_size) {
    if (map == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Multiplied in 64 bits so that the test against UINT32_MAX sees the true product; slot
    // indices are 32-bit throughout.
    const uint64_t product = static_cast<uint64_t>(buckets) * bucket_size;
    if (product > UINT32_MAX) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hash_pair_t **slots = nullptr;
    // A product of 0 is allowed and leaves the slots NULL. Searches then return at once, and the
    // first store or growth allocates the default size.
    if (product > 0) {
        slots = static_cast<hash_pair_t **>(HF_CALLOC(product, sizeof(hash_pair_t *)));
        if (slots == nullptr) return false;
    }
    // The fields are set after the allocation has succeeded, so a failed call leaves the map as it
    // was.
    map->num_buckets = buckets;
    map->bucket_size = bucket_size;
    map->map_size = static_cast<uint32_t>(product);
    map->slots = slots;
    return true;
}

hf_hashmap *hf_map_create(uint32_t buckets, uint32_t bucket_size) {
    if (static_cast<uint64_t>(buckets) * bucket_size > UINT32_MAX) {
        HF_LOG_ERROR("Cannot create a map that big! (%u buckets * %u bucket size > UINT32_MAX)",
                     buckets, bucket_size);
        return nullptr;
    }
    auto *map = static_cast<hf_hashmap *>(calloc(1, sizeof(hf_hashmap)));
    if (map == nullptr || !__map_init(map, buckets, bucket_size)) {
        free(map);
        HF_LOG_ERROR("Failed to initialize buckets of new map");
        return nullptr;
    }
    return map;
}

// Destroys every pair of a dynamic map and empties its slots.
static void destroy_pairs(hf_hashmap *map) {
    // Walks the slots and not the links, so the order list may be left dangling until first and
    // last are reset below. The slot array keeps its size, and a cleared map can be filled again
    // without growing.
    for (uint32_t i = 0; i < map->map_size; ++i) {
        __destroy_pair(map->slots[i], true);
        map->slots[i] = nullptr;
    }
    map->num_pairs = 0;
    map->first = nullptr;
    map->last = nullptr;
}

// Releases values through their freefn, then the keys, pairs, slots and the map itself. A static
// map is refused, since its table was not allocated here.
void hf_map_destroy(hf_hashmap *map) {
    if (map == nullptr) return;
    if (is_static(map)) {
        HF_LOG_ERROR("Attempting to destroy a static hashmap!");
        return;
    }
    destroy_pairs(map);
    free(map->slots);
    free(map);
}

bool hf_map_clear(hf_hashmap *map) {
    if (map == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (is_static(map)) {
        HF_LOG_ERROR("Attempting to clear a static hashmap!");
        return false;
    }
    destroy_pairs(map);
    return true;
}

uint32_t hf_map_count(const hf_hashmap *map) { return map == nullptr ? 0 : map->num_pairs; }

// The pointers handed out belong to the map and stop being valid when the pair is updated,
// renamed, removed or destroyed. For an inline pair *value is the scalar's bits, not an address.
static bool yield_pair(const hash_pair_t *pair, const char **key, void **value) {
    if (pair == nullptr) return false;
    if (key != nullptr) *key = pair->key;
    if (value != nullptr) *value = pair->value;
    return true;
}

bool hf_map_get_first_entry(const hf_hashmap *map, const char **key, void **value) {
    if (map == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return yield_pair(map->first, key, value);
}

bool hf_map_get_last_entry(const hf_hashmap *map, const char **key, void **value) {
    if (map == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return yield_pair(map->last, key, value);
}

// Adds up the map, its slot array and, for each pair, its structure, its key with terminator and
// its recorded value size. The size counts whether the value is a copy, a borrowed pointer or
// inline bits, and the allocator's own overhead is not included.
size_t hf_map_memory_size(const hf_hashmap *map) {
    if (map == nullptr) return 0;
    size_t total = sizeof(hf_hashmap) + static_cast<size_t>(map->map_size) * sizeof(hash_pair_t *);
    hash_pair_t *const *slots = slots_of(map);
    for (uint32_t i = 0; i < map->map_size; ++i) {
        if (slots[i] == nullptr) continue;
        total += sizeof(hash_pair_t) + strlen(slots[i]->key) + 1 + slots[i]->size;
    }
    return total;
}

// ---------------------------------------------------------------------------------------------
// Finding, storing, growing

// The pair holding `key` (whose hash is `hash`) and its slot index, or NULL.
static hash_pair_t *__map_fetch_hash(const hf_hashmap *map, const char *key, uint32_t hash,
                                     uint32_t *slot = nullptr) {
    // Without this test the modulo below would divide by zero on a map that has no slots yet.
    if (map->map_size == 0 || map->num_buckets == 0) return nullptr;
    hash_pair_t *const *slots = slots_of(map);
    const uint32_t base = (hash % map->num_buckets) * map->bucket_size;
    // The whole bucket is searched, past empty slots as well, because a removal leaves a hole in
    // the middle. The stored hash is compared first, so that strcmp runs just for likely matches.
    for (uint32_t i = base; i < base + map->bucket_size; ++i) {
        hash_pair_t *pair = slots[i];
        if (pair != nullptr && pair->hash == hash && strcmp(pair->key, key) == 0) {
            if (slot != nullptr) *slot = i;
            return pair;
        }
    }
    return nullptr;
}

static hash_pair_t *find_key(const hf_hashmap *map, const char *key, uint32_t *slot = nullptr) {
    return __map_fetch_hash(map, key, hf_map_hash(key), slot);
}

// Places every pair of `map` into `slots` of `buckets` buckets (the pairs stay where they are in
// memory and keep their order links). False when some bucket would overflow.
static bool __map_redistribute(const hf_hashmap *map, hash_pair_t **slots, uint32_t buckets,
                               uint32_t *moved) {
    *moved = 0;
    // Nothing but the new array is written. If a bucket overflows, the caller can throw that array
    // away and the map still works with its old one.
    for (uint32_t i = 0; i < map->map_size; ++i) {
        hash_pair_t *pair = map->slots[i];
        if (pair == nullptr) continue;
        // The kept hash and the unchanged bucket size give the new place: a pair with hash 27 goes
        // from bucket 2 of 5 to bucket 5 of 11, which with 13 slots each moves its range from slot
        // 26 to slot 65.
        const uint32_t base = (pair->hash % buckets) * map->bucket_size;
        uint32_t s = base;
        while (s < base + map->bucket_size && slots[s] != nullptr) ++s;
        if (s == base + map->bucket_size) return false;
        slots[s] = pair;
        ++*moved;
    }
    return true;
}

// Grows the map to the first bucket count of the list above its own at which every bucket holds
// its pairs. A failure leaves the map exactly as it was.
static bool grow(hf_hashmap *map, const store_limits &limits) {
    if (is_static(map)) {
        HF_LOG_ERROR("Attempting to rehash a static hashmap!");
        return false;
    }
    // Dimensions asked for at creation are not kept when their product was 0; both numbers are
    // replaced by the defaults.
    if (map->map_size == 0) {
        // A map without slots grows into the first size.
        return __map_init(map, kDefaultBuckets, kDefaultBucketSize);
    }
    if (map->num_buckets >= kMaxBuckets) {
        if (!limits.quiet) HF_LOG_ERROR("Map is at max size: %u buckets.", map->num_buckets);
        return false;
    }
    // Finds the first listed count above the present one, which need not be in the list itself: 5
    // leads to 11, and a map created with 60 buckets goes to 97.
    size_t next = 0;
    while (next < std::size(kPrimes) && kPrimes[next] <= map->num_buckets) ++next;
    if (next == std::size(kPrimes)) {
        if (!limits.quiet) HF_LOG_ERROR("Cannot determine new table size.");
        return false;
    }
    const uint32_t old_count = map->num_pairs;
    for (; next < std::size(kPrimes); ++next) {
        const uint32_t buckets = kPrimes[next];
        const uint64_t size = static_cast<uint64_t>(buckets) * map->bucket_size;
        // Tested before the UINT32_MAX limit and without a message, since reaching a caller's own
        // limit is an expected result for a trial copy.
        if (size > limits.max_slots) return false;
        // Because the bucket size stays fixed, this limit comes before the end of the list: with
        // 13 slots per bucket, 282312799 buckets make 3670066387 slots and still fit, while the
        // next count does not.
        if (size > UINT32_MAX) {
            if (!limits.quiet) {
                HF_LOG_ERROR("Cannot create a map that big! (%u buckets * %u bucket size > UINT32_MAX)",
                             buckets, map->bucket_size);
                HF_LOG_ERROR("Cannot create new map during rehash");
            }
            return false;
        }
        auto *slots = static_cast<hash_pair_t **>(calloc(size, sizeof(hash_pair_t *)));
        if (slots == nullptr) {
            if (!limits.quiet) {
                HF_REPORT_ENOMEM();
                HF_LOG_ERROR("Cannot create new map during rehash");
            }
            return false;
        }
        uint32_t moved = 0;
        // A larger count does not guarantee that every bucket fits, since different hashes may
        // leave the same remainder. The next count is tried then, and the map is not touched
        // before one works.
        if (!__map_redistribute(map, slots, buckets, &moved)) {
            // Some bucket still overflows at this size: only the new slot array goes.
            free(slots);
            continue;
        }
        // The slots must hold exactly num_pairs pairs. Code that takes a pair out of its slot has
        // to lower num_pairs before anything can grow the map, or growth is refused here.
        if (moved != old_count) {
            HF_LOG_ERROR("Maps have different counts after redistribution: old:%d != new:%d.\n",
                         static_cast<int>(old_count), static_cast<int>(moved));
            free(slots);
            return false;
        }
        // Only the old array is freed: its pairs are now referred to by the new one, and their
        // order links never pointed to slots.
        free(map->slots);
        map->slots = slots;
        map->num_buckets = buckets;
        map->map_size = static_cast<uint32_t>(size);
        return true;
    }
    if (!limits.quiet) HF_LOG_ERROR("Map is at max size: %u buckets.", map->num_buckets);
    return false;
}

bool hf_map_rehash(hf_hashmap *map) {
    if (map == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return grow(map, store_limits{});
}

// Appends at the end of the insertion order. Both links of the pair are overwritten, so it must
// not be in the list already.
static void link_last(hf_hashmap *map, hash_pair_t *pair) {
    pair->next = nullptr;
    if (map->last == nullptr) {
        pair->prev = nullptr;
        map->first = pair;
        map->last = pair;
    } else {
        pair->prev = map->last;
        map->last->next = pair;
        map->last = pair;
    }
}

static store_result store_pair(hf_hashmap *map, hash_pair_t *pair, bool link,
                               const store_limits &limits) {
    // Covers a map created with 0 buckets or 0 slots per bucket, and makes the modulo in the loop
    // valid.
    if (map->map_size == 0 || map->num_buckets == 0) {
        if (!__map_init(map, kDefaultBuckets, kDefaultBucketSize)) {
            if (!limits.quiet) HF_LOG_ERROR("Failed to initialize new map");
            return store_result::failed;
        }
    }
    // Runs again after each growth, because growing only promises room for the pairs already
    // stored; the new pair's bucket at the new size may be full as well.
    for (;;) {
        const uint32_t base = (pair->hash % map->num_buckets) * map->bucket_size;
        uint32_t empty = UINT32_MAX;
        uint32_t same_hash = 0;
        for (uint32_t i = base; i < base + map->bucket_size; ++i) {
            const hash_pair_t *other = map->slots[i];
            if (other == nullptr) {
                // The first hole is remembered but not used yet. The same key may sit behind it,
                // and taking the hole at once would store that key twice.
                if (empty == UINT32_MAX) empty = i;
                continue;
            }
            if (other->hash == pair->hash) {
                if (strcmp(other->key, pair->key) == 0) return store_result::present;
                ++same_hash;
            }
        }
        if (empty != UINT32_MAX) {
            map->slots[empty] = pair;
            ++map->num_pairs;
            // hf_map_rename passes false here, since its pair is still linked at its old place in
            // the order.
            if (link) link_last(map, pair);
            return store_result::stored;
        }
        // Example with 13 slots per bucket: if all 13 hold the new key's hash, every bucket count
        // puts the 14 keys together again. If one of the 13 has a different hash, growing is
        // tried.
        if (same_hash == map->bucket_size) {
            // No bucket count separates equal hashes: growing would never end.
            if (!limits.quiet) {
                HF_LOG_ERROR("Cannot store key [%s]: every slot of its bucket holds its hash %08x",
                             pair->key, pair->hash);
            }
            return store_result::failed;
        }
        if (!grow(map, limits)) {
            if (!limits.quiet) HF_LOG_ERROR("Failed to rehash map.\n");
            return store_result::failed;
        }
    }
}

static bool __map_store(hf_hashmap *map, hash_pair_t *pair, bool link) {
    return store_pair(map, pair, link, store_limits{}) == store_result::stored;
}

// A copy is made with calloc and released with free, so no other release function may be given for
// it. Without `copy` the caller may name any function or none.
static bool valid_freefn(bool copy, hf_map_freefn freefn) {
    if (copy && freefn != nullptr && freefn != free) {
        HF_LOG_ERROR("Cannot request 'copy' and specify a freefn that isn't 'void free(void *)'");
        return false;
    }
    return true;
}

// Stores a made pair; on failure the pair is destroyed without releasing a caller's value.
static bool store_made_pair(hf_hashmap *map, hash_pair_t *pair, const store_limits &limits) {
    if (pair == nullptr) {
        if (!limits.quiet) {
            HF_LOG_ERROR("Cannot create new key-value pair when attemping to store data in map");
        }
        return false;
    }
    // A key that is already present counts as failure here, without a log line of its own. The
    // false passed to __destroy_pair frees the map's copy of the value but leaves a pointer given
    // by the caller alone, so the caller still owns it.
    if (store_pair(map, pair, true, limits) != store_result::stored) {
        __destroy_pair(pair, false);
        return false;
    }
    return true;
}

static bool check_store(hf_hashmap *map, const char *key) {
    if (map == nullptr || key == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (is_static(map)) {
        HF_LOG_ERROR("Attempting to store entries in a static hashmap!");
        return false;
    }
    return true;
}

// Adds and does not replace: for an existing key it returns false and keeps the old value, and
// hf_map_update_ex is the way to change it. After a successful store with a freefn the map is
// responsible for releasing the value.
bool hf_map_store_ex(hf_hashmap *map, const char *key, const void *value, size_t size, bool copy,
                     hf_map_freefn freefn) {
    if (!check_store(map, key) || !valid_freefn(copy, freefn)) return false;
    return store_made_pair(map, __create_pair(key, value, size, copy, freefn), store_limits{});
}

template <typename T>
static uint64_t scalar_bits(T value) {
    // The bytes beyond the scalar stay zero and there is no sign extension. On a 64-bit
    // little-endian host an int32_t of -1 becomes 0x00000000ffffffff, so fetching it as int64_t
    // gives 4294967295.
    uint64_t bits = 0;
    memcpy(&bits, &value, sizeof value);
    return bits;
}

template <typename T>
static bool store_scalar(hf_hashmap *map, const char *key, T value) {
    if (!check_store(map, key)) return false;
    // sizeof(T) becomes the pair's size, which decides how many bytes hf_map_find compares and
    // hf_map_save writes.
    return store_made_pair(map, create_inline_pair(key, scalar_bits(value), sizeof(T)),
                           store_limits{});
}

bool hf_map_store_int64(hf_hashmap *map, const char *key, int64_t value) {
    return store_scalar(map, key, value);
}
bool hf_map_store_uint64(hf_hashmap *map, const char *key, uint64_t value) {
    return store_scalar(map, key, value);
}
bool hf_map_store_int32(hf_hashmap *map, const char *key, int32_t value) {
    return store_scalar(map, key, value);
}
bool hf_map_store_uint32(hf_hashmap *map, const char *key, uint32_t value) {
    return store_scalar(map, key, value);
}
bool hf_map_store_double(hf_hashmap *map, const char *key, double value) {
    return store_scalar(map, key, value);
}
bool hf_map_store_float(hf_hashmap *map, const char *key, float value) {
    return store_scalar(map, key, value);
}
// Stored as one byte that is 0 or 1, so that its size and bytes do not depend on how the compiler
// represents bool.
bool hf_map_store_bool(hf_hashmap *map, const char *key, bool value) {
    return store_scalar(map, key, static_cast<uint8_t>(value ? 1 : 0));
}

// ---------------------------------------------------------------------------------------------
// Fetching

static const hash_pair_t *fetch_pair(const hf_hashmap *map, const char *key) {
    if (map == nullptr || key == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    return find_key(map, key);
}

// A missing key returns false and leaves *value alone, which distinguishes it from a stored NULL.
// Passing NULL for `value` just asks whether the key exists.
bool hf_map_fetch(const hf_hashmap *map, const char *key, void **value) {
    const hash_pair_t *pair = fetch_pair(map, key);
    if (pair == nullptr) return false;
    if (value != nullptr) *value = pair->value;
    return true;
}

template <typename T>
static bool fetch_scalar(const hf_hashmap *map, const char *key, T *out) {
    if (out == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const hash_pair_t *pair = fetch_pair(map, key);
    if (pair == nullptr) return false;
    // Takes the first sizeof(T) bytes of the value field, in the layout scalar_bits wrote. Neither
    // the pair's flags nor its size are looked at, so the caller must fetch with the type that was
    // stored; on a pointer pair this yields bytes of the address.
    const auto raw = reinterpret_cast<uintptr_t>(pair->value);
    memcpy(out, &raw, sizeof(T));
    return true;
}

bool hf_map_fetch_int64(const hf_hashmap *map, const char *key, int64_t *value) {
    return fetch_scalar(map, key, value);
}
bool hf_map_fetch_uint64(const hf_hashmap *map, const char *key, uint64_t *value) {
    return fetch_scalar(map, key, value);
}
bool hf_map_fetch_int32(const hf_hashmap *map, const char *key, int32_t *value) {
    return fetch_scalar(map, key, value);
}
bool hf_map_fetch_uint32(const hf_hashmap *map, const char *key, uint32_t *value) {
    return fetch_scalar(map, key, value);
}
bool hf_map_fetch_double(const hf_hashmap *map, const char *key, double *value) {
    return fetch_scalar(map, key, value);
}
bool hf_map_fetch_float(const hf_hashmap *map, const char *key, float *value) {
    return fetch_scalar(map, key, value);
}
// Reads the stored byte into a uint8_t first and turns anything other than 0 into true, so no
// unexpected byte is ever placed in a bool.
bool hf_map_fetch_bool(const hf_hashmap *map, const char *key, bool *value) {
    uint8_t byte = 0;
    if (value == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!fetch_scalar(map, key, &byte)) return false;
    *value = byte != 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Updating, removing, renaming

static hash_pair_t *pair_to_change(hf_hashmap *map, const char *key, const char *refusal,
                                   uint32_t *slot = nullptr) {
    // NULL comes back for bad arguments, for a static map and for an unknown key. The first two
    // are logged here, with `refusal` naming the operation, while a missing key passes without a
    // message about the map.
    if (map == nullptr || key == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (is_static(map)) {
        HF_LOG_ERROR("%s", refusal);
        return nullptr;
    }
    return find_key(map, key, slot);
}

bool hf_map_update_ex(hf_hashmap *map, const char *key, const void *value, size_t size, bool copy,
                      hf_map_freefn freefn) {
    hash_pair_t *pair = pair_to_change(map, key, "Attempting to update entries in a static hashmap!");
    if (pair == nullptr || !valid_freefn(copy, freefn)) return false;
    void *new_value = const_cast<void *>(value);
    bool owned = false;
    // The new copy is made before the old value is released. So `value` may point into the value
    // being replaced, and running out of memory leaves the pair with what it had.
    if (copy && value != nullptr) {
        new_value = calloc(1, size > 0 ? size : 1);
        if (new_value == nullptr) {
            HF_REPORT_ENOMEM();
            return false;
        }
        if (size > 0) memcpy(new_value, value, size);
        owned = true;
    }
    // Releasing here would free the very memory the pair is to keep. Inline pairs are excluded
    // because their bits are no address: a stored number could happen to equal the new pointer.
    if (!copy && new_value == pair->value && !is_inline(pair)) {
        // The pair already holds this very value: it stays, and stays the map's when the map
        // made it and may still free it.
        owned = (pair->flags & HF_PAIR_OWNED) != 0 && (freefn == nullptr || freefn == free);
    } else {
        release_value(pair, true);
    }
    // All four fields describe the value together and are replaced together. The key, the slot and
    // the place in the insertion order do not change.
    pair->value = new_value;
    pair->flags = owned ? HF_PAIR_OWNED : 0;
    pair->freefn = freefn;
    pair->size = size;
    return true;
}

template <typename T>
static bool update_scalar(hf_hashmap *map, const char *key, T value) {
    hash_pair_t *pair = pair_to_change(map, key, "Attempting to update entries in a static hashmap!");
    if (pair == nullptr) return false;
    // The value may have been a pointer until now, so it is released under the old flags and
    // freefn before these are overwritten; afterwards nothing would remember how to free it.
    release_value(pair, true);
    const uint64_t bits = scalar_bits(value);
    uintptr_t raw = 0;
    memcpy(&raw, &bits, sizeof raw);
    pair->value = reinterpret_cast<void *>(raw);
    pair->flags = HF_PAIR_INLINE;
    pair->freefn = nullptr;
    pair->size = sizeof(T);
    return true;
}

bool hf_map_update_int64(hf_hashmap *map, const char *key, int64_t value) {
    return update_scalar(map, key, value);
}
bool hf_map_update_uint64(hf_hashmap *map, const char *key, uint64_t value) {
    return update_scalar(map, key, value);
}
bool hf_map_update_int32(hf_hashmap *map, const char *key, int32_t value) {
    return update_scalar(map, key, value);
}
bool hf_map_update_uint32(hf_hashmap *map, const char *key, uint32_t value) {
    return update_scalar(map, key, value);
}
bool hf_map_update_double(hf_hashmap *map, const char *key, double value) {
    return update_scalar(map, key, value);
}
bool hf_map_update_float(hf_hashmap *map, const char *key, float value) {
    return update_scalar(map, key, value);
}
bool hf_map_update_bool(hf_hashmap *map, const char *key, bool value) {
    return update_scalar(map, key, static_cast<uint8_t>(value ? 1 : 0));
}

// Takes the pair out of the insertion order only. A missing neighbour means that the pair was at
// an end, so first or last moves instead; for a single pair both become NULL.
static void unlink_pair(hf_hashmap *map, hash_pair_t *pair) {
    if (pair->prev == nullptr) {
        map->first = pair->next;
    } else {
        pair->prev->next = pair->next;
    }
    if (pair->next == nullptr) {
        map->last = pair->prev;
    } else {
        pair->next->prev = pair->prev;
    }
    pair->prev = nullptr;
    pair->next = nullptr;
}

// Unlinks and empties the slot before destroying the pair, because both steps need it alive. The
// slot stays behind as a hole for a later store in that bucket. An iterator standing on this pair
// would read freed memory at its next step, so it must be moved on first.
bool hf_map_remove(hf_hashmap *map, const char *key) {
    uint32_t slot = 0;
    hash_pair_t *pair =
        pair_to_change(map, key, "Attempting to remove entries from a static hashmap!", &slot);
    if (pair == nullptr) return false;
    unlink_pair(map, pair);
    map->slots[slot] = nullptr;
    --map->num_pairs;
    __destroy_pair(pair, true);
    return true;
}

bool hf_map_rename(hf_hashmap *map, const char *old_key, const char *new_key) {
    if (new_key == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    uint32_t slot = 0;
    hash_pair_t *pair =
        pair_to_change(map, old_key, "Attempting to rename entries in a static hashmap!", &slot);
    // The new key must be free, so renaming a pair to the name it already has returns false as
    // well. Neither a missing old key nor a taken new one changes the map.
    if (pair == nullptr || find_key(map, new_key) != nullptr) return false;
    // Copied before the pair leaves its slot, so that running out of memory leaves nothing to
    // undo.
    char *copy = strdup(new_key);
    if (copy == nullptr) {
        HF_REPORT_ENOMEM();
        return false;
    }
    // The pair leaves its slot but keeps its order links, which is why a renamed pair stays at its
    // place in the iteration. The count goes down with it because storing adds one again, and
    // because growth compares the count with the pairs found in slots.
    map->slots[slot] = nullptr;
    --map->num_pairs;
    char *old_copy = pair->key;
    const uint32_t old_hash = pair->hash;
    pair->key = copy;
    pair->hash = hf_map_hash(copy);
    if (__map_store(map, pair, false)) {
        // The old key is kept until the store has succeeded, since the pair needs it back
        // otherwise.
        free(old_copy);
        return true;
    }
    HF_LOG_ERROR("Failed to store pair with new key [%s] for map entry rename! Map may be corrupted!",
                 new_key);
    // Put the pair back under its old key; it held a slot before, so it finds one again.
    pair->key = old_copy;
    pair->hash = old_hash;
    free(copy);
    if (!__map_store(map, pair, false)) ++map->num_pairs;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Iteration

hf_map_iterator *hf_map_iterator_start_ex(const hf_hashmap *map, int direction) {
    if (map == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    auto *it = static_cast<hf_map_iterator *>(HF_CALLOC(1, sizeof(hf_map_iterator)));
    if (it == nullptr) return nullptr;
    // A static map is walked by slot index, and a dynamic one by following links from the ends
    // noted now. Pairs appended later to a map that was not empty are still reached going forward,
    // but walking back from the end starts at the pair that was last at this moment.
    if (is_static(map)) {
        it->flags = HF_MAP_ITER_STATIC;
        it->slots = map->const_pairs;
        it->map_size = map->map_size;
    } else {
        it->first = map->first;
        it->last = map->last;
    }
    // The ended state means standing behind the last pair, so the first hf_map_iterator_prev
    // returns the last one. Any direction other than 1 starts in front of the first.
    if (direction == 1) it->flags |= HF_MAP_ITER_ENDED;
    return it;
}

static bool iter_static(const hf_map_iterator *it) { return (it->flags & HF_MAP_ITER_STATIC) != 0; }
static bool iter_ended(const hf_map_iterator *it) { return (it->flags & HF_MAP_ITER_ENDED) != 0; }

// Used slot of a static map from `from` down to `to` (inclusive), or -1.
static int64_t static_below(const hf_map_iterator *it, int64_t from, int64_t to) {
    // The index is signed and 64 bits wide, so counting down past slot 0 ends the loop instead of
    // wrapping round to a huge slot number.
    for (int64_t i = from; i >= to; --i) {
        if (i < it->map_size && it->slots[i] != nullptr) return i;
    }
    return -1;
}

static int64_t static_above(const hf_map_iterator *it, int64_t from) {
    for (int64_t i = from; i < it->map_size; ++i) {
        if (it->slots[i] != nullptr) return i;
    }
    return -1;
}

// After a dynamic map's last pair, one further call returns false and marks the iterator as ended,
// from where hf_map_iterator_prev can walk back. NULL for `key` or `value` just advances, and
// hf_map_iterator_cur then gives the pair.
bool hf_map_iterator_next(hf_map_iterator *it, const char **key, void **value) {
    if (it == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (iter_ended(it)) return false;
    if (iter_static(it)) {
        // Index 0 is also the starting position, so the search begins at slot 1 and slot 0 comes
        // last. With slots 0 and 2 used out of 4, the calls give slot 2, then slot 0 with the
        // ended flag set, then false.
        const int64_t i = static_above(it, static_cast<int64_t>(it->index) + 1);
        if (i >= 0) {
            it->index = static_cast<uint32_t>(i);
            return yield_pair(it->slots[i], key, value);
        }
        it->index = 0;
        it->flags |= HF_MAP_ITER_ENDED;
        return it->map_size > 0 && yield_pair(it->slots[0], key, value);
    }
    // No current pair while the ended flag is clear means that the walk stands in front of the
    // first pair.
    hash_pair_t *next = it->current != nullptr ? it->current->next : it->first;
    if (next == nullptr) {
        it->current = nullptr;
        it->flags |= HF_MAP_ITER_ENDED;
        return false;
    }
    it->current = next;
    return yield_pair(next, key, value);
}

bool hf_map_iterator_prev(hf_map_iterator *it, const char **key, void **value) {
    if (it == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (iter_static(it)) {
        // From the ended state the search starts at the highest slot and goes down to 0: with
        // slots 0 and 2 used out of 4 it gives slot 2, then slot 0, then false.
        const int64_t from = iter_ended(it) ? static_cast<int64_t>(it->map_size) - 1
                                            : static_cast<int64_t>(it->index) - 1;
        it->flags &= static_cast<uint8_t>(~HF_MAP_ITER_ENDED);
        const int64_t i = static_below(it, from, 0);
        if (i < 0) return false;
        it->index = static_cast<uint32_t>(i);
        return yield_pair(it->slots[i], key, value);
    }
    hash_pair_t *prev = nullptr;
    if (iter_ended(it)) {
        prev = it->last;
        it->flags &= static_cast<uint8_t>(~HF_MAP_ITER_ENDED);
    } else if (it->current != nullptr) {
        prev = it->current->prev;
    }
    // Stepping back past the first pair sets the current one to NULL, which is the starting
    // position, so a following hf_map_iterator_next returns the first pair again.
    it->current = prev;
    return yield_pair(prev, key, value);
}

// Looks ahead without changing the iterator, so repeated calls give the same pair as long as the
// map is left alone.
bool hf_map_iterator_peek_next(hf_map_iterator *it, const char **key, void **value) {
    if (it == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (iter_ended(it)) return false;
    if (iter_static(it)) {
        const int64_t i = static_above(it, static_cast<int64_t>(it->index) + 1);
        return i >= 0 && yield_pair(it->slots[i], key, value);
    }
    return yield_pair(it->current != nullptr ? it->current->next : it->first, key, value);
}

bool hf_map_iterator_peek_prev(hf_map_iterator *it, const char **key, void **value) {
    if (it == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (iter_static(it)) {
        if (iter_ended(it)) return false;
        const int64_t i = static_below(it, static_cast<int64_t>(it->index) - 1, 1);
        return i >= 0 && yield_pair(it->slots[i], key, value);
    }
    if (iter_ended(it)) return yield_pair(it->last, key, value);
    return it->current != nullptr && yield_pair(it->current->prev, key, value);
}

// The pair of the last step, with its size and flags, which the key and value outputs do not
// carry. It is the map's own pair and not a copy. A dynamic map gives NULL before the first step
// and after the end.
hash_pair_t *hf_map_iterator_cur(hf_map_iterator *it) {
    if (it == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (iter_static(it)) return it->index < it->map_size ? it->slots[it->index] : nullptr;
    return it->current;
}

void hf_map_iterator_end(hf_map_iterator *it) { free(it); }

namespace {
struct iterator_deleter {
    void operator()(hf_map_iterator *it) const { hf_map_iterator_end(it); }
};
using unique_iterator = std::unique_ptr<hf_map_iterator, iterator_deleter>;
}  // namespace

static bool __map_index_forward(const hf_hashmap *map, uint32_t position, const char **key,
                                void **value) {
    unique_iterator it(hf_map_iterator_start_ex(map, 0));
    if (!it) {
        HF_LOG_ERROR("Failed to create map iterator");
        return false;
    }
    // Position 0 takes one step, so position + 1 steps are made. The outputs are written at every
    // step and end up holding the wanted pair.
    for (uint32_t i = 0; i <= position; ++i) {
        if (!hf_map_iterator_next(it.get(), key, value)) {
            HF_LOG_ERROR("Failed to iterate to requested index");
            return false;
        }
    }
    return true;
}

static bool __map_index_reverse(const hf_hashmap *map, uint32_t position, const char **key,
                                void **value) {
    unique_iterator it(hf_map_iterator_start_ex(map, 1));
    if (!it) {
        HF_LOG_ERROR("Failed to create map iterator");
        return false;
    }
    // Counted from the back: for position 7 of 10 pairs, 3 steps visit positions 9, 8 and 7. A
    // position equal to the number of pairs leaves 0 steps and is reported as not found.
    const uint32_t steps = map->num_pairs - position;
    if (steps == 0) {
        HF_LOG_ERROR("Failed to iterate to requested index");
        return false;
    }
    for (uint32_t i = 0; i < steps; ++i) {
        if (!hf_map_iterator_prev(it.get(), key, value)) {
            HF_LOG_ERROR("Failed to iterate to requested index");
            return false;
        }
    }
    return true;
}

// Walks from the nearer end, so at most about half the pairs of a dynamic map are visited: of 10
// pairs, position 4 takes 5 steps forward and position 5 takes 5 steps back. Each call starts
// afresh, so looping over positions costs far more than one iterator.
bool hf_map_index(const hf_hashmap *map, uint32_t position, const char **key, void **value) {
    if (map == nullptr || position > map->num_pairs) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // A static map is walked by slot, and only forward gives the same order both ways.
    if (position < map->num_pairs / 2 || is_static(map)) {
        return __map_index_forward(map, position, key, value);
    }
    return __map_index_reverse(map, position, key, value);
}

bool hf_map_find(const hf_hashmap *map, const void *value, hf_map_cmpfn compare, const char **key) {
    if (map == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Searches in slot order and not in insertion order. When several pairs match, the one in the
    // lowest slot is returned, and growth can change which one that is.
    hash_pair_t *const *slots = slots_of(map);
    for (uint32_t i = 0; i < map->map_size; ++i) {
        const hash_pair_t *pair = slots[i];
        if (pair == nullptr) continue;
        bool match = false;
        if (compare != nullptr) {
            // Any result other than 0 means a match, the opposite of strcmp. The function receives
            // the stored pointer itself, or the scalar's bits for an inline pair.
            match = compare(value, pair->value) != 0;
        } else if (pair->size == 0) {
            // Without a size there are no bytes to compare, so the two pointers must be equal.
            match = value == pair->value;
        } else if (value == nullptr) {
            match = false;
        } else if (is_inline(pair)) {
            const size_t n = pair->size < sizeof(void *) ? pair->size : sizeof(void *);
            // Compares with the bytes held in the value field itself. `value` must point to a
            // scalar of the stored type: for an int32_t pair 4 bytes are read from it.
            match = memcmp(value, &pair->value, n) == 0;
        } else {
            // The number of bytes comes from the stored pair, so what `value` points to must be at
            // least that long.
            match = pair->value != nullptr && memcmp(value, pair->value, pair->size) == 0;
        }
        if (match) {
            if (key != nullptr) *key = pair->key;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Whole-map operations

// Copies `map` in its iteration order into a new map of the given dimensions (0 = the source's),
// growing no further than `limits` allow.
static hf_hashmap *copy_map(const hf_hashmap *map, uint32_t buckets, uint32_t bucket_size,
                            const store_limits &limits) {
    hf_hashmap *copy = hf_map_create(buckets != 0 ? buckets : map->num_buckets,
                                     bucket_size != 0 ? bucket_size : map->bucket_size);
    if (copy == nullptr) {
        HF_LOG_ERROR("Failed to create empty map for copying");
        return nullptr;
    }
    // The copy can always be changed, even when its source is static, because its slots and pairs
    // come from the heap.
    copy->flags = map->flags & ~MAP_FLAG_STATIC;
    unique_iterator it(hf_map_iterator_start_ex(map, 0));
    if (!it) {
        HF_LOG_ERROR("Failed to create map iterator");
        hf_map_destroy(copy);
        return nullptr;
    }
    // Storing in iteration order gives the copy the same insertion order. For a static source this
    // is the order of the static walk, in which slot 0 comes last.
    while (hf_map_iterator_next(it.get(), nullptr, nullptr)) {
        const hash_pair_t *pair = hf_map_iterator_cur(it.get());
        hash_pair_t *made = nullptr;
        if (is_inline(pair)) {
            // The bits are passed on like a pointer without copying; the inline flag must be set
            // afterwards, because __create_pair cannot tell such bits from an address.
            made = __create_pair(pair->key, pair->value, pair->size, false, nullptr);
            if (made != nullptr) made->flags = HF_PAIR_INLINE;
        } else if (!is_static(map) &&
                   ((pair->flags & HF_PAIR_OWNED) != 0 || pair->freefn == free)) {
            // A value that the source frees with free() is duplicated, so the two maps can be
            // destroyed in either order. The duplicate is marked as owned and needs no freefn.
            made = __create_pair(pair->key, pair->value, pair->size, true, nullptr);
        } else {
            made = __create_pair(pair->key, pair->value, pair->size, false, pair->freefn);
        }
        // A NULL pair from a failed allocation is handled inside. On failure the partly filled
        // copy is destroyed, so the caller gets either a complete map or NULL.
        if (!store_made_pair(copy, made, limits)) {
            if (!limits.quiet) HF_LOG_ERROR("Failed to copy map element [key = %s]", pair->key);
            hf_map_destroy(copy);
            return nullptr;
        }
    }
    return copy;
}

hf_hashmap *hf_map_copy_ex(const hf_hashmap *map, uint32_t buckets, uint32_t bucket_size) {
    if (map == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    return copy_map(map, buckets, bucket_size, store_limits{});
}

hf_hashmap *hf_map_shrink(const hf_hashmap *map) {
    if (map == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (is_static(map)) {
        HF_LOG_ERROR("Attempting to shrink a static hashmap!");
        return nullptr;
    }
    // The result is a new map, and the source stays with the caller. Each smaller pair of
    // dimensions is tried by really copying the map into it, so large maps make this slow.
    const uint64_t pairs = map->num_pairs;
    uint64_t best = map->map_size;
    uint32_t best_buckets = map->num_buckets;
    uint32_t best_size = map->bucket_size;
    for (uint32_t b = 1; b <= map->num_buckets; ++b) {
        for (uint32_t s = 1; s <= map->bucket_size; ++s) {
            const uint64_t slots = static_cast<uint64_t>(b) * s;
            // Fewer slots than pairs cannot work, and as many slots as the best so far would gain
            // nothing. With 6 pairs in 5 buckets of 13, one bucket of 6 is the first size tried;
            // all pairs fit there whatever their hashes, and that map is returned.
            if (slots < pairs || slots >= best) continue;
            // A trial may not grow past the best found so far; it fails quietly instead.
            hf_hashmap *trial = copy_map(map, b, s, store_limits{best - 1, true});
            if (trial == nullptr) continue;
            // One slot per pair cannot be improved on, so the search ends with this trial as the
            // result.
            if (trial->map_size == pairs) return trial;
            if (trial->map_size < best) {
                best = trial->map_size;
                // These are the starting dimensions; the trial may have grown from them to more
                // buckets. The final copy starts from the same numbers and stores in the same
                // order, so it grows to the same size.
                best_buckets = b;
                best_size = s;
            }
            hf_map_destroy(trial);
        }
    }
    return copy_map(map, best_buckets, best_size, store_limits{});
}

bool hf_map_sort(hf_hashmap *map, hf_map_cmpfn compare, bool by_key) {
    if (map == nullptr || compare == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (is_static(map)) {
        HF_LOG_ERROR("Attempting to sort a static hashmap!");
        return false;
    }
    // With no pair or one pair there is nothing to order, and the merge below can count on a list
    // that is not empty.
    if (map->first == nullptr || map->first->next == nullptr) return true;
    // As with qsort, the comparison receives the addresses of the fields: for keys it gets a
    // pointer to a char pointer. For an inline value it gets the address at which the scalar's
    // bytes start.
    auto goes_after = [&](const hash_pair_t *left, const hash_pair_t *right) {
        return by_key ? compare(&left->key, &right->key) > 0
                      : compare(&left->value, &right->value) > 0;
    };
    hash_pair_t *list = map->first;
    // A merge sort from the bottom up, joining neighbouring runs of k pairs with k doubling, needs
    // no extra memory. With 5 pairs, k = 1 makes 3 merges, k = 2 makes 2 and k = 4 makes 1, which
    // ends it. Only links change: the slots are not touched, so finding keys is unaffected.
    for (size_t k = 1;; k *= 2) {
        hash_pair_t *head = nullptr;
        hash_pair_t **tail = &head;
        size_t merges = 0;
        hash_pair_t *p = list;
        while (p != nullptr) {
            ++merges;
            hash_pair_t *q = p;
            size_t psize = 0;
            // Moves q to the start of the second run and counts the first, which is shorter than k
            // at the end of the list.
            while (psize < k && q != nullptr) {
                ++psize;
                q = q->next;
            }
            size_t qsize = k;
            while (psize > 0 || (qsize > 0 && q != nullptr)) {
                hash_pair_t *e = nullptr;
                if (psize == 0) {
                    e = q;
                    q = q->next;
                    --qsize;
                } else if (qsize == 0 || q == nullptr || !goes_after(p, q)) {
                    // On equality the left pair goes first, so equal pairs keep the order they
                    // had.
                    e = p;
                    p = p->next;
                    --psize;
                } else {
                    e = q;
                    q = q->next;
                    --qsize;
                }
                *tail = e;
                tail = &e->next;
            }
            // Both runs are used up at this point, and q stands at the first pair of the next two
            // runs or at the end.
            p = q;
        }
        *tail = nullptr;
        list = head;
        if (merges <= 1) break;
    }
    // Merging kept just the next links right. The prev links still show the old order until this
    // pass rebuilds them and finds the last pair.
    hash_pair_t *prev = nullptr;
    for (hash_pair_t *p = list; p != nullptr; p = p->next) {
        p->prev = prev;
        prev = p;
    }
    map->first = list;
    map->last = prev;
    return true;
}

void hf_map_dump(FILE *out, const hf_hashmap *map) {
    if (out == nullptr || map == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    fprintf(out, "Hashmap (%u buckets, %u slots per bucket, %u pairs)\n", map->num_buckets,
            map->bucket_size, map->num_pairs);
    fprintf(out, "%s\n", std::string(53, '=').c_str());
    fputs("[bucket][slot] <key>:<hash> = <pointer>\n", out);
    hash_pair_t *const *slots = slots_of(map);
    // Empty slots are printed too, to show how full each bucket is. Dividing by the bucket size is
    // possible inside the loop, since it runs only when there are slots.
    for (uint32_t i = 0; i < map->map_size; ++i) {
        const hash_pair_t *pair = slots[i];
        fprintf(out, "%d. [%d][%d] %s:%08x = %p\n", static_cast<int>(i),
                static_cast<int>(i / map->bucket_size), static_cast<int>(i % map->bucket_size),
                pair != nullptr ? pair->key : "<null>", pair != nullptr ? pair->hash : 0u,
                pair != nullptr ? pair->value : nullptr);
    }
}

// `text` as the body of a C string literal.
static std::string c_literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char octal[8];
            snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Writes the slots in their present places, together with the stored hashes, so the generated
// table is searched by the same modulo with no setup at run time. Insertion order is not written.
// `name` goes into the source as given and must be a valid identifier.
void gen_static_map_ex(FILE *out, const hf_hashmap *map, const char *name) {
    if (out == nullptr || map == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    if (name == nullptr) name = "static_map";
    if (map->num_pairs == map->num_buckets) {
        fputs("// \\(^_^)/ Yay! A perfect hashmap! (num pairs == num buckets)\n", out);
    }
    fprintf(out, "const hf_hashmap %s = {\n", name);
    fputs("    .flags = MAP_FLAG_STATIC,\n", out);
    fprintf(out, "    .num_buckets = %u,\n", map->num_buckets);
    fprintf(out, "    .bucket_size = %u,\n", map->bucket_size);
    fprintf(out, "    .map_size = %u,\n", map->map_size);
    fprintf(out, "    .num_pairs = %u,\n", map->num_pairs);
    if (map->map_size == 0) {
        fputs("    .const_pairs = NULL,\n};\n", out);
        return;
    }
    fputs("    .const_pairs = HF_STATIC_SLOTS(\n", out);
    hash_pair_t *const *slots = slots_of(map);
    uint32_t run = 0;  // empty slots written on the current line
    for (uint32_t i = 0; i < map->map_size; ++i) {
        const hash_pair_t *pair = slots[i];
        // No comma follows the last slot, because the slots are arguments of a macro and a
        // trailing comma would add an empty one.
        const char *separator = i + 1 < map->map_size ? "," : "";
        if (pair == nullptr) {
            if (run == 0) {
                fputs("        ", out);
            } else {
                fputc(' ', out);
            }
            fprintf(out, "NULL%s", separator);
            ++run;
            const bool next_used = i + 1 < map->map_size && slots[i + 1] != nullptr;
            // At most ten empty slots go on a line, and a used slot starts a new one: 12 empty
            // slots before a pair give a line of 10 and a line of 2.
            if (run == 10 || next_used || i + 1 == map->map_size) {
                fputc('\n', out);
                run = 0;
            }
            continue;
        }
        std::string value = "NULL";
        if (is_inline(pair)) {
            char text[40];
            snprintf(text, sizeof text, "(void *)0x%jx",
                     static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(pair->value)));
            value = text;
        } else if (pair->value != nullptr) {
            const char *bytes = static_cast<const char *>(pair->value);
            // Pointer values are written as text up to their first zero byte or their size,
            // whichever comes first; bytes behind a zero are not written. A value with size 0 has
            // no such bound and must be a terminated string.
            value = c_literal(pair->size > 0 ? std::string_view(bytes, strnlen(bytes, pair->size))
                                             : std::string_view(bytes));
        }
        // The owned flag is left out, since the values become string literals that no one may
        // free; the inline flag stays, because readers of the static map need it.
        fprintf(out, "        SLOT(0x%08x, %s, %s, 0x%x)%s\n", pair->hash,
                c_literal(pair->key).c_str(), value.c_str(), pair->flags & ~HF_PAIR_OWNED,
                separator);
    }
    fputs("    )\n};\n", out);
}

// ---------------------------------------------------------------------------------------------
// Control files

namespace {

// Returns a view into the same text, so that text must outlive it. The casts are needed because
// isspace is undefined for negative char values.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Reads a whole regular file; false (with its message) when it cannot be read.
bool read_contents(const char *path, hf_unique_malloc<char> &data, size_t &length) {
    // Cleared first so that an error left over from an earlier call is not reported as this one's,
    // and saved below before the log call can change it.
    errno = 0;
    data.reset(hf_file_get_contents_ex(path, &length));
    if (!data) {
        const int err = errno;
        HF_LOG_ERROR("Failed to grab contents of file [%s]: [%s]", path,
                     err != 0 ? strerror(err) : "unkown error");
        return false;
    }
    return true;
}

// Follows links and gives false without a message for anything that cannot be examined. So loading
// a missing file returns its failure value silently.
bool is_regular(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Lets every early return destroy a half-built map together with its pairs; release() hands the
// finished map to the caller.
struct map_deleter {
    void operator()(hf_hashmap *map) const { hf_map_destroy(map); }
};
using unique_map = std::unique_ptr<hf_hashmap, map_deleter>;

}  // namespace

// Reads lines of key, separator and value. Returns 1 with a new map in *map, 0 for a file without
// text and -1 on failure; *map is written only with 1. A `max_pairs` of 0 means no limit, and
// lines after the limit are not even checked.
int hf_map_load_control_file(const char *path, uint32_t max_pairs, char separator,
                             hf_hashmap **map) {
    if (separator == '\0' || map == nullptr || path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    if (!is_regular(path)) return -1;
    hf_unique_malloc<char> data;
    size_t length = 0;
    if (!read_contents(path, data, length)) return -1;
    // The text ends at the first zero byte.
    const std::string_view text(data.get(), strnlen(data.get(), length));
    if (text.empty()) return 0;
    unique_map result(hf_map_create(0, 0));
    if (!result) return -1;
    size_t pos = 0;
    while (pos < text.size()) {
        if (max_pairs != 0 && result->num_pairs >= max_pairs) break;
        const size_t sep = text.find(separator, pos);
        if (sep == std::string_view::npos) {
            HF_LOG_ERROR("Invalid syntax in control file: [%s]", path);
            return -1;
        }
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        const size_t hash = text.find('#', pos);
        // The key must be followed by its separator on the same line and before any #. Blank lines
        // and lines holding just a comment therefore make the whole file invalid, while the line
        // feed that ends the last line is accepted.
        if (sep > eol || (hash != std::string_view::npos && hash < sep)) {
            HF_LOG_ERROR("Invalid syntax in control files: [%s]", path);
            return -1;
        }
        // The search for # may have found one on a later line, so it counts only when it lies
        // before this line's end. With = as separator, the line "name = x # note" gives the key
        // "name" and the value "x".
        const size_t value_end = hash != std::string_view::npos && hash < eol ? hash : eol;
        const std::string key(trimmed(text.substr(pos, sep - pos)));
        const std::string value(trimmed(text.substr(sep + 1, value_end - sep - 1)));
        // The size includes the terminator, so the stored value is a complete C string. A repeated
        // key makes the store fail, and with it the whole file.
        if (!hf_map_store_ex(result.get(), key.c_str(), value.c_str(), value.size() + 1, true,
                             nullptr)) {
            HF_LOG_ERROR("Failed to store key/value in map");
            return -1;
        }
        pos = eol + 1;
    }
    *map = result.release();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Map file

bool hf_map_save(const hf_hashmap *map, const char *path, bool overwrite) {
    if (map == nullptr || path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // With `overwrite` false, an existing regular file is a silent refusal.
    if (!overwrite && is_regular(path)) return false;
    hash_pair_t *const *slots = slots_of(map);

    // Slot of every pair, and the insertion order (slot order for a static map, which keeps none).
    std::unordered_map<const hash_pair_t *, uint32_t> slot_of;
    std::vector<uint32_t> used;
    for (uint32_t i = 0; i < map->map_size; ++i) {
        if (slots[i] == nullptr) continue;
        slot_of.emplace(slots[i], i);
        used.push_back(i);
    }
    std::unordered_map<uint32_t, uint32_t> next_of;
    uint32_t first = 0;
    uint32_t last = 0;
    if (is_static(map)) {
        for (size_t k = 0; k < used.size(); ++k) {
            // The last record's next index is written as 0, which is also a valid slot. It is
            // therefore no end mark: a reader stops at the header's last index.
            next_of[used[k]] = k + 1 < used.size() ? used[k + 1] : 0;
        }
        if (!used.empty()) {
            first = used.front();
            last = used.back();
        }
    } else {
        // Each pair on the list must be found in a slot. If the two views disagree, the save stops
        // before the file is opened.
        for (const hash_pair_t *p = map->first; p != nullptr; p = p->next) {
            const auto found = slot_of.find(p);
            if (found == slot_of.end()) {
                HF_LOG_ERROR("Failed to find a pair of the insertion order in the map");
                return false;
            }
            if (p == map->first) first = found->second;
            if (p->next == nullptr) last = found->second;
            uint32_t next = 0;
            if (p->next != nullptr) {
                const auto n = slot_of.find(p->next);
                if (n == slot_of.end()) {
                    HF_LOG_ERROR("Failed to find a pair of the insertion order in the map");
                    return false;
                }
                next = n->second;
            }
            next_of[found->second] = next;
        }
    }

    std::string buffer;
    try {
        // The order of these numbers is the file format: parse_map_file and hf_map_load pick them
        // out of header[0] to header[6] by position.
        put_u32(buffer, map->flags);
        put_u32(buffer, map->num_buckets);
        put_u32(buffer, map->bucket_size);
        put_u32(buffer, map->map_size);
        put_u32(buffer, static_cast<uint32_t>(used.size()));
        put_u32(buffer, first);
        put_u32(buffer, last);
        for (uint32_t i : used) {
            const hash_pair_t *pair = slots[i];
            // A function address means nothing in another process, so maps with their own release
            // functions cannot be saved.
            if (pair->freefn != nullptr && pair->freefn != free) {
                HF_LOG_ERROR("Cannot save complex maps!");
                return false;
            }
            const size_t key_length = strlen(pair->key);
            // A pointer value is written by the bytes it points to, however short.
            const bool by_bytes = !is_inline(pair) && pair->value != nullptr;
            // A NULL pointer value has no bytes, so its length is written as 0 whatever size is
            // recorded.
            const size_t value_length = is_inline(pair) || by_bytes ? pair->size : 0;
            if (key_length > UINT32_MAX || value_length > UINT32_MAX ||
                (is_inline(pair) && value_length > sizeof(void *))) {
                HF_LOG_ERROR("Key or value is too big, failed to save");
                return false;
            }
            put_u32(buffer, i);
            put_u32(buffer, next_of.count(i) != 0 ? next_of[i] : 0);
            // In the file the owned flag means that the bytes are to become a heap value. A
            // borrowed pointer gets it too, since after loading its bytes will belong to the map.
            // The inline flag is not written, because the loader sets it for short values without
            // the owned flag.
            put_u32(buffer, (pair->flags & ~(HF_PAIR_OWNED | HF_PAIR_INLINE)) |
                                (by_bytes ? HF_PAIR_OWNED : 0u));
            put_u32(buffer, static_cast<uint32_t>(key_length));
            put_u32(buffer, static_cast<uint32_t>(value_length));
            buffer.append(pair->key, key_length);
            if (by_bytes) {
                buffer.append(static_cast<const char *>(pair->value), value_length);
            } else if (value_length > 0) {
                // Inline scalars are written with the lowest byte first: an int32_t of 5 on a
                // little-endian host becomes 05 00 00 00.
                const uint64_t bits = reinterpret_cast<uintptr_t>(pair->value);
                for (size_t b = 0; b < value_length; ++b) {
                    buffer.push_back(static_cast<char>((bits >> (8 * b)) & 0xff));
                }
            }
        }
    } catch (const std::bad_alloc &) {
        HF_REPORT_ENOMEM();
        return false;
    }

    hf_atomic_file file;
    // The creation mask is applied by hand: 0644 under a mask of 0027 gives 0640. Everything that
    // can refuse the map has run by now, and each failure from here on returns before commit.
    if (!file.open(path, 0644 & ~hf_current_umask())) return false;
    if (!file.write(buffer.data(), buffer.size())) {
        HF_LOG_ERROR("Failed to write the data to the file during save: [%s]", strerror(errno));
        return false;
    }
    return file.commit();
}

namespace {

// A map file checked whole before anything is built from it.
struct map_file_record {
    uint32_t slot;
    uint32_t next;
    uint32_t flags;
    // Both views point into the file's buffer and hold no copy, so that buffer must live as long
    // as the records.
    std::string_view key;
    std::string_view value;
};

// Reads and checks the header and every record; the reason of a refusal, or NULL.
const char *parse_map_file(std::string_view data, uint32_t header[7],
                           std::vector<map_file_record> &records) {
    auto refuse = [](const char *why) { return why; };
    if (data.size() < kFileHeader) return refuse("shorter than its header");
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
    for (int i = 0; i < 7; ++i) header[i] = read_u32(bytes + 4 * i);
    const uint32_t buckets = header[1];
    const uint32_t bucket_size = header[2];
    const uint32_t map_size = header[3];
    const uint32_t num_pairs = header[4];
    // Compared in 64 bits, so a product that would wrap round to the stated size in 32 bits is
    // refused.
    if (static_cast<uint64_t>(buckets) * bucket_size != map_size) {
        return refuse("map size is not buckets times bucket size");
    }
    if (num_pairs > map_size) return refuse("more pairs than slots");
    if (map_size > kFreeSlots && map_size > data.size()) return refuse("more slots than the file holds");
    // Even with empty keys and values each pair needs 20 bytes. Checking this first keeps the
    // reserve below in proportion to the file: 100 bytes leave 72 after the header, room for at
    // most 3 pairs.
    if (num_pairs > (data.size() - kFileHeader) / kRecordHeader) {
        return refuse("more pairs than the file holds");
    }
    size_t pos = kFileHeader;
    records.reserve(num_pairs);
    for (uint32_t n = 0; n < num_pairs; ++n) {
        if (data.size() - pos < kRecordHeader) return refuse("record runs past the end");
        map_file_record rec{};
        rec.slot = read_u32(bytes + pos);
        rec.next = read_u32(bytes + pos + 4);
        rec.flags = read_u32(bytes + pos + 8);
        const uint32_t key_length = read_u32(bytes + pos + 12);
        const uint32_t value_length = read_u32(bytes + pos + 16);
        pos += kRecordHeader;
        // Written as subtractions from what is left, because adding the two lengths to the
        // position could overflow. As pos never passes the end, the differences cannot wrap
        // either.
        if (key_length > data.size() - pos || value_length > data.size() - pos - key_length) {
            return refuse("record runs past the end");
        }
        rec.key = data.substr(pos, key_length);
        rec.value = data.substr(pos + key_length, value_length);
        pos += static_cast<size_t>(key_length) + value_length;
        // Keys are C strings in the map, so one with a zero byte would be cut short when stored
        // and would no longer match its hash.
        if (rec.key.find('\0') != std::string_view::npos) return refuse("key holds a zero byte");
        if (rec.slot >= map_size) return refuse("slot index out of range");
        // Strictly rising indices also mean that no slot occurs twice, so the loader can write
        // each slot without looking whether it is taken.
        if (!records.empty() && rec.slot <= records.back().slot) {
            return refuse("slot indices not ascending");
        }
        if (rec.next >= map_size) return refuse("next index out of range");
        // An empty key gets the 0 that hf_map_hash would give it, without the log line that
        // hashing nothing causes.
        const uint32_t hash = rec.key.empty() ? 0 : __super_fast_hash(rec.key.data(), rec.key.size());
        // A pair in another bucket could never be found by its key. With 5 buckets of 13 slots, a
        // hash of 7 belongs to bucket 2, that is slots 26 to 38. The division is valid because a
        // slot below map_size means that there are slots.
        if (rec.slot / bucket_size != hash % buckets) {
            return refuse("pair outside the bucket of its key");
        }
        records.push_back(rec);
    }
    if (pos != data.size()) return refuse("bytes after the last record");
    return nullptr;
}

}  // namespace

hf_hashmap *hf_map_load(const char *path) {
    if (path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (!is_regular(path)) return nullptr;
    hf_unique_malloc<char> data;
    size_t length = 0;
    if (!read_contents(path, data, length)) return nullptr;

    uint32_t header[7] = {};
    std::vector<map_file_record> records;
    if (const char *why = parse_map_file(std::string_view(data.get(), length), header, records)) {
        HF_LOG_ERROR("Damaged map file [%s]: %s", path, why);
        return nullptr;
    }
    const uint32_t buckets = header[1];
    const uint32_t bucket_size = header[2];
    const uint32_t num_pairs = header[4];

    // The order chain: from the first index through the next indices to the last, every pair
    // exactly once.
    std::unordered_map<uint32_t, size_t> record_at;
    // The order chain names slots, while the records are numbered by their place in the file; this
    // leads from one to the other.
    for (size_t i = 0; i < records.size(); ++i) record_at.emplace(records[i].slot, i);
    std::vector<size_t> order;
    if (num_pairs > 0) {
        std::vector<bool> seen(records.size(), false);
        uint32_t slot = header[5];
        for (;;) {
            const auto found = record_at.find(slot);
            // A slot without a record breaks the chain, and a record met twice means a loop that
            // might not end. Both are refused before any pair is created.
            if (found == record_at.end() || seen[found->second]) {
                HF_LOG_ERROR("Damaged map file [%s]: %s", path, "broken insertion order");
                return nullptr;
            }
            seen[found->second] = true;
            order.push_back(found->second);
            // Tested before following `next`, since the last record's next index of 0 could name a
            // real slot.
            if (slot == header[6]) break;
            slot = records[found->second].next;
        }
        // A chain that reaches the last index early would leave pairs in slots that iteration does
        // not show.
        if (order.size() != num_pairs) {
            HF_LOG_ERROR("Damaged map file [%s]: %s", path, "broken insertion order");
            return nullptr;
        }
    }

    unique_map map(hf_map_create(buckets, bucket_size));
    if (!map) {
        HF_LOG_ERROR("Failed to create new map");
        return nullptr;
    }
    // The loaded map lives on the heap and can be changed, so a static flag saved with it is
    // dropped.
    map->flags = header[0] & ~MAP_FLAG_STATIC;
    std::vector<hash_pair_t *> pairs(records.size(), nullptr);
    for (size_t i = 0; i < records.size(); ++i) {
        const map_file_record &rec = records[i];
        // The record's key has no terminator in the file buffer, and __create_pair needs a C
        // string.
        const std::string key(rec.key);
        hash_pair_t *pair = nullptr;
        // A value longer than a pointer goes to the heap even without the owned flag, as it would
        // not fit inline.
        if ((rec.flags & HF_PAIR_OWNED) != 0 || rec.value.size() > sizeof(void *)) {
            // Values are mostly strings that were saved with their terminator; one that was not
            // (a damaged or hand-made file) still ends in a NUL byte behind its size, as the
            // Berkeley DB getter terminates what it hands out, so no reader runs off the end.
            const std::string value(rec.value);
            pair = __create_pair(key.c_str(), value.c_str(), value.size() + 1, true, nullptr);
            if (pair != nullptr) {
                // The recorded size leaves out the terminator added here, so saving the map again
                // writes the same bytes as before.
                pair->size = value.size();
                pair->freefn = free;
            }
        } else {
            uint64_t bits = 0;
            for (size_t b = 0; b < rec.value.size(); ++b) {
                // The reverse of the loop in hf_map_save: the bytes 05 00 00 00 give the bits 5
                // again.
                bits |= static_cast<uint64_t>(static_cast<unsigned char>(rec.value[b])) << (8 * b);
            }
            pair = create_inline_pair(key.c_str(), bits, rec.value.size());
        }
        if (pair == nullptr) return nullptr;  // ENOMEM reported; the map goes with its pairs
        // Equal keys have equal hashes and so share a bucket, which makes this search enough to
        // find a repeat. It must come before the pair is placed, or the pair would find itself.
        if (__map_fetch_hash(map.get(), pair->key, pair->hash) != nullptr) {
            __destroy_pair(pair, false);
            HF_LOG_ERROR("Damaged map file [%s]: %s", path, "key repeated");
            return nullptr;
        }
        pair->flags |= rec.flags & ~(HF_PAIR_OWNED | HF_PAIR_INLINE);
        // Placed straight into the slot from the file instead of through store_pair, so a loaded
        // map has the layout of the saved one and does not grow on the way.
        map->slots[rec.slot] = pair;
        pairs[i] = pair;
        ++map->num_pairs;
    }
    hash_pair_t *prev = nullptr;
    // Links the pairs in the order of the chain, which need not be the order of the slots. The
    // last pair's next link is still NULL from its creation and ends the list.
    for (size_t i : order) {
        hash_pair_t *pair = pairs[i];
        pair->prev = prev;
        if (prev != nullptr) prev->next = pair;
        prev = pair;
    }
    if (!order.empty()) {
        map->first = pairs[order.front()];
        map->last = pairs[order.back()];
    }
    return map.release();
}
