// Block-map files: is an IPv4 address on a downloaded block list?
//
// Each list is one binary file in "/var/cache/qbl/", named by the list's number. The file is a
// three-level radix table over the octets o1.o2.o3.o4 of an address, without header: 256
// little-endian u32 entries for the /8 networks at offset 0; an entry is 0 (nothing listed
// below), 0xFFFFFFFF (everything below listed) or the file offset of the next level. Level 2 is
// a table of 256 such entries for the /16 networks; level 3 is an 8192-byte bitmap of the /16,
// 32 bytes per third octet, the bit of o4 being 0x80 >> (o4 % 8) of byte o4 / 8.
//
// The files come from outside (the block-list downloader writes them) and may be damaged,
// short, or half-written while a download replaces them. A table offset is used only when the
// whole table or bitmap lies inside the file; a read past the end answers "not listed". No map
// is loaded: a lookup opens the file, reads its size and at most two 4-byte entries and one
// byte, and closes it. Readers take no lock.
//
// Failures are error lines ("corrupt QBL file", bad arguments with the text for EINVAL) and
// answer "not listed".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct hf_list;

// The directory of the block maps, below the installation root.
inline constexpr char QBL_MAP_DIR[] = "/var/cache/qbl/";

// True when n is below 8 and the bit 0x80 >> n of `byte` is set.
bool __bitIsSet(uint8_t byte, unsigned n);
// Reads exactly `length` bytes at the absolute `offset`; false on a short or failed read.
bool __readBytes(int fd, off_t offset, void *buffer, size_t length);
// True when `address` (IPv4, network byte order) is listed in the open map file.
bool lookupMap(int fd, uint32_t address);
// True when `address` is listed in the map file at `path`; a path that is no regular file is
// not listed.
bool lookupMapFile(const char *path, uint32_t address);
// True when the file at `path` is a whole block map: a regular file of at least the first
// table's 1024 bytes, every level-1 entry 0, 0xFFFFFFFF or the offset of a table inside the file,
// and every entry of those tables 0, 0xFFFFFFFF or the offset of a bitmap inside the file. Used
// before a downloaded map replaces a live one; a refusal is an error line "corrupt QBL file [%s]".
bool validMapFile(const char *path);
// True when the map of at least one list name in `dir` holds the IP text. With `hits`, a copy of
// each name that holds it is appended to *hits in the order of the names (the caller frees the
// list with free as the free function). List names become file names: only names of digits are
// looked up; any other non-empty name is skipped with an error line.
bool lookupMaps(const char *dir, hf_list *names, const char *ip, hf_list **hits);
// The same, asking `listed` (lookupMapFile, or a caller's function that keeps its answers) for
// each map. The path it gets has one '/' between the directory and the name, whether or not the
// directory ends with one, so that a map has one spelling whoever asks for it.
using qbl_map_lookup = bool (*)(const char *path, uint32_t address);
bool lookupMaps(const char *dir, hf_list *names, const char *ip, hf_list **hits,
                qbl_map_lookup listed);
