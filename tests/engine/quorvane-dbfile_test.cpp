/*
 * Checks how a database name and open flags decide whether a handle is returned, by running
 * missing, created, reopened, non-regular and unnamed cases in turn against one temporary root and
 * one log capture.
 */
#include "engine/quorvane-dbfile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

TEST(DatabaseHandle, OpensExistingFilesAndCreatesOnlyWhenAsked) {
    TempRoot root;
    root.mkdirs("/etc/quorvane/db");
    const std::string path = root.path("/etc/quorvane/db/domain_list.db");
    LogCapture log;

    EXPECT_EQ(hf_get_db_handle("domain_list.db", 0), nullptr);
    EXPECT_EQ(hf_get_db_handle("domain_list.db", DB_RDONLY), nullptr);
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
    EXPECT_TRUE(log.contains("preparing to open " + path));
    struct stat st {};
    EXPECT_NE(stat(path.c_str(), &st), 0);

    // With a usual mask of 022, a file requested as 0666 would also end up 0644, so the mask is
    // cleared to let the mode check below see the requested bits.
    const mode_t old = umask(0);
    hf_dbf *handle = hf_get_db_handle("domain_list.db", DB_CREATE);
    umask(old);
    ASSERT_NE(handle, nullptr) << log.dump();
    EXPECT_TRUE(log.contains("dbfile open"));
    EXPECT_STREQ(handle->path, path.c_str());
    // The size 8 is the seven characters of "/home/a" plus the terminating NUL.
    ASSERT_TRUE(hf_dbf_put(handle, "example.com", "/home/a", 8, false));
    hf_dbf_destroy(&handle);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    handle = hf_get_db_handle("domain_list.db", DB_RDONLY);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(hf_dbf_exists(handle, "example.com"));
    EXPECT_FALSE(hf_dbf_put(handle, "other.com", "/home/b", 8, false));  // read-only
    hf_dbf_destroy(&handle);

    // Something other than a regular file is not opened without DB_CREATE.
    root.mkdirs("/etc/quorvane/db/dir.db");
    EXPECT_EQ(hf_get_db_handle("dir.db", 0), nullptr);

    // Emptied so that the count of two below covers just these two calls, one error for each.
    log.clear();
    EXPECT_EQ(hf_get_db_handle("", DB_CREATE), nullptr);
    EXPECT_EQ(hf_get_db_handle(nullptr, DB_CREATE), nullptr);
    EXPECT_EQ(log.at(3).size(), 2u);
    EXPECT_TRUE(log.contains("ERROR hf_get_db_handle(): Invalid argument"));
}

}  // namespace
