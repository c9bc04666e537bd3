// A rate-limiter installation for tests: a test root with the queue, database and control
// directories, the rate limiter's clock fixed at the start of a minute, the minute buckets a loop
// would own, and readers of what a pass published.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <dirent.h>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "daemon/quorvane-rlentry.h"
#include "daemon/quorvane-rlfuncs.h"
#include "daemon/quorvane-rlnotify.h"
#include "daemon/quorvane-rlpacket.h"
#include "daemon/quorvane-storage.h"
#include "library/hf_unqlite.h"
#include "tests/support/qv_test.h"

namespace rltest {

// The start of a minute in every time zone whose offset is a whole number of minutes.
constexpr time_t kMinute = 1700000040;

struct PacketOwner {
    void operator()(rl_packet *packet) const { destroy_packet(packet); }
};
using Packet = std::unique_ptr<rl_packet, PacketOwner>;

inline std::map<std::string, rl_entry> entries_of(int direction) {
    std::map<std::string, rl_entry> out;
    dump_rl_entries(direction, &out, nullptr,
                    [](const char *key, const rl_entry *value, void *first, void *) {
                        (*static_cast<std::map<std::string, rl_entry> *>(first))[key] = *value;
                    });
    return out;
}

// Writes entries straight into a database file, as a published rate database holds them.
inline void write_db(const std::string &path, const std::map<std::string, std::string> &values) {
    unqlite *db = nullptr;
    ASSERT_EQ(unqlite_open(&db, path.c_str(), UNQLITE_OPEN_CREATE), UNQLITE_OK);
    for (const auto &[key, value] : values) {
        ASSERT_EQ(unqlite_kv_store(db, key.data(), static_cast<int>(key.size()), value.data(),
                                   static_cast<unqlite_int64>(value.size())),
                  UNQLITE_OK);
    }
    ASSERT_EQ(unqlite_close(db), UNQLITE_OK);
}

inline std::string entry_bytes(uint32_t time, uint16_t count, uint16_t reserved = 0) {
    const rl_entry entry = {time, count, reserved};
    return std::string(reinterpret_cast<const char *>(&entry), sizeof entry);
}

// The names in a directory, without "." and "..".
inline std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

class RateRig {
public:
    explicit RateRig(bool with_queue = true) {
        root.mkdirs("/etc/quorvane/control");
        root.mkdirs(with_queue ? "/etc/quorvane/db/queue" : "/etc/quorvane/db");
        ratelimit_set_clock(kMinute);
    }
    ~RateRig() {
        destroy_timed_ops_queues(&buckets);
        destroy_outbound_notification_tracker();
        ratelimit_set_clock(0);
    }
    RateRig(const RateRig &) = delete;
    RateRig &operator=(const RateRig &) = delete;

    void setting(const std::string &name, long value) const {
        root.write("/etc/quorvane/control/" + name, std::to_string(value) + "\n");
    }
    // Sets the clock to `seconds` after kMinute.
    static void at(time_t seconds) { ratelimit_set_clock(kMinute + seconds); }

    // Stores `times` increments of `amount`, as the rate limiter stores what it reads from the
    // queue.
    void queue(int direction, const std::string &key, int amount, int times = 1) {
        for (int i = 0; i < times; ++i) {
            Packet packet(direction == RL_INBOUND ? ip_increment_packet(key.c_str(), amount)
                                                  : auth_increment_packet(key.c_str(), amount));
            ASSERT_TRUE(store_to_queue(&buckets, packet.get()));
        }
    }
    void store(rl_packet *made) {
        Packet packet(made);
        ASSERT_TRUE(store_to_queue(&buckets, packet.get()));
    }
    bool pass() { return run_collation(&buckets); }

    std::string db(const std::string &name) const { return root.path("/etc/quorvane/db/" + name); }
    std::string queue_dir() const { return root.path("/etc/quorvane/db/queue"); }
    std::string staging_dir() const { return root.path("/etc/quorvane/db/queue.tmp"); }
    int bucket_count() const { return hf_list_count(buckets); }

    qvtest::TempRoot root;
    hf_list *buckets = nullptr;
};

inline bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace rltest
