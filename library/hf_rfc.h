// Syntax checks for IP addresses, domains and e-mail addresses, and a parser for RFC 822 mailbox
// and address-list syntax.
//
// Every argument may come from outside (HELO names, envelope senders, PTR names, header values,
// command-line values); nothing is trusted. The tests are pure functions of their argument: they
// keep no state and allocate nothing that outlives the call, except the lists and strings that the
// address-list functions return, which the caller owns (strings released with free, lists with
// hf_destroy_list and free).
//
// A refusal is reported at debug level with its reason; a NULL or empty argument where text is
// required is an error line with the system's text for EINVAL.
#pragma once

struct hf_list;

// 2 (AF_INET) when inet_pton accepts the text as IPv4, else 10 (AF_INET6) when it accepts it as
// IPv6, else 0.
int hf_is_ip(const char *text);
bool hf_is_ipv6(const char *text);
// True for private and reserved addresses: 0/8, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16,
// 240/4 and above; fc00::/7, :: and ::1, ::ffff:0:0/96, fe80::/10. False also on error.
bool hf_is_unroutable_ip(const char *ip);
// True only for "127.0.0.1" and for IPv6 texts of ::1 in any spelling.
bool hf_is_localhost(const char *ip);
// Letters, digits, '-' and '.', at least one dot, none first or last, none doubled, not an IP.
bool hf_valid_domain(const char *domain);
// user@domain with an unquoted user part of the usual atom characters and a valid domain of at
// most 254 characters.
bool hf_valid_email_address(const char *address);
// 1 for "::ffff:" followed by a dotted IPv4 address, 2 for "::ffff:" followed by the two
// hexadecimal groups of an IPv4-mapped address, 0 otherwise.
int hf_is_ipv4_mapped_ipv6(const char *text);

// The items of an address list, cut at ',' and ';' outside quotes and comments, with their white
// space simplified; empty items are left out. A new list of heap strings (size = length + 1), or
// NULL for empty text, a list without items, or on error.
hf_list *hf_split_addresses(const char *text);
// The number of items of an address list: separators outside quotes and comments, plus one when
// text follows the last of them; 0 for NULL.
int hf_count_addresses(const char *text);
// The bare address of one mailbox ("Name" <User@Example.com> (comment)), lower-cased and
// trimmed, as a new string; NULL when there is none.
char *hf_extract_address_from_mailbox(const char *text);
// The bare addresses of every item of an address list, as a new list of heap strings; items
// without an address are left out.
hf_list *hf_parse_addresses_from_header(const char *text);
// True when a MAIL FROM argument is acceptable as an RFC 822 address: a bare address, or a
// phrase with one address in angle brackets (empty brackets being a bounce). Sets
// *has_rfc_address (when given) when the angle-bracket form was used.
bool hf_rfc822_email_address(const char *text, bool *has_rfc_address);
