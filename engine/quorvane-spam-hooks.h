// The rule hooks: the functions that engine start-up puts into slots 1 to 20 of the rule hook
// table (hfspamrule.h), through which the rules look a value of the session up in list files,
// IP range files, compiled-pattern files and block maps, or run the cloud-provider checks.
//
// Each hook takes the state and answers true when the value is listed or the check hits. A hook
// records nothing in the state but the reverse-DNS cache (ptr_list, rdns_resolves; slots 17 and
// 19) and the chosen reverse name (rdns; slots 1 to 3), which borrows a name of ptr_list.
//
// Files are opened anew at every call, so an edit takes effect at the next check. The lists of a
// level are read from the level of the state's check context (smtp_state_tree): a hosting user's
// `quorvane/` tree is reached without following a link, and a file there counts only when it is
// a regular file of that user (or of the service account); a planted link, hard link or file of
// another owner is reported and lists nothing, a named pipe lists nothing and is never waited on.
// The administrator's files ("/etc/quorvane/...") and the downloaded pattern files and block maps
// are read below the installation root.
//
// Everything the hooks compare comes from outside (client IP, HELO, addresses, reverse names,
// attachment names, list and map files) and is only compared. A missing or unreadable file and a
// failed lookup answer false; a NULL state is an error line with the text for EINVAL, as is a
// missing value in slots 4, 5, 10, 11 and 13 and a state without check context in the hooks that
// read a level's lists.
#pragma once

#include "engine/smtp_state.h"

// Slots 1 to 3: true when every PTR name matches the pattern file ("dyna.cregexes",
// "spam.cregexes", "confirmed.cregexes" in "/etc/quorvane/dynaregex/") and none matches
// "exempt.cregexes" there; the first name that does not becomes rdns. False without names.
bool dynaregex_hook(smtp_state *state);
bool spamregex_hook(smtp_state *state);
bool confirmedregex_hook(smtp_state *state);

// Slots 4 to 6: mail_from in from_whitelist.lst / from_blacklist.lst, from_header_addr in
// from_blacklist.lst (wildcard entries).
bool fromwhitelist_hook(smtp_state *state);
bool fromblacklist_hook(smtp_state *state);
bool headerfromblacklist_hook(smtp_state *state);

// Slot 8: helo in helo_blacklist.lst; slot 9: a PTR name in hostname_blacklist.lst (wildcard
// entries, lines trimmed, '#' no comment).
bool heloblacklist_hook(smtp_state *state);
bool hostnameblacklist_hook(smtp_state *state);

// Slots 10, 11: ip_addr in ip_whitelist.lst / ip_blacklist.lst (letter case ignored), then for
// IPv4 in ip_whitelist.range / ip_blacklist.range of the same level.
bool ipwhitelist_hook(smtp_state *state);
bool ipblacklist_hook(smtp_state *state);

// Slot 12: country in country_blacklist.lst (letter case ignored); slot 13: rcpt_to in
// to_whitelist.lst (wildcard entries).
bool countryblacklist_hook(smtp_state *state);
bool towhitelist_hook(smtp_state *state);

// Slots 14, 15: ip_addr in ip_auth_whitelist.lst or .range, auth_user in
// user_auth_whitelist.lst, at the administrator level and then at the state's level.
bool ipauthwhitelist_hook(smtp_state *state);
bool userauthwhitelist_hook(smtp_state *state);

// Slot 16: an attachment name that ends with an entry of attachment_extensions_blacklist.lst.
bool attachmentblacklist_hook(smtp_state *state);

// Slots 17 to 20, each on only while its control file ("/etc/quorvane/control/block_auth_amazon",
// "block_auth_azure", "block_auth_google", "block_auth_tarn") holds 1, and only for a public IPv4
// client: a PTR name of the first or second cloud provider's compute hosts (the PTR names are
// looked up here when no rule of the request has), or an address in the block map
// "/var/cache/qbl/44", or in "/var/cache/qbl/43" or "/var/cache/qbl/45".
bool authamazon_hook(smtp_state *state);
bool authazure_hook(smtp_state *state);
bool authgoogle_hook(smtp_state *state);
bool authtarn_hook(smtp_state *state);

// The comparator of slot 16: 0 when `name` ends with `entry`, letter case ignored (no dot is
// implied: "pdf" matches "report.pdf" and "mypdf"); 1 otherwise, also for an entry longer than
// the name, and for an empty entry or name (an error line with the text for EINVAL).
int __attachment_match(const char *entry, const char *name);
