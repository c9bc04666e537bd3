// Compiled-pattern files: regular expressions stored as the node arrays of tiny_rex.h, so that
// large pattern lists (the PTR-name lists under /etc/quorvane/dynaregex/) are matched without
// parsing any pattern text.
//
// Layout, all integers little-endian signed 32-bit: the signature 60345 (bytes B9 EB 00 00),
// then records up to the end of the file, each a node count n (1 to 4095) followed by n nodes of
// 16 bytes (type, left, right, next). Indices in a record count from its first node; node 0 is
// the root.
//
// Untrusted input: the files are downloaded. A reader checks every count before it allocates,
// and refuses a record whose node array loops back on itself or holds an index outside itself
// (trex_check_indices): such a record is reported once and skipped, and the records after it are
// still read. A node that is otherwise damaged (an unknown type, a missing field, a repeat range
// whose minimum is above its maximum) fails where the matcher reaches it, as in a compiled
// pattern, so the rest of its record still matches. Readers never change a file.
//
// Ownership: the caller owns the streams and the TRex records it passes; trs_next replaces the
// record's node array (freed with the record by trex_destroy).
//
// Failures are logged through the library's error log and reported as false.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "library/hf_clibs.h"
#include "library/tiny_rex.h"

inline constexpr int32_t TRS_SIGNATURE = 60345;
inline constexpr int32_t TRS_MAX_NODES = 4095;

// True when some record of the file at `path` matches `text`. False when none does, when the
// path is not an existing regular file (silently), when the file cannot be opened or has a wrong
// signature, or for bad arguments (logged). Records are tried in file order.
bool compiled_regex_match(const char *path, const char *text);

// A compiled-pattern file opened once and matched against texts as compiled_regex_match matches
// them. Opened to be kept, it keeps the records it has read (reading on only as far as a match
// needs), the log lines that reading each one wrote, and the answer for each text; a later match
// writes the lines of every record it passes again (and a repeated text all the lines of its
// first match), so the log reads as if the file were read at every match. A file larger than
// TRS_KEEP_LIMIT is not kept (kept() is false): it serves one match. The object owns its stream
// and records; the caller owns the object.
inline constexpr long TRS_KEEP_LIMIT = 16L * 1024 * 1024;

class trs_pattern_file {
public:
    trs_pattern_file(const char *path, bool keep);
    ~trs_pattern_file();
    trs_pattern_file(const trs_pattern_file &) = delete;
    trs_pattern_file &operator=(const trs_pattern_file &) = delete;

    // Whether the path named an existing regular file when it was opened.
    bool exists() const { return exists_; }
    // Whether the object keeps what it reads, and so serves any number of matches.
    bool kept() const { return keep_; }
    // compiled_regex_match's answer for `text`.
    bool match(const char *text);

private:
    struct record;
    struct answer;
    bool pass(const char *text);

    std::string path_;
    bool keep_;
    bool exists_ = false;
    bool valid_ = false;
    bool finished_ = false;
    FILE *file_ = nullptr;
    TRex *scratch_ = nullptr;  // the one record of an object that keeps nothing
    std::vector<hf_log_line> open_lines_;
    std::vector<record> records_;
    std::vector<answer> answers_;
};

// True when the stream, rewound to its start, begins with the signature; the stream is then
// positioned just after it.
bool trs_valid_file(FILE *stream);

// Reads the next record into `exp` (replacing any node array it held; nallocated becomes the
// node count). False at the end of the file or for a bad record; the record then holds no nodes.
bool trs_next(FILE *stream, TRex *exp);

// Empties the (writable) stream's file and writes the signature.
bool trs_set_header(FILE *stream);

// Appends one record: the compiled expression's nsize and its first nsize nodes.
bool trs_store(FILE *stream, const TRex *exp);
