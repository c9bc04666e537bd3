/*
 * Plays a download mirror on top of HttpServer, with a throwaway certificate authority for HTTPS.
 * The test stores files, faults and a POST handler under a mutex, and the server thread looks them
 * up in answer for each request, faults first. The authority is made with the openssl program at
 * the first call of test_ca, and its directory is removed at process exit. mirror_env gives
 * programs the settings to trust that authority and bypass proxies, while ScopedMirrorEnv applies
 * them to the test process itself. Helpers for framing, bzip2 data and form bodies complete it.
 */
#include "tests/support/mirror.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace qvtest {

namespace {

constexpr const char *kOpenssl = "/usr/bin/openssl";
// Long enough for any client's time-out in the tests; the server ends the wait when the client
// hangs up.
constexpr int kStallMs = 30000;
// Every transfer of the programs under test ends within this many seconds.
constexpr const char *kTransferSeconds = "1";

// Listed without '=' in mirror_env, which marks them for removal: a proxy set on the machine would
// otherwise catch requests meant for the loopback server.
constexpr const char *kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "ftp_proxy",  "FTP_PROXY",
                                           "all_proxy",   "ALL_PROXY",  "no_proxy",
                                           "NO_PROXY"};

void openssl(const std::vector<std::string> &args) {
    const ProgramRun run = run_program(kOpenssl, args);
    if (run.status != 0) throw std::runtime_error("openssl failed: " + run.err);
}

// The authority's directory, removed at the exit of the process that made it.
struct CaDirectory {
    std::string path;
    // A forked child that runs exit handlers would destroy its copy of this object too. Comparing
    // process ids keeps it from deleting the directory the parent still uses.
    pid_t owner = getpid();
    CaDirectory() {
        const char *tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset, which gives "/tmp/qvca.XXXXXX". mkdtemp replaces the
        // X's in this string and creates the directory with mode 0700.
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvca.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp for the CA");
        path = pattern;
        // Programs under test may run as another account and must read the authority.
        chmod(path.c_str(), 0755);
    }
    ~CaDirectory() {
        std::error_code ignored;
        if (getpid() == owner) std::filesystem::remove_all(path, ignored);
    }
};

// The steps depend on each other's files: the authority's key and certificate, then the server's
// key and request, then the extensions, and last the signature that joins them.
TestCa make_test_ca(const std::string &dir) {
    TestCa ca;
    ca.ca_certificate = dir + "/ca.pem";
    ca.server = {dir + "/server.pem", dir + "/server.key"};
    const std::string ca_key = dir + "/ca.key";
    const std::string request = dir + "/server.csr";
    const std::string extensions = dir + "/server.ext";
    // Self-signed and marked as an authority that may sign certificates. Two days of validity
    // outlast a test run, and -nodes leaves the key without a passphrase, so nothing prompts.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", ca_key, "-out", ca.ca_certificate, "-days", "2", "-subj",
             "/CN=Quorvane test authority", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             ca.server.key, "-out", request, "-subj", "/CN=127.0.0.1"});
    // Clients check the host against these alternative names, so both the loopback address and the
    // metrics host have to be listed.
    write_file(extensions,
               "subjectAltName=IP:127.0.0.1,DNS:" QV_METRICS_HOST "\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    // The directory is open to other accounts, so the private keys are closed off one by one.
    chmod(ca_key.c_str(), 0600);
    chmod(ca.server.key.c_str(), 0600);
    // The extensions are given here because they are in a file of their own, not in the request.
    // The fixed serial number saves keeping a serial file.
    openssl({"x509", "-req", "-in", request, "-CA", ca.ca_certificate, "-CAkey", ca_key,
             "-set_serial", "1", "-days", "2", "-extfile", extensions, "-out",
             ca.server.certificate});
    return ca;
}

std::string http_date(time_t when) {
    struct tm utc {};
    // UTC is what makes the literal "GMT" in the format true. Time 0 gives "Thu, 01 Jan 1970
    // 00:00:00 GMT"; the English names depend on the C locale that main sets.
    gmtime_r(&when, &utc);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// The value of a request header (name compared without case); "" when absent.
std::string header(const std::string &headers, const std::string &name) {
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find("\r\n", start);
        // The server hands over the last header line without its line end, so the end of the text
        // closes it.
        if (end == std::string::npos) end = headers.size();
        const std::string line = headers.substr(start, end - start);
        // The colon must come right after the name, so a longer header that begins with the same
        // letters does not match.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            const size_t value = line.find_first_not_of(' ', name.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
        start = end + 2;
    }
    return "";
}

HttpAnswer faulty(MirrorFault fault) {
    switch (fault) {
    case MirrorFault::kNotFound:
        return {http_response(404, "Not Found", "no such file\n")};
    case MirrorFault::kServerError:
        return {http_response(500, "Internal Server Error", "try again later\n")};
    // Sent after the delay, which HttpServer cuts short when the client closes or the server
    // stops.
    case MirrorFault::kStall:
        return {http_response(200, "OK", "too late"), kStallMs};
    // Promises 100000 bytes but sends 20 before the stream ends, so a client can notice the loss
    // by comparing lengths.
    case MirrorFault::kCloseEarly:
        return {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n"
                "only the first bytes"};
    // The status and length are in order, so the transfer itself succeeds and the damage shows
    // when the content is unpacked.
    case MirrorFault::kCorrupt:
        return {http_response(200, "OK", "BZh91AY&SY this is no archive at all")};
    // Mirror::answer filters this value out before calling, so the plain 500 below is no answer a
    // test asks for.
    case MirrorFault::kNone:
        break;
    }
    return {http_response(500, "Internal Server Error", "")};
}

}  // namespace

const TestCa &test_ca() {
    // Built once, at the first call. The directory comes first because the authority's paths point
    // into it.
    static CaDirectory dir;
    static const TestCa ca = make_test_ca(dir.path);
    return ca;
}

std::vector<std::string> mirror_env() {
    std::vector<std::string> env = {"CURL_CA_BUNDLE=" + test_ca().ca_certificate,
                                    std::string("QUORVANE_DOWNLOAD_TIMEOUT=") + kTransferSeconds};
    env.insert(env.end(), std::begin(kProxyVariables), std::end(kProxyVariables));
    return env;
}

ScopedMirrorEnv::ScopedMirrorEnv() {
    for (const std::string &entry : mirror_env()) {
        const size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        const char *old = getenv(name.c_str());
        // A null pointer records that the variable was unset, which is different from set but
        // empty; the destructor needs this to restore either state.
        saved_.emplace_back(name, old != nullptr ? std::make_unique<std::string>(old) : nullptr);
        // An entry without '=' is a bare name to unset; substr with npos has already taken the
        // whole entry as the name.
        if (eq == std::string::npos) {
            unsetenv(name.c_str());
        } else {
            setenv(name.c_str(), entry.c_str() + eq + 1, 1);
        }
    }
}

ScopedMirrorEnv::~ScopedMirrorEnv() {
    for (const auto &[name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

Mirror::Mirror(Scheme scheme, uint16_t port) {
    // The server's thread can call answer as soon as it starts, so it is created in the body, when
    // the other members exist.
    server_ = std::make_unique<HttpServer>([this](const HttpRequest &r) { return answer(r); },
                                           scheme == Scheme::kHttps ? &test_ca().server : nullptr,
                                           port);
}

// Stops and joins the server thread before the members that answer uses are destroyed.
Mirror::~Mirror() { server_.reset(); }

std::string Mirror::url(const std::string &path) const { return server_->url(path); }

void Mirror::put(const std::string &path, const std::string &content, time_t modified,
                 Framing framing) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The path is compared with the whole request target, so a query string belongs in it. Storing
    // a path again replaces the file.
    files_[path] = {content, modified, framing};
}

void Mirror::fault(const std::string &path, MirrorFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting kNone takes an earlier fault back, since answer then goes on to the stored file.
    faults_[path] = fault;
}

void Mirror::on_post(std::function<HttpAnswer(const HttpRequest &)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    post_ = std::move(handler);
}

std::vector<HttpRequest> Mirror::requests() const { return server_->requests(); }

HttpAnswer Mirror::answer(const HttpRequest &request) {
    // Held through the POST handler too, so that handler must not call put, fault or on_post on
    // the same mirror: the mutex cannot be locked twice.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto fault = faults_.find(request.target);
    // Checked before the method, so a fault on a path applies to POST as well as GET.
    if (fault != faults_.end() && fault->second != MirrorFault::kNone) return faulty(fault->second);
    if (request.method == "POST") {
        return post_ ? post_(request) : HttpAnswer{http_response(404, "Not Found", "")};
    }
    const auto file = files_.find(request.target);
    if (request.method != "GET" || file == files_.end()) {
        return {http_response(404, "Not Found", "no such file\n")};
    }
    const std::string since = header(request.headers, "If-Modified-Since");
    struct tm parsed {};
    if (!since.empty() &&
        strptime(since.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed) != nullptr &&
        file->second.modified <= timegm(&parsed)) {
        return {"HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"};
    }
    return {framed_response(200, "OK", file->second.content, file->second.framing,
                            "Last-Modified: " + http_date(file->second.modified) + "\r\n")};
}

std::string framed_response(int status, const std::string &reason, const std::string &body,
                            Framing framing, const std::string &headers) {
    // The extra headers are inserted as they are, so each must bring its own "\r\n".
    std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers;
    switch (framing) {
    case Framing::kLength:
        return answer + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    // No length is given; the body ends where the connection does, which HttpServer's finish
    // provides.
    case Framing::kClose:
        return answer + "Connection: close\r\n\r\n" + body;
    case Framing::kChunked:
        break;
    }
    answer += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    constexpr size_t kChunk = 65536;
    char size[32];
    // A body of 70000 bytes goes out as chunks of 65536 ("10000" in hexadecimal) and 4464
    // ("1170"). An empty one skips the loop and consists of the closing zero chunk.
    for (size_t at = 0; at < body.size(); at += kChunk) {
        const size_t n = std::min(kChunk, body.size() - at);
        snprintf(size, sizeof size, "%zx\r\n", n);
        answer.append(size).append(body, at, n).append("\r\n");
    }
    return answer + "0\r\n\r\n";
}

std::string bzip2_bytes(const std::string &data) {
    // Tests compress the same few maps again and again; each program start costs.
    static std::mutex mutex;
    static std::map<std::string, std::string> made;
    // Held while bzip2 runs, so two threads asking for the same data start the program once.
    std::lock_guard<std::mutex> lock(mutex);
    const auto known = made.find(data);
    if (known != made.end()) return known->second;
    ProgramOptions options;
    options.input = data;
    const ProgramRun run = run_program("/bin/bzip2", {"-c"}, options);
    if (run.status != 0) throw std::runtime_error("bzip2 failed: " + run.err);
    // Reached after a successful run, so a failure is not remembered and the next call tries
    // again.
    return made[data] = run.out;
}

// Zero bytes compress to very little, so a small download unpacks to the full size. The unpacked
// data stays in memory as the key of the cache.
std::string bzip2_bomb(size_t size) { return bzip2_bytes(std::string(size, '\0')); }

std::string form_field(const std::string &body, const std::string &name) {
    size_t start = 0;
    // The bound includes the size itself, so an empty body or one ending in '&' yields one last
    // empty pair, which matches nothing.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        // Including '=' in the comparison keeps names apart: in "ab=2&a=1", asking for "a" skips
        // "ab=2" and returns "1". The value is returned as sent, without decoding.
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
        start = end + 1;
    }
    return "";
}

}  // namespace qvtest
