// The block-list downloader's work: its command line, the check of its environment, the reading
// of its lists and mirrors files, and for each block list the download of the compressed map
// from the first mirror that delivers it, the archive test, and the installation of the new map
// when its content changed or the live map is missing.
//
// Files, for the output directory D and its incoming directory I (D with "incoming" appended):
//   I/<list>.bz2  the archive (with unpacking; without it D/<list>.bz2): kept between runs as the
//                 time reference of conditional web downloads and as the checksum baseline
//   I/<list>      the decompressed map, checked whole, then renamed over the live map
//   D<list>       the live map that the daemon and the check tools read without a lock
// A live map is only ever replaced by one rename of a complete, checked map: readers find the
// old map or the new one, never none. A failed download, a damaged archive or a damaged map
// costs that mirror or that list; the live map stays as it was. What curl writes of an archive
// and what bzip2 unpacks from it is limited to the block map's size limit (qv_download.h); an
// archive or a map that would pass it is such a failed download or damaged archive.
//
// Untrusted input: the lists and mirrors files (list names become file names and must be all
// digits; a mirror becomes part of one curl argument and may not begin with '-'), the downloaded
// archives (tested with bzip2) and the maps in them (validated before they are installed).
// Outside programs run from argument vectors with absolute paths, never through a shell.
//
// Failures are logged once where they happen (error lines; a few are also printed as the
// command-line texts below say) and reported through the results.
#pragma once

#include <string>

struct hf_list;

// Where the outside programs are, below the installation root.
inline constexpr char QBL_CURL[] = "/usr/bin/curl";
inline constexpr char QBL_BZIP2[] = "/bin/bzip2";
inline constexpr char QBL_MD5SUM[] = "/usr/bin/md5sum";
inline constexpr char QBL_NICE[] = "/usr/bin/nice";

// The retired list whose files every run removes.
inline constexpr char QBL_RETIRED_LIST[] = "13";

// Mirror kinds by the address's scheme.
inline constexpr int QBL_MIRROR_WEB = 0;
inline constexpr int QBL_MIRROR_FTP = 1;
inline constexpr int QBL_MIRROR_FILE = 2;

struct qbl_options {
    std::string lists_file;    // -f
    std::string mirrors_file;  // -m
    std::string output_dir;    // the argument after the options, used as given; "" when missing
    std::string incoming_dir;  // output_dir + "incoming"
    bool unpack = false;       // -u
};

// Reads the command line into `options` (the files default to QBL_LISTS_FILE and
// QBL_MIRRORS_FILE below the installation root). False when the usage must be shown: an unknown
// option ("Unrecognized option: -%c\n" on standard error), an option without its argument, or no
// output directory.
bool handle_arguments(int argc, char **argv, qbl_options *options);

// Checks the output and incoming directories and the outside programs (printing the reason of a
// refusal), then opens syslog as "quorvane" and makes it the log sink.
bool valid_options(const qbl_options &options);

// Appends the entries of a lists or mirrors file to *list. False, with an error line and a
// message on standard error, when the file is missing or cannot be read.
bool __read_list_file(const char *path, hf_list **list);

// Downloads, tests and (with unpacking) installs every list from the first mirror that delivers
// it. 1 for an empty mirrors or lists list, or when memory runs out; 0 otherwise, whatever the
// downloads gave.
int processQbl(const qbl_options &options, hf_list *mirrors, hf_list *lists);

// Fetches the archive of `list` from `mirror` with curl into the archive path. A failed transfer
// also removes the archive that was there.
bool fetch_file(const qbl_options &options, const char *mirror, const char *list);

// Tests the archive at `path` with bzip2; a damaged one is removed. On success *checksum becomes
// the file's MD5. False without a message for a path that is not a regular file.
bool test_bzip_integrity(std::string *checksum, const char *path);

// Replaces *checksum by the MD5 of the file at `path` as md5sum prints it; left unchanged when
// md5sum fails.
bool get_md5(std::string *checksum, const char *path);

// Decompresses `archive` beside itself (its name without the final ".bz2"), checks the map and
// renames it over `target`. On failure the decompressed file is removed and `target` is left as
// it was.
bool bunzip(const char *archive, const char *target);

// QBL_MIRROR_WEB for "http://" and every other beginning, QBL_MIRROR_FTP for "ftp://",
// QBL_MIRROR_FILE for "file://" (letter case ignored); -1 for an absent or empty address.
int __mirror_type(const char *url);
