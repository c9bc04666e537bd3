// Stream sockets for a local (Unix-domain) path or an IPv4 address and port.
//
// hf_sock holds one socket's address and descriptor. The daemon fills one for its socket path,
// listens and accepts on it; the client fills one and connects. Reading and writing on the
// descriptor are the callers' business; a caller that must not wait on its peer for longer than
// it has (the mail server's client, whose caller gives up on it and cannot end it) connects,
// sends and receives with a deadline instead.
//
// Ownership: hf_sock_new returns a heap record released with hf_sock_destroy; the record owns its
// descriptor (closed by hf_sock_close). Descriptors returned by hf_sock_accept belong to the
// caller. Every descriptor is close-on-exec.
//
// Failures are logged once (bad arguments with the text for EINVAL, failed system calls with the
// system's text) and reported by the result; an accept interrupted by a signal is the only silent
// failure, so a caller can loop. A failed listen or connect leaves the record as it was before
// (no descriptor, not open), so the call can be tried again.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

union hf_sock_address {
    sa_family_t family;
    struct sockaddr_un local;  // path of at most 107 characters and its terminator
    struct sockaddr_in ipv4;   // port and address in network byte order
};

struct hf_sock {
    int fd;                 // -1 when none
    hf_sock_address address;
    uint16_t domain;        // AF_UNIX (1) or AF_INET (2)
    bool open;              // listening or connected
};

// Fills a caller's record for `address` (a path for AF_UNIX, a dotted IPv4 text for AF_INET with
// `port` in host order). A path of 108 characters or more, or an IPv4 text that does not parse,
// is refused.
bool hf_sock_new_static(hf_sock *sock, const char *address, uint16_t port, uint16_t domain);
// A new heap record filled by hf_sock_new_static; NULL on failure.
hf_sock *hf_sock_new(const char *address, uint16_t port, uint16_t domain);
// Creates the socket, binds it to the record's address and listens. An existing file at a local
// path is not removed first.
bool hf_sock_listen(hf_sock *sock, uint16_t backlog);
// The descriptor of one accepted connection, or -1 (silently when a signal interrupted it).
int hf_sock_accept(hf_sock *sock);
// The moment on the monotonic clock at which a wait on a peer gives up; HF_NO_DEADLINE never
// comes.
using hf_deadline = std::chrono::steady_clock::time_point;
inline constexpr hf_deadline HF_NO_DEADLINE = hf_deadline::max();

// Connects the record. With a deadline, a connect that must wait for the peer (a local socket
// whose backlog is full, a slow network peer) gives up at it and fails as a refused connect
// does, with the system's text for ETIMEDOUT; the connected descriptor keeps no time limit of
// its own (hf_sock_send and hf_sock_receive bound what follows).
bool hf_sock_connect(hf_sock *sock, hf_deadline deadline = HF_NO_DEADLINE);
// Sends all `length` bytes on a connected stream socket, waiting for room in it at most until
// `deadline`. False, with errno set and the system's text logged, when the deadline passes first
// (ETIMEDOUT), the peer is gone (EPIPE; no SIGPIPE is raised) or the send fails.
bool hf_sock_send(int fd, const void *data, size_t length, hf_deadline deadline);
// Receives exactly `length` bytes from a connected stream socket, however the peer splits them,
// waiting for them at most until `deadline`. False, with errno set and logged, when the deadline
// passes first (ETIMEDOUT), the peer closes first (ENODATA) or the receive fails.
bool hf_sock_receive(int fd, void *buffer, size_t length, hf_deadline deadline);

// Closes an open record's descriptor; anything else is left alone. NULL is accepted.
void hf_sock_close(hf_sock *sock);
// hf_sock_close, then frees the record. NULL is accepted.
void hf_sock_destroy(hf_sock *sock);
