/*
 * Answers whether an IPv4 address is listed by walking a map file on disk with small positioned
 * reads, two table entries and one bitmap byte at the most. The lookups that take a descriptor or
 * a path both find out the file size first and then share one walk, which checks each stored
 * offset against that size before following it. The list-level lookup parses the IP text once and
 * asks a replaceable function about each named map. Validation applies the same bounds test to
 * both table levels ahead of use, so the two must agree on what an entry means. Nothing is kept
 * between calls.
 */
#include "blockmaps/lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_list.h"

namespace {

constexpr uint32_t kNothingListed = 0;
constexpr uint32_t kAllListed = 0xFFFFFFFFu;
constexpr uint64_t kTableSize = 1024;
constexpr uint64_t kBitmapSize = 8192;

uint32_t le32(const unsigned char *bytes) {
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
    // overflow a signed int. The bytes 00 04 00 00 give 1024.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool read_entry(int fd, uint64_t offset, uint32_t *entry) {
    unsigned char bytes[4];
    if (!__readBytes(fd, static_cast<off_t>(offset), bytes, sizeof bytes)) return false;
    *entry = le32(bytes);
    return true;
}

// A table of `length` bytes at `offset` lies wholly inside a file of `size` bytes.
bool inside(uint64_t offset, uint64_t length, uint64_t size) {
    // Testing size >= length first keeps the subtraction from wrapping, and offset + length is
    // never formed. With a size of 9216 and a length of 8192, offset 1024 passes and 1025 fails.
    return size >= length && offset <= size - length;
}

// The walk of lookupMap, with the file size already known.
bool lookup_sized(int fd, uint64_t size, uint32_t address) {
    const uint32_t host = ntohl(address);
    const unsigned o1 = host >> 24, o2 = (host >> 16) & 0xFF, o3 = (host >> 8) & 0xFF,
                   o4 = host & 0xFF;
    uint32_t level2 = 0;
    // The first table gets no bounds test: in a file too short for it the read itself fails, which
    // counts as not listed and logs nothing.
    if (!read_entry(fd, 4ull * o1, &level2) || level2 == kNothingListed) return false;
    if (level2 == kAllListed) return true;
    if (!inside(level2, kTableSize, size)) {
        HF_LOG_ERROR("corrupt QBL file");
        return false;
    }
    uint32_t bitmap = 0;
    if (!read_entry(fd, level2 + 4ull * o2, &bitmap) || bitmap == kNothingListed) return false;
    if (bitmap == kAllListed) return true;
    if (!inside(bitmap, kBitmapSize, size)) {
        HF_LOG_ERROR("corrupt QBL file");
        return false;
    }
    uint8_t byte = 0;
    if (!__readBytes(fd, static_cast<off_t>(bitmap + 32ull * o3 + o4 / 8), &byte, 1)) return false;
    return __bitIsSet(byte, o4 % 8);
}

// Digits alone keep '/' and '.' out of the file name, so a name cannot lead out of the map
// directory. An empty name is refused too.
bool all_digits(const char *name) {
    for (const char *p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return *name != '\0';
}

}  // namespace

bool __bitIsSet(uint8_t byte, unsigned n) { return n < 8 && (byte & (0x80u >> n)) != 0; }

bool __readBytes(int fd, off_t offset, void *buffer, size_t length) {
    if (buffer == nullptr || length == 0 || fd == -1) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    auto *out = static_cast<unsigned char *>(buffer);
    while (length > 0) {
        const ssize_t n = pread(fd, out, length, offset);
        // An interrupted read is repeated with nothing advanced. Zero means end of file and fails,
        // possibly with part of the buffer already filled.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        offset += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool lookupMap(int fd, uint32_t address) {
    if (fd == -1) {
        HF_LOG_ERROR("invalid file handle");
        return false;
    }
    struct stat st {};
    // A negative size cast to unsigned would become huge and let every offset pass the bounds
    // test.
    if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
    return lookup_sized(fd, static_cast<uint64_t>(st.st_size), address);
}

bool lookupMapFile(const char *path, uint32_t address) {
    if (path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Non-blocking, so a pipe planted in place of a map cannot hold the lookup up.
    hf_unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return lookup_sized(fd.get(), static_cast<uint64_t>(st.st_size), address);
}

bool validMapFile(const char *path) {
    if (path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < kTableSize) {
        HF_LOG_ERROR("corrupt QBL file [%s]", path);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // An entry names the next level: 0 and 0xFFFFFFFF need none, any other must lie inside.
    const auto fits = [size](uint32_t entry, uint64_t length) {
        return entry == kNothingListed || entry == kAllListed || inside(entry, length, size);
    };
    unsigned char level1[kTableSize];
    unsigned char level2[kTableSize];
    // The flag stops both loops at the first bad entry or failed read. Bitmap contents are not
    // read, since any bit pattern is legal there.
    bool valid = __readBytes(fd.get(), 0, level1, sizeof level1);
    for (size_t i = 0; valid && i < 256; ++i) {
        const uint32_t table = le32(level1 + 4 * i);
        valid = fits(table, kTableSize);
        if (!valid || table == kNothingListed || table == kAllListed) continue;
        valid = __readBytes(fd.get(), table, level2, sizeof level2);
        for (size_t j = 0; valid && j < 256; ++j) valid = fits(le32(level2 + 4 * j), kBitmapSize);
    }
    if (!valid) HF_LOG_ERROR("corrupt QBL file [%s]", path);
    return valid;
}

bool lookupMaps(const char *dir, hf_list *names, const char *ip, hf_list **hits) {
    return lookupMaps(dir, names, ip, hits, lookupMapFile);
}

bool lookupMaps(const char *dir, hf_list *names, const char *ip, hf_list **hits,
                qbl_map_lookup listed) {
    if (dir == nullptr || ip == nullptr || listed == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (names == nullptr) {
        HF_LOG_DEBUG("no lists to check against. returning");
        return false;
    }
    struct in_addr address {};
    if (inet_aton(ip, &address) == 0) {
        HF_LOG_ERROR("%s : invalid ip address", strerror(EINVAL));
        return false;
    }
    bool hit = false;
    // The log names a map as dir + "/" + name; it is opened with one '/' in between.
    std::string path;
    std::string map;
    // The test for an empty directory must come first, or the index would fall before the string.
    // For "/var/cache/qbl/" and "37" the map opened is "/var/cache/qbl/37", while the log shows
    // "/var/cache/qbl//37".
    const bool slash = *dir != '\0' && dir[strlen(dir) - 1] == '/';
    for (const hf_list *entry = names; entry != nullptr; entry = entry->next) {
        const char *name = static_cast<const char *>(entry->data);
        // An empty name would name the directory itself: never a hit.
        if (name == nullptr || *name == '\0') continue;
        if (!all_digits(name)) {
            HF_LOG_ERROR("block list name [%s] is not a list number - skipping", name);
            continue;
        }
        map.assign(dir).append(slash ? "" : "/").append(name);
        if (!listed(map.c_str(), address.s_addr)) continue;
        path.assign(dir).append("/").append(name);
        HF_LOG_DEBUG("lookupMaps(): IP %s is on block list %s", ip, path.c_str());
        hit = true;
        // The length includes the terminating zero, so the copy is a usable C string. The loop
        // goes on after a hit to collect the later names.
        if (hits != nullptr && hf_append_list_entry(hits, name, strlen(name) + 1, true) < 0) {
            HF_REPORT_ENOMEM();
            return false;
        }
    }
    return hit;
}
