// A stand-in for the daemon on its socket, for the tests of what the mail server's client (and
// Exim's statements through it) does with each answer, and with a daemon that stops answering.
//
// It listens on the given path (mode 0666, like the daemon's socket) and, from a thread of its
// own, serves one connection after another as its behaviour says until finish(); then the fields
// below are final. A held connection is let go when the client leaves it, when finish() is
// called, or after kPatience at the latest, so that a client that never gives up cannot hold a
// test for ever: the test then sees that the stand-in let go first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "daemon/qvd-packet.h"

namespace qvtest {

// The bytes of a response packet.
std::string daemon_response(uint32_t result, const char *message, const char *hit,
                           uint16_t id = QVD_PACKET_ID);

class DaemonStandIn {
public:
    enum class Behaviour {
        answer,        // reads the request, sends reply(stage) ("" sends nothing) and closes
        hang_up,       // reads the first `hang_up_after` bytes and closes
        never_read,    // reads nothing and holds the connection
        never_answer,  // reads the request and holds the connection
        never_accept,  // accepts nothing, and has no room left in its backlog
    };
    using Reply = std::function<std::string(uint8_t stage)>;

    static constexpr std::chrono::seconds kPatience{20};

    // Answers every request with `reply` for its stage.
    DaemonStandIn(const std::string &path, Reply reply);
    DaemonStandIn(const std::string &path, Behaviour behaviour, size_t hang_up_after = 0);
    ~DaemonStandIn();
    DaemonStandIn(const DaemonStandIn &) = delete;
    DaemonStandIn &operator=(const DaemonStandIn &) = delete;

    // Stops serving and lets go of a held connection.
    void finish();

    int connections = 0;
    // Of the first connection: who made it, and the request (stage 0 and no packet when it was
    // not read).
    uid_t peer_uid = static_cast<uid_t>(-1);
    gid_t peer_gid = static_cast<gid_t>(-1);
    uint8_t stage = 0;
    struct request_owner {
        void operator()(qvd_request_packet *p) const { qvd_request_packet_destroy(p); }
    };
    std::unique_ptr<qvd_request_packet, request_owner> request;
    // Every held connection was ended by the client before the stand-in let go of it.
    bool client_left_first = true;

private:
    void start(const std::string &path);
    void serve();
    void serve_one(int conn);
    // Waits for the client to leave `conn`; false when finish() or the patience came first.
    bool client_leaves(int conn);

    Behaviour behaviour_;
    Reply reply_;
    size_t hang_up_after_ = 0;
    int fd_ = -1;
    int filler_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace qvtest
