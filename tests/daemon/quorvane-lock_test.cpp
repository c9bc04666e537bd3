/*
 * Checks locks built on semaphores with names: their starting state, timed waits, use across
 * fork(), a name used twice, and what is refused. initialize_lock fills a handle, the wait and
 * release calls take its address, and destroy_lock needs the same name again and sets the handle
 * to null. The number of locks that can exist at once is limited, so a test that leaves one behind
 * takes a slot from those after it.
 */
#include "daemon/quorvane-lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

TEST(Locks, ValueFollowsTheLockedFlag) {
    LogCapture log;
    sem_t *locked = nullptr;
    sem_t *open = nullptr;
    // true starts the lock as taken, so the first wait times out; false lets exactly one wait
    // through before a release is needed.
    ASSERT_TRUE(initialize_lock(&locked, "t_locked", true));
    ASSERT_TRUE(initialize_lock(&open, "t_open", false));
    EXPECT_FALSE(wait_lock_for(&locked, 0));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(wait_lock_for(&open, 0));
    EXPECT_FALSE(wait_lock_for(&open, 0));
    EXPECT_TRUE(release_lock(&open));
    // This wait has no time limit and returns only because of the release just before it.
    EXPECT_TRUE(wait_lock(&open));
    EXPECT_TRUE(log.contains("Initialized the lock"));
    EXPECT_TRUE(log.contains("The lock is waiting"));
    EXPECT_TRUE(log.contains("The lock has been released"));
    EXPECT_TRUE(destroy_lock(&locked, "t_locked"));
    EXPECT_EQ(locked, nullptr);
    EXPECT_TRUE(destroy_lock(&open, "t_open"));
    EXPECT_TRUE(log.contains("Destroyed the lock"));
    // A wait that times out is an ordinary result and logs none of the messages that refused calls
    // do.
    EXPECT_TRUE(log.messages(3).empty()) << log.dump();
}

// The rate limiter's start: the forked process posts, the listener's wait ends.
TEST(Locks, SharedWithForkedProcesses) {
    sem_t *watchdog = nullptr;
    // Created before the fork, so both processes hold the same semaphore, and created taken, so
    // the parent really has to wait for the child.
    ASSERT_TRUE(initialize_lock(&watchdog, "t_watchdog", true));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qvtest::sleep_ms(100);
        // _exit() keeps the child from running the exit handlers and the remaining tests of its
        // parent; the status carries the result of the release.
        _exit(release_lock(&watchdog) ? 0 : 1);
    }
    // The limit turns a post that never arrives into a failure instead of a hang.
    EXPECT_TRUE(wait_lock_for(&watchdog, 10000));
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(destroy_lock(&watchdog, "t_watchdog"));
}

TEST(Locks, ALeftoverOfTheSameNameIsReplaced) {
    sem_t *first = nullptr;
    sem_t *second = nullptr;
    ASSERT_TRUE(initialize_lock(&first, "t_again", false));
    // Leaves the first lock taken. If the second call picked up the old semaphore instead of a new
    // one, its wait would time out.
    ASSERT_TRUE(wait_lock(&first));
    ASSERT_TRUE(initialize_lock(&second, "t_again", false));
    EXPECT_TRUE(wait_lock_for(&second, 0));
    EXPECT_TRUE(destroy_lock(&second, "t_again"));
}

TEST(Locks, RefusedArgumentsAndLimits) {
    LogCapture log;
    sem_t *handle = nullptr;
    const std::string longest(QV_LOCK_NAME_MAX, 'n');
    EXPECT_FALSE(initialize_lock(nullptr, "t_x", false));
    EXPECT_FALSE(initialize_lock(&handle, nullptr, false));
    EXPECT_FALSE(initialize_lock(&handle, "", false));
    EXPECT_FALSE(initialize_lock(&handle, (longest + "n").c_str(), false));
    EXPECT_FALSE(wait_lock(&handle));
    EXPECT_FALSE(wait_lock_for(&handle, 0));
    EXPECT_FALSE(release_lock(&handle));
    EXPECT_FALSE(destroy_lock(&handle, "t_x"));
    // One message for each refused call: four initializations, two waits, a release and a
    // destruction.
    EXPECT_EQ(log.messages(3).size(), 8u) << log.dump();

    // A handle is only destroyed under its own name.
    ASSERT_TRUE(initialize_lock(&handle, longest.c_str(), false));
    // The refusal must leave the handle usable, or the call with the right name below could not
    // succeed.
    EXPECT_FALSE(destroy_lock(&handle, "t_other"));
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(destroy_lock(&handle, longest.c_str()));

    // Every slot taken: the next name is refused until one is destroyed.
    sem_t *slots[QV_LOCK_SLOTS] = {};
    // Needs all slots free at the start, so a lock still held from an earlier test in this process
    // would make the loop fail.
    for (size_t i = 0; i < QV_LOCK_SLOTS; ++i) {
        ASSERT_TRUE(initialize_lock(&slots[i], ("t_slot" + std::to_string(i)).c_str(), false));
    }
    EXPECT_FALSE(initialize_lock(&handle, "t_one_more", false));
    EXPECT_TRUE(destroy_lock(&slots[0], "t_slot0"));
    EXPECT_TRUE(initialize_lock(&handle, "t_one_more", false));
    EXPECT_TRUE(destroy_lock(&handle, "t_one_more"));
    // Starts at 1 because slot 0 was destroyed above to make room.
    for (size_t i = 1; i < QV_LOCK_SLOTS; ++i) {
        EXPECT_TRUE(destroy_lock(&slots[i], ("t_slot" + std::to_string(i)).c_str()));
    }
}

}  // namespace
