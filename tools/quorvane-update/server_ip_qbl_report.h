// The report on whether the server's own addresses are on the downloaded block lists, which the
// periodic updater makes after every download of the block maps.
//
// Each routable IPv4 address of the machine's network interfaces (getifaddrs, in interface
// order; an address found on several interfaces counts once) is looked up in the block map of
// every list named by the lists file (read by the downloader's own parser) in /var/cache/qbl/.
// The administrator gets a listing, one line per address, through one of two mail templates.
//
// The control file `server_ip_on_qbl_report_mode` (one character, blanks around it ignored)
// chooses: "0" never; "1" at every run, mailed only when an address is listed; "2" from 17:00
// local time on, mailed always (the listed or the not-listed template); "3", and anything else or
// nothing, from 17:00 local time on, mailed only when an address is listed.
//
// Untrusted input: the control file, the lists file and the block maps (all read through checked
// readers). The listing holds only address texts made here and fixed list names.
//
// The report never fails its caller: every problem ends it quietly; an allocation failure is an
// error line, and template, recipient and sending failures are reported by the mail composer.
#pragma once

// Files, below the installation root (the templates are names in the template directory).
inline constexpr char QBL_REPORT_MODE_FILE[] =
    "/etc/quorvane/control/server_ip_on_qbl_report_mode";
inline constexpr char QBL_REPORT_LISTED_TEMPLATE[] = "server_ip_on_qbl_notification";
inline constexpr char QBL_REPORT_NOT_LISTED_TEMPLATE[] = "server_ip_not_on_qbl_notification";

// Runs the report as the mode file says and mails the administrator when it should.
void report_server_ip_on_qbl_list();
