// The check runners: they put an SMTP session state through the rules, block maps and DNS block
// lists of one stage, and record what fired in the state.
//
// The hit. What fired is recorded in three fields of the state (smtp_state.h): `spam_hit` (the
// rule's name, "block_list (37,45)" for the block maps that hold the client IP, "block_rbl_lists
// (<zone>)" for a DNS block list, or the name of an exemption), `rejection` (the notice,
// build_rejection_notice with the table's rejection-text provider) and `flag_only` (1: the hit
// only flags the message for quarantine). A hit counts as recorded when both texts are set. The
// recipient runners record under one rule: a rejecting hit replaces whatever was recorded and
// ends the runner; a flag-only hit is recorded only while nothing is, so the first flag-only hit
// stays and a later rejecting hit always replaces it. No runner clears a hit otherwise: the
// caller resets the state's hit (reset_smtp_state) before a new verdict.
//
// Rules run only where their descriptor allows: a rule is skipped for a bounce (`ndr`) unless
// `allow_ndr`, for a mail user agent's submission (`mua`) unless `allow_mua`, for a localhost
// client unless `allow_localhost` and for an IPv6 client unless `allow_ipv6`. The block maps and
// DNS block lists obey the flags of the descriptors "block_lists" and "block_rbl_lists", and run
// only while the rule list holds them.
//
// Levels. The state's check context (smtp_state_set_level) is the level whose lists the rules'
// hooks and the runners read: the administrator's "/etc/quorvane/", or the `quorvane/` tree of the
// hosting user who owns the recipient's domain, given as a `qv_tree` (quorvane-file.h: the home
// and its owner as the account database gives them; NULL, or a NULL or empty home, means none).
// Every file of a user's tree is read through the list layer's tree forms, so a link, a hard link,
// a named pipe or another owner's file planted there lists nothing. Block-map names are looked up
// only when they are list numbers (all digits, lookupMaps), whatever file they came from.
//
// Files read at every call (a missing file is never an error):
// - enabled lists are passed in by the caller; the administrator's are read here: control/
//   rules.enabled (missing: the default set QV_DEFAULT_RULES; the five black lists
//   QV_BLACKLIST_RULES are always added), control/qbl.enabled, "rbl.enabled" (not in control/),
//   control/connect_rules.enabled, control/data_rules.enabled (QV_DATA_RULES always added) and
//   control/data_rules.flagged, and for replay qbl/lists_to_update (or qbl/control/lists_to_update);
// - flag-only lists: control/rules.flagonly and control/qbl.flagonly of the state's level, and the
//   administrator's control/rbl.flagonly. Rule names match exactly; block-map numbers and zones
//   in any letter case.
//
// How the verdicts call them (one recipient at the RCPT stage, the state reset and its level
// administrator, `user` the recipient's hosting user or none; each step ends the verdict when it
// decides):
//   global_exempt                  exempt (the white list's name in spam_hit, no notice)
//   is_disabled_recipient_user     exempt (the recipient's own to_whitelist.lst)
//   is_smtp_blacklist              reject (the administrator's five black lists)
//   is_exempt                      exempt (white lists at both levels)
//   global_qbl, global_spam_hit, then for a user run_qbl_checks / run_spam_checks with the user's
//   control/qbl.enabled and control/rules.enabled (plus QV_BLACKLIST_RULES) read through the
//   tree forms after smtp_state_set_level(user), then global_rbl: a rejecting hit rejects; a
//   flag-only hit is moved out of the state and held, so the later steps start clean, and
//   quarantines at the end unless a later step rejects.
// At CONNECT: is_connect_exempt, then run_connect_checks. At end of data: is_data_exempt, the
// recipient steps per recipient, then run_data_checks. At AUTH: is_auth_exempt, then
// run_auth_checks. These stage runners expect a state without a hit and answer true only when
// something fired. The replayer calls run_all_spam_checks and run_all_qbl_checks.
//
// The forms whose names end in _r take the rule list (hfspamrule.h: spam_rule entries, in the
// order they run); the others use the process's `rule_list`, built by quorvane_init.
//
// Results are one-byte booleans. The three basic recipient runners answer true when the run took
// place, hit or not, and false for a failure (bad argument, no memory, a notice that could not
// be built, which leaves no hit recorded); the passes answer true only when a hit was recorded.
// Bad arguments are logged with the system's text for EINVAL (at debug level in the exemption
// passes and the stage entry functions), allocation failures with the text for ENOMEM. Hit lists
// of the replay are new lists of heap strings that the caller frees (hf_destroy_list, free).
#pragma once

#include "engine/quorvane-file.h"
#include "engine/smtp_state.h"
#include "library/hf_list.h"

// --- Recipient stage -----------------------------------------------------------------------------

// Runs the rules of `rules` whose names are in `names` (exact), in the order of `rules`, and
// records their hits; a rule in the level's control/rules.flagonly only flags.
bool run_spam_checks_r(smtp_state *state, hf_list *names, hf_list *rules);
bool run_spam_checks(smtp_state *state, hf_list *names);
// Looks the client IP up in the block maps "/var/cache/qbl/<name>" of `names` and records one hit
// naming every map that holds it, in the order of `names`; flag-only when the level's
// control/qbl.flagonly holds every one of them.
bool run_qbl_checks_r(smtp_state *state, hf_list *names, hf_list *rules);
bool run_qbl_checks(smtp_state *state, hf_list *names);
// Asks the DNS block lists `zones` in order (is_rbl_hit) until one that is not in the
// administrator's control/rbl.flagonly lists the client; a flag-only zone is recorded and the
// walk goes on.
bool run_rbl_checks_r(smtp_state *state, hf_list *zones, hf_list *rules);
bool run_rbl_checks(smtp_state *state, hf_list *zones);

// The administrator's block maps (control/qbl.enabled); the state's level becomes the
// administrator's.
bool global_qbl_r(smtp_state *state, hf_list *rules);
bool global_qbl(smtp_state *state);
// The administrator's DNS block lists ("rbl.enabled"); the level is not touched.
bool global_rbl_r(smtp_state *state, hf_list *rules);
bool global_rbl(smtp_state *state);
// The administrator's rules (control/rules.enabled, or QV_DEFAULT_RULES when it does not exist,
// plus QV_BLACKLIST_RULES); the state's level becomes the administrator's.
bool global_spam_hit_r(smtp_state *state, hf_list *rules);
bool global_spam_hit(smtp_state *state);

// The administrator's white lists (ip_whitelist, from_whitelist, to_whitelist) at the
// administrator level: true when one of them fired; its notice is then dropped (`rejection`
// NULL, `flag_only` 0) and `spam_hit` names it.
bool global_exempt(smtp_state *state);
// global_exempt, then, when it did not fire and `user` names a tree, the same white lists at the
// user's level, whose hit stays as recorded. The level stays at the last one checked.
bool is_exempt_r(smtp_state *state, const qv_tree *user, hf_list *rules);
bool is_exempt(smtp_state *state, const qv_tree *user);
// The recipient's own white list: to_whitelist at the user's level; true when it fired (the hit
// stays recorded). False without a user.
bool is_disabled_recipient_user(smtp_state *state, const qv_tree *user);
// The administrator's five black lists at the administrator level; true when one fired, the hit
// then always rejecting (`flag_only` 0, whatever control/rules.flagonly says).
bool is_smtp_blacklist(smtp_state *state);

// --- Connect, end-of-data and AUTH stages --------------------------------------------------------

// The rule ip_whitelist at the state's level: spam_hit "ip_whitelist", rejection "whitelisted".
bool is_connect_exempt(smtp_state *state);
// The administrator's control/connect_rules.enabled through run_connect_checks_r with `rules`
// (NULL: the process's rule list); false when the file is missing or empty. A hit rejects.
bool run_connect_checks(smtp_state *state, hf_list *rules);
// The stage run: the rules named by `names`, in the order of `names` (each looked up in `rules`
// by exact name; an unknown name or a rule without a check is logged and passed over); the first
// that fires is recorded (replacing any hit) and ends the run with true.
bool run_connect_checks_r(smtp_state *state, hf_list *names, hf_list *rules);
// Exempt when ip_whitelist fires, else from_whitelist, else to_whitelist for every recipient of
// rcpt_list (a message without recipients is not exempt), at the state's level. spam_hit names
// the list ("ip_whitelist_global", "from_whitelist_global", "to_whitelist_user" with `labels`),
// rejection "whitelisted".
bool is_data_exempt(smtp_state *state, bool labels);
// The rejecting run (control/data_rules.enabled plus QV_DATA_RULES; a hit sets flag_only 0),
// then, when nothing fired, the flagging run (control/data_rules.flagged; flag_only 1).
bool run_data_checks(smtp_state *state);
bool run_data_checks_r(smtp_state *state, hf_list *names, hf_list *rules);
// ip_auth_whitelist, else user_auth_whitelist (both levels): spam_hit names it, rejection
// "whitelisted".
bool is_auth_exempt(smtp_state *state);
// country_auth; then, unless `skip_providers`, block_auth_azure, block_auth_amazon,
// block_auth_google and block_auth_tarn. The first that fires is recorded with the rejection
// "authorization failed".
bool run_auth_checks(smtp_state *state, bool skip_providers);

// --- Replay --------------------------------------------------------------------------------------

// Every block map the downloader knows (qbl/lists_to_update of the administrator) that holds the
// client IP, as *hits (NULL when none). When the descriptor "block_lists" bars this client
// (localhost, IPv6, MUA, bounce), true with *hits untouched.
bool run_all_qbl_checks(smtp_state *state, hf_list *rules, hf_list **hits);
// The names of the reportable rules (__is_reportable_rule) that fire, in the order of `rules`,
// every rule but block_all_mail run where its flags allow, whatever the enabled lists say; as
// *hits (NULL when none). The state's hit is not touched.
bool run_all_spam_checks(smtp_state *state, hf_list *rules, hf_list **hits);
// True when `name` is one of the rules a replay reports (QV_REPORTABLE_RULES, exact).
bool __is_reportable_rule(const char *name);
