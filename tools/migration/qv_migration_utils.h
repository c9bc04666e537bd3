// The steps of quorvane-migration: export of the administrator-level configuration into one
// compressed migration archive, and import of such an archive in place of the current files.
//
// Work directory W = /var/cache/quorvanepro/quorvane-migration/ (below the installation root),
// with pack/ and export/ (export/ holding the groups rejections/, settings/ and exemptions/).
// Archive W/quorvane_migration.bk.bz2: bzip2 of a directory archive of pack/, which holds
// "migration_payload.bk" (a directory archive of export/) and "migration_header.bk" ("%lu\n%s":
// the export time, a newline, the md5 digest of the payload as md5sum prints it).
//
// Identity: the program runs as root or as the service account "quorvane", which owns the
// configuration tree and the work directory. Root does only this much as root: for an import it
// opens the uploaded archive, one name at a time from "/" without following any link (the upload
// may lie below a hosting user's directory), takes it only as a regular file with one link, and
// once it is copied deletes exactly that file. Everything else happens as the service account for
// good (user, group and groups): an export gives root up at once; an import has a child that gave
// it up make the work directory and copy the upload there from the open descriptor, and then
// gives it up itself. So root never follows a name in, nor reads, what the service account can
// write; the programs run (qv_arcpack_wrapper, bzip2, md5sum) never hold root either.
//
// W and everything in it are private to the service account (directories 0700, files 0600, the
// exported archive too): they hold copies of the whole configuration.
//
// Files are installed by temporary file and rename, so readers see the old file or the whole new
// one and the old file's owner does not matter (settings made by hand as root are replaced): each
// becomes the service account's with mode 0644. Every file of an import is written beside its
// destination, and every destination checked, before the first is replaced; a destination that
// cannot be replaced (a directory, say) then changes nothing. A name of a table missing from the
// archive deletes the system file of that name.
//
// Untrusted input: the uploaded archive (its layers are unpacked by the archive tool, which
// refuses hostile entries; only names of the tables are installed), the output of md5sum (only
// its first word is used).
//
// Results: true on success; strings returned are new heap strings the caller frees. Every
// failure is logged once through the error log (which the program also shows on standard error).
#pragma once

#include <sys/types.h>

// The programs the steps run (below the installation root).
inline constexpr char MIGRATION_ARCPACK[] = "/usr/share/quorvane/bin/qv_arcpack_wrapper";
inline constexpr char MIGRATION_BZIP2[] = "/bin/bzip2";
inline constexpr char MIGRATION_MD5SUM[] = "/usr/bin/md5sum";

// One file that travels: its name in the archive's group and its path on the system.
struct migration_pair {
    const char *archive_name;
    const char *system_path;
};

// The six tables, each ended by an empty pair.
extern const migration_pair migration_rejections_first[];
extern const migration_pair migration_rejections_second[];
extern const migration_pair migration_settings_first[];
extern const migration_pair migration_settings_second[];
extern const migration_pair migration_exemptions_first[];
extern const migration_pair migration_exemptions_second[];

// Looks up the service account's user and group ids, kept for the whole run. False (logged)
// when the account does not exist.
bool migration_lookup_account();

bool handle_export();
// `path`: the uploaded archive, consumed once it is copied into the work directory, whatever
// becomes of the import then. A failed import removes what it staged (pack/ and export/), so W
// holds no more than the last export's archive.
bool handle_import(const char *path);
// Gives root up for good, then makes the work directories afresh and copies the six tables into
// them.
bool prepare_export();
bool export_files(const char *group_dir, const migration_pair *table);
// Installs one table: every file staged beside its destination first, then all renamed in.
bool import_files(const char *group_dir, const migration_pair *table);
// qv_arcpack_wrapper -p: packs `directory` into `archive`.
bool handle_pack(const char *archive, const char *directory);
// bzip2 of `file` into W/quorvane_migration.bk.bz2 (an earlier one is deleted first).
bool handle_compress(const char *file);
// bunzip2 of `file` (which ends in .bz2) beside it.
bool handle_decompress(const char *file);
// The md5 digest of `file` as md5sum prints it, or NULL.
char *get_md5sum(const char *file);
bool write_header_file(const char *path, const char *digest);
// The second line of the header file without its line end, or NULL.
char *get_header_md5_line(const char *path);
// True when the header's digest equals the payload's.
bool compare_md5sums(const char *header, const char *payload);
// Removes the directory `path` (which must lie below W) with everything in it, however deep;
// links inside are removed, never followed. The first failure ends it and is logged.
bool recurse_rmdir(const char *path);
// recurse_rmdir for a directory; a path that is not a directory counts as removed.
bool remove_subdir(const char *path);
