// A loopback update mirror for the tests of the downloaders, over HTTP or HTTPS, and what curl
// needs to talk to it.
//
// TestCa: a certificate authority and a server certificate for 127.0.0.1 and the build's metrics
// host (QV_METRICS_HOST, for tests that answer that name with 127.0.0.1) signed by it, made once
// per test process with the openssl program in a temporary directory (removed at exit). Curl
// gets the authority through CURL_CA_BUNDLE; the machine's trust store is never touched.
//
// Mirror: an HttpServer on a loopback port (a free one unless the test names it) that serves
// files by path to GET requests (with Last-Modified, honouring If-Modified-Since with 304; the
// body's size announced, or not: sent chunked or ended by closing the connection), hands POST
// requests (the definitions form) to the test's handler, can be told to fail a path (404, 500,
// a stall until the client gives up, a connection closed in the middle of the body, a corrupt
// body), and records every request.
//
// The environment: mirror_env() lists the settings for a program run (ProgramOptions::env): the
// test authority, no proxy from the test's environment, and transfer time-outs of a second;
// ScopedMirrorEnv applies them to the test process itself, for downloads started in-process.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace qvtest {

struct TestCa {
    std::string ca_certificate;  // PEM file of the authority
    TlsIdentity server;          // certificate for 127.0.0.1 and its key
};

// The process's test authority, made at the first call; throws std::runtime_error when openssl
// fails.
const TestCa &test_ca();

// Environment entries for programs that fetch from a Mirror ("NAME=value" sets, "NAME" removes).
std::vector<std::string> mirror_env();

// Applies mirror_env() to this process while it lives and restores the old values afterwards.
class ScopedMirrorEnv {
public:
    ScopedMirrorEnv();
    ~ScopedMirrorEnv();
    ScopedMirrorEnv(const ScopedMirrorEnv &) = delete;
    ScopedMirrorEnv &operator=(const ScopedMirrorEnv &) = delete;

private:
    std::vector<std::pair<std::string, std::unique_ptr<std::string>>> saved_;
};

enum class MirrorFault {
    kNone,
    kNotFound,     // 404
    kServerError,  // 500
    kStall,        // no answer until the client gives up
    kCloseEarly,   // a 200 whose connection closes in the middle of the announced body
    kCorrupt,      // a 200 whose body is garbage
};

// How an answer's body is framed: its size announced (Content-Length), or not: sent in chunks,
// or ended by closing the connection.
enum class Framing { kLength, kChunked, kClose };

// A complete answer with a status line and the body framed as said.
std::string framed_response(int status, const std::string &reason, const std::string &body,
                            Framing framing, const std::string &headers = "");

class Mirror {
public:
    enum class Scheme { kHttp, kHttps };
    // On `port` of 127.0.0.1 (0: any free port).
    explicit Mirror(Scheme scheme = Scheme::kHttp, uint16_t port = 0);
    ~Mirror();
    Mirror(const Mirror &) = delete;
    Mirror &operator=(const Mirror &) = delete;

    // "<scheme>://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string &path = "/") const;
    // Serves `content` at `path` to GET requests, last modified at `modified`, framed as said.
    void put(const std::string &path, const std::string &content, time_t modified,
             Framing framing = Framing::kLength);
    // Makes every request for `path` fail as said (kNone: answer normally again).
    void fault(const std::string &path, MirrorFault fault);
    // Answers the POST requests; without a handler they get 404.
    void on_post(std::function<HttpAnswer(const HttpRequest &)> handler);
    std::vector<HttpRequest> requests() const;

private:
    struct File {
        std::string content;
        time_t modified;
        Framing framing;
    };
    HttpAnswer answer(const HttpRequest &request);

    mutable std::mutex mutex_;
    std::map<std::string, File> files_;
    std::map<std::string, MirrorFault> faults_;
    std::function<HttpAnswer(const HttpRequest &)> post_;
    std::unique_ptr<HttpServer> server_;
};

// `data` compressed by the bzip2 program (remembered, so the same data costs one run).
std::string bzip2_bytes(const std::string &data);
// A small archive that bzip2 unpacks to `size` zero bytes: a bomb for a test's lowered limits.
std::string bzip2_bomb(size_t size);

// The value of a field of a form body ("c=3&t=17"); "" when absent.
std::string form_field(const std::string &body, const std::string &name);

}  // namespace qvtest
