#include "common/qv_list_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "library/hf_clibs.h"

namespace {

constexpr size_t kChunk = 4096;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// True when the file behind `fd` is larger than `cap` bytes; one whose size cannot be had counts
// as larger.
bool larger_than(int fd, size_t cap) {
    struct stat st {};
    return fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<size_t>(st.st_size) > cap;
}

}  // namespace

void qv_report_capped(const char *shown, size_t cap) {
    HF_LOG_ERROR("[%s] is larger than %zu bytes: the rest is ignored", shown, cap);
}

bool qv_read_capped(int fd, size_t cap, std::string *out, bool *capped) {
    out->clear();
    *capped = false;
    char chunk[kChunk];
    while (out->size() < cap) {
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, cap - out->size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(chunk, static_cast<size_t>(n));
    }
    if (larger_than(fd, cap)) {
        *capped = true;
        const size_t lf = out->rfind('\n');
        out->resize(lf == std::string::npos ? 0 : lf + 1);
    }
    return true;
}

qv_list_reader::qv_list_reader(int fd, unsigned rules, size_t piece, size_t cap)
    : fd_(fd), rules_(rules), piece_(piece == 0 ? std::string::npos : piece),
      cap_(cap == 0 ? std::string::npos : cap) {}

qv_list_reader::qv_list_reader(std::string_view data, unsigned rules, size_t piece)
    : fd_(-1), rules_(rules), piece_(piece == 0 ? std::string::npos : piece), memory_(true),
      view_(data), cap_(std::string::npos), eof_(true) {}

// Makes sure a whole piece is buffered, or everything up to the end of the file (or the cap).
void qv_list_reader::fill() {
    if (eof_ || data_.find('\n', offset_) != std::string::npos) return;
    while (!eof_ && data_.size() - offset_ < piece_) {
        if (offset_ > kChunk) {
            data_.erase(0, offset_);
            offset_ = 0;
        }
        if (total_ == cap_) {
            eof_ = true;
            if (larger_than(fd_, cap_)) {
                // The cap cut the last line: it is no line.
                capped_ = true;
                const size_t lf = data_.rfind('\n');
                data_.resize(lf == std::string::npos || lf < offset_ ? offset_ : lf + 1);
            }
            break;
        }
        char chunk[kChunk];
        const ssize_t n = read(fd_, chunk, std::min(sizeof chunk, cap_ - total_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = n < 0;
            eof_ = true;
            break;
        }
        total_ += static_cast<size_t>(n);
        data_.append(chunk, static_cast<size_t>(n));
        if (memchr(chunk, '\n', static_cast<size_t>(n)) != nullptr) break;
    }
}

// The next piece into whole_: up to a LF (consumed, a CR before it dropped) or `piece_`
// characters.
bool qv_list_reader::next_piece() {
    fill();
    const std::string_view data = buffered();
    if (offset_ >= data.size()) return false;
    piece_start_ = offset_;
    const std::string_view rest = data.substr(offset_);
    const std::string_view window = rest.substr(0, piece_);
    const size_t lf = window.find('\n');
    if (lf == std::string_view::npos) {
        whole_.assign(window);
        offset_ += window.size();
    } else {
        size_t end = lf;
        if (end > 0 && window[end - 1] == '\r') --end;
        whole_.assign(window.substr(0, end));
        offset_ += lf + 1;
    }
    ++number_;
    return true;
}

bool qv_list_reader::next() {
    while (next_piece()) {
        line_ = whole_;
        entry_start_ = 0;
        if ((rules_ & QV_LIST_ENTRIES) == 0) return true;
        if ((rules_ & QV_LIST_TAB_COMMENTS) != 0 && !line_.empty() && line_[0] == '\t') continue;
        while (entry_start_ < line_.size() && is_blank(line_[entry_start_])) ++entry_start_;
        if ((rules_ & QV_LIST_TRIM_RIGHT) != 0) {
            size_t end = line_.size();
            while (end > entry_start_ && is_blank(line_[end - 1])) --end;
            line_.resize(end);
        }
        // An entry is handed out as text: one that begins with a NUL byte reads as empty.
        if (entry_start_ == line_.size() || line_[entry_start_] == '\0') continue;
        if ((rules_ & QV_LIST_HASH_COMMENTS) != 0 && line_[entry_start_] == '#') continue;
        return true;
    }
    return false;
}
