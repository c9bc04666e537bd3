// SpamAssassin statistics packets and the rule-hit store.
//
// A reporter on the SpamAssassin side sends one statistics packet per scanned message and
// recipient to the daemon's socket (stage byte 6 after the packet id): the session and
// transaction UUIDs in fixed 37-byte fields, the recipient as a packet string, the required,
// other and maker scores as 32-bit floats, an evade flag, and a signed count of entries, each a
// maker rule's name (packet string) and score (float). All in host byte order, without padding.
//
// The rule-hit store "/var/log/quorvane/sahits.stats" is a key/value database of 4-byte native
// int counters: one per maker rule name seen, and "TOTAL_MAIL_PROCESSED",
// "TOTAL_MAIL_TRIGGERED" and "TOTAL_MAIL_EVADED". Writers hold the blocking whole-file lock of
// "sahits.stats.hflock" beside it for the whole update; the report reads it without the lock.
// Counters stop at 2147483647 instead of wrapping. A key longer than QVD_STATS_KEY_MAX bytes
// (what the report reads back whole) is refused, and a packet naming such a rule counts nothing.
//
// Everything read from the socket is untrusted: each field is read whole or the packet is
// refused and freed; texts reach log lines only through the log calls and log writers, which
// turn control characters into '?'.
//
// Ownership: a packet belongs to whoever read it and is released with
// `qvd_stats_packet_destroy` (NULL allowed), which frees the recipient and every rule entry; a
// state from `qvd_stats_packet_to_smtp_state` belongs to the caller (`destroy_smtp_state`).
//
// Failures are error lines through the log calls and NULL or false.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/smtp_state.h"
#include "library/hf_list.h"
#include "library/hf_unqlite.h"

// The names of the three totals in the store.
inline constexpr char QVD_STATS_TOTAL_PROCESSED[] = "TOTAL_MAIL_PROCESSED";
inline constexpr char QVD_STATS_TOTAL_TRIGGERED[] = "TOTAL_MAIL_TRIGGERED";
inline constexpr char QVD_STATS_TOTAL_EVADED[] = "TOTAL_MAIL_EVADED";
// The longest key the store takes.
inline constexpr size_t QVD_STATS_KEY_MAX = 511;
// Size of a UUID field: 36 characters and a NUL.
inline constexpr size_t QVD_STATS_UUID_SIZE = 37;

// One rule entry of a packet; the name is NULL when the packet sent none.
struct qvd_hf_rule {
    char *name;
    float score;
};

struct qvd_stats_packet {
    uint16_t id;
    uint8_t state;
    char suuid[QVD_STATS_UUID_SIZE];
    char tuuid[QVD_STATS_UUID_SIZE];
    uint16_t tolen;
    char *to;  // NULL when absent
    float spam_threshold;
    float other_score;
    float hf_score;
    uint8_t evade;
    int32_t num_hf_rules;
    hf_list *hf_rules;  // of qvd_hf_rule *, in packet order
};

// Reads the packet body that follows the id and the stage byte; the caller sets `id` and
// `state`. NULL when any field cannot be read whole.
qvd_stats_packet *qvd_read_stats_packet(int fd);
// Reads one rule entry.
qvd_hf_rule *qvd_read_hf_rule(int fd);
void qvd_hf_rule_destroy(qvd_hf_rule *rule);
void qvd_stats_packet_destroy(qvd_stats_packet *packet);

// A new end-of-data state carrying the packet's UUIDs, recipient, scores (`spam_score` is the
// sum of the other and maker scores), evade flag and rule count.
smtp_state *qvd_stats_packet_to_smtp_state(const qvd_stats_packet *packet);

// Counts the packet in the rule-hit store: always the processed total, the triggered total when
// the maker score is not 0 and a rule is listed, the evaded total when flagged, then each listed
// rule with a name. False when the store could not be locked, opened, updated or closed; the
// counts made before a failure stay.
bool qvd_record_stats_packet(const qvd_stats_packet *packet);
// Adds 1 to the counter of `name` in an open store (a new key starts at 1).
bool increment_stat_entry(unqlite *store, const char *name);

// Writes the packet through the info log call, one field a line.
void qvd_stats_packet_dump(const qvd_stats_packet *packet);
