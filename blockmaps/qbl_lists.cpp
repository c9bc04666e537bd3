#include "blockmaps/qbl_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "library/hf_fd.h"
#include "library/hf_list.h"

namespace {

// Trims blanks and TABs and appends what is left, when anything is.
bool append_entry(hf_list **entries, const std::string &raw) {
    const size_t first = raw.find_first_not_of(" \t");
    if (first == std::string::npos) return true;
    const std::string entry = raw.substr(first, raw.find_last_not_of(" \t") - first + 1);
    return hf_append_list_entry(entries, entry.c_str(), entry.size() + 1, true) > 0;
}

}  // namespace

int qbl_read_entries(const char *path, hf_list **entries) {
    if (path == nullptr || entries == nullptr) return EINVAL;
    // Non-blocking, so a named pipe in place of the file cannot hold the reader up.
    hf_unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno == ENOENT || errno == ENOTDIR ? ENOENT : errno;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return ENOENT;

    std::string entry;
    bool in_comment = false;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c == '\r') continue;
            if (c == '\n') {
                if (!append_entry(entries, entry)) return ENOMEM;
                entry.clear();
                in_comment = false;
            } else if (c == '#') {
                in_comment = true;
            } else if (!in_comment) {
                entry.push_back(c);
                if (entry.size() == QBL_ENTRY_MAX) {
                    if (!append_entry(entries, entry)) return ENOMEM;
                    entry.clear();
                }
            }
        }
    }
    return append_entry(entries, entry) ? 0 : ENOMEM;
}
