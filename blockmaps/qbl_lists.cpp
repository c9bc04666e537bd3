#include "blockmaps/qbl_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/qv_list_reader.h"
#include "library/hf_fd.h"
#include "library/hf_list.h"

namespace {

// Appends the parts of one line's entry: its comment cut off, every CR dropped, cut into pieces
// of QBL_ENTRY_MAX characters, each trimmed of blanks and TABs; empty pieces are skipped.
bool append_entries(hf_list **entries, std::string_view line) {
    std::string text(line.substr(0, line.find('#')));
    std::erase(text, '\r');
    for (size_t start = 0; start < text.size(); start += QBL_ENTRY_MAX) {
        const std::string_view piece = std::string_view(text).substr(start, QBL_ENTRY_MAX);
        const size_t first = piece.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        const std::string entry(piece.substr(first, piece.find_last_not_of(" \t") - first + 1));
        if (hf_append_list_entry(entries, entry.c_str(), entry.size() + 1, true) <= 0) return false;
    }
    return true;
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

    // Whole lines: a comment may run past any piece length.
    qv_list_reader reader(fd.get(), QV_LIST_LINES, 0);
    while (reader.next()) {
        if (!append_entries(entries, reader.line())) return ENOMEM;
    }
    return reader.failed() ? errno : 0;
}
