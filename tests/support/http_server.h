// A small HTTP server for tests, on 127.0.0.1 only. Each connection is read up to the end of its
// request (headers and a Content-Length body), handed to the test's handler, answered with the
// raw bytes the handler returns after the delay it asks for, and closed. It serves one
// connection at a time on its own thread; every wait is bounded, and the destructor stops it
// at once, also in the middle of a delay. A delay also ends when the client gives up and closes
// the connection.
//
// With a TLS identity (a certificate chain and its key, PEM files), the server speaks HTTPS
// (OpenSSL) on the same terms.
//
// RefusedPort: a loopback port where connections are refused for as long as the object lives.
// Its socket stays bound and never listens, so no other socket, such as the server of a test
// running beside it, can take the port in the meantime; a port found free and closed again can
// be handed to the next server that asks for any port.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct HttpRequest {
    std::string method;
    std::string target;
    std::string headers;  // the header lines after the request line, as received
    std::string body;
};

struct HttpAnswer {
    std::string raw;   // written as is: status lines, headers and body
    int delay_ms = 0;  // waited before anything is written
};

struct TlsIdentity {
    std::string certificate;  // PEM: the server's certificate, then any intermediate ones
    std::string key;          // PEM: its private key
};

class HttpServer {
public:
    using Handler = std::function<HttpAnswer(const HttpRequest &)>;
    // With `tls`, HTTPS; on `port` (0: any free port). Throws std::runtime_error when the
    // identity cannot be loaded or the port cannot be had.
    explicit HttpServer(Handler handler, const TlsIdentity *tls = nullptr, uint16_t port = 0);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
    std::string url(const std::string &path) const;
    std::vector<HttpRequest> requests() const;

private:
    void serve();
    void answer(int fd);
    // Waits up to `ms` for `fd` to become readable; false when stopping or on time-out.
    bool wait_readable(int fd, int ms) const;
    // Waits `ms`; true as soon as the server is asked to stop or the client on `fd` hangs up.
    bool stopping(int ms, int fd) const;

    Handler handler_;
    void *tls_ = nullptr;  // SSL_CTX when serving HTTPS
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

class RefusedPort {
public:
    // Throws std::runtime_error when no port can be had.
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort &) = delete;
    RefusedPort &operator=(const RefusedPort &) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string &path) const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A complete answer with a status line, a Content-Length header and the body.
std::string http_response(int status, const std::string &reason, const std::string &body);

}  // namespace qvtest
