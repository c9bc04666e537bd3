/*
 * Exercises the range files that hold IPv4 address ranges with optional comments: the address
 * arithmetic, then adding, deleting, matching, printing and converting. Expected file contents are
 * built by helpers and compared byte for byte, so the on-disk format is pinned as well as the
 * behaviour. One fixture works on an administrator's directory by path; a second derives from it
 * and works on a user's directory through an open descriptor, keeping the administrator's file
 * beside it to show that it stays unchanged. Both run the same concurrency check, in which forked
 * writers and a reader share one file.
 */
#include "common/quorvane-iprange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/qv_list_reader.h"
#include "library/hf_fd.h"
#include "tests/support/hosting.h"
#include "tests/support/qv_test.h"
#include "tests/support/range_file.h"

namespace {

using qvtest::LogCapture;
using qvtest::RangeRecord;
using qvtest::TempRoot;
using qvtest::range_file_bytes;
using qvtest::range_file_header;
using qvtest::range_record_bytes;

// Returns the address in network byte order, as inet_pton stores it. Text that does not parse
// fails the test but still yields a value, because EXPECT does not stop the caller.
uint32_t addr(const char *text) {
    uint32_t a = 0;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a;
}

// Builds a record without checking it, so that tests can also make reversed or too wide ranges.
// The remaining fields are zeroed by the empty braces.
ipr_record range(const char *low, const char *high) {
    ipr_record r {};
    r.low = addr(low);
    r.high = addr(high);
    return r;
}

std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets the result be compared with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// Tells a file that was left alone from one replaced by a new file with equal contents. With lstat
// a symbolic link gives its own inode, not that of its target.
ino_t inode(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

std::string printed(const std::function<void()> &print) {
    testing::internal::CaptureStdout();
    print();
    return testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------------------------
// Addresses and ranges

TEST(RangeArithmetic, FullPath) {
    struct Case {
        const char *prefix;
        const char *file;
        const char *path;
        const char *error;
    };
    const Case cases[] = {
        {"/etc/quorvane", "ip_whitelist.range", "/etc/quorvane/ip_whitelist.range", nullptr},
        {"/etc/quorvane/", "ip_whitelist.range", "/etc/quorvane/ip_whitelist.range", nullptr},
        {"", "x", nullptr, "prefix argument is empty or NULL"},
        {nullptr, "x", nullptr, "prefix argument is empty or NULL"},
        {"/etc", "", nullptr, "file argument is empty or NULL"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        // The result is heap memory that the caller frees, or null on a refusal. EXPECT_STREQ
        // accepts null on both sides, so one check serves both outcomes. The table shows that a
        // slash is added between the parts only when the prefix lacks one.
        char *path = __gen_full_path(c.prefix, c.file);
        EXPECT_STREQ(path, c.path);
        if (c.error != nullptr) {
            EXPECT_TRUE(log.contains(c.error)) << log.dump();
        }
        free(path);
    }
}

TEST(RangeArithmetic, SaneIp) {
    struct Case {
        const char *ip;
        bool sane;
        int priority;  // of the line explaining a refusal
        const char *line;
    };
    const Case cases[] = {
        {"192.0.2.1", true, 0, nullptr},
        {"1.0.0.0", true, 0, nullptr},
        {"", false, 3, "IP address argument is empty or NULL"},
        {nullptr, false, 3, "IP address argument is empty or NULL"},
        {"0.0.0.0", false, 3, "This system does not support broadcast addresses [0.0.0.0]"},
        {"255.255.255.255", false, 3,
         "This system does not support broadcast addresses [255.255.255.255]"},
        {"2001:db8::1", false, 7,
         "Sorry but this system does not yet support IPv6 range checks for address [2001:db8::1]"},
        {"192.0.2", false, 7, "Invalid IP address argument [192.0.2]"},
        {"192.0.2.1 ", false, 7, "Invalid IP address argument [192.0.2.1 ]"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(__sane_ip(c.ip), c.sane) << (c.ip ? c.ip : "NULL");
        if (c.line != nullptr) {
            // The whole message must match at the stated priority. Empty input and the two
            // broadcast addresses are reported at 3, while IPv6 and malformed text are reported at
            // 7.
            const auto lines = log.messages(c.priority);
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << log.dump();
        }
    }
}

TEST(RangeArithmetic, GreaterOrEqualByLevel) {
    struct Case {
        const char *a;
        const char *b;
        int level;
        bool ge;
        const char *line;
    };
    const Case cases[] = {
        {"10.0.0.2", "10.0.0.1", 0, true, nullptr},
        {"10.0.0.1", "10.0.0.1", 3, true, nullptr},
        {"10.0.0.1", "10.0.0.2", 0, false, nullptr},
        // The first octet weighs most: 2.0.0.0 is above 1.255.255.255.
        {"2.0.0.0", "1.255.255.255", 0, true, nullptr},
        {"2.0.0.0", "1.255.255.255", 1, false, "not even part of the same /8 comparing 2, 1"},
        {"10.1.0.0", "10.0.255.255", 1, true, nullptr},
        {"10.1.0.0", "10.0.255.255", 2, false, "not even part of the same /16"},
        {"10.0.1.0", "10.0.0.255", 2, true, nullptr},
        {"10.0.1.0", "10.0.0.255", 3, false, "not even part of the same /24"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(qv_ip_ge(addr(c.a), addr(c.b), c.level), c.ge) << c.a << " >= " << c.b;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.dump();
        }
    }
}

TEST(RangeArithmetic, InRange) {
    struct Case {
        const char *address;
        const char *low;
        const char *high;
        bool in;
        const char *line;
    };
    const Case cases[] = {
        {"10.0.5.0", "10.0.5.0", "10.0.9.255", true, nullptr},
        {"10.0.9.255", "10.0.5.0", "10.0.9.255", true, nullptr},
        {"10.0.7.7", "10.0.5.0", "10.0.9.255", true, nullptr},
        {"10.0.4.255", "10.0.5.0", "10.0.9.255", false, "no match"},
        {"10.0.10.0", "10.0.5.0", "10.0.9.255", false, "no match"},
        {"10.1.7.7", "10.0.5.0", "10.0.9.255", false, "no match"},
        {"192.0.2.1", "192.0.2.1", "192.0.2.1", true, nullptr},
        {"0.0.0.0", "0.0.0.0", "0.0.255.255", false, "refusing to test 0.0.0.0 ip"},
        {"255.255.255.255", "255.255.0.0", "255.255.255.255", false,
         "refusing to test 255.255.255.255 ip"},
        {"10.0.7.0", "10.0.9.0", "10.0.5.0", false, "invalid range - returning false"},
        {"10.0.7.0", "10.0.5.0", "10.1.0.0", false, "invalid range - returning false"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        const ipr_record r = range(c.low, c.high);
        EXPECT_EQ(qv_ip_in_range(addr(c.address), &r), c.in)
            << c.address << " in " << c.low << "-" << c.high;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.dump();
        }
    }
    LogCapture log;
    EXPECT_FALSE(qv_valid_ip_range(nullptr));
    EXPECT_TRUE(log.contains("range is NULL, returning false"));
    // Validity is also checked on its own, without an address, for null and for a low end above
    // the high end.
    const ipr_record reversed = range("10.0.9.0", "10.0.5.0");
    EXPECT_FALSE(qv_valid_ip_range(&reversed));
    EXPECT_TRUE(log.contains("low range is greater than highrange - invalid range"));
}

TEST(RangeArithmetic, HeaderValidity) {
    LogCapture log;
    ipr_file_header h = {IPR_SIGNATURE, 2, {0, 0, 0}, 0};
    EXPECT_TRUE(ipr_valid_file_header(&h));
    // Version 1 counts as valid here because such files can still be read; the edit functions
    // refuse them separately.
    h.version = 1;
    EXPECT_TRUE(ipr_valid_file_header(&h));
    h.version = 3;
    EXPECT_FALSE(ipr_valid_file_header(&h));
    EXPECT_TRUE(log.contains("unsupported version"));
    // Flips a single bit of the signature and restores a supported version, so the signature alone
    // causes the refusal.
    h = {IPR_SIGNATURE ^ 1, 2, {0, 0, 0}, 0};
    EXPECT_FALSE(ipr_valid_file_header(&h));
    EXPECT_TRUE(log.contains("invalid signature"));
    EXPECT_FALSE(ipr_valid_file_header(nullptr));
    EXPECT_TRUE(log.contains("hdr argument is NULL - not valid"));
}

TEST(RangeArithmetic, BuiltinExemptNetworkIsTheBuildSetting) {
    // QV_EXEMPT_NETWORK is "a.b.c.0/24".
    const std::string network = QV_EXEMPT_NETWORK;
    // Converted to host order so that adding to the number moves through neighbouring addresses:
    // base + 1 is the next address.
    const uint32_t base = ntohl(addr(network.substr(0, network.find('/')).c_str()));
    auto text = [](uint64_t host) {
        const uint32_t n = htonl(static_cast<uint32_t>(host));
        char out[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &n, out, sizeof out);
        return std::string(out);
    };
    // The first, second and last address of the /24; the addresses just outside it on either side
    // follow below.
    for (uint64_t host : {uint64_t{base}, uint64_t{base} + 1, uint64_t{base} + 255}) {
        EXPECT_TRUE(is_builtin_exempt_ip(text(host).c_str())) << text(host);
    }
    // With a base of 0 there is no address before the network, and base - 1 would wrap to
    // 255.255.255.255.
    if (base > 0) {
        EXPECT_FALSE(is_builtin_exempt_ip(text(base - 1).c_str()));
    }
    EXPECT_FALSE(is_builtin_exempt_ip(text(uint64_t{base} + 256).c_str()));
    EXPECT_FALSE(is_builtin_exempt_ip("2001:db8::1"));
    // Holds only while the configured network does not cover 192.0.2.10.
    EXPECT_FALSE(is_builtin_exempt_ip("192.0.2.10"));
}

// ---------------------------------------------------------------------------------------------
// Range files at the administrator level (path forms)

class RangeFiles : public testing::Test {
protected:
    // Members are initialised in the order of declaration: the directory is made inside the root,
    // and the path is built from the directory, so these three lines must keep their order.
    TempRoot root;
    std::string dir = root.mkdirs("/etc/quorvane");
    std::string path = dir + "/ip_blacklist.range";
    const char *file = "ip_blacklist.range";

    void put(const std::string &bytes) { qvtest::write_file(path, bytes); }
    std::string bytes() const { return qvtest::read_file(path); }
    bool add(const char *low, const char *high, const char *comment = nullptr,
             const char **msg = nullptr) {
        // Receives the message when a test does not ask for it, so the function under test is
        // handed a valid pointer either way.
        const char *ignored = nullptr;
        return ipr_add_range_to_file(dir.c_str(), file, low, high, comment,
                                     msg != nullptr ? msg : &ignored);
    }
    // The file name comes first and the directory last here, unlike in the add and delete calls.
    bool match(const char *ip) { return file_contains_ip_range_match(file, ip, dir.c_str()); }
};

// The format is a 16-byte header followed by records of 264 bytes: two 4-byte addresses and 256
// bytes of comment. Two records therefore make 16 + 2 * 264 = 544 bytes, which later tests use to
// cut files at chosen places.
TEST_F(RangeFiles, AddWritesTheFormatByteForByte) {
    ASSERT_TRUE(add("192.0.2.0", "192.0.2.255"));
    ASSERT_TRUE(add("198.51.100.7", "198.51.100.9", "office"));
    EXPECT_EQ(bytes(), range_file_bytes({{"192.0.2.0", "192.0.2.255"},
                                         {"198.51.100.7", "198.51.100.9", "office"}}));
}

TEST_F(RangeFiles, AddRefusals) {
    ASSERT_TRUE(add("10.0.1.0", "10.0.1.9", "first"));
    struct Case {
        const char *low;
        const char *high;
        const char *comment;
        const char *message;
    };
    // The comment field has 256 bytes including the terminator, so 256 characters are one too
    // many; a comment of 255 is accepted in the next test.
    const std::string comment256(256, 'c');
    const Case cases[] = {
        {"10.0.5.0", "10.1.0.0", nullptr, "Invalid ip range to add"},
        {"10.0.9.0", "10.0.5.0", nullptr, "Invalid ip range to add"},
        {"10.0.0.1", "255.255.255.255", nullptr, "Invalid arguments to add"},
        {"0.0.0.0", "0.0.0.9", nullptr, "Invalid arguments to add"},
        {"2001:db8::1", "2001:db8::9", nullptr, "Invalid arguments to add"},
        {"10.0.1.0", "", nullptr, "Invalid arguments to add"},
        {"10.0.2.0", "10.0.2.9", comment256.c_str(), "Invalid arguments to add"},
        {"10.0.2.0", "10.0.2.9", "two\nlines", "Invalid arguments to add"},
        {"10.0.1.0", "10.0.1.9", nullptr, "Entry already exists"},
    };
    // Taken after the first add, so the comparison at the end shows that none of the refused calls
    // changed the stored entry or the header.
    const std::string before = bytes();
    for (const Case &c : cases) {
        const char *msg = nullptr;
        EXPECT_FALSE(add(c.low, c.high, c.comment, &msg)) << c.low << "-" << c.high;
        EXPECT_STREQ(msg, c.message) << c.low << "-" << c.high;
    }
    EXPECT_EQ(bytes(), before);
}

TEST_F(RangeFiles, CommentReplacesAndClears) {
    ASSERT_TRUE(add("10.0.1.0", "10.0.1.9", "old"));
    ASSERT_TRUE(add("10.0.2.0", "10.0.2.9"));
    // Adding a range that is already listed, this time with a comment, replaces the comment in its
    // place and does not append a second record. Without a comment the same call is refused as a
    // duplicate.
    ASSERT_TRUE(add("10.0.1.0", "10.0.1.9", "new"));
    const std::string comment255(255, 'k');
    ASSERT_TRUE(add("10.0.2.0", "10.0.2.9", comment255.c_str()));
    EXPECT_EQ(bytes(), range_file_bytes({{"10.0.1.0", "10.0.1.9", "new"},
                                         {"10.0.2.0", "10.0.2.9", comment255}}));
    // An empty comment clears it and keeps the range; a missing range is added with it.
    ASSERT_TRUE(add("10.0.1.0", "10.0.1.9", ""));
    ASSERT_TRUE(add("10.0.3.0", "10.0.3.9", "added"));
    EXPECT_EQ(bytes(), range_file_bytes({{"10.0.1.0", "10.0.1.9"},
                                         {"10.0.2.0", "10.0.2.9", comment255},
                                         {"10.0.3.0", "10.0.3.9", "added"}}));
}

// A file without a usable header is started again with the new range as its first record. This
// covers an empty file, one shorter than a header, one with a wrong signature and one with an
// unsupported version. A good header with missing record data is treated differently: the add is
// refused.
TEST_F(RangeFiles, AddStartsADamagedFileAfresh) {
    for (const std::string &damaged :
         {std::string(), std::string("short"), std::string(40, 'x'),
          range_file_header(7, 0) + range_record_bytes({"10.0.0.1", "10.0.0.2"})}) {
        put(damaged);
        ASSERT_TRUE(add("192.0.2.1", "192.0.2.2"));
        EXPECT_EQ(bytes(), range_file_bytes({{"192.0.2.1", "192.0.2.2"}}));
    }
}

TEST_F(RangeFiles, AppendGoesAfterTheCountedRecords) {
    // A record written by an add whose header write then failed: the file holds two records but
    // counts one. The next add takes the second place; the orphan never becomes a listing.
    put(range_file_bytes({{"10.0.1.0", "10.0.1.9"}, {"10.0.2.0", "10.0.2.9"}}, 2, 1));
    // The header counts one record, so the new one goes to offset 16 + 264 = 280 and overwrites
    // the uncounted one there. Appending at the end of the file instead would leave the orphan in
    // second place, and raising the count to 2 would make it a listing.
    ASSERT_TRUE(add("10.0.3.0", "10.0.3.9"));
    EXPECT_EQ(bytes(), range_file_bytes({{"10.0.1.0", "10.0.1.9"}, {"10.0.3.0", "10.0.3.9"}}));
    EXPECT_FALSE(match("10.0.2.5"));
    EXPECT_TRUE(match("10.0.3.5"));
}

TEST_F(RangeFiles, AddToATruncatedFileFails) {
    const std::string whole =
        range_file_bytes({{"10.0.1.0", "10.0.1.9"}, {"10.0.2.0", "10.0.2.9"}});
    // Leaves 543 of 544 bytes while the header still counts two records, so reading the second one
    // comes up short.
    put(whole.substr(0, whole.size() - 1));
    const char *msg = nullptr;
    EXPECT_FALSE(add("10.0.3.0", "10.0.3.9", nullptr, &msg));
    EXPECT_STREQ(msg, "Error reading file");
}

TEST_F(RangeFiles, Lookups) {
    // The second range has equal ends and so lists exactly one address.
    put(range_file_bytes({{"192.0.2.0", "192.0.2.127"}, {"198.51.100.7", "198.51.100.7", "one"}}));
    struct Case {
        const char *ip;
        bool listed;
    };
    const Case cases[] = {
        {"192.0.2.0", true},     {"192.0.2.127", true},  {"192.0.2.128", false},
        {"198.51.100.7", true},  {"198.51.100.8", false}, {"203.0.113.1", false},
        {"2001:db8::1", false},  {"::ffff:192.0.2.1", false}, {"0.0.0.0", false},
        {"255.255.255.255", false}, {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(match(c.ip), c.listed) << c.ip;
}

TEST_F(RangeFiles, DamagedFilesListNothing) {
    struct Case {
        const char *name;
        std::string bytes;
        const char *ip;
        bool listed;
        int priority;
        const char *line;
    };
    // 544 bytes in all: the cut at 15 is one byte short of the header, and dropping the last byte
    // damages only the second record.
    const std::string two = range_file_bytes({{"10.0.1.0", "10.0.1.9"}, {"10.0.2.0", "10.0.2.9"}});
    const Case cases[] = {
        {"empty", "", "10.0.1.1", false, 7, "zero byte file on non initializing operation"},
        {"short", two.substr(0, 15), "10.0.1.1", false, 7, "is corrupt"},
        {"bad signature", "x" + two.substr(1), "10.0.1.1", false, 7, "is corrupt"},
        {"version 3", range_file_header(3, 2) + two.substr(16), "10.0.1.1", false, 7,
         "unsupported version"},
        {"count beyond the data", two.substr(0, two.size() - 1), "10.0.2.1", false, 3,
         "is corrupt"},
        // Records before the damage are still read.
        {"hit before the damage", two.substr(0, two.size() - 1), "10.0.1.1", true, 0, nullptr},
        {"invalid range", range_file_bytes({{"10.0.9.0", "10.0.1.0"}, {"10.0.2.0", "10.0.2.9"}}),
         "10.0.2.1", false, 3, "has an invalid range - treating as corrupt"},
        {"range over two /16", range_file_bytes({{"10.0.0.0", "10.1.0.0"}}), "10.0.5.1", false, 3,
         "has an invalid range - treating as corrupt"},
    };
    for (const Case &c : cases) {
        put(c.bytes);
        LogCapture log;
        EXPECT_EQ(match(c.ip), c.listed) << c.name;
        if (c.line != nullptr) {
            bool found = false;
            // Searches only the messages of the expected priority, so the right text logged at
            // another priority fails the case.
            for (const std::string &line : log.messages(c.priority)) {
                found = found || line.find(c.line) != std::string::npos;
            }
            EXPECT_TRUE(found) << c.name << "\n" << log.dump();
        }
    }
    // A missing file lists nothing and, unlike a damaged one, is no error.
    std::filesystem::remove(path);
    LogCapture log;
    EXPECT_FALSE(match("10.0.1.1"));
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
}

TEST_F(RangeFiles, CutAtEveryByteNeverListsWhatIsNotThere) {
    const std::vector<RangeRecord> records = {
        {"10.0.1.0", "10.0.1.9", "a"}, {"10.0.2.0", "10.0.2.9"}, {"10.0.3.0", "10.0.3.9", "c"}};
    const std::string whole = range_file_bytes(records);
    const char *probes[] = {"10.0.1.5", "10.0.2.5", "10.0.3.5"};
    // Runs from the empty file to the complete one of 16 + 3 * 264 = 808 bytes, both included.
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        put(whole.substr(0, cut));
        for (size_t i = 0; i < 3; ++i) {
            // A record is found once its last byte is there: the three probes turn true at cuts of
            // 280, 544 and 808 bytes. The header counts three records throughout, so the count
            // alone must not be relied on.
            const bool present = cut >= 16 + 264 * (i + 1);
            EXPECT_EQ(match(probes[i]), present) << "cut " << cut << " probe " << probes[i];
        }
        // The results of these two calls are not compared; they have to get through each cut file
        // without crashing or hanging.
        printed([&] { ipr_print_file(dir.c_str(), file); });
        ipr_file_contains_range(path.c_str(), "10.0.3.0", "10.0.3.9", nullptr);
    }
}

TEST_F(RangeFiles, ContainsRange) {
    put(range_file_bytes({{"10.0.1.0", "10.0.1.9"}, {"10.0.2.0", "10.0.2.9"}}));
    // Starts at a value that no record can have, so the check below fails if the offset is not
    // set.
    off_t offset = -1;
    EXPECT_TRUE(ipr_file_contains_range(path.c_str(), "10.0.2.0", "10.0.2.9", &offset));
    // The offset is that of the record's first byte: the second record starts at 280.
    EXPECT_EQ(offset, 16 + 264);
    EXPECT_TRUE(ipr_file_contains_range(path.c_str(), "10.0.1.0", "10.0.1.9", nullptr));
    // The ends must be equal to those of a record; a range that merely lies inside a listed one
    // does not count.
    EXPECT_FALSE(ipr_file_contains_range(path.c_str(), "10.0.2.0", "10.0.2.8", nullptr));
    LogCapture log;
    EXPECT_FALSE(ipr_file_contains_range(path.c_str(), "10.0.2.9", "10.0.2.0", nullptr));
    EXPECT_TRUE(log.contains("Invalid arguments for low and high range"));
    EXPECT_FALSE(ipr_file_contains_range(path.c_str(), "", "10.0.2.0", nullptr));
    EXPECT_TRUE(log.contains("Invalid parameter"));
    put("tiny");
    EXPECT_FALSE(ipr_file_contains_range(path.c_str(), "10.0.1.0", "10.0.1.9", nullptr));
    EXPECT_TRUE(log.contains("is corrupt"));
}

TEST_F(RangeFiles, Delete) {
    put(range_file_bytes({{"10.0.1.0", "10.0.1.9", "a"},
                          {"10.0.2.0", "10.0.2.9"},
                          {"10.0.1.0", "10.0.1.9", "again"},
                          {"10.0.3.0", "10.0.3.9", "c"}}));
    // A mode set on purpose, because the deletion writes a new file and has to carry the mode over
    // from the old one.
    chmod(path.c_str(), 0640);
    const char *msg = nullptr;
    // Removes both records with these ends, whatever their comments, and keeps the others in
    // order.
    ASSERT_TRUE(ipr_del_range_from_file(dir.c_str(), file, "10.0.1.0", "10.0.1.9", &msg)) << msg;
    EXPECT_EQ(bytes(), range_file_bytes({{"10.0.2.0", "10.0.2.9"}, {"10.0.3.0", "10.0.3.9", "c"}}));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary file and no backup stays behind.
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{file});

    // A range the file does not hold: success, the file untouched (not even replaced).
    const ino_t before = inode(path);
    const std::string content = bytes();
    ASSERT_TRUE(ipr_del_range_from_file(dir.c_str(), file, "10.0.7.0", "10.0.7.9", &msg));
    EXPECT_EQ(bytes(), content);
    // An unchanged inode shows that no new file was moved into place when there was nothing to
    // delete.
    EXPECT_EQ(inode(path), before);
}

TEST_F(RangeFiles, DeleteAfterAKilledEdit) {
    // Leftovers of an edit that was killed: a backup and the fixed temporary name of old
    // versions. Neither stops the next deletion; the backup is cleared.
    put(range_file_bytes({{"10.0.1.0", "10.0.1.9"}, {"10.0.2.0", "10.0.2.9"}}));
    qvtest::write_file(path + ".bak", "old");
    qvtest::write_file(path + ".new", "stale");
    const char *msg = nullptr;
    ASSERT_TRUE(ipr_del_range_from_file(dir.c_str(), file, "10.0.1.0", "10.0.1.9", &msg)) << msg;
    EXPECT_EQ(bytes(), range_file_bytes({{"10.0.2.0", "10.0.2.9"}}));
    // The old ".new" file is still there and the ".bak" file is gone. A deletion that insisted on
    // creating either name itself would have failed on the leftovers.
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{file, std::string(file) + ".new"}));
}

TEST_F(RangeFiles, DeleteRefusals) {
    const char *msg = nullptr;
    EXPECT_FALSE(ipr_del_range_from_file(dir.c_str(), file, "10.0.1.0", "10.0.1.9", &msg));
    EXPECT_STREQ(msg, "Error opening file");
    EXPECT_FALSE(ipr_del_range_from_file(dir.c_str(), file, "0.0.0.0", "10.0.1.9", &msg));
    EXPECT_STREQ(msg, "Invalid arguments to add");
    put("");
    EXPECT_FALSE(ipr_del_range_from_file(dir.c_str(), file, "10.0.1.0", "10.0.1.9", &msg));
    EXPECT_STREQ(msg, "Error opening file");
}

TEST_F(RangeFiles, VersionOneFiles) {
    const std::vector<RangeRecord> records = {{"10.0.1.0", "10.0.1.9"}, {"192.0.2.5", "192.0.2.5"}};
    // Version 1 can be matched and printed but not edited. Both kinds of edit are refused and
    // leave the bytes as they were, so the file has to be converted first.
    const std::string v1 = range_file_bytes(records, 1);
    put(v1);
    EXPECT_TRUE(match("10.0.1.3"));
    EXPECT_TRUE(match("192.0.2.5"));
    EXPECT_FALSE(match("192.0.2.6"));
    EXPECT_EQ(printed([&] { ipr_print_file(dir.c_str(), file); }),
              "10.0.1.0 - 10.0.1.9\n192.0.2.5 - 192.0.2.5\n");
    const char *msg = nullptr;
    EXPECT_FALSE(add("10.0.3.0", "10.0.3.9", nullptr, &msg));
    EXPECT_STREQ(msg, "Legacy format detected, abort");
    EXPECT_FALSE(ipr_del_range_from_file(dir.c_str(), file, "10.0.1.0", "10.0.1.9", &msg));
    EXPECT_STREQ(msg, "Legacy format detected, abort");
    EXPECT_EQ(bytes(), v1);

    ASSERT_TRUE(ipr_convert_file(dir.c_str(), file));
    // Conversion keeps the ranges and their order and leaves no temporary file behind.
    EXPECT_EQ(bytes(), range_file_bytes(records, 2));
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{file});
    // A current file is left as it is; a missing one counts as converted; a damaged one fails.
    const ino_t before = inode(path);
    EXPECT_TRUE(ipr_convert_file(dir.c_str(), file));
    // The same inode shows that a file already in version 2 is not rewritten.
    EXPECT_EQ(inode(path), before);
    EXPECT_TRUE(ipr_convert_file(dir.c_str(), "ip_whitelist.range"));
    put("damaged file");
    EXPECT_FALSE(ipr_convert_file(dir.c_str(), file));
}

TEST_F(RangeFiles, Print) {
    put(range_file_bytes({{"10.0.1.0", "10.0.1.9", "office"},
                          {"10.0.2.0", "10.0.2.9"},
                          {"10.0.3.0", "10.0.3.9", "evil\n10.9.9.9 - 10.9.9.9\x1b"}}));
    EXPECT_EQ(printed([&] { ipr_print_file(dir.c_str(), file); }),
              "10.0.1.0 - 10.0.1.9\n\toffice\n10.0.2.0 - 10.0.2.9\n"
              "10.0.3.0 - 10.0.3.9\n\tevil?10.9.9.9 - 10.9.9.9?\n");
    // A comment without its terminator is cut at 255 characters.
    RangeRecord full = {"10.0.4.0", "10.0.4.9", std::string(256, 'z')};
    // The 256 characters fill the whole comment field and leave no zero byte, so printing must
    // stop by length and not look for a terminator.
    put(range_file_bytes({full}));
    EXPECT_EQ(printed([&] { ipr_print_file(dir.c_str(), file); }),
              "10.0.4.0 - 10.0.4.9\n\t" + std::string(255, 'z') + "\n");
    std::filesystem::remove(path);
    EXPECT_EQ(printed([&] { ipr_print_file(dir.c_str(), file); }), "");
}

TEST_F(RangeFiles, OpenHandles) {
    // With both flags false a missing file is not created, and the result is null.
    ipr_file *f = __open_range_file(dir.c_str(), file, false, false);
    EXPECT_EQ(f, nullptr);
    f = __open_range_file(dir.c_str(), file, true, true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->header.version, 2);
    EXPECT_EQ(f->header.count, 0u);
    // The handle is left just behind the header, where the first record begins.
    EXPECT_EQ(lseek(f->fd, 0, SEEK_CUR), 16);
    EXPECT_EQ(std::string(f->path), path);
    __close_range_file(f);
    // Closing the new handle leaves a valid file made up of the header alone, with a count of
    // zero.
    EXPECT_EQ(bytes(), range_file_header(2, 0));
    f = __open_range_file(dir.c_str(), file, false, false);
    ASSERT_NE(f, nullptr);
    // Unlike closing, this also removes the file from the directory.
    __destroy_temp_range_file(f);
    EXPECT_FALSE(std::filesystem::exists(path));
    // A pipe in place of the file neither blocks the reader nor counts as a range file.
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    // An ordinary open of a pipe for reading waits until someone opens it for writing; here the
    // lookup has to return at once.
    EXPECT_FALSE(match("10.0.0.1"));
    const char *msg = nullptr;
    EXPECT_FALSE(add("10.0.0.1", "10.0.0.2", nullptr, &msg));
    EXPECT_STREQ(msg, "Error opening file");
}

// ---------------------------------------------------------------------------------------------
// Concurrent edits and readers

// Runs `body` in `n` forked children at once and waits for all of them; true when all passed.
bool run_children(int n, const std::function<void(int)> &body) {
    std::vector<pid_t> pids;
    // Output still buffered would be copied into the children by fork and could be printed more
    // than once.
    fflush(nullptr);
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            body(i);
            // The child has to end here, or it would return from this function and run the rest of
            // the test as a second copy. Its failures live in its own memory, so the exit status
            // carries them to the parent.
            _exit(testing::Test::HasFailure() ? 1 : 0);
        }
        pids.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        // Waits for each child even after one has failed. A child ended by a signal counts as
        // failed too, because WIFEXITED is then false.
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return ok;
}

// The operations of one level, by path or relative to the level's directory.
struct RangeOps {
    std::function<bool(const char *, const char *, const char *, const char **)> add;
    std::function<bool(const char *, const char *, const char **)> del;
    std::function<bool(const char *)> match;
};

// Puts one entry in the file that is to stay, then lets three writers and a reader work on it at
// once. Afterwards no added range may be missing, the repeatedly deleted one must be gone, and the
// reader must have found the staying entry on each try. The operations are passed in, so the same
// check serves the path forms and the descriptor forms.
void concurrent_edits(const RangeOps &ops) {
    const char *msg = nullptr;
    ASSERT_TRUE(ops.add("192.0.2.0", "192.0.2.255", "stays", &msg)) << msg;
    // Shared with the children: set when the writers are done; misses seen by the reader.
    auto *shared = static_cast<std::atomic<int> *>(
        mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    // The mapping is shared and made before the fork, so parent and children see the same two
    // counters; ordinary variables would be copied per process.
    new (&shared[0]) std::atomic<int>(0);
    new (&shared[1]) std::atomic<int>(0);
    // Two children add ranges of their own while a third keeps adding and deleting one more
    // (replacing the file each time) and a fourth reads an entry that stays.
    constexpr int kRanges = 80;
    constexpr int kWriters = 3;
    const bool ok = run_children(kWriters + 1, [&](int child) {
        const char *m = nullptr;
        if (child < 2) {
            for (int i = 0; i < kRanges; ++i) {
                const std::string net = "10." + std::to_string(child + 1) + "." + std::to_string(i);
                EXPECT_TRUE(ops.add((net + ".0").c_str(), (net + ".9").c_str(), nullptr, &m)) << m;
            }
        } else if (child == 2) {
            for (int i = 0; i < kRanges; ++i) {
                // An add without a comment is refused when the range exists, so this also fails if
                // the deletion of the round before was undone by another writer working from older
                // contents.
                EXPECT_TRUE(ops.add("10.9.0.0", "10.9.0.9", nullptr, &m)) << m;
                EXPECT_TRUE(ops.del("10.9.0.0", "10.9.0.9", &m)) << m;
            }
        } else {
            // Keeps reading until all three writers have reported, so that the lookups overlap
            // with the edits. A miss means that the file was seen incomplete or absent while it
            // was being changed.
            while (shared[0].load() < kWriters) {
                if (!ops.match("192.0.2.77")) shared[1].fetch_add(1);
            }
        }
        // Reached even when an expectation above has failed, since EXPECT does not return;
        // otherwise the reader would wait for this writer without end.
        if (child < kWriters) shared[0].fetch_add(1);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(shared[1].load(), 0) << "the reader missed an entry that stays";
    for (int child = 0; child < 2; ++child) {
        for (int i = 0; i < kRanges; ++i) {
            const std::string ip =
                "10." + std::to_string(child + 1) + "." + std::to_string(i) + ".5";
            // Checks all 160 ranges by an address in their middle. An add that went into a file
            // just replaced by the deleting child would be missing here.
            EXPECT_TRUE(ops.match(ip.c_str())) << ip << " was lost";
        }
    }
    EXPECT_FALSE(ops.match("10.9.0.5"));
    munmap(shared, 2 * sizeof(std::atomic<int>));
}

TEST_F(RangeFiles, ConcurrentEditsLoseNothing) {
    concurrent_edits({
        [&](const char *l, const char *h, const char *c, const char **m) {
            return ipr_add_range_to_file(dir.c_str(), file, l, h, c, m);
        },
        [&](const char *l, const char *h, const char **m) {
            return ipr_del_range_from_file(dir.c_str(), file, l, h, m);
        },
        [&](const char *ip) { return match(ip); },
    });
    // After all the replacements the range file is the only entry left; no temporary name, backup
    // or other helper file remains.
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{file});
}

// ---------------------------------------------------------------------------------------------
// Range files in a hosting user's tree (the _at forms)

class UserRangeFiles : public RangeFiles {
protected:
    // Files are given to this user id by chown, for which the test process needs the right to
    // change ownership.
    const uid_t user = 4321;
    std::string home = root.mkdirs("/home/alice");
    std::string level = root.mkdirs("/home/alice/quorvane");
    std::string user_path = level + "/ip_whitelist.range";
    const char *user_file = "ip_whitelist.range";
    // The functions under test receive this open directory and a plain file name instead of a
    // path. It is opened after the directory has been made, which the order of the members
    // ensures.
    hf_unique_fd level_fd{open(level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};

    void SetUp() override {
        ASSERT_TRUE(level_fd);
        // Fills the administrator's file of the base fixture, so that tests can prove it unchanged
        // and can tell when a lookup reached it by mistake.
        put(range_file_bytes({{"203.0.113.0", "203.0.113.255", "administrator"}}));
    }
    bool add_at(const char *low, const char *high, const char *comment = nullptr,
                const char **msg = nullptr) {
        const char *ignored = nullptr;
        return ipr_add_range_to_file_at(level_fd.get(), user, user_file, low, high, comment,
                                        msg != nullptr ? msg : &ignored);
    }
    bool del_at(const char *low, const char *high, const char **msg = nullptr) {
        const char *ignored = nullptr;
        return ipr_del_range_from_file_at(level_fd.get(), user, user_file, low, high,
                                          msg != nullptr ? msg : &ignored);
    }
    bool match_at(const char *ip) {
        return file_contains_ip_range_match_at(level_fd.get(), user, user_file, ip);
    }
    // Writes the user's range file as the user would.
    void put_user(const std::string &content) {
        // Removes the name first, so that the content goes into a new file and not through a link
        // or into a file left by an earlier step.
        unlink(user_path.c_str());
        qvtest::write_file(user_path, content);
        ASSERT_EQ(chown(user_path.c_str(), user, user), 0);
    }
};

TEST_F(UserRangeFiles, EveryOperationWorksRelativeToTheLevel) {
    ASSERT_TRUE(add_at("10.0.1.0", "10.0.1.9", "home office"));
    ASSERT_TRUE(add_at("10.0.2.0", "10.0.2.9"));
    ASSERT_EQ(chown(user_path.c_str(), user, user), 0);
    // An unusual mode, so that the check after the deletion cannot pass by a default.
    ASSERT_EQ(chmod(user_path.c_str(), 0604), 0);
    EXPECT_TRUE(match_at("10.0.1.4"));
    off_t offset = 0;
    EXPECT_TRUE(ipr_file_contains_range_at(level_fd.get(), user, user_file, "10.0.2.0", "10.0.2.9",
                                           &offset));
    EXPECT_EQ(offset, 16 + 264);
    EXPECT_EQ(printed([&] { ipr_print_file_at(level_fd.get(), user, user_file); }),
              "10.0.1.0 - 10.0.1.9\n\thome office\n10.0.2.0 - 10.0.2.9\n");
    // The deletion replaces the file, so owner, group and mode have to be copied to the new one;
    // otherwise the user would end up with a file owned by the process that made the edit.
    ASSERT_TRUE(del_at("10.0.1.0", "10.0.1.9"));
    EXPECT_EQ(qvtest::read_file(user_path), range_file_bytes({{"10.0.2.0", "10.0.2.9"}}));
    // The replacement keeps the user's ownership and mode.
    struct stat st {};
    ASSERT_EQ(stat(user_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_gid, user);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(dir_entries(level), std::vector<std::string>{user_file});

    qvtest::write_file(user_path, range_file_bytes({{"10.0.5.0", "10.0.5.9"}}, 1));
    EXPECT_TRUE(ipr_convert_file_at(level_fd.get(), user, user_file));
    EXPECT_EQ(qvtest::read_file(user_path), range_file_bytes({{"10.0.5.0", "10.0.5.9"}}, 2));
    // The administrator's file was never touched.
    EXPECT_EQ(bytes(), range_file_bytes({{"203.0.113.0", "203.0.113.255", "administrator"}}));
}

// A name in the user's directory is accepted only if it is a regular file of that user with no
// second link. Each case puts something else there and expects lookup, add, delete, convert and
// print to refuse it, with the administrator's file unchanged.
TEST_F(UserRangeFiles, PlantedFilesAreRefused) {
    struct Case {
        const char *name;
        std::function<void()> plant;
    };
    const std::string admin_bytes = bytes();
    const Case cases[] = {
        {"link to the administrator's file",
         [&] { ASSERT_EQ(symlink(path.c_str(), user_path.c_str()), 0); }},
        {"hard link", [&] { ASSERT_EQ(link(path.c_str(), user_path.c_str()), 0); }},
        {"pipe", [&] { ASSERT_EQ(mkfifo(user_path.c_str(), 0644), 0); }},
        {"another user's file",
         [&] {
             qvtest::write_file(user_path, range_file_bytes({{"203.0.113.0", "203.0.113.9"}}));
             ASSERT_EQ(chown(user_path.c_str(), 9876, 9876), 0);
         }},
    };
    for (const Case &c : cases) {
        // Removes what the previous case planted. A symbolic link is removed itself, not its
        // target, and a missing name is no error, as in the first round.
        std::filesystem::remove(user_path);
        c.plant();
        const char *msg = nullptr;
        EXPECT_FALSE(match_at("203.0.113.5")) << c.name;
        EXPECT_FALSE(add_at("203.0.113.0", "203.0.113.9", "mine", &msg)) << c.name;
        EXPECT_STREQ(msg, "Error opening file") << c.name;
        // These are the exact ends of the administrator's entry, so following either link would
        // delete it.
        EXPECT_FALSE(del_at("203.0.113.0", "203.0.113.255", &msg)) << c.name;
        EXPECT_STREQ(msg, "Error opening file") << c.name;
        EXPECT_FALSE(ipr_convert_file_at(level_fd.get(), user, user_file)) << c.name;
        EXPECT_EQ(printed([&] { ipr_print_file_at(level_fd.get(), user, user_file); }), "")
            << c.name;
        EXPECT_EQ(bytes(), admin_bytes) << c.name;
    }
}

TEST_F(UserRangeFiles, PlantedBackupLinkIsRemovedNotFollowed) {
    ASSERT_TRUE(add_at("10.0.1.0", "10.0.1.9"));
    // The deletion uses the ".bak" name for its backup. Writing through this link would overwrite
    // the administrator's file, so the link itself has to go.
    ASSERT_EQ(symlink(path.c_str(), (user_path + ".bak").c_str()), 0);
    const std::string admin_bytes = bytes();
    const char *msg = nullptr;
    ASSERT_TRUE(del_at("10.0.1.0", "10.0.1.9", &msg)) << msg;
    EXPECT_EQ(bytes(), admin_bytes);
    EXPECT_EQ(dir_entries(level), std::vector<std::string>{user_file});
}

TEST_F(UserRangeFiles, NamesArePlainComponents) {
    // The first name would lead out of the directory to the administrator's file, whose range
    // covers the address looked up below. Names with a slash, with a leading dot or without any
    // characters are refused.
    for (const char *name : {"../../../etc/quorvane/ip_blacklist.range", "sub/x.range", ".hidden",
                             ""}) {
        const char *msg = nullptr;
        EXPECT_FALSE(ipr_add_range_to_file_at(level_fd.get(), user, name, "10.0.0.1", "10.0.0.2",
                                              nullptr, &msg))
            << name;
        EXPECT_STREQ(msg, "Invalid arguments to add");
        EXPECT_FALSE(file_contains_ip_range_match_at(level_fd.get(), user, name, "203.0.113.5"));
    }
    // An invalid descriptor lists nothing.
    EXPECT_FALSE(file_contains_ip_range_match_at(-1, user, user_file, "10.0.0.1"));
}

TEST_F(UserRangeFiles, ConcurrentEditsLoseNothing) {
    concurrent_edits({
        [&](const char *l, const char *h, const char *c, const char **m) {
            return add_at(l, h, c, m);
        },
        [&](const char *l, const char *h, const char **m) { return del_at(l, h, m); },
        [&](const char *ip) { return match_at(ip); },
    });
    EXPECT_EQ(dir_entries(level), std::vector<std::string>{user_file});
}

// A user's range file larger than its cap is read up to the cap by a lookup (a range after it is
// not found, and that is said once), whatever the header claims and however large the file
// (here mostly a hole); an edit refuses it and leaves it whole.
TEST_F(UserRangeFiles, LookupsStopAtTheCapAndEditsRefuse) {
    // The number of whole records that fit under the cap. With a cap of 1000 it would be (1000 -
    // 16) / 264 = 3; record 3 would then cross the cap, and record 4, at index fit + 1, would
    // start at 1072, wholly behind it.
    const uint32_t fit = static_cast<uint32_t>((QV_USER_RANGE_CAP - 16) / 264);
    std::string records;
    for (uint32_t i = 0; i < fit + 2; ++i) {
        // The first and the last record are distinct, and the filler between them matches neither
        // probe, so each answer depends on one known position.
        records += range_record_bytes(i == 0 ? RangeRecord{"10.0.1.0", "10.0.1.9"}
                                    : i == fit + 1 ? RangeRecord{"10.0.9.0", "10.0.9.9"}
                                                   : RangeRecord{"10.0.5.0", "10.0.5.9"});
    }
    // The count is true for the file, so the cap alone keeps the last record from being found.
    const std::string content = range_file_header(2, fit + 2) + records;
    put_user(content);
    // The forms of a user's tree know the file by its name.
    const std::string capped = std::string("[") + user_file + "] is larger than " +
                               std::to_string(QV_USER_RANGE_CAP) + " bytes: the rest is ignored";
    {
        LogCapture log;
        EXPECT_TRUE(match_at("10.0.1.4"));
        // The cap is reported even though the match is in the first record.
        EXPECT_EQ(log.messages(3), std::vector<std::string>{capped});
        log.clear();
        EXPECT_FALSE(match_at("10.0.9.4"));
        EXPECT_FALSE(ipr_file_contains_range_at(level_fd.get(), user, user_file, "10.0.9.0",
                                                "10.0.9.9", nullptr));
        // Two calls since the log was cleared, with one line from each.
        EXPECT_EQ(log.messages(3), (std::vector<std::string>{capped, capped}));
    }
    const char *msg = nullptr;
    EXPECT_FALSE(add_at("10.0.7.0", "10.0.7.9", nullptr, &msg));
    EXPECT_STREQ(msg, QV_EDIT_TOO_LARGE);
    EXPECT_FALSE(del_at("10.0.1.0", "10.0.1.9", &msg));
    EXPECT_STREQ(msg, QV_EDIT_TOO_LARGE);
    // An edit based on the part below the cap would drop the records behind it, so both edits are
    // refused and the file keeps all of them.
    EXPECT_EQ(qvtest::read_file(user_path), content);

    // A header that claims every record there can be, over a hole of many times the cap.
    put_user(range_file_header(2, UINT32_MAX) + range_record_bytes({"10.0.1.0", "10.0.1.9"}));
    // Extends the file with a hole, which reads as zeros, to sixteen times the cap.
    ASSERT_EQ(truncate(user_path.c_str(), static_cast<off_t>(QV_USER_RANGE_CAP) * 16), 0);
    LogCapture log;
    const unsigned long long before = qvtest::bytes_read_so_far();
    EXPECT_FALSE(match_at("10.0.9.4"));
    // Bounds the work of the lookup: it may read the cap plus an allowance of 65536 bytes, however
    // many records the header claims.
    EXPECT_LE(qvtest::bytes_read_so_far() - before, QV_USER_RANGE_CAP + 65536);
}

// A verdict may look an address up in a copy of the whole file (the request's copy of a user's
// file): the answer and the range code's lines are those of the lookup in the file itself.
TEST_F(UserRangeFiles, ACopyIsLookedUpAsTheFileIs) {
    struct Case {
        const char *name;
        std::string content;
        const char *ip;
    };
    const std::string one = range_record_bytes({"10.0.1.0", "10.0.1.9"});
    // Hits, misses and the kinds of damage from the earlier tests. No expected answers are listed,
    // because the lookup in the file supplies them for the lookup in the copy.
    const std::vector<Case> cases = {
        {"hit", range_file_bytes({{"10.0.1.0", "10.0.1.9"}, {"10.0.2.0", "10.0.2.9"}}),
         "10.0.2.5"},
        {"miss", range_file_bytes({{"10.0.1.0", "10.0.1.9"}}), "10.0.3.5"},
        {"version 1", range_file_bytes({{"10.0.1.0", "10.0.1.9"}}, 1), "10.0.1.5"},
        {"empty", "", "10.0.1.5"},
        {"header only, cut", range_file_header(2, 1).substr(0, 9), "10.0.1.5"},
        {"wrong signature", "XXXX" + range_file_header(2, 1).substr(4) + one, "10.0.1.5"},
        {"fewer records than counted", range_file_header(2, 3) + one, "10.0.4.5"},
        {"a record cut", range_file_header(2, 2) + one + one.substr(0, 100), "10.0.4.5"},
        {"low above high", range_file_bytes({{"10.0.1.9", "10.0.1.0"}}), "10.0.1.5"},
        {"more counted than the cap holds", range_file_header(2, UINT32_MAX) + one, "10.0.4.5"},
        {"insane address", range_file_bytes({{"10.0.1.0", "10.0.1.9"}}), "0.0.0.0"},
    };
    // The lines of the lookup, without their source line numbers: all but the file's opening.
    const auto range_lines = [](const LogCapture &log) {
        std::vector<std::string> out;
        for (const qvtest::LogLine &line : log.lines()) {
            // Opening the file may log lines of its own, and the copy is not opened.
            if (line.text.rfind("hf_safe.cpp:", 0) == 0) continue;
            const size_t colon = line.text.find(':');
            const size_t blank = line.text.find(' ');
            // Turns "name.cpp:123 text" into "name.cpp text", since the two ways may log from
            // different source lines. It relies on a colon before the first blank; without any
            // blank, substr would throw.
            out.push_back(line.text.substr(0, colon) + line.text.substr(blank));
        }
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put_user(c.content);
        LogCapture from_file;
        const bool in_file = match_at(c.ip);
        // Collected before the second capture begins, so the lines of the two lookups stay apart.
        const std::vector<std::string> file_lines = range_lines(from_file);
        LogCapture from_copy;
        // The file name is passed with the bytes so that messages can name the file as the other
        // lookup does.
        EXPECT_EQ(ipr_bytes_contain_ip(c.content, user_file, c.ip), in_file);
        EXPECT_EQ(range_lines(from_copy), file_lines);
    }
}

// A lock the user holds on their range file holds an edit up a bounded time only; the file stays
// as it was.
TEST_F(UserRangeFiles, AUsersLockFailsTheEditAfterABoundedWait) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hold a lock as the user";
    root.open_up();
    const std::string content = range_file_bytes({{"10.0.1.0", "10.0.1.9"}});
    put_user(content);
    const qvtest::UserLockHolder holder(user, user, {user_path});
    // Without a lock actually held the edits below would succeed, and the test would say nothing
    // about waiting.
    ASSERT_TRUE(holder.holding());
    // A wait without a bound would never end: the child is stopped after a minute then.
    const int status = qvtest::run_in_child([&] {
        // The default action of SIGALRM ends the process, which turns an endless wait into a
        // failed child.
        alarm(60);
        qvtest::CountedLockPauses pauses;
        const char *msg = nullptr;
        EXPECT_FALSE(add_at("10.0.2.0", "10.0.2.9", nullptr, &msg));
        EXPECT_STREQ(msg, QV_EDIT_LOCKED);
        // The pauses between attempts must add up to exactly the configured limit: giving up
        // earlier or waiting longer both fail.
        EXPECT_EQ(pauses.total_ms(), QV_USER_EDIT_LOCK_WAIT_MS);
        // Starts the sum again, so that the deletion is measured by itself against the same limit.
        pauses.reset();
        EXPECT_FALSE(del_at("10.0.1.0", "10.0.1.9", &msg));
        EXPECT_STREQ(msg, QV_EDIT_LOCKED);
        EXPECT_EQ(pauses.total_ms(), QV_USER_EDIT_LOCK_WAIT_MS);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qvtest::read_file(user_path), content);
}

}  // namespace
