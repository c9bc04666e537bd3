// The GeoIP tool's work: its prerequisites, its command line, the update of the country database
// through the definitions updater with a test of the installed file, and the country look-up it
// prints for the control panel. Beside them, the tool's download functions for the database
// archive (MD5 of a file, conditional download, archive listing and extraction, removal of an
// extracted directory), which the program itself does not call.
//
// The installed database (`/etc/quorvane/db/GeoLite2-Country.mmdb`) is read by the engine at
// every look-up. An update that installs a database failing its test puts the previous one back
// by one rename, so the engine never keeps a database that cannot tell a country.
//
// Untrusted input: the command line (the address is checked), the database file (read through
// the engine's country look-up), the output of md5sum and tar (bounded, checked), downloads and
// archives (what curl and tar write is bounded in size; archives are extracted by tar into a
// given directory; the top directory named by a listing must be one plain path component).
// Programs run from argument vectors with absolute paths.
//
// Failures are logged once where they happen (error lines) and reported through the results.
#pragma once

#include <cstdint>
#include <string>

// Fixed paths, below the installation root.
inline constexpr char GEOIP_DB_DIR[] = "/etc/quorvane/db/";
inline constexpr char GEOIP_ARCHIVE[] = "/etc/quorvane/db/GeoLite2-Country.tar.gz";
inline constexpr char GEOIP_EXTRACT_DIR[] = "/etc/quorvane/db/GeoLite2-Country";
inline constexpr char GEOIP_EXTRACTED_DB[] =
    "/etc/quorvane/db/GeoLite2-Country/GeoLite2-Country.mmdb";
inline constexpr char GEOIP_DEFINITIONS_REFRESH[] = "/usr/share/quorvane/bin/definitions_refresh";
inline constexpr char GEOIP_CURL[] = "/usr/bin/curl";
inline constexpr char GEOIP_TAR[] = "/bin/tar";
inline constexpr char GEOIP_MD5SUM[] = "/usr/bin/md5sum";
// Where the database archive is published.
inline constexpr char GEOIP_DOWNLOAD_URL[] =
    "https://geolite.maxmind.com/download/geoip/database/GeoLite2-Country.tar.gz";
// The address whose country tells that a database works, and that country.
inline constexpr char GEOIP_PROBE_ADDRESS[] = "8.8.8.8";
inline constexpr char GEOIP_PROBE_COUNTRY[] = "US";

// The transfer bounds of download_url, in seconds.
inline constexpr int GEOIP_CONNECT_TIMEOUT = 15;
inline constexpr int GEOIP_MAX_TIME = 15;

struct geoip_settings {
    std::string download_url;
    std::string archive;
    std::string extract_dir;
    std::string extracted_db;
    std::string installed_db;
};

struct geoip_options {
    uint8_t update;     // -u
    char *ip_address;   // -i, or NULL
};

// The settings with the fixed paths below the installation root.
geoip_settings geoip_default_settings();

// Looks up the service account, becomes it for good when the process holds root (also root kept
// behind the account as the real user), and checks the programs and the database directory.
// False after logging the reason.
bool __check_prerequisites();

// Reads the command line into `options` (zero-filled by the caller). False, after the parser's
// own output and the reason, when there is no argument, the parse fails (the help option too) or
// the address is no IPv4 or IPv6 address.
bool parse_geoip_options(int argc, char **argv, geoip_options *options);

// Installs the current database through the definitions updater and tests it; a database that
// fails the test is replaced by the one installed before, when there was one.
bool __fetch_update(const geoip_settings &settings);

// True when the database at `path` is a regular file that places GEOIP_PROBE_ADDRESS in
// GEOIP_PROBE_COUNTRY.
bool validate_mmdb(const char *path);

// Prints the country code of `ip` from the database at `database` ("%s", no newline).
bool print_country_code(const char *database, const char *ip);

// The MD5 of a regular file as md5sum prints it; "" on failure.
std::string get_md5sum(const char *path);

// Downloads `url` to `path` when the server's copy is newer than the file: 0 on failure, 2 when
// the file's MD5 did not change, 1 when the file is new or changed. The download is staged
// beside the file, limited to the country database's size limit (qv_download.h), and renamed
// over it once whole and different; a failed one leaves the file as it was and nothing else.
int download_url(const char *url, const char *path);

// GEOIP_DB_DIR (below the installation root) followed by the first path component of the
// archive's listing; "" on failure.
std::string get_extracted_directory_path(const char *archive);

// Extracts `archive` into `directory`; when tar fails, the archive is deleted. Before anything is
// written, the archive's listing must show entries that unpack to no more than the country
// database's size limit (qv_download.h) together, a listing of a handful of entries; tar then
// writes every file within that limit too. An archive that passes it is deleted like a damaged
// one.
bool extract_archive(const char *archive, const char *directory);

// Deletes the files of a directory and then the directory; a subdirectory is refused.
bool remove_directory(const char *path);
