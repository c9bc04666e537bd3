#include "common/quorvane-iprange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/qv_list_reader.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_lock.h"
#include "library/hf_safe.h"
#include "library/hf_stringutils.h"

static_assert(std::endian::native == std::endian::little,
              "range files are read and written as little-endian records");

namespace {

constexpr off_t kHeaderSize = sizeof(ipr_file_header);
// Records are read and written in chunks of at most this many bytes.
constexpr size_t kChunk = HF_IO_CHUNK;
// How often a writer starts again on a file that others keep replacing before it gives up.
constexpr int kReopenLimit = 64;

// The fixed exempt /24 network of the build, in host byte order.
struct exempt_network {
    uint32_t base;
    bool valid;
};

constexpr exempt_network parse_exempt_network(std::string_view text) {
    uint32_t value = 0;
    size_t i = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (i >= text.size() || text[i] != '.') return {0, false};
            ++i;
        }
        uint32_t number = 0;
        size_t digits = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            number = number * 10 + static_cast<uint32_t>(text[i] - '0');
        }
        if (digits == 0 || digits > 3 || number > 255) return {0, false};
        value = value << 8 | number;
    }
    if (text.substr(i) != "/24" || (value & 0xFF) != 0) return {0, false};
    return {value, true};
}

constexpr exempt_network kExemptNetwork = parse_exempt_network(QV_EXEMPT_NETWORK);
static_assert(kExemptNetwork.valid, "QV_EXEMPT_NETWORK must be a /24 network written a.b.c.0/24");

void set_message(const char **msg, const char *text) {
    if (msg != nullptr) *msg = text;
}

size_t record_size(uint8_t version) {
    return version == IPR_VERSION_1 ? sizeof(ipr_record_v1) : sizeof(ipr_record);
}

// Reads up to `length` bytes at `offset`, stopping only at the end of the file: the number of
// bytes read, or -1 on a read error.
ssize_t read_at(int fd, void *buffer, size_t length, uint64_t offset) {
    auto *out = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool write_at(int fd, const void *data, size_t length, uint64_t offset) {
    const auto *in = static_cast<const unsigned char *>(data);
    while (length > 0) {
        const ssize_t n = pwrite(fd, in, std::min(length, kChunk), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        in += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Records are read in blocks of at most this many bytes: a file of up to the designed whole-file
// limit in one read.
constexpr uint64_t kReadBlock = static_cast<uint64_t>(HF_MAX_FILE_CONTENTS);

// The bytes of a range file: read through its descriptor, or from a copy of the whole file.
class record_source {
public:
    record_source(int fd) : fd_(fd) {}
    explicit record_source(std::string_view copy) : copy_(copy) {}

    // The file's size in bytes (0 when it cannot be told).
    uint64_t size() const {
        if (fd_ < 0) return copy_.size();
        struct stat st {};
        return fstat(fd_, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    // As read_at.
    ssize_t read(void *buffer, size_t length, uint64_t offset) const {
        if (fd_ >= 0) return read_at(fd_, buffer, length, offset);
        if (offset >= copy_.size()) return 0;
        const size_t n = std::min<uint64_t>(length, copy_.size() - offset);
        memcpy(buffer, copy_.data() + offset, n);
        return static_cast<ssize_t>(n);
    }

private:
    int fd_ = -1;
    std::string_view copy_;
};

// Calls visit(record, index) for each record the header counts, in file order, until visit
// returns false. Comments are terminated within their 256 bytes; version-1 records have an empty
// comment. Returns 1 when visit stopped the walk, 0 when every record was visited, -1 when a
// record could not be read (the records before it were visited). The records are read in one go
// (in blocks of kReadBlock), never more of them than the file holds, whatever the count says.
template <typename Visit>
int each_record(const record_source &source, const ipr_file_header &header, Visit &&visit) {
    const uint64_t size = record_size(header.version);
    const uint64_t file_size = source.size();
    const uint64_t held =
        file_size > static_cast<uint64_t>(kHeaderSize) ? file_size - kHeaderSize : 0;
    const bool v1 = header.version == IPR_VERSION_1;
    std::unique_ptr<ipr_record[]> v2_block;
    std::unique_ptr<ipr_record_v1[]> v1_block;
    uint64_t capacity = 0;  // records the block holds
    ipr_record converted {};
    uint64_t offset = kHeaderSize;
    for (uint32_t index = 0; index < header.count;) {
        const uint64_t wanted = std::min<uint64_t>(kReadBlock / size, header.count - index);
        // What the file still holds, but room for one record at least, so that a short file
        // shows as a short read.
        const uint64_t left = held > offset - kHeaderSize ? held - (offset - kHeaderSize) : 0;
        const uint64_t room = std::max<uint64_t>(1, std::min(wanted, left / size));
        if (room > capacity) {
            if (v1) {
                v1_block.reset(new ipr_record_v1[room]);
            } else {
                v2_block.reset(new ipr_record[room]);
            }
            capacity = room;
        }
        void *buffer = v1 ? static_cast<void *>(v1_block.get()) : v2_block.get();
        const ssize_t got = source.read(buffer, room * size, offset);
        const uint64_t whole = got < 0 ? 0 : static_cast<uint64_t>(got) / size;
        for (uint64_t i = 0; i < whole; ++i, ++index) {
            const ipr_record *record = &converted;
            if (v1) {
                converted.low = v1_block[i].low;
                converted.high = v1_block[i].high;
            } else {
                v2_block[i].comment[sizeof v2_block[i].comment - 1] = '\0';
                record = &v2_block[i];
            }
            if (!visit(*record, index)) return 1;
        }
        if (whole < wanted) return -1;
        offset += wanted * size;
    }
    return 0;
}

// The index of the first record with exactly these ends: 1 found, 0 not found, -1 unreadable.
int find_range(const ipr_file &file, uint32_t low, uint32_t high, uint32_t *index) {
    const int walk = each_record(file.fd, file.header, [&](const ipr_record &r, uint32_t i) {
        if (r.low != low || r.high != high) return true;
        *index = i;
        return false;
    });
    return walk < 0 ? -1 : walk;
}

bool to_address(const char *ip, uint32_t *address) {
    return inet_pton(AF_INET, ip, address) == 1;
}

// A file name of a hosting user's tree: one plain path component.
bool plain_name(const char *name) {
    if (name == nullptr || *name == '\0' || *name == '.' || strlen(name) > 255) return false;
    for (const char *p = name; *p != '\0'; ++p) {
        const bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                        (*p >= '0' && *p <= '9') || *p == '.' || *p == '_' || *p == '-';
        if (!ok) return false;
    }
    return true;
}

// Where a range file is: a full path (path form), or a directory descriptor of a hosting user's
// tree with the expected owner and the file's name (the _at forms).
struct range_place {
    std::string path;
    int dirfd = -1;
    uid_t owner = static_cast<uid_t>(-1);
};

bool place_by_path(const char *prefix, const char *file, range_place *place) {
    char *path = __gen_full_path(prefix, file);
    if (path == nullptr) return false;
    place->path = path;
    free(path);
    return true;
}

bool place_below(int dirfd, uid_t owner, const char *file, range_place *place) {
    if (dirfd < 0 || !plain_name(file)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    *place = {file, dirfd, owner};
    return true;
}

struct range_file_closer {
    void operator()(ipr_file *file) const { __close_range_file(file); }
};
using unique_range_file = std::unique_ptr<ipr_file, range_file_closer>;

int dir_of(const ipr_file &file) { return file.dir >= 0 ? file.dir : AT_FDCWD; }

// What the file's name holds now (links are not followed in a hosting user's tree).
bool stat_name(const ipr_file &file, struct stat *st) {
    return fstatat(dir_of(file), file.name, st, file.below ? AT_SYMLINK_NOFOLLOW : 0) == 0;
}

// The full path of another file in the range file's directory, for messages.
std::string sibling(const ipr_file &file, const std::string &name) {
    const std::string_view path(file.path);
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? name : std::string(path.substr(0, slash + 1)) + name;
}

// Opens `name` in the directory `dir` of a hosting user's tree through the no-symlink helper.
// The helper refuses a file that a writer unlinks while it is being opened (it has no link left
// by then): when the name holds another file afterwards, open that one.
hf_unique_fd open_below(int dir, const char *name, uid_t owner, int flags) {
    hf_unique_fd fd;
    for (int attempt = 0; attempt < kReopenLimit && !fd; ++attempt) {
        struct stat before {}, after {};
        const bool existed = fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW) == 0;
        if (!existed && (flags & O_CREAT) == 0) {
            errno = ENOENT;
            return {};
        }
        fd = hf_open_below_at(dir, name, flags, 0644, owner);
        const bool replaced = existed && fstatat(dir, name, &after, AT_SYMLINK_NOFOLLOW) == 0 &&
                              (after.st_dev != before.st_dev || after.st_ino != before.st_ino);
        if (!fd && !replaced) return {};
    }
    return fd;
}

// Opens the file; *st receives its status. A missing file is no error: most levels have no
// range files.
hf_unique_fd open_name(const ipr_file &file, int flags, struct stat *st) {
    hf_unique_fd fd;
    if (file.below) {
        fd = open_below(file.dir, file.name, file.owner, flags);
    } else {
        // The path form: the administrator's range files, at paths the caller trusts (a hosting
        // user's tree goes through the _at forms above). Non-blocking until the type is known,
        // so a pipe in place of the file holds nobody up.
        fd.reset(openat(dir_of(file), file.name, flags | O_NONBLOCK | O_CLOEXEC, 0666));
        if (!fd && errno != ENOENT) {
            HF_LOG_ERROR("Failed to open %s: %s", file.path, strerror(errno));
        }
    }
    if (!fd) return {};
    if (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) {
        HF_LOG_DEBUG("%s is not a regular file", file.path);
        return {};
    }
    if (!file.below) fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The whole-file write lock, tied to this descriptor alone (closing another descriptor of the
// same file does not drop it); waits for it, within `budget` when one is given.
bool lock_whole_file(int fd, hf_lock_budget *budget) {
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    if (budget != nullptr) return hf_lock_within(fd, F_OFD_SETLK, &request, budget);
    int rc;
    while ((rc = fcntl(fd, F_OFD_SETLKW, &request)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

// Opens the file read-write and locks it. A writer that waited while another one replaced the
// file holds the lock of the old, unlinked file: it opens the file now at the name and waits
// again, until the file it holds is the one at the name. In a hosting user's tree, where the
// user may hold the lock for ever, the waits together are bounded; *locked_out says when that
// bound was met.
hf_unique_fd open_locked(const ipr_file &file, bool create, struct stat *st, bool *locked_out) {
    hf_lock_budget budget(QV_USER_EDIT_LOCK_WAIT_MS);
    for (int attempt = 0; attempt < kReopenLimit; ++attempt) {
        hf_unique_fd fd = open_name(file, O_RDWR | (create ? O_CREAT : 0), st);
        if (!fd) return {};
        if (!lock_whole_file(fd.get(), file.below ? &budget : nullptr)) {
            *locked_out = errno == EWOULDBLOCK;
            HF_LOG_ERROR("Failed to lock %s: %s", file.path, strerror(errno));
            return {};
        }
        struct stat now {};
        if (fstat(fd.get(), st) == 0 && stat_name(file, &now) && st->st_dev == now.st_dev &&
            st->st_ino == now.st_ino) {
            return fd;
        }
        HF_LOG_DEBUG("%s was replaced while waiting for its lock - opening it again", file.path);
    }
    HF_LOG_ERROR("%s keeps being replaced - giving up", file.path);
    return {};
}

// A handle without an open file: path, name and, where the file may be replaced or is in a
// hosting user's tree, the directory that holds it.
ipr_file *new_handle(const range_place &place, bool write) {
    unique_range_file file(static_cast<ipr_file *>(calloc(1, sizeof(ipr_file))));
    if (file == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    file->fd = -1;
    file->dir = -1;
    file->owner = place.owner;
    file->below = place.dirfd >= 0;
    file->path = strdup(place.path.c_str());
    std::string name = place.path;
    if (file->below) {
        file->dir = fcntl(place.dirfd, F_DUPFD_CLOEXEC, 0);
        if (file->dir < 0) {
            HF_LOG_ERRNO(errno);
            return nullptr;
        }
    } else if (write) {
        const size_t slash = place.path.rfind('/');
        const std::string dir = slash == std::string::npos ? "."
                                : slash == 0              ? "/"
                                                          : place.path.substr(0, slash);
        if (slash != std::string::npos) name = place.path.substr(slash + 1);
        file->dir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (file->dir < 0) {
            HF_LOG_ERROR("Failed to open directory %s: %s", dir.c_str(), strerror(errno));
            return nullptr;
        }
    }
    file->name = strdup(name.c_str());
    if (file->path == nullptr || file->name == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    return file.release();
}

// A fresh, empty version-2 file in place of what the descriptor holds.
bool start_afresh(ipr_file *file) {
    file->header = {IPR_SIGNATURE, IPR_VERSION, {0, 0, 0}, 0};
    if (ftruncate(file->fd, 0) != 0 || !write_at(file->fd, &file->header, kHeaderSize, 0)) {
        HF_LOG_ERROR("Failed to initialise %s: %s", file->path, strerror(errno));
        return false;
    }
    return true;
}

// The records of a file of a hosting user's tree that fit its cap.
uint32_t records_within_cap(const ipr_file_header &header) {
    return static_cast<uint32_t>((QV_USER_RANGE_CAP - kHeaderSize) / record_size(header.version));
}

// A lookup in a hosting user's tree reads at most the records that fit the cap: the rest is
// ignored, and said once.
void cap_records(ipr_file *file) {
    if (!file->below || file->header.count <= records_within_cap(file->header)) return;
    qv_report_capped(file->path, QV_USER_RANGE_CAP);
    file->header.count = records_within_cap(file->header);
}

// Opens the file and checks its header. An edit of a file of a hosting user's tree that cannot
// have its lock in time, or is larger than its cap (an edit cannot cut it: the rewrite would lose
// the tail), is refused with the text in *refusal (when given); a lookup there reads no more than
// the cap.
ipr_file *open_range(const range_place &place, bool write, bool init,
                     const char **refusal = nullptr) {
    init = init && write;
    unique_range_file file(new_handle(place, write));
    if (file == nullptr) return nullptr;
    struct stat st {};
    bool locked_out = false;
    hf_unique_fd fd =
        write ? open_locked(*file, init, &st, &locked_out) : open_name(*file, O_RDONLY, &st);
    if (!fd) {
        if (locked_out && refusal != nullptr) *refusal = QV_EDIT_LOCKED;
        return nullptr;
    }
    file->fd = fd.release();
    const bool valid = st.st_size >= kHeaderSize &&
                       read_at(file->fd, &file->header, kHeaderSize, 0) == kHeaderSize &&
                       ipr_valid_file_header(&file->header);
    if (write && file->below &&
        (st.st_size > static_cast<off_t>(QV_USER_RANGE_CAP) ||
         (valid && file->header.count > records_within_cap(file->header)))) {
        HF_LOG_ERROR("%s is larger than %zu bytes: not changed", file->path, QV_USER_RANGE_CAP);
        if (refusal != nullptr) *refusal = QV_EDIT_TOO_LARGE;
        return nullptr;
    }
    if (!valid) {
        if (!init) {
            if (st.st_size == 0) {
                HF_LOG_DEBUG("zero byte file on non initializing operation");
            } else {
                HF_LOG_DEBUG("file %s is corrupt", file->path);
            }
            return nullptr;
        }
        if (!start_afresh(file.get())) return nullptr;
    }
    if (!write) cap_records(file.get());
    lseek(file->fd, kHeaderSize, SEEK_SET);
    return file.release();
}

// ---- lookups ---------------------------------------------------------------------------------

// The lookup of an address in the records of a file whose header was checked.
bool contains_match(const ipr_file &file, const record_source &source, uint32_t address) {
    bool corrupt = false;
    const int walk = each_record(source, file.header, [&](const ipr_record &r, uint32_t) {
        if (!qv_valid_ip_range(&r)) {
            corrupt = true;
            return false;
        }
        return !qv_ip_in_range(address, &r);
    });
    if (walk < 0) {
        HF_LOG_ERROR("file %s is corrupt", file.path);
        return false;
    }
    if (corrupt) {
        HF_LOG_ERROR("file %s has an invalid range - treating as corrupt", file.path);
        return false;
    }
    return walk == 1;
}

bool contains_match(const range_place &place, const char *ip) {
    if (!__sane_ip(ip)) return false;
    uint32_t address = 0;
    to_address(ip, &address);
    unique_range_file file(open_range(place, false, false));
    return file != nullptr && contains_match(*file, file->fd, address);
}

// open_range for a lookup in a copy of a whole file of a hosting user's tree, shown as `shown`:
// the header checked and the records capped, with the same lines.
ipr_file *open_range(std::string_view copy, const char *shown) {
    unique_range_file file(static_cast<ipr_file *>(calloc(1, sizeof(ipr_file))));
    if (file == nullptr || (file->path = strdup(shown)) == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    file->fd = -1;
    file->dir = -1;
    file->below = true;
    const bool valid = copy.size() >= static_cast<size_t>(kHeaderSize) &&
                       record_source(copy).read(&file->header, kHeaderSize, 0) == kHeaderSize &&
                       ipr_valid_file_header(&file->header);
    if (!valid) {
        if (copy.empty()) {
            HF_LOG_DEBUG("zero byte file on non initializing operation");
        } else {
            HF_LOG_DEBUG("file %s is corrupt", file->path);
        }
        return nullptr;
    }
    cap_records(file.get());
    return file.release();
}

bool contains_range(const range_place &place, const char *low, const char *high, off_t *offset) {
    if (place.path.empty() || low == nullptr || *low == '\0' || high == nullptr || *high == '\0') {
        HF_LOG_DEBUG("Invalid parameter");
        return false;
    }
    if (!__sane_ip(low) || !__sane_ip(high)) return false;
    ipr_record range {};
    to_address(low, &range.low);
    to_address(high, &range.high);
    unique_range_file file(new_handle(place, false));
    if (file == nullptr) return false;
    struct stat st {};
    hf_unique_fd fd = open_name(*file, O_RDONLY, &st);
    if (!fd) return false;
    file->fd = fd.release();
    if (st.st_size > 0 && st.st_size < kHeaderSize) {
        HF_LOG_ERROR("file %s is corrupt", file->path);
        return false;
    }
    if (st.st_size == 0 || read_at(file->fd, &file->header, kHeaderSize, 0) != kHeaderSize ||
        !ipr_valid_file_header(&file->header)) {
        return false;
    }
    cap_records(file.get());
    if (!qv_valid_ip_range(&range)) {
        HF_LOG_ERROR("Invalid arguments for low and high range");
        return false;
    }
    uint32_t index = 0;
    if (find_range(*file, range.low, range.high, &index) != 1) return false;
    if (offset != nullptr) {
        *offset = kHeaderSize + static_cast<off_t>(index) *
                                    static_cast<off_t>(record_size(file->header.version));
    }
    return true;
}

// ---- writers ---------------------------------------------------------------------------------

// Opens the file for an edit: locked, created and started afresh with `init`, version 2.
unique_range_file open_for_edit(const range_place &place, bool init, const char **msg) {
    const char *refusal = "Error opening file";
    unique_range_file file(open_range(place, true, init, &refusal));
    if (file == nullptr) {
        set_message(msg, refusal);
    } else if (file->header.version != IPR_VERSION) {
        set_message(msg, "Legacy format detected, abort");
        file.reset();
    }
    return file;
}

// find_range for an edit: a file whose records cannot be read is not edited.
int find_for_edit(const ipr_file &file, uint32_t low, uint32_t high, uint32_t *index,
                  const char **msg) {
    const int found = find_range(file, low, high, index);
    if (found < 0) {
        HF_LOG_ERROR("file %s is corrupt", file.path);
        set_message(msg, "Error reading file");
    }
    return found;
}

bool add_range(const range_place &place, const char *low, const char *high, const char *comment,
               const char **msg) {
    ipr_record record {};
    const bool comment_ok = comment == nullptr || (strlen(comment) < sizeof record.comment &&
                                                   strpbrk(comment, "\r\n") == nullptr);
    if (!__sane_ip(low) || !__sane_ip(high) || !comment_ok) {
        set_message(msg, "Invalid arguments to add");
        return false;
    }
    to_address(low, &record.low);
    to_address(high, &record.high);
    unique_range_file file = open_for_edit(place, true, msg);
    if (file == nullptr) return false;
    if (!qv_valid_ip_range(&record)) {
        set_message(msg, "Invalid ip range to add");
        return false;
    }
    if (comment != nullptr) memcpy(record.comment, comment, strlen(comment));

    uint32_t index = 0;
    const int found = find_for_edit(*file, record.low, record.high, &index, msg);
    if (found < 0) return false;
    if (found == 1 && comment == nullptr) {
        set_message(msg, "Entry already exists");
        return false;
    }
    ipr_file_header header = file->header;
    if (found == 0) {
        if (header.count == UINT32_MAX) {
            set_message(msg, "Error writing file");
            return false;
        }
        // After the counted records, whatever the file holds beyond them.
        index = header.count++;
    }
    const uint64_t at = kHeaderSize + static_cast<uint64_t>(index) * sizeof(ipr_record);
    if (!write_at(file->fd, &record, sizeof record, at) ||
        !write_at(file->fd, &header, kHeaderSize, 0)) {
        HF_LOG_ERROR("Failed to write %s: %s", file->path, strerror(errno));
        set_message(msg, "Error writing file");
        return false;
    }
    file->header = header;
    return true;
}

// The new file of a replacement, beside the old one under a unique name; removed unless kept.
struct temp_range_file {
    int dir = -1;
    hf_unique_fd fd;
    std::string name;

    ~temp_range_file() {
        fd.reset();
        if (!name.empty()) unlinkat(dir, name.c_str(), 0);
    }
};

// Creates the new file with the mode and owner of the old one.
bool create_temp(const ipr_file &file, temp_range_file *temp) {
    struct stat old {};
    if (fstat(file.fd, &old) != 0) return false;
    temp->dir = file.dir;
    temp->fd = hf_create_temp_at(file.dir, file.name, old.st_mode & 07777, &temp->name);
    if (!temp->fd) return false;
    struct stat now {};
    if (fstat(temp->fd.get(), &now) != 0 ||
        ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
         fchown(temp->fd.get(), old.st_uid, old.st_gid) != 0)) {
        HF_LOG_ERROR("Failed to keep the owner of %s: %s", file.path, strerror(errno));
        return false;
    }
    return true;
}

// Writes the version-2 records for which keep() is true, then the header, into the new file.
template <typename Keep>
bool write_copy(const ipr_file &file, temp_range_file *temp, Keep &&keep, const char **msg) {
    constexpr uint32_t kPerChunk = kChunk / sizeof(ipr_record);
    ipr_record out[kPerChunk];
    uint32_t buffered = 0;
    uint32_t written = 0;
    bool write_failed = false;
    auto flush = [&] {
        const uint64_t at = kHeaderSize + static_cast<uint64_t>(written) * sizeof(ipr_record);
        if (buffered > 0 && !write_at(temp->fd.get(), out, buffered * sizeof(ipr_record), at)) {
            write_failed = true;
        }
        written += buffered;
        buffered = 0;
        return !write_failed;
    };
    const int walk = each_record(file.fd, file.header, [&](const ipr_record &r, uint32_t) {
        if (!keep(r)) return true;
        out[buffered] = r;
        return ++buffered < kPerChunk || flush();
    });
    if (walk < 0) {
        HF_LOG_ERROR("file %s is corrupt", file.path);
        set_message(msg, "Error reading file");
        return false;
    }
    const ipr_file_header header = {IPR_SIGNATURE, IPR_VERSION, {0, 0, 0}, written + buffered};
    if (!flush() || !write_at(temp->fd.get(), &header, kHeaderSize, 0) ||
        fsync(temp->fd.get()) != 0) {
        HF_LOG_ERROR("Failed to write %s: %s", sibling(file, temp->name).c_str(), strerror(errno));
        set_message(msg, "Error writing file");
        return false;
    }
    return true;
}

// Puts the new file in the old one's place. The two are exchanged in one step, so the name
// always holds a whole file with one link; the old file, left under the temporary name, is the
// backup until it is removed. Where the file system cannot exchange names, the old file is
// linked to "<name>.bak" and the new one renamed over it.
bool replace_range_file(const ipr_file &file, temp_range_file *temp, const char **msg) {
    const std::string bak = std::string(file.name) + ".bak";
    if (unlinkat(file.dir, bak.c_str(), 0) != 0 && errno != ENOENT) {
        HF_LOG_ERROR("Failed to remove old backup file %s: %s", sibling(file, bak).c_str(),
                     strerror(errno));
        set_message(msg, "Error removing old backup file");
        return false;
    }
    std::string backup;
    if (renameat2(file.dir, temp->name.c_str(), file.dir, file.name, RENAME_EXCHANGE) == 0) {
        backup = std::move(temp->name);
        temp->name.clear();
    } else if (errno == EINVAL || errno == ENOSYS) {
        if (linkat(file.dir, file.name, file.dir, bak.c_str(), 0) != 0) {
            HF_LOG_ERROR("Failed to link %s to %s: %s", file.path, sibling(file, bak).c_str(),
                         strerror(errno));
            set_message(msg, "Error creating backup file");
            return false;
        }
        if (renameat(file.dir, temp->name.c_str(), file.dir, file.name) != 0) {
            HF_LOG_ERROR("Failed to rename %s to %s: %s", sibling(file, temp->name).c_str(),
                         file.path, strerror(errno));
            unlinkat(file.dir, bak.c_str(), 0);
            set_message(msg, "Error writing file");
            return false;
        }
        temp->name.clear();
        backup = bak;
    } else {
        HF_LOG_ERROR("Failed to rename %s to %s: %s", sibling(file, temp->name).c_str(),
                     file.path, strerror(errno));
        set_message(msg, "Error writing file");
        return false;
    }
    if (unlinkat(file.dir, backup.c_str(), 0) != 0) {
        HF_LOG_ERROR("Failed to remove backup file %s: %s", sibling(file, backup).c_str(),
                     strerror(errno));
    }
    return true;
}

// Writes the kept records of the locked file into a new file and puts it in place.
template <typename Keep>
bool rewrite_range_file(const ipr_file &file, Keep &&keep, const char **msg) {
    temp_range_file temp;
    if (!create_temp(file, &temp)) {
        set_message(msg, "Error opening file");
        return false;
    }
    return write_copy(file, &temp, keep, msg) && replace_range_file(file, &temp, msg);
}

bool del_range(const range_place &place, const char *low, const char *high, const char **msg) {
    uint32_t lo = 0, hi = 0;
    if (!__sane_ip(low) || !__sane_ip(high)) {
        set_message(msg, "Invalid arguments to add");
        return false;
    }
    to_address(low, &lo);
    to_address(high, &hi);
    unique_range_file file = open_for_edit(place, false, msg);
    if (file == nullptr) return false;
    uint32_t index = 0;
    const int found = find_for_edit(*file, lo, hi, &index, msg);
    if (found < 0) return false;
    if (found == 0) {
        HF_LOG_DEBUG("file %s does not contain range %s-%s - nothing to remove", file->path, low,
                     high);
        return true;
    }
    return rewrite_range_file(
        *file, [&](const ipr_record &r) { return r.low != lo || r.high != hi; }, msg);
}

bool convert(const range_place &place) {
    struct stat st {};
    if (place.dirfd >= 0 ? fstatat(place.dirfd, place.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
                        : stat(place.path.c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    unique_range_file file(open_range(place, true, false));
    if (file == nullptr) return false;
    if (file->header.version == IPR_VERSION) return true;
    return rewrite_range_file(*file, [](const ipr_record &) { return true; }, nullptr);
}

// Control characters of a comment become '?' where it is printed.
std::string printable(const char *text) {
    std::string out(text);
    hf_mask_controls(out.data());
    return out;
}

void print_file(const range_place &place) {
    unique_range_file file(open_range(place, false, false));
    if (file == nullptr) return;
    each_record(file->fd, file->header, [](const ipr_record &r, uint32_t) {
        char low[INET_ADDRSTRLEN], high[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &r.low, low, sizeof low);
        inet_ntop(AF_INET, &r.high, high, sizeof high);
        printf("%s - %s\n", low, high);
        if (r.comment[0] != '\0') printf("\t%s\n", printable(r.comment).c_str());
        return true;
    });
    fflush(stdout);
}

}  // namespace

char *__gen_full_path(const char *prefix, const char *file) {
    if (prefix == nullptr || *prefix == '\0') {
        HF_LOG_ERROR("prefix argument is empty or NULL");
        return nullptr;
    }
    if (file == nullptr || *file == '\0') {
        HF_LOG_ERROR("file argument is empty or NULL");
        return nullptr;
    }
    const bool slash = prefix[strlen(prefix) - 1] == '/';
    char *path = nullptr;
    if (hf_asprintf(&path, "%s%s%s", prefix, slash ? "" : "/", file) < 0) return nullptr;
    return path;
}

bool __sane_ip(const char *ip) {
    if (ip == nullptr || *ip == '\0') {
        HF_LOG_ERROR("IP address argument is empty or NULL");
        return false;
    }
    uint32_t address = 0;
    if (to_address(ip, &address)) {
        if (address == 0 || address == 0xFFFFFFFFu) {
            HF_LOG_ERROR("This system does not support broadcast addresses [%s]", ip);
            return false;
        }
        return true;
    }
    unsigned char ipv6[16];
    if (inet_pton(AF_INET6, ip, ipv6) == 1) {
        HF_LOG_DEBUG(
            "Sorry but this system does not yet support IPv6 range checks for address [%s]", ip);
    } else {
        HF_LOG_DEBUG("Invalid IP address argument [%s]", ip);
    }
    return false;
}

bool ipr_valid_file_header(const ipr_file_header *header) {
    if (header == nullptr) {
        HF_LOG_DEBUG("hdr argument is NULL - not valid");
        return false;
    }
    if (header->signature != IPR_SIGNATURE) {
        HF_LOG_DEBUG("invalid signature");
        return false;
    }
    if (header->version != IPR_VERSION_1 && header->version != IPR_VERSION) {
        HF_LOG_DEBUG("unsupported version");
        return false;
    }
    return true;
}

ipr_file *__open_range_file(const char *prefix, const char *file, bool write, bool init) {
    range_place place;
    if (!place_by_path(prefix, file, &place)) return nullptr;
    return open_range(place, write, init);
}

ipr_file *__open_range_file_at(int dirfd, uid_t owner, const char *file, bool write, bool init) {
    range_place place;
    if (!place_below(dirfd, owner, file, &place)) return nullptr;
    return open_range(place, write, init);
}

void __close_range_file(ipr_file *file) {
    if (file == nullptr) return;
    if (file->fd >= 0) close(file->fd);
    if (file->dir >= 0) close(file->dir);
    free(file->path);
    free(file->name);
    free(file);
}

void __destroy_temp_range_file(ipr_file *file) {
    if (file == nullptr) return;
    if (file->fd >= 0) {
        close(file->fd);
        file->fd = -1;
    }
    if (file->name != nullptr && unlinkat(dir_of(*file), file->name, 0) != 0) {
        HF_LOG_ERROR("Error removing file %s: %s", file->path, strerror(errno));
    }
    __close_range_file(file);
}

bool qv_ip_ge(uint32_t a, uint32_t b, int level) {
    const uint32_t ha = ntohl(a), hb = ntohl(b);
    if (level >= 1 && (ha >> 24) != (hb >> 24)) {
        HF_LOG_DEBUG("not even part of the same /8 comparing %u, %u", ha >> 24, hb >> 24);
        return false;
    }
    if (level >= 2 && (ha >> 16) != (hb >> 16)) {
        HF_LOG_DEBUG("not even part of the same /16");
        return false;
    }
    if (level >= 3 && (ha >> 8) != (hb >> 8)) {
        HF_LOG_DEBUG("not even part of the same /24");
        return false;
    }
    return ha >= hb;
}

bool qv_valid_ip_range(const ipr_record *range) {
    if (range == nullptr) {
        HF_LOG_DEBUG("range is NULL, returning false");
        return false;
    }
    if (!qv_ip_ge(range->high, range->low, 2)) {
        HF_LOG_DEBUG("low range is greater than highrange - invalid range");
        return false;
    }
    return true;
}

bool qv_ip_in_range(uint32_t address, const ipr_record *range) {
    if (address == 0) {
        HF_LOG_DEBUG("refusing to test 0.0.0.0 ip");
        return false;
    }
    if (address == 0xFFFFFFFFu) {
        HF_LOG_DEBUG("refusing to test 255.255.255.255 ip");
        return false;
    }
    if (!qv_valid_ip_range(range)) {
        HF_LOG_DEBUG("invalid range - returning false");
        return false;
    }
    if (qv_ip_ge(address, range->low, 2) && qv_ip_ge(range->high, address, 2)) return true;
    HF_LOG_DEBUG("no match");
    return false;
}

bool file_contains_ip_range_match(const char *file, const char *ip, const char *prefix) {
    range_place place;
    return place_by_path(prefix, file, &place) && contains_match(place, ip);
}

bool file_contains_ip_range_match_at(int dirfd, uid_t owner, const char *file, const char *ip) {
    range_place place;
    return place_below(dirfd, owner, file, &place) && contains_match(place, ip);
}

hf_unique_fd ipr_open_for_lookup_at(int dirfd, uid_t owner, const char *file) {
    if (dirfd < 0 || !plain_name(file)) {
        HF_LOG_ERRNO(EINVAL);
        return {};
    }
    hf_unique_fd fd = open_below(dirfd, file, owner, O_RDONLY);
    struct stat st {};
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        HF_LOG_DEBUG("%s is not a regular file", file);
        errno = ENOENT;
        return {};
    }
    return fd;
}

bool ipr_bytes_contain_ip(std::string_view bytes, const char *file, const char *ip) {
    if (file == nullptr || !plain_name(file)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!__sane_ip(ip)) return false;
    uint32_t address = 0;
    to_address(ip, &address);
    unique_range_file copy(open_range(bytes, file));
    return copy != nullptr && contains_match(*copy, record_source(bytes), address);
}

bool ipr_file_contains_range(const char *path, const char *low, const char *high, off_t *offset) {
    range_place place;
    place.path = path != nullptr ? path : "";
    return contains_range(place, low, high, offset);
}

bool ipr_file_contains_range_at(int dirfd, uid_t owner, const char *file, const char *low,
                                const char *high, off_t *offset) {
    range_place place;
    return place_below(dirfd, owner, file, &place) && contains_range(place, low, high, offset);
}

bool ipr_add_range_to_file(const char *prefix, const char *file, const char *low,
                           const char *high, const char *comment, const char **msg) {
    range_place place;
    if (!place_by_path(prefix, file, &place)) {
        set_message(msg, "Invalid arguments to add");
        return false;
    }
    return add_range(place, low, high, comment, msg);
}

bool ipr_add_range_to_file_at(int dirfd, uid_t owner, const char *file, const char *low,
                              const char *high, const char *comment, const char **msg) {
    range_place place;
    if (!place_below(dirfd, owner, file, &place)) {
        set_message(msg, "Invalid arguments to add");
        return false;
    }
    return add_range(place, low, high, comment, msg);
}

bool ipr_del_range_from_file(const char *prefix, const char *file, const char *low,
                             const char *high, const char **msg) {
    range_place place;
    if (!place_by_path(prefix, file, &place)) {
        set_message(msg, "Invalid arguments to add");
        return false;
    }
    return del_range(place, low, high, msg);
}

bool ipr_del_range_from_file_at(int dirfd, uid_t owner, const char *file, const char *low,
                                const char *high, const char **msg) {
    range_place place;
    if (!place_below(dirfd, owner, file, &place)) {
        set_message(msg, "Invalid arguments to add");
        return false;
    }
    return del_range(place, low, high, msg);
}

void ipr_print_file(const char *prefix, const char *file) {
    range_place place;
    if (place_by_path(prefix, file, &place)) print_file(place);
}

void ipr_print_file_at(int dirfd, uid_t owner, const char *file) {
    range_place place;
    if (place_below(dirfd, owner, file, &place)) print_file(place);
}

bool ipr_convert_file(const char *prefix, const char *file) {
    range_place place;
    return place_by_path(prefix, file, &place) && convert(place);
}

bool ipr_convert_file_at(int dirfd, uid_t owner, const char *file) {
    range_place place;
    return place_below(dirfd, owner, file, &place) && convert(place);
}

bool is_builtin_exempt_ip(const char *ip) {
    if (!__sane_ip(ip)) return false;
    uint32_t address = 0;
    to_address(ip, &address);
    ipr_record network {};
    network.low = htonl(kExemptNetwork.base);
    network.high = htonl(kExemptNetwork.base | 0xFF);
    return qv_ip_in_range(address, &network);
}
