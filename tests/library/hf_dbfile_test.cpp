/*
 * Exercises the hf_dbf handle around a Berkeley DB file, from hf_dbf_init through open, reads,
 * writes and walks to hf_dbf_destroy. Options such as flags and dup are set on the handle between
 * init and open, since the open is what uses them. The DbFile tests start with a freshly created,
 * open database, while the DbFileHandle tests manage their own handle to try failed opens, damaged
 * files and handles that were never opened. Some checks go to handle->db directly, to see the
 * stored bytes and records without the wrapper.
 */
#include "library/hf_dbfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// Fixture that creates a new database file for each test. TearDown destroys the handle before the
// members go, so the database is closed while its directory still exists. A test may close or
// replace the handle, as long as what it leaves in it can be destroyed.
class DbFile : public testing::Test {
protected:
    void SetUp() override {
        handle = hf_dbf_init(path.c_str());
        ASSERT_NE(handle, nullptr);
        // Without DB_CREATE the open would fail, because the file does not exist yet.
        handle->flags = DB_CREATE;
        ASSERT_TRUE(hf_dbf_open(handle)) << log.dump();
    }
    void TearDown() override { hf_dbf_destroy(&handle); }

    // What a reader that does not go through the handle finds under exactly these key bytes.
    bool raw_lookup(const void *key, u_int32_t size) {
        // Berkeley DB expects unused DBT fields to be zero, hence the braces. The cast below is
        // needed because DBT holds a non-const pointer; the key is only read.
        DBT k{}, v{};
        k.data = const_cast<void *>(key);
        k.size = size;
        return handle->db->get(handle->db, nullptr, &k, &v, 0) == 0;
    }

    TempRoot root;
    LogCapture log;
    // Built from root, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    std::string path = root.path("/domain_list.db");
    hf_dbf *handle = nullptr;
};

TEST_F(DbFile, StoresKeysWithTheirTerminatorAndHandsBackExactValues) {
    // The length counts the terminator: "/home/user1" has 11 characters, so 12 bytes are stored
    // and the same 12 are expected back.
    ASSERT_TRUE(hf_dbf_put(handle, "example.com", "/home/user1", 12, false));
    EXPECT_TRUE(raw_lookup("example.com", 12));
    // The key has 11 characters and is stored as 12 bytes. A reader that leaves out the terminator
    // does not find the record.
    EXPECT_FALSE(raw_lookup("example.com", 11));

    char *value = static_cast<char *>(malloc(4));  // an earlier buffer is replaced and freed
    int32_t length = -1;
    ASSERT_TRUE(hf_dbf_get(handle, "example.com", &value, &length));
    EXPECT_EQ(length, 12);
    EXPECT_EQ(std::string(value, 12), std::string("/home/user1", 12));
    free(value);

    // Bytes stored without a terminator still come back as a terminated string.
    ASSERT_TRUE(hf_dbf_put(handle, "raw", "abc", 3, false));
    value = nullptr;
    ASSERT_TRUE(hf_dbf_get(handle, "raw", &value, &length));
    // The terminator added for the caller is not counted, so the length still tells how many bytes
    // are in the file.
    EXPECT_EQ(length, 3);
    EXPECT_STREQ(value, "abc");
    free(value);
}

TEST_F(DbFile, KeysCompareByteForByte) {
    ASSERT_TRUE(hf_dbf_put(handle, "Example.com", "x", 2, false));
    EXPECT_TRUE(hf_dbf_exists(handle, "Example.com"));
    EXPECT_FALSE(hf_dbf_exists(handle, "example.com"));
    // A key that is merely the beginning of a stored one does not match either.
    EXPECT_FALSE(hf_dbf_exists(handle, "Example.co"));
    EXPECT_TRUE(log.contains("entry not found example.com")) << log.dump();
}

TEST_F(DbFile, ReplacesValuesAndHonoursMustExist) {
    // The last argument demands that the key is already there. The refused call must not leave a
    // record behind, which the exists check below confirms.
    EXPECT_FALSE(hf_dbf_put(handle, "new.example", "v1", 3, true));
    EXPECT_TRUE(log.contains("must exist flag set and key does not exist"));
    EXPECT_FALSE(hf_dbf_exists(handle, "new.example"));

    ASSERT_TRUE(hf_dbf_put(handle, "new.example", "v1", 3, false));
    ASSERT_TRUE(hf_dbf_put(handle, "new.example", "second", 7, true));
    char *value = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(hf_dbf_get(handle, "new.example", &value, &length));
    EXPECT_STREQ(value, "second");
    EXPECT_EQ(length, 7);
    free(value);
}

TEST_F(DbFile, RemovesPresentAndMissingKeys) {
    ASSERT_TRUE(hf_dbf_put(handle, "gone.example", "v", 2, false));
    EXPECT_TRUE(hf_dbf_remove(handle, "gone.example"));
    EXPECT_TRUE(log.contains("entry removed"));
    EXPECT_FALSE(hf_dbf_exists(handle, "gone.example"));
    // Removing a key that is not there counts as success, since the result the caller wanted
    // already holds.
    EXPECT_TRUE(hf_dbf_remove(handle, "never.example"));
    EXPECT_TRUE(log.contains("key doesn't exist - returning true"));
}

TEST_F(DbFile, ReopensAndKeepsDataAcrossClose) {
    ASSERT_TRUE(hf_dbf_put(handle, "kept.example", "v", 2, false));
    ASSERT_TRUE(hf_dbf_open(handle));  // already open: closed and opened again
    EXPECT_TRUE(log.contains("closing already open connection"));
    EXPECT_TRUE(hf_dbf_exists(handle, "kept.example"));

    EXPECT_TRUE(hf_dbf_close(handle));
    EXPECT_FALSE(hf_dbf_is_open(handle));
    EXPECT_EQ(handle->db, nullptr);
    EXPECT_TRUE(hf_dbf_close(handle));  // closing a closed handle is fine

    // New flags take effect at the next open, so they are changed while the handle is closed.
    handle->flags = DB_RDONLY;
    ASSERT_TRUE(hf_dbf_open(handle));
    EXPECT_TRUE(hf_dbf_exists(handle, "kept.example"));
    EXPECT_FALSE(hf_dbf_put(handle, "other.example", "v", 2, false));  // read-only
    EXPECT_FALSE(log.at(3).empty());
}

TEST_F(DbFile, DuplicateKeysWhenAsked) {
    // Support for duplicates is fixed when a database is created, so the fixture's file cannot be
    // used and a second one is made. TearDown destroys the new handle.
    hf_dbf_destroy(&handle);
    handle = hf_dbf_init(root.path("/dup.db").c_str());
    handle->flags = DB_CREATE;
    handle->dup = true;
    ASSERT_TRUE(hf_dbf_open(handle));
    ASSERT_TRUE(hf_dbf_put(handle, "k", "one", 4, false));
    ASSERT_TRUE(hf_dbf_put(handle, "k", "two", 4, false));
    // hf_dbf_get hands back one value per key, so the records are counted with a cursor. Without
    // dup the second put would have replaced "one" and the count would be 1.
    DBC *cursor = nullptr;
    ASSERT_EQ(handle->db->cursor(handle->db, nullptr, &cursor, 0), 0);
    DBT k{}, v{};
    int count = 0;
    while (cursor->get(cursor, &k, &v, DB_NEXT) == 0) ++count;
    // The cursor must be closed before TearDown closes the database it belongs to.
    cursor->close(cursor);
    EXPECT_EQ(count, 2);
}

TEST_F(DbFile, WalksEveryRecordInKeyOrderUntilTheVisitorStops) {
    // Stored as b, a, c and expected as a, b, c: the order comes from the sorted B-tree and not
    // from the order of insertion.
    ASSERT_TRUE(hf_dbf_put(handle, "b.example", "/home/b", 8, false));
    ASSERT_TRUE(hf_dbf_put(handle, "a.example", "/home/a", 8, false));
    ASSERT_TRUE(hf_dbf_put(handle, "c.example", "raw", 3, false));
    using Record = std::pair<std::string, std::string>;
    std::vector<Record> seen;
    ASSERT_TRUE(hf_dbf_walk(handle, [&](std::string_view key, std::string_view value) {
        seen.emplace_back(key, value);
        return true;
    }));
    // The explicit lengths keep the terminators, which a plain literal would lose: "a.example" is
    // 9 characters plus one, "/home/a" 7 plus one. "raw" was stored as 3 bytes and comes back
    // without one.
    const std::vector<Record> all = {{std::string("a.example\0", 10), std::string("/home/a\0", 8)},
                                     {std::string("b.example\0", 10), std::string("/home/b\0", 8)},
                                     {std::string("c.example\0", 10), "raw"}};
    EXPECT_EQ(seen, all);

    seen.clear();
    ASSERT_TRUE(hf_dbf_walk(handle, [&](std::string_view key, std::string_view value) {
        seen.emplace_back(key, value);
        // False after the second record ends the walk early, yet the walk still returns true:
        // being stopped by the visitor is not an error.
        return seen.size() < 2;
    }));
    EXPECT_EQ(seen, std::vector<Record>(all.begin(), all.begin() + 2));

    hf_dbf_close(handle);
    EXPECT_FALSE(hf_dbf_walk(handle, [](std::string_view, std::string_view) { return true; }));
    EXPECT_TRUE(log.contains("ERROR hf_dbf_walk(): Invalid argument")) << log.dump();
}

// A file damaged part of the way opens, but a walk that cannot read on fails: it never passes
// for the whole content.
TEST(DbFileHandle, AWalkThatCannotReadOnFails) {
    TempRoot root;
    const std::string path = root.path("/damaged.db");
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < 2000; ++i) {
        records.emplace_back("d" + std::to_string(i) + ".example", "/home/u" + std::to_string(i));
    }
    qvtest::write_damaged_db(path, records);
    hf_dbf *handle = hf_dbf_init(path.c_str());
    ASSERT_NE(handle, nullptr);
    handle->flags = DB_RDONLY;
    LogCapture log;
    ASSERT_TRUE(hf_dbf_open(handle)) << log.dump();
    size_t seen = 0;
    // Cleared first, so a value other than 0 afterwards was set during the walk.
    errno = 0;
    EXPECT_FALSE(hf_dbf_walk(handle, [&](std::string_view, std::string_view) {
        ++seen;
        return true;
    }));
    EXPECT_NE(errno, 0);
    // How many records come before the damage is left open; what matters is that the visitor did
    // not get all 2000 and that the walk returned false.
    EXPECT_LT(seen, records.size());
    // The capture began before the open, so this also shows that opening the damaged file reported
    // no error of its own.
    EXPECT_EQ(log.at(3).size(), 1u) << log.dump();
    hf_dbf_destroy(&handle);
}

TEST(DbFileHandle, FailedOpenLeavesItClosed) {
    TempRoot root;
    LogCapture log;
    hf_dbf *handle = hf_dbf_init(root.path("/missing.db").c_str());
    ASSERT_NE(handle, nullptr);
    // B-tree is the type a new handle starts with, and the sorted walk relies on it.
    EXPECT_EQ(handle->type, DB_BTREE);
    handle->flags = DB_RDONLY;
    EXPECT_FALSE(hf_dbf_open(handle));
    EXPECT_FALSE(hf_dbf_is_open(handle));
    EXPECT_TRUE(log.contains("2 No such file or directory")) << log.dump();
    hf_dbf_destroy(&handle);
    // Destroying sets the caller's pointer to null, which is why a second call on the same
    // variable, like a call with no variable at all, has nothing to do.
    EXPECT_EQ(handle, nullptr);
    hf_dbf_destroy(&handle);
    hf_dbf_destroy(nullptr);
}

TEST(DbFileHandle, RefusesBadArgumentsAndNeverOpenedHandles) {
    LogCapture log;
    EXPECT_EQ(hf_dbf_init(nullptr), nullptr);
    EXPECT_EQ(hf_dbf_init(""), nullptr);
    EXPECT_FALSE(hf_dbf_open(nullptr));

    // hf_dbf_init only prepares the handle and does not need the file, so it succeeds even for
    // this path.
    hf_dbf *handle = hf_dbf_init("/nonexistent/never-opened.db");
    ASSERT_NE(handle, nullptr);
    char *value = nullptr;
    int32_t length = 0;
    // Wrapped in functions so that each call runs inside the loop, after the log has been cleared,
    // and has to produce its own error.
    const std::function<bool()> operations[] = {
        [&] { return hf_dbf_get(handle, "k", &value, &length); },
        [&] { return hf_dbf_exists(handle, "k"); },
        [&] { return hf_dbf_put(handle, "k", "v", 2, false); },
        [&] { return hf_dbf_put(handle, "k", "v", 2, true); },
        [&] { return hf_dbf_remove(handle, "k"); },
    };
    for (const auto &operation : operations) {
        log.clear();
        EXPECT_FALSE(operation());
        EXPECT_TRUE(log.contains("ERROR") && log.contains(strerror(EINVAL))) << log.dump();
    }
    // The refused get left the pointer alone, so there is nothing to free.
    EXPECT_EQ(value, nullptr);
    hf_dbf_destroy(&handle);
}

TEST_F(DbFile, RefusesBadKeysAndValues) {
    char *value = nullptr;
    int32_t length = 0;
    // The handle is open here, so the refusals come from the arguments alone. Looking for the
    // EINVAL text also tells them apart from "k" simply not being found.
    const std::function<bool()> operations[] = {
        [&] { return hf_dbf_get(handle, "", &value, &length); },
        [&] { return hf_dbf_get(handle, nullptr, &value, &length); },
        [&] { return hf_dbf_get(handle, "k", nullptr, &length); },
        [&] { return hf_dbf_get(handle, "k", &value, nullptr); },
        [&] { return hf_dbf_put(handle, "", "v", 2, false); },
        [&] { return hf_dbf_put(handle, "k", nullptr, 2, false); },
        [&] { return hf_dbf_put(handle, "k", "v", 0, false); },
        [&] { return hf_dbf_remove(handle, ""); },
    };
    for (const auto &operation : operations) {
        log.clear();
        EXPECT_FALSE(operation());
        EXPECT_TRUE(log.contains(strerror(EINVAL))) << log.dump();
    }
}

}  // namespace
