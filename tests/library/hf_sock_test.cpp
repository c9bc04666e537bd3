/*
 * Runs stream sockets over Unix paths and IPv4 loopback, with both ends inside the test process. A
 * record is first only filled with its address; listening or connecting then makes the descriptor,
 * and closing puts fd back to -1 and open to false. Records from hf_sock_new are ended with
 * hf_sock_destroy, opened ones in the caller's own storage with hf_sock_close. Where the peer's
 * behaviour has to be controlled, the deadline tests use bare socket pairs instead. Failures are
 * checked through the captured log as well, cleared between cases so that an earlier message
 * cannot pass for a later one.
 */
#include "library/hf_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// A path below the root padded to exactly `length` characters.
std::string path_of_length(const TempRoot &root, size_t length) {
    std::string path = root.dir() + "/";
    // The length must be at least the root's length plus one for the slash, or the unsigned
    // subtraction wraps. With a root of 20 characters, 107 asks for 86 fillers.
    path.append(length - path.size(), 's');
    return path;
}

// Sends a few bytes from one end and checks they arrive at the other.
void expect_connected(int from, int to) {
    ASSERT_EQ(write(from, "ping", 4), 4);
    char buffer[8] = {};
    ASSERT_EQ(read(to, buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "ping");
}

TEST(StreamSocket, LocalPathOf107CharactersListensAcceptsAndConnects) {
    TempRoot root;
    LogCapture log;
    // With its terminating NUL this fills the 108 bytes of sun_path exactly: the longest path that
    // still fits.
    const std::string path = path_of_length(root, 107);
    hf_sock *server = hf_sock_new(path.c_str(), 0, AF_UNIX);
    ASSERT_NE(server, nullptr) << log.dump();
    EXPECT_EQ(server->fd, -1);
    EXPECT_FALSE(server->open);
    ASSERT_TRUE(hf_sock_listen(server, 16)) << log.dump();
    EXPECT_TRUE(server->open);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    hf_sock client;
    ASSERT_TRUE(hf_sock_new_static(&client, path.c_str(), 0, AF_UNIX));
    ASSERT_TRUE(hf_sock_connect(&client)) << log.dump();
    EXPECT_TRUE(client.open);
    const int accepted = hf_sock_accept(server);
    ASSERT_GE(accepted, 0) << log.dump();
    EXPECT_TRUE(fcntl(accepted, F_GETFD) & FD_CLOEXEC);
    expect_connected(client.fd, accepted);
    expect_connected(accepted, client.fd);
    close(accepted);

    // The unnamed peer did not overwrite the address the server listens on.
    EXPECT_EQ(server->address.local.sun_family, AF_UNIX);
    EXPECT_EQ(std::string(server->address.local.sun_path), path);

    hf_sock_close(&client);
    EXPECT_EQ(client.fd, -1);
    EXPECT_FALSE(client.open);
    hf_sock_destroy(server);
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
}

TEST(StreamSocket, Ipv4OnLoopback) {
    LogCapture log;
    hf_sock *server = hf_sock_new("127.0.0.1", 0, AF_INET);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(hf_sock_listen(server, 4)) << log.dump();
    // Port 0 lets the kernel choose a free one, and the record does not tell which; the client
    // needs the number from getsockname.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(server->fd, reinterpret_cast<sockaddr *>(&bound), &length), 0);

    hf_sock *client = hf_sock_new("127.0.0.1", ntohs(bound.sin_port), AF_INET);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(hf_sock_connect(client)) << log.dump();
    const int accepted = hf_sock_accept(server);
    ASSERT_GE(accepted, 0);
    expect_connected(client->fd, accepted);
    close(accepted);
    EXPECT_EQ(server->address.ipv4.sin_port, 0);  // still what it was bound with
    hf_sock_destroy(client);
    hf_sock_destroy(server);
}

TEST(StreamSocket, StoresPortAndAddressInNetworkOrder) {
    hf_sock sock;
    ASSERT_TRUE(hf_sock_new_static(&sock, "192.0.2.1", 25, AF_INET));
    // Compared byte by byte, since the value read as a number would depend on the host's byte
    // order: 25 is 0x0019, so 00 comes before 19.
    const auto *port = reinterpret_cast<const unsigned char *>(&sock.address.ipv4.sin_port);
    EXPECT_EQ(port[0], 0x00);
    EXPECT_EQ(port[1], 0x19);
    const auto *ip = reinterpret_cast<const unsigned char *>(&sock.address.ipv4.sin_addr);
    EXPECT_EQ(ip[0], 192);
    EXPECT_EQ(ip[3], 1);
    EXPECT_EQ(sock.domain, AF_INET);

    // This valid address has the same bits as INADDR_NONE, the error value of inet_addr, so it
    // must not be mistaken for a parse failure.
    ASSERT_TRUE(hf_sock_new_static(&sock, "255.255.255.255", 1, AF_INET));
    EXPECT_EQ(sock.address.ipv4.sin_addr.s_addr, 0xffffffffu);
}

TEST(StreamSocket, RefusesBadRecords) {
    TempRoot root;
    LogCapture log;
    // One character more than fits, as the terminating NUL would be byte 109.
    const std::string too_long = path_of_length(root, 108);
    struct Case {
        const char *name;
        const char *address;
        uint16_t domain;
        std::string message;
    } cases[] = {
        {"path of 108 characters", too_long.c_str(), AF_UNIX,
         "Path [" + too_long + "] is longer than sun_path buffer size: 108"},
        {"domain 3", "/tmp/x", 3, strerror(EINVAL)},
        {"IPv6 domain", "::1", AF_INET6, strerror(EINVAL)},
        {"NULL path", nullptr, AF_UNIX, strerror(EINVAL)},
        {"NULL IPv4 text", nullptr, AF_INET, "Failed to fill socket with data"},
        {"IPv4 text that does not parse", "999.1.1.1", AF_INET, "Failed to fill socket with data"},
        {"host name for IPv4", "localhost", AF_INET, "Failed to fill socket with data"},
        {"empty IPv4 text", "", AF_INET, "Failed to fill socket with data"},
    };
    for (const Case &c : cases) {
        log.clear();
        EXPECT_EQ(hf_sock_new(c.address, 25, c.domain), nullptr) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.dump();
    }
    EXPECT_FALSE(hf_sock_new_static(nullptr, "/tmp/x", 0, AF_UNIX));
}

TEST(StreamSocket, RefusesMisusedRecords) {
    TempRoot root;
    LogCapture log;
    const std::string path = root.path("/qv.sock");
    hf_sock sock;
    ASSERT_TRUE(hf_sock_new_static(&sock, path.c_str(), 0, AF_UNIX));

    // A refused backlog must leave the record as it was, since the same record listens
    // successfully further down.
    EXPECT_FALSE(hf_sock_listen(&sock, 0));
    EXPECT_TRUE(log.contains(strerror(EINVAL)));
    EXPECT_EQ(sock.fd, -1);
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // no socket was made
    EXPECT_FALSE(hf_sock_listen(nullptr, 1));
    EXPECT_FALSE(hf_sock_connect(nullptr));
    log.clear();
    EXPECT_EQ(hf_sock_accept(&sock), -1);  // not listening
    EXPECT_TRUE(log.contains(strerror(EINVAL)));

    hf_sock_close(&sock);  // never connected: nothing happens
    hf_sock_close(nullptr);
    hf_sock_destroy(nullptr);
    EXPECT_EQ(sock.fd, -1);

    ASSERT_TRUE(hf_sock_listen(&sock, 1));
    hf_sock client;
    ASSERT_TRUE(hf_sock_new_static(&client, path.c_str(), 0, AF_UNIX));
    ASSERT_TRUE(hf_sock_connect(&client));
    const int fd = client.fd;
    log.clear();
    EXPECT_FALSE(hf_sock_connect(&client));  // second connect
    EXPECT_TRUE(log.contains(strerror(EINVAL)));
    EXPECT_EQ(client.fd, fd);
    EXPECT_TRUE(client.open);
    EXPECT_FALSE(hf_sock_listen(&sock, 1));  // already listening
    hf_sock_close(&client);
    hf_sock_close(&sock);
}

TEST(StreamSocket, FailedConnectAndListenCanBeRetried) {
    TempRoot root;
    LogCapture log;
    const std::string path = root.path("/qv.sock");
    hf_sock client;
    ASSERT_TRUE(hf_sock_new_static(&client, path.c_str(), 0, AF_UNIX));
    // Nothing exists at the path yet, hence ENOENT. The record must fall back to fd -1 because the
    // same one connects once the server is up.
    EXPECT_FALSE(hf_sock_connect(&client));
    EXPECT_TRUE(log.contains(std::string("Failed to connect to socket: [") +
                             strerror(ENOENT) + "]"))
        << log.dump();
    EXPECT_EQ(client.fd, -1);
    EXPECT_FALSE(client.open);

    // A stale file at the path is not removed: the listen fails, and works once it is gone.
    qvtest::write_file(path, "stale");
    hf_sock server;
    ASSERT_TRUE(hf_sock_new_static(&server, path.c_str(), 0, AF_UNIX));
    log.clear();
    // Binding a Unix socket fails on an existing file, even one that is not a socket.
    EXPECT_FALSE(hf_sock_listen(&server, 8));
    EXPECT_TRUE(log.contains(strerror(EADDRINUSE))) << log.dump();
    EXPECT_EQ(server.fd, -1);
    EXPECT_FALSE(server.open);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(hf_sock_listen(&server, 8)) << log.dump();

    ASSERT_TRUE(hf_sock_connect(&client)) << log.dump();
    const int accepted = hf_sock_accept(&server);
    ASSERT_GE(accepted, 0);
    close(accepted);
    hf_sock_close(&client);
    hf_sock_close(&server);

    // Nothing listens on this loopback port once the server is gone.
    hf_sock v4;
    ASSERT_TRUE(hf_sock_new_static(&v4, "127.0.0.1", 1, AF_INET));
    log.clear();
    EXPECT_FALSE(hf_sock_connect(&v4));
    EXPECT_TRUE(log.contains(std::string("Failed to connect to socket: [") +
                             strerror(ECONNREFUSED) + "]"))
        << log.dump();
    EXPECT_EQ(v4.fd, -1);
}

// Gives a fixed point in time, not a duration, so the time starts to run when this is called; a
// negative ms gives a deadline already past.
hf_deadline in_ms(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// A connected pair of local stream sockets, closed at the end of the scope.
struct SocketPair {
    // EXPECT, as ASSERT returns from its function and cannot be used in a constructor. On failure
    // both ends stay -1 and the destructor skips them.
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int end : fd) {
            if (end >= 0) close(end);
        }
    }
    void close_end(int i) {
        close(fd[i]);
        // Marks the end as closed, or the destructor would close a number that may by then belong
        // to another descriptor.
        fd[i] = -1;
    }
    int fd[2] = {-1, -1};
};

TEST(StreamSocketDeadline, ConnectGivesUpOnAFullBacklog) {
    TempRoot root;
    LogCapture log;
    hf_sock server;
    ASSERT_TRUE(hf_sock_new_static(&server, root.path("/qv.sock").c_str(), 0, AF_UNIX));
    ASSERT_TRUE(hf_sock_listen(&server, 1));

    // With room in the backlog the connect is made at once, and the descriptor keeps no time
    // limit of its own.
    hf_sock queued[2];
    // On Linux a Unix listener takes connections until its queue exceeds the backlog, so a backlog
    // of 1 holds two; these two fill it for the cases below.
    for (hf_sock &q : queued) {
        ASSERT_TRUE(hf_sock_new_static(&q, root.path("/qv.sock").c_str(), 0, AF_UNIX));
        ASSERT_TRUE(hf_sock_connect(&q, in_ms(10000))) << log.dump();
    }
    // Starts non-zero so that the zeros checked below, which mean no limit, must come from
    // getsockopt.
    timeval bound{1, 1};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockopt(queued[0].fd, SOL_SOCKET, SO_SNDTIMEO, &bound, &length), 0);
    EXPECT_EQ(bound.tv_sec, 0);
    EXPECT_EQ(bound.tv_usec, 0);

    // The backlog is full now (nobody accepts), as is a deadline that has passed already.
    struct Case {
        const char *name;
        int ms;
    } cases[] = {{"full backlog", 100}, {"deadline passed", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        hf_sock client;
        ASSERT_TRUE(hf_sock_new_static(&client, root.path("/qv.sock").c_str(), 0, AF_UNIX));
        EXPECT_FALSE(hf_sock_connect(&client, in_ms(c.ms)));
        // errno has to outlast the logging that the failed call does before it returns.
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_TRUE(log.contains(std::string("Failed to connect to socket: [") +
                                 strerror(ETIMEDOUT) + "]"))
            << log.dump();
        EXPECT_EQ(client.fd, -1);
        EXPECT_FALSE(client.open);
    }
    for (hf_sock &q : queued) hf_sock_close(&q);
    hf_sock_close(&server);
}

TEST(StreamSocketDeadline, SendAndReceiveWholeBuffersHoweverThePeerSplitsThem) {
    LogCapture log;
    SocketPair pair;
    // Far more than the socket holds: the sender waits for room while the reader drains it in
    // pieces of its own size.
    std::string sent(4 << 20, '\0');
    // Neighbouring 4096-byte blocks differ by one at the same offset (byte 0 is 0, byte 4096 is
    // 28672 + 1, stored as 1), so a lost or repeated block shows up.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got(sent.size(), '\0');
    // The reading needs a thread of its own: without it the send below would fill the socket and
    // wait until its deadline.
    std::thread reader([&] {
        size_t done = 0;
        while (done < got.size()) {
            const ssize_t n =
                read(pair.fd[1], got.data() + done, std::min<size_t>(1000, got.size() - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    });
    EXPECT_TRUE(hf_sock_send(pair.fd[0], sent.data(), sent.size(), in_ms(60000))) << log.dump();
    reader.join();
    EXPECT_TRUE(got == sent);

    std::thread writer([&] {
        // The 4194304 bytes make 1398 writes of 3000 and a last one of 304, so the receiver has to
        // gather many pieces.
        for (size_t at = 0; at < sent.size(); at += 3000) {
            const size_t n = std::min<size_t>(3000, sent.size() - at);
            if (write(pair.fd[1], sent.data() + at, n) != static_cast<ssize_t>(n)) break;
        }
    });
    std::string back(sent.size(), '\0');
    EXPECT_TRUE(hf_sock_receive(pair.fd[0], back.data(), back.size(), in_ms(60000))) << log.dump();
    writer.join();
    EXPECT_TRUE(back == sent);
    EXPECT_TRUE(hf_sock_receive(pair.fd[0], nullptr, 0, in_ms(0)));  // nothing to wait for
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(StreamSocketDeadline, APeerThatNeverReadsOrNeverAnswersIsGivenUpOn) {
    LogCapture log;
    // Must exceed what the socket buffers, or the send would succeed without anyone reading.
    const std::string big(4 << 20, 'x');
    char buffer[16];
    struct Case {
        const char *name;
        // The deadline is made inside the lambda, so its 100 ms start at the call and not when the
        // table is built.
        std::function<bool(int)> call;
    } cases[] = {
        {"send to a peer that never reads",
         [&](int fd) { return hf_sock_send(fd, big.data(), big.size(), in_ms(100)); }},
        {"receive from a peer that never answers",
         [&](int fd) { return hf_sock_receive(fd, buffer, sizeof buffer, in_ms(100)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The other end stays open through the call; if it were closed, the call would fail with
        // EPIPE or the end of the stream instead of a timeout.
        SocketPair pair;
        EXPECT_FALSE(c.call(pair.fd[0]));
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_TRUE(log.contains(strerror(ETIMEDOUT))) << log.dump();
    }

    // The deadline is one for the whole buffer, not one per wait: a peer that keeps sending a
    // byte now and then does not hold the receiver past it.
    SocketPair pair;
    std::atomic<bool> stop{false};
    std::thread dribbler([&] {
        while (!stop && write(pair.fd[1], "x", 1) == 1) qvtest::sleep_ms(5);
    });
    // At one byte per 5 ms, about 40 arrive in 200 ms out of the 1048576 asked for, so the buffer
    // cannot fill before the deadline.
    std::string whole(1 << 20, '\0');
    log.clear();
    EXPECT_FALSE(hf_sock_receive(pair.fd[0], whole.data(), whole.size(), in_ms(200)));
    EXPECT_EQ(errno, ETIMEDOUT);
    // The thread must be stopped and joined before the scope ends: destroying a joinable thread
    // ends the program, and the pair's descriptors are closed there.
    stop = true;
    dribbler.join();
}

TEST(StreamSocketDeadline, APeerThatLeavesEndsTheWaitAtOnce) {
    LogCapture log;
    char buffer[4];
    {
        SocketPair pair;
        ASSERT_EQ(write(pair.fd[1], "ab", 2), 2);
        pair.close_end(1);
        // Bytes sent before the close are still delivered, so the two arrive first and then the
        // end of the stream. The deadline is a minute away, so a timeout cannot be the cause.
        EXPECT_FALSE(hf_sock_receive(pair.fd[0], buffer, sizeof buffer, in_ms(60000)));
        EXPECT_EQ(errno, ENODATA);
        EXPECT_TRUE(log.contains("stream ended after 2 of 4 bytes")) << log.dump();
    }
    {
        // No SIGPIPE: the test process would end here if one were raised.
        SocketPair pair;
        pair.close_end(1);
        log.clear();
        EXPECT_FALSE(hf_sock_send(pair.fd[0], "abcd", 4, in_ms(60000)));
        EXPECT_EQ(errno, EPIPE);
        EXPECT_TRUE(log.contains(strerror(EPIPE))) << log.dump();
    }
    log.clear();
    // An invalid descriptor must fail in both calls, each logging one entry.
    EXPECT_FALSE(hf_sock_send(-1, "abcd", 4, in_ms(100)));
    EXPECT_FALSE(hf_sock_receive(-1, buffer, 4, in_ms(100)));
    EXPECT_EQ(log.at(3).size(), 2u) << log.dump();
}

// An empty handler is needed: an ignored signal would not interrupt the accept, and the default
// action would end the process.
void on_alarm(int) {}

TEST(StreamSocket, InterruptedAcceptIsSilent) {
    TempRoot root;
    LogCapture log;
    hf_sock server;
    ASSERT_TRUE(hf_sock_new_static(&server, root.path("/qv.sock").c_str(), 0, AF_UNIX));
    ASSERT_TRUE(hf_sock_listen(&server, 1));
    struct sigaction action {}, old {};
    action.sa_handler = on_alarm;  // no SA_RESTART: the accept is interrupted
    sigaction(SIGALRM, &action, &old);
    itimerval timer{};
    // Fires once, after 100000 microseconds or 0.1 s, as the interval stays zero; the accept has
    // to be waiting by then.
    timer.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    EXPECT_EQ(hf_sock_accept(&server), -1);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    hf_sock_close(&server);
}

}  // namespace
