// The definitions updater's work: its command line, the form it posts to the update mirrors, the
// mirror list, and the download loop that installs one definition file: a compiled PTR-pattern
// file (compressed or not), the known sender forgery definitions or the GeoIP country database.
//
// A mirror answers the form with the new file (200), with "no update" (400), or with anything
// else, which costs that mirror. What curl writes of an answer, and what bzip2 unpacks from a
// compressed pattern file, is limited to the size limit of the type (qv_download.h): more costs
// that mirror too. A new file is checked before it is installed and installed by
// one rename of a complete file in the target's directory, so the engine, which opens these files
// at every use without a lock, finds the old file or the new one and never none: a compressed
// pattern file is decompressed in a private directory beside the target, checked as a compiled
// pattern file, and moved into place; then the archive itself follows. Whatever fails, the
// installed files stay as they were.
//
// Untrusted input: the command line, the mirrors file (a mirror becomes curl's last argument and
// may not begin with '-') and every byte a mirror sends (status line, headers, body).
//
// The options record is owned by the caller (std::unique_ptr). Failures are logged once where
// they happen; some are also printed, as the texts below say.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Definition types: the code is what the form sends.
enum definition_type : uint8_t {
    DUL = 0,
    NONDUL = 1,
    KSF = 2,
    DULC = 3,
    NONDULC = 4,
    EXEMPT = 5,
    EXEMPTC = 6,
    CONFIRMED_DYNA = 7,
    CONFIRMED_DYNAC = 8,
    GEOIP = 9,
};

// Fixed paths, below the installation root.
inline constexpr char DEFINITIONS_MIRRORS_FILE[] = "/etc/quorvane/dynaregex/mirrors";
inline constexpr char DEFINITIONS_CURL[] = "/usr/bin/curl";
inline constexpr char DEFINITIONS_BZIP2[] = "/bin/bzip2";

// What curl calls itself towards the mirrors.
inline constexpr char DEFINITIONS_USER_AGENT[] = "Quorvane Updater/2.2.3-1";
// At most this many mirrors of the rotated list are tried.
inline constexpr size_t DEFINITIONS_MAX_MIRRORS = 20;

struct update_options {
    uint8_t debug = 0;   // -d: the option checks are skipped
    uint8_t type = DUL;  // -t
    std::string file;    // -f: the file to update ("" when not given)
    std::string product; // -p: the requesting application, stored only
};

// The type of a name (letter case ignored); false for an unknown name.
bool definition_type_from_name(const char *name, uint8_t *type);
// True for the types whose file arrives compressed and is decompressed beside itself.
bool definition_type_compressed(uint8_t type);

// The largest file a download of the type, or its decompression, may write (qv_download.h): that
// of the forgery definitions, of the country database, or of a compiled-pattern file.
off_t definition_type_max_size(uint8_t type);

// Prints the usage on standard output ("refresh_regex_files" stands for a missing name).
void print_usage(const char *program);

// Builds the options record from the command line; NULL when there are no arguments at all. The
// help option, an unknown option, an unknown type ("Unknown type %s\n") and an option without its
// argument print the usage and end the process with 1.
std::unique_ptr<update_options> handle_args(int argc, char **argv);

// Checks the record: the file must be given, and a new file must be creatable beside it (probed
// with a unique, exclusively created name that is removed again). Debug mode skips the checks.
bool valid_options(const update_options *options);

// The mirror URLs of the mirrors file, rotated to start at a random index other than the first
// when there are at least two (so the file's first mirror is never tried first).
std::vector<std::string> randomized_mirror_list();

// The form: "c=<type>", then "&t=<modification time>" when the file exists as a regular file.
std::string __generate_post(const update_options &options);

// Runs bzip2 to decompress `path` beside itself, keeping it, with the compiled-pattern file's
// size limit on what it writes; false when bzip2 fails or passes the limit.
bool __decompress_regex(const char *path);

// The name bzip2 gives the decompressed form of `path`: without a final ".bz2", else with
// ".out" added.
std::string decompressed_path(const std::string &path);

// Tries the mirrors one after the other until one installs the file or says there is no update.
bool download_update(const update_options &options);

// A log sink for the console: debug lines on standard error (only with VERBOSEDEBUG set), error
// lines on standard error, the others on standard output, each cut at 255 characters.
void definitions_console_log(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
