// Whether an address belongs to one of the machine's local domains: the domains the hosting
// panel lists in /etc/localdomains (below the installation root), one per line. The rules
// local_require_auth and require_local_sender_domain and the local-domain check tool ask it.
//
// The domain is the part of the address after its first '@'; it matches a line of the file that
// equals it apart from letter case (leading blanks and lines beginning with '#' are skipped). The
// file is read anew at every call, without following a link, and only as a regular file of
// root, the service account or this process; a missing file makes every domain remote.
//
// The address may come from outside. An absent or empty address is refused with the text for
// EINVAL; nothing else is reported.
#pragma once

// The panel's list of local domains, below the installation root.
inline constexpr char QV_LOCAL_DOMAINS_DIR[] = "/etc/";
inline constexpr char QV_LOCAL_DOMAINS_FILE[] = "localdomains";

// True when the domain of `address` is a line of /etc/localdomains; false without an '@'.
bool is_local_domain(const char *address);
