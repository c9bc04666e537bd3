// A small DNS server for tests, and a sandbox in which the system resolver asks it.
//
// DnsServer answers UDP queries on 127.0.0.1 from a table the test fills: per name (compared
// without case and without a final dot) a response code and a list of records. A query for a
// name that the table lacks gets NXDOMAIN. For a listed name with response code 0 the answer holds
// the records of the asked type and every CNAME record of that name; when there are none it is an
// empty NOERROR answer (the name exists without records of that type). An entry can also be
// answered with a cut message, with a record whose owner name cannot be expanded, or not at all.
// The server counts and logs every datagram it receives. It runs in its own thread until it is
// stopped or destroyed; the table and the counters may be used from the test's thread meanwhile.
//
// run_with_dns runs a test body in a forked child inside private network, mount and UTS
// namespaces: only the loopback interface is up, /etc/resolv.conf is covered by a bind-mounted file
// that names 127.0.0.1 as the only name server (one attempt, one second), and a DnsServer listens
// on 127.0.0.1:53 there. The real system is not touched. Where namespaces cannot be had (no root
// and no user namespaces), it says why on standard error and returns kDnsSandboxUnavailable, and
// the test skips (QV_RUN_WITH_DNS does that).
#pragma once

#include <arpa/nameser.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct DnsRecord {
    uint16_t type = ns_t_a;
    // A, AAAA: the address text; MX, PTR, CNAME, NS: a name (letters kept as written, "." or ""
    // for the root); TXT: one string; with `raw` (any type): the record data bytes themselves.
    std::string data;
    uint16_t preference = 10;  // MX only
    bool raw = false;
    // The owner name is a compression pointer beyond the end of the message: the message as a
    // whole still parses, this one record does not.
    bool broken_owner = false;
    uint32_t ttl = 300;

    static DnsRecord a(const std::string &address);
    static DnsRecord aaaa(const std::string &address);
    static DnsRecord mx(uint16_t preference, const std::string &exchange);
    static DnsRecord ptr(const std::string &name);
    static DnsRecord cname(const std::string &target);
    static DnsRecord txt(const std::string &text);
    static DnsRecord raw_data(uint16_t type, const std::string &bytes);
};

struct DnsAnswer {
    int rcode = ns_r_noerror;  // ns_r_nxdomain, ns_r_servfail, ns_r_refused, ns_r_formerr ...
    std::vector<DnsRecord> records;
    // A message with records is sent cut short inside its last record, its header still
    // announcing every record (a message without records is sent whole).
    bool cut = false;
    // No reply at all (the client times out).
    bool silent = false;
};

struct DnsQuery {
    std::string name;  // as asked, letters as sent
    uint16_t type;
};

class DnsServer {
public:
    // Binds a UDP socket on `host` (an IPv4 address text; port 0: any free port) and starts
    // answering. Throws std::runtime_error when the socket cannot be had.
    explicit DnsServer(uint16_t port = 0, const std::string &host = "127.0.0.1");
    ~DnsServer();
    DnsServer(const DnsServer &) = delete;
    DnsServer &operator=(const DnsServer &) = delete;

    uint16_t port() const { return port_; }

    // Replaces the entry of a name.
    void set(const std::string &name, DnsAnswer answer);
    // Adds a record to a name's entry (creating a NOERROR entry).
    void add(const std::string &name, DnsRecord record);
    // A name that exists without any record.
    void add_empty(const std::string &name);
    // Answers every query for the name with this response code and no records.
    void fail(const std::string &name, int rcode);
    void clear();

    // Datagrams received so far (also those that were no valid query).
    size_t queries() const;
    // Queries for one name (compared without case and final dot), of one type or of any (0).
    size_t queries(const std::string &name, uint16_t type = 0) const;
    std::vector<DnsQuery> query_log() const;
    void reset_counts();

    // Closes the socket: from now on queries to the port are refused by the system.
    void stop();

private:
    void serve();
    std::string respond(const unsigned char *query, size_t length);

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, DnsAnswer> table_;
    std::vector<DnsQuery> log_;
    size_t received_ = 0;
    std::atomic<bool> stopped_{false};
};

// What run_with_dns returns when the sandbox cannot be set up.
constexpr int kDnsSandboxUnavailable = 77;

// Runs `body` in a forked child inside the sandbox described above, with the server listening
// on 127.0.0.1:53. 0 when the body raised no test failure, 1 when it did, kDnsSandboxUnavailable
// when the sandbox could not be made, -1 when the child died.
int run_with_dns(const std::function<void(DnsServer &)> &body);

}  // namespace qvtest

// Runs a body (a callable taking DnsServer &) in the sandbox; skips the test when the sandbox
// cannot be had, fails it when the body failed.
#define QV_RUN_WITH_DNS(...)                                                           \
    do {                                                                               \
        const int qv_dns_rc_ = ::qvtest::run_with_dns(__VA_ARGS__);                    \
        if (qv_dns_rc_ == ::qvtest::kDnsSandboxUnavailable) {                          \
            GTEST_SKIP() << "no private network and mount namespace for the DNS tests"; \
        }                                                                              \
        ASSERT_EQ(qv_dns_rc_, 0) << "the test body failed in the DNS sandbox";         \
    } while (0)
