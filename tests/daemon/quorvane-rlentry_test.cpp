/*
 * Checks two sides of the rate limiter: events that are written as packet files into a queue
 * directory, and the limit check that reads published databases. The queueing tests call the
 * producer and then inspect the directory; the limit tests write a database themselves, so nothing
 * has to consume the queue in between. RateRig supplies the directories and the clock, which is
 * set in seconds after kMinute. Two rules run through the tests: a failure leaves no partial file,
 * and absent or malformed data limits nobody.
 */
#include "daemon/quorvane-rlentry.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "library/hf_fd.h"
#include "tests/daemon/ratelimit_rig.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/qv_test.h"

namespace {

using namespace std::string_literals;
using qvtest::LogCapture;
using rltest::entry_bytes;
using rltest::kMinute;
using rltest::names_in;
using rltest::RateRig;

// The packet in the only queue file, or "" when the queue holds no file.
std::string queued_packet(const RateRig &rig) {
    const std::set<std::string> names = names_in(rig.queue_dir());
    if (names.empty()) return "";
    // Not fatal: with more than one file the test fails here, but the first name in sorted order
    // is still read.
    EXPECT_EQ(names.size(), 1u);
    const std::string path = rig.queue_dir() + "/" + *names.begin();
    const std::string bytes = qvtest::read_file(path);
    // Taking the file out empties the queue, so one rig can serve all rows of a table.
    unlink(path.c_str());
    return bytes;
}

TEST(Queueing, EachEventBecomesOneWholeQueueFile) {
    RateRig rig;
    ASSERT_TRUE(increment_ratelimit(RL_INBOUND, "192.0.2.7", 5));
    const std::set<std::string> names = names_in(rig.queue_dir());
    ASSERT_EQ(names.size(), 1u);
    const std::string name = *names.begin();
    EXPECT_EQ(name.size(), 8u);
    EXPECT_EQ(name.substr(0, 2), "op");
    struct stat st {};
    ASSERT_EQ(stat((rig.queue_dir() + "/" + name).c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits in the comparison, so exactly read and write for
    // the owner must be set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(qvtest::read_file(rig.queue_dir() + "/" + name),
              "\xEB\xF3\x00\x00"s "\x01\x00\x00\x00"s "\x0B\x00\x00\x00\x00\x00\x00\x00"s
              "192.0.2.7:5");
    EXPECT_TRUE(names_in(rig.staging_dir()).empty());
}

TEST(Queueing, AnEventCostsOneFileInTheQueueAlone) {
    RateRig rig;
    ASSERT_TRUE(increment_ratelimit(RL_INBOUND, "192.0.2.7", 1));
    ASSERT_TRUE(notify_outbound_ratelimit("user@example.com"));
    // Each packet was written unnamed in the queue directory and linked there: nothing was made
    // beside the queue.
    EXPECT_EQ(names_in(rig.queue_dir()).size(), 2u);
    // The staging directory is only made when it is needed, so its absence shows that the direct
    // way was taken.
    EXPECT_NE(access(rig.staging_dir().c_str(), F_OK), 0);
    EXPECT_EQ(names_in(rig.root.path("/etc/quorvane/db")), (std::set<std::string>{"queue"}));
}

TEST(Queueing, WithoutProcTheStagingDirectoryTakesOver) {
    RateRig rig;
    // An unnamed file is linked through /proc/self/fd; without /proc the packet goes through the
    // staging directory, and still only a whole packet reaches the queue.
    const std::string empty = rig.root.mkdirs("/empty");
    // Mounts the empty directory over /proc for the body alone; the checks after it run outside
    // the sandbox and see the file the body left in the queue.
    QV_RUN_IN_MOUNT_SANDBOX((std::vector<qvtest::SandboxMount>{{empty, "/proc"}}),
                            [&](qvtest::Syslog &) {
                                // Makes sure that /proc is really hidden, since otherwise the
                                // direct way would be tested again.
                                ASSERT_NE(access("/proc/self/fd", F_OK), 0);
                                EXPECT_TRUE(increment_ratelimit(RL_INBOUND, "192.0.2.7", 5));
                            });
    EXPECT_EQ(queued_packet(rig), "\xEB\xF3\x00\x00"s "\x01\x00\x00\x00"s
                                  "\x0B\x00\x00\x00\x00\x00\x00\x00"s "192.0.2.7:5");
    // The directory now exists, which proves that the packet went through it, and it is empty
    // because the finished file was moved on.
    EXPECT_EQ(access(rig.staging_dir().c_str(), F_OK), 0);
    EXPECT_TRUE(names_in(rig.staging_dir()).empty());
}

TEST(Queueing, WritesWhatTheRateLimiterCounts) {
    struct Case {
        const char *name;
        std::function<bool()> queue;
        // Not compared in rows that queue nothing.
        uint32_t op;
        std::string payload;  // "" = nothing queued
    };
    // Amounts from 1 to 255 are accepted. The amount follows the last ':', so a user name that
    // contains one, as in "user:x:3", can still be told from it.
    const std::vector<Case> cases = {
        {"inbound", [] { return increment_ratelimit(RL_INBOUND, "192.0.2.7", 1); }, 1,
         "192.0.2.7:1"},
        {"outbound with ':' in the user",
         [] { return increment_ratelimit(RL_OUTBOUND, "user:x", 3); }, 2, "user:x:3"},
        {"amount 255", [] { return increment_ratelimit(RL_OUTBOUND, "u", 255); }, 2, "u:255"},
        {"amount 256", [] { return increment_ratelimit(RL_OUTBOUND, "u", 256); }, 0, ""},
        {"amount 0", [] { return increment_ratelimit(RL_INBOUND, "192.0.2.7", 0); }, 0, ""},
        {"empty key", [] { return increment_ratelimit(RL_INBOUND, "", 1); }, 0, ""},
        {"no key", [] { return increment_ratelimit(RL_INBOUND, nullptr, 1); }, 0, ""},
        {"unknown direction", [] { return increment_ratelimit(2, "192.0.2.7", 1); }, 0, ""},
        {"notification", [] { return notify_outbound_ratelimit("user@example.com"); }, 5,
         "user@example.com"},
        {"notification without a user", [] { return notify_outbound_ratelimit(""); }, 0, ""},
    };
    RateRig rig;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The return value has to agree with the queue: true exactly when a file appears.
        EXPECT_EQ(c.queue(), !c.payload.empty());
        const std::string bytes = queued_packet(rig);
        if (c.payload.empty()) {
            EXPECT_EQ(bytes, "");
            continue;
        }
        ASSERT_EQ(bytes.size(), 16 + c.payload.size());
        uint32_t op = 0;
        // memcpy reads the number at offset 4 without relying on the alignment of the string's
        // buffer.
        memcpy(&op, bytes.data() + 4, 4);
        EXPECT_EQ(op, c.op);
        EXPECT_EQ(bytes.substr(16), c.payload);
    }
}

TEST(Queueing, AWriteThatFailsLeavesNothingInTheQueue) {
    RateRig rig;
    // The file size limit stops the write part of the way through the packet.
    EXPECT_EQ(qvtest::run_in_child([&] {
                  // By default SIGXFSZ ends the process; ignored, it lets the write return so that
                  // the error path can run.
                  signal(SIGXFSZ, SIG_IGN);
                  // The packet has 16 + 900 + 2 = 918 bytes, the 2 being ":1". With 20 allowed,
                  // the header fits and the payload breaks off after 4 bytes.
                  const struct rlimit limit = {20, 20};
                  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
                  LogCapture log;
                  EXPECT_FALSE(increment_ratelimit(RL_OUTBOUND, std::string(900, 'u').c_str(), 1));
                  EXPECT_TRUE(log.contains(strerror(EIO))) << log.dump();
              }),
              0);
    EXPECT_TRUE(names_in(rig.queue_dir()).empty());
    EXPECT_TRUE(names_in(rig.staging_dir()).empty());
}

TEST(Queueing, WithoutAQueueDirectoryTheEventIsLoggedAndLost) {
    // false builds the rig without a queue directory.
    RateRig rig(false);
    LogCapture log;
    EXPECT_FALSE(increment_ratelimit(RL_INBOUND, "192.0.2.7", 1));
    EXPECT_TRUE(log.contains("Failed to create temp file name"));
    // Nothing is kept back in staging for a later attempt.
    EXPECT_TRUE(names_in(rig.staging_dir()).empty());
}

TEST(LimitCheck, ReadsThePublishedCountAndBlockTime) {
    struct Case {
        const char *name;
        int direction;
        std::string key;
        long limit;
        long timeout;
        time_t now;  // seconds after kMinute
        bool limited;
    };
    const auto t = static_cast<uint32_t>(kMinute);
    // A key is limited while its count is at least the limit and its age is below the timeout:
    // with 3600, second 3599 is still blocked and second 3600 is free. Limits above 65535 act as
    // 65535, the highest count used here. A stamp up to 5 seconds ahead keeps its negative age,
    // and -5 is below a timeout of 0, so it blocks. One further ahead counts as age 0, which
    // blocks for a timeout of 600 but not for 0.
    const std::vector<Case> cases = {
        {"count at the limit, an hour's block", RL_INBOUND, "192.0.2.1", 25, 3600, 60, true},
        {"count at the limit, 30 seconds' block", RL_INBOUND, "192.0.2.1", 25, 30, 60, false},
        {"last second of the block", RL_INBOUND, "192.0.2.1", 25, 3600, 3599, true},
        {"block over", RL_INBOUND, "192.0.2.1", 25, 3600, 3600, false},
        {"count below the limit", RL_INBOUND, "192.0.2.1", 26, 3600, 60, false},
        {"limit 0 switches the check off", RL_INBOUND, "192.0.2.1", 0, 3600, 60, false},
        {"negative limit", RL_INBOUND, "192.0.2.1", -1, 3600, 60, false},
        {"limit above 65535 is 65535", RL_INBOUND, "192.0.2.9", 65536, 3600, 60, true},
        {"limit far above 65535", RL_INBOUND, "192.0.2.9", 1L << 40, 3600, 60, true},
        {"negative timeout", RL_INBOUND, "192.0.2.1", 25, -5, 0, false},
        {"key not counted", RL_INBOUND, "192.0.2.2", 1, 3600, 60, false},
        {"value of another size", RL_INBOUND, "192.0.2.3", 1, 3600, 60, false},
        {"empty key", RL_INBOUND, "", 1, 3600, 60, false},
        {"outbound reads its own database", RL_OUTBOUND, "192.0.2.1", 1, 3600, 60, false},
        {"outbound user", RL_OUTBOUND, "user@example.com", 5, 3600, 60, true},
        {"unknown direction", 2, "192.0.2.1", 1, 3600, 60, false},
        // Stamped while the clock ran ahead: blocked as if stamped now.
        {"stamped a day ahead", RL_INBOUND, "192.0.2.4", 25, 600, 0, true},
        {"stamped a day ahead, no block time", RL_INBOUND, "192.0.2.4", 25, 0, 0, false},
        {"stamped 5 seconds ahead", RL_INBOUND, "192.0.2.5", 25, 0, 55, true},
        {"stamped 6 seconds ahead", RL_INBOUND, "192.0.2.5", 25, 0, 54, false},
    };
    RateRig rig;
    rltest::write_db(rig.db("rl.unqdb"), {{"192.0.2.1", entry_bytes(t, 25)},
                                          {"192.0.2.9", entry_bytes(t, 65535)},
                                          {"192.0.2.3", entry_bytes(t, 25) + "x"},
                                          {"192.0.2.4", entry_bytes(t + 86400, 25)},
                                          {"192.0.2.5", entry_bytes(t + 60, 25)}});
    rltest::write_db(rig.db("ra.unqdb"), {{"user@example.com", entry_bytes(t, 5)}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The clock has to be moved before the check, which measures the age of the stamp against
        // it.
        RateRig::at(c.now);
        EXPECT_EQ(is_rate_limited(c.direction, c.key.c_str(), c.limit, c.timeout), c.limited);
    }
}

TEST(LimitCheck, AMissingOrDamagedDatabaseLimitsNobody) {
    RateRig rig;
    // No database has been written yet at this point. This and the damaged file below both answer
    // "not limited", so broken storage does not block mail.
    EXPECT_FALSE(is_rate_limited(RL_INBOUND, "192.0.2.1", 1, 3600));
    qvtest::write_file(rig.db("rl.unqdb"), "not a database at all");
    EXPECT_FALSE(is_rate_limited(RL_INBOUND, "192.0.2.1", 1, 3600));
}

TEST(LimitCheck, DumpListsTheEntriesOfADatabase) {
    RateRig rig;
    const auto t = static_cast<uint32_t>(kMinute);
    // A database that does not exist lists as empty.
    EXPECT_TRUE(rltest::entries_of(RL_OUTBOUND).empty());
    // The optional third argument of entry_bytes fills the reserved field. The value of "short"
    // has only 4 bytes, too few for an entry, so the dump leaves it out and two of the three keys
    // remain.
    rltest::write_db(rig.db("ra.unqdb"), {{"a@example.com", entry_bytes(t, 3, 7)},
                                          {"b@example.com", entry_bytes(t + 60, 9)},
                                          {"short", "1234"}});
    const auto entries = rltest::entries_of(RL_OUTBOUND);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("a@example.com").count, 3);
    EXPECT_EQ(entries.at("a@example.com").reserved, 7);
    EXPECT_EQ(entries.at("b@example.com").time, t + 60);
    LogCapture log;
    // 7 is neither direction, so the call has to end with exactly one logged message.
    dump_rl_entries(7, nullptr, nullptr, [](const char *, const rl_entry *, void *, void *) {});
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Unhandled type!"});
}

}  // namespace
