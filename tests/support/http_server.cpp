#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qvtest {

namespace {

constexpr int kReadTimeoutMs = 5000;
constexpr size_t kRequestLimit = 1 << 20;

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        const int err = errno;
        close(listen_fd_);
        throw std::runtime_error(std::string("HTTP server: ") + strerror(err));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    if (write(stop_pipe_[1], "x", 1) < 0) {
        // The thread still ends at its next bounded wait.
    }
    thread_.join();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

std::string HttpServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool HttpServer::wait_readable(int fd, int ms) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, 2, ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return false;
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

bool HttpServer::stopping(int ms) const {
    pollfd stop{stop_pipe_[0], POLLIN, 0};
    int ready;
    while ((ready = poll(&stop, 1, ms)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

void HttpServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer(fd);
        close(fd);
    }
}

void HttpServer::answer(int fd) {
    std::string received;
    size_t header_end = std::string::npos;
    size_t body_length = 0;
    char chunk[4096];
    for (;;) {
        if (header_end != std::string::npos && received.size() >= header_end + 4 + body_length) {
            break;
        }
        if (received.size() > kRequestLimit || !wait_readable(fd, kReadTimeoutMs)) return;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        received.append(chunk, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
            header_end = received.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                const size_t at = received.find("\r\nContent-Length:");
                if (at != std::string::npos && at < header_end) {
                    body_length = strtoul(received.c_str() + at + 17, nullptr, 10);
                }
            }
        }
    }
    HttpRequest request;
    const size_t line_end = received.find("\r\n");
    const std::string line = received.substr(0, line_end);
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    request.headers = received.substr(line_end + 2, header_end - line_end - 2);
    request.body = received.substr(header_end + 4, body_length);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    const HttpAnswer reply = handler_(request);
    if (reply.delay_ms > 0 && stopping(reply.delay_ms)) return;
    size_t done = 0;
    while (done < reply.raw.size()) {
        const ssize_t n = send(fd, reply.raw.data() + done, reply.raw.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
}

std::string http_response(int status, const std::string &reason, const std::string &body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace qvtest
