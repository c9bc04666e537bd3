#include "tools/qv_arcpack_wrapper/qv_arcpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_safe.h"

namespace {

// A header line is at most this long, its line end included.
constexpr size_t kMaxHeaderLine = 510;
constexpr size_t kMaxName = 255;
constexpr size_t kMaxId = 32;

struct dir_closer {
    void operator()(DIR *dir) const {
        if (dir != nullptr) closedir(dir);
    }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// A name the header line can carry: one to 255 bytes without TAB or line end.
bool carriable(std::string_view name) {
    return !name.empty() && name.size() <= kMaxName &&
           name.find_first_of("\t\n\r") == std::string_view::npos;
}

// The entry type of `name` in the open directory `dirfd`, from the listing or, when the listing
// does not tell, from the entry itself (never following a link).
unsigned char entry_type(int dirfd, const struct dirent *entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type;
    struct stat st {};
    if (fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return DT_UNKNOWN;
}

bool fill_inode(qva_inode *inode, const std::string &path, const char *name, int32_t type,
                const char *parent, uint64_t size) {
    *inode = qva_inode{};
    if (!carriable(name)) {
        HF_LOG_ERROR("INODE name [%s] cannot be carried in an archive", name);
        return false;
    }
    memcpy(inode->name, name, strlen(name) + 1);
    if (!djb_generate_hash(path.c_str(), inode->id)) {
        HF_LOG_ERROR("Error generating inode id");
        return false;
    }
    inode->type = type;
    snprintf(inode->parent, sizeof inode->parent, "%s", parent != nullptr ? parent : "");
    inode->size = size;
    return true;
}

bool pack_file(int dirfd, const std::string &path, const char *name, const char *parent,
               FILE *out) {
    hf_unique_fd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        HF_LOG_ERROR("Error opening %s for reading: %s", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        HF_LOG_ERROR("Attempt to stat file %s failed: %s", path.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        HF_LOG_ERROR("INODE %s does not exist", path.c_str());
        return false;
    }
    qva_inode inode;
    if (!fill_inode(&inode, path, name, QVA_TYPE_FILE, parent, static_cast<uint64_t>(st.st_size)) ||
        !write_inode_header(&inode, out)) {
        return false;
    }
    hf_unique_file in(fdopen(fd.get(), "r"));
    if (!in) {
        HF_LOG_ERROR("Error opening %s for reading: %s", path.c_str(), strerror(errno));
        return false;
    }
    fd.release();
    uint64_t copied = 0;
    if (!block_archive(in.get(), out, inode.size, &copied)) return false;
    if (copied != inode.size) {
        HF_LOG_ERROR("File %s shrank while it was packed", path.c_str());
        return false;
    }
    if (fputc('\n', out) == EOF) {
        HF_LOG_ERROR("Short write to output file indicates write error: %s", strerror(errno));
        return false;
    }
    return true;
}

// Writes the directory open as `dirfd` (taken over) and everything below it.
bool pack_dir(hf_unique_fd dirfd, const std::string &path, const char *name, const char *parent,
              FILE *out) {
    qva_inode inode;
    if (!fill_inode(&inode, path, name, QVA_TYPE_DIR, parent, 0) || !write_inode_header(&inode, out)) {
        return false;
    }
    const int fd = dirfd.get();
    unique_dir dir(fdopendir(fd));
    if (!dir) {
        HF_LOG_ERROR("Error opening directory %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    dirfd.release();
    if (strlen(inode.id) != kMaxId) {
        HF_LOG_ERROR("Invalid parent id: expected a 32 character hash id");
        return false;
    }
    for (;;) {
        errno = 0;
        const struct dirent *entry = readdir(dir.get());
        if (entry == nullptr) {
            if (errno == 0) return true;
            HF_LOG_ERROR("Error opening directory %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            HF_LOG_DEBUG("Skipping . / ..");
            continue;
        }
        const std::string child = path + "/" + entry->d_name;
        const unsigned char type = entry_type(fd, entry);
        if (type == DT_DIR) {
            hf_unique_fd sub(
                openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                HF_LOG_ERROR("INODE %s does not exist", child.c_str());
                return false;
            }
            if (!pack_dir(std::move(sub), child, entry->d_name, inode.id, out)) return false;
        } else if (type == DT_REG) {
            if (!pack_file(fd, child, entry->d_name, inode.id, out)) return false;
        } else {
            HF_LOG_ERROR("INODE type is not supported.  Must be regular file or directory");
            return false;
        }
    }
}

// Reads one header line (line end included) of at most kMaxHeaderLine bytes. 1 for a line, 0 at
// the end of the archive, -1 for a line that is too long, holds a NUL or is cut off.
int read_header_line(FILE *archive, std::string *line) {
    line->clear();
    for (;;) {
        const int c = getc(archive);
        if (c == EOF) return line->empty() && !ferror(archive) ? 0 : -1;
        if (c == '\0') return -1;
        line->push_back(static_cast<char>(c));
        if (c == '\n') return 1;
        if (line->size() >= kMaxHeaderLine) return -1;
    }
}

// A header line taken apart: every field checked for length and form.
struct header {
    std::string name;
    std::string id;
    char type;
    std::string parent;  // "" for none ("-" in the line)
    uint64_t size;
};

bool parse_header(const std::string &line, header *h) {
    if (line.size() < 3 || line.compare(0, 2, "--") != 0 || line.back() != '\n') return false;
    std::vector<std::string_view> fields;
    std::string_view rest(line.data() + 2, line.size() - 3);
    for (size_t tab; (tab = rest.find('\t')) != std::string_view::npos; rest.remove_prefix(tab + 1)) {
        fields.push_back(rest.substr(0, tab));
    }
    fields.push_back(rest);
    if (fields.size() != 5) return false;
    const std::string_view name = fields[0], id = fields[1], type = fields[2], parent = fields[3],
                           size = fields[4];
    if (!carriable(name) || id.empty() || id.size() > kMaxId || type.size() != 1 ||
        parent.empty() || parent.size() > kMaxId || size.empty() || size.size() > 20 ||
        size.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    const std::string digits(size);
    errno = 0;
    const unsigned long long value = strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    h->name = name;
    h->id = id;
    h->type = type[0];
    h->parent = parent == "-" ? "" : std::string(parent);
    h->size = value;
    const bool root = h->type == 'D' && h->parent.empty();
    if (!root && (name == "." || name == ".." || name.find('/') != std::string_view::npos)) {
        return false;
    }
    return true;
}

// Directories opened by unpacking (qva_unpack_dir_opens).
uint64_t dir_opens = 0;

// Opens the directory `name` in `dirfd` without following a link.
hf_unique_fd open_below(int dirfd, const std::string &name) {
    ++dir_opens;
    return hf_unique_fd(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A path relative to the target split at its slashes: ends[i] is the length of its first i
// components (ends[0] is 0, the target itself).
struct components {
    const std::string &path;
    std::vector<size_t> ends{0};

    explicit components(const std::string &relative) : path(relative) {
        for (size_t start = 0; start < path.size();) {
            size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            ends.push_back(slash);
            start = slash + 1;
        }
    }
    size_t depth() const { return ends.size() - 1; }
    // The name of the i-th component (1-based).
    std::string name(size_t i) const {
        const size_t start = i == 1 ? 0 : ends[i - 1] + 1;
        return path.substr(start, ends[i] - start);
    }
};

// Unpacks into one target directory. Directories are remembered by id as paths relative to the
// target and reached from it through O_NOFOLLOW opens. The unpacker keeps the chain of
// directories from the target down to the last one it went to: an entry whose directory is on
// that chain needs no walk, and one elsewhere walks down only from the deepest directory the
// chain shares with it. So the archives the packer writes (depth first) open each directory once,
// and entries that take turns between a deep directory and those above it cost no walk at all.
// So that a deep tree cannot use up the process's descriptors, only every kStride-th level of the
// chain and its last level stay open; a level in between is opened again from the open level
// above it, in fewer than kStride steps.
class unpacker {
public:
    unpacker(std::string target, hf_unique_fd root) : target_(std::move(target)) {
        chain_.push_back({0, std::move(root)});
    }

    bool entry(const header &h, FILE *archive) {
        if (h.type == 'D' && h.parent.empty()) {
            dirs_[h.id] = "";
            return true;
        }
        const auto parent = dirs_.find(h.parent);
        if (parent == dirs_.end()) {
            HF_LOG_ERROR("Failed to find parent directory. Assuming the archive file must be corrupt");
            return false;
        }
        const std::string relative = parent->second.empty() ? h.name : parent->second + "/" + h.name;
        const std::string path = target_ + "/" + relative;
        if (relative.size() >= PATH_MAX) {
            HF_LOG_ERROR("Error creating unpack path %s: %s", path.c_str(), strerror(ENAMETOOLONG));
            return false;
        }
        const components where(parent->second);
        const int dirfd = open_dir(where, path);
        if (dirfd < 0 || !clear_way(dirfd, where, h.name.c_str(), path)) return false;
        if (h.type == 'D') {
            if (mkdirat(dirfd, h.name.c_str(), 0777) != 0) {
                HF_LOG_ERROR("Error creating unpack path %s: %s", path.c_str(), strerror(errno));
                return false;
            }
            dirs_[h.id] = relative;
            return true;
        }
        return unpack_file(dirfd, h, path, archive);
    }

private:
    static constexpr size_t kStride = 16;

    struct level {
        size_t end;       // the length of its path, which begins the path of the chain's last level
        hf_unique_fd fd;  // open at every kStride-th level and at the last
    };

    // The chain's level i is the directory of the path's first i components.
    bool on_chain(size_t i, const components &dir) const {
        return chain_[i].end == dir.ends[i] &&
               chain_path_.compare(0, dir.ends[i], dir.path, 0, dir.ends[i]) == 0;
    }

    // The directory `dir`, or -1 (logged with the entry's `path`).
    int open_dir(const components &dir, const std::string &path) {
        // The chain's levels that are on the path come first: find the deepest.
        size_t low = 0;
        size_t high = std::min(dir.depth(), chain_.size() - 1);
        while (low < high) {
            const size_t mid = (low + high + 1) / 2;
            if (on_chain(mid, dir)) {
                low = mid;
            } else {
                high = mid - 1;
            }
        }
        const size_t shared = low;
        if (shared == dir.depth()) {
            if (chain_[shared].fd) return chain_[shared].fd.get();
            if (between_ && between_path_ == dir.path) return between_.get();
            between_ = reopen(shared, dir, path);
            between_path_ = dir.path;
            return between_ ? between_.get() : -1;
        }
        // Leave the chain below the shared level and go down the path from there.
        cut(shared);
        chain_path_ = dir.path;
        if (!chain_.back().fd) {
            chain_.back().fd = reopen(shared, dir, path);
            if (!chain_.back().fd) return -1;
        }
        for (size_t i = shared + 1; i <= dir.depth(); ++i) {
            hf_unique_fd next = open_below(chain_.back().fd.get(), dir.name(i));
            if (!next) {
                HF_LOG_ERROR("Error creating unpack path %s: %s", path.c_str(), strerror(errno));
                return -1;
            }
            if ((chain_.size() - 1) % kStride != 0) chain_.back().fd.reset();
            chain_.push_back({dir.ends[i], std::move(next)});
        }
        return chain_.back().fd.get();
    }

    // Opens the chain's level i (a prefix of `dir`) again from the open level above it.
    hf_unique_fd reopen(size_t i, const components &dir, const std::string &path) {
        const size_t from = i - i % kStride;
        hf_unique_fd fd;
        int at = chain_[from].fd.get();
        for (size_t step = from + 1; step <= i; ++step) {
            fd = open_below(at, dir.name(step));
            if (!fd) {
                HF_LOG_ERROR("Error creating unpack path %s: %s", path.c_str(), strerror(errno));
                return fd;
            }
            at = fd.get();
        }
        return fd;
    }

    // Keeps the chain's levels down to `last` and forgets every directory below it.
    void cut(size_t last) {
        while (chain_.size() > last + 1) chain_.pop_back();
        between_.reset();
        between_path_.clear();
    }

    // Removes whatever is at `name` in `dirfd` (the directory `dir`), without following it.
    bool clear_way(int dirfd, const components &dir, const char *name, const std::string &path) {
        struct stat st {};
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;
            HF_LOG_ERROR("Error creating unpack path %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        // The chain may go on into what is removed: it ends at `dir` from now on. `dirfd` stays
        // open: it is that level's descriptor, or the one opened in between for it, which the
        // level then keeps.
        if (chain_.size() > dir.depth() + 1 && on_chain(dir.depth(), dir)) {
            while (chain_.size() > dir.depth() + 1) chain_.pop_back();
            if (!chain_.back().fd && between_path_ == dir.path) {
                chain_.back().fd = std::move(between_);
                between_path_.clear();
            }
        }
        // A directory opened in between for another entry may lie in what is removed.
        if (between_path_ != dir.path) {
            between_.reset();
            between_path_.clear();
        }
        const bool removed = S_ISDIR(st.st_mode) ? hf_remove_tree_at(dirfd, name)
                                                 : unlinkat(dirfd, name, 0) == 0;
        if (!removed) {
            HF_LOG_ERROR("Error removing %s in the way: %s", path.c_str(), strerror(errno));
        }
        return removed;
    }

    bool unpack_file(int dirfd, const header &h, const std::string &path, FILE *archive) {
        hf_unique_fd fd(openat(dirfd, h.name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        hf_unique_file out(fd ? fdopen(fd.get(), "w") : nullptr);
        if (!out) {
            HF_LOG_ERROR("Error opening file %s for writing: %s", path.c_str(), strerror(errno));
            return false;
        }
        fd.release();
        uint64_t copied = 0;
        if (!block_archive(archive, out.get(), h.size, &copied)) return false;
        if (copied != h.size || getc(archive) != '\n') {
            HF_LOG_ERROR("Archive ends within the body of %s", path.c_str());
            return false;
        }
        if (fclose(out.release()) != 0) {
            HF_LOG_ERROR("Short write to output file indicates write error: %s", strerror(errno));
            return false;
        }
        return true;
    }

    std::string target_;
    std::unordered_map<std::string, std::string> dirs_;
    std::vector<level> chain_;  // chain_[0] is the target
    std::string chain_path_;    // the path of the chain's last level (or one below it)
    hf_unique_fd between_;      // a level between the open ones, opened for the current entry
    std::string between_path_;
};

}  // namespace

bool djb_generate_hash(const char *path, char id[33]) {
    if (path == nullptr || id == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    uint64_t h = 5381;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p != '\0'; ++p) {
        h = h * 33 + *p;
    }
    snprintf(id, 33, "%08lx%08lx%08lx%08lx", 0UL, 0UL, static_cast<unsigned long>(h >> 32),
             static_cast<unsigned long>(h & 0xFFFFFFFFu));
    return true;
}

bool write_inode_header(const qva_inode *inode, FILE *out) {
    if (inode == nullptr || out == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (fprintf(out, "--%s\t%s\t%c\t%s\t%lu\n", inode->name, inode->id,
                inode->type == QVA_TYPE_DIR ? 'D' : 'F',
                inode->parent[0] != '\0' ? inode->parent : "-",
                static_cast<unsigned long>(inode->size)) < 0) {
        HF_LOG_ERROR("Error writing INODE header: %s", strerror(errno));
        return false;
    }
    return true;
}

bool block_archive(FILE *in, FILE *out, uint64_t count, uint64_t *copied) {
    if (copied != nullptr) *copied = 0;
    if (in == nullptr || out == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    char block[256];
    uint64_t done = 0;
    while (done < count) {
        const size_t want = count - done < sizeof block ? static_cast<size_t>(count - done)
                                                        : sizeof block;
        const size_t got = fread(block, 1, want, in);
        if (got > 0 && fwrite(block, 1, got, out) != got) {
            HF_LOG_ERROR("Short write to output file indicates write error: %s", strerror(errno));
            return false;
        }
        done += got;
        if (copied != nullptr) *copied = done;
        if (got < want) {
            if (ferror(in)) {
                HF_LOG_ERROR("Error reading input: %s", strerror(errno));
                return false;
            }
            break;
        }
    }
    return true;
}

bool qva_pack(const char *path, const char *name, const char *parent_id, FILE *out) {
    if (path == nullptr || name == nullptr || out == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_fd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        HF_LOG_ERROR("Path %s not found", path);
        return false;
    }
    return pack_dir(std::move(dir), path, name, parent_id, out);
}

uint64_t qva_unpack_dir_opens() { return dir_opens; }

bool qva_unpack(const char *target, FILE *archive) {
    if (target == nullptr || archive == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_fd root(open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        HF_LOG_ERROR("Required path %s not found or is not a directory", target);
        return false;
    }
    unpacker into(target, std::move(root));
    rewind(archive);
    std::string line;
    for (;;) {
        const int read = read_header_line(archive, &line);
        if (read == 0) return true;
        header h;
        if (read < 0 || !parse_header(line, &h)) {
            if (!line.empty() && line.back() == '\n') line.pop_back();
            HF_LOG_ERROR("Failed to translate %s to archive inode entry", line.c_str());
            return false;
        }
        if (!into.entry(h, archive)) return false;
    }
}
