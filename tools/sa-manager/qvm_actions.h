// The SpamAssassin rule channel: its status line in SpamAssassin's channel directory, switching it
// on (then SpamAssassin's update run is started) and off (then the channel's installed rules are
// removed and SpamAssassin's daemon is restarted).
//
// The channel file is small text that SpamAssassin reads without a lock: it is rewritten whole
// into a temporary file and renamed over the old one, with the old file's mode and owner, under
// the whole-file write lock of the channel file itself, taken before anything is read or changed
// (a lock file beside it would be read by SpamAssassin as a channel). The removal of
// the installed rules never follows a symbolic link. The update script and the restart commands
// run from argument vectors with absolute paths; they are judged only by ending normally (their
// exit status is logged). Every function logs its own failure once; results are below.
#pragma once

#include <cstdint>

#ifndef QV_SA_RULE_CHANNEL
#define QV_SA_RULE_CHANNEL "sa.quorvane.invalid"
#endif

// The name of the maker's rule channel (a build setting).
inline constexpr const char *sa_rule_channel = QV_SA_RULE_CHANNEL;

// 1 enabled, 0 disabled, -1 unknown or failure.
int status_custom_spamassassin_channel(const char *channel);
bool enable_custom_spamassassin_channel(const char *channel);
bool disable_custom_spamassassin_channel(const char *channel);

// Rewrites the "use=" line of the channel's file, or of the file at `path`, to "use=y" (on) or
// "use=n" (off); empty lines are dropped and every line ends with a line feed.
bool __set_channel_status(const char *channel, bool on);
bool __set_status(const char *path, bool on);

// After an enable runs the product's SpamAssassin update script; else restarts SpamAssassin's
// daemon. A missing command is logged and counts as done.
bool __restart_spamassassin(bool after_enable);

// Removes the directory at `path` with everything below it, without following links.
bool __remove_directory_recursively(const char *path);

// Makes a process whose real user is root run as `user`: that user's groups, group and user IDs.
bool set_user_and_group(const char *user);
