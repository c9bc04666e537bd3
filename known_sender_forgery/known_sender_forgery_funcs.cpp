/*
 * Turns a text of domain and IPv4 network definitions into a linked list and decides from it
 * whether an address may send for a domain. Loading cuts the text into lines, a line into a domain
 * and a set, and the set into elements; a piece that does not parse is dropped at its own level
 * while the rest goes on. The restriction test validates its arguments, obtains the list, takes
 * the first entry with the wanted domain and masks the address against that entry's ranges.
 * Domains are lower-cased on both sides, which makes the plain string comparison ignore case. The
 * only shared state is the verbose flag, which affects logging alone.
 */
#include "known_sender_forgery/known_sender_forgery_funcs.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_rfc.h"

namespace {

// Read while parsing, without any locking. It adds error lines beside the debug lines and has no
// influence on what is accepted.
bool verbose = false;

// The result is a view into the caller's buffer, so it lives only as long as that buffer; text
// that is all blank gives an empty view. Stripping '\r' as well lets files with CRLF line ends
// parse.
std::string_view trimmed(std::string_view text) {
    // The cast matters because isspace is undefined for negative char values other than EOF, which
    // bytes above 0x7F can be.
    auto space = [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Callers add one to get the number of fields: "a:b:c" holds two colons and therefore three
// fields.
int count_of(std::string_view text, char c) {
    int n = 0;
    for (char x : text) n += x == c;
    return n;
}

// inet_network of a dotted IPv4 text that inet_pton also accepts; false otherwise (which
// includes 255.255.255.255, the error value of inet_network).
bool host_order_address(const std::string &text, uint32_t *address, bool log) {
    // The strict check has to precede inet_network, which on its own also takes short forms such
    // as "10.1". Callers pass log as false when a failure here is expected or when they write
    // their own message.
    if (text.empty() || hf_is_ip(text.c_str()) != 2) {
        if (log) HF_LOG_DEBUG("invalid ip");
        return false;
    }
    const in_addr_t value = inet_network(text.c_str());
    if (value == INADDR_NONE) {
        if (log) HF_LOG_DEBUG("failed to convert ip to host byte order");
        return false;
    }
    *address = value;
    return true;
}

// A whole decimal number from 0 to 32.
bool parse_prefix(std::string_view text, uint32_t *prefix) {
    // At most two digits keeps the value at 99 or below, so the sum cannot overflow before the
    // range test. "032" is refused for its length, and signs and blanks fail the digit test.
    if (text.empty() || text.size() > 2) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 32) return false;
    *prefix = value;
    return true;
}

// The bits of `address` that a network of `prefix` bits fixes (a /0 fixes none).
uint32_t network_bits(uint32_t address, uint32_t prefix) {
    return prefix == 0 ? 0 : address & (0xFFFFFFFFu << (32 - prefix));
}

// Writes the range only on success, so parse_element can try the other form after a failure. A
// single address without a slash also passes through here first and fails on the part count.
bool parse_cidr(std::string_view element, ksf_ip_range *range) {
    const int parts = count_of(element, '/') + 1;
    if (parts != 2) {
        HF_LOG_DEBUG("invalid cidr format - number of elements not as expected: %d", parts);
        return false;
    }
    const size_t slash = element.find('/');
    uint32_t address = 0;
    if (!host_order_address(std::string(element.substr(0, slash)), &address, true)) return false;
    uint32_t prefix = 0;
    if (!parse_prefix(element.substr(slash + 1), &prefix)) {
        HF_LOG_DEBUG("cidr has invalid prefix");
        return false;
    }
    if (network_bits(address, prefix) != address) {
        HF_LOG_DEBUG("cidr is not valid given the prefix. addr: %d prefix: %d",
                     static_cast<int>(address), static_cast<int>(prefix));
        return false;
    }
    *range = {address, prefix};
    return true;
}

// Tries the network form first, then a single address, which is stored as a /32 so that the test
// needs only one kind of range. An element with a slash and a bad prefix fails both attempts.
bool parse_element(std::string_view element, ksf_ip_range *range) {
    if (parse_cidr(element, range)) return true;
    uint32_t address = 0;
    if (host_order_address(std::string(element), &address, false)) {
        *range = {address, 32};
        return true;
    }
    if (verbose) {
        HF_LOG_ERROR("Failed to parse [%.*s] as CIDR or IP", static_cast<int>(element.size()),
                     element.data());
    }
    return false;
}

void free_range(void *range) { free(range); }

// Parses one definition line into a new entry; NULL when the line is unparseable.
ksf_domain_ip_set *parse_definition(std::string_view line) {
    const int fields = count_of(line, ':') + 1;
    // Exactly one colon is allowed in the whole line, so an IPv6 network in the set costs the
    // entire line and not just that element.
    if (fields != 2) {
        HF_LOG_DEBUG("invalid number of elements in domain/ip range line: %d", fields);
        return nullptr;
    }
    const size_t colon = line.find(':');
    const std::string_view domain_field = trimmed(line.substr(0, colon));
    if (domain_field.empty()) {
        HF_LOG_DEBUG("invalid domain - empty");
        return nullptr;
    }
    const std::string domain = lower(domain_field);
    if (!hf_valid_domain(domain.c_str())) {
        HF_LOG_DEBUG("domain %s is not valid", domain.c_str());
        if (verbose) HF_LOG_ERROR("Domain [%s] is not valid", domain.c_str());
        return nullptr;
    }
    std::string_view set = trimmed(line.substr(colon + 1));
    if (set.empty()) {
        HF_LOG_DEBUG("invalid ip set string - blank");
        return nullptr;
    }
    // The zeroed memory leaves domain and ranges NULL, so an entry that is only half built can go
    // to the ordinary destroy function. That function also accepts the NULL entry of a failed
    // calloc.
    auto *entry = static_cast<ksf_domain_ip_set *>(calloc(1, sizeof(ksf_domain_ip_set)));
    if (entry == nullptr || (entry->domain = strdup(domain.c_str())) == nullptr) {
        HF_REPORT_ENOMEM();
        ksf_destroy_domain_ip_set(entry);
        return nullptr;
    }
    // A definitions line comes from the mirror: its ranges are appended at the list's kept tail.
    hf_list_appender ranges(&entry->ranges);
    while (!set.empty()) {
        const size_t comma = set.find(',');
        const std::string_view element = trimmed(set.substr(0, comma));
        set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
        ksf_ip_range range {};
        // Doubled or trailing commas produce empty elements, which are passed over without a
        // message.
        if (element.empty() || !parse_element(element, &range)) continue;
        if (ranges.append(&range, sizeof range, true) < 0) {
            HF_REPORT_ENOMEM();
            ksf_destroy_domain_ip_set(entry);
            return nullptr;
        }
        HF_LOG_DEBUG("stored IP range from [%.*s]", static_cast<int>(element.size()),
                     element.data());
    }
    // An entry without ranges must not reach the list: the restriction test would find its domain,
    // match nothing and refuse every address for it.
    if (entry->ranges == nullptr) {
        HF_LOG_DEBUG("failed to parse ip set");
        ksf_destroy_domain_ip_set(entry);
        return nullptr;
    }
    return entry;
}

}  // namespace

void ksf_set_verbose(bool on) { verbose = on; }

void ksf_destroy_domain_ip_set(ksf_domain_ip_set *set) {
    if (set == nullptr) return;
    free(set->domain);
    hf_destroy_list(&set->ranges, free_range);
    free(set);
}

void ksf_free_domain_ip_set(void *set) {
    ksf_destroy_domain_ip_set(static_cast<ksf_domain_ip_set *>(set));
}

void ksf_destroy_domain_ip_sets(ksf_domain_ip_sets *sets) {
    if (sets == nullptr) return;
    hf_destroy_list(&sets->sets, ksf_free_domain_ip_set);
    free(sets);
}

// Walks the contents line by line with views and hands each meaningful line to parse_definition. A
// bad line only raises the counter, whereas a failed append gives up the whole load and frees what
// was built so far.
ksf_domain_ip_sets *ksf_load_list(const char *path) {
    if (path == nullptr || *path == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    size_t length = 0;
    // The buffer is released on every return path. That is possible because the entries keep their
    // own copy of the domain and numeric ranges, never a view into the text.
    hf_unique_malloc<char> contents(hf_file_get_contents_ex(path, &length));
    if (contents == nullptr) {
        HF_LOG_ERROR("Failed to read domain/ip list file: %s", path);
        return nullptr;
    }
    auto *sets = static_cast<ksf_domain_ip_sets *>(calloc(1, sizeof(ksf_domain_ip_sets)));
    if (sets == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    // The file comes from the mirror: its definitions are appended at the list's kept tail.
    hf_list_appender out(&sets->sets);
    std::string_view rest(contents.get(), length);
    while (!rest.empty()) {
        // A last line without a newline is still processed: npos makes the line take the remainder
        // and leaves nothing for the next round.
        const size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (line.empty()) {
            HF_LOG_DEBUG("skipping blank line");
            continue;
        }
        const std::string_view text = trimmed(line);
        if (text.empty()) {
            HF_LOG_DEBUG("skipping blank line (after trim)");
            continue;
        }
        // Only a '#' at the start marks a comment. After an address in a set it belongs to that
        // element, which then fails to parse.
        if (text.front() == '#') {
            HF_LOG_DEBUG("skipping comment line");
            continue;
        }
        ksf_domain_ip_set *entry = parse_definition(text);
        if (entry == nullptr) {
            ++sets->unparseable;
            if (verbose) {
                HF_LOG_ERROR("Ignored unparseable line [%.*s]", static_cast<int>(text.size()),
                             text.data());
            }
            continue;
        }
        // The list receives the entry itself here. After a failed append the entry is not yet part
        // of the list, so it is destroyed separately before the holder.
        if (out.append(entry, sizeof *entry, false) < 0) {
            HF_REPORT_ENOMEM();
            ksf_destroy_domain_ip_set(entry);
            ksf_destroy_domain_ip_sets(sets);
            return nullptr;
        }
        HF_LOG_DEBUG("stored domain/IPs range from [%.*s]", static_cast<int>(text.size()),
                     text.data());
    }
    return sets;
}

hf_list *ksf_get_domain_ip_sets_from_file(const char *path) {
    ksf_domain_ip_sets *sets = ksf_load_list(path);
    if (sets == nullptr) {
        HF_LOG_DEBUG("Unable to load list: %s", path != nullptr ? path : "");
        return nullptr;
    }
    hf_list *list = sets->sets;
    // Detaching the list first keeps the holder's destroy function from freeing the entries that
    // are about to be returned.
    sets->sets = nullptr;
    ksf_destroy_domain_ip_sets(sets);
    return list;
}

char *ksf_parse_mail_from_domain(const char *address) {
    if (address == nullptr || *address == '\0') {
        HF_LOG_DEBUG("empty or NULL MAIL FROM argument - possible bounce");
        return nullptr;
    }
    if (!hf_valid_email_address(address)) {
        HF_LOG_DEBUG("email address is not valid");
        return nullptr;
    }
    // Using the result of strrchr without a test depends on the validity check above having
    // guaranteed an '@'. The last one is taken because a quoted local part may contain others.
    const std::string domain = lower(trimmed(strrchr(address, '@') + 1));
    if (!hf_valid_domain(domain.c_str())) {
        HF_LOG_DEBUG("domain is not valid: %s", domain.c_str());
        return nullptr;
    }
    char *copy = strdup(domain.c_str());
    if (copy == nullptr) HF_REPORT_ENOMEM();
    return copy;
}

// Loads the definitions for this one call. The lambda keeps the list pointer in a local so that it
// can be freed after the test; when the arguments are refused the lambda never runs and the
// pointer stays NULL.
int ksf_check_domain_to_ip_restriction(const char *ip, const char *domain, const char *path) {
    hf_list *loaded = nullptr;
    const int allowed = ksf_check_domain_to_ip_restriction_from(
        ip, domain, path, [&loaded](const char *file) -> const hf_list * {
            loaded = ksf_get_domain_ip_sets_from_file(file);
            return loaded;
        });
    hf_destroy_list(&loaded, ksf_free_domain_ip_set);
    return allowed;
}

int ksf_check_domain_to_ip_restriction_from(
    const char *ip, const char *domain, const char *path,
    const std::function<const hf_list *(const char *path)> &definitions) {
    // Both forms report in the name of the test.
    static constexpr char kTest[] = "ksf_check_domain_to_ip_restriction";
    if (ip == nullptr || *ip == '\0' || domain == nullptr || *domain == '\0' || path == nullptr ||
        *path == '\0') {
        hf_log_error(kTest, __FILE_NAME__, __LINE__, "%s", strerror(EINVAL));
        return 1;
    }
    const std::string wanted = lower(trimmed(domain));
    if (wanted.empty()) {
        hf_log_error(kTest, __FILE_NAME__, __LINE__,
                     "Invalid domain - blank after trimming whitespace");
        return 1;
    }
    // Asked for once, and only after the cheap checks, so bad arguments cause no file access. The
    // list is only read here and stays with its owner.
    const hf_list *sets = definitions(path);
    if (sets == nullptr) {
        hf_log_debug(kTest, __FILE_NAME__, __LINE__, "could not get domains/ips, or none in file");
        return 1;
    }
    const ksf_domain_ip_set *entry = nullptr;
    // The search stops at the first equal domain, so later lines for it have no effect. The
    // comparison is exact: an entry for example.org does not cover mail.example.org.
    for (const hf_list *item = sets; item != nullptr && entry == nullptr; item = item->next) {
        const auto *set = static_cast<const ksf_domain_ip_set *>(item->data);
        if (wanted == set->domain) entry = set;
    }
    // Permission is the starting value and covers a domain without an entry. It is withdrawn only
    // once the IP has been converted, so an IPv6 address for a restricted domain is still allowed,
    // with an error line.
    int allowed = 1;
    if (entry != nullptr) {
        uint32_t address = 0;
        if (!host_order_address(ip, &address, false)) {
            hf_log_error(kTest, __FILE_NAME__, __LINE__,
                         "failed to convert ip [%s] to host order bytes", ip);
        } else {
            allowed = 0;
            for (const hf_list *item = entry->ranges; item != nullptr && !allowed;
                 item = item->next) {
                const auto *range = static_cast<const ksf_ip_range *>(item->data);
                allowed = network_bits(address, range->prefix) == range->address;
            }
        }
    }
    return allowed;
}
