// What the reverse-DNS rules, the connection rules and the cloud-provider hooks share about the
// client: its reverse lookup, made at most once per request and cached in the state, the first
// steps that every PTR pattern rule takes before its own test, the walk of the dynamic-host
// tests, and the client's IPv4 address for a block-map test.
//
// The state is the caller's; the lookup stores the PTR names it finds in the state's ptr_list
// (which the state owns), and the rules and hooks cache its result in rdns_resolves, each as its
// design says. The client's IP and the names the DNS gives back are untrusted: they are only
// compared and logged. DNS failures are results, never errors. The reasons are debug lines,
// logged in the name of the calling rule or hook (RULE_SITE, rule_support.h).
#pragma once

#include <cstdint>
#include <functional>

#include "engine/hfspamrule.h"
#include "engine/rule_support.h"
#include "engine/smtp_state.h"
#include "library/hf_clibs.h"

// Debug and error lines in the name of the calling rule or hook.
#define SITE_DEBUG(site, ...) \
    hf_log_debug((site).function, (site).file, (site).line, __VA_ARGS__)
#define SITE_ERROR(site, ...) \
    hf_log_error((site).function, (site).file, (site).line, __VA_ARGS__)

// Looks the client's PTR names up now (all names, with the DNS option byte of the rule hook
// table). On success (0) the names become the state's ptr_list; otherwise ptr_list stays as it
// was. The result is the lookup's: 0 found, 1 no such name, -1 an answer without names, 2 or -2
// failure.
int qv_lookup_client_ptr(smtp_state *state);

// True when the state holds at least one PTR name.
bool qv_has_ptr_names(const smtp_state *state);

// The client checks of the PTR rules, each failing one a debug line and false: an IP ("no IP
// address found. Can't run test") that is routable ("IP address is not routable, skipping
// rule...").
bool qv_ptr_client(rule_site site, const smtp_state *state);

// What the PTR prologue makes of a lookup that reports success but leaves no names.
enum class ptr_without_names {
    tempfail,           // cache TEMPFAIL, "DNS lookup failure - skipping", no hit
    tempfail_misspelt,  // the same with the words "DNS lookupo failure - skipping"
    go_on,              // cache YES and run the rule's test on the empty list
};

// The first steps of the PTR pattern rules: a client IP that is present and routable, and its
// PTR names, looked up now when the cache (rdns_resolves) is still empty. True when the rule's
// own test is to run (cache YES); false, with the reason logged, when the rule gives no hit.
bool qv_ptr_prologue(rule_site site, smtp_state *state, ptr_without_names without_names);

// The rules that hand their test to a pattern hook: the prologue, then the hook's answer; no hit
// while the hook slot is empty. A NULL state is an error line (EINVAL) and no hit.
bool qv_ptr_hook_rule(rule_site site, smtp_state *state, ptr_without_names without_names,
                      rule_hook hook);

// The walk of the dynamic-host tests: the PTR names in order, the first name that `matches`
// refuses, or that a pattern of "/etc/quorvane/dynaregex/exempt.cregexes" matches (when that file
// exists), becomes the state's rdns and ends the walk with false. True when every name matches
// and none is exempt; false for a state without names, which is no dynamic host by this test
// (the rules that look for missing PTR names judge that case).
bool qv_every_ptr_name_matches(smtp_state *state,
                               const std::function<bool(const char *name)> &matches);

// The client checks of the provider and block-map tests, in this order, each failing one a debug
// line and false: an IP ("Nothing to check as the ip address is NULL or empty"), not IPv6 ("IP
// address is IPv6, skipping rule..."), routable ("IP address is not routable, skipping
// rule...").
bool qv_public_client(rule_site site, const smtp_state *state);

// The test of the connect-stage block-map rules: a client that connected to port 25 from a
// public IPv4 address listed in the block map `map` (a path below the installation root, such
// as "/var/cache/qbl/45"). Debug lines say why a client is not tested; a missing map lists
// nobody. A NULL state is an error line (EINVAL) and false.
bool qv_connection_map_listed(rule_site site, const smtp_state *state, const char *map);

// The client's IPv4 address in network byte order, for lookupMapFile; false with the debug line
// "failed to convert ip address from string to numeric, skipping rule..." when ip_addr is no
// IPv4 address.
bool qv_client_ipv4(rule_site site, const smtp_state *state, uint32_t *address);
