/*
 * Looks addresses up in small country databases and checks both the answer and the error lines
 * logged on the way. The suite setup writes the databases once under a shared temporary root, and
 * the tests read them through a helper that turns the returned C string into a std::string. A
 * table covers ordinary lookups, where "**" is the answer for an address without a usable country.
 * The other tests cover refused arguments, which give a null pointer, and a database replaced
 * between two calls.
 */
#include "common/hf_geoip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/mmdb_writer.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::CountryNetwork;
using qvtest::IsoCodeType;
using qvtest::LogCapture;
using qvtest::TempRoot;

// The code as a string, or "NULL".
std::string country(const std::string &database, const char *ip) {
    char *code = hf_get_country_code(database.c_str(), ip);
    std::string out = code != nullptr ? code : "NULL";
    // The caller owns the returned string, so it is copied before this; freeing a null pointer
    // does nothing.
    free(code);
    return out;
}

class CountryLookup : public testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempRoot;
        root_->mkdirs("/etc/quorvane/db");
        qvtest::write_country_db(root_->path(HF_GEOIP_DATABASE),
                                 {{"192.0.2.0/24", "DE"},
                                  {"198.51.100.0/24", std::nullopt},
                                  {"81.2.69.0/24", "GB"},
                                  {"2001:db8::/32", "JP"}});
        // Stores iso_code as a number, so the lookup finds the entry but not a value of the
        // expected type.
        qvtest::write_country_db(root_->path("/wrong-type.mmdb"), {{"192.0.2.0/24", "276"}},
                                 IsoCodeType::kUint32);
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    static TempRoot *root_;
    // Set anew for each test object, which is built after SetUpTestSuite has created the root.
    const std::string db = root_->path(HF_GEOIP_DATABASE);
};

TempRoot *CountryLookup::root_ = nullptr;

TEST_F(CountryLookup, Answers) {
    struct Case {
        const char *name;
        std::string database;
        const char *ip;
        const char *code;
        std::string error;  // logged by __hf_get_country_code; empty: no error line
    };
    const std::string missing = root_->path("/missing.mmdb");
    const std::string damaged = root_->write("/damaged.mmdb", std::string(4096, 'x'));
    const std::string wrong_type = root_->path("/wrong-type.mmdb");
    const std::string no_value = "Failed to retrieve value from lookup in MMDB";
    const std::string no_entry = "Failed to lookup ip string in MMDB";
    const Case cases[] = {
        {"country", db, "192.0.2.77", "DE", ""},
        {"another country", db, "81.2.69.160", "GB", ""},
        {"IPv6", db, "2001:db8::1", "JP", ""},
        {"continent only", db, "198.51.100.9", "**", no_value},
        {"iso_code of the wrong type", wrong_type, "192.0.2.1", "**", no_value},
        {"no entry", db, "203.0.113.5", "**", no_entry},
        {"not an address", db, "mail.example.com", "**", no_entry},
        {"missing database", missing, "192.0.2.77", "**", "Failed to open MMDB [" + missing + "]"},
        {"damaged database", damaged, "192.0.2.77", "**", "Failed to open MMDB [" + damaged + "]"},
        {"private address, missing database", missing, "10.1.2.3", "**", ""},
        {"loopback", db, "127.0.0.1", "**", ""},
        {"IPv6 link-local", db, "fe80::1", "**", ""},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(country(c.database, c.ip), c.code) << c.name;
        if (c.error.empty()) {
            // A private address gives "**" without an error line even when the database is
            // missing, so a failed open must not be reported for it.
            EXPECT_TRUE(log.at(3).empty()) << c.name << "\n" << log.dump();
        } else {
            EXPECT_TRUE(log.contains("ERROR __hf_get_country_code(): " + c.error))
                << c.name << "\n" << log.dump();
        }
    }
}

TEST_F(CountryLookup, BadArguments) {
    LogCapture log;
    EXPECT_EQ(country(db, nullptr), "NULL");
    EXPECT_EQ(country(db, ""), "NULL");
    EXPECT_EQ(country("", "192.0.2.1"), "NULL");
    EXPECT_EQ(hf_get_country_code(nullptr, "192.0.2.1"), nullptr);
    // Four refused calls, one error line each.
    EXPECT_EQ(log.at(3).size(), 4u);
    EXPECT_TRUE(log.contains("ERROR hf_get_country_code(): Invalid argument"));
}

TEST_F(CountryLookup, AReplacedDatabaseIsUsedAtTheNextCall) {
    const std::string path = root_->path("/replaced.mmdb");
    qvtest::write_country_db(path, {{"192.0.2.0/24", "DE"}});
    EXPECT_EQ(country(path, "192.0.2.1"), "DE");
    const std::string next = root_->path("/replaced.mmdb.new");
    qvtest::write_country_db(next, {{"192.0.2.0/24", "FR"}});
    // The rename puts a different file under the same path. An answer kept from the first call, or
    // from a handle still open on the old file, would be "DE" again.
    ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
    EXPECT_EQ(country(path, "192.0.2.1"), "FR");
}

}  // namespace
