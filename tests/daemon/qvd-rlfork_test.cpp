/*
 * Tests the queue scanner of the rate limiter at two levels. The QueueScan tests drop hand-made
 * packet files into the queue directory, call __scan_queue directly on a state held by the test,
 * and check which files remain, what is still pending in the state and what a pass has written to
 * the database. The last test runs rate_limit_fork in a real child process, feeds it through
 * increment_ratelimit from many processes at once, and compares the database with totals the
 * parent worked out itself.
 */
#include "daemon/qvd-rlfork.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/daemon/ratelimit_rig.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using rltest::kMinute;
using rltest::names_in;
using rltest::RateRig;

std::string packet_bytes(uint32_t id, uint32_t op, const std::string &payload) {
    std::string out(16, '\0');
    const uint64_t length = payload.size();
    memcpy(out.data(), &id, 4);
    memcpy(out.data() + 4, &op, 4);
    memcpy(out.data() + 8, &length, 8);
    return out + payload;
}

// Frees the state at the end of its scope, which also covers a failed ASSERT returning early from
// a test.
struct LoopState {
    rate_limiter_state state;
    ~LoopState() { __free_rate_limiter(&state); }
};

TEST(QueueScan, ConsumesFilesAndRemovesWhatIsNotAFileOrDirectory) {
    RateRig rig;
    const std::string queue = rig.queue_dir() + "/";
    const std::string outside = rig.root.write("/outside", "keep me");
    qvtest::write_file(queue + "opgood01", packet_bytes(62443, 1, "192.0.2.7:4"), 0600);
    // Well formed except for the identifier, so the file must be removed without being counted.
    qvtest::write_file(queue + "opbadid1", packet_bytes(4711, 1, "192.0.2.8:4"), 0600);
    // The identifier is right but the value after the colon is negative, so this one gets past the
    // header and is rejected on its payload.
    qvtest::write_file(queue + "opneg001", packet_bytes(62443, 1, "192.0.2.9:-3"), 0600);
    // Removing the link must not touch what it points to, which is why the target is read back
    // after the scan.
    ASSERT_EQ(symlink(outside.c_str(), (queue + "oplink01").c_str()), 0);
    ASSERT_EQ(mkdir((queue + "subdir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((queue + "opfifo01").c_str(), 0600), 0);
    LoopState loop;
    // With no time elapsed and one operation pending, neither trigger for a pass is met. A pass
    // would reset the count and take away the pending data inspected below.
    loop.state.last = rltest::kMinute;  // no pass after the scan
    LogCapture log;
    ASSERT_TRUE(__scan_queue(&loop.state));
    EXPECT_EQ(names_in(rig.queue_dir()), std::set<std::string>{"subdir"});
    EXPECT_EQ(qvtest::read_file(outside), "keep me");
    EXPECT_EQ(loop.state.count, 1u);
    ASSERT_EQ(hf_list_count(loop.state.buckets), 1);
    const auto *bucket = static_cast<timed_ops_queue *>(loop.state.buckets->data);
    int32_t value = 0;
    // Goes in as the size of the buffer and comes back as the size of the stored value. The -1 in
    // the fetch tells unqlite that the key is null-terminated.
    unqlite_int64 length = sizeof value;
    ASSERT_EQ(unqlite_kv_fetch(bucket->db, "AI:192.0.2.7", -1, &value, &length), UNQLITE_OK);
    EXPECT_EQ(value, 4);
    EXPECT_TRUE(log.contains("invalid packet identifier 4711"));
    EXPECT_TRUE(log.contains("data value is less than or equal to zero"));
}

// Both triggers are strict: 20 pending operations or 5 elapsed seconds do not start a pass, 21 or
// 6 do. The cases sit on either side of each limit and keep the other trigger out of reach.
TEST(QueueScan, PassesRunAfterTwentyOneOperationsOrFiveSeconds) {
    struct Case {
        const char *name;
        int files;
        time_t last;  // seconds before now of the last pass
        bool published;
    };
    const std::vector<Case> cases = {
        {"20 operations, last pass just now", 20, 0, false},
        {"21 operations", 21, 0, true},
        {"pending for 5 seconds", 1, 5, false},
        {"pending for more than 5 seconds", 1, 6, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RateRig rig;
        for (int i = 0; i < c.files; ++i) {
            // Each file names the same address, so the trigger is shown to count operations and
            // not distinct keys.
            qvtest::write_file(rig.queue_dir() + "/op" + std::to_string(100000 + i),
                               packet_bytes(62443, 1, "192.0.2.7:1"), 0600);
        }
        LoopState loop;
        loop.state.last = kMinute - c.last;
        ASSERT_TRUE(__scan_queue(&loop.state));
        // The rig starts without this database, so its existence alone shows whether a pass ran.
        EXPECT_EQ(rltest::exists(rig.db("rl.unqdb")), c.published);
        EXPECT_EQ(loop.state.count, c.published ? 0u : static_cast<unsigned>(c.files));
        EXPECT_EQ(loop.state.last, c.published ? kMinute : kMinute - c.last);
    }
}

// The last pass was made while the clock ran a day ahead: once the clock is set back, a pass
// runs at once, with nothing pending, and stamps the blocked entry anew, so its block ends the
// block time after the correction.
TEST(QueueScan, AClockSetBackRunsAPassAtOnce) {
    RateRig rig;
    rig.setting("rl_count_limit", 25);
    rig.setting("rl_block_timeout", 600);
    // A count of 30 against the limit of 25 makes this entry a blocked one, stamped a day ahead of
    // the present clock.
    rltest::write_db(rig.db("rl.unqdb"),
                     {{"192.0.2.7", rltest::entry_bytes(kMinute + 86400, 30)}});
    LoopState loop;
    loop.state.last = kMinute + 86400;
    ASSERT_TRUE(__scan_queue(&loop.state));
    EXPECT_EQ(loop.state.last, kMinute);
    EXPECT_EQ(rltest::entries_of(RL_INBOUND).at("192.0.2.7").time, kMinute);
    // Exactly the block time after the new stamp. With the old stamp the block would have lasted a
    // further day.
    RateRig::at(600);
    EXPECT_FALSE(is_rate_limited(RL_INBOUND, "192.0.2.7", 25, 600));
}

// A queue directory the service account cannot write: its files cannot be deleted, so they are
// neither read nor counted, however many scans and passes run, and the state is reported once.
// Once the directory is writable again each file is counted exactly once.
TEST(QueueScan, FilesThatCannotBeDeletedAreNotCountedAndReportedOnce) {
    RateRig rig;
    rig.setting("rl_count_limit", 20);
    rig.setting("rl_block_timeout", 600);
    rig.setting("rl_flag_timeout", 600);
    rig.root.open_up();
    const uid_t service = qvtest::uid_of("quorvane");
    ASSERT_EQ(chown(rig.root.path("/etc/quorvane/db").c_str(), service, service), 0);
    const std::string queue = rig.queue_dir();
    for (int i = 0; i < 5; ++i) {
        const std::string file = queue + "/op" + std::to_string(100000 + i);
        qvtest::write_file(file, packet_bytes(62443, 1, "192.0.2.7:1"), 0600);
        ASSERT_EQ(chown(file.c_str(), service, service), 0);
    }
    // A dangling link is something the scan would delete rather than read, so it tests the other
    // removal path. It brings the names expected to remain to six.
    ASSERT_EQ(symlink("/nonexistent", (queue + "/oplink01").c_str()), 0);
    // Ownership lets the child, running as the service account, make the directory writable again
    // by itself further down.
    ASSERT_EQ(chown(queue.c_str(), service, service), 0);
    // Listing the directory and reading its files still work, but deleting an entry needs write
    // permission on the directory. Root would bypass that, hence the child under the service
    // account.
    ASSERT_EQ(chmod(queue.c_str(), 0555), 0);

    EXPECT_EQ(qvtest::run_in_child(
                  [&] {
                      LogCapture log;
                      LoopState loop;
                      loop.state.last = kMinute;
                      // Ten scans, each followed by a pass if anything had been stored.
                      for (int scan = 1; scan <= 10; ++scan) {
                          // Steps of 6 seconds exceed the 5-second limit, so an operation wrongly
                          // taken in by one scan would be published and show up in the entries.
                          RateRig::at(6 * scan);
                          ASSERT_TRUE(__scan_queue(&loop.state));
                      }
                      EXPECT_EQ(names_in(queue).size(), 6u);
                      EXPECT_EQ(loop.state.count, 0u);
                      EXPECT_EQ(rltest::entries_of(RL_INBOUND).count("192.0.2.7"), 0u);
                      EXPECT_FALSE(is_rate_limited(RL_INBOUND, "192.0.2.7", 20, 600));
                      EXPECT_EQ(log.messages(3).size(), 2u) << log.dump();
                      EXPECT_TRUE(log.contains("queue files that cannot be removed stay in " +
                                               queue + "/ uncounted until they can be"))
                          << log.dump();

                      log.clear();
                      ASSERT_EQ(chmod(queue.c_str(), 0755), 0);
                      // The first scan takes in the five files. The second would raise the count
                      // above 5 if anything were counted again, and would repeat the recovery
                      // message if that were not logged just once.
                      for (int scan = 11; scan <= 12; ++scan) {
                          RateRig::at(6 * scan);
                          ASSERT_TRUE(__scan_queue(&loop.state));
                      }
                      EXPECT_TRUE(names_in(queue).empty());
                      const auto entries = rltest::entries_of(RL_INBOUND);
                      ASSERT_EQ(entries.count("192.0.2.7"), 1u);
                      EXPECT_EQ(entries.at("192.0.2.7").count, 5);
                      EXPECT_TRUE(log.messages(3).empty()) << log.dump();
                      EXPECT_EQ(log.messages(6),
                                std::vector<std::string>{"queue files in " + queue +
                                                         "/ can be removed again"});
                  },
                  "quorvane"),
              0);
}

// The rate limiter in a process of its own, with its own run flag.
class LimiterProcess {
public:
    LimiterProcess() {
        // A new segment is zero-filled, so the flag reads 0 until the child raises it.
        id_ = shmget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
        EXPECT_GE(id_, 0);
        flag_ = static_cast<volatile uint8_t *>(shmat(id_, nullptr, 0));
        // Output still buffered at the fork would otherwise be written by both processes.
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            rate_limit_fork(id_);
            // Leaves without running the test framework's exit handlers or the parent's
            // destructors in the child.
            _exit(0);
        }
        const long long until = qvtest::now_ms() + 10000;
        while (__atomic_load_n(flag_, __ATOMIC_SEQ_CST) == 0 && qvtest::now_ms() < until) {
            qvtest::sleep_ms(5);
        }
    }
    ~LimiterProcess() {
        // stop() sets pid_ to -1, so a test that has already stopped the process does not wait for
        // it twice.
        if (pid_ > 0) stop();
        shmdt(const_cast<uint8_t *>(flag_));
        // A System V segment outlives the processes that used it unless it is removed explicitly.
        shmctl(id_, IPC_RMID, nullptr);
    }
    bool started() const { return __atomic_load_n(flag_, __ATOMIC_SEQ_CST) == 1; }
    // Drops the run flag; the exit status of the process.
    int stop() {
        __atomic_store_n(flag_, 0, __ATOMIC_SEQ_CST);
        int status = 0;
        const pid_t done = waitpid(pid_, &status, 0);
        pid_ = -1;
        // A process killed by a signal, or a failed wait, gives -1, which cannot be mistaken for
        // an exit status.
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int id_ = -1;
    volatile uint8_t *flag_ = nullptr;
    pid_t pid_ = -1;
};

// Gives up with false after 30 seconds. An empty directory means the files were consumed, not that
// their counts have reached the database.
bool wait_until_empty(const std::string &dir) {
    const long long until = qvtest::now_ms() + 30000;
    while (!names_in(dir).empty()) {
        if (qvtest::now_ms() > until) return false;
        qvtest::sleep_ms(10);
    }
    return true;
}

TEST(RateLimiterProcess, ManyChildrenQueueAtOnceAndNothingIsLost) {
    constexpr int kChildren = 16;
    constexpr int kEvents = 40;
    const std::vector<std::string> ips = {"192.0.2.1", "192.0.2.2", "198.51.100.3", "203.0.113.4"};
    // One user contains a colon, the character that also separates key from value in a packet, so
    // the key must survive with its own colon intact.
    const std::vector<std::string> users = {"a@example.com", "b:c@example.com", "d@example.org"};
    RateRig rig(false);  // the rate limiter makes its queue directory
    // Far above any total reached here, so no key gets blocked while the events are counted.
    for (const char *name : {"rl_count_limit", "ra_count_limit"}) rig.setting(name, 60000);
    for (const char *name : {"rl_block_timeout", "ra_block_timeout", "rl_flag_timeout"}) {
        rig.setting(name, 3600);
    }
    LimiterProcess limiter;
    ASSERT_TRUE(limiter.started());
    // The run flag can be up before the queue directory exists, and the children need the
    // directory to queue into.
    const long long until = qvtest::now_ms() + 10000;
    while (!rltest::exists(rig.queue_dir()) && qvtest::now_ms() < until) qvtest::sleep_ms(5);
    ASSERT_TRUE(rltest::exists(rig.queue_dir()));

    std::map<std::string, long> inbound;
    std::map<std::string, long> outbound;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        for (int i = 0; i < kEvents; ++i) {
            // Added up in the parent, since changes made in a child are lost with it. Each address
            // gets 10 events per child, and the steps of the 16 children sum to 31, giving 310.
            // The first user gets 14 events of 2 from each child, giving 448, and the others 416.
            inbound[ips[i % ips.size()]] += 1 + c % 3;
            outbound[users[i % users.size()]] += 2;
        }
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool all = true;
            for (int i = 0; i < kEvents; ++i) {
                all &= increment_ratelimit(RL_INBOUND, ips[i % ips.size()].c_str(), 1 + c % 3);
                all &= increment_ratelimit(RL_OUTBOUND, users[i % users.size()].c_str(), 2);
            }
            _exit(all ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_TRUE(wait_until_empty(rig.queue_dir()));
    // The database is read only after the process has ended, because consumed operations may stay
    // pending until a pass.
    EXPECT_EQ(limiter.stop(), 0);

    for (const auto &[direction, expected] :
         {std::pair{RL_INBOUND, inbound}, std::pair{RL_OUTBOUND, outbound}}) {
        const auto entries = rltest::entries_of(direction);
        // Equal sizes rule out stray keys, such as one made from a partly written packet, which
        // the lookups below would not notice.
        ASSERT_EQ(entries.size(), expected.size());
        for (const auto &[key, count] : expected) {
            SCOPED_TRACE(key);
            ASSERT_EQ(entries.count(key), 1u);
            EXPECT_EQ(entries.at(key).count, count);
        }
    }
    EXPECT_TRUE(names_in(rig.staging_dir()).empty());
}

}  // namespace
