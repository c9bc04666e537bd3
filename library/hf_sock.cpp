#include "library/hf_sock.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"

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

bool hf_sock_connect(hf_sock *sock) {
    if (sock == nullptr || sock->fd != -1 || sock->open) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!create_socket(sock)) return false;
    if (connect(sock->fd, reinterpret_cast<const sockaddr *>(&sock->address),
                address_length(sock)) != 0) {
        HF_LOG_ERROR("Failed to connect to socket: [%s]", strerror(errno));
        drop_descriptor(sock);
        return false;
    }
    sock->open = true;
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
