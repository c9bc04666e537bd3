/*
 * Parses a command line with getopt_long into a caller's record, driven by a list of option
 * records that carry a letter, a long word, flags and the byte offset of the destination. Options
 * are registered first; a parse then turns the list into getopt tables, finds the record for the
 * letter getopt_long returns, and lets the option's kind decide how the argument is converted and
 * stored. Two maps live for one parse: the required options not yet seen, and the switch already
 * chosen for each offset. The same list yields the usage text, printed for help and for several of
 * the errors.
 */
#include "library/hf_opt.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_hashmap.h"
#include "library/hf_stringutils.h"

namespace {

// Lets the maps of one parse be released on every early return.
struct map_deleter {
    void operator()(hf_hashmap *map) const { hf_map_destroy(map); }
};
using unique_map = std::unique_ptr<hf_hashmap, map_deleter>;

// Takes void * so that it can serve as the free function of hf_lstdestroy. Records come from
// calloc, so one that is only partly filled has NULL strings and can be released here too.
void free_opt(void *p) {
    auto *opt = static_cast<hf_opt *>(p);
    if (opt == nullptr) return;
    free(opt->long_name);
    free(opt->description);
    free(opt);
}

bool has(const hf_opt *opt, uint64_t bit) { return (opt->flags & bit) != 0; }
bool takes_arg(const hf_opt *opt) { return has(opt, HF_OPT_ARG) || has(opt, HF_OPT_OPTIONAL_ARG); }
// The small parameter of bits 16-23.
uint8_t param(const hf_opt *opt) { return static_cast<uint8_t>((opt->flags >> 16) & 0xFF); }

// The destination field, accessed bytewise: the record's layout is the caller's.
char *field(void *record, const hf_opt *opt) { return static_cast<char *>(record) + opt->offset; }
// Copies the field out with memcpy, so the offset needs no particular alignment. T must have the
// size of the caller's field, since nothing here can check it.
template <typename T>
T load(void *record, const hf_opt *opt) {
    T value;
    memcpy(&value, field(record, opt), sizeof value);
    return value;
}
// Writes exactly sizeof(T) bytes, so the type of `value` decides how much of the record changes: a
// uint8_t touches one byte, an int32_t four. Callers cast where the deduced type would be wrong.
template <typename T>
void store(void *record, const hf_opt *opt, T value) {
    memcpy(field(record, opt), &value, sizeof value);
}

// The getopt tables of one parse.
struct getopt_tables {
    // The names in the entries point at the long words of the hf_opt records, so the tables are
    // valid only while the option list keeps those records.
    std::vector<struct option> longopts;
    std::string shortopts;
};

// Fills both tables from the list in registration order. Letters and long words must be unique;
// headings and records without a letter are left out, so a list of nothing but headings fails at
// the end.
bool build_optstruct(const hf_opts *opts, getopt_tables *tables) {
    if (opts->count == 0) {
        HF_LOG_ERROR("No options available to build opts struct");
        return false;
    }
    // `count` includes headings, so this is always enough room. The entries left zeroed behind the
    // last option form the terminator that getopt_long needs.
    tables->longopts.assign(opts->count + 1, option{});
    unique_map seen(hf_map_create(0, 0));
    if (!seen) {
        HF_REPORT_ENOMEM();
        return false;
    }
    size_t next = 0;
    for (hf_opt **slot = opts->options; slot != nullptr && *slot != nullptr; ++slot) {
        const hf_opt *opt = *slot;
        if (opt->long_name == nullptr || opt->short_name == 0 || has(opt, HF_OPT_HEADING)) continue;
        if (hf_map_fetch(seen.get(), opt->long_name, nullptr)) {
            HF_LOG_ERROR("Option: [-%c, --%s] long word already used!", opt->short_name,
                         opt->long_name);
            return false;
        }
        if (tables->shortopts.find(opt->short_name) != std::string::npos) {
            HF_LOG_ERROR("Option: [-%c, --%s] short letter already used!", opt->short_name,
                         opt->long_name);
            return false;
        }
        // Only the presence of the key matters, so no value is stored with it.
        if (!hf_map_store_ex(seen.get(), opt->long_name, nullptr, 0, false, nullptr)) {
            HF_LOG_ERROR("Failed to store long word in option cache");
            return false;
        }
        struct option &entry = tables->longopts[next++];
        entry.name = opt->long_name;
        entry.flag = nullptr;
        // With `flag` NULL, getopt_long returns `val`, so "-x" and its long word both come back as
        // the same letter. The cast keeps letters above 127 from turning negative, and
        // find_by_letter compares in the same way.
        entry.val = static_cast<unsigned char>(opt->short_name);
        // These are getopt's codes: 1 for a required argument, 2 for an optional one, 0 for none.
        // They must agree with the ":" and "::" added to the short string below. An optional
        // argument is recognised only when attached, as in "-xVALUE" or "--word=VALUE".
        entry.has_arg = has(opt, HF_OPT_ARG) ? 1 : has(opt, HF_OPT_OPTIONAL_ARG) ? 2 : 0;
        tables->shortopts += opt->short_name;
        if (has(opt, HF_OPT_ARG)) {
            tables->shortopts += ':';
        } else if (has(opt, HF_OPT_OPTIONAL_ARG)) {
            tables->shortopts += "::";
        }
    }
    if (tables->shortopts.empty()) {
        HF_LOG_ERROR("Failed to build optstring");
        return false;
    }
    return true;
}

// The option line of the listing, without its description: "\t -x, --word <arg>".
std::string option_line(const hf_opt *opt) {
    std::string line = "\t -";
    line += opt->short_name;
    line += ", --";
    line += opt->long_name;
    if (takes_arg(opt)) line += " <arg>";
    return line;
}

// `description` with every "\n" replaced by `indent`, so that continuation lines start under the
// first one.
std::string fold_usage_line(const char *description, const std::string &indent) {
    std::string folded;
    for (const char *p = description; *p != '\0'; ++p) {
        if (*p == '\n') {
            folded += indent;
        } else {
            folded += *p;
        }
    }
    return folded;
}

// The listing, one line per record; false when there is nothing to list. Descriptions start at
// one column: after the longest option line and four blanks.
bool build_usage(const hf_opts *opts, std::vector<std::string> *lines) {
    // A non-empty count with a list means that the loops below can walk to the terminator without
    // testing for NULL first.
    if (opts->count == 0 || opts->options == nullptr) return false;
    size_t width = 0;
    for (hf_opt **slot = opts->options; *slot != nullptr; ++slot) {
        if (!has(*slot, HF_OPT_HEADING)) width = std::max(width, option_line(*slot).size());
    }
    // The leading tab counts as one character of an option line, so a continuation line is a tab
    // plus width + 3 blanks, which is width + 4 characters, the column where the first description
    // line starts.
    const std::string indent = "\n\t" + std::string(width + 3, ' ');
    for (hf_opt **slot = opts->options; *slot != nullptr; ++slot) {
        const hf_opt *opt = *slot;
        if (has(opt, HF_OPT_HEADING)) {
            lines->push_back(std::string(opt->long_name) + "\n");
            continue;
        }
        std::string line = option_line(opt);
        // With a width of 20, the 15 characters of "\t -v, --verbose" get 20 - 15 + 4 = 9 blanks,
        // so the description starts after 24 characters. `width` is the maximum over all option
        // lines, so the subtraction cannot wrap.
        line.append(width - line.size() + 4, ' ');
        if (opt->description != nullptr) line += fold_usage_line(opt->description, indent);
        if (has(opt, HF_OPT_REQUIRED)) line += " (REQUIRED)";
        lines->push_back(line + "\n");
    }
    return true;
}

// Maps a getopt_long result back to its record. Headings are skipped, as they have no letter of
// their own.
hf_opt *find_by_letter(const hf_opts *opts, int letter) {
    for (hf_opt **slot = opts->options; slot != nullptr && *slot != nullptr; ++slot) {
        if (!has(*slot, HF_OPT_HEADING) && static_cast<unsigned char>((*slot)->short_name) == letter) {
            return *slot;
        }
    }
    return nullptr;
}

// `next` goes on with the following option, even when this one stored nothing; `fail` ends the
// whole parse with false.
enum class step { next, fail };

// Replaces the string in the field with a heap copy of the argument. The old value is freed, so
// the field must hold NULL or a malloc'd string before the parse; when an option is repeated, the
// last value wins.
step store_string(hf_opts *opts, void *record, const hf_opt *opt, const char *arg) {
    if (arg == nullptr) {
        fprintf(opts->err, "Missing argument\n");
        return step::next;
    }
    if (has(opt, HF_OPT_NOT_EMPTY) && *arg == '\0') {
        fprintf(opts->err, "Argument to -%c, --%s cannot be empty string\n", opt->short_name,
                opt->long_name);
        return step::fail;
    }
    char *copy = strdup(arg);
    if (copy == nullptr) {
        HF_REPORT_ENOMEM();
        return step::fail;
    }
    // The case change works on the copy, so argv keeps its text. With both flags set the upper
    // case wins, as it is applied last.
    if (has(opt, HF_OPT_LOWER)) hf_lower(copy);
    if (has(opt, HF_OPT_UPPER)) hf_upper(copy);
    free(load<char *>(record, opt));
    store(record, opt, copy);
    return step::next;
}

// Converts the argument with strtol and stores it as 32 bits. The parameter bits of the flags give
// the number base, and 0 means 10: with a parameter of 8, "17" is stored as 15.
step store_int(hf_opts *opts, void *record, const hf_opt *opt, const char *program,
               const char *arg) {
    const int base = static_cast<int8_t>(param(opt)) != 0 ? static_cast<int8_t>(param(opt)) : 10;
    char *end = nullptr;
    // strtol sets errno only on failure, so an old ERANGE left in it would make a good number look
    // out of range.
    errno = 0;
    const long value = strtol(arg, &end, base);
    // ERANGE catches what does not fit a long; the comparisons catch what fits a 64-bit long but
    // not the field, such as 3000000000 against the limit of 2147483647.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        // A value that does not fit is refused, never stored cut short.
        hf_opts_usage(opts, program, opts->err);
        fprintf(opts->err, "\nArgument to -%c, --%s is out of range: %s\n", opt->short_name,
                opt->long_name, arg);
        return step::fail;
    }
    store(record, opt, static_cast<int32_t>(value));
    if (end == nullptr || *end != '\0') {
        HF_LOG_ERROR("Failed to parse argument [%s] into base %u number", arg,
                     static_cast<unsigned>(base));
        return step::fail;
    }
    return step::next;
}

// Appends a heap copy of the argument to the array in the field, so repeated options collect in
// command-line order. The field must start as NULL or as a heap array that realloc may move.
step store_list(hf_opts *opts, void *record, const hf_opt *opt, const char *arg) {
    if (arg == nullptr) {
        fprintf(opts->err, "Missing argument to -%c, --%s\n", opt->short_name, opt->long_name);
        return step::next;
    }
    hf_unique_malloc<char> copy(strdup(arg));
    if (!copy) {
        HF_REPORT_ENOMEM();
        return step::fail;
    }
    auto list = load<hf_nullterm_list<char>>(record, opt);
    if (hf_lstcat(&list, copy.get()) == nullptr) return step::fail;
    // The array owns the string from here on. Releasing it before the append had succeeded would
    // leak it on failure.
    copy.release();
    // The append may have moved the block, so the field has to be given the new address.
    store(record, opt, list);
    return step::next;
}

// Adds one "key=value" argument to the map in the field. The map is created on first use, so the
// field must start as NULL or as a valid map.
step store_hash(hf_opts *opts, void *record, const hf_opt *opt, const char *arg) {
    if (arg == nullptr) {
        fprintf(opts->err, "Missing argument to -%c, --%s\n", opt->short_name, opt->long_name);
        return step::next;
    }
    hf_unique_malloc<char> copy(strdup(arg));
    if (!copy) {
        HF_REPORT_ENOMEM();
        return step::fail;
    }
    // The split is at the first '=', so "a=b=c" gives the key "a" and the value "b=c". An argument
    // without '=' ends the parse.
    char *equals = strchr(copy.get(), '=');
    if (equals == nullptr) {
        fprintf(opts->err, "Invalid argument: %s\n", copy.get());
        return step::fail;
    }
    *equals = '\0';
    const char *value = equals + 1;
    auto *map = load<hf_hashmap *>(record, opt);
    if (map == nullptr) {
        map = hf_map_create(0, 0);
        if (map == nullptr) {
            HF_LOG_ERROR("Failed to create hashmap for hf_opt hash arguments");
            return step::fail;
        }
        store(record, opt, map);
    }
    // Key and value both lie in `copy`, which is freed on return. The length includes the
    // terminator: 4 for "b=c".
    if (!hf_map_store_ex(map, copy.get(), value, strlen(value) + 1, true, nullptr)) {
        HF_LOG_ERROR("Failed to store key/value in hashmap: [%s]", arg);
        hf_map_destroy(map);
        // The map has just been destroyed, so the field is cleared to keep the caller from using
        // or freeing it again.
        store(record, opt, static_cast<hf_hashmap *>(nullptr));
        return step::fail;
    }
    return step::next;
}

// Stores the option's parameter byte in a field shared by several switches. Switches with the same
// offset form one group, and a second switch of that group on the command line ends the parse,
// even when it is the same one again.
step store_switch(hf_opts *opts, void *record, const hf_opt *opt, hf_hashmap *channels,
                  const char *program) {
    char key[16];
    // The offset in decimal is the group's key, written just as hf_opts_getopt_ex writes it. A
    // 32-bit offset has at most 10 digits, so 16 bytes are enough.
    snprintf(key, sizeof key, "%u", opt->offset);
    void *earlier = nullptr;
    // hf_opts_getopt_ex enters every group with a NULL value, so a key alone does not mean that a
    // switch was given; only a stored long word does.
    if (hf_map_fetch(channels, key, &earlier) && earlier != nullptr) {
        hf_opts_usage(opts, program, opts->err);
        fprintf(opts->err, "\nCannot specify both switch arguments --%s and --%s\n",
                static_cast<const char *>(earlier), opt->long_name);
        return step::fail;
    }
    if (!hf_map_update_ex(channels, key, opt->long_name, strlen(opt->long_name) + 1, true,
                          nullptr)) {
        HF_LOG_ERROR("Failed to update switch channel map with key [%s]", key);
        return step::fail;
    }
    store(record, opt, param(opt));
    return step::next;
}

// Acts on one occurrence of `opt` by its kind.
step apply(hf_opts *opts, void *record, const hf_opt *opt, const char *arg, hf_hashmap *channels,
           const char *program, bool *help) {
    switch (opt->flags & HF_OPT_KIND_MASK) {
    case HF_OPT_COUNTER: {
        const int32_t count = load<int32_t>(record, opt);
        // The counter stops at INT32_MAX, because adding one more would be signed overflow.
        if (count < INT32_MAX) store(record, opt, count + 1);
        return step::next;
    }
    case HF_OPT_SET:
        store(record, opt, static_cast<uint8_t>(1));
        return step::next;
    // Only notes the request. The usage text is printed after the last option, so a bad option
    // later on the line still ends the parse with its own error.
    case HF_OPT_HELP:
        *help = true;
        return step::next;
    case HF_OPT_SWITCH:
        return store_switch(opts, record, opt, channels, program);
    case HF_OPT_STRING:
        return store_string(opts, record, opt, arg);
    case HF_OPT_INT:
        return arg == nullptr ? step::next : store_int(opts, record, opt, program, arg);
    case HF_OPT_FLOAT:
        if (arg != nullptr) store(record, opt, strtof(arg, nullptr));
        return step::next;
    case HF_OPT_BOOL:
        if (arg != nullptr) store(record, opt, static_cast<uint8_t>(strtol(arg, nullptr, 10) != 0));
        return step::next;
    case HF_OPT_LIST:
        return store_list(opts, record, opt, arg);
    case HF_OPT_HASH:
        return store_hash(opts, record, opt, arg);
    default:
        hf_opts_usage(opts, program, opts->err);
        fprintf(opts->err, "Unknown flags: %lu\n", static_cast<unsigned long>(opt->flags));
        return step::next;
    }
}

// Takes over `opt`: the list owns it on success and it is freed on failure, so callers must not
// touch it afterwards. `count` grows only after the append, which keeps it equal to the length of
// the list.
bool add_record(hf_opts *opts, hf_opt *opt) {
    if (hf_lstcat(&opts->options, opt) == nullptr) {
        HF_LOG_ERROR("Failed to add option to options list");
        free_opt(opt);
        return false;
    }
    ++opts->count;
    return true;
}

// Copies all lines into a new array before the old one is released, so a failure leaves the
// earlier usage lines in place. An empty `lines` sets the field to NULL, which brings back the
// generated listing.
bool copy_lines(hf_opts *opts, const std::vector<const char *> &lines) {
    hf_nullterm_list<char> copies = nullptr;
    for (const char *line : lines) {
        char *copy = strdup(line);
        if (copy == nullptr) {
            HF_REPORT_ENOMEM();
            hf_lstdestroy(&copies, free);
            return false;
        }
        if (hf_lstcat(&copies, copy) == nullptr) {
            free(copy);
            hf_lstdestroy(&copies, free);
            return false;
        }
    }
    hf_lstdestroy(&opts->usage_lines, free);
    opts->usage_lines = copies;
    return true;
}

}  // namespace

// A NULL stream selects stdout or stderr. The streams stay the caller's, and hf_opts_destroy does
// not close them.
hf_opts *hf_opts_create(FILE *out, FILE *err) {
    auto *opts = static_cast<hf_opts *>(calloc(1, sizeof(hf_opts)));
    if (opts == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    opts->out = out != nullptr ? out : stdout;
    opts->err = err != nullptr ? err : stderr;
    return opts;
}

// Frees the option records and usage texts but not the strings, lists and maps a parse has stored
// in the caller's record; those belong to the caller.
void hf_opts_destroy(hf_opts *opts) {
    if (opts == nullptr) return;
    hf_lstdestroy(&opts->options, free_opt);
    hf_lstdestroy(&opts->usage_lines, free);
    free(opts->extra_args);
    free(opts);
}

// Registers one option after checking it against the whole list, so that clashes show up when the
// option is added and not at the first parse. Both strings are copied.
bool __hf_opts_add(hf_opts *opts, const char *long_name, char short_name,
                   const char *description, uint64_t flags, uint32_t offset) {
    if (opts == nullptr || long_name == nullptr || *long_name == '\0' || short_name == 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Switches of one group share a field and exclude each other, so a required one would make the
    // rest of its group unusable.
    if ((flags & HF_OPT_REQUIRED) != 0 && (flags & HF_OPT_SWITCH) != 0) {
        HF_LOG_ERROR("Cannot pass HF_OPT_REQUIRED with HF_OPT_SWITCH!");
        return false;
    }
    for (hf_opt **slot = opts->options; slot != nullptr && *slot != nullptr; ++slot) {
        const hf_opt *old = *slot;
        if (old->short_name == short_name) {
            HF_LOG_ERROR("Cannot add option: [-%c, --%s] short letter already used in: [-%c, --%s]",
                         short_name, long_name, old->short_name, old->long_name);
            return false;
        }
        // Long words are compared without regard to case, so "Help" clashes with "help"; letters
        // are compared exactly, so 'v' and 'V' can both be used.
        if (strcasecmp(old->long_name, long_name) == 0) {
            HF_LOG_ERROR("Cannot add option: [-%c, --%s] long word already used in: [-%c, --%s]",
                         short_name, long_name, old->short_name, old->long_name);
            return false;
        }
    }
    auto *opt = static_cast<hf_opt *>(calloc(1, sizeof(hf_opt)));
    if (opt == nullptr) {
        HF_REPORT_ENOMEM();
        return false;
    }
    opt->long_name = strdup(long_name);
    opt->description = description != nullptr ? strdup(description) : nullptr;
    if (opt->long_name == nullptr || (description != nullptr && opt->description == nullptr)) {
        HF_REPORT_ENOMEM();
        free_opt(opt);
        return false;
    }
    opt->short_name = short_name;
    opt->flags = flags;
    opt->offset = offset;
    return add_record(opts, opt);
}

// A heading is a record in the same list, with its text in `long_name` and a letter of 0, so it
// appears in the listing at the place where it was added.
bool hf_opts_add_heading(hf_opts *opts, const char *text) {
    if (opts == nullptr || text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    auto *opt = static_cast<hf_opt *>(calloc(1, sizeof(hf_opt)));
    if (opt == nullptr || (opt->long_name = strdup(text)) == nullptr) {
        HF_REPORT_ENOMEM();
        free_opt(opt);
        return false;
    }
    opt->flags = HF_OPT_HEADING;
    return add_record(opts, opt);
}

bool hf_opts_add_extra_arg(hf_opts *opts, const char *word) {
    if (opts == nullptr || word == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The first word finds the field NULL and gets no blank before it; later words are separated
    // by one, so "SRC" and "DEST" print as "SRC DEST".
    if (opts->extra_args != nullptr && !hf_ccat(&opts->extra_args, ' ')) return false;
    return hf_strcat(&opts->extra_args, word);
}

// `lines` must end with a NULL pointer. The strings are copied and may be released after the call.
bool hf_opts_set_usage(hf_opts *opts, const char *const *lines) {
    if (opts == nullptr || lines == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    std::vector<const char *> all;
    for (const char *const *line = lines; *line != nullptr; ++line) all.push_back(*line);
    return copy_lines(opts, all);
}

// The arguments must be C strings followed by a null pointer of type const char *, which is what
// ends the reading of the argument list.
bool hf_opts_set_usage_ex(hf_opts *opts, ...) {
    if (opts == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    std::vector<const char *> all;
    va_list args;
    va_start(args, opts);
    for (const char *line = va_arg(args, const char *); line != nullptr;
         line = va_arg(args, const char *)) {
        all.push_back(line);
    }
    va_end(args);
    return copy_lines(opts, all);
}

// Prints the synopsis, with required options first and optional ones in brackets, then the extra
// words, then either the caller's own lines or the generated listing.
void hf_opts_usage(const hf_opts *opts, const char *program, FILE *f) {
    if (opts == nullptr || program == nullptr || f == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    fprintf(f, "Usage: %s ", program);
    for (hf_opt **slot = opts->options; slot != nullptr && *slot != nullptr; ++slot) {
        if (has(*slot, HF_OPT_REQUIRED)) {
            fprintf(f, "-%c%s ", (*slot)->short_name, takes_arg(*slot) ? " <arg>" : "");
        }
    }
    for (hf_opt **slot = opts->options; slot != nullptr && *slot != nullptr; ++slot) {
        if (!has(*slot, HF_OPT_REQUIRED) && !has(*slot, HF_OPT_HEADING)) {
            fprintf(f, "[-%c%s] ", (*slot)->short_name, takes_arg(*slot) ? " <arg>" : "");
        }
    }
    fprintf(f, "%s\n", opts->extra_args != nullptr ? opts->extra_args : "");
    if (opts->usage_lines != nullptr) {
        // The caller's lines replace the whole listing and are printed as they are, so they must
        // carry their own line ends.
        for (char **line = opts->usage_lines; *line != nullptr; ++line) fputs(*line, f);
        return;
    }
    std::vector<std::string> lines;
    if (!build_usage(opts, &lines)) {
        HF_LOG_ERROR("Failed to build usage message");
        return;
    }
    for (const std::string &line : lines) fputs(line.c_str(), f);
}

// Runs one parse: builds the tables, prepares the two maps, applies the options in the order
// getopt_long reports them, then handles help and missing options. False also stands for a help
// request, so the caller cannot tell it from an error by the result. Fields stored before a
// failure keep their new values.
bool hf_opts_getopt_ex(hf_opts *opts, void *record, char ***rest, int argc, char **argv) {
    if (opts == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    getopt_tables tables;
    if (!build_optstruct(opts, &tables)) {
        HF_LOG_ERROR("Failed to build options structure");
        return false;
    }
    // getopt_long keeps its position in global state; 0 makes glibc start afresh, so that a second
    // parse in the same process does not go on where the last one ended.
    optind = 0;
    const char *program = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";

    unique_map required(hf_map_create(0, 0));
    if (!required) {
        HF_LOG_ERROR("Failed to build rquired opts hash");
        return false;
    }
    unique_map channels(hf_map_create(0, 0));
    if (!channels) {
        HF_LOG_ERROR("Failed to build switch channels hash");
        return false;
    }
    for (hf_opt **slot = opts->options; slot != nullptr && *slot != nullptr; ++slot) {
        const hf_opt *opt = *slot;
        if (has(opt, HF_OPT_HEADING)) continue;
        // This map holds the required options still to be seen; whatever remains after the loop is
        // missing.
        if (has(opt, HF_OPT_REQUIRED) &&
            !hf_map_store_ex(required.get(), opt->long_name, opt, 0, false, nullptr)) {
            HF_LOG_ERROR("Failed to store required opt entry");
            return false;
        }
        if (has(opt, HF_OPT_SWITCH)) {
            char key[16];
            snprintf(key, sizeof key, "%u", opt->offset);
            // Several switches share one offset, so the group is entered only for the first of
            // them. The NULL value means that no switch has been chosen yet.
            if (!hf_map_fetch(channels.get(), key, nullptr) &&
                !hf_map_store_ex(channels.get(), key, nullptr, 0, false, nullptr)) {
                HF_LOG_ERROR("Failed to update switch channels hash");
                return false;
            }
        }
    }

    bool help = false;
    for (;;) {
        int index = 0;
        const int letter = getopt_long(argc, argv, tables.shortopts.c_str(),
                                       tables.longopts.data(), &index);
        if (letter == -1) break;
        // getopt_long returns '?' for an unknown or ambiguous option and for a missing argument,
        // so none of these reach the lookup below.
        if (letter == '?') {
            hf_opts_usage(opts, program, opts->err);
            return false;
        }
        const hf_opt *opt = find_by_letter(opts, letter);
        if (opt == nullptr) {
            hf_opts_usage(opts, program, opts->err);
            fprintf(opts->err, "\nUnknown option: %c\n", letter);
            return false;
        }
        if (has(opt, HF_OPT_ARG) && optarg == nullptr) {
            fprintf(opts->err, "No argument specified for -%c\n", opt->short_name);
            continue;
        }
        // The lookup comes first because a repeated option has already been taken out of the map,
        // and its second occurrence must not count as a failed removal.
        if (has(opt, HF_OPT_REQUIRED) && hf_map_fetch(required.get(), opt->long_name, nullptr) &&
            !hf_map_remove(required.get(), opt->long_name)) {
            HF_LOG_ERROR("Failed to remove required option");
            return false;
        }
        if (apply(opts, record, opt, optarg, channels.get(), program, &help) == step::fail) {
            return false;
        }
    }
    // Points into the caller's argv, with no copy made, at the first word left over by
    // getopt_long. It is set before the checks below, so it is valid for help and missing options
    // but untouched when an option fails.
    if (rest != nullptr) *rest = argv + optind;
    // Help is tested before the required options, so asking for it works without giving them.
    if (help) {
        hf_opts_usage(opts, program, opts->out);
        return false;
    }
    if (hf_map_count(required.get()) != 0) {
        hf_opts_usage(opts, program, opts->err);
        fprintf(opts->err, "\n");
        // Walks the option list and not the map, so that the missing options are named in the
        // order they were registered.
        for (hf_opt **slot = opts->options; *slot != nullptr; ++slot) {
            const hf_opt *opt = *slot;
            if (has(opt, HF_OPT_REQUIRED) && !has(opt, HF_OPT_HEADING) &&
                hf_map_fetch(required.get(), opt->long_name, nullptr)) {
                fprintf(opts->err, "Argument Missing: -%c, --%s%s\n", opt->short_name,
                        opt->long_name, has(opt, HF_OPT_ARG) ? " <arg>" : "");
            }
        }
        return false;
    }
    return true;
}
