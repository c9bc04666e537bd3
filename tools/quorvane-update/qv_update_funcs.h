// The periodic updater's work (quorvane-update): the check of the programs it needs, the lock
// that keeps one detached run at a time, the steps it runs (usage metrics, the package check once
// per period, six definition files, the block lists), and the reports of what went wrong: the
// system-alert script, the template mail and the plain-text mail to the administrator.
//
// Pending messages: an hf_list of owned strings (with their NUL), in the order they were added.
// Problems found on the way are added to it; at the end of a run they go to the alert script and
// into the template mail. Besides the missing programs, a run adds its own failures: a lock that
// cannot be had, and a step that cannot be started or had to be ended at its time limit (the exit
// statuses of the steps are not looked at, except the package updater's).
//
// Every step runs through qv_update_runner.h: its own process group, a time limit, and an end
// when the updater is told to stop. The updater itself is the service account for good (it gives
// up root at its start), and so is every step: the platform's programs (the package updater, the
// alert script, sendmail) and the steps that are functions of the updater keep its identity, and
// the programs that fetch and read downloaded data (the metrics client, the definitions updater,
// the block-list downloader) are started as that account for good whatever the updater holds, so
// that none of them, nor the curl, bzip2 and md5sum they start, can take root back. Every fixed
// path lies below the installation root, and the paths handed to the steps as arguments are
// formed the same way.
//
// Untrusted input: the control files (administrator and sender addresses, the last-check time),
// the lock file's content, and whatever the steps do; addresses must be valid and may not begin
// with '-' before they reach sendmail's command line, and a subject may hold no line break.
//
// Failures are logged once where they happen, with the texts given below.
#pragma once

#include <ctime>

#include "library/hf_list.h"

// Files and programs, below the installation root.
inline constexpr char QV_UPDATE_BIN[] = "/usr/share/quorvane/bin/";
inline constexpr char QV_UPDATE_LOCK_FILE[] = "/var/cache/quorvanepro/quorvane_update.lock";
inline constexpr char QV_UPDATE_LAST_CHECK[] = "/etc/quorvane/control/.last_update_check";
inline constexpr char QV_UPDATE_ADMIN_EMAIL[] = "/etc/quorvane/control/admin_email";
inline constexpr char QV_UPDATE_SENDER_ADDRESS[] = "/etc/quorvane/control/qv_sender_address";
inline constexpr char QV_UPDATE_UPGRADE_STATUS[] = "/var/cache/quorvanepro/quorvane_upgrade_status";
inline constexpr char QV_UPDATE_TEMPLATE[] = "updater_notification";

// The package check runs when more than this many seconds have passed since the last one.
inline constexpr time_t QV_UPDATE_CHECK_PERIOD = 86000;

// Adds a copy of `text` to the pending messages; false (logged) when it cannot be stored.
bool add_pending_message(hf_list **pending, const char *text);
void free_pending_messages(hf_list **pending);

// Checks that the block-list downloader, the definitions updater, bzip2 and curl are executable
// files, adding a message for each one that is not; true when all are.
bool check_utilities(hf_list **pending);

// Takes the run lock: an exclusive lock on the open lock file, held until remove_lock_file or the
// end of the process (so a run that dies leaves no lock behind), with the run's process ID written
// into the file. True when another run holds it. A lock file that cannot be opened or locked is
// an error and a pending message, and the run goes on without the lock.
bool is_running(hf_list **pending);
// Deletes the lock file and lets the lock go, when this run holds it.
void remove_lock_file();

// The steps. Each runs its program (when it is executable, for the metrics client and the
// package updater) and adds a pending message when a program cannot be started or times out.
void run_metrics_client(hf_list **pending);
// The package check when the period has passed at `now`: the package updater (exit status 0:
// new packages, mailed to the administrator by send_messages), the removal of the upgrade marker,
// and the new last-check time.
void check_packages(hf_list **pending, time_t now);
// True when the package check is due at `now` after the last check at `last`.
bool package_check_due(time_t now, time_t last);
void update_regex(hf_list **pending);
void update_ksf(hf_list **pending);
void update_qbl(hf_list **pending);
// The report on the server's own addresses on the block lists, run as a step of its own.
void run_server_ip_report(hf_list **pending);

// Hands the messages to the system-alert script: one line per message, an empty line, "HF_EOF".
void post_alert(const hf_list *pending);
// post_alert, then the template mail updater_notification to the administrator with the
// messages in {{RESULT}}. An empty list does nothing.
void send_pending_mail(const hf_list *pending);
// Sends the messages as a plain-text mail through sendmail; false when it was not handed over.
bool send_messages(const hf_list *messages, const char *from, const char *to, const char *subject);
// send_messages to the administrator of admin_email, from qv_sender_address when that is valid.
bool send_messages_to_admin(const hf_list *messages, const char *subject);
// True when the product is switched on.
bool is_enabled();
