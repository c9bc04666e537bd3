// The outbound notification tracker of the rate-limiter process: the administrator gets at most
// one mail per block period about an AUTH user blocked by the outbound limit.
//
// The tracker is a process-wide map from AUTH user to the time (seconds since the epoch, from the
// rate limiter's clock) of the last mail about that user; it is created on first use and lives
// until destroy_outbound_notification_tracker. Only the rate-limiter process uses it. A time that
// lies ahead of the clock (a mail sent while the clock ran ahead) counts as now.
//
// The mail is the installed template "outbound_ratelimit_notification" with "{{AUTHUSER}}" bound
// to the user and "{{BLOCK_PERIOD}}" to `ra_block_timeout` in whole minutes, sent to the
// administrator through the mail composer. User names come from SMTP sessions: a name holding CR
// or LF is refused before it reaches the template.
//
// Failures are logged once through the error log call and reported as false.
#pragma once

bool __init_outbound_notification_tracker();
void destroy_outbound_notification_tracker();
// Forgets the user, so the next block of that user is mailed again.
bool remove_outbound_rl_notification_tracker(const char *user);
// Mails the administrator that the user is blocked, unless that was done in the current block
// period. True also when nothing needed sending (notifications off, user not limited, already
// notified); false for a refused name or a failure.
bool send_outbound_ratelimit_notification(const char *user);
