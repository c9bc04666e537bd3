// The rotation of the hosting users' own message logs (~/quorvane/logs/<name>).
//
// rotate_logs reads the domain protection text list "/etc/quorvane/db/domain_list" (below the
// installation root) and, for every distinct home in it and every name of the list, in order,
// runs the product's rotation script "/usr/share/quorvane/bin/rotate_logs" with the log's path
// as its one argument. The list is the service account's: it is read in a child that has become
// that account for good, which hands the homes over (qv_read_as_service_account). A home
// is taken once however it is spelled, and only when it is a hosting user's own home
// (qv_check_home); one that is not is logged once and passed over. The script runs in a child
// with the identity of the home's owner (qv_run_as_home_owner), from an argument vector, with
// nothing of the caller's session, descriptors, directory or environment (hf_spawn); what it
// prints reaches the caller's output through pipes that the caller, which stays root, reads and
// bounds, so that no process of the user's holds root's output. It is not started when the log
// (or the user's quorvane/logs/ directory on the way to it) is something other than a regular
// file reached without a link, and it is stopped after ten minutes. Its failures are logged at
// debug level only.
//
// The homes in the text list are untrusted; the names are the caller's, already checked to be
// single path components.
#pragma once

#include "library/hf_nulltermlist.h"

void rotate_logs(hf_nullterm_list<char> names);
