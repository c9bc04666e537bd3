/*
 * Answers questions about names and IP addresses by two routes: getaddrinfo finds addresses, while
 * MX and PTR questions are built, sent and parsed by query_step. A reverse lookup scans the hosts
 * file first and sends a PTR question only when that scan gives no name. The domain test tries the
 * address lookup and then the MX lookup on the absolute form of the name. Host names are gathered
 * in a name_array, which frees them on an early return and passes them to the caller on success.
 * One mutex shared by the whole process covers the hosts-file scan.
 */
#include "library/hf_dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <pthread.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_list.h"
#include "library/hf_rfc.h"
#include "library/hf_root.h"
#include "library/hf_stringutils.h"

namespace {

// A query is a 12-byte header, one encoded name of at most 255 bytes and 4 bytes of type and
// class, 271 bytes together, so it fits with room to spare.
constexpr size_t kQuerySize = 512;
// The largest DNS message, since its length travels as a 16-bit number over TCP. An answer
// therefore cannot be longer than the buffer.
constexpr size_t kAnswerSize = 65535;
// 1024 characters and the terminator. Printed names can be longer than their 255 encoded bytes,
// because an unprintable byte becomes a backslash and three digits.
constexpr size_t kNameSize = 1025;
constexpr size_t kHostsLineLength = 1023;

// Serialises the hosts-file scan.
pthread_mutex_t hosts_mutex = PTHREAD_MUTEX_INITIALIZER;

// The text logged for a response code other than NOERROR and NXDOMAIN; the name follows it.
const char *rcode_failure(int rcode) {
    // Each text ends in a space because query_step prints the subject directly behind it.
    switch (rcode) {
    case ns_r_formerr:
        return "DNS query response failure: Name server thinks the query format is invalid for ";
    case ns_r_servfail:
        return "DNS query response failure: Name server replied with SERVFAIL for ";
    case ns_r_notimpl:
        return "DNS query response failure: Name server thinks the function is not implemented "
               "for ";
    case ns_r_refused:
        return "DNS query response failure: Name server refused connections from this host for ";
    default:
        return "Unknown response from NS server for ";
    }
}

// Maps a getaddrinfo code to a DNS result code. Temporary failures, lack of memory and system
// errors share the default of 2. The 255 is changed again by two callers: hf_fetch_A returns it as
// -1, and hf_has_a_or_mx narrows it to -1 before comparing.
int gai_result(int rc) {
    switch (rc) {
    case 0:
        return 0;
    // The name does not exist, or exists without an address of any family.
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return 1;
    case EAI_FAIL:
        return 255;
    default:
        return 2;
    }
}

// freeaddrinfo releases the whole list from its head, so the owner must keep pointing at the first
// entry; loops walk the list with a separate pointer.
struct addrinfo_deleter {
    void operator()(struct addrinfo *list) const {
        if (list != nullptr) freeaddrinfo(list);
    }
};
using unique_addrinfo = std::unique_ptr<struct addrinfo, addrinfo_deleter>;

// The addresses of a name through getaddrinfo, which consults the hosts file and DNS as the
// system's name service settings say; with `family` AF_INET only IPv4 addresses are asked for (a
// DNS lookup then sends the A question alone). The getaddrinfo code.
int lookup_addresses(const char *name, unique_addrinfo &result, int family = AF_UNSPEC) {
    // The socket type stays 0, so getaddrinfo reports an address once for each socket type. Code
    // that collects entries sees such repeats.
    struct addrinfo hints {};
    hints.ai_family = family;
    struct addrinfo *list = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &list);
    // The list pointer has a meaning only after success, so a failure leaves the owner empty.
    result.reset(rc == 0 ? list : nullptr);
    return rc;
}

// A growing name array; destroys what it holds unless released.
class name_array {
public:
    name_array() = default;
    // Two copies would free the same strings, so copying is ruled out.
    name_array(const name_array &) = delete;
    name_array &operator=(const name_array &) = delete;
    ~name_array() { hf_dns_destroy_names(names_); }

    // Room for `slots` pointers, all NULL.
    bool reserve(size_t slots) {
        // The zeroed slots already form a terminated empty array, which the destructor can walk
        // before the first append. The old pointer is overwritten, so this is for an array that
        // holds nothing yet.
        names_ = static_cast<char **>(calloc(slots, sizeof(char *)));
        capacity_ = names_ != nullptr ? slots : 0;
        return names_ != nullptr;
    }
    // Appends a copy of `name`, growing the array by one slot when it is full.
    bool append(const char *name) {
        // One slot is kept back for the terminator. With 2 slots the first name fits (0 + 1 < 2),
        // while the second (1 + 1 >= 2) first grows the array to 3.
        if (count_ + 1 >= capacity_) {
            char **grown =
                static_cast<char **>(realloc(names_, (count_ + 2) * sizeof(char *)));
            // A failed realloc leaves the old block alive and names_ still points to it, so the
            // names gathered so far are freed by the destructor.
            if (grown == nullptr) return false;
            names_ = grown;
            capacity_ = count_ + 2;
        }
        char *copy = strdup(name);
        if (copy == nullptr) return false;
        names_[count_++] = copy;
        // realloc does not clear the slot it adds, so the terminator is written again after each
        // name.
        names_[count_] = nullptr;
        return true;
    }
    size_t count() const { return count_; }
    // Hands the array to the caller, who must free it with hf_dns_destroy_names. The result is
    // NULL when nothing was reserved or appended, and the count is 0 afterwards, so read it
    // before.
    char **release() {
        char **names = names_;
        names_ = nullptr;
        count_ = capacity_ = 0;
        return names;
    }

private:
    char **names_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

// What one read of the hosts file gave. The scan skips a too_long line and goes on, finishes
// normally at end and fails as a whole on error.
enum class line_read { line, too_long, end, error };

// Reads one line of at most kHostsLineLength characters into `line` (without its line break).
// A last line without a line break is a line; a longer line is consumed whole and reported as
// too long.
line_read read_hosts_line(FILE *file, char (&line)[kHostsLineLength + 1]) {
    size_t length = 0;
    for (;;) {
        const int c = getc(file);
        // Text before the end of the file counts as a last line, and the next call then finds
        // nothing and reports end. The error test comes first so that a line cut off by a read
        // error is not taken for a whole one.
        if (c == EOF) {
            line[length] = '\0';
            if (ferror(file)) return line_read::error;
            return length > 0 ? line_read::line : line_read::end;
        }
        // Tested before the length, so a line of exactly 1023 characters still fits; only a
        // further character makes it too long.
        if (c == '\n') break;
        // The rest of the line is read away here. Otherwise the next call would start in its
        // middle and the scan would take the tail for an address.
        if (length == kHostsLineLength) {
            int rest;
            do {
                rest = getc(file);
            } while (rest != '\n' && rest != EOF);
            if (rest == EOF && ferror(file)) return line_read::error;
            return line_read::too_long;
        }
        line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    return line_read::line;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The path that runs a query step; the MX and PTR paths differ only in the wording of their
// messages.
enum class query_kind { mx, ptr };

// These log under the caller's function name, while file and line point at the step in query_step
// that failed.
#define QV_DNS_ERROR(...) hf_log_error(function, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define QV_DNS_DEBUG(...) hf_log_debug(function, __FILE_NAME__, __LINE__, __VA_ARGS__)

// Builds the query of `type` for `name`, sends it and parses the answer into `message` (which
// points into `answer`). `subject` names what is looked up in the messages, which are logged
// under the caller's `function`. 0 when an answer with the response code NOERROR is there, 1 for
// NXDOMAIN, 2 for every failure.
int query_step(const char *function, query_kind kind, const char *name, const char *subject,
               int type, unsigned char (&answer)[kAnswerSize], ns_msg *message) {
    unsigned char query[kQuerySize];
    // The name is taken as complete: res_mkquery itself adds no search domain, so callers pass the
    // full name.
    const int query_length = res_mkquery(ns_o_query, name, ns_c_in, type, nullptr, 0, nullptr,
                                         query, sizeof query);
    if (query_length < 0) {
        if (kind == query_kind::mx) {
            QV_DNS_ERROR("Error creating query packet");
        } else {
            QV_DNS_ERROR("Error creating query packet for %s", subject);
        }
        return 2;
    }
    if (kind == query_kind::mx) {
        QV_DNS_DEBUG("query packet of %d bytes created", query_length);
    } else {
        QV_DNS_DEBUG("Query packet of %d bytes created", query_length);
    }

    // Cleared so that the message after a failed send does not show an error left over from an
    // earlier call.
    errno = 0;
    const int answer_length = res_send(query, query_length, answer, sizeof answer);
    if (answer_length < 0) {
        const int err = errno;
        // The resolver library leaves this error when no name server answered at all, which gets
        // its own wording for both kinds of query.
        if (err == ECONNREFUSED) {
            QV_DNS_ERROR("DNS query failure: No nameservers could be reached for %s: %s", subject,
                         strerror(err));
        } else if (kind == query_kind::mx) {
            QV_DNS_ERROR("DNS query failure for %s: %s", subject, strerror(err));
        } else {
            QV_DNS_ERROR("DNS query failure [%s]: %s", subject, strerror(err));
        }
        return 2;
    }
    QV_DNS_DEBUG("Received response of %d bytes", answer_length);

    // Checks the layout of the message and notes where its sections begin. No records are copied,
    // so the caller must keep `answer` alive and unchanged while it uses `message`.
    if (ns_initparse(answer, answer_length, message) < 0) {
        if (kind == query_kind::mx) {
            QV_DNS_ERROR("failed to parse NS server response for %s: %s", subject, strerror(errno));
        } else {
            QV_DNS_ERROR("Failed to parse NS server response for %s: %s", subject, strerror(errno));
        }
        return 2;
    }
    // A well-formed answer can still carry a failure in its header. NXDOMAIN is an ordinary result
    // and is logged at debug level only; the other codes besides NOERROR end as 2.
    const int rcode = ns_msg_getflag(*message, ns_f_rcode);
    if (rcode == ns_r_nxdomain) {
        QV_DNS_DEBUG("NXDomain response for %s", subject);
        return 1;
    }
    if (rcode != ns_r_noerror) {
        QV_DNS_ERROR("%s%s", rcode_failure(rcode), subject);
        return 2;
    }
    return 0;
}

#undef QV_DNS_ERROR
#undef QV_DNS_DEBUG

}  // namespace

in_addr_t hf_inet_addr(const char *text) {
    if (text == nullptr || *text == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return 0;
    }
    struct in_addr address {};
    if (inet_aton(text, &address) == 0) {
        HF_LOG_DEBUG("%s", strerror(EINVAL));
        return 0;
    }
    if (address.s_addr == INADDR_NONE) {
        HF_LOG_ERRNO(EINVAL);
        return 0;
    }
    HF_LOG_DEBUG("[%s] converted to %lu", text, static_cast<unsigned long>(address.s_addr));
    return address.s_addr;
}

void hf_dns_prepare() { res_init(); }

int hf_resolv_A(const char *name, uint8_t /*dns_option*/) {
    if (name == nullptr || *name == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return -2;
    }
    unique_addrinfo result;
    // No family is given, so a name that has only IPv6 addresses counts as found too. hf_fetch_A
    // is stricter and reports 1 for such a name.
    const int rc = lookup_addresses(name, result);
    HF_LOG_DEBUG("DNS lookup returned %d", rc);
    return gai_result(rc);
}

int hf_fetch_A(const char *name, uint8_t /*dns_option*/, hf_list **list) {
    if (name == nullptr || *name == '\0' || list == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return -2;
    }
    unique_addrinfo result;
    const int rc = lookup_addresses(name, result, AF_INET);
    HF_LOG_DEBUG("DNS lookup returned %d", rc);
    if (rc != 0) {
        const int code = gai_result(rc);
        // The outcomes 1 and 2 pass through unchanged; only the non-recoverable failure gets
        // another number here than in hf_resolv_A.
        return code == 255 ? -1 : code;
    }
    for (const struct addrinfo *entry = result.get(); entry != nullptr; entry = entry->ai_next) {
        // The cast below is valid for IPv4 entries only. An entry that is skipped does not make
        // the call fail.
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
        char text[HF_IP_TEXT_SIZE];
        const auto *address = reinterpret_cast<const struct sockaddr_in *>(entry->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
        if (hf_append_list_entry(list, text, strlen(text) + 1, true) < 0) return 2;
    }
    return 0;
}

int hf_resolv_MX(const char *name, uint8_t /*dns_option*/) {
    if (name == nullptr || *name == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return -2;
    }
    // This takes nearly 64 KiB of the calling thread's stack. It has to live as long as `message`,
    // which points into it.
    unsigned char answer[kAnswerSize];
    ns_msg message;
    const int step = query_step(__func__, query_kind::mx, name, name, ns_t_mx, answer, &message);
    if (step != 0) return step;
    const int count = ns_msg_count(message, ns_s_an);
    // NOERROR without answers means that the name exists but has no MX record, so the result is 1
    // and not a failure.
    if (count == 0) {
        HF_LOG_DEBUG("Expected at least 1 answers from server");
        return 1;
    }
    // Tells an answer without a usable exchange (1) from one in which no record could be read (2).
    // One unreadable record followed by a CNAME gives 1.
    bool parsed_any = false;
    for (int i = 0; i < count; ++i) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, i, &record) < 0) {
            HF_LOG_ERROR("failed to parse RR for %s: %s", name, strerror(errno));
            continue;
        }
        parsed_any = true;
        // The exchange name follows the 2-byte preference.
        if (ns_rr_type(record) != ns_t_mx || ns_rr_rdlen(record) < 3) continue;
        char exchange[kNameSize];
        // The whole message is passed, not just the record, because a compressed name may point
        // back to text earlier in the message. The 2 added bytes step over the preference.
        if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message),
                               ns_rr_rdata(record) + 2, exchange, sizeof exchange) < 0) {
            continue;
        }
        // The first acceptable exchange settles the question. Its own address is not looked up.
        if (hf_valid_domain(exchange)) return 0;
    }
    return parsed_any ? 1 : 2;
}

int hf_has_a_or_mx(const char *domain, uint8_t dns_option) {
    if (domain == nullptr || *domain == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return -2;
    }
    if (!hf_valid_domain(domain)) {
        HF_LOG_DEBUG("domain [%s] flagged as invalid.", domain);
        return -1;
    }
    // As an absolute name, so no search domain is appended.
    const size_t length = strlen(domain);
    // Two extra bytes hold the dot and the terminator: "example.org" has 11 characters and needs
    // 13 bytes.
    hf_unique_malloc<char> absolute(static_cast<char *>(malloc(length + 2)));
    if (!absolute) {
        HF_LOG_ERROR("out of memory error resolving A/MX for %s", domain);
        return 2;
    }
    memcpy(absolute.get(), domain, length);
    absolute.get()[length] = '.';
    absolute.get()[length + 1] = '\0';

    // The narrowing turns 255 into -1 and leaves 1, 2 and -2 alone. The MX lookup does not return
    // -1, so this failure can never equal its result below and ends as 2 unless an MX is found.
    const int a = static_cast<int8_t>(hf_resolv_A(absolute.get(), dns_option));
    if (a == 0) {
        HF_LOG_DEBUG("domain [%s] found A record", domain);
        return 0;
    }
    HF_LOG_DEBUG("domain [%s] no A record found. Seeking MX", domain);
    // Asked after a failed address lookup as well as after a missing address, since a usable MX
    // alone is enough.
    const int mx = hf_resolv_MX(absolute.get(), dns_option);
    if (mx == 0) return 0;
    // Equal results stand and mixed ones count as failure: 1 and 1 give 1, while 1 and 2, or -1
    // and 1, give 2.
    return a == mx ? a : 2;
}

int hf_inet_pton(int family, const char *text, void *buffer) {
    if ((family != AF_INET && family != AF_INET6) || text == nullptr || buffer == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return 0;
    }
    // With the family checked above, inet_pton's -1 for an unknown family cannot occur: 1 means
    // converted and 0 means the text is no address of that family.
    return inet_pton(family, text, buffer);
}

char *hf_inet_ntop(int family, const void *address, char *buffer) {
    if ((family != AF_INET && family != AF_INET6) || address == nullptr || buffer == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // The size is assumed, not known: whatever the caller passes must really have HF_IP_TEXT_SIZE
    // bytes.
    if (inet_ntop(family, address, buffer, HF_IP_TEXT_SIZE) == nullptr) {
        HF_LOG_ERRNO(errno);
        return nullptr;
    }
    return buffer;
}

bool hf_compress_ipv6(const char *text, char *buffer) {
    if (text == nullptr || *text == '\0' || buffer == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    struct in6_addr address;
    if (inet_pton(AF_INET6, text, &address) != 1) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The result is built apart from `buffer`, which may be the input text: the log line still
    // needs the original, and a failure leaves the buffer as it was. "2001:0db8:0:0:0:0:0:1"
    // becomes "2001:db8::1".
    char compressed[HF_IP_TEXT_SIZE];
    if (inet_ntop(AF_INET6, &address, compressed, sizeof compressed) == nullptr) {
        HF_LOG_ERROR("failed to convert structure back to string");
        return false;
    }
    HF_LOG_DEBUG("Converted [%s] to [%s]", text, compressed);
    memcpy(buffer, compressed, strlen(compressed) + 1);
    return true;
}

bool hf_arpa(char **out, const char *ip) {
    HF_LOG_DEBUG("parameter [%s]", ip != nullptr ? ip : "(null)");
    if (out == nullptr || ip == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The result of hf_is_ip serves directly as the address family, with 0 for a text that is no
    // IP. An empty text is settled here without the call.
    const int family = *ip != '\0' ? hf_is_ip(ip) : 0;
    // Sized for the 16 bytes of IPv6; an IPv4 address fills only the first 4.
    unsigned char b[sizeof(struct in6_addr)];
    if (family == 0 || inet_pton(family, ip, b) != 1) {
        HF_LOG_ERROR("Address is not an IP");
        return false;
    }
    std::string name;
    char part[8];
    if (family == AF_INET) {
        for (int i = 3; i >= 0; --i) {
            snprintf(part, sizeof part, "%u.", static_cast<unsigned>(b[i]));
            name += part;
        }
        name += "in-addr.arpa.";
    } else {
        static const char kHex[] = "0123456789abcdef";
        // Backwards again, and within each byte the low half comes first: a last byte of 0x1f
        // starts the name with "f.1.".
        for (int i = 15; i >= 0; --i) {
            name += kHex[b[i] & 0x0f];
            name += '.';
            name += kHex[b[i] >> 4];
            name += '.';
        }
        name += "ip6.arpa.";
    }
    char *copy = strdup(name.c_str());
    if (copy == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return false;
    }
    // The old text goes only once the new one exists, so a failed call leaves *out unchanged. On
    // entry *out must be NULL or heap memory.
    free(*out);
    *out = copy;
    HF_LOG_DEBUG("[%s] converts to %s", ip, copy);
    return true;
}

int hf_gethostent(const char *ip, char ***names) {
    if (ip == nullptr || *ip == '\0' || names == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    const int family = hf_is_ip(ip);
    if (family == 0) {
        HF_LOG_ERROR("Address[%s] is not an IP", ip);
        return -1;
    }
    // The IP as compared: IPv6 in its compressed form.
    char wanted[HF_IP_TEXT_SIZE];
    // Addresses are compared as text, so both sides need one spelling: "2001:db8:0:0::1" in the
    // file then matches a request for "2001:db8::1". IPv4 texts are compared as they stand.
    if (family == AF_INET6) {
        if (!hf_compress_ipv6(ip, wanted)) return -1;
    } else {
        snprintf(wanted, sizeof wanted, "%s", ip);
    }

    // The pthread calls return their error number instead of setting errno, hence strerror(rc).
    // From here to the unlock nothing releases the mutex automatically, so a new early return must
    // unlock it first.
    int rc = pthread_mutex_lock(&hosts_mutex);
    if (rc != 0) {
        HF_LOG_ERROR("Error locking mutex: [%s]", strerror(rc));
        return -1;
    }
    const std::string path = hf_root_path("/etc/hosts");
    // The "e" closes the file on exec, so a program started meanwhile by another thread does not
    // inherit it.
    hf_unique_file file(fopen(path.c_str(), "re"));
    if (!file) {
        HF_LOG_ERROR("Failed to open %s", path.c_str());
        pthread_mutex_unlock(&hosts_mutex);
        return -1;
    }

    name_array found;
    // Errors inside the loop set this and break instead of returning, so that they pass through
    // the close and unlock below.
    bool failed = false;
    char line[kHostsLineLength + 1];
    for (;;) {
        const line_read read = read_hosts_line(file.get(), line);
        if (read == line_read::end) break;
        if (read == line_read::error) {
            HF_LOG_ERROR("Failed to read %s: %s", path.c_str(), strerror(errno));
            failed = true;
            break;
        }
        if (read == line_read::too_long || line[0] == '#') continue;
        if (char *comment = strchr(line, '#')) *comment = '\0';

        // The address is the text before the first blank or tab.
        char *end = line;
        while (*end != '\0' && !is_blank(*end)) ++end;
        // No blank was found, so the line is empty or holds an address without names.
        if (*end == '\0') continue;
        *end = '\0';
        const char *address = line;
        // A line that starts with a blank has an empty address here, and is logged and skipped
        // like any other text that is no IP.
        const int address_family = *address != '\0' ? hf_is_ip(address) : 0;
        if (address_family == 0) {
            HF_LOG_ERROR("Address[%s] in /etc/hosts is not an IP", address);
            continue;
        }
        if (address_family != family) {
            HF_LOG_DEBUG("protocol mismatch between [%s] and [%s] - skipping", ip, address);
            continue;
        }
        char compressed[HF_IP_TEXT_SIZE];
        if (family == AF_INET6) {
            if (!hf_compress_ipv6(address, compressed)) continue;
            // Only the comparison uses the new pointer; the names are still read from `line`,
            // behind `end`.
            address = compressed;
        }
        // A match does not end the scan, so the names of several lines for the same IP are joined
        // in file order.
        if (strcasecmp(address, wanted) != 0) {
            HF_LOG_DEBUG("[%s] doesn't match [%s]", address, wanted);
            continue;
        }
        // Every field after the address is a host name.
        char *p = end + 1;
        for (;;) {
            while (is_blank(*p)) ++p;
            if (*p == '\0') break;
            char *name = p;
            while (*p != '\0' && !is_blank(*p)) ++p;
            // Noted before the separator is overwritten, because afterwards both cases look the
            // same. Stepping over the real end of the line would run into bytes left there by
            // earlier lines.
            const bool last = *p == '\0';
            *p = '\0';
            if (!found.append(name)) {
                HF_LOG_ERRNO(ENOMEM);
                failed = true;
                break;
            }
            if (last) break;
            ++p;
        }
        if (failed) break;
    }
    file.reset();
    rc = pthread_mutex_unlock(&hosts_mutex);
    if (rc != 0) {
        HF_LOG_ERROR("Error unlocking mutex: [%s]", strerror(rc));
        return -1;
    }
    if (failed) return -1;
    // Taken first, since release sets the count to 0.
    const int count = static_cast<int>(found.count());
    *names = found.release();
    return count;
}

int hf_lookup_reverse_dns(char ***names, const char *ip, uint8_t /*dns_option*/, int mode) {
    if (names == nullptr || ip == nullptr || *ip == '\0' || (mode != 0 && mode != 1)) {
        HF_LOG_ERRNO(EINVAL);
        return -2;
    }
    HF_LOG_DEBUG("Attempting to lookup records for %s", ip);

    // A separate array is used because hf_gethostent overwrites its target without freeing it; the
    // caller's names stay intact until there is a replacement.
    char **hosts = nullptr;
    // No match and a failed scan (0 and -1) both lead on to DNS. The mode plays no part for hosts
    // entries: all their names are returned.
    if (hf_gethostent(ip, &hosts) > 0) {
        hf_dns_destroy_names(*names);
        *names = hosts;
        return 0;
    }
    hf_dns_destroy_names(hosts);
    HF_LOG_DEBUG("Did not find [%s] in /etc/hosts, moving on.", ip);

    char *arpa = nullptr;
    if (!hf_arpa(&arpa, ip) || *arpa == '\0') {
        free(arpa);
        return 2;
    }
    HF_LOG_DEBUG("Address %s converted to ARPA %s", ip, arpa);
    unsigned char answer[kAnswerSize];
    ns_msg message;
    // The ARPA name is the question, while the log messages show the IP.
    const int step = query_step(__func__, query_kind::ptr, arpa, ip, ns_t_ptr, answer, &message);
    free(arpa);
    if (step != 0) return step;
    const unsigned count = ns_msg_count(message, ns_s_an);
    if (count == 0) {
        HF_LOG_ERROR("Expected at least 1 answer from the server for %s", ip);
        return -1;
    }

    name_array found;
    // Room for every possible name and the terminator, so append never has to grow the array: 3
    // answers need 4 slots, and the single name of mode 1 needs 2.
    if (!found.reserve(mode == 0 ? count + 1 : 2)) {
        HF_LOG_ERRNO(ENOMEM);
        return 2;
    }
    unsigned examined = 0;
    // Mode 1 stops at the first name gathered, not at the first record, so a CNAME ahead of the
    // PTR record does not use it up.
    for (unsigned i = 0; i < count && (mode == 0 || found.count() == 0); ++i) {
        ++examined;
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, static_cast<int>(i), &record) < 0) {
            HF_LOG_ERROR("Failed to parse RR for %s: %s", ip, strerror(errno));
            // Unlike the MX lookup, one unreadable record ends the call. `found` frees the names
            // gathered so far and *names is untouched.
            return 2;
        }
        // Only a PTR record's data is a name.
        if (ns_rr_type(record) != ns_t_ptr) {
            HF_LOG_DEBUG("skipping rr type: [%d]", static_cast<int>(ns_rr_type(record)));
            continue;
        }
        char name[kNameSize];
        if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), ns_rr_rdata(record),
                               name, sizeof name) < 0) {
            HF_LOG_ERROR("Failed to uncompress response value for  %s: %s", ip, strerror(errno));
            return 2;
        }
        hf_lower_ascii(name);
        if (!found.append(name)) {
            HF_LOG_ERRNO(ENOMEM);
            return 2;
        }
    }
    // Answers came, but none was a PTR record. This gives 1, where an answer section without
    // records gave -1 above.
    if (found.count() == 0) {
        HF_LOG_DEBUG("No answers to return. Had %u answers", examined);
        return 1;
    }
    hf_dns_destroy_names(*names);
    *names = found.release();
    return 0;
}

void hf_dns_destroy_names(char **names) {
    if (names == nullptr) return;
    // The terminating NULL is the only mark of the end, so an array passed here must have one.
    for (char **name = names; *name != nullptr; ++name) free(*name);
    free(names);
}
