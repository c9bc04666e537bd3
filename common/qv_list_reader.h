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
//   skipped. Blanks are space, TAB, CR, LF, vertical tab and form feed.
// - with QV_LIST_HASH_COMMENTS: lines whose first non-blank character is '#' are skipped too.
// - with QV_LIST_TAB_COMMENTS: lines that begin with a TAB (the comment line the editors write
//   after an entry) are skipped too.
// - with QV_LIST_TRIM_RIGHT: trailing blanks are not part of an entry either.
//
// The reader reads from a descriptor the caller opened (through the no-symlink helper where the
// list lies in a hosting user's tree) and keeps; entries are untrusted bytes, handed out as
// NUL-terminated texts valid until the next call of next(). Read errors end the reading and are
// reported by failed(); nothing is logged here.
#pragma once

#include <cstddef>
#include <string>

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
    // (0: whole lines).
    qv_list_reader(int fd, unsigned rules, size_t piece = QV_LIST_PIECE);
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
    // True when reading stopped at a read error (errno was that error).
    bool failed() const { return failed_; }

private:
    bool next_piece();
    void fill();

    int fd_;
    unsigned rules_;
    size_t piece_;
    std::string data_;
    size_t offset_ = 0;
    bool eof_ = false;
    bool failed_ = false;
    std::string whole_;
    std::string line_;
    size_t entry_start_ = 0;
    int number_ = 0;
};
