/*
 * Decides whether text is an IP address, a domain or a mail address, and takes header text apart
 * into addresses. The mail checks build on one another: hf_valid_domain tests a bare domain,
 * hf_valid_email_address adds the user part, and hf_rfc822_email_address accepts quoted names,
 * comments and angle brackets around such an address. The mailbox scanners work on a private copy,
 * because dropping a comment edits the text in place. For a whole header,
 * hf_parse_addresses_from_header cuts at the separators and pulls a lowercase address out of the
 * pieces, without validating it.
 */
#include "library/hf_rfc.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"
#include "library/hf_dns.h"
#include "library/hf_fd.h"
#include "library/hf_list.h"
#include "library/hf_stringutils.h"

namespace {

constexpr size_t kMaxDomainPart = 254;

const char *printable_or_null(const char *text) { return text != nullptr ? text : "(null)"; }

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters besides letters and digits that an unquoted user part may hold.
bool is_user_char(unsigned char c) {
    // strchr also finds the terminator of its string, so a zero byte has to be ruled out first.
    return is_ascii_alnum(c) || (c != '\0' && strchr("!#$%&'*+-./=?^_`{|}~", c) != nullptr);
}

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }


}  // namespace

// Skips the quoted string that starts at `p` (a '"'): the position after the closing quote, or
// NULL when the string is not closed, holds a non-printable character, or ends the text.
static char *__hf_parse_quotes(char *p) {
    for (char *q = p + 1; *q != '\0'; ++q) {
        if (!isprint(static_cast<unsigned char>(*q))) {
            HF_LOG_DEBUG("Found non printable character");
            return nullptr;
        }
        // An escaped character is stepped over, so in `"a\"b" x` the inner quote does not close
        // the string.
        if (*q == '\\') {
            if (q[1] == '\0') break;
            ++q;
            continue;
        }
        if (*q == '"') {
            // A closing quote as the last character counts as a failure: a quoted name must have
            // something after it, such as the bracketed address.
            if (q[1] == '\0') break;
            HF_LOG_DEBUG("found end of quote marker: incrementing");
            return q + 1;
        }
    }
    HF_LOG_DEBUG("found illegal quotation at end of address");
    return nullptr;
}

// Removes the parenthesised comment that starts at `p` (a '(') from the string, honouring nested
// comments and backslash escapes; *next receives `p`, where the text after the comment now
// stands. False when the comment is not closed.
static bool __hf_parse_comment(char *p, char **next) {
    HF_LOG_DEBUG("parsing [%s]", p);
    // The depth counts open parentheses: for `a(b(c)d)e` it runs 1, 2, 1, 0, after which the text
    // reads `ae` and *next points at the `e`.
    int depth = 1;
    for (char *q = p + 1; *q != '\0'; ++q) {
        if (*q == '\\') {
            HF_LOG_DEBUG("found escape character, next character is exempt");
            if (q[1] == '\0') break;
            ++q;
            continue;
        }
        if (*q == '(') {
            HF_LOG_DEBUG("Found nested comment.. re looping");
            ++depth;
            continue;
        }
        if (*q == ')' && --depth == 0) {
            HF_LOG_DEBUG("found end of comment marker. Removing comment");
            HF_LOG_DEBUG("content of string where ptr is: [%s]", p);
            // Source and destination overlap, which memmove allows and strcpy does not; the added
            // 1 carries the terminator along.
            memmove(p, q + 1, strlen(q + 1) + 1);
            HF_LOG_DEBUG("after shift: [%s]", p);
            *next = p;
            return true;
        }
    }
    return false;
}

// Checks the angle-bracket address that starts at `p` (a '<'); on success *next receives the
// position after the '>'. Empty brackets (or only white space inside) are a bounce sender.
static bool __hf_parse_rfc_address(char *p, char **next) {
    char *end = strchr(p, '>');
    if (end == nullptr) {
        HF_LOG_DEBUG("missing closing '>' for rfc address");
        return false;
    }
    if (end == p + 1) {
        HF_LOG_DEBUG("RFC address portion detected as empty. Passing as bounce");
        *next = end + 1;
        return true;
    }
    const char *c = p + 1;
    while (c < end && is_space(*c)) ++c;
    if (c == end) {
        HF_LOG_DEBUG("RFC address portion detected as empty. Passing as bounce (2)");
        *next = end + 1;
        return true;
    }
    hf_unique_malloc<char> copy(strndup(p + 1, static_cast<size_t>(end - p - 1)));
    if (!copy) {
        HF_REPORT_ENOMEM();
        HF_LOG_DEBUG("out of memory allocating copy of address. Passing back true for now.");
        *next = end + 1;
        return true;
    }
    hf_trim_in_place(copy.get());
    if (!hf_valid_email_address(copy.get())) return false;
    *next = end + 1;
    return true;
}

int hf_is_ip(const char *text) {
    if (text == nullptr || *text == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return 0;
    }
    // Sized for the IPv6 form, the larger of the two that inet_pton may write here.
    unsigned char buffer[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, text, buffer) == 1) {
        HF_LOG_DEBUG("[%s] is an IPv4 address", text);
        return AF_INET;
    }
    if (inet_pton(AF_INET6, text, buffer) == 1) {
        HF_LOG_DEBUG("[%s] is an IPv6 address", text);
        return AF_INET6;
    }
    HF_LOG_DEBUG("[%s] is not an ip address", text);
    return 0;
}

bool hf_is_ipv6(const char *text) {
    if (text == nullptr || *text == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    struct in6_addr address;
    return inet_pton(AF_INET6, text, &address) == 1;
}

// Compares the leading bytes of the binary address, b[0] being the first part as written. False
// also comes back for NULL, empty or malformed text, so it does not by itself prove that `ip` is
// an address at all.
bool hf_is_unroutable_ip(const char *ip) {
    if (ip == nullptr || *ip == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const int family = hf_is_ip(ip);
    if (family == 0) {
        HF_LOG_ERROR("Address [%s] is not a valid ipv4 or ipv6 address", ip);
        return false;
    }
    unsigned char b[sizeof(struct in6_addr)] = {};
    if (inet_pton(family, ip, b) != 1) {
        HF_LOG_ERROR("Failed to convert address [%s] to binary buffer", ip);
        return false;
    }
    if (family == AF_INET) {
        if (b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 240) return true;
        if (b[0] == 169 && b[1] == 254) return true;
        // The mask keeps the upper four bits, which covers 172.16 to 172.31: 20 & 0xf0 is 16,
        // while 32 & 0xf0 is 32.
        if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
        if (b[0] == 192 && b[1] == 168) return true;
    } else {
        static const unsigned char zeros[16] = {};
        if ((b[0] & 0xfe) == 0xfc) return true;                        // fc00::/7
        if (memcmp(b, zeros, 15) == 0 && b[15] <= 1) return true;     // :: and ::1
        // An IPv4-mapped address counts as unroutable whatever IPv4 address it carries; the last
        // four bytes are not looked at.
        if (memcmp(b, zeros, 10) == 0 && b[10] == 0xff && b[11] == 0xff) return true;
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;        // fe80::/10
    }
    HF_LOG_DEBUG("Address [%s] is not a private or reserved address", ip);
    return false;
}

bool hf_is_localhost(const char *ip) {
    if (ip == nullptr || *ip == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // For IPv4 this one spelling counts, and other 127/8 addresses give false. IPv6 text is
    // compressed first so that a longer spelling such as `0:0:0:0:0:0:0:1` can match too.
    if (strcmp(ip, "127.0.0.1") == 0) return true;
    if (!hf_is_ipv6(ip)) return false;
    char compressed[HF_IP_TEXT_SIZE];
    return hf_compress_ipv6(ip, compressed) && strcmp(compressed, "::1") == 0;
}

bool hf_valid_domain(const char *domain) {
    const size_t length = domain != nullptr ? strlen(domain) : 0;
    // The length test has to come before domain[length - 1], which would read ahead of the start
    // of an empty string. Three characters is the shortest name with a dot inside, as in `a.b`.
    if (domain == nullptr || length < 3 || strchr(domain, '.') == nullptr || domain[0] == '.' ||
        domain[length - 1] == '.') {
        HF_LOG_DEBUG("domain [%s] does not meet minimum criteria for length, number of dots, "
                     "first character, or last character",
                     printable_or_null(domain));
        return false;
    }
    // An IPv4 address would pass the character test below, so it is refused here. IPv6 text needs
    // no such step, because ':' is not among the allowed characters.
    if (isdigit(static_cast<unsigned char>(domain[0])) && hf_is_ip(domain) != 0) {
        HF_LOG_DEBUG("[%s] is an IP address", domain);
        return false;
    }
    if (strstr(domain, "..") != nullptr) {
        HF_LOG_DEBUG("domain [%s] contains consecutive '.' characters", domain);
        return false;
    }
    for (const char *c = domain; *c != '\0'; ++c) {
        if (!is_ascii_alnum(static_cast<unsigned char>(*c)) && *c != '-' && *c != '.') {
            HF_LOG_DEBUG("domain [%s] contains invalid characters", domain);
            return false;
        }
    }
    return true;
}

bool hf_valid_email_address(const char *address) {
    if (address == nullptr || *address == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    HF_LOG_DEBUG("parameter [%s]", address);
    // The first '@' divides the address. A second one falls into the domain part, where
    // hf_valid_domain refuses it.
    const char *at = strchr(address, '@');
    if (at == nullptr) {
        HF_LOG_DEBUG("address [%s] missing '@' character", address);
        return false;
    }
    if (at == address) {
        HF_LOG_DEBUG("address [%s] missing user portion", address);
        return false;
    }
    const char *domain = at + 1;
    if (strlen(domain) > kMaxDomainPart) {
        HF_LOG_DEBUG("domain portion is greater than RFC specifications permit");
        return false;
    }
    if (*domain == '\0' || !hf_valid_domain(domain)) {
        HF_LOG_DEBUG("invalid domain part for address [%s]", address);
        return false;
    }
    // Reading at[-1] is valid because an '@' at the very start was refused above.
    if (address[0] == '.' || at[-1] == '.' || strstr(address, "..") != nullptr) {
        HF_LOG_DEBUG("address [%s] violates RFC pattern specifications", address);
        return false;
    }
    for (const char *c = address; c < at; ++c) {
        if (!is_user_char(static_cast<unsigned char>(*c))) {
            HF_LOG_DEBUG("address [%s] contains invalid characters", address);
            return false;
        }
    }
    return true;
}

int hf_is_ipv4_mapped_ipv6(const char *text) {
    if (text == nullptr || *text == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return 0;
    }
    unsigned char b[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET6, text, b) != 1) {
        HF_LOG_DEBUG("[%s] is not IPv6", text);
        return 0;
    }
    static const char kPrefix[] = "::ffff:";
    if (strncasecmp(text, kPrefix, sizeof kPrefix - 1) != 0) return 0;
    const char *rest = text + sizeof kPrefix - 1;
    // The dotted form: nothing but an IPv4 address after the prefix ("::ffff:1:1.2.3.4" parses
    // as IPv6 too, but names no IPv4-mapped address).
    if (strchr(rest, '.') != nullptr) {
        struct in_addr v4;
        return inet_pton(AF_INET, rest, &v4) == 1 ? 1 : 0;
    }
    // The hexadecimal form must still name an address of ::ffff:0:0/96 ("::ffff:1" does not).
    static const unsigned char zeros[10] = {};
    // Nine characters hold the longest pair of groups, `ffff:ffff`. For `::ffff:1` the bytes
    // decide: the ffff lands in b[12] and b[13], b[10] is 0, and the result is 0.
    if (strlen(rest) <= 9 && memcmp(b, zeros, sizeof zeros) == 0 && b[10] == 0xff &&
        b[11] == 0xff) {
        return 2;
    }
    return 0;
}

bool hf_rfc822_email_address(const char *text, bool *has_rfc_address) {
    if (text == nullptr || *text == '\0') {
        HF_LOG_DEBUG("argument is empty or NULL, returning true in the event this is a "
                     "Mailer-Daemon bounce");
        return true;
    }
    hf_unique_malloc<char> copy(strdup(text));
    if (!copy) {
        HF_REPORT_ENOMEM();
        HF_LOG_DEBUG("out of memory allocating address copy - returning true as this check "
                     "can't be run");
        return true;
    }
    bool quoted = false;
    bool rfc_address = false;
    bool at_outside = false;
    char *p = copy.get();
    while (*p != '\0') {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!isprint(c)) {
            HF_LOG_DEBUG("non-printable character found in address");
            return false;
        }
        if (c == '"') {
            if (rfc_address) {
                HF_LOG_DEBUG("found quotes after RFC address");
                return false;
            }
            char *next = __hf_parse_quotes(p);
            if (next == nullptr) {
                HF_LOG_DEBUG("invalid quoted phrase");
                return false;
            }
            quoted = true;
            p = next;
        } else if (c == '(') {
            // p stays where the comment began, which is now the text that followed it, so the next
            // round examines that text from its first character.
            if (!__hf_parse_comment(p, &p)) {
                HF_LOG_DEBUG("comment parse failed");
                return false;
            }
        } else if (strchr(",:\\;[]", c) != nullptr) {
            HF_LOG_DEBUG("Invalid character %c found in raw address", c);
            return false;
        } else if (c == '<') {
            if (rfc_address) {
                HF_LOG_DEBUG("RFC address already found once.. we won't accept another");
                return false;
            }
            if (!__hf_parse_rfc_address(p, &p)) {
                HF_LOG_DEBUG("RFC address parse failed");
                return false;
            }
            rfc_address = true;
        } else {
            if (c == '@') at_outside = true;
            ++p;
        }
    }
    if (quoted && !rfc_address) {
        HF_LOG_DEBUG("Quotes require RFC braces");
        return false;
    }
    if (!rfc_address) {
        hf_trim_in_place(copy.get());
        if (*copy == '\0') {
            HF_LOG_DEBUG("Empty string after parsing and trimming");
            return false;
        }
        return hf_valid_email_address(copy.get());
    }
    if (at_outside) {
        HF_LOG_DEBUG("Found unquoted '@' symbol outside of email address");
        return false;
    }
    if (has_rfc_address != nullptr) *has_rfc_address = true;
    return true;
}

namespace {

// Walks an address list and calls `piece(start, length, separated)` for the text between the
// ',' and ';' separators that stand outside double quotes and parentheses (parentheses nest; a
// double quote toggles quoting only outside parentheses; inside either, a backslash makes the next
// character ordinary); `separated` is false for the text after the last separator. Stops early
// when `piece` returns false, and returns false then.
template <typename Piece>
bool for_each_address_piece(const char *text, Piece piece) {
    const char *start = text;
    bool quoted = false;
    // `quoted` and a depth above 0 never hold together: quotes toggle at depth 0 and parentheses
    // count outside quotes. A stray ')' is ignored, so the depth does not fall below 0.
    int depth = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if ((quoted || depth > 0) && *p == '\\') {
            if (p[1] == '\0') break;
            ++p;
            continue;
        }
        if (depth == 0 && *p == '"') {
            quoted = !quoted;
        } else if (!quoted && *p == '(') {
            ++depth;
        } else if (!quoted && depth > 0 && *p == ')') {
            --depth;
        } else if (!quoted && depth == 0 && (*p == ',' || *p == ';')) {
            if (!piece(start, static_cast<size_t>(p - start), true)) return false;
            start = p + 1;
        }
    }
    return piece(start, strlen(start), false);
}

}  // namespace

// NULL stands for empty input, for text whose pieces are all empty, and for a failure, which is
// logged. Otherwise the caller owns the list and its strings and releases both with
// hf_destroy_list and free.
hf_list *hf_split_addresses(const char *text) {
    if (text == nullptr || *text == '\0') return nullptr;
    hf_list *list = nullptr;
    hf_list_appender out(&list);
    const bool done = for_each_address_piece(text, [&out](const char *start, size_t length,
                                                          bool) {
        char *item = strndup(start, length);
        if (item == nullptr || !hf_simplify_whitespace(&item)) {
            free(item);
            HF_LOG_ERRNO(ENOMEM);
            return false;
        }
        if (*item == '\0') {
            free(item);
            return true;
        }
        // The size includes the terminator. A failed append leaves `item` with this function,
        // which frees it.
        if (out.append(item, strlen(item) + 1, false) < 0) {
            free(item);
            HF_LOG_ERRNO(ENOMEM);
            return false;
        }
        return true;
    });
    if (!done) {
        hf_destroy_list(&list, free);
        return nullptr;
    }
    return list;
}

int hf_count_addresses(const char *text) {
    if (text == nullptr) return 0;
    int count = 0;
    for_each_address_piece(text, [&count](const char *start, size_t length, bool separated) {
        // A piece ended by a separator counts even when empty, while the text after the last
        // separator needs a non-blank character. So `a,,b` gives 3, where hf_split_addresses makes
        // 2 entries, and `a, ` gives 1; the count is no substitute for the length of that list.
        if (separated) {
            ++count;
        } else {
            for (size_t i = 0; i < length; ++i) {
                if (!is_space(start[i])) {
                    ++count;
                    break;
                }
            }
        }
        return true;
    });
    return count;
}

// Returns a fresh lowercase string that the caller frees, or NULL. The first '<' outside quotes
// and comments decides, and what stands between it and the next '>' is taken without checking that
// it is a valid address.
char *hf_extract_address_from_mailbox(const char *text) {
    if (text == nullptr || *text == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    hf_unique_malloc<char> copy(strdup(text));
    if (!copy) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    char *p = copy.get();
    while (*p != '\0') {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!isprint(c)) {
            HF_LOG_DEBUG("non-printable character found in address");
            return nullptr;
        }
        if (c == '"') {
            p = __hf_parse_quotes(p);
            if (p == nullptr) return nullptr;
        } else if (c == '(') {
            if (!__hf_parse_comment(p, &p)) return nullptr;
        } else if (c == '<') {
            char *end = strchr(p, '>');
            if (end == nullptr) return nullptr;
            *end = '\0';
            char *address = p + 1;
            hf_lower_ascii(address);
            hf_trim_in_place(address);
            // Empty brackets give NULL, although hf_rfc822_email_address accepts them as a bounce
            // sender.
            if (*address == '\0') return nullptr;
            // `address` points into the middle of `copy`, which is freed on return, so it needs a
            // duplicate. The path without brackets can hand over the buffer itself.
            char *result = strdup(address);
            if (result == nullptr) HF_REPORT_ENOMEM();
            return result;
        } else {
            ++p;
        }
    }
    hf_lower_ascii(copy.get());
    hf_trim_in_place(copy.get());
    if (*copy == '\0') {
        HF_LOG_ERROR("zero length address");
        return nullptr;
    }
    return copy.release();
}

hf_list *hf_parse_addresses_from_header(const char *text) {
    hf_list *items = hf_split_addresses(text);
    if (items == nullptr) {
        HF_LOG_ERROR("Unable to split address list");
        return nullptr;
    }
    hf_list *addresses = nullptr;
    hf_list_appender out(&addresses);
    for (hf_list *item = items; item != nullptr; item = item->next) {
        const char *mailbox = static_cast<const char *>(item->data);
        if (mailbox == nullptr || *mailbox == '\0') continue;
        char *address = hf_extract_address_from_mailbox(mailbox);
        // A piece that yields no address is skipped, so the result can be shorter than the list of
        // pieces, and it is NULL when no piece yields one.
        if (address == nullptr) continue;
        if (out.append(address, strlen(address) + 1, false) < 0) {
            free(address);
            HF_LOG_ERRNO(ENOMEM);
            hf_destroy_list(&addresses, free);
            hf_destroy_list(&items, free);
            return nullptr;
        }
    }
    hf_destroy_list(&items, free);
    return addresses;
}
