/*
 * Runs a loopback HTTP or HTTPS server on one background thread. The constructor prepares the TLS
 * context, the listening socket and a stop pipe, and starts the thread last; serve then accepts a
 * connection, answer reads and records the request, calls the handler and writes its bytes, and
 * serve closes the socket. The stop pipe is polled beside the sockets, so the destructor's byte
 * ends whichever poll the thread is in. The list of requests is shared with the test's threads
 * under a mutex. RefusedPort is separate and has no thread.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qvtest {

namespace {

// Bounds both the poll for request bytes and the socket's own blocking calls, where it becomes
// 5000 / 1000 = 5 seconds.
constexpr int kReadTimeoutMs = 5000;
// Counts headers and body together: 1 << 20 is 1048576 bytes. A request still incomplete beyond
// that is dropped without an answer.
constexpr size_t kRequestLimit = 1 << 20;

std::string tls_error(const char *what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return std::string(what) + ": " + text;
}

SSL_CTX *tls_context(const TlsIdentity &identity) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw std::runtime_error(tls_error("SSL_CTX_new"));
    // The certificate is loaded before the key, so OpenSSL can check that the key belongs to it.
    if (SSL_CTX_use_certificate_chain_file(ctx, identity.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, identity.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        const std::string why = tls_error("loading the TLS identity");
        SSL_CTX_free(ctx);
        throw std::runtime_error(why);
    }
    return ctx;
}

// One client connection, plain or TLS. Blocking reads and writes are bounded by the socket's
// time-outs.
class Connection {
public:
    // The descriptor is borrowed: serve opens and closes it, and this object must be gone before
    // that close.
    Connection(int fd, SSL_CTX *ctx) : fd_(fd) {
        const timeval bound{kReadTimeoutMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        if (ctx != nullptr) {
            ssl_ = SSL_new(ctx);
            if (ssl_ != nullptr) SSL_set_fd(ssl_, fd);
        }
    }
    ~Connection() {
        // SSL_set_fd attaches the socket without taking ownership, so freeing the session leaves
        // the descriptor open for serve to close.
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool tls() const { return ssl_ != nullptr; }
    // False when a TLS handshake fails (the client may refuse the certificate).
    bool handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }
    // Bytes the TLS layer already holds, so no wait on the socket is needed.
    bool pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
    // Bytes read, 0 at the end, -1 on error.
    ssize_t read(char *buffer, size_t size) {
        if (ssl_ != nullptr) {
            const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
            // A TLS close notice is a proper end and gives 0; other failures, including a
            // time-out, give -1.
            return n > 0 ? n : (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        ssize_t n;
        while ((n = ::read(fd_, buffer, size)) < 0 && errno == EINTR) {
        }
        return n;
    }
    bool write_all(const std::string &data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n;
            if (ssl_ != nullptr) {
                // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that hangs up
                // here relies on the suite's main ignoring SIGPIPE.
                const int w =
                    SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
                n = w > 0 ? w : -1;
            } else {
                n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
            }
            // A partial write goes round again from where it stopped; an error or a send time-out
            // gives up on the answer.
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Ends the answer: the client reads to the end of the stream.
    void finish() {
        // The TLS close notice has to go out before the socket's writing side is shut, or the
        // client would see a truncated stream.
        if (ssl_ != nullptr) SSL_shutdown(ssl_);
        shutdown(fd_, SHUT_WR);
    }

private:
    int fd_;
    SSL *ssl_ = nullptr;
};

}  // namespace

HttpServer::HttpServer(Handler handler, const TlsIdentity *tls, uint16_t port)
    : handler_(std::move(handler)) {
    if (tls != nullptr) tls_ = tls_context(*tls);
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        // The destructor does not run when a constructor throws, so what was acquired is released
        // by hand. SSL_CTX_free accepts null, which covers plain HTTP.
        SSL_CTX_free(static_cast<SSL_CTX *>(tls_));
        throw std::runtime_error(std::string("socket: ") + strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // getsockname reads back the port the kernel chose when 0 was asked for; without it url()
    // could not name the port.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        // Saved first, because close may change errno before the message is built.
        const int err = errno;
        close(listen_fd_);
        SSL_CTX_free(static_cast<SSL_CTX *>(tls_));
        throw std::runtime_error(std::string("HTTP server: ") + strerror(err));
    }
    port_ = ntohs(address.sin_port);
    // Started last, since the thread uses the descriptors and the TLS context at once.
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    if (write(stop_pipe_[1], "x", 1) < 0) {
        // The thread still ends at its next bounded wait.
    }
    // Joined before the descriptors are closed: the thread may still be polling them, and a closed
    // number could be reused by another file.
    thread_.join();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    SSL_CTX_free(static_cast<SSL_CTX *>(tls_));
}

std::string HttpServer::url(const std::string &path) const {
    return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(port_) + path;
}

std::vector<HttpRequest> HttpServer::requests() const {
    // Returns a copy made under the lock, because the server thread may append while the test
    // looks at the result.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool HttpServer::wait_readable(int fd, int ms) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, 2, ms);
        if (ready < 0 && errno == EINTR) continue;
        // A stop request wins over data that is ready at the same moment. The byte in the pipe is
        // not read out, so later polls see it as well.
        if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return false;
        // A hang-up or error also counts as readable, so the read that follows can report it.
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

bool HttpServer::stopping(int ms, int fd) const {
    // POLLRDHUP also fires for a client that shuts only its sending side, so a client must keep
    // that side open through a delay.
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, POLLRDHUP, 0}};
    int ready;
    while ((ready = poll(fds, 2, ms)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

void HttpServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // Waits without a limit for a client or the stop byte; nothing else needs to wake the idle
        // thread.
        const int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Clients arriving meanwhile wait in the listen queue until this answer is finished.
        answer(fd);
        close(fd);
    }
}

void HttpServer::answer(int fd) {
    Connection connection(fd, static_cast<SSL_CTX *>(tls_));
    if (connection.tls() && !connection.handshake()) return;
    std::string received;
    size_t header_end = std::string::npos;
    size_t body_length = 0;
    char chunk[4096];
    for (;;) {
        // Complete when the headers, the four bytes of the blank line and the body are in: headers
        // ending at 60 with a body of 10 need 74 bytes.
        if (header_end != std::string::npos && received.size() >= header_end + 4 + body_length) {
            break;
        }
        if (received.size() > kRequestLimit) return;
        // TLS may have decrypted more than the last read took. Polling the socket would then wait
        // for bytes that have already arrived.
        if (!connection.pending() && !wait_readable(fd, kReadTimeoutMs)) return;
        const ssize_t n = connection.read(chunk, sizeof chunk);
        if (n <= 0) return;
        received.append(chunk, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
            header_end = received.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                const size_t at = received.find("\r\nContent-Length:");
                if (at != std::string::npos && at < header_end) {
                    // 17 is the length of "\r\nContent-Length:", and strtoul skips the space after
                    // it. Without that line the length stays 0 and the request ends at its
                    // headers.
                    body_length = strtoul(received.c_str() + at + 17, nullptr, 10);
                }
            }
        }
    }
    HttpRequest request;
    const size_t line_end = received.find("\r\n");
    const std::string line = received.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    // The last header line comes without its line end, so code that splits the headers must accept
    // a final line with no "\r\n".
    request.headers = received.substr(line_end + 2, header_end - line_end - 2);
    request.body = received.substr(header_end + 4, body_length);
    {
        // Recorded before the answer goes out, so a client that has its answer finds its request
        // in requests(). The lock ends here, which lets the handler call requests() itself.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    const HttpAnswer reply = handler_(request);
    // A stop or a hang-up during the delay drops the answer altogether.
    if (reply.delay_ms > 0 && stopping(reply.delay_ms, fd)) return;
    if (connection.write_all(reply.raw)) connection.finish();
}

RefusedPort::RefusedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the zeroed address is 0, so the kernel picks a free one. With no listen call,
    // connections to it are refused.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        const int err = errno;
        if (fd_ >= 0) close(fd_);
        throw std::runtime_error(std::string("no loopback port: ") + strerror(err));
    }
    port_ = ntohs(address.sin_port);
}

RefusedPort::~RefusedPort() { close(fd_); }

std::string RefusedPort::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The length is counted in bytes of the body: "ok" gives "Content-Length: 2".
std::string http_response(int status, const std::string &reason, const std::string &body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace qvtest
