// The one reader of list files: every scanner and editor of lists reads through it, with one set
// of rules.
//
// A list file holds one entry per line, each line ended by LF; a CR right before the LF is
// dropped, and a last line without LF counts as a line. A scanner reads a line in pieces of at
// most QV_LIST_PIECE characters (a longer line reads as several entries, each counted as a line;
// the lists the system writes never hold one); an editor reads whole lines. What a piece gives:
//
// - QV_LIST_LINES: every line as it stands, nothing skipped (editors, whole-file iteration).
// - QV_LIST_ENTRIES: the line from its first non-blank character; lines that are then empty are
//   skipped, and so are those that then begin with a NUL byte, which as text are empty too.
//   Blanks are space, TAB, CR, LF, vertical tab and form feed.
// - with QV_LIST_HASH_COMMENTS: lines whose first non-blank character is '#' are skipped too.
// - with QV_LIST_TAB_COMMENTS: lines that begin with a TAB (the comment line the editors write
//   after an entry) are skipped too.
// - with QV_LIST_TRIM_RIGHT: trailing blanks are not part of an entry either.
//
// The reader reads from a descriptor the caller opened (through the no-symlink helper where the
// list lies in a hosting user's tree) and keeps, or from the bytes of a list already read into
// memory (the same pieces, without a system call); entries are untrusted bytes, handed out as
// NUL-terminated texts valid until the next call of next(). Read errors end the reading and are
// reported by failed(); nothing is logged here.
//
// Files in hosting users' trees are read up to a cap per kind of file (build settings): the user
// may make them as large as they like, and every connection child reads them anew. A read that
// meets its cap never reads past it, drops a line the cap cut in two (a cut entry such as "*" of
// "*@example.com" would mean something else), and says so (capped()); the caller logs it once
// with qv_report_capped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The caps of reads of files in hosting users' trees, in bytes, by kind of file.
inline constexpr size_t QV_USER_LIST_CAP = QV_USER_LIST_MAX_BYTES;    // list files (.lst)
inline constexpr size_t QV_USER_RANGE_CAP = QV_USER_RANGE_MAX_BYTES;  // IP range files
inline constexpr size_t QV_USER_ACL_CAP = QV_USER_ACL_MAX_BYTES;      // access lists

// The editors of files in hosting users' trees (the list layer's, the range files', the rule
// switches') wait at most this long for a lock the user may hold, and refuse a file over its cap
// rather than cut it (the next edit would lose the tail); then they change nothing and say so:
inline constexpr long QV_USER_EDIT_LOCK_WAIT_MS = 10000;
inline constexpr char QV_EDIT_LOCKED[] = "File is locked by another process";
inline constexpr char QV_EDIT_TOO_LARGE[] = "File is too large to edit";

// Logs, as an error line, that the file `shown` holds more than `cap` bytes and that the rest
// was ignored.
void qv_report_capped(const char *shown, size_t cap);

// Reads `fd` from its position to the end, at most `cap` bytes, into *out. When the file holds
// more, what follows the last LF within the cap is dropped as well and *capped is set. False on a
// read error (errno set); nothing is logged.
bool qv_read_capped(int fd, size_t cap, std::string *out, bool *capped);

// The longest piece of a line that a scanner looks at.
inline constexpr size_t QV_LIST_PIECE = 1022;

enum qv_list_rules : unsigned {
    QV_LIST_LINES = 0,
    QV_LIST_ENTRIES = 1,
    QV_LIST_HASH_COMMENTS = 2,
    QV_LIST_TAB_COMMENTS = 4,
    QV_LIST_TRIM_RIGHT = 8,
};

class qv_list_reader {
public:
    // Reads `fd` from its current position by `rules`, in pieces of at most `piece` characters
    // (0: whole lines), and at most `cap` bytes of it (0: all).
    qv_list_reader(int fd, unsigned rules, size_t piece = QV_LIST_PIECE, size_t cap = 0);
    // Reads `data` (which must outlive the reader) as if it were the whole file.
    qv_list_reader(std::string_view data, unsigned rules, size_t piece = QV_LIST_PIECE);
    qv_list_reader(const qv_list_reader &) = delete;
    qv_list_reader &operator=(const qv_list_reader &) = delete;

    // Moves to the next entry; false at the end of the file or after a read error.
    bool next();
    // The entry as the rules give it.
    const char *entry() const { return line_.c_str() + entry_start_; }
    // The whole piece the entry came from (without LF, and without a CR right before it).
    const char *line() const { return whole_.c_str(); }
    // The number of the piece, counted from 1.
    int number() const { return number_; }
    // Where the piece begins in the bytes of a reader of bytes in memory, and where the entry
    // begins in the piece.
    size_t offset() const { return piece_start_; }
    size_t entry_offset() const { return entry_start_; }
    // True when reading stopped at a read error (errno was that error).
    bool failed() const { return failed_; }
    // True when the file holds more than the cap: the rest, and a line cut by the cap, were not
    // read.
    bool capped() const { return capped_; }

private:
    bool next_piece();
    void fill();

    // What is buffered and not yet handed out: data_ from offset_, or the caller's bytes.
    std::string_view buffered() const { return memory_ ? view_ : std::string_view(data_); }

    int fd_;
    unsigned rules_;
    size_t piece_;
    bool memory_ = false;   // reading the caller's bytes in view_, not the descriptor
    std::string_view view_;
    std::string data_;
    size_t offset_ = 0;
    size_t cap_;
    size_t total_ = 0;  // bytes read from the file
    bool eof_ = false;
    bool failed_ = false;
    bool capped_ = false;
    std::string whole_;
    std::string line_;
    size_t entry_start_ = 0;
    size_t piece_start_ = 0;
    int number_ = 0;
};
