// The block-list downloader's input files: the lists file (`/etc/quorvane/qbl/lists_to_update`,
// the block-map list numbers) and the mirrors file (`/etc/quorvane/qbl/mirror_info`, the address
// prefixes the archives are fetched from). The downloader and the server IP report read them
// with this one parser.
//
// Format, one entry a line (lines split by the one list reader, qv_list_reader.h): CR is ignored
// everywhere; a '#' starts a comment that runs to the end of its line (text before it on the
// line stays an entry); a line of more than 1024 characters is cut into entries of 1024 (the last
// one shorter); each entry is trimmed of blanks and TABs, and an entry that is then empty (an
// empty, blank or comment-only line) is skipped.
//
// Untrusted input: the files are edited by hand and shipped by the maker. Entries are only text
// here; whoever turns a list number into a file name or a mirror into a curl argument checks it.
//
// Ownership: the entries are heap strings appended to the caller's hf_list (size = length + 1),
// released with hf_destroy_list(&list, free). Nothing is logged: the caller reports a failure in
// its own words.
#pragma once

#include <cstddef>

struct hf_list;

// The downloader's input files, below the installation root.
inline constexpr char QBL_LISTS_FILE[] = "/etc/quorvane/qbl/lists_to_update";
inline constexpr char QBL_MIRRORS_FILE[] = "/etc/quorvane/qbl/mirror_info";
// The longest entry; longer lines are cut.
inline constexpr size_t QBL_ENTRY_MAX = 1024;

// Appends the entries of the file at `path` to *entries, in file order. 0 when the file was read
// (also when it holds no entry); ENOENT when `path` is not an existing regular file; otherwise the
// errno of the failed open or read (ENOMEM when an entry cannot be stored). Entries appended
// before a failure stay in the list.
int qbl_read_entries(const char *path, hf_list **entries);
