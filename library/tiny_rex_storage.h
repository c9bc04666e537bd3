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

#include "library/tiny_rex.h"

inline constexpr int32_t TRS_SIGNATURE = 60345;
inline constexpr int32_t TRS_MAX_NODES = 4095;

// True when some record of the file at `path` matches `text`. False when none does, when the
// path is not an existing regular file (silently), when the file cannot be opened or has a wrong
// signature, or for bad arguments (logged). Records are tried in file order.
bool compiled_regex_match(const char *path, const char *text);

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
