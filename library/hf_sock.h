// Stream sockets for a local (Unix-domain) path or an IPv4 address and port.
//
// hf_sock holds one socket's address and descriptor. The daemon fills one for its socket path,
// listens and accepts on it; the client fills one and connects. Reading and writing on the
// descriptor are the callers' business.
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
bool hf_sock_connect(hf_sock *sock);
// Closes an open record's descriptor; anything else is left alone. NULL is accepted.
void hf_sock_close(hf_sock *sock);
// hf_sock_close, then frees the record. NULL is accepted.
void hf_sock_destroy(hf_sock *sock);
