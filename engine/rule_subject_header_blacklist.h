// The end-of-data rule subject_header_blacklist: fires when the Subject header matches a line of
// the list "subject_header_blacklist.lst" of the level being checked.
//
// A line is "<type>:<text>": the type (case-sensitive) is contains, matches, begins or ends, and
// the text (which may hold further colons) is compared with the subject without regard to letter
// case. Blank lines and lines whose first non-blank character is '#' are skipped. The list is read
// anew at every check through the list layer's tree form: in a hosting user's tree, without
// following a link and only as a regular file of that user (a planted link, hard link or named
// pipe holds nothing); a missing list gives no hit.
//
// The list is the user's own and the subject comes from the message: both are untrusted. A
// malformed line is an error line and matches nothing; the scan goes on. A NULL state is refused
// with the text for EINVAL and gives no hit.
#pragma once

#include "engine/smtp_state.h"

// The list's name in the level's directory.
inline constexpr char QV_SUBJECT_BLACKLIST[] = "subject_header_blacklist.lst";

bool rule_subject_header_blacklist(smtp_state *state);

// The matcher of the list's lines: 0 when `line` matches `subject`, 1 otherwise (also for a
// malformed line, or an absent or empty argument).
int __subject_match(const char *line, const char *subject);
