// Log packs: one rotation generation of the message logs (qvlog, qvdatalog and
// qvspamassassinlog), opened together, with one of them read backwards line by line; the sparse
// time indexes and the joins that complete a line with what the other logs of its pack know
// about the same SMTP session; and the conversion of written dates and times.
//
// Files: the main and end-of-data logs lie in the search directory (the global log directory
// unless -D names another), the SpamAssassin log always in the global one. Generation 0 is the
// current file, generation g > 0 the file with the suffix ".g". Every file is opened without
// following a symbolic link and accepted only as a regular file with one link whose owner is the
// directory's owner, the service account or this process; the search directory is opened as the
// engine opens a hosting user's log directory (its last components walked without links).
//
// Bounds: whoever writes a log (a hosting user owns the directory of their copies, the service
// account the server's logs) decides its length. A log longer than QV_LOG_MAX_BYTES (a build
// setting; the environment variable QUORVANE_LOG_MAX_BYTES can lower it, never raise it), or one
// that is mostly holes (a sparse file costs its owner nearly nothing), is skipped with one
// information line; a skipped end-of-data or SpamAssassin log counts as missing. No read goes
// past the size a log had when it was opened, however it grows later.
//
// Ownership: load_logs_to_search returns a list of packs (newest first) that the caller destroys
// with hf_destroy_list and destroy_log_pack; get_next_line and the joins return or leave heap
// strings that the caller frees. Log contents are untrusted: lines are bounded, damaged files are
// reported and skipped, and values taken from lines are escaped before they become patterns.
//
// Failures are logged once where they happen (the program prints its log lines on standard
// output) and reported as NULL or false.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "library/hf_list.h"
#include "library/tiny_rex.h"

struct search_options;

// The longest line the reader assembles, with its line end; longer lines are skipped.
inline constexpr size_t LOG_PACK_LINE_LIMIT = 4093;
// Bytes the reverse reader fetches at a time.
inline constexpr size_t LOG_PACK_BLOCK = 65536;

// One entry of a time index.
struct log_index_entry {
    int64_t file_offset;  // where the probe was taken
    time_t time;          // time of the first line that begins at or after it
};

struct log_pack {
    int main_log;     // the generation's qvlog
    int data_log;     // its qvdatalog, or -1
    int sa_log;       // its qvspamassassinlog in the global directory, or -1
    int reader;       // the file read backwards: main_log (mode 0) or data_log (mode 1)
    int32_t mode;     // the search mode of the options
    uint8_t extended;  // joins wanted
    uint8_t more;     // lines may remain before `cursor`
    off_t size;       // the reader's size when the pack was opened
    // The sizes of the three logs when they were opened: nothing beyond them is read.
    off_t main_size;
    off_t data_size;
    off_t sa_size;
    off_t cursor;     // the lines from here to `size` have been returned
    char *block;      // LOG_PACK_BLOCK bytes of the reader starting at block_start
    off_t block_start;
    size_t block_length;
    hf_list *join_index;  // time index of the data log (mode 0) or the main log (mode 1)
    hf_list *sa_index;    // time index of the SpamAssassin log
};

// "dir/name" or "dir/name.generation" as a new heap string; NULL for an empty directory or name.
char *_build_log_path(const char *dir, const char *name, int generation);

// The packs to search for the options, newest first; NULL when there is none.
hf_list *load_logs_to_search(search_options *options);
// Opens the pack of one generation, or NULL (missing, empty, skipped or unreadable files).
log_pack *init_log_pack(const char *directory, int generation, int32_t mode, uint8_t extended);
// True when the pack's main log may hold lines between begin and end (both included) and is
// readable as a log.
bool log_pack_in_range(log_pack *pack, time_t begin, time_t end);
// The next line going backwards, without its line end and trailing white space; NULL when the
// reader is exhausted or fails.
char *get_next_line(log_pack *pack);
// A quick look at a line as it lies in the file (`length` bytes, its line end included, not
// terminated): false passes the line over without copying it.
using log_line_test = bool (*)(const char *text, size_t length, void *context);
// The next line going backwards that the test accepts, as get_next_line gives it.
char *get_next_line_if(log_pack *pack, log_line_test test, void *context);
// Closes the files, frees the indexes and the record; NULL is ignored.
void destroy_log_pack(void *pack);

// The local time of a text that begins "YYYY-mm-dd", optionally followed by a blank and
// "HH:MM:SS" (midnight without it). Values are not range-checked: the calendar normalises them.
time_t datestring_to_time(const char *text);
// The same for a text that begins with both date and time.
time_t timestamp_to_time(const char *text);
// The local midnight that ends the day a "YYYY-mm-dd" text names, taken from the calendar (so a
// day of 23 or 25 hours ends where it ends).
time_t datestring_to_day_end(const char *text);

// The time of a log line that begins with "YYYY-mm-dd HH:MM:SS", converted like
// timestamp_to_time; the clock remembers the last minute converted so that lines of the same
// minute cost no calendar conversion. False when the line does not begin so. Reads at most the
// first 19 bytes (fewer when a NUL comes first).
struct log_line_clock {
    char minute[16];
    time_t minute_start;
    bool valid;
};
bool log_line_time(const char *line, log_line_clock *clock, time_t *when);

// The time index of an open log: one probe for a log of up to 32767 bytes, else 32 evenly
// spaced ones, each giving the time of the first line that begins after it. NULL when empty.
hf_list *_generate_indexes(int fd);
// The first complete line at or after the index's starting point for `when` that contains the
// pattern, as a new heap string without line end and trailing white space; NULL when none. Reads
// no further than the file's size at the call.
char *_grep_file(TRex *pattern, int fd, hf_list *index, time_t when);

// Completes the line at `line` with the end-of-data line of its session (mode 0), or replaces an
// end-of-data line by its main-log line completed so (mode 1). False when the line is to be
// dropped.
bool fetch_extended(log_pack *pack, char **line);
// Appends the SpamAssassin fields and verdict of the line's session. False when the line is to
// be dropped.
bool fetch_sa(log_pack *pack, char **line);
