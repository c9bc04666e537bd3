// Lists prepared for lookups: the entries of a list file, read once by a scanner's rules, with an
// index that finds the first entry a value matches without comparing it with every entry.
//
// Wildcard entries. The comparator of pattern lists (__wildcardmatch, quorvane-file.h) compares
// an entry without '*' with the value without regard to letter case; an entry with '*' is an
// anchored expression of the regular-expression engine (library/tiny_rex.h) in which '*' stands
// for any run of characters and '.' for itself, every other character keeping its meaning to the
// engine (qv_wildcard_pattern), matched without regard to the case of ASCII letters. An entry
// with '*' whose other characters are all printable ASCII and none of them special to the engine
// (a "glob": "*@domain", "*.domain", "user*@domain", "*word*", "a*b*c@domain") means just that,
// and is matched here (qv_glob_compare) without the engine: its first and last pieces against the
// value's ends, each piece between stars found leftmost in turn, in time linear in the entry and
// the value. An entry with any other special character, or a character outside printable ASCII
// (which the engine refuses), is an "expression" and goes to the engine as it always has.
//
// The index. A prepared list has an index for each comparator it is looked up with: the wildcard
// comparator, equality with and without regard to case (lists of IP addresses and country codes),
// the attachment comparator (the name ends with the entry) and the subject comparator ("contains",
// "matches", "begins" or "ends", a colon, then the text). Each reads an entry as a text the value
// must equal (an entry without '*', "matches:"), or as a pattern: a prefix the value must begin
// with, a suffix it must end with, and pieces it must hold in between, in order (a glob's pieces
// between its stars, the text of "contains:"). An exact text is filed under itself; a pattern
// under the longer of its prefix and suffix or, when both are empty, under its longest piece
// (which the value must hold somewhere); a pattern of stars alone matches every value; what only
// the comparator can answer (an expression, a malformed subject entry) is compared entry by entry.
// A lookup hashes the value's pieces of each length that keys have (its start, its end, every
// position) with a rolling hash, and meets the run of entries filed under each key it finds; each
// run once, so each entry is a candidate at most once. A candidate's prefix and suffix are
// compared where they lie, and its pieces are found by one sweep of the value for a batch of
// candidates together: at each position the windows of the pieces' lengths are looked up among
// the pieces, and each candidate takes, piece after piece, the first place after the one before
// (an entry of one piece is decided where its key was met). A lookup of a value of n characters
// thus costs about n for each length keys and pieces have, and a little per candidate, never n
// per candidate; the answer is the first entry of the file that matches, as a scan of the file
// gives it, and a lookup costs about the same in a list of 30 entries as in one of 30,000. Other
// comparators are called entry by entry, in file order.
//
// The budget. A lookup draws every step on the matching budget in use (trex_use_budget): hashing
// the value, each probe of a key, each candidate met and each character compared, each position
// of the sweep, and an expression its node visits; and it ends at once when the budget is spent,
// so that its time is bounded by the budget whatever the list and the value hold. The patterns
// and expressions it has not decided then count as no match; entries compared whole are still
// compared.
//
// Entries and values are untrusted bytes; no argument is kept. A prepared list belongs to the
// copy of the file it was made from (engine/qv_file_cache.h). Lines that compiling an expression
// logs are kept with it and written again at each comparison, as a compilation at each comparison
// would write them. There are no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/qv_list_reader.h"
#include "engine/quorvane-file.h"
#include "engine/qv_file_cache.h"
#include "library/tiny_rex.h"

// What an entry is to the wildcard comparator.
enum class qv_entry_shape : uint8_t {
    plain,       // no '*': equality without regard to case
    glob,        // '*' and no other character special to the engine
    expression,  // '*' and another special or unprintable character: the engine
};
qv_entry_shape qv_wildcard_shape(const char *entry);

// The engine's pattern of an entry with '*': "^", the entry with '*' written ".*" and '.' written
// "\.", then "$".
std::string qv_wildcard_pattern(const char *entry);

// __regexmatch's answer for a compiled pattern (NULL: it did not compile), with its debug line.
int qv_expression_answer(TRex *rex, const char *pattern, const char *value);

// A glob entry against a value, drawing on the budget in use: 0 on a match, 1 otherwise and once
// the budget is spent.
int qv_glob_compare(const char *entry, const char *value);

// The comparator of lists of IP addresses and country codes: equality without regard to case.
int qv_equal_nocase(const char *entry, const char *value);

// The entries decoded, and the entries indexed, by this process so far: a diagnostic figure with
// which tests and benchmarks show where and how often lists are prepared.
uint64_t qv_list_entries_prepared();
// The entries that lookups of this process have met so far (compared, or taken as candidates):
// a diagnostic figure with which tests show that a lookup meets each entry at most once and
// meets none once the budget is spent.
uint64_t qv_list_entries_met();

// A list file's entries by one scanner's rules, prepared for lookups. It keeps where each entry
// lies in the list's bytes, not the entries themselves: every call is given the same bytes it was
// made from.
class qv_prepared_list : public qv_decoded {
public:
    // The entries of `bytes` (a whole list file, or what a cap left of it) by `rules`
    // (qv_list_reader.h).
    qv_prepared_list(std::string_view bytes, unsigned rules);
    ~qv_prepared_list() override;
    qv_prepared_list(const qv_prepared_list &) = delete;
    qv_prepared_list &operator=(const qv_prepared_list &) = delete;

    // The index of the first entry, in file order, that `cmp` (entry, value) matches; -1 for none.
    long find(std::string_view bytes, const char *value, hf_entry_cmp cmp);
    // Builds the index that lookups with `cmp` use now, rather than at the first lookup.
    void prepare(std::string_view bytes, hf_entry_cmp cmp);

    size_t size() const { return entries_.size(); }
    // The entry i as its scanner gives it (up to a NUL byte, as a text), the whole line it came
    // from (as a text, without its LF and a CR before it) and the line's number.
    std::string_view entry(std::string_view bytes, size_t i) const {
        return bytes.substr(entries_[i].line + entries_[i].start, entries_[i].length);
    }
    std::string line(std::string_view bytes, size_t i) const;
    int number(size_t i) const { return entries_[i].number; }

    struct index;
    struct expression;

private:
    struct record {
        uint32_t line;    // offset in the bytes of the line's piece
        int32_t number;   // of the piece, from 1
        uint16_t start;   // offset of the entry in the piece
        uint16_t length;  // of the entry
    };
    static_assert(QV_LIST_PIECE < 65536, "a piece's offsets fit 16 bits");
    std::vector<record> entries_;
    std::unique_ptr<index> indexes_[5];    // by comparator, built at its first lookup
    std::unordered_map<uint32_t, expression> expressions_;  // compiled at their first comparison
    index *index_for(std::string_view bytes, hf_entry_cmp cmp);
    // The expression entry `e` against the value, compiled at its first comparison; *lines, the
    // lines the comparison wrote.
    int compare_expression(std::string_view bytes, uint32_t e, const char *value, size_t *lines);
    friend struct qv_prepared_lookup;
};
