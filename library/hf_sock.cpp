#include "library/hf_sock.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"
#include "library/hf_file.h"

namespace {

constexpr size_t kPathBuffer = sizeof(sockaddr_un::sun_path);

socklen_t address_length(const hf_sock *sock) {
    if (sock->domain == AF_INET) return sizeof(sockaddr_in);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                  strnlen(sock->address.local.sun_path, kPathBuffer));
}

// Puts the record back to "no descriptor, not open" after a failed listen or connect.
void drop_descriptor(hf_sock *sock) {
    if (sock->fd >= 0) close(sock->fd);
    sock->fd = -1;
    sock->open = false;
}

// A stream socket of the record's domain into its fd.
bool create_socket(hf_sock *sock) {
    sock->fd = socket(sock->domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock->fd >= 0) return true;
    HF_LOG_ERRNO(errno);
    drop_descriptor(sock);
    return false;
}

// Logs the system's text for `err` (for the function and line given) and leaves it in errno for
// the caller.
void log_errno(const char *function, int line, int err) {
    hf_log_error(function, __FILE_NAME__, line, "%s", strerror(err));
    errno = err;
}

// Milliseconds left until `deadline`, rounded up, so that a wait of that length reaches it; 0
// once it has passed.
int ms_left(hf_deadline deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

// Waits until `fd` is ready for `events` (or has an error or hang-up for the next call to
// report). False with errno ETIMEDOUT once the deadline has passed, or the poll's error.
bool wait_ready(int fd, short events, hf_deadline deadline) {
    for (;;) {
        const int left = ms_left(deadline);
        if (left == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        struct pollfd waiting = {fd, events, 0};
        const int ready = poll(&waiting, 1, left);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Sets the socket's send time-out, which bounds a blocking connect; {0, 0} is none.
bool set_send_timeout(int fd, int ms) {
    const struct timeval bound = {ms / 1000, (ms % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
}

}  // namespace

bool hf_sock_new_static(hf_sock *sock, const char *address, uint16_t port, uint16_t domain) {
    if (sock == nullptr || address == nullptr || (domain != AF_UNIX && domain != AF_INET)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_sock_address filled;
    memset(&filled, 0, sizeof filled);
    if (domain == AF_UNIX) {
        const size_t length = strlen(address);
        if (length >= kPathBuffer) {
            HF_LOG_ERROR("Path [%s] is longer than sun_path buffer size: %u\n", address,
                         static_cast<unsigned>(kPathBuffer));
            return false;
        }
        filled.local.sun_family = AF_UNIX;
        memcpy(filled.local.sun_path, address, length);
    } else {
        // inet_aton takes the same forms as inet_addr but tells a text that does not parse
        // apart from 255.255.255.255.
        if (inet_aton(address, &filled.ipv4.sin_addr) == 0) {
            HF_LOG_ERRNO(EINVAL);
            return false;
        }
        filled.ipv4.sin_family = AF_INET;
        filled.ipv4.sin_port = htons(port);
    }
    sock->address = filled;
    sock->domain = domain;
    sock->fd = -1;
    sock->open = false;
    return true;
}

hf_sock *hf_sock_new(const char *address, uint16_t port, uint16_t domain) {
    if ((domain != AF_UNIX && domain != AF_INET) || (domain == AF_UNIX && address == nullptr)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    auto *sock = static_cast<hf_sock *>(HF_CALLOC(1, sizeof(hf_sock)));
    if (sock == nullptr) return nullptr;
    if (!hf_sock_new_static(sock, address, port, domain)) {
        HF_LOG_ERROR("Failed to fill socket with data");
        free(sock);
        return nullptr;
    }
    return sock;
}

bool hf_sock_listen(hf_sock *sock, uint16_t backlog) {
    if (sock == nullptr || sock->fd != -1 || sock->open || backlog == 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!create_socket(sock)) return false;
    if (bind(sock->fd, reinterpret_cast<const sockaddr *>(&sock->address),
             address_length(sock)) != 0 ||
        listen(sock->fd, backlog) != 0) {
        HF_LOG_ERRNO(errno);
        drop_descriptor(sock);
        return false;
    }
    sock->open = true;
    return true;
}

int hf_sock_accept(hf_sock *sock) {
    if (sock == nullptr || !sock->open || sock->fd < 0) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    // The peer's address goes into a buffer of its own: the record keeps the address it
    // listens on.
    hf_sock_address peer;
    socklen_t length = sizeof peer;
    const int fd = accept4(sock->fd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EINTR) HF_LOG_ERRNO(errno);
        return -1;
    }
    return fd;
}

bool hf_sock_connect(hf_sock *sock, hf_deadline deadline) {
    if (sock == nullptr || sock->fd != -1 || sock->open) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!create_socket(sock)) return false;
    const bool bounded = deadline != HF_NO_DEADLINE;
    int err = 0;
    if (bounded) {
        const int left = ms_left(deadline);
        if (left == 0) err = ETIMEDOUT;
        else if (!set_send_timeout(sock->fd, left)) err = errno;
    }
    if (err == 0 && connect(sock->fd, reinterpret_cast<const sockaddr *>(&sock->address),
                            address_length(sock)) != 0) {
        err = errno;
        // A blocking connect that ran out of its send time-out: a local socket says EAGAIN,
        // a network one EINPROGRESS.
        if (bounded && (err == EAGAIN || err == EINPROGRESS)) err = ETIMEDOUT;
    }
    if (err == 0 && bounded && !set_send_timeout(sock->fd, 0)) err = errno;
    if (err != 0) {
        HF_LOG_ERROR("Failed to connect to socket: [%s]", strerror(err));
        drop_descriptor(sock);
        errno = err;
        return false;
    }
    sock->open = true;
    return true;
}

bool hf_sock_send(int fd, const void *data, size_t length, hf_deadline deadline) {
    if (fd < 0 || (data == nullptr && length > 0)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        // Never blocks: a full socket is waited on with the time left.
        const ssize_t n =
            send(fd, p, std::min(length, HF_IO_CHUNK), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_ready(fd, POLLOUT, deadline)) {
            continue;
        }
        log_errno(__func__, __LINE__, n == 0 ? EIO : errno);
        return false;
    }
    return true;
}

bool hf_sock_receive(int fd, void *buffer, size_t length, hf_deadline deadline) {
    if (fd < 0 || (buffer == nullptr && length > 0)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    char *p = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = recv(fd, p + done, std::min(length - done, HF_IO_CHUNK), MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            HF_LOG_ERROR("stream ended after %zu of %zu bytes", done, length);
            errno = ENODATA;
            return false;
        }
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN, deadline)) {
            continue;
        }
        log_errno(__func__, __LINE__, errno);
        return false;
    }
    return true;
}

void hf_sock_close(hf_sock *sock) {
    if (sock == nullptr || !sock->open || sock->fd < 0) return;
    close(sock->fd);
    sock->fd = -1;
    sock->open = false;
}

void hf_sock_destroy(hf_sock *sock) {
    hf_sock_close(sock);
    free(sock);
}
