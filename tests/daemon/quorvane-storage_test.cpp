/*
 * Follows rate limit events from queued packets to the answer a reader gets. Packets are added to
 * a bucket for the current minute; a pass sums the buckets inside the flag time into one database
 * per direction, whose entries hold a count and a time, and is_rate_limited judges those entries.
 * The rig holds the buckets, settings and files, and its clock is set by hand, so a test moves the
 * time, queues, runs a pass and then looks. The last group checks how a pass replaces the database
 * files without disturbing readers.
 */
#include "daemon/quorvane-storage.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "daemon/quorvane-rlentry.h"
#include "tests/daemon/ratelimit_rig.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using rltest::entry_bytes;
using rltest::exists;
using rltest::kMinute;
using rltest::Packet;
using rltest::RateRig;

// The value stored under `key` in a bucket, or -1.
int bucket_value(const timed_ops_queue *bucket, const std::string &key) {
    int32_t value = 0;
    // unqlite reads this as the size of the buffer and overwrites it with the size of the value.
    unqlite_int64 length = sizeof value;
    if (unqlite_kv_fetch(bucket->db, key.data(), static_cast<int>(key.size()), &value, &length) !=
        UNQLITE_OK) {
        // -1 cannot be mistaken for a sum, since amounts of zero or less are refused before they
        // are stored.
        return -1;
    }
    return value;
}

const timed_ops_queue *bucket_at(const RateRig &rig, int index) {
    return static_cast<const timed_ops_queue *>(hf_list_index(rig.buckets, index));
}

// A packet as read from a queue file, payload and all.
Packet packet_of(uint32_t op, const std::string &payload) {
    // Skips the builders, so that cases can use what those refuse, such as operation 6 or an
    // increment without a colon.
    auto *packet = static_cast<rl_packet *>(calloc(1, sizeof(rl_packet)));
    packet->id = RL_PACKET_ID;
    packet->op = op;
    packet->length = payload.size();
    packet->payload = strdup(payload.c_str());
    return Packet(packet);
}

TEST(Buckets, KeysAreTheOperationAndTheKeyBeforeTheLastColon) {
    struct Case {
        uint32_t op;
        const char *payload;
        const char *key;  // NULL: refused
        const char *error;
    };
    // The prefix depends on the operation, so an increment and a removal of the same address are
    // separate records in a bucket. Only operations 1 and 2 are split at a colon: operation 4
    // keeps "us:er" whole, while "us:er:7" loses its amount. A payload of ":7" would leave an
    // empty key and is refused.
    const std::vector<Case> cases = {
        {1, "192.0.2.7:5", "AI:192.0.2.7", ""},
        {2, "us:er:7", "AA:us:er", ""},
        {3, "192.0.2.7", "DI:192.0.2.7", ""},
        {4, "us:er", "DA:us:er", ""},
        {5, "user", "NA:user", ""},
        {1, "192.0.2.7", nullptr, "failed to find colon in payload 192.0.2.7"},
        {2, ":7", nullptr, "failed to concat primary payload key"},
        {6, "user", nullptr, "operation is unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        LogCapture log;
        Packet packet = packet_of(c.op, c.payload);
        char *key = generate_storage_key(packet.get());
        if (c.key == nullptr) {
            EXPECT_EQ(key, nullptr);
            EXPECT_EQ(log.messages(3), std::vector<std::string>{c.error});
        } else {
            EXPECT_STREQ(key, c.key);
        }
        // The key belongs to the caller; free accepts the null of a refused case.
        free(key);
    }
}

TEST(Buckets, RefusedPacketsStoreNothing) {
    struct Case {
        uint32_t op;
        const char *payload;
        std::vector<std::string> errors;
    };
    // Errors are listed in the order they are logged: a failure to build the key is reported there
    // first and then by store_to_queue. Text that is not a number is treated like an amount of
    // zero.
    const std::vector<Case> cases = {
        {1, "192.0.2.7:-3", {"data value is less than or equal to zero"}},
        {1, "192.0.2.7:0", {"data value is less than or equal to zero"}},
        {1, "192.0.2.7:x", {"data value is less than or equal to zero"}},
        {2, "user:", {"invalid payload format missing data after colon"}},
        {2, "user", {"failed to find colon in payload user", "failed to generate storage key"}},
        {1, ":5", {"failed to concat primary payload key", "failed to generate storage key"}},
    };
    RateRig rig;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        LogCapture log;
        Packet packet = packet_of(c.op, c.payload);
        EXPECT_FALSE(store_to_queue(&rig.buckets, packet.get()));
        EXPECT_EQ(log.messages(3), c.errors);
    }
    LogCapture log;
    EXPECT_FALSE(store_to_queue(&rig.buckets, nullptr));
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"invalid packet"});
    // The rig is shared by the cases, so this shows that none of them left even an empty bucket.
    EXPECT_EQ(rig.bucket_count(), 0);
}

TEST(Buckets, OneBucketPerMinuteSummingItsAmounts) {
    RateRig rig;
    rig.queue(RL_INBOUND, "192.0.2.7", 3);
    RateRig::at(59);
    rig.queue(RL_INBOUND, "192.0.2.7", 4);
    rig.queue(RL_OUTBOUND, "us:er", 2);
    rig.store(ip_remove_packet("192.0.2.8"));
    // A repeated removal is a mark and not a sum: the value stays 1.
    rig.store(ip_remove_packet("192.0.2.8"));
    RateRig::at(60);
    // The last argument is the number of events: 300 of 255 make 76500, which would come out as
    // 10964 after a wrap.
    rig.queue(RL_INBOUND, "192.0.2.7", 255, 300);
    ASSERT_EQ(rig.bucket_count(), 2);
    EXPECT_EQ(bucket_at(rig, 0)->minute, static_cast<uint32_t>(kMinute));
    EXPECT_EQ(bucket_value(bucket_at(rig, 0), "AI:192.0.2.7"), 7);
    EXPECT_EQ(bucket_value(bucket_at(rig, 0), "AA:us:er"), 2);
    EXPECT_EQ(bucket_value(bucket_at(rig, 0), "DI:192.0.2.8"), 1);
    EXPECT_EQ(bucket_at(rig, 1)->minute, static_cast<uint32_t>(kMinute + 60));
    // 300 x 255 saturates instead of wrapping round 65536.
    EXPECT_EQ(bucket_value(bucket_at(rig, 1), "AI:192.0.2.7"), 65535);

    char *dumped = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&dumped, &size);
    dump_timed_ops_queue(stream, bucket_at(rig, 0));
    // Closing the stream brings the buffer and size up to date; after that the buffer is ours to
    // free.
    fclose(stream);
    // The dump is framed by 65 equal signs; with the newline that makes the 66 characters compared
    // at both ends.
    const std::string rule(65, '=');
    const std::string text = dumped;
    free(dumped);
    EXPECT_EQ(text.substr(0, 66), rule + "\n");
    EXPECT_NE(text.find("TIME: [" + std::to_string(kMinute) + "]\n"), std::string::npos);
    EXPECT_NE(text.find("KEY: [AI:192.0.2.7] DATA: [7]\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 66), rule + "\n");
}

// A timeline of one key: at each time (seconds after kMinute) events are queued, a pass is run,
// or what the children would see is checked.
struct Step {
    // Limited and NotLimited ask is_rate_limited, as a reader would; Entry and Absent look at what
    // the last pass wrote.
    enum Kind { Queue, Pass, Limited, NotLimited, Entry, Absent } kind;
    time_t at;
    long a = 0;  // Queue: number of events of amount b; Entry: count
    // The default makes {Queue, 0, 30} thirty events of amount 1. An Entry step has to give its
    // time, or it would expect second 1.
    long b = 1;  // Entry: the entry's time, seconds after kMinute
};

struct Timeline {
    const char *name;
    int direction;
    long limit;
    long block;
    long flag;
    std::vector<Step> steps;
};

// Plays one timeline on a fresh rig. Steps build on each other, so their order matters, and the
// clock is set before a step does its work.
void run_timeline(const Timeline &t) {
    SCOPED_TRACE(t.name);
    RateRig rig;
    const std::string prefix = t.direction == RL_INBOUND ? "rl_" : "ra_";
    rig.setting(prefix + "count_limit", t.limit);
    rig.setting(prefix + "block_timeout", t.block);
    rig.setting(prefix + "flag_timeout", t.flag);
    const std::string key = t.direction == RL_INBOUND ? "192.0.2.7" : "user@example.com";
    for (const Step &s : t.steps) {
        SCOPED_TRACE("step at " + std::to_string(s.at));
        RateRig::at(s.at);
        // Read before the switch, so an Entry step sees the result of earlier Pass steps.
        const auto entries = rltest::entries_of(t.direction);
        switch (s.kind) {
            case Step::Queue:
                // The order is swapped here: a step gives the number of events first, the rig
                // takes the amount first.
                rig.queue(t.direction, key, static_cast<int>(s.b), static_cast<int>(s.a));
                break;
            case Step::Pass: EXPECT_TRUE(rig.pass()); break;
            case Step::Limited:
                // Limit and block time come from the caller; the entry supplies only count and
                // time.
                EXPECT_TRUE(is_rate_limited(t.direction, key.c_str(), t.limit, t.block));
                break;
            case Step::NotLimited:
                EXPECT_FALSE(is_rate_limited(t.direction, key.c_str(), t.limit, t.block));
                break;
            case Step::Entry:
                // Ends this timeline if the key is missing, since at() below would throw.
                ASSERT_EQ(entries.count(key), 1u);
                EXPECT_EQ(entries.at(key).count, s.a);
                EXPECT_EQ(entries.at(key).time, static_cast<uint32_t>(kMinute + s.b));
                break;
            case Step::Absent: EXPECT_EQ(entries.count(key), 0u); break;
        }
    }
}

using S = Step;

// An entry's time is the minute of the pass that last counted it, so 24 events at 0 and one at 30
// give count 25 at time 0. It limits while its age is below the block time: 3599 yes, 3600 no. A
// pass drops it only once its age exceeds the block time, or the flag time if it is below the
// limit, hence present at 3600 and absent at 3601.
TEST(Limits, AcrossThresholdsAndTimeouts) {
    // With a flag time of 600, a pass at 600 still counts the bucket of minute 0, so 20 and 10
    // make 30. At 660 that bucket is too old and only the 10 remain. An entry at its limit keeps
    // its time, or steady traffic would prolong the block without end.
    const std::vector<Timeline> timelines = {
        {"inbound limit reached and held for the block",
         RL_INBOUND, 25, 3600, 600,
         {{S::Queue, 0, 30}, {S::NotLimited, 0}, {S::Pass, 0}, {S::Entry, 0, 30, 0},
          {S::Limited, 0},
          // Further events do not move an entry that is at its limit.
          {S::Queue, 120, 5}, {S::Pass, 120}, {S::Entry, 120, 30, 0},
          {S::Limited, 3599}, {S::NotLimited, 3600},
          {S::Pass, 3600}, {S::Entry, 3600, 30, 0},
          {S::Pass, 3601}, {S::Absent, 3601}}},
        {"inbound one event short of the limit",
         RL_INBOUND, 25, 3600, 600,
         {{S::Queue, 0, 24}, {S::Pass, 0}, {S::Entry, 0, 24, 0}, {S::NotLimited, 0},
          {S::Queue, 30, 1}, {S::Pass, 30}, {S::Entry, 30, 25, 0}, {S::Limited, 30}}},
        {"flag timeout: an entry below the limit lives while its events count, then its flag time",
         RL_INBOUND, 25, 3600, 600,
         {{S::Queue, 0, 3}, {S::Pass, 0}, {S::Entry, 0, 3, 0},
          {S::Pass, 600}, {S::Entry, 600, 3, 600},
          // The bucket of minute 0 has left the window: the entry is no longer renewed.
          {S::Pass, 660}, {S::Entry, 660, 3, 600},
          {S::Pass, 1200}, {S::Entry, 1200, 3, 600},
          {S::Pass, 1201}, {S::Absent, 1201}}},
        {"events at the edge of the window still count",
         RL_INBOUND, 25, 3600, 600,
         {{S::Queue, 0, 20}, {S::Pass, 0}, {S::Queue, 600, 10}, {S::Pass, 600},
          {S::Entry, 600, 30, 600}, {S::Limited, 600}}},
        {"events older than the window no longer count",
         RL_INBOUND, 25, 3600, 600,
         {{S::Queue, 0, 20}, {S::Pass, 0}, {S::Queue, 660, 10}, {S::Pass, 660},
          {S::Entry, 660, 10, 660}, {S::NotLimited, 660}}},
        {"limit 0 counts but never limits",
         RL_INBOUND, 0, 3600, 600,
         {{S::Queue, 0, 4, 255}, {S::Pass, 0}, {S::Entry, 0, 1020, 0}, {S::NotLimited, 0}}},
        {"a limit above 65535 still limits: the count saturates at 65535",
         RL_INBOUND, 70000, 3600, 600,
         {{S::Queue, 0, 300, 255}, {S::Pass, 0}, {S::Entry, 0, 65535, 0}, {S::Limited, 0}}},
        {"outbound limit reached, block expiring",
         RL_OUTBOUND, 5, 1800, 300,
         {{S::Queue, 0, 4}, {S::Pass, 0}, {S::NotLimited, 0},
          {S::Queue, 45, 1}, {S::Pass, 45}, {S::Entry, 45, 5, 0}, {S::Limited, 45},
          {S::Limited, 1799}, {S::NotLimited, 1800},
          {S::Pass, 1801}, {S::Absent, 1801}}},
        {"outbound flag expiring",
         RL_OUTBOUND, 5, 1800, 300,
         {{S::Queue, 0, 2}, {S::Pass, 0}, {S::Entry, 0, 2, 0},
          {S::Pass, 300}, {S::Entry, 300, 2, 300},
          {S::Pass, 600}, {S::Entry, 600, 2, 300},
          {S::Pass, 601}, {S::Absent, 601}}},
    };
    for (const Timeline &t : timelines) run_timeline(t);
}

// The clock runs a day ahead while events are counted, then is set back to the right time.
TEST(Limits, AClockSetBackCountsWhatWasStampedAheadAsNow) {
    // A whole number of minutes, so an entry made at this moment carries exactly this time.
    constexpr time_t kDay = 86400;
    // In the second timeline the 20 events stamped a day ahead join the 10 queued at 0, and both
    // leave the window together: at 360 only the new event counts. In the third the entry is
    // stamped 60; at 55 it is 5 seconds ahead and stays, at 54 it is 6 seconds ahead and is moved
    // to the current minute, 0.
    const std::vector<Timeline> timelines = {
        {"a block made a day ahead lasts the block time from the correction",
         RL_INBOUND, 25, 600, 300,
         {{S::Queue, kDay, 30}, {S::Pass, kDay}, {S::Entry, kDay, 30, kDay}, {S::Limited, kDay},
          {S::Limited, 0}, {S::Pass, 0}, {S::Entry, 0, 30, 0},
          {S::Limited, 599}, {S::NotLimited, 600}, {S::Pass, 601}, {S::Absent, 601}}},
        {"counts made a day ahead leave the window counted from the correction",
         RL_OUTBOUND, 40, 600, 300,
         {{S::Queue, kDay, 20}, {S::Pass, kDay}, {S::Entry, kDay, 20, kDay},
          {S::Queue, 0, 10}, {S::Pass, 0}, {S::Entry, 0, 30, 0},
          {S::Queue, 360, 1}, {S::Pass, 360}, {S::Entry, 360, 1, 360}}},
        {"a step back of up to 5 seconds is let be",
         RL_INBOUND, 25, 600, 300,
         {{S::Queue, 65, 30}, {S::Pass, 65}, {S::Entry, 65, 30, 60},
          {S::Pass, 55}, {S::Entry, 55, 30, 60}, {S::Pass, 54}, {S::Entry, 54, 30, 0}}},
    };
    for (const Timeline &t : timelines) run_timeline(t);
}

TEST(Limits, InboundAndOutboundCountApart) {
    RateRig rig;
    // The same key is used in both directions, so a shared bucket record or database would show 5
    // in place of 2 and 3.
    rig.queue(RL_INBOUND, "192.0.2.7", 2);
    rig.queue(RL_OUTBOUND, "192.0.2.7", 3);
    ASSERT_TRUE(rig.pass());
    EXPECT_EQ(rltest::entries_of(RL_INBOUND).at("192.0.2.7").count, 2);
    EXPECT_EQ(rltest::entries_of(RL_OUTBOUND).at("192.0.2.7").count, 3);
}

TEST(Limits, RemovalDropsTheEntryAndItsQueuedEvents) {
    struct Case {
        int direction;
        const char *key;
        rl_packet *(*removal)(const char *);
    };
    for (const Case &c : {Case{RL_INBOUND, "192.0.2.7", ip_remove_packet},
                          Case{RL_OUTBOUND, "us:er", auth_remove_packet}}) {
        SCOPED_TRACE(c.key);
        RateRig rig;
        rig.setting("rl_count_limit", 10);
        rig.setting("ra_count_limit", 10);
        rig.setting("rl_block_timeout", 3600);
        rig.setting("ra_block_timeout", 3600);
        rig.setting("rl_flag_timeout", 600);
        rig.queue(c.direction, c.key, 12);
        rig.queue(c.direction, "other", 1);
        ASSERT_TRUE(rig.pass());
        ASSERT_TRUE(is_rate_limited(c.direction, c.key, 10, 3600));
        RateRig::at(60);
        // The removal lands in the bucket of minute 60 while the 12 events sit in that of minute
        // 0. It has to reach back into the older bucket, or a later pass inside the window would
        // count them again and restore the block.
        rig.store(c.removal(c.key));
        ASSERT_TRUE(rig.pass());
        EXPECT_FALSE(is_rate_limited(c.direction, c.key, 10, 3600));
        EXPECT_EQ(rltest::entries_of(c.direction).count(c.key), 0u);
        EXPECT_EQ(rltest::entries_of(c.direction).count("other"), 1u);
        // The events queued before the removal are gone from the buckets too.
        ASSERT_TRUE(rig.pass());
        EXPECT_EQ(rltest::entries_of(c.direction).count(c.key), 0u);
    }
}

TEST(Publishing, TheBackupHoldsThePreviousDatabase) {
    RateRig rig;
    rig.queue(RL_INBOUND, "192.0.2.1", 1);
    ASSERT_TRUE(rig.pass());
    // The first pass finds no earlier database, so there is nothing to keep as a backup.
    EXPECT_FALSE(exists(rig.db("rl.unqdb.bak")));
    rig.queue(RL_INBOUND, "192.0.2.2", 1);
    ASSERT_TRUE(rig.pass());
    EXPECT_FALSE(exists(rig.db("rl.unqdb.tmp")));
    EXPECT_EQ(rltest::entries_of(RL_INBOUND).size(), 2u);
    unqlite *backup = nullptr;
    ASSERT_EQ(unqlite_open(&backup, rig.db("rl.unqdb.bak").c_str(), UNQLITE_OPEN_READONLY),
              UNQLITE_OK);
    // The second address arrived with the second pass, so the backup must hold the first one
    // alone. rl_fetch_entry returns 1 for a key it finds and 0 for one that is absent.
    rl_entry entry {};
    EXPECT_EQ(rl_fetch_entry(backup, "192.0.2.1", &entry), 1);
    EXPECT_EQ(rl_fetch_entry(backup, "192.0.2.2", &entry), 0);
    unqlite_close(backup);
}

TEST(Publishing, AnUntouchedDatabaseIsNotRewritten) {
    RateRig rig;
    rig.setting("ra_count_limit", 1);
    rig.setting("ra_block_timeout", 3600);
    rig.setting("rl_flag_timeout", 60);
    rig.setting("ra_flag_timeout", 60);
    rig.queue(RL_OUTBOUND, "user@example.com", 1);
    ASSERT_TRUE(rig.pass());
    struct stat before {};
    ASSERT_EQ(stat(rig.db("ra.unqdb").c_str(), &before), 0);
    // The user's bucket has left the window and the entry has not expired: nothing for ra.
    RateRig::at(180);
    rig.queue(RL_INBOUND, "192.0.2.7", 1);
    ASSERT_TRUE(rig.pass());
    struct stat after {};
    ASSERT_EQ(stat(rig.db("ra.unqdb").c_str(), &after), 0);
    // A new file moved into place would have another inode; the modification time would show a
    // write to the same file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(exists(rig.db("ra.unqdb.bak")));
    EXPECT_FALSE(exists(rig.db("ra.unqdb.tmp")));
    EXPECT_TRUE(exists(rig.db("rl.unqdb")));
}

TEST(Publishing, ADatabaseLeftWithoutEntriesIsRemoved) {
    RateRig rig;
    rig.setting("rl_flag_timeout", 60);
    rig.queue(RL_INBOUND, "192.0.2.7", 1);
    ASSERT_TRUE(rig.pass());
    ASSERT_TRUE(exists(rig.db("rl.unqdb")));
    // 61 would be too early: a pass in minute 60 still counts the bucket of minute 0 and renews
    // the entry. In minute 120 the bucket is outside the window and the entry has outlived its 60
    // seconds.
    RateRig::at(121);
    ASSERT_TRUE(rig.pass());
    EXPECT_FALSE(exists(rig.db("rl.unqdb")));
    EXPECT_FALSE(exists(rig.db("rl.unqdb.tmp")));
    EXPECT_EQ(rig.bucket_count(), 0);
}

TEST(Publishing, ADamagedLiveDatabaseIsReplaced) {
    RateRig rig;
    // The pass reports the unreadable file once and carries on as if there were no earlier
    // entries, so the count of 4 comes from the bucket alone.
    qvtest::write_file(rig.db("rl.unqdb"), "not a database at all");
    rig.queue(RL_INBOUND, "192.0.2.7", 4);
    LogCapture log;
    ASSERT_TRUE(rig.pass());
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Failed to open " + rig.db("rl.unqdb")});
    EXPECT_EQ(rltest::entries_of(RL_INBOUND).at("192.0.2.7").count, 4);
}

TEST(Publishing, APassThatCannotWriteFailsAndKeepsTheLiveDatabase) {
    RateRig rig;
    rig.queue(RL_INBOUND, "192.0.2.1", 3);
    ASSERT_TRUE(rig.pass());
    // The file size limit cannot be raised again by an ordinary process, so it is set in a child.
    // The event queued there stays in the child's memory, but the database files are shared with
    // the parent.
    EXPECT_EQ(qvtest::run_in_child([&] {
                  // Exceeding the limit raises SIGXFSZ, which would end the process; when it is
                  // ignored, the write fails with an error that the pass can report.
                  signal(SIGXFSZ, SIG_IGN);
                  const struct rlimit limit = {512, 512};
                  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
                  rig.queue(RL_INBOUND, "192.0.2.2", 1);
                  LogCapture log;
                  EXPECT_FALSE(rig.pass());
                  EXPECT_TRUE(log.contains("Failed to write " + rig.db("rl.unqdb.tmp")))
                      << log.dump();
              }),
              0);
    // Read in the parent: the live file still has the entry from before the failed pass, and the
    // unfinished temporary file is gone.
    const auto entries = rltest::entries_of(RL_INBOUND);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at("192.0.2.1").count, 3);
    EXPECT_FALSE(exists(rig.db("rl.unqdb.tmp")));
}

TEST(Publishing, AReaderNeverFindsTheLiveDatabaseMissing) {
    RateRig rig;
    rig.setting("rl_count_limit", 1);
    rig.setting("rl_block_timeout", 3600);
    rig.queue(RL_INBOUND, "192.0.2.7", 1);
    ASSERT_TRUE(rig.pass());
    struct Shared {
        int stop;
        int ready;
        long reads;
        long misses;
    };
    // An anonymous shared mapping stays common to both processes after the fork, so the parent can
    // read the child's counters.
    auto *shared = static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                              MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    *shared = {};
    // Empties the output buffers so that the child does not inherit a copy of pending text.
    fflush(nullptr);
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        // The parent waits for this flag; otherwise its 300 passes could be over before the child
        // has read anything.
        __atomic_store_n(&shared->ready, 1, __ATOMIC_SEQ_CST);
        while (__atomic_load_n(&shared->stop, __ATOMIC_SEQ_CST) == 0) {
            ++shared->reads;
            // The key stays at its limit of 1 within the block, so a false answer means that no
            // usable database was found at that moment.
            if (!is_rate_limited(RL_INBOUND, "192.0.2.7", 1, 3600)) ++shared->misses;
        }
        // Leaves without running the exit handlers inherited from the parent.
        _exit(0);
    }
    while (__atomic_load_n(&shared->ready, __ATOMIC_SEQ_CST) == 0) qvtest::sleep_ms(1);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(rig.pass());
    __atomic_store_n(&shared->stop, 1, __ATOMIC_SEQ_CST);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    // Without a single read, zero misses would prove nothing. The counters are read after waitpid,
    // when the child can no longer change them.
    EXPECT_GT(shared->reads, 0);
    EXPECT_EQ(shared->misses, 0);
    munmap(shared, sizeof(Shared));
}

}  // namespace
