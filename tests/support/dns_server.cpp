/*
 * Answers DNS queries over UDP from a table held in memory, and can run a test body against such a
 * server in a forked child with its own namespaces. The server thread loops in serve(), which
 * hands each datagram to respond() and sends back what it returns. The test's thread edits the
 * table and reads the counters meanwhile, so one mutex guards the table, the log and the datagram
 * count. A pipe wakes the thread for shutdown. In the child the sandbox has to be entered before
 * the server is created, so that its socket belongs to the private network.
 */
#include "tests/support/dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <resolv.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "library/hf_fd.h"

namespace qvtest {

namespace {

constexpr size_t kHeaderSize = 12;
// recvfrom cuts longer queries to this size. Replies are not held to it.
constexpr size_t kMaxDatagram = 512;

// The key of a name in the table: lower case, without a final dot.
std::string table_key(std::string name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
    // tolower is undefined for negative values, which a plain char above 127 may have, hence the
    // cast.
    for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return name;
}

void put16(std::string &out, unsigned value) {
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

void put32(std::string &out, uint32_t value) {
    put16(out, value >> 16);
    put16(out, value & 0xffff);
}

// A name in wire form, uncompressed, letters as given.
std::string encode_name(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();  // absolute form; "." is the root
    std::string out;
    // Each label is preceded by its length and a zero byte ends the name: "mail.example" becomes 4
    // "mail" 7 "example" 0, 14 bytes. An empty name skips the loop and yields the single zero byte
    // of the root.
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        const size_t length = dot - start;
        if (length == 0 || length > 63) throw std::invalid_argument("bad DNS name: " + name);
        out.push_back(static_cast<char>(length));
        out.append(name, start, length);
        start = dot + 1;
    }
    out.push_back('\0');
    // The limit counts the length bytes and the final zero, so the dotted text can have at most
    // 253 characters.
    if (out.size() > 255) throw std::invalid_argument("DNS name too long: " + name);
    return out;
}

std::string encode_address(int family, const std::string &text) {
    unsigned char buffer[16];
    if (inet_pton(family, text.c_str(), buffer) != 1) {
        throw std::invalid_argument("bad address in a DNS record: " + text);
    }
    return std::string(reinterpret_cast<char *>(buffer), family == AF_INET ? 4 : 16);
}

std::string record_data(const DnsRecord &record) {
    // Raw data bypasses the switch, so it also works for types that have no text form here.
    if (record.raw) return record.data;
    switch (record.type) {
    case ns_t_a:
        return encode_address(AF_INET, record.data);
    case ns_t_aaaa:
        return encode_address(AF_INET6, record.data);
    case ns_t_mx: {
        std::string out;
        put16(out, record.preference);
        return out + encode_name(record.data);
    }
    case ns_t_ptr:
    case ns_t_cname:
    case ns_t_ns:
        return encode_name(record.data);
    case ns_t_txt: {
        // The length is stored in one byte in front of the string.
        if (record.data.size() > 255) throw std::invalid_argument("TXT string too long");
        return std::string(1, static_cast<char>(record.data.size())) + record.data;
    }
    default:
        throw std::invalid_argument("no text form for DNS record type " +
                                    std::to_string(record.type));
    }
}

void write_text(const char *path, const std::string &text) {
    hf_unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error(std::string("open ") + path + ": " + strerror(errno));
    // The text goes out in a single write because the kernel accepts an ID map only in one piece;
    // a short write counts as a failure.
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error(std::string("write ") + path + ": " + strerror(errno));
    }
}

void bring_up_loopback() {
    hf_unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) throw std::runtime_error(std::string("socket: ") + strerror(errno));
    struct ifreq request {};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) {
        throw std::runtime_error(std::string("SIOCGIFFLAGS lo: ") + strerror(errno));
    }
    // The flags were read first so that those already set survive. A new network namespace starts
    // with its loopback interface down.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) {
        throw std::runtime_error(std::string("SIOCSIFFLAGS lo: ") + strerror(errno));
    }
}

// Covers /etc/resolv.conf, in the private mount namespace, with a file naming 127.0.0.1.
void cover_resolv_conf() {
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/qvresolv.XXXXXX";
    hf_unique_fd fd(mkostemp(path.data(), O_CLOEXEC));
    if (!fd) throw std::runtime_error(std::string("mkostemp: ") + strerror(errno));
    const std::string text = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    // mkostemp creates the file readable by its owner only; fchmod opens it to other users, as a
    // resolv.conf normally is.
    const bool written = write(fd.get(), text.data(), text.size()) ==
                             static_cast<ssize_t>(text.size()) &&
                         fchmod(fd.get(), 0644) == 0;
    const int mounted = written ? mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
                                        nullptr)
                                : -1;
    // errno is kept before unlink can overwrite it. The bind mount holds on to the file itself, so
    // its temporary name can go at once.
    const int err = errno;
    unlink(path.c_str());
    if (!written) throw std::runtime_error("cannot write the test resolv.conf");
    if (mounted != 0) {
        throw std::runtime_error(std::string("bind mount over /etc/resolv.conf: ") +
                                 strerror(err));
    }
}

void enter_sandbox() {
    // The IDs are read before unshare: inside a new user namespace without a mapping, the calls
    // would return the overflow ID instead.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    int flags = CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS;
    // Without root, a user namespace is what grants the privileges for creating and configuring
    // the other namespaces.
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) throw std::runtime_error(std::string("unshare: ") + strerror(errno));
    if (uid != 0) {
        // An unprivileged process must deny setgroups before the kernel accepts its gid_map. The
        // maps then make the caller root inside: user 1000 writes "0 1000 1".
        write_text("/proc/self/setgroups", "deny");
        write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // A host name without a dot, so the resolver appends no search domain of the real host.
    if (sethostname("qvtest", 6) != 0) {
        throw std::runtime_error(std::string("sethostname: ") + strerror(errno));
    }
    // Mounts may be shared with the parent namespace. This has to come before cover_resolv_conf(),
    // or its bind mount could propagate to the real system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error(std::string("making mounts private: ") + strerror(errno));
    }
    bring_up_loopback();
    cover_resolv_conf();
    // The resolver reads resolv.conf once per process; make it read the new one.
    if (res_init() != 0) throw std::runtime_error("res_init failed");
}

}  // namespace

// A record of `type` holding `data`, with the defaults of the other fields.
static DnsRecord record(uint16_t type, const std::string &data) {
    DnsRecord r;
    r.type = type;
    r.data = data;
    return r;
}

DnsRecord DnsRecord::a(const std::string &address) { return record(ns_t_a, address); }
DnsRecord DnsRecord::aaaa(const std::string &address) { return record(ns_t_aaaa, address); }
DnsRecord DnsRecord::ptr(const std::string &name) { return record(ns_t_ptr, name); }
DnsRecord DnsRecord::cname(const std::string &target) { return record(ns_t_cname, target); }
DnsRecord DnsRecord::txt(const std::string &text) { return record(ns_t_txt, text); }

DnsRecord DnsRecord::mx(uint16_t preference, const std::string &exchange) {
    DnsRecord r = record(ns_t_mx, exchange);
    r.preference = preference;
    return r;
}

DnsRecord DnsRecord::raw_data(uint16_t type, const std::string &bytes) {
    DnsRecord r = record(type, bytes);
    r.raw = true;
    return r;
}

DnsServer::DnsServer(uint16_t port, const std::string &host) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        // A constructor that throws gets no destructor call, so each failure path closes the
        // descriptors by hand.
        close(fd_);
        throw std::runtime_error("DNS server address " + host + " is no IPv4 address");
    }
    socklen_t length = sizeof address;
    // getsockname writes the bound address back into the same struct, which is how port 0 turns
    // into the actual port stored below.
    if (bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&address), &length) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        // The message is taken before close can change errno. Pipe ends still at -1 were not
        // opened and are skipped.
        const std::string why = strerror(errno);
        close(fd_);
        if (wake_[0] >= 0) close(wake_[0]);
        if (wake_[1] >= 0) close(wake_[1]);
        throw std::runtime_error("DNS server on " + host + ":" + std::to_string(port) + ": " + why);
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last because serve() uses the socket and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

DnsServer::~DnsServer() {
    // The pipe may be closed only after stop() has joined the thread that polls it.
    stop();
    close(wake_[0]);
    close(wake_[1]);
}

void DnsServer::stop() {
    // Only the first call does the work, so the destructor can follow an explicit stop().
    if (stopped_.exchange(true)) return;
    const char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // Joining before the close keeps serve() from polling a closed descriptor, or one whose number
    // has been reused.
    if (thread_.joinable()) thread_.join();
    close(fd_);
    fd_ = -1;
}

void DnsServer::set(const std::string &name, DnsAnswer answer) {
    // Encoding each record here, with the result dropped, reports bad data on the caller's thread
    // and before the table changes. In respond() the same exception would escape the server thread
    // and terminate the process.
    for (const DnsRecord &record : answer.records) record_data(record);  // throws when unusable
    std::lock_guard<std::mutex> lock(mutex_);
    table_[table_key(name)] = std::move(answer);
}

void DnsServer::add(const std::string &name, DnsRecord record) {
    record_data(record);
    std::lock_guard<std::mutex> lock(mutex_);
    // An existing entry keeps its response code and flags, so a record added after fail() with an
    // error code is not sent until set() or clear() replaces the entry.
    table_[table_key(name)].records.push_back(std::move(record));
}

void DnsServer::add_empty(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lookup alone creates a default entry when there is none; an existing one keeps its
    // records.
    table_[table_key(name)];
}

void DnsServer::fail(const std::string &name, int rcode) {
    DnsAnswer answer;
    answer.rcode = rcode;
    set(name, std::move(answer));
}

void DnsServer::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    table_.clear();
}

size_t DnsServer::queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t DnsServer::queries(const std::string &name, uint16_t type) const {
    const std::string key = table_key(name);
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const DnsQuery &query : log_) {
        // The log keeps names as they were asked, so they are normalised here. The root, logged as
        // ".", reduces to the empty key.
        if (table_key(query.name) == key && (type == 0 || query.type == type)) ++count;
    }
    return count;
}

std::vector<DnsQuery> DnsServer::query_log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void DnsServer::reset_counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
    // The table stays as it is; only the log and the count start over.
    received_ = 0;
}

void DnsServer::serve() {
    unsigned char buffer[kMaxDatagram];
    for (;;) {
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // There is no timeout: the thread sleeps until a datagram arrives or stop() writes to the
        // pipe.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The pipe is checked before the socket, so datagrams still waiting at shutdown go
        // unanswered.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        struct sockaddr_in peer {};
        socklen_t peer_length = sizeof peer;
        const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0,
                                   reinterpret_cast<struct sockaddr *>(&peer), &peer_length);
        if (n < 0) continue;
        // respond() takes and releases the mutex itself, so the lock is not held while sending.
        const std::string reply = respond(buffer, static_cast<size_t>(n));
        if (!reply.empty()) {
            sendto(fd_, reply.data(), reply.size(), 0,
                   reinterpret_cast<struct sockaddr *>(&peer), peer_length);
        }
    }
}

// The reply to one datagram, or "" for none.
std::string DnsServer::respond(const unsigned char *query, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counting precedes every check, so this total can exceed the size of the log, which holds
    // only queries that parsed.
    ++received_;
    if (length < kHeaderSize) return "";
    const unsigned flags = (query[2] << 8) | query[3];
    const unsigned qdcount = (query[4] << 8) | query[5];

    std::string reply(reinterpret_cast<const char *>(query), 2);  // the query's ID
    auto header = [&](int rcode, unsigned answers) {
        // Sets the response, authoritative and recursion-available bits and keeps the query's
        // opcode and recursion-desired bit (mask 0x7900). Flags 0x0100 with NXDOMAIN (3) give
        // 0x8583. The fields are appended, so this must run once, right after the ID.
        put16(reply, 0x8000 | (flags & 0x7900) | 0x0400 | 0x0080 | (rcode & 0xf));
        put16(reply, qdcount == 1 ? 1 : 0);
        put16(reply, answers);
        put16(reply, 0);
        put16(reply, 0);
    };

    // The question: one uncompressed name, its type and class.
    std::string name;
    size_t pos = kHeaderSize;
    bool valid = qdcount == 1;
    while (valid) {
        if (pos >= length) {
            valid = false;
            break;
        }
        const unsigned label = query[pos];
        if (label == 0) {
            ++pos;
            break;
        }
        // Lengths above 63 include compression pointers, which are refused here. The second test
        // keeps the label's bytes inside the datagram.
        if (label > 63 || pos + 1 + label > length) {
            valid = false;
            break;
        }
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char *>(query + pos + 1), label);
        pos += 1 + label;
    }
    // Four bytes must follow the name: two for the type and two for the class.
    if (!valid || pos + 4 > length) {
        header(ns_r_formerr, 0);
        reply.resize(kHeaderSize);
        // header() has written a question count of 1 if the query announced one, even though its
        // question could not be read. This is the low byte of that count.
        reply[5] = 0;  // no question echoed
        return reply;
    }
    const uint16_t type = static_cast<uint16_t>((query[pos] << 8) | query[pos + 1]);
    // The question is copied byte for byte, which preserves its letter case and puts the name at
    // offset 12, where the owner pointers of the records point.
    const std::string question(reinterpret_cast<const char *>(query + kHeaderSize),
                               pos + 4 - kHeaderSize);
    // Logged before the lookup, so queries for unlisted or silent names are counted as well.
    log_.push_back({name.empty() ? "." : name, type});

    const auto entry = table_.find(table_key(name));
    if (entry == table_.end()) {
        header(ns_r_nxdomain, 0);
        return reply + question;
    }
    const DnsAnswer &answer = entry->second;
    // Silence takes precedence over any response code in the entry.
    if (answer.silent) return "";
    if (answer.rcode != ns_r_noerror) {
        header(answer.rcode, 0);
        return reply + question;
    }
    std::string records;
    unsigned count = 0;
    for (const DnsRecord &record : answer.records) {
        // A CNAME is sent whatever type was asked, but it is not followed: the target's own
        // records are not added.
        if (record.type != type && record.type != ns_t_cname) continue;
        const std::string data = record_data(record);
        // The owner is the question's name (offset 12), or a pointer past any message.
        put16(records, record.broken_owner ? 0xffff : 0xc000 | kHeaderSize);
        put16(records, record.type);
        put16(records, ns_c_in);
        put32(records, record.ttl);
        put16(records, static_cast<unsigned>(data.size()));
        records += data;
        ++count;
    }
    header(ns_r_noerror, count);
    reply += question + records;
    // A record has 12 fixed bytes before its data, so dropping three always ends inside the last
    // one. An A record keeps one of its four address bytes.
    if (answer.cut && count > 0) reply.resize(reply.size() - 3);
    return reply;
}

int run_with_dns(const std::function<void(DnsServer &)> &body) {
    // Output still buffered at the fork would be copied into the child and printed twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::unique_ptr<DnsServer> server;
        try {
            enter_sandbox();
            server = std::make_unique<DnsServer>(53);
        } catch (const std::exception &e) {
            fprintf(stderr, "DNS sandbox unavailable: %s\n", e.what());
            fflush(nullptr);
            // _exit keeps the child from running the parent's exit handlers or returning into its
            // test runner. It flushes no stdio buffers, hence the explicit flush.
            _exit(kDnsSandboxUnavailable);
        }
        int status = 0;
        try {
            body(*server);
        } catch (const std::exception &e) {
            fprintf(stderr, "exception in the DNS sandbox: %s\n", e.what());
            status = 1;
        }
        // _exit runs no destructors for locals, so the server is stopped and its thread joined
        // here.
        server.reset();
        fflush(nullptr);
        // Failed assertions do not throw by default, so they are read from the test state. That
        // state was copied by the fork, so a failure recorded earlier in the same test also yields
        // 1.
        _exit(status != 0 || ::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by a signal has no exit code; -1 makes the test fail instead of being
    // skipped.
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace qvtest
