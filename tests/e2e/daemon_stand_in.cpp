/*
 * Plays the daemon's part on a Unix socket from a thread of its own. The constructors set the
 * behaviour, and start then makes the socket and the wake-up pipe before it launches serve, which
 * hands one connection at a time to serve_one. finish writes a byte to the pipe, joins the thread
 * and closes the descriptors. The thread fills the public fields without a lock, so they may be
 * read only after finish has returned.
 */
#include "tests/e2e/daemon_stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qvtest {

namespace {

// A null text is written like an empty one, as two zero bytes. Texts must stay below 65536 bytes
// for the 16-bit length to match.
std::string packet_string(const char *text) {
    const uint16_t length = text == nullptr ? 0 : static_cast<uint16_t>(strlen(text));
    std::string out(reinterpret_cast<const char *>(&length), 2);
    if (text != nullptr) out += text;
    return out;
}

constexpr int kPatienceMs =
    static_cast<int>(std::chrono::milliseconds(DaemonStandIn::kPatience).count());

}  // namespace

// The result lies at offset 2; with empty message and hit the packet has 2 + 4 + 2 + 2 = 10 bytes.
std::string daemon_response(uint32_t result, const char *message, const char *hit, uint16_t id) {
    return std::string(reinterpret_cast<const char *>(&id), 2) +
           std::string(reinterpret_cast<const char *>(&result), 4) + packet_string(message) +
           packet_string(hit);
}

DaemonStandIn::DaemonStandIn(const std::string &path, Reply reply)
    : behaviour_(Behaviour::answer), reply_(std::move(reply)) {
    start(path);
}

// Leaves reply_ empty, so Behaviour::answer needs the other constructor: calling an empty
// std::function throws.
DaemonStandIn::DaemonStandIn(const std::string &path, Behaviour behaviour, size_t hang_up_after)
    : behaviour_(behaviour), hang_up_after_(hang_up_after) {
    start(path);
}

DaemonStandIn::~DaemonStandIn() { finish(); }

void DaemonStandIn::start(const std::string &path) {
    // bind fails on a path that exists, even a socket on which nobody listens any more.
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Without room in the backlog, the one connection the stand-in makes itself fills it.
    const int backlog = behaviour_ == Behaviour::never_accept ? 0 : 8;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd_, backlog) != 0 || chmod(path.c_str(), 0666) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("daemon stand-in: " + std::string(strerror(errno)));
    }
    if (behaviour_ == Behaviour::never_accept) {
        // Non-blocking, so that a full backlog makes connect fail at once rather than hang the
        // constructor.
        filler_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler_ < 0 ||
            connect(filler_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            throw std::runtime_error("daemon stand-in: " + std::string(strerror(errno)));
        }
    }
    thread_ = std::thread([this] { serve(); });
}

void DaemonStandIn::finish() {
    // The destructor calls this again after a test did; once the thread is joined, the second call
    // returns before it touches closed descriptors.
    if (!thread_.joinable()) return;
    // The byte is never read, so the pipe stays readable and wakes both client_leaves and the next
    // poll in serve.
    if (write(wake_[1], "x", 1) != 1) {
    }
    thread_.join();
    for (int fd : {fd_, filler_, wake_[0], wake_[1]}) {
        if (fd >= 0) close(fd);
    }
}

void DaemonStandIn::serve() {
    if (behaviour_ == Behaviour::never_accept) {
        // Until finish() or the patience runs out; closing the socket then sends every client
        // still waiting to connect away refused.
        struct pollfd woken = {wake_[0], POLLIN, 0};
        if (poll(&woken, 1, kPatienceMs) == 0) client_left_first = false;
        close(fd_);
        // Keeps finish from closing the same number a second time.
        fd_ = -1;
        return;
    }
    for (;;) {
        // A connection already waiting is served even when finish() came too.
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0 || fds[0].revents == 0) return;
        const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        serve_one(conn);
        close(conn);
    }
}

void DaemonStandIn::serve_one(int conn) {
    // A client that sends nothing does not hold the stand-in's reads for ever.
    const struct timeval bound = {static_cast<time_t>(kPatience.count()), 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const bool first = connections++ == 0;
    if (first) {
        struct ucred peer {};
        socklen_t length = sizeof peer;
        if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
            peer_uid = peer.uid;
            peer_gid = peer.gid;
        }
    }
    if (behaviour_ == Behaviour::hang_up) {
        std::string head(hang_up_after_, '\0');
        if (read(conn, head.data(), head.size()) < 0) {
        }
        return;
    }
    if (behaviour_ == Behaviour::never_read) {
        if (!client_leaves(conn)) client_left_first = false;
        return;
    }
    const uint8_t got = qvd_request_packet_receive_state(conn);
    // Only the first connection's packet is kept; a later one is destroyed when this returns.
    decltype(request) packet;
    if (got != 0) packet.reset(qvd_request_packet_receive(conn));
    if (first) {
        stage = got;
        request = std::move(packet);
    }
    if (behaviour_ == Behaviour::never_answer) {
        if (!client_leaves(conn)) client_left_first = false;
        return;
    }
    const std::string reply = reply_(got);
    if (!reply.empty() && send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
    }
}

bool DaemonStandIn::client_leaves(int conn) {
    // POLLIN is not asked for, so unread request bytes do not count; a client that only shuts its
    // writing side does count as leaving.
    struct pollfd fds[2] = {{conn, POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, kPatienceMs) <= 0) return false;
    return (fds[0].revents & (POLLRDHUP | POLLHUP)) != 0;
}

}  // namespace qvtest
