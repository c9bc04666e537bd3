// What one connection child of the daemon does with its connection, the daemon's functions in the
// engine's rule hook table, and the reader of the custom rejection texts.
//
// child_proc contract. The listener forks one child per accepted connection and calls child_proc
// once with the connected descriptor; tests call it the same way on one end of a socket pair.
// child_proc reads exactly one packet, answers at most once, and returns; it never closes the
// descriptor, never exits and never forks. The caller must have run engine start-up
// (quorvane_init) and installed the daemon's hooks (qvd_install_hooks), must ignore SIGPIPE (an
// answer to a client that has gone is then a logged write error, not a killed child), and after
// the return closes the descriptor, shuts the key/value store library down and exits.
//   - Stage 1-5 (request packet, qvd-packet.h): the packet is read, validated and turned into an
//     SMTP session state, the stage's verdict is worked out (qvd-spam.h: CONNECT on port "25" the
//     connect verdict, on "587" and "465" the authentication verdict, any other port or none
//     passes; AUTH the authentication verdict; RCPT the recipient verdict; DATAEND the From, To
//     and Cc headers split, then the end-of-data verdict), the verdict's log lines and counters
//     are written (the copies in hosting users' trees wait for their locks two seconds at most
//     in all, quorvane-log.h), and a response packet (verdict, the state's rejection text and
//     hit name) goes back. The MAIL stage, and any verdict that stays 0 (a client in the exempt
//     network at the recipient stage, a failed check), sends nothing and logs nothing.
//   - Stage 6 (statistics packet, qvd-spamassassin.h): the SpamAssassin log line is written
//     (QUARANTINE with the reason "spamassassin" when the score reaches the threshold, else HAM)
//     and the packet is counted in the rule-hit store; nothing is sent back.
//   - A packet that cannot be read, validated or converted ends the request without an answer
//     (debug line); the client then lets the message pass.
// Everything read from the descriptor is untrusted and validated by the packet readers; texts
// reach log lines only through the log writers, which neutralise control characters.
//
// Time limit. A child's answer is of use only while its client waits for it (QV_CLIENT_TIMEOUT,
// after which the client lets the message pass unjudged): qvd_limit_connection_child, called in
// the child right after the fork, ends it a little after that. The matching budgets of a
// request's levels (engine/qv_file_cache.h) keep verdicts well inside the wait; the limit stands
// behind them and behind everything else a child may be kept at (a client that connects and sends
// nothing).
// Ending a child that way leaves nothing half-written that others read: the log lines and counter
// records it writes under their locks, the rule-hit store's update and the staged rate-limit
// queue files hold the limit's signals back until they are whole (hf_limits_held, hf_lock.h), a
// queue file reaches the queue whole or not at all (quorvane-rlentry.h), and every lock goes with
// the process. The client of a child ended before it answered sees the connection close and lets
// the message pass; the verdict is then not logged.
//
// Custom rejection texts: one file per rule in "/etc/quorvane/rejections/" (below the
// installation root), named exactly after the rule, holding the raw text (no header, no
// terminator; a newline in the file is part of the text). The daemon reads the file anew at each
// rejection; quorvane-rejections writes it.
//
// Results are as stated per function; failures are logged once where they happen.
#pragma once

#include <cstdint>

#include "engine/smtp_state.h"

// The directory of the custom rejection texts, below the installation root.
inline constexpr char QVD_REJECTIONS_DIR[] = "/etc/quorvane/rejections";

// Handles the one request of the connection `fd` (see above). A descriptor of -1 is refused with
// the system's text for EINVAL.
void child_proc(int fd);

// The seconds a connection child lives beyond its client's wait for the answer.
inline constexpr unsigned QVD_CHILD_LIMIT_MARGIN = 2;
// Limits the calling process, just forked, to `seconds` of real time from now (SIGALRM, with its
// default action restored) and, behind that, to one second more of CPU time (RLIMIT_CPU, soft and
// hard alike, so the kernel kills it outright should the alarm ever be held back that long).
// False, with the reason logged, when a limit cannot be set.
bool qvd_limit_connection_child(unsigned seconds);

// Put the daemon's hooks into the rule hook table: the recipient log slot gets
// log_recipient_message_hook and the rejection-text slot load_custom_rejection.
void qvd_install_hooks();

// Split the From, To and Cc headers of the state into display names and addresses (end-of-data
// stage). The From header fills from_header_name and from_header_addr; the To and Cc headers are
// cut at every ',' and each trimmed item appends its display name ("(null)" when it has none) to
// the name list and its address, when not empty, to the address list. An item that cannot be
// split ends the splitting with false; what was appended before it stays. True when there was
// nothing to split.
bool parse_from_header(smtp_state *state);
bool parse_to_header(smtp_state *state);
bool parse_cc_header(smtp_state *state);
// Splits one address item: without '<' the whole item is the address and there is no name;
// otherwise the name is the trimmed text before the last '<' and the address the text between it
// and the last '>' (all the text after the last '<' when that '>' stands before it). New heap
// strings through `name` and `address` (the name may be NULL); false, with nothing returned, for
// an absent or empty item, an item with '<' but no '>', or no memory.
bool __extract_header_components(const char *item, char **name, char **address);

// The daemon's forwarders to the log writers of quorvane-log.h; they add nothing.
void log_recipient_message_hook(smtp_state *state, const char *reason, uint32_t type);
void log_data_message_hook(smtp_state *state, const char *reason, uint32_t type);
void log_spamassassin_message_hook(smtp_state *state, const char *reason, uint32_t type);
void log_connection_message_hook(smtp_state *state, const char *reason, uint32_t type);
// A rule hook that always answers true.
bool always_true(smtp_state *state);

// The daemon's rejection-text provider: the whole content of the rule's file in the rejections
// directory as a new heap string the caller frees; NULL (the rule's own message applies) for an
// absent or empty rule name, a name that is not a plain file name, a missing or empty file, a
// path that is not a regular file, or a file that cannot be read. The state is not used.
char *load_custom_rejection(const char *rule_name, const smtp_state *state);
