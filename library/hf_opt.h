// The option parser: a tool declares its command-line options as a table and parses argv into
// an options record of its own in one call.
//
// How a tool uses it:
//
//     struct my_options { char *file; int32_t count; uint8_t mode; hf_nullterm_list<char> names; };
//     static my_options options;
//
//     hf_opts *opts = hf_opts_create(nullptr, nullptr);            // usage to stdout, errors
//                                                                   // to stderr
//     hf_opts_add(opts, "file", 'f', "The input file", HF_OPT_STRING | HF_OPT_REQUIRED,
//                 my_options, file);
//     hf_opts_add(opts, "count", 'c', "How many", HF_OPT_INT, my_options, count);
//     hf_opts_add(opts, "add", 'a', "Add", HF_OPT_SWITCH_VALUE(1), my_options, mode);
//     hf_opts_add(opts, "delete", 'd', "Delete", HF_OPT_SWITCH_VALUE(2), my_options, mode);
//     __hf_opts_add(opts, "help", 'h', "Prints this usage", HF_OPT_HELP, 0);  // no field
//     char **rest = nullptr;
//     const bool ok = hf_opts_getopt_ex(opts, &options, &rest, argc, argv);
//     hf_opts_destroy(opts);
//     if (!ok) return 1;    // error, help or a missing required option: already printed
//
// Records. An option (`hf_opt`) has a long word, a short letter, a description, a kind with
// modifier bits in `flags`, and the byte offset of its destination field inside the caller's
// options record. A heading (only hf_opts_add_heading makes one) is a line of the usage listing.
// The table (`hf_opts`) owns its records and every string in them.
//
// Destination fields, by kind (one occurrence of the option does):
//   HF_OPT_COUNTER  int32_t                 incremented by 1
//   HF_OPT_SET      uint8_t (or bool)       set to 1
//   HF_OPT_HELP     none                    help requested: usage to `out`, the parse gives false
//   HF_OPT_SWITCH   uint8_t                 set to the switch's value (HF_OPT_SWITCH_VALUE(v));
//                                           switches with the same offset are one exclusive group
//   HF_OPT_STRING   char *                  a fresh copy of the argument; the old one is freed
//   HF_OPT_INT      int32_t                 strtol of the argument in the base of bits 16-23
//                                           (HF_OPT_INT_BASE(b); 10 when 0); the whole argument
//                                           must convert, and the value must fit in 32 bits
//   HF_OPT_FLOAT    float                   strtof of the argument
//   HF_OPT_BOOL     uint8_t (or bool)       1 when the base-10 value is non-zero, else 0
//   HF_OPT_LIST     hf_nullterm_list<char>  a copy of the argument appended (field NULL at first)
//   HF_OPT_HASH     hf_hashmap *            "key=value" stored as key -> copied value; the map is
//                                           created at the first occurrence; a repeated key fails
// The value kinds (STRING to HASH) include HF_OPT_ARG: the option takes an argument.
//
// Ownership: the caller owns the options record and every value a parse stores there (strings
// and list entries: free(); lists: hf_lstdestroy(&list, free); maps: hf_map_destroy). Values
// stored before a failed parse stay in the record. `rest` points into argv.
//
// Untrusted input: the arguments. Errors in them are printed to the table's `err` stream (most
// after the usage); getopt itself prints its complaints about unknown options and missing
// arguments on stderr. Errors in the table (a letter or word used twice, a required switch) are
// programming errors reported through the error log; the adding call or the parse gives false.
//
// One parse at a time: the parse uses getopt's process-wide state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "library/hf_nulltermlist.h"

// Kinds: `flags & HF_OPT_KIND_MASK`.
inline constexpr uint64_t HF_OPT_COUNTER = 0x00000004;
inline constexpr uint64_t HF_OPT_SET = 0x00000020;
inline constexpr uint64_t HF_OPT_HELP = 0x00000100;
inline constexpr uint64_t HF_OPT_SWITCH = 0x00000200;

// Modifiers.
inline constexpr uint64_t HF_OPT_HEADING = 0x01000000;
inline constexpr uint64_t HF_OPT_NOT_EMPTY = 0x02000000;
inline constexpr uint64_t HF_OPT_LOWER = 0x04000000;
inline constexpr uint64_t HF_OPT_UPPER = 0x08000000;  // applied after HF_OPT_LOWER
inline constexpr uint64_t HF_OPT_REQUIRED = 0x10000000;
inline constexpr uint64_t HF_OPT_ARG = 0x20000000;
inline constexpr uint64_t HF_OPT_OPTIONAL_ARG = 0x40000000;

// Value kinds, each with HF_OPT_ARG.
inline constexpr uint64_t HF_OPT_STRING = HF_OPT_ARG | 0x00000001;
inline constexpr uint64_t HF_OPT_INT = HF_OPT_ARG | 0x00000002;
inline constexpr uint64_t HF_OPT_FLOAT = HF_OPT_ARG | 0x00000008;
inline constexpr uint64_t HF_OPT_BOOL = HF_OPT_ARG | 0x00000010;
inline constexpr uint64_t HF_OPT_LIST = HF_OPT_ARG | 0x00000040;
inline constexpr uint64_t HF_OPT_HASH = HF_OPT_ARG | 0x00000080;

inline constexpr uint64_t HF_OPT_KIND_MASK = 0x200003FF;

// The small parameter in bits 16-23: a switch's value, or an integer option's base (signed).
constexpr uint64_t HF_OPT_PARAM(unsigned value) { return static_cast<uint64_t>(value & 0xFFu) << 16; }
constexpr uint64_t HF_OPT_SWITCH_VALUE(unsigned value) { return HF_OPT_SWITCH | HF_OPT_PARAM(value); }
constexpr uint64_t HF_OPT_INT_BASE(unsigned base) { return HF_OPT_INT | HF_OPT_PARAM(base); }

struct hf_opt {
    char *long_name;    // the long word; a heading's text
    char short_name;    // 0 for a heading
    char *description;  // may be NULL
    uint64_t flags;
    uint32_t offset;    // of the destination field in the caller's record
};

struct hf_opts {
    hf_nullterm_list<hf_opt> options;   // in declaration order, headings included
    size_t count;                       // records in `options`
    hf_nullterm_list<char> usage_lines;  // when set, printed instead of the generated listing
    FILE *err;                          // parse errors and the usage after them
    FILE *out;                          // the usage asked for by the help option
    char *extra_args;                   // words at the end of the synopsis line, or NULL
};

// A new empty table; NULL streams mean stdout (`out`) and stderr (`err`). NULL on no memory.
hf_opts *hf_opts_create(FILE *out, FILE *err);
// Frees the table with every record and string in it. NULL is allowed.
void hf_opts_destroy(hf_opts *opts);

// Appends an option; the usage lists options in the order they were added. False (logged) for a
// missing word or letter, a letter or (case-insensitively) a word already in the table, or
// HF_OPT_REQUIRED together with HF_OPT_SWITCH.
bool __hf_opts_add(hf_opts *opts, const char *long_name, char short_name,
                   const char *description, uint64_t flags, uint32_t offset);
// __hf_opts_add with the offset of `member` in the record type `type`.
#define hf_opts_add(opts, long_name, short_name, description, flags, type, member)               \
    __hf_opts_add((opts), (long_name), (short_name), (description), (flags),                     \
                  static_cast<uint32_t>(offsetof(type, member)))

// Appends a heading line to the listing (printed as it stands, with a newline).
bool hf_opts_add_heading(hf_opts *opts, const char *text);
// Appends a word to the end of the synopsis line (a blank between words).
bool hf_opts_add_extra_arg(hf_opts *opts, const char *word);
// Replaces the generated listing by copies of `lines` (NULL-terminated; printed without added
// newlines). On failure the old lines stay.
bool hf_opts_set_usage(hf_opts *opts, const char *const *lines);
// The same with the lines as arguments, ended by NULL.
bool hf_opts_set_usage_ex(hf_opts *opts, ...);

// Prints the synopsis "Usage: <program> ..." and the listing to `f`.
void hf_opts_usage(const hf_opts *opts, const char *program, FILE *f);

// Parses argv into `record`. True when the options were accepted; false for an error (printed
// to `err`), the help option (usage printed to `out`) or a missing required option. `rest`
// (may be NULL) receives the NULL-terminated remainder of argv after the options: getopt moves
// the non-option arguments there.
bool hf_opts_getopt_ex(hf_opts *opts, void *record, char ***rest, int argc, char **argv);
