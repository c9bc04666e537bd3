/*
 * Exercises the hf_hashmap C library through its public calls, and in places by reading the fields
 * of the map, pair and slot structures directly. Small helpers build a map owned by a smart
 * pointer, store text with its terminator and turn a walk over the pairs into a vector, so most
 * checks compare plain strings or key lists. Later parts compare generated source text and saved
 * file bytes with fixed golden values, then feed altered bytes to the loader. Log output is
 * captured where a refusal must be reported or must stay silent.
 */
#include "library/hf_hashmap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// The text comes from strerror, so log checks for an invalid argument follow the C library's
// wording and need no hard-coded message.
const std::string kEinval = strerror(EINVAL);

// Sends the release through hf_map_destroy, so pairs, values and their free functions are handled
// by the library. unique_ptr skips the deleter for a null pointer.
struct MapDeleter {
    void operator()(hf_hashmap *m) const { hf_map_destroy(m); }
};
using Map = std::unique_ptr<hf_hashmap, MapDeleter>;

// Zero dimensions leave the choice to the library, which settles on 5 buckets of 13 at the first
// store. The result is null when creation is refused, so tests that depend on it assert it.
Map make_map(uint32_t buckets = 0, uint32_t bucket_size = 0) {
    return Map(hf_map_create(buckets, bucket_size));
}

// Stores size() + 1 bytes so the terminator belongs to the value: "1" becomes 2 bytes. The map
// copies them, which lets callers pass temporaries. False covers every refusal, including a key
// that is already present.
bool store_text(hf_hashmap *m, const char *key, const std::string &value) {
    return hf_map_store_ex(m, key, value.c_str(), value.size() + 1, true, nullptr);
}

// Keeps three outcomes apart: no such key, a key with a null value, and text. Use it only for
// values that are pointers to strings; an inline scalar such as 7 sits in the pointer itself and
// would be read as an address.
std::string text_of(const hf_hashmap *m, const char *key) {
    void *value = nullptr;
    if (!hf_map_fetch(m, key, &value)) return "<absent>";
    return value != nullptr ? static_cast<const char *>(value) : "<null>";
}

// Keys in insertion order, walked forward.
std::vector<std::string> keys_forward(const hf_hashmap *m) {
    std::vector<std::string> out;
    hf_map_iterator *it = hf_map_iterator_start_ex(m, 0);
    // The iterator hands out pointers to the map's own keys. emplace_back copies the characters,
    // so the returned list stays valid after the map changes or is destroyed.
    const char *key = nullptr;
    while (hf_map_iterator_next(it, &key, nullptr)) out.emplace_back(key);
    hf_map_iterator_end(it);
    return out;
}

// Starts at the far end and steps with prev. Compared with keys_forward it shows that the backward
// links mirror the forward ones after an insert, remove or sort.
std::vector<std::string> keys_backward(const hf_hashmap *m) {
    std::vector<std::string> out;
    hf_map_iterator *it = hf_map_iterator_start_ex(m, 1);
    const char *key = nullptr;
    while (hf_map_iterator_prev(it, &key, nullptr)) out.emplace_back(key);
    hf_map_iterator_end(it);
    return out;
}

// `count` keys "<prefix><n>" whose hash is `remainder` modulo `modulus`.
std::vector<std::string> keys_with_hash_mod(uint32_t modulus, size_t count, const char *prefix,
                                            uint32_t remainder = 0) {
    std::vector<std::string> keys;
    // Tries n = 0, 1, 2 and so on and keeps the hits, so the keys are distinct and the same on
    // each run. About one candidate in `modulus` fits: 14 keys modulo 55 take roughly 770 tries.
    for (int n = 0; keys.size() < count; ++n) {
        std::string key = prefix + std::to_string(n);
        // `remainder` has to be below `modulus`; otherwise no hash can match and the loop has no
        // way to finish.
        if (hf_map_hash(key.c_str()) % modulus == remainder) keys.push_back(key);
    }
    return keys;
}

// Shared by all tests of the program, so a test that checks it sets it to zero first.
int freed_count = 0;
// Really frees the memory, so strdup values do not leak. Being a different function from free, it
// also triggers the rules for custom free functions: no copying with it and no saving to a file.
void counting_free(void *p) {
    ++freed_count;
    free(p);
}

// ---------------------------------------------------------------------------------------------

TEST(HashMapHash, GoldenVectors) {
    // Computed separately from the published algorithm, with remainder bytes taken as 0-255.
    struct Case {
        const char *key;
        uint32_t hash;
    };
    // The lengths cover each remainder modulo 4. "caf\xc3\xa9" has 5 bytes, one group plus the
    // single byte 0xa9, which must count as 169; "hello world" has 11, two groups plus 3 bytes.
    const Case cases[] = {
        {"a", 0x115ea782},          // 1-byte remainder
        {"ab", 0x516b8b44},         // 2-byte remainder
        {"abc", 0xd2be198a},        // 3-byte remainder
        {"abcd", 0xdad8b8db},       // one whole group
        {"abcde", 0x51ed072e},      // group and remainder
        {"\xe9", 0x7d1d8eea},       // 233, not -23
        {"\xe9\xe9\xe9", 0x17611bcb},
        {"caf\xc3\xa9", 0x36991106},
        {"hello world", 0xa68c6882},
    };
    LogCapture log;
    for (const Case &c : cases) {
        // The terminated-string call and the explicit-length call must agree, since maps are
        // filled through the first and the golden values describe the second just as well.
        EXPECT_EQ(hf_map_hash(c.key), c.hash) << c.key;
        EXPECT_EQ(__super_fast_hash(c.key, strlen(c.key)), c.hash) << c.key;
    }
    // Checked before the empty string is hashed, because that call does write to the log.
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(hf_map_hash(""), 0u);
    // An assertion rather than an expectation, as the next line indexes the first entry.
    ASSERT_EQ(log.at(3).size(), 1u);
    EXPECT_NE(log.at(3)[0].find(kEinval), std::string::npos);
}

TEST(HashMapLife, FirstStoreGivesFiveBucketsOfThirteen) {
    Map m = make_map(0, 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->map_size, 0u);
    EXPECT_EQ(m->slots, nullptr);
    // No slot table exists yet, so the lookup must answer from the empty state without reading
    // `slots`. A null value pointer asks only whether the key is present.
    EXPECT_FALSE(hf_map_fetch(m.get(), "a", nullptr));
    ASSERT_TRUE(store_text(m.get(), "a", "1"));
    EXPECT_EQ(m->num_buckets, 5u);
    EXPECT_EQ(m->bucket_size, 13u);
    // 5 buckets * 13 slots = 65.
    EXPECT_EQ(m->map_size, 65u);
    EXPECT_EQ(hf_map_count(m.get()), 1u);
    EXPECT_EQ(hf_map_count(nullptr), 0u);

    LogCapture log;
    // 65536 * 65537 is 4295032832, just above UINT32_MAX. In 32 bits the product would wrap to
    // 65536 and look acceptable, so the test needs a check that notices the overflow.
    EXPECT_EQ(hf_map_create(65536, 65537), nullptr);
    EXPECT_TRUE(log.contains(
        "Cannot create a map that big! (65536 buckets * 65537 bucket size > UINT32_MAX)"));
}

TEST(HashMapLife, GrowthKeepsInsertionOrderAndEveryPair) {
    struct Case {
        uint32_t modulus;       // hashes of all keys are equal modulo this
        uint32_t buckets_after; // bucket count once the 14th key is in
    };
    // 0 mod 5: the 14th key overflows bucket 0 of 5 and they spread over 11 buckets; 0 mod 55:
    // they still share bucket 0 of 11, so the map goes on to 23.
    for (const Case &c : {Case{5, 11}, Case{55, 23}}) {
        SCOPED_TRACE(c.modulus);
        // Fourteen keys are one more than the 13 slots of a bucket, the smallest number that
        // forces growth.
        const std::vector<std::string> keys = keys_with_hash_mod(c.modulus, 14, "g");
        Map m = make_map();
        // This key has to fall outside bucket 0. Inside it, the 13th generated key would already
        // overflow the bucket and the check for 5 buckets below would fail.
        ASSERT_TRUE(store_text(m.get(), "first", "f"));
        for (size_t i = 0; i < 13; ++i) ASSERT_TRUE(store_text(m.get(), keys[i].c_str(), keys[i]));
        EXPECT_EQ(m->num_buckets, 5u);
        ASSERT_TRUE(store_text(m.get(), keys[13].c_str(), keys[13]));
        EXPECT_EQ(m->num_buckets, c.buckets_after);
        EXPECT_EQ(m->bucket_size, 13u);
        EXPECT_EQ(m->map_size, c.buckets_after * 13);
        // The 14 generated keys plus "first".
        EXPECT_EQ(hf_map_count(m.get()), 15u);
        // Growth moves pairs to other slots, but the walk must still give "first" and then the
        // keys as they were stored.
        std::vector<std::string> expected{"first"};
        expected.insert(expected.end(), keys.begin(), keys.end());
        EXPECT_EQ(keys_forward(m.get()), expected);
        for (const std::string &k : keys) EXPECT_EQ(text_of(m.get(), k.c_str()), k);
        // Every pair sits in the bucket of its hash.
        for (uint32_t s = 0; s < m->map_size; ++s) {
            if (m->slots[s] != nullptr) {
                // Slots of one bucket are contiguous, so slot s belongs to bucket s / bucket_size:
                // slot 39 with 13 slots per bucket is in bucket 3.
                EXPECT_EQ(m->slots[s]->hash % m->num_buckets, s / m->bucket_size);
            }
        }
    }
}

// Keys with equal hashes share a bucket for any bucket count, so adding buckets can never separate
// 14 of them. The store has to recognise this and fail, or it would keep growing without making
// room.
TEST(HashMapLife, EqualHashesFillingABucketRefuseTheStoreInsteadOfGrowing) {
    // These keys all hash to 0x0001e691.
    const char *const same[] = {"k8847030", "k8867232", "k8877131", "k8897333", "k8908434",
                                "k8928636", "k8938535", "k8948830", "k8958737", "k8978931",
                                "k9908017", "k9928215", "k9938116", "k9948413"};
    // Guards the premise of the test: if the hash function changed, the keys would spread out and
    // the refusal below would prove nothing.
    for (const char *k : same) ASSERT_EQ(hf_map_hash(k), 0x0001e691u) << k;
    Map m = make_map();
    for (size_t i = 0; i < 13; ++i) ASSERT_TRUE(store_text(m.get(), same[i], same[i]));
    LogCapture log;
    EXPECT_FALSE(store_text(m.get(), same[13], "x"));
    EXPECT_TRUE(log.contains("Cannot store key [k9948413]")) << log.dump();
    // The refused store must leave the dimensions, the count and the stored pairs as they were.
    EXPECT_EQ(m->num_buckets, 5u);
    EXPECT_EQ(hf_map_count(m.get()), 13u);
    EXPECT_FALSE(hf_map_fetch(m.get(), same[13], nullptr));
    // A key of another hash in the same bucket still makes the map grow.
    const std::string other = keys_with_hash_mod(5, 1, "o", 0x0001e691u % 5)[0];
    // 0x0001e691 is 124561, which is 1 modulo 5, so `other` competes for the same 13 slots of
    // bucket 1.
    ASSERT_EQ(hf_map_hash(other.c_str()) % 5, 0x0001e691u % 5);
    // Empties the bucket so it can be refilled with 12 equal hashes and one different key, again
    // 13 in total.
    for (size_t i = 0; i < 13; ++i) ASSERT_TRUE(hf_map_remove(m.get(), same[i]));
    for (size_t i = 0; i < 12; ++i) ASSERT_TRUE(store_text(m.get(), same[i], same[i]));
    ASSERT_TRUE(store_text(m.get(), other.c_str(), "o"));
    // The bucket is full once more, but now growth helps. With 11 buckets the 13 equal hashes
    // exactly fill bucket 8 (124561 modulo 11), and `other` must land elsewhere, or 11 buckets
    // would not be enough.
    EXPECT_TRUE(store_text(m.get(), same[12], "x"));
    EXPECT_EQ(m->num_buckets, 11u);
}

// A store may not settle for the first free slot of a bucket: it has to look through the whole
// bucket for the key first, or a hole left by a remove would let the same key in twice.
TEST(HashMapStore, DuplicateRefusedAlsoAfterARemoveInTheSameBucket) {
    const std::vector<std::string> keys = keys_with_hash_mod(5, 3, "d");
    Map m = make_map();
    ASSERT_TRUE(store_text(m.get(), keys[0].c_str(), "zero"));
    ASSERT_TRUE(store_text(m.get(), keys[1].c_str(), "one"));
    ASSERT_TRUE(hf_map_remove(m.get(), keys[0].c_str()));
    // The first slot of the bucket is free now; the key further on must still be seen.
    LogCapture log;
    EXPECT_FALSE(store_text(m.get(), keys[1].c_str(), "again"));
    // A duplicate key is an ordinary outcome, reported by the return value alone.
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(text_of(m.get(), keys[1].c_str()), "one");
    EXPECT_EQ(hf_map_count(m.get()), 1u);
    EXPECT_TRUE(store_text(m.get(), keys[2].c_str(), "two"));
    // The order comes from the sequence of stores and not from slot positions, so a new pair is
    // last even if it takes the slot freed earlier.
    EXPECT_EQ(keys_forward(m.get()), (std::vector<std::string>{keys[1], keys[2]}));
}

TEST(HashMapStore, CopyOwnershipAndFreeFunctions) {
    Map m = make_map();
    char buffer[] = "mine";
    ASSERT_TRUE(hf_map_store_ex(m.get(), "copied", buffer, sizeof buffer, true, nullptr));
    ASSERT_TRUE(hf_map_store_ex(m.get(), "shared", buffer, sizeof buffer, false, nullptr));
    // Changing the caller's buffer after both stores tells them apart: the copied value keeps
    // "mine", while the shared one points at this array and reads "Xine".
    buffer[0] = 'X';
    EXPECT_EQ(text_of(m.get(), "copied"), "mine");
    EXPECT_EQ(text_of(m.get(), "shared"), "Xine");

    LogCapture log;
    // A copied value is allocated by the map and released with free, so a different free function
    // contradicts the request. The check comes before anything is inserted, hence the missing key
    // afterwards.
    EXPECT_FALSE(hf_map_store_ex(m.get(), "bad", "v", 2, true, counting_free));
    EXPECT_TRUE(
        log.contains("Cannot request 'copy' and specify a freefn that isn't 'void free(void *)'"));
    EXPECT_FALSE(hf_map_fetch(m.get(), "bad", nullptr));
    EXPECT_FALSE(hf_map_store_ex(nullptr, "k", "v", 2, true, nullptr));
    EXPECT_FALSE(hf_map_store_ex(m.get(), nullptr, "v", 2, true, nullptr));
    EXPECT_TRUE(log.contains(kEinval));

    // A value handed over with a freefn is released by remove and by destroy; a refused store
    // leaves it with the caller.
    freed_count = 0;
    char *owned = strdup("x");
    ASSERT_TRUE(hf_map_store_ex(m.get(), "f1", owned, 2, false, counting_free));
    char *again = strdup("y");
    EXPECT_FALSE(hf_map_store_ex(m.get(), "f1", again, 2, false, counting_free));
    EXPECT_EQ(freed_count, 0);
    // Released with plain free, not counting_free, so that freed_count keeps counting only what
    // the map releases.
    free(again);
    ASSERT_TRUE(hf_map_remove(m.get(), "f1"));
    EXPECT_EQ(freed_count, 1);
    ASSERT_TRUE(hf_map_store_ex(m.get(), "f2", strdup("z"), 2, false, counting_free));
    // Destroys the map while it holds three values. Only "f2" goes through counting_free: "copied"
    // is released by free and "shared" belongs to the test, so the count rises from 1 to 2.
    m.reset();
    EXPECT_EQ(freed_count, 2);
}

TEST(HashMapStore, TypedValuesRoundTripAndAreReadByTheirLowBytes) {
    Map m = make_map();
    ASSERT_TRUE(hf_map_store_int64(m.get(), "i64", -1234567890123LL));
    // Each hexadecimal digit differs and the top bit is set, so lost, swapped or sign-treated
    // bytes would show.
    ASSERT_TRUE(hf_map_store_uint64(m.get(), "u64", 0xfedcba9876543210ULL));
    ASSERT_TRUE(hf_map_store_int32(m.get(), "i32", -5));
    ASSERT_TRUE(hf_map_store_uint32(m.get(), "u32", 4000000000u));
    ASSERT_TRUE(hf_map_store_double(m.get(), "dbl", 2.5));
    ASSERT_TRUE(hf_map_store_float(m.get(), "flt", -0.75f));
    ASSERT_TRUE(hf_map_store_bool(m.get(), "yes", true));

    int64_t i64 = 0;
    uint64_t u64 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    double dbl = 0;
    float flt = 0;
    bool yes = false;
    EXPECT_TRUE(hf_map_fetch_int64(m.get(), "i64", &i64));
    EXPECT_EQ(i64, -1234567890123LL);
    EXPECT_TRUE(hf_map_fetch_uint64(m.get(), "u64", &u64));
    EXPECT_EQ(u64, 0xfedcba9876543210ULL);
    EXPECT_TRUE(hf_map_fetch_int32(m.get(), "i32", &i32));
    EXPECT_EQ(i32, -5);
    EXPECT_TRUE(hf_map_fetch_uint32(m.get(), "u32", &u32));
    EXPECT_EQ(u32, 4000000000u);
    EXPECT_TRUE(hf_map_fetch_double(m.get(), "dbl", &dbl));
    EXPECT_EQ(dbl, 2.5);
    EXPECT_TRUE(hf_map_fetch_float(m.get(), "flt", &flt));
    EXPECT_EQ(flt, -0.75f);
    EXPECT_TRUE(hf_map_fetch_bool(m.get(), "yes", &yes));
    EXPECT_TRUE(yes);
    // Sizes as the typed stores give them.
    const std::pair<const char *, size_t> sizes[] = {{"i64", 8}, {"u64", 8}, {"i32", 4}, {"u32", 4},
                                                     {"dbl", 8}, {"flt", 4}, {"yes", 1}};
    // Fetching does not report a size, so the pair itself is reached by walking to its key.
    for (const auto &[key, size] : sizes) {
        hf_map_iterator *it = hf_map_iterator_start_ex(m.get(), 0);
        const char *k = nullptr;
        // The empty body leaves the iterator standing on the wanted pair. Each key in the table
        // was stored above, so the current pair is not null when its size is read.
        while (hf_map_iterator_next(it, &k, nullptr) && strcmp(k, key) != 0) {
        }
        EXPECT_EQ(hf_map_iterator_cur(it)->size, size) << key;
        hf_map_iterator_end(it);
    }
    // A 4-byte scalar read as 8 bytes: its 4 bytes, the upper bytes zero.
    EXPECT_TRUE(hf_map_fetch_uint64(m.get(), "i32", &u64));
    // -5 in 32 bits is 0xfffffffb. The upper half is filled with zeros and not with the sign, so
    // the number read is 4294967291.
    EXPECT_EQ(u64, 0xfffffffbULL);
    EXPECT_FALSE(hf_map_fetch_int32(m.get(), "absent", &i32));

    // Typed updates replace in place; an absent key is not inserted.
    EXPECT_TRUE(hf_map_update_int32(m.get(), "i32", 42));
    EXPECT_TRUE(hf_map_fetch_int32(m.get(), "i32", &i32));
    EXPECT_EQ(i32, 42);
    EXPECT_TRUE(hf_map_update_bool(m.get(), "yes", false));
    EXPECT_TRUE(hf_map_fetch_bool(m.get(), "yes", &yes));
    EXPECT_FALSE(yes);
    // An update may change the type as well: the pair stored as an unsigned integer now holds the
    // 8 bytes of a double.
    EXPECT_TRUE(hf_map_update_double(m.get(), "u64", -1.0));
    EXPECT_TRUE(hf_map_fetch_double(m.get(), "u64", &dbl));
    EXPECT_EQ(dbl, -1.0);
    EXPECT_FALSE(hf_map_update_int64(m.get(), "absent", 1));
    // Still the seven typed stores from the top; the updates neither added nor dropped a pair.
    EXPECT_EQ(hf_map_count(m.get()), 7u);
}

TEST(HashMapUpdate, ReleasesTheOldValueExceptWhenItIsTheNewOne) {
    Map m = make_map();
    freed_count = 0;
    char *first = strdup("first");
    ASSERT_TRUE(hf_map_store_ex(m.get(), "k", first, 6, false, counting_free));
    // The same pointer again: nothing is released, the pair keeps it.
    EXPECT_TRUE(hf_map_update_ex(m.get(), "k", first, 6, false, counting_free));
    // Releasing the old value here would also release the new one, as they are the same block, and
    // the read of "first" below would touch freed memory.
    EXPECT_EQ(freed_count, 0);
    EXPECT_EQ(text_of(m.get(), "k"), "first");
    // Another value: the old one goes through its freefn.
    EXPECT_TRUE(hf_map_update_ex(m.get(), "k", "second", 7, true, nullptr));
    EXPECT_EQ(freed_count, 1);
    EXPECT_EQ(text_of(m.get(), "k"), "second");
    // The map's own copy handed back: still the map's, freed once at the end (ASan checks).
    void *own = nullptr;
    // Fetch returns the map's own pointer, not a duplicate, which is what lets the next call hand
    // the very same block back.
    ASSERT_TRUE(hf_map_fetch(m.get(), "k", &own));
    EXPECT_TRUE(hf_map_update_ex(m.get(), "k", own, 7, false, nullptr));
    EXPECT_EQ(text_of(m.get(), "k"), "second");
    // A typed update releases a copied value too.
    EXPECT_TRUE(hf_map_update_uint32(m.get(), "k", 9));
    uint32_t nine = 0;
    EXPECT_TRUE(hf_map_fetch_uint32(m.get(), "k", &nine));
    EXPECT_EQ(nine, 9u);

    LogCapture log;
    // Unlike a store, an update does not insert. For a missing key it returns false and writes
    // nothing to the log.
    EXPECT_FALSE(hf_map_update_ex(m.get(), "absent", "v", 2, true, nullptr));
    EXPECT_FALSE(hf_map_fetch(m.get(), "absent", nullptr));
    EXPECT_TRUE(log.lines().empty());
    // The arguments must be rejected before the old value is released, so the 9 stored above can
    // still be read.
    EXPECT_FALSE(hf_map_update_ex(m.get(), "k", "v", 2, true, counting_free));
    EXPECT_TRUE(
        log.contains("Cannot request 'copy' and specify a freefn that isn't 'void free(void *)'"));
    EXPECT_TRUE(hf_map_fetch_uint32(m.get(), "k", &nine));
    EXPECT_EQ(nine, 9u);
}

TEST(HashMapOrder, RemoveRenameAndTheEndsOfTheOrder) {
    Map m = make_map();
    const char *key = nullptr;
    void *value = nullptr;
    // First tried on a map that has not allocated its slots, and below on one whose only pair was
    // removed. Both have to report that there is no end to return.
    EXPECT_FALSE(hf_map_get_first_entry(m.get(), &key, &value));
    ASSERT_TRUE(store_text(m.get(), "only", "1"));
    ASSERT_TRUE(hf_map_remove(m.get(), "only"));
    // Removing the sole pair must clear both ends of the order; a stale pointer would lead to the
    // released pair.
    EXPECT_FALSE(hf_map_get_first_entry(m.get(), &key, &value));
    EXPECT_FALSE(hf_map_get_last_entry(m.get(), &key, &value));
    EXPECT_FALSE(hf_map_remove(m.get(), "only"));
    ASSERT_TRUE(store_text(m.get(), "a", "A"));
    ASSERT_TRUE(hf_map_get_first_entry(m.get(), &key, &value));
    EXPECT_STREQ(key, "a");
    ASSERT_TRUE(hf_map_get_last_entry(m.get(), &key, &value));
    // With one pair the first and last entries are the same.
    EXPECT_STREQ(key, "a");
    EXPECT_STREQ(static_cast<const char *>(value), "A");

    ASSERT_TRUE(store_text(m.get(), "b", "B"));
    ASSERT_TRUE(store_text(m.get(), "c", "C"));
    ASSERT_TRUE(store_text(m.get(), "d", "D"));
    // Removing from the middle and from both ends keeps the rest linked.
    ASSERT_TRUE(hf_map_remove(m.get(), "b"));
    EXPECT_EQ(keys_forward(m.get()), (std::vector<std::string>{"a", "c", "d"}));
    // Walked from both sides because a remove must repair two links, the next of the left
    // neighbour and the prev of the right one. Either could be wrong while the other walk still
    // looks right.
    EXPECT_EQ(keys_backward(m.get()), (std::vector<std::string>{"d", "c", "a"}));
    ASSERT_TRUE(hf_map_remove(m.get(), "a"));
    ASSERT_TRUE(hf_map_remove(m.get(), "d"));
    EXPECT_EQ(keys_forward(m.get()), (std::vector<std::string>{"c"}));
    // "a" comes back as a new pair and goes to the end, which gives the order c, a, b used by the
    // rename checks.
    ASSERT_TRUE(store_text(m.get(), "a", "A"));
    ASSERT_TRUE(store_text(m.get(), "b", "B"));

    // Renaming onto a present key changes nothing; otherwise the pair keeps its place.
    EXPECT_FALSE(hf_map_rename(m.get(), "c", "b"));
    EXPECT_FALSE(hf_map_rename(m.get(), "zz", "y"));
    EXPECT_EQ(keys_forward(m.get()), (std::vector<std::string>{"c", "a", "b"}));
    // The new name has another hash, so the pair must be found through the bucket of "renamed"
    // while its place between "c" and "b" is untouched.
    EXPECT_TRUE(hf_map_rename(m.get(), "a", "renamed"));
    EXPECT_EQ(keys_forward(m.get()), (std::vector<std::string>{"c", "renamed", "b"}));
    EXPECT_EQ(text_of(m.get(), "renamed"), "A");
    EXPECT_FALSE(hf_map_fetch(m.get(), "a", nullptr));
    // The old name is free again after the rename, so this adds a fourth pair instead of being
    // refused as a duplicate.
    EXPECT_TRUE(store_text(m.get(), "a", "new"));
    EXPECT_EQ(hf_map_count(m.get()), 4u);

    EXPECT_TRUE(hf_map_clear(m.get()));
    EXPECT_EQ(hf_map_count(m.get()), 0u);
    // Clearing drops the pairs but keeps the slot table at its size, ready for the next store.
    EXPECT_EQ(m->map_size, 65u);
    EXPECT_TRUE(keys_forward(m.get()).empty());
    EXPECT_TRUE(store_text(m.get(), "c", "again"));
}

// ---------------------------------------------------------------------------------------------
// Iteration and position

TEST(HashMapIteration, BothWaysPeekAndTheEndedState) {
    Map m = make_map();
    for (const char *k : {"a", "b", "c"}) ASSERT_TRUE(store_text(m.get(), k, k));
    EXPECT_EQ(keys_forward(m.get()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(keys_backward(m.get()), (std::vector<std::string>{"c", "b", "a"}));

    hf_map_iterator *it = hf_map_iterator_start_ex(m.get(), 0);
    const char *key = nullptr;
    // A new forward iterator stands before the first pair, so there is no current pair and nothing
    // behind it.
    EXPECT_EQ(hf_map_iterator_cur(it), nullptr);
    EXPECT_FALSE(hf_map_iterator_peek_prev(it, &key, nullptr));
    ASSERT_TRUE(hf_map_iterator_peek_next(it, &key, nullptr));
    EXPECT_STREQ(key, "a");
    ASSERT_TRUE(hf_map_iterator_next(it, &key, nullptr));
    ASSERT_TRUE(hf_map_iterator_next(it, &key, nullptr));
    EXPECT_STREQ(key, "b");
    EXPECT_STREQ(hf_map_iterator_cur(it)->key, "b");
    ASSERT_TRUE(hf_map_iterator_peek_next(it, &key, nullptr));
    EXPECT_STREQ(key, "c");
    ASSERT_TRUE(hf_map_iterator_peek_prev(it, &key, nullptr));
    EXPECT_STREQ(key, "a");
    // The two peeks returned the neighbours "c" and "a" without moving the iterator, so "b" is
    // still current.
    EXPECT_STREQ(hf_map_iterator_cur(it)->key, "b");
    ASSERT_TRUE(hf_map_iterator_next(it, &key, nullptr));
    EXPECT_FALSE(hf_map_iterator_peek_next(it, &key, nullptr));
    EXPECT_FALSE(hf_map_iterator_next(it, &key, nullptr));
    // Repeated calls at the end stay at the end; next must not wrap round to the first pair.
    EXPECT_FALSE(hf_map_iterator_next(it, &key, nullptr));
    EXPECT_FALSE(hf_map_iterator_next(it, &key, nullptr));
    // From the ended state prev starts again at the last pair, and stops before the first.
    ASSERT_TRUE(hf_map_iterator_peek_prev(it, &key, nullptr));
    EXPECT_STREQ(key, "c");
    ASSERT_TRUE(hf_map_iterator_prev(it, &key, nullptr));
    EXPECT_STREQ(key, "c");
    ASSERT_TRUE(hf_map_iterator_prev(it, &key, nullptr));
    ASSERT_TRUE(hf_map_iterator_prev(it, &key, nullptr));
    EXPECT_STREQ(key, "a");
    // Asked twice for the same reason as at the other end: once before the first pair, prev must
    // not wrap round to the last.
    EXPECT_FALSE(hf_map_iterator_prev(it, &key, nullptr));
    EXPECT_FALSE(hf_map_iterator_prev(it, &key, nullptr));
    hf_map_iterator_end(it);
    // Ending a null iterator has to be accepted.
    hf_map_iterator_end(nullptr);

    // Created but not stored into, so both walks must cope with a map that has no slot table.
    Map empty = make_map();
    EXPECT_TRUE(keys_forward(empty.get()).empty());
    EXPECT_TRUE(keys_backward(empty.get()).empty());
}

TEST(HashMapIteration, IndexWalksFromTheNearerEnd) {
    Map m = make_map();
    std::vector<std::string> keys;
    for (int i = 0; i < 9; ++i) {
        keys.push_back("key" + std::to_string(i));
        ASSERT_TRUE(store_text(m.get(), keys.back().c_str(), keys.back()));
    }
    // Nine keys give positions in both halves and an exact middle, position 4, so a walk from
    // either end is exercised.
    for (uint32_t pos = 0; pos < keys.size(); ++pos) {
        const char *key = nullptr;
        void *value = nullptr;
        ASSERT_TRUE(hf_map_index(m.get(), pos, &key, &value)) << pos;
        // One side is a std::string, so this compares characters; with two char pointers the macro
        // would compare addresses.
        EXPECT_EQ(key, keys[pos]);
        EXPECT_EQ(static_cast<const char *>(value), keys[pos]);
    }

    Map abc = make_map();
    for (const char *k : {"a", "b", "c"}) ASSERT_TRUE(store_text(abc.get(), k, k));
    const char *key = nullptr;
    ASSERT_TRUE(hf_map_index(abc.get(), 1, &key, nullptr));
    EXPECT_STREQ(key, "b");
    LogCapture log;
    // Position 3 equals the number of pairs. It passes the argument check and fails only in the
    // walk, which gives a different message from position 4.
    EXPECT_FALSE(hf_map_index(abc.get(), 3, &key, nullptr));
    EXPECT_TRUE(log.contains("Failed to iterate to requested index"));
    log.clear();
    // Position 4 lies beyond the count and is refused up front. The log was cleared, so the two
    // checks below see just this call.
    EXPECT_FALSE(hf_map_index(abc.get(), 4, &key, nullptr));
    EXPECT_TRUE(log.contains(kEinval));
    EXPECT_FALSE(log.contains("Failed to iterate"));
}

TEST(HashMapFind, ComparesPointersBytesInlineScalarsOrByComparator) {
    // Without a comparator the searched value is read for as many bytes as each pair holds, so
    // the buffers searched for here are wider than every value of the map.
    Map m = make_map();
    static char shared[16] = "shared";
    // With size 0 there are no bytes to compare, so this pair can be found only because its
    // pointer equals the searched one. The array is static and outlives the map.
    ASSERT_TRUE(hf_map_store_ex(m.get(), "ptr", shared, 0, false, nullptr));
    ASSERT_TRUE(store_text(m.get(), "text", "hello"));
    ASSERT_TRUE(hf_map_store_int32(m.get(), "seven", 7));
    ASSERT_TRUE(hf_map_store_uint64(m.get(), "big", 0x1122334455667788ULL));

    const char *key = nullptr;
    EXPECT_TRUE(hf_map_find(m.get(), shared, nullptr, &key));
    EXPECT_STREQ(key, "ptr");
    char hello[16] = "hello";
    // `hello` is another address than the stored copy, so the match comes from comparing the 6
    // bytes the pair holds, terminator included.
    EXPECT_TRUE(hf_map_find(m.get(), hello, nullptr, &key));
    EXPECT_STREQ(key, "text");
    // Inline scalars are compared by their value, never followed as pointers.
    const uint64_t seven = 7;
    // The stored value is an int32, so 4 bytes of the 8-byte buffer count. On a little-endian
    // machine those are 07 00 00 00.
    EXPECT_TRUE(hf_map_find(m.get(), &seven, nullptr, &key));
    EXPECT_STREQ(key, "seven");
    const uint64_t big = 0x1122334455667788ULL;
    EXPECT_TRUE(hf_map_find(m.get(), &big, nullptr, &key));
    EXPECT_STREQ(key, "big");
    const uint64_t eight = 8;
    EXPECT_FALSE(hf_map_find(m.get(), &eight, nullptr, &key));

    Map texts = make_map();
    ASSERT_TRUE(store_text(texts.get(), "one", "apple"));
    ASSERT_TRUE(store_text(texts.get(), "two", "hello"));
    // The comparator returns nonzero for a match, the reverse of strcmp, and receives the searched
    // value first. It decides alone, so the searched text may be shorter than the values.
    auto same_first_letter = [](const void *wanted, const void *v) {
        return *static_cast<const char *>(wanted) == *static_cast<const char *>(v) ? 1 : 0;
    };
    EXPECT_TRUE(hf_map_find(texts.get(), "h", same_first_letter, &key));
    EXPECT_STREQ(key, "two");
    EXPECT_FALSE(hf_map_find(texts.get(), "z", same_first_letter, &key));
}

// ---------------------------------------------------------------------------------------------
// Static maps

// The text gen_static_map_ex prints for the map built in StaticMaps.GeneratedSourceIsExact,
// compiled here as it stands.
// clang-format off
// \(^_^)/ Yay! A perfect hashmap! (num pairs == num buckets)
const hf_hashmap generated_map = {
    .flags = MAP_FLAG_STATIC,
    .num_buckets = 2,
    .bucket_size = 3,
    .map_size = 6,
    .num_pairs = 2,
    .const_pairs = HF_STATIC_SLOTS(
        SLOT(0x115ea782, "a", "one", 0x0),
        NULL, NULL,
        SLOT(0xdad8b8db, "abcd", (void *)0x7, 0x2),
        NULL, NULL
    )
};
// clang-format on

const char kGeneratedText[] =
    "// \\(^_^)/ Yay! A perfect hashmap! (num pairs == num buckets)\n"
    "const hf_hashmap generated_map = {\n"
    "    .flags = MAP_FLAG_STATIC,\n"
    "    .num_buckets = 2,\n"
    "    .bucket_size = 3,\n"
    "    .map_size = 6,\n"
    "    .num_pairs = 2,\n"
    "    .const_pairs = HF_STATIC_SLOTS(\n"
    "        SLOT(0x115ea782, \"a\", \"one\", 0x0),\n"
    "        NULL, NULL,\n"
    "        SLOT(0xdad8b8db, \"abcd\", (void *)0x7, 0x2),\n"
    "        NULL, NULL\n"
    "    )\n"
    "};\n";

// Collects what gen_static_map_ex prints in a memory stream and returns it as a string. A null
// name is passed on, for which the generator uses static_map.
std::string generated(const hf_hashmap *m, const char *name) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    gen_static_map_ex(out, m, name);
    // Closing the stream brings `text` and `size` up to date, so the string is built only after
    // this. The buffer belongs to the caller and is freed once copied.
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

TEST(StaticMaps, GeneratedSourceIsExact) {
    // With 2 buckets of 3, "a" (0x115ea782, even) goes to bucket 0 and "abcd" (0xdad8b8db, odd) to
    // bucket 1, so they take slots 0 and 3. One pair per bucket brings out the perfect-map line.
    Map m = make_map(2, 3);
    ASSERT_TRUE(store_text(m.get(), "a", "one"));
    ASSERT_TRUE(hf_map_store_int32(m.get(), "abcd", 7));
    // The expected text is also compiled above as generated_map. A change in the generator's
    // output has to be made in both places, or the static tests no longer cover what it prints.
    EXPECT_EQ(generated(m.get(), "generated_map"), kGeneratedText);

    // Keys and values are written as C literals, whatever they hold; runs of empty slots
    // are cut at ten per line.
    Map odd = make_map(1, 14);
    // The key holds a quote, a backslash and a newline, the value a control byte. They must come
    // out as escapes; three-digit octal ones end by themselves, so a following character cannot be
    // taken into them.
    ASSERT_TRUE(store_text(odd.get(), "q\"\\\n", "v\x01"));
    ASSERT_TRUE(store_text(odd.get(), "b", "B"));
    const std::string text = generated(odd.get(), nullptr);
    EXPECT_NE(text.find("const hf_hashmap static_map = {\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"q\\\"\\\\\\012\", \"v\\001\", 0x0),\n"), std::string::npos) << text;
    // 14 slots less 2 pairs leave 12 empty ones, printed as a line of ten and a line of two.
    EXPECT_NE(text.find("        NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,\n"
                        "        NULL, NULL\n    )\n};\n"),
              std::string::npos)
        << text;
    // Two pairs in one bucket are not a perfect map, so the remark must be absent.
    EXPECT_EQ(text.find("Yay"), std::string::npos);
}

TEST(StaticMaps, FetchWorksAndEveryChangeIsRefused) {
    const hf_hashmap *sm = &generated_map;
    // The object is constant, and writing to it through this pointer would be undefined. Each
    // change below must therefore be refused before the library modifies anything.
    auto *writable = const_cast<hf_hashmap *>(sm);
    EXPECT_EQ(text_of(sm, "a"), "one");
    int32_t seven = 0;
    EXPECT_TRUE(hf_map_fetch_int32(sm, "abcd", &seven));
    EXPECT_EQ(seven, 7);
    EXPECT_FALSE(hf_map_fetch(sm, "b", nullptr));
    // Inline scalars of a constant map are 8 bytes wide.
    const int64_t seven64 = 7;
    const char *key = nullptr;
    // "abcd" was generated from a 4-byte value, but its slot entry carries no size. The search
    // reads 8 bytes, so the buffer has to be an int64_t.
    EXPECT_TRUE(hf_map_find(sm, &seven64, nullptr, &key));
    EXPECT_STREQ(key, "abcd");
    // Walked by slot: 1 .. map_size - 1, then slot 0.
    EXPECT_EQ(keys_forward(sm), (std::vector<std::string>{"abcd", "a"}));
    // The constant map has no stored order, so both directions give the same slot walk: slots 1
    // and 2 are empty, 3 holds "abcd", 4 and 5 are empty, and slot 0 with "a" comes last.
    EXPECT_EQ(keys_backward(sm), (std::vector<std::string>{"abcd", "a"}));

    struct Case {
        const char *message;
        // One signature for all operations, with false meaning refused. Calls that return a
        // pointer or nothing are adapted inside their lambda.
        bool (*change)(hf_hashmap *);
    };
    const Case cases[] = {
        {"Attempting to store entries in a static hashmap!",
         [](hf_hashmap *m) { return hf_map_store_ex(m, "new", "v", 2, true, nullptr); }},
        {"Attempting to store entries in a static hashmap!",
         [](hf_hashmap *m) { return hf_map_store_bool(m, "new", true); }},
        {"Attempting to update entries in a static hashmap!",
         [](hf_hashmap *m) { return hf_map_update_ex(m, "a", "v", 2, true, nullptr); }},
        {"Attempting to update entries in a static hashmap!",
         [](hf_hashmap *m) { return hf_map_update_int32(m, "abcd", 1); }},
        {"Attempting to remove entries from a static hashmap!",
         [](hf_hashmap *m) { return hf_map_remove(m, "a"); }},
        {"Attempting to rename entries in a static hashmap!",
         [](hf_hashmap *m) { return hf_map_rename(m, "a", "z"); }},
        {"Attempting to clear a static hashmap!", [](hf_hashmap *m) { return hf_map_clear(m); }},
        {"Attempting to rehash a static hashmap!", [](hf_hashmap *m) { return hf_map_rehash(m); }},
        {"Attempting to shrink a static hashmap!",
         [](hf_hashmap *m) { return hf_map_shrink(m) != nullptr; }},
        {"Attempting to destroy a static hashmap!", [](hf_hashmap *m) {
             // Destroy returns nothing, so the fixed false satisfies the common check; what counts
             // for this case is the log message and that the map can still be read afterwards.
             hf_map_destroy(m);
             return false;
         }},
    };
    for (const Case &c : cases) {
        // A capture per case keeps the messages apart. Several operations share a text, so an
        // earlier case could otherwise satisfy a later one.
        LogCapture log;
        EXPECT_FALSE(c.change(writable)) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << c.message << "\n" << log.dump();
    }
    EXPECT_EQ(text_of(sm, "a"), "one");
    EXPECT_EQ(sm->num_pairs, 2u);

    // A copy is an ordinary map that shares the constant values.
    Map copy(hf_map_copy_ex(sm, 0, 0));
    ASSERT_TRUE(copy);
    // With the static bit carried over, the store at the end of this test would be refused.
    EXPECT_EQ(copy->flags & MAP_FLAG_STATIC, 0u);
    // The pairs were copied in the order of the slot walk, which thereby becomes the insertion
    // order of the copy.
    EXPECT_EQ(keys_forward(copy.get()), (std::vector<std::string>{"abcd", "a"}));
    EXPECT_TRUE(hf_map_fetch_int32(copy.get(), "abcd", &seven));
    EXPECT_TRUE(store_text(copy.get(), "b", "two"));
}

// ---------------------------------------------------------------------------------------------
// Whole-map operations

TEST(HashMapWhole, CopyOwnsCopiesAndKeepsTheOrder) {
    // The four pairs differ in ownership: text copied by the map, an inline scalar, a heap block
    // handed over with free, and an array the map only borrows.
    Map m = make_map();
    ASSERT_TRUE(store_text(m.get(), "z", "last letter"));
    ASSERT_TRUE(hf_map_store_int64(m.get(), "n", -3));
    ASSERT_TRUE(hf_map_store_ex(m.get(), "adopted", strdup("heap"), 5, false, free));
    static char shared[] = "shared";
    ASSERT_TRUE(hf_map_store_ex(m.get(), "shared", shared, sizeof shared, false, nullptr));

    // Other dimensions than the source put the pairs into different slots, so equal key lists show
    // that the order is copied and not read off the slot positions.
    Map copy(hf_map_copy_ex(m.get(), 11, 2));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->num_buckets, 11u);
    EXPECT_EQ(copy->bucket_size, 2u);
    EXPECT_EQ(keys_forward(copy.get()), keys_forward(m.get()));
    void *mine = nullptr;
    void *theirs = nullptr;
    for (const char *k : {"z", "adopted"}) {
        ASSERT_TRUE(hf_map_fetch(m.get(), k, &mine));
        ASSERT_TRUE(hf_map_fetch(copy.get(), k, &theirs));
        EXPECT_NE(mine, theirs) << k;
        EXPECT_STREQ(static_cast<const char *>(mine), static_cast<const char *>(theirs));
    }
    ASSERT_TRUE(hf_map_fetch(copy.get(), "shared", &theirs));
    // A borrowed value has no free function and stays shared: the copy holds the same address, so
    // the array must outlive both maps.
    EXPECT_EQ(theirs, shared);
    int64_t n = 0;
    EXPECT_TRUE(hf_map_fetch_int64(copy.get(), "n", &n));
    EXPECT_EQ(n, -3);
    m.reset();  // the copy lives on by itself (ASan checks)
    EXPECT_EQ(text_of(copy.get(), "adopted"), "heap");
}

TEST(HashMapWhole, ShrinkFindsTheFewestSlotsAndLeavesTheMapAlone) {
    // 299 slots for 20 pairs leave plenty to cut.
    Map m = make_map(23, 13);
    for (int i = 0; i < 20; ++i) {
        const std::string k = "s" + std::to_string(i);
        ASSERT_TRUE(store_text(m.get(), k.c_str(), k));
    }
    // The result is a separate map that the caller must destroy; the source is compared with its
    // original size at the end.
    Map small(hf_map_shrink(m.get()));
    ASSERT_TRUE(small);
    // Each pair needs its own slot, so 20 is the lowest possible size. The upper bound asks for
    // fewer than two slots per pair and leaves the exact dimensions open.
    EXPECT_GE(small->map_size, 20u);
    EXPECT_LT(small->map_size, 40u);
    EXPECT_EQ(keys_forward(small.get()), keys_forward(m.get()));
    for (int i = 0; i < 20; ++i) {
        const std::string k = "s" + std::to_string(i);
        EXPECT_EQ(text_of(small.get(), k.c_str()), k);
    }
    EXPECT_EQ(m->map_size, 23u * 13u);
}

TEST(HashMapWhole, SortReordersTheInsertionOrderStably) {
    Map m = make_map();
    const std::pair<const char *, const char *> pairs[] = {
        {"d", "2"}, {"b", "1"}, {"a", "2"}, {"e", "1"}, {"c", "2"}, {"f", "0"}};
    for (const auto &[k, v] : pairs) ASSERT_TRUE(store_text(m.get(), k, v));
    // Like qsort, sort passes pointers to the elements, so there is one more dereference here than
    // in the comparator for find. The elements are char pointers, which suits keys and text values
    // but not inline scalars.
    auto by_text = [](const void *l, const void *r) {
        return strcmp(*static_cast<char *const *>(l), *static_cast<char *const *>(r));
    };
    // The last argument chooses what is compared: true sorts by key, false by value.
    ASSERT_TRUE(hf_map_sort(m.get(), by_text, true));
    EXPECT_EQ(keys_forward(m.get()), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(keys_backward(m.get()), (std::vector<std::string>{"f", "e", "d", "c", "b", "a"}));
    ASSERT_TRUE(hf_map_sort(m.get(), by_text, false));
    // By value "f" (0) comes first, then "b" and "e" (1), then "a", "c" and "d" (2). Ties keep the
    // order left by the key sort above, a, c, d, and not the original d, a, c.
    EXPECT_EQ(keys_forward(m.get()), (std::vector<std::string>{"f", "b", "e", "a", "c", "d"}));
    LogCapture log;
    EXPECT_FALSE(hf_map_sort(m.get(), nullptr, true));
    EXPECT_TRUE(log.contains(kEinval));
}

TEST(HashMapWhole, DumpAndMemorySize) {
    // One bucket of two slots shows a filled and an empty slot in the same dump.
    Map m = make_map(1, 2);
    ASSERT_TRUE(store_text(m.get(), "ab", "xyz"));
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    hf_map_dump(out, m.get());
    fclose(out);
    const std::string dump(text, size);
    free(text);
    char expected_pair[128];
    // The value's address is known only at run time, so this line is built from the slot. It holds
    // a running number, bucket, slot, key, hash and pointer.
    snprintf(expected_pair, sizeof expected_pair, "0. [0][0] ab:516b8b44 = %p\n", m->slots[0]->value);
    EXPECT_EQ(dump, "Hashmap (1 buckets, 2 slots per bucket, 1 pairs)\n" + std::string(53, '=') +
                        "\n[bucket][slot] <key>:<hash> = <pointer>\n" + expected_pair +
                        "1. [0][1] <null>:00000000 = (nil)\n");
    // The map structure, 2 slot pointers, 1 pair, 3 bytes for "ab" and 4 for "xyz", both with
    // their terminators.
    EXPECT_EQ(hf_map_memory_size(m.get()),
              sizeof(hf_hashmap) + 2 * sizeof(hash_pair_t *) + sizeof(hash_pair_t) + 3 + 4);
    EXPECT_EQ(hf_map_memory_size(nullptr), 0u);
}

// ---------------------------------------------------------------------------------------------
// Map file

// The map {a: int32 7, ab: "xyz"} in 5 buckets of 13: "a" hashes to bucket 3 (slot 39), "ab" to
// bucket 0 (slot 0); "a" was stored first, so its next index is 0, the slot of "ab".
const std::string kGoldenFile = std::string(
    "\x00\x00\x00\x00"   // flags
    "\x05\x00\x00\x00"   // num_buckets
    "\x0d\x00\x00\x00"   // bucket_size
    "\x41\x00\x00\x00"   // map_size 65
    "\x02\x00\x00\x00"   // num_pairs
    "\x27\x00\x00\x00"   // first: slot 39
    "\x00\x00\x00\x00"   // last: slot 0
    "\x00\x00\x00\x00"   // slot 0
    "\x00\x00\x00\x00"   //   next: none
    "\x01\x00\x00\x00"   //   stored by its bytes
    "\x02\x00\x00\x00"   //   K
    "\x04\x00\x00\x00"   //   V
    "ab" "xyz\x00"
    "\x27\x00\x00\x00"   // slot 39
    "\x00\x00\x00\x00"   //   next: slot 0
    "\x00\x00\x00\x00"   //   inline scalar
    "\x01\x00\x00\x00"   //   K
    "\x04\x00\x00\x00"   //   V
    "a" "\x07\x00\x00\x00",
    79);

// Builds the map that kGoldenFile describes. It uses EXPECT because a failing ASSERT returns
// without a value, which a function returning a Map cannot do.
Map golden_map() {
    Map m = make_map();
    // "a" has to be stored before "ab": the header's first and last slots and the next indexes in
    // the golden bytes depend on it.
    EXPECT_TRUE(hf_map_store_int32(m.get(), "a", 7));
    EXPECT_TRUE(hf_map_store_ex(m.get(), "ab", "xyz", 4, true, nullptr));
    return m;
}

// Gives each test its own temporary root and a file path below it. The members are initialised in
// declaration order, so `root` must precede `dir`, and `dir` must precede `path`.
class MapFile : public testing::Test {
protected:
    TempRoot root;
    std::string dir = root.mkdirs("/var/cache/quorvanepro");
    std::string path = dir + "/.metrics.cache";
};

TEST_F(MapFile, GoldenBytes) {
    Map m = golden_map();
    ASSERT_TRUE(hf_map_save(m.get(), path.c_str(), true));
    // Fixes the format byte for byte: a 28-byte header, then records of 20 bytes plus key and
    // value, 26 for "ab" and 25 for "a", 79 in total.
    EXPECT_EQ(qvtest::read_file(path), kGoldenFile);

    Map empty = make_map();
    ASSERT_TRUE(hf_map_save(empty.get(), path.c_str(), true));
    // An empty map is saved as its header alone, seven 32-bit fields that are all zero, since no
    // slot table has been allocated.
    EXPECT_EQ(qvtest::read_file(path), std::string(28, '\0'));
}

TEST_F(MapFile, RoundTripKeepsKeysValuesSizesDimensionsAndOrder) {
    Map m = make_map();
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        // The multiplier varies the key lengths, from "key-0" up to "key-308841".
        keys.push_back("key-" + std::to_string(i * 7919));
        ASSERT_TRUE(store_text(m.get(), keys.back().c_str(), "value of " + keys.back()));
    }
    ASSERT_TRUE(hf_map_store_int32(m.get(), "int", -7));
    ASSERT_TRUE(hf_map_store_double(m.get(), "double", 0.1));
    ASSERT_TRUE(hf_map_store_bool(m.get(), "bool", true));
    ASSERT_TRUE(hf_map_store_ex(m.get(), "short", "ab", 3, true, nullptr));
    const std::string long_key(100, 'k');
    const std::string long_value(100, 'v');
    ASSERT_TRUE(store_text(m.get(), long_key.c_str(), long_value));
    // Removing and renaming make the slot layout and the order differ from a plain series of
    // stores, so the file has to carry both.
    ASSERT_TRUE(hf_map_remove(m.get(), keys[3].c_str()));
    ASSERT_TRUE(hf_map_rename(m.get(), keys[0].c_str(), "renamed"));
    const uint32_t buckets = m->num_buckets;
    ASSERT_GT(buckets, 5u);  // the 40 keys made it grow

    ASSERT_TRUE(hf_map_save(m.get(), path.c_str(), true));
    Map loaded(hf_map_load(path.c_str()));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->num_buckets, buckets);
    EXPECT_EQ(loaded->bucket_size, 13u);
    EXPECT_EQ(loaded->map_size, m->map_size);
    EXPECT_EQ(hf_map_count(loaded.get()), hf_map_count(m.get()));
    EXPECT_EQ(keys_forward(loaded.get()), keys_forward(m.get()));
    EXPECT_EQ(keys_backward(loaded.get()), keys_backward(m.get()));
    // The dimensions match and the file records slot numbers, so each pair must return to the very
    // slot it was saved from.
    for (uint32_t s = 0; s < m->map_size; ++s) {
        const hash_pair_t *a = m->slots[s];
        const hash_pair_t *b = loaded->slots[s];
        // Both slots must be empty or both filled. The assertion stops the test before a null pair
        // could be read.
        ASSERT_EQ(a == nullptr, b == nullptr) << s;
        if (a == nullptr) continue;
        EXPECT_STREQ(a->key, b->key);
        EXPECT_EQ(a->hash, b->hash);
        EXPECT_EQ(a->size, b->size) << a->key;
        EXPECT_EQ(a->flags, b->flags) << a->key;
        // An inline pair keeps its scalar in the pointer field, so the fields are compared
        // directly. Other values live at different addresses in the two maps and are compared by
        // their bytes.
        if ((a->flags & HF_PAIR_INLINE) != 0) {
            EXPECT_EQ(a->value, b->value) << a->key;
        } else {
            EXPECT_EQ(memcmp(a->value, b->value, a->size), 0) << a->key;
        }
    }
    int32_t i = 0;
    EXPECT_TRUE(hf_map_fetch_int32(loaded.get(), "int", &i));
    EXPECT_EQ(i, -7);
    EXPECT_EQ(text_of(loaded.get(), long_key.c_str()), long_value);
    // The loaded map is an ordinary one: it takes stores and grows.
    for (int n = 0; n < 200; ++n) {
        ASSERT_TRUE(store_text(loaded.get(), ("more" + std::to_string(n)).c_str(), "x"));
    }
}

TEST_F(MapFile, ShortPointerValuesAreSavedByWhatTheyPointTo) {
    Map m = make_map();
    static char shared[] = "hi!";
    // The 4 bytes of "hi!" would fit into a pointer field. Only the pair's flags tell that the
    // field is an address, so saving must go by the flags and not by the size.
    ASSERT_TRUE(hf_map_store_ex(m.get(), "shared", shared, 4, false, nullptr));
    // free is accepted as a free function when saving, unlike counting_free in SaveRefusals.
    ASSERT_TRUE(hf_map_store_ex(m.get(), "adopted", strdup("ok"), 3, false, free));
    ASSERT_TRUE(hf_map_save(m.get(), path.c_str(), true));
    Map loaded(hf_map_load(path.c_str()));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(text_of(loaded.get(), "shared"), "hi!");
    EXPECT_EQ(text_of(loaded.get(), "adopted"), "ok");
}

// A text value stored without its terminator loads as a string that ends where the value ends
// (readers such as the mail composer's dump print values with "%s").
TEST_F(MapFile, ValuesWithoutTerminatorLoadTerminated) {
    for (const size_t length : {size_t{9}, size_t{40}, size_t{4096}}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'v');
        Map m = make_map();
        // Passes size() without the extra byte, so the stored value has no terminator of its own.
        ASSERT_TRUE(hf_map_store_ex(m.get(), "bare", text.data(), text.size(), true, nullptr));
        ASSERT_TRUE(hf_map_save(m.get(), path.c_str(), true));
        Map loaded(hf_map_load(path.c_str()));
        ASSERT_TRUE(loaded);
        void *value = nullptr;
        ASSERT_TRUE(hf_map_fetch(loaded.get(), "bare", &value));
        // Building a string from a char pointer reads up to the first zero byte, so equality shows
        // that the loader put one directly after the value.
        EXPECT_EQ(std::string(static_cast<const char *>(value)), text);
        hf_hashmap *again = hf_map_copy_ex(loaded.get(), 0, 0);  // the size is the saved one
        // Saving a copy of the loaded map shows whether the added terminator leaked into the size;
        // if it did, the file would grow by a byte with each round.
        ASSERT_TRUE(hf_map_save(again, path.c_str(), true));
        hf_map_destroy(again);
        Map reloaded(hf_map_load(path.c_str()));
        ASSERT_TRUE(hf_map_fetch(reloaded.get(), "bare", &value));
        EXPECT_EQ(std::string(static_cast<const char *>(value)), text);
        // Header, record fields, the 4 characters of "bare" and the value: 61 bytes for length 9.
        // A counted terminator would make it 62.
        EXPECT_EQ(qvtest::read_file(path).size(), 28u + 20u + 4u + length);
    }
}

TEST_F(MapFile, SaveRefusals) {
    LogCapture log;
    Map m = golden_map();
    qvtest::write_file(path, "old");
    // With false as the last argument an existing file is left alone, and the refusal is not
    // logged.
    EXPECT_FALSE(hf_map_save(m.get(), path.c_str(), false));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(qvtest::read_file(path), "old");

    Map complex = make_map();
    ASSERT_TRUE(hf_map_store_ex(complex.get(), "k", strdup("v"), 2, false, counting_free));
    // A custom free function cannot be expressed in a file, so the map is refused. This has to
    // happen before the target is touched, as its old content is checked next.
    EXPECT_FALSE(hf_map_save(complex.get(), path.c_str(), true));
    EXPECT_TRUE(log.contains("Cannot save complex maps!"));
    EXPECT_EQ(qvtest::read_file(path), "old");

    EXPECT_FALSE(hf_map_save(nullptr, path.c_str(), true));
    EXPECT_FALSE(hf_map_save(m.get(), nullptr, true));
    EXPECT_TRUE(log.contains(kEinval));
}

TEST_F(MapFile, SaveReplacesTheFileByRenameWithItsMode) {
    qvtest::write_file(path, "old");
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // The mask belongs to the whole process. A mode of 0666 cut by 027 gives the 0640 expected
    // below.
    const mode_t old_mask = umask(027);
    Map m = golden_map();
    // The result is kept in a variable so that the mask is restored before the assertion can leave
    // the test.
    const bool saved = hf_map_save(m.get(), path.c_str(), true);
    umask(old_mask);
    ASSERT_TRUE(saved);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // Different inodes show that a new file took over the name. Rewriting the old file in place
    // would have kept the number and exposed half-written content to readers.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(qvtest::read_file(path), kGoldenFile);
    // Nothing else is left in the directory.
    EXPECT_EQ(system(("test $(ls -A " + dir + " | wc -l) -eq 1").c_str()), 0);
}

TEST_F(MapFile, LoadOfWhatIsNotAMapFile) {
    LogCapture log;
    EXPECT_EQ(hf_map_load((dir + "/missing").c_str()), nullptr);
    EXPECT_EQ(hf_map_load(dir.c_str()), nullptr);
    // A missing file or a directory gives null without an entry at level 3, while a null path is
    // reported as an invalid argument.
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
    EXPECT_EQ(hf_map_load(nullptr), nullptr);
    EXPECT_TRUE(log.contains(kEinval));

    // A map saved without slots loads as an empty map.
    hf_hashmap bare{};
    // `bare` lives on the stack, so it is only saved and not passed to hf_map_destroy.
    ASSERT_TRUE(hf_map_save(&bare, path.c_str(), true));
    Map loaded(hf_map_load(path.c_str()));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(hf_map_count(loaded.get()), 0u);
    // The loaded map has no slots and must allocate them at its first store, like a newly created
    // one.
    EXPECT_TRUE(store_text(loaded.get(), "a", "1"));
}

// Overwrites four bytes, lowest first, as the map file stores its numbers: 66 becomes 42 00 00 00
// in hexadecimal. The string is not enlarged, so offset + 3 must lie inside it.
void put32(std::string &file, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) file[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST_F(MapFile, DamagedFilesAreRefused) {
    // Offsets in the golden file: header fields at 0..24; the record of slot 0 at 28 (key at
    // 48); the record of slot 39 at 54 (key at 74).
    struct Case {
        const char *name;
        // Each case changes a fresh copy of the golden file and spoils as little as possible, so
        // that one particular check has to catch it.
        void (*damage)(std::string &);
    };
    const Case cases[] = {
        {"map size not buckets times size", [](std::string &f) { put32(f, 12, 66); }},
        {"more pairs than slots", [](std::string &f) {
             // A single slot is consistent in itself, 1 * 1 = 1, so the product check passes and
             // the two pairs in the header are what is wrong.
             put32(f, 4, 1); put32(f, 8, 1); put32(f, 12, 1);
         }},
        {"huge dimensions in a small file", [](std::string &f) {
             // 65521 squared is 4293001441, which still fits in 32 bits, so the product check
             // cannot catch it. The loader has to refuse it without relying on a slot table of
             // that size.
             put32(f, 4, 65521); put32(f, 8, 65521); put32(f, 12, 65521u * 65521u);
         }},
        {"more pairs than records", [](std::string &f) { put32(f, 16, 3); }},
        {"fewer pairs than records", [](std::string &f) { put32(f, 16, 1); }},
        {"pair count beyond the file", [](std::string &f) { put32(f, 16, 0xffffffff); }},
        {"slot index out of range", [](std::string &f) { put32(f, 54, 65); }},
        {"slot index repeated", [](std::string &f) { put32(f, 54, 0); }},
        {"next index out of range", [](std::string &f) { put32(f, 58, 1000); }},
        {"next index to an empty slot", [](std::string &f) { put32(f, 58, 5); }},
        {"first index to an empty slot", [](std::string &f) { put32(f, 20, 38); }},
        {"last index to an empty slot", [](std::string &f) { put32(f, 24, 1); }},
        {"order chain with a cycle", [](std::string &f) {
             // Slot 39 leads to 0 and 0 back to 39. The last index moves to slot 64 so that slot 0
             // no longer ends the chain; following it without a limit would loop.
             put32(f, 32, 39); put32(f, 24, 64);
         }},
        {"first equals last with two pairs", [](std::string &f) { put32(f, 24, 39); }},
        {"key length past the end", [](std::string &f) { put32(f, 66, 0xfffffff0); }},
        {"value length past the end", [](std::string &f) { put32(f, 70, 0x7fffffff); }},
        {"key in the wrong bucket", [](std::string &f) { f[74] = 'b'; }},
        {"key with a zero byte", [](std::string &f) { f[49] = '\0'; }},
        {"bytes after the last record", [](std::string &f) { f += "x"; }},
        {"short header", [](std::string &f) { f.resize(27); }},
    };
    for (const Case &c : cases) {
        std::string file = kGoldenFile;
        c.damage(file);
        qvtest::write_file(path, file);
        LogCapture log;
        hf_hashmap *m = hf_map_load(path.c_str());
        EXPECT_EQ(m, nullptr) << c.name;
        // Damage must be logged, in contrast to a file that is merely missing.
        EXPECT_FALSE(log.at(3).empty()) << c.name;
        // The pointer is expected to be null, so destroy has to accept that. If a damaged file did
        // load, this releases the map.
        hf_map_destroy(m);
    }

    // Cut at every byte.
    for (size_t cut = 0; cut < kGoldenFile.size(); ++cut) {
        // Covers the empty file and, at 28 bytes, a complete header that promises two pairs with
        // no record following.
        qvtest::write_file(path, kGoldenFile.substr(0, cut));
        LogCapture log;
        hf_hashmap *m = hf_map_load(path.c_str());
        EXPECT_EQ(m, nullptr) << cut;
        hf_map_destroy(m);
    }
}

TEST_F(MapFile, RepeatedKeysAndTheStaticBitAreNotTrusted) {
    // Two records of the same key in its bucket.
    std::string twice = kGoldenFile.substr(0, 28);
    // The header now names two pairs, starting at slot 0 and ending at slot 1. Both slots are in
    // bucket 0, where "ab" belongs, so the bucket check passes and only the repeated key is left
    // to object to.
    put32(twice, 16, 2);
    put32(twice, 20, 0);
    put32(twice, 24, 1);
    const std::string record_ab = kGoldenFile.substr(28, 26);
    std::string second = record_ab;
    // The second record is the same pair placed in slot 1; the first one gets next index 1, which
    // makes the chain 0, 1 complete.
    put32(second, 0, 1);
    put32(twice, 0, 0);
    std::string first = record_ab;
    put32(first, 4, 1);
    twice += first + second;
    qvtest::write_file(path, twice);
    {
        LogCapture log;
        EXPECT_EQ(hf_map_load(path.c_str()), nullptr);
        // The message is checked because many other faults would also give null.
        EXPECT_TRUE(log.contains("key repeated")) << log.dump();
    }

    std::string flagged = kGoldenFile;
    // The bit is set in the file but must be gone after loading, or the remove below would be
    // refused as a change to a static map.
    put32(flagged, 0, MAP_FLAG_STATIC);
    qvtest::write_file(path, flagged);
    Map m(hf_map_load(path.c_str()));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->flags & MAP_FLAG_STATIC, 0u);
    EXPECT_TRUE(hf_map_remove(m.get(), "a"));
    EXPECT_EQ(text_of(m.get(), "ab"), "xyz");
}

// ---------------------------------------------------------------------------------------------
// Control files

class ControlFile : public testing::Test {
protected:
    TempRoot root;
    std::string path = root.path("/etc/quorvane/control/settings");

    // Writes `content` to the settings file and parses it. As the tests below expect, the result
    // is 1 with a map in *m, 0 for an empty file and -1 for a refusal; a `max` of 0 sets no limit.
    int load(const std::string &content, hf_hashmap **m, uint32_t max = 0, char sep = '=') {
        root.write("/etc/quorvane/control/settings", content);
        return hf_map_load_control_file(path.c_str(), max, sep, m);
    }
};

TEST_F(ControlFile, KeysValuesCommentsAndLimits) {
    hf_hashmap *raw = nullptr;
    // Spaces around key and value and the trailing remark are dropped, and the last line counts
    // without a newline.
    ASSERT_EQ(load("a  =  1   # the first\nb=2", &raw), 1);
    // The parser hands the map over, so it is wrapped at once to be released on any exit from the
    // test.
    Map m(raw);
    EXPECT_EQ(keys_forward(m.get()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(text_of(m.get(), "a"), "1");
    EXPECT_EQ(text_of(m.get(), "b"), "2");
    void *value = nullptr;
    ASSERT_TRUE(hf_map_fetch(m.get(), "a", &value));
    // "1" and its terminator: the trimmed value is stored as a string, without the padding or the
    // remark.
    EXPECT_EQ(m->first->size, 2u);

    raw = nullptr;
    // The carriage return and the spaces are stripped, and only the first separator splits the
    // line, so the second value keeps its colon. The limit of 2 ends the reading before k3 and
    // still counts as success.
    ASSERT_EQ(load("k1:v1\r\nk2: v:2 \nk3:v3\n", &raw, 2, ':'), 1);
    Map limited(raw);
    EXPECT_EQ(keys_forward(limited.get()), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(text_of(limited.get(), "k2"), "v:2");

    raw = nullptr;
    EXPECT_EQ(load("", &raw), 0);
    EXPECT_EQ(raw, nullptr);
}

TEST_F(ControlFile, Refusals) {
    struct Case {
        const char *content;
        const char *message;
    };
    // The two syntax messages differ by one letter: "file" when the bad line is the last one,
    // "files" when more lines follow. Neither contains the other, so a mix-up fails. Blank lines
    // and lines that hold only a remark are errors here, and so is a repeated key.
    const Case cases[] = {
        {"a=1\n\nb=2\n", "Invalid syntax in control files: ["},
        {"a=1\n\n", "Invalid syntax in control file: ["},
        {"a=1\nb\n", "Invalid syntax in control file: ["},
        {"a=1\nb\nc=3\n", "Invalid syntax in control files: ["},
        {"# comment\na=1\n", "Invalid syntax in control files: ["},
        {"a=1\n# comment\nb=2\n", "Invalid syntax in control files: ["},
        {"a=1\na=2\n", "Failed to store key/value in map"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        hf_hashmap *m = nullptr;
        EXPECT_EQ(load(c.content, &m), -1) << c.content;
        // A failure leaves the caller's pointer null even when earlier lines were valid, so there
        // is nothing for the caller to release.
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(c.message)) << c.content << "\n" << log.dump();
    }
    LogCapture log;
    hf_hashmap *m = nullptr;
    // Three refusals that do not depend on content: a directory in place of a file, a zero
    // separator and no place for the result.
    EXPECT_EQ(hf_map_load_control_file(root.dir().c_str(), 0, '=', &m), -1);
    EXPECT_EQ(hf_map_load_control_file(path.c_str(), 0, '\0', &m), -1);
    EXPECT_EQ(hf_map_load_control_file(path.c_str(), 0, '=', nullptr), -1);
    EXPECT_TRUE(log.contains(kEinval));
}

}  // namespace
