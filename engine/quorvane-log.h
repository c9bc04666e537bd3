// Message logs and statistics counter files: every verdict leaves one text line and one count.
//
// Log lines go to plain-text files in "/var/log/quorvane/" (qvlog, qvdatalog,
// qvspamassassinlog, qvauthlog, qvconnlog); qvlog and qvdatalog lines are also copied into the
// per-user log directories of the state's `log_prefix`. Every line begins with the local time,
// the process's log identity and pid, the session (and transaction) UUID and the verdict, ends
// in CR LF, and is appended under a whole-file write lock. Fields come from SMTP input and are
// untrusted: control characters in them become '?' (the data log first turns line breaks of
// folded headers into one blank), and so do the delimiters a value could close its field with
// and open another ('<' and '>' in every value, '[' and ']' in the bracketed mua, ip and
// verdict values); a line that would not fit 1023 bytes is written with its longest fields
// shortened, so no verdict is ever left out of a log.
//
// Counter files are binary: a daily file per calendar month (997 bytes: version 2, a 4-byte sent
// date, 31 records) and an hourly file of the last 24 hours (773 bytes: version 2, the 4-byte
// start of the hour of the last update, 24 records). Records are `counter_record`s of eight
// little-endian unsigned 32-bit fields. A damaged, foreign or year-old file is started afresh;
// hourly slots older than a day are cleared as time passes.
//
// Hosting users own their log directories (`~/quorvane/logs/`): log and counter files there are
// opened only through the no-symlink open (regular file, one link, expected owner), and their
// locks, which the user may hold for ever, are waited for a bounded time: all the copies of one
// request (every home it concerns) wait two seconds at most together, and a copy whose lock does
// not come in time is skipped with one error line. The global directory is the administrator's:
// its files keep the blocking lock.
//
// A process under time limits (the daemon's connection children) is never ended half-way through
// a line or a counter update: it holds the limits' signals back from the moment it has the lock
// until the write is done (hf_limits_held, hf_lock.h), and the lock goes with the process. A line
// that cannot be written whole (a full disk) is cut off again under the lock, so a log holds whole
// lines only. Counter files need no such care: a record is rewritten in place, and a fresh file
// cut short is not valid and starts afresh at the next count.
//
// No failure of a log write or a count reaches the caller: each is one error line through the
// log calls. Records returned by the read functions are heap copies the caller frees.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "engine/smtp_state.h"

// The kind of a message log line and of a counter column.
enum log_type : uint32_t {
    LOG_TYPE_UNKNOWN = 0,
    LOG_TYPE_HAM = 1,
    LOG_TYPE_SPAM = 2,
    LOG_TYPE_EXEMPT = 3,
    LOG_TYPE_RATELIMIT_IN = 4,   // inbound, per client IP
    LOG_TYPE_RATELIMIT_OUT = 5,  // outbound, per authenticated user
    LOG_TYPE_NDR = 6,
    LOG_TYPE_QUARANTINE = 7,
};

// The kind of an authentication log line.
enum auth_log_type : uint32_t {
    AUTH_LOG_UNKNOWN = 0,
    AUTH_LOG_PASS = 1,
    AUTH_LOG_BLOCK = 2,
    AUTH_LOG_EXEMPT = 3,
};

// The words of the log lines: the four authentication words, then the eight message words; a
// message line takes position log_type + 4.
extern const char *const quorvane_log_words[12];

// One record of a counter file, exactly as stored.
struct counter_record {
    uint32_t timestamp;  // local midnight (daily) or start of the hour (hourly); 0 = unused
    uint32_t ham;
    uint32_t spam;
    uint32_t exempt;
    uint32_t ip_ratelimit;
    uint32_t user_ratelimit;
    uint32_t mta_count;
    uint32_t mua_count;
};
static_assert(sizeof(counter_record) == 32, "counter records are stored as 32 bytes");

// Sizes of the two counter files.
constexpr off_t QL_COUNTER_FILE_SIZE = 997;
constexpr off_t QL_COUNTER_FILE_HOURLY_SIZE = 773;

// Starts a request: its copies in users' trees get the whole time budget of their lock waits.
void quorvane_log_begin_request();

// Fixes the time and the process ID that log lines and counters use (a test seam); a time of 0
// returns to the real clock and pid. Process-wide: the system has no threads.
void quorvane_log_set_clock(time_t now, pid_t pid);

// Message logs.

// The qvlog line: global file, then the counters, then every per-user copy.
void log_recipient_message(smtp_state *state, const char *reason, uint32_t type);
// The qvdatalog line: global file and every per-user directory with a printable name.
void log_data_message(smtp_state *state, const char *reason, uint32_t type);
void log_spamassassin_message(smtp_state *state, const char *reason, uint32_t type);
// PASS takes no reason; BLOCK and EXEMPT need one.
void log_auth_message(smtp_state *state, uint32_t type, const char *reason);
void log_connection_message(smtp_state *state, const char *reason, uint32_t type);
// Appends `text` and CR LF to the file `name` in `dir` under the file's lock, whole or not at all.
void __log_message(const char *dir, const char *name, const char *text);

// Statistics counters.

// Counts one message of the kind in today's record of the daily file of dir (add) or takes one
// away (subtract; a column at 0 stays 0).
void quorvane_add_sub_counter(const char *dir, uint32_t type, uint8_t mua, bool add);
void quorvane_add_counter(const char *dir, uint32_t type, uint8_t mua);
void quorvane_sub_counter(const char *dir, uint32_t type, uint8_t mua);
// The same for the current hour's record of the hourly file.
void quorvane_add_sub_counter_hourly(const char *dir, uint32_t type, uint8_t mua, bool add);
void quorvane_add_counter_hourly(const char *dir, uint32_t type, uint8_t mua);
void quorvane_sub_counter_hourly(const char *dir, uint32_t type, uint8_t mua);
// Daily and hourly counts of one message in the global directory and every per-user one.
void __add_message_counters(smtp_state *state, uint32_t type);
void __sub_message_counters(smtp_state *state, uint32_t type);

// Counter file primitives, each on an open descriptor.

// "dir/name.MM" and "dir/name.hourly" as new heap strings.
char *ql_get_counter_file(const char *dir, const char *name, int month);
char *ql_get_counter_file_hourly(const char *dir, const char *name);
// True when the file has the size, version and sent date of a current file; position left at 0.
bool __valid_counter_file(int fd);
bool __valid_counter_file_hourly(int fd);
// Overwrites the file with a fresh one of the exact size and rewinds.
bool ql_initialise_stat_file(int fd);
bool ql_initialise_stat_file_hourly(int fd);
bool ql_seek_to_counter_day(int fd, int day_index);
counter_record *ql_read_counter_day(int fd, int day_index);
bool ql_write_counter_day(int fd, int day_index, const counter_record *record);
bool ql_seek_to_counter_hour(int fd, int hour);
counter_record *ql_read_counter_hour(int fd, int hour);
bool ql_write_counter_hour(int fd, uint32_t last_update, int hour, const counter_record *record);
uint32_t ql_read_last_update(int fd);
// Zeroes `count` slots going backwards from `hour` (wrapping); more than 23 zeroes all 24.
bool ql_clear_counter_hour(int fd, int hour, int count);
// Today's local midnight, with the month (1-12) and the day index (0-30).
time_t __absolute_date(int *month, int *day_index);
// The start of the current local hour, with the hour (0-23); 0 when it cannot be computed.
time_t __absolute_hour(int *hour);
