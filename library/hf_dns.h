// DNS lookups and IP address texts.
//
// Synchronous lookups through the system resolver: addresses with getaddrinfo, MX and PTR records
// with the resolver library's query functions, and host names of an IP from the hosts file below
// the installation root, which is read first. Every lookup takes a DNS option byte after its main
// arguments; it is accepted and ignored.
//
// Results are DNS result codes:
//    0  found
//    1  the name does not exist, or exists without a usable record
//    2  lookup failure (resolver, network, server or parse error, out of memory)
//   -1  an answer without records (PTR), an invalid domain (A/MX test), a non-recoverable
//       resolver failure (hf_fetch_A)
//   -2  invalid argument
//  255  a non-recoverable resolver failure (hf_resolv_A only)
//
// Names, domains and IP texts may come from outside. Answers from the network are parsed with
// bounds checks; names taken from them are at most 1024 characters, lines of the hosts file at
// most 1023. Name arrays are NULL-terminated arrays of heap strings owned by the caller and
// released with hf_dns_destroy_names; a caller's array is replaced only on success. Failures are
// logged once, where they happen.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct hf_list;

// Size of every buffer that receives an IP address text.
constexpr size_t HF_IP_TEXT_SIZE = INET6_ADDRSTRLEN;

// The IPv4 address of a dotted text (inet_aton, so short and hexadecimal forms are accepted) in
// network byte order; 0 for NULL or empty text, a refused text and 255.255.255.255.
in_addr_t hf_inet_addr(const char *text);

// Reads the resolver's configuration now, so that processes forked afterwards start with it
// instead of each reading and parsing it at its first query. A later change of the
// configuration is still seen: the resolver compares the file's identity at each query.
void hf_dns_prepare();

// Whether a name has an address: 0, 1, 2, 255, -2.
int hf_resolv_A(const char *name, uint8_t dns_option);
// Appends every IPv4 address of a name to *list as a dotted text copy, in the resolver's order
// (once per socket type it reports). Only IPv4 addresses are asked for: DNS gets the A question
// alone, and a name with IPv6 addresses only has no usable record (1). 0, 1, -1, 2, -2.
int hf_fetch_A(const char *name, uint8_t dns_option, hf_list **list);
// Whether a name has an MX record whose exchange is a valid domain: 0, 1, 2, -2.
int hf_resolv_MX(const char *name, uint8_t dns_option);
// Whether a domain has an A record or a usable MX: 0; -1 when it is no valid domain; 1 when
// neither exists; 2 when a lookup failed; -2 for NULL or empty text.
int hf_has_a_or_mx(const char *domain, uint8_t dns_option);

// inet_pton for family 2 (IPv4, 4 bytes) or 10 (IPv6, 16 bytes); 0 for other families or NULL.
int hf_inet_pton(int family, const char *text, void *buffer);
// inet_ntop into a buffer of at least HF_IP_TEXT_SIZE bytes; the buffer, or NULL.
char *hf_inet_ntop(int family, const void *address, char *buffer);
// The canonical compressed form of an IPv6 text, into a buffer of at least HF_IP_TEXT_SIZE
// bytes (which may be the text itself).
bool hf_compress_ipv6(const char *text, char *buffer);
// Replaces *out (freeing it) by the reverse-lookup name of an IP text: "d.c.b.a.in-addr.arpa."
// or the 32 nibbles of an IPv6 address followed by "ip6.arpa.".
bool hf_arpa(char **out, const char *ip);

// The host names of an IP in the hosts file, in file order and as written: their number (0 when
// none), with a new name array stored in *names (NULL when none; the old value is not freed);
// -1 on error.
int hf_gethostent(const char *ip, char ***names);
// The host names of an IP: from the hosts file when it lists the IP (all names, as written),
// else its PTR names in lower case (mode 0: all, mode 1: the first). 0 and a new array in *names
// (the old one freed); 1 no PTR name; -1 an answer without records; 2 failure; -2 bad argument.
int hf_lookup_reverse_dns(char ***names, const char *ip, uint8_t dns_option, int mode);
// Frees every string of a name array and the array; NULL is allowed.
void hf_dns_destroy_names(char **names);
