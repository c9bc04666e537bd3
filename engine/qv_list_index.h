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
// The index. A prepared list files each entry that a lookup can find by a literal key: for an
// equality comparator every entry under itself; for the wildcard comparator an entry without '*'
// under itself, a glob under the longer of its text before the first star and after the last
// (which the value must begin, or end, with), or, when both are empty, under its longest piece
// (which the value must contain); a glob of stars alone matches every value. A lookup hashes the
// value's pieces of each length that keys have (its start, its end, every position) with a
// rolling hash and compares only the entries filed under the same key, in file order; expressions
// are compared in file order, up to the first hit found so far. The answer is therefore the first
// entry of the file that matches, as a scan of the file gives it, and a lookup costs about the
// same in a list of 30 entries as in one of 30,000. Other comparators are called entry by entry,
// in file order.
//
// The budget. Globs and expressions draw on the matching budget in use (trex_use_budget): an
// expression its node visits, a glob one step per key probed and per character compared. Once it
// is spent they count as no match; entries without '*' are still compared.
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
    std::unique_ptr<index> wildcard_;  // for __wildcardmatch
    std::unique_ptr<index> equal_;     // for the equality comparators
    std::vector<expression> expressions_;  // compiled at their first comparison, by entry

    index *index_for(std::string_view bytes, hf_entry_cmp cmp);
    int compare_expression(std::string_view bytes, size_t i, const char *value);
    friend struct qv_prepared_lookup;
};
