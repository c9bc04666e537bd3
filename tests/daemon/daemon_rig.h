// A daemon installation for tests of the connection child: the administrator's tree and the tree
// of the hosting user Alice (whose domain "hosted.example" is protected), the log, counter,
// queue and database directories, the engine started with the daemon's hooks and the clocks of
// the logs and the rate limiter fixed; one request at a time through child_proc on a socket pair,
// and readers of everything a request leaves behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "daemon/quorvane-rlpacket.h"
#include "daemon/quorvane-rlfuncs.h"
#include "daemon/qvd-funcs.h"
#include "daemon/qvd-packet.h"
#include "engine/hfspamrule.h"
#include "engine/quorvane-ds-funcs.h"
#include "engine/quorvane-log.h"
#include "engine/quorvane.h"
#include "library/hf_fd.h"
#include "common/hf_geoip.h"
#include "tests/engine/rule_rig.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/qv_test.h"

namespace daemontest {

// The start of a minute in every time zone whose offset is a whole number of minutes.
constexpr time_t kNow = 1700000040;
constexpr pid_t kPid = 4321;
constexpr char kSuuid[] = "11111111-2222-3333-4444-555555555555";
constexpr char kTuuid[] = "66666666-7777-8888-9999-000000000000";

// What the child sent back: nothing, or one response packet.
struct Reply {
    bool answered = false;
    uint32_t result = 0;
    std::string message;
    std::string hit;
    std::string raw;
};

// Writes `bytes` into one end of a socket pair (then closes that side for writing), runs the
// connection child on the other end and reads back what it answered.
inline Reply exchange(const std::string &bytes) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    hf_unique_fd client(pair[0]);
    hf_unique_fd daemon(pair[1]);
    if (!bytes.empty()) {
        EXPECT_EQ(write(client.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    shutdown(client.get(), SHUT_WR);
    child_proc(daemon.get());
    daemon.reset();
    Reply reply;
    char chunk[4096];
    ssize_t n;
    while ((n = read(client.get(), chunk, sizeof chunk)) > 0) reply.raw.append(chunk, n);
    if (reply.raw.empty()) return reply;
    reply.answered = true;
    const auto u16 = [&](size_t at) {
        uint16_t v = 0;
        memcpy(&v, reply.raw.data() + at, 2);
        return v;
    };
    EXPECT_GE(reply.raw.size(), 10u);
    if (reply.raw.size() < 10) return reply;
    EXPECT_EQ(u16(0), QVD_PACKET_ID);
    memcpy(&reply.result, reply.raw.data() + 2, 4);
    const size_t message_length = u16(6);
    reply.message = reply.raw.substr(8, message_length);
    const size_t hit_length = u16(8 + message_length);
    reply.hit = reply.raw.substr(10 + message_length, hit_length);
    EXPECT_EQ(reply.raw.size(), 10 + message_length + hit_length);
    return reply;
}

// The bytes a client sends for its command line (args[0] is the stage word).
inline std::string request(const std::vector<std::string> &args) {
    std::vector<const char *> argv = {"quorvane-client"};
    for (const std::string &arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    qvd_request_packet *packet =
        qvd_request_packet_from_args(static_cast<int>(argv.size() - 1), argv.data());
    EXPECT_NE(packet, nullptr);
    if (packet == nullptr) return {};
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    hf_unique_fd in(pipe_fds[0]);
    hf_unique_fd out(pipe_fds[1]);
    EXPECT_TRUE(qvd_request_packet_send(out.get(), packet));
    qvd_request_packet_destroy(packet);
    out.reset();
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = read(in.get(), chunk, sizeof chunk)) > 0) bytes.append(chunk, n);
    return bytes;
}

// The verdict part of each line of a log text ("SPAM[rule]", "HAM", ...).
inline std::vector<std::string> verdicts(const std::string &log) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find("\r\n", start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        start = end + 2;
        const size_t from = line.find(">: ");
        const size_t to = from == std::string::npos ? from : line.find(": ", from + 3);
        out.push_back(to == std::string::npos ? "?" + line : line.substr(from + 3, to - from - 3));
    }
    return out;
}

// The columns of a counter record that a verdict changes, for comparisons.
struct Counts {
    uint32_t ham = 0, spam = 0, exempt = 0, ip_ratelimit = 0, user_ratelimit = 0, mta = 0, mua = 0;
    bool operator==(const Counts &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const Counts &c) {
    return out << "{ham " << c.ham << ", spam " << c.spam << ", exempt " << c.exempt << ", ip_rl "
               << c.ip_ratelimit << ", user_rl " << c.user_ratelimit << ", mta " << c.mta
               << ", mua " << c.mua << "}";
}

class Installation {
public:
    static constexpr uid_t kAlice = ruletest::Trees::kAlice;

    Installation() : saved_hooks_(rule_hook_table) {
        root().mkdirs("/etc/quorvane/db/queue");
        root().mkdirs("/etc/quorvane/rejections");
        root().mkdirs("/var/log/quorvane");
        for (const char *dir : {"/home/alice", "/home/alice/quorvane/control",
                                "/home/alice/quorvane/logs"}) {
            own(root().mkdirs(dir));
        }
        // Only the rule a row enables runs at the administrator level (the default set asks DNS
        // questions the rows do not need).
        admin("control/rules.enabled", "require_helo\n");
        root().write("/etc/hosts", "127.0.0.1\tlocalhost\n");
        root().write(HF_GEOIP_DATABASE, country_db());
        EXPECT_EQ(protectDomain("hosted.example", trees.home.c_str(), true), nullptr);
        quorvane_log_set_clock(kNow, kPid);
        ratelimit_set_clock(kNow);
        EXPECT_TRUE(quorvane_init());
        qvd_install_hooks();
    }
    ~Installation() {
        quorvane_destroy_rules();
        rule_hook_table = saved_hooks_;
        quorvane_log_set_clock(0, 0);
        ratelimit_set_clock(0);
    }
    Installation(const Installation &) = delete;
    Installation &operator=(const Installation &) = delete;

    const qvtest::TempRoot &root() const { return trees.root; }
    std::string admin(const std::string &name, const std::string &content) const {
        return trees.admin(name, content);
    }
    std::string user(const std::string &name, const std::string &content) const {
        return trees.user(name, content);
    }
    // A global log file's text ("" when it does not exist).
    std::string log(const std::string &name) const { return text_of("/var/log/quorvane/" + name); }
    std::string user_log(const std::string &name) const {
        return text_of("/home/alice/quorvane/logs/" + name);
    }
    std::string global_logs() const { return root().path("/var/log/quorvane"); }
    std::string user_logs() const { return root().path("/home/alice/quorvane/logs"); }

    // Today's record of the daily counter file of `dir` (zero when there is none).
    static Counts counts(const std::string &dir) {
        int month = 0;
        int day = 0;
        __absolute_date(&month, &day);
        hf_unique_malloc<char> path(ql_get_counter_file(dir.c_str(), ".counterv2.dat", month));
        hf_unique_fd fd(open(path.get(), O_RDONLY | O_CLOEXEC));
        if (!fd) return {};
        hf_unique_malloc<counter_record> r(ql_read_counter_day(fd.get(), day));
        if (r == nullptr) return {};
        return {r->ham, r->spam, r->exempt, r->ip_ratelimit, r->user_ratelimit, r->mta_count,
                r->mua_count};
    }

    // Every queued rate-limit event as "<operation>:<payload>", sorted.
    std::vector<std::string> queued() const {
        std::vector<std::string> out;
        const std::string dir = root().path("/etc/quorvane/db/queue");
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) return out;
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            hf_unique_fd fd(open((dir + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC));
            rl_packet *packet = read_packet(fd.get());
            out.push_back(packet == nullptr ? std::string("unreadable")
                                            : std::to_string(packet->op) + ":" + packet->payload);
            destroy_packet(packet);
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Empties the queue.
    void clear_queue() const {
        const std::string dir = root().path("/etc/quorvane/db/queue");
        if (DIR *d = opendir(dir.c_str())) {
            while (const dirent *e = readdir(d)) {
                if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
            }
            closedir(d);
        }
    }

    ruletest::Trees trees;

private:
    // A country database placing 192.0.2.0/24 in Germany, written once per process.
    static const std::string &country_db() {
        static const std::string bytes = [] {
            const qvtest::TempRoot scratch;
            const std::string path = scratch.path("/country.mmdb");
            qvtest::write_country_db(path, {{"192.0.2.0/24", "DE"}});
            return qvtest::read_file(path);
        }();
        return bytes;
    }

    std::string text_of(const std::string &path) const {
        return access(root().path(path).c_str(), F_OK) == 0 ? root().read(path) : std::string();
    }
    static void own(const std::string &path) {
        if (geteuid() == 0) {
            EXPECT_EQ(chown(path.c_str(), kAlice, kAlice), 0) << path;
        }
    }

    struct rule_hook_table saved_hooks_;
};

}  // namespace daemontest
