// The statistics file converter: carries the daily statistics of one month from an old-style
// statistics file into a daily counter file (engine/quorvane-log.h), and a dumper that prints
// either kind of file.
//
// Old-style file, exactly 749 bytes, little-endian: a header byte (never read), the u32 sent
// date at offset 1, then 31 day records of 24 bytes at 5 + 24 x d: timestamp, ham, spam, exempt,
// ip_ratelimit and user_ratelimit, each a u32. A file is recognised by its size alone.
//
// Conversion copies the six values of each source day over the first six fields of the target's
// day (the two origin counters of the target stay), so running it again gives the same file. A
// source day that was never used (timestamp 0) leaves a target day that is in use as it was. The
// target is created with the counter files' mode, 0640, or must already be a valid counter file
// (a link at its name is refused), and stays under its whole-file write lock for the conversion;
// a failure on one day leaves the days before it converted.
//
// Both files are given by the administrator but written by the service account, whose processes
// keep the counter files: started by root, `cf_main` works as that account for good. Their
// contents are untrusted and checked by size (and the target by the counter file's validity
// test) before use.
//
// Messages go through the log calls; `cf_main` sends them to standard output. Results are
// exit statuses (0 success, 1 failure) and booleans.
#pragma once

#include <cstdint>

// The size of an old-style statistics file.
inline constexpr long CF_OLD_STATS_FILE_SIZE = 749;

// One day of an old-style file, as stored.
struct cf_old_record {
    uint32_t timestamp;
    uint32_t ham;
    uint32_t spam;
    uint32_t exempt;
    uint32_t ip_ratelimit;
    uint32_t user_ratelimit;
};
static_assert(sizeof(cf_old_record) == 24, "old records are stored as 24 bytes");

struct cf_args {
    char *source;
    char *target;
};

// The program: -s source -t target. Logs to standard output; 0 after a complete conversion.
int cf_main(int argc, char **argv);
// The dumper: -f file. Prints an old-style or a counter file through the info log call.
int df_main(int argc, char **argv);

// Reads -s and -t into `args` (owned strings, freed by the caller); false after logging why and
// printing the usage.
bool __cf_get_args(int argc, char **argv, cf_args *args);
// True when the open file is exactly CF_OLD_STATS_FILE_SIZE bytes (`path` names it in messages).
bool cf_valid_source_stats_file(int fd, const char *path);
// Converts the open source into the open, locked, valid target, day by day.
bool __cf_convert_stats(int source, int target, const char *source_path);
// Copies source day `day` (0 to 30) into the target's record of that day.
bool __cf_add_source_stats_to_target_stats(int source, int target, int day);
