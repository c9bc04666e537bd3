// The key/value store the rate limiter and the rule-hit store use, fetched at build time.
#include "library/hf_unqlite.h"

#include <gtest/gtest.h>

#include <string>

TEST(Unqlite, StoresAndFetchesAKeyInMemory) {
    unqlite *db = nullptr;
    ASSERT_EQ(unqlite_open(&db, ":mem:", UNQLITE_OPEN_IN_MEMORY), UNQLITE_OK);
    const std::string value = "42 hits";
    ASSERT_EQ(unqlite_kv_store(db, "rule", -1, value.data(), static_cast<unqlite_int64>(value.size())),
              UNQLITE_OK);
    char buffer[32] = {};
    unqlite_int64 length = sizeof buffer;
    ASSERT_EQ(unqlite_kv_fetch(db, "rule", -1, buffer, &length), UNQLITE_OK);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), value);
    EXPECT_EQ(unqlite_kv_fetch(db, "missing", -1, buffer, &length), UNQLITE_NOTFOUND);
    EXPECT_EQ(unqlite_close(db), UNQLITE_OK);
}
