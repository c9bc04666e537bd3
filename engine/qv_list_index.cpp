#include "engine/qv_list_index.h"

#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <limits>

#include "common/qv_list_reader.h"
#include "engine/quorvane-spam-hooks.h"
#include "engine/rule_subject_header_blacklist.h"
#include "library/hf_clibs.h"
#include "library/tiny_rex.h"

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// A line that a comparison writes to the log counts as this many steps of the budget: writing it
// takes about as long.
constexpr uint64_t kLineSteps = 500;

// The middle pieces of candidates that one sweep of the value decides together, at most (so a
// lookup's memory does not grow with the list, nor with the budget).
constexpr size_t kSweepPieces = 65536;

uint64_t entries_prepared = 0;
uint64_t entries_met = 0;

unsigned char lower(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// The characters that keep a meaning of their own to the engine in an entry with '*' ('.' is
// written "\." and '*' ".*"); the engine refuses characters outside printable ASCII.
bool special_to_engine(unsigned char c) {
    if (c < 32 || c > 126) return true;
    switch (c) {
    case '$': case '(': case ')': case '+': case '?': case '[': case '\\': case ']': case '^':
    case '{': case '|': case '}':
        return true;
    default:
        return false;
    }
}

// Equality of two texts, without regard to the case of ASCII letters when `fold` (as strcasecmp
// has it in the locales the programs run in).
bool same(std::string_view a, std::string_view b, bool fold = true) {
    if (a.size() != b.size()) return false;
    if (!fold) return a == b;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Where `piece` first occurs in text[from, to), letter case ignored: Knuth-Morris-Pratt, so the
// search takes time linear in both. npos when it does not.
size_t find_nocase(std::string_view text, size_t from, size_t to, std::string_view piece,
                   uint64_t *steps) {
    const size_t m = piece.size();
    if (m > to - from) return std::string_view::npos;
    static std::vector<uint32_t> border;
    border.assign(m, 0);
    for (size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && lower(piece[i]) != lower(piece[k])) k = border[k - 1];
        if (lower(piece[i]) == lower(piece[k])) ++k;
        border[i] = static_cast<uint32_t>(k);
    }
    *steps += m;
    for (size_t i = from, j = 0; i < to; ++i) {
        ++*steps;
        while (j > 0 && lower(text[i]) != lower(piece[j])) j = border[j - 1];
        if (lower(text[i]) == lower(piece[j])) ++j;
        if (j == m) return i + 1 - m;
    }
    return std::string_view::npos;
}

// What an entry is to a comparator: a text the value must equal; a pattern, which the value must
// begin with, end with, and hold pieces of in between, in order; or something only the
// comparator itself can answer (an expression of the engine, a malformed subject entry).
enum class entry_class : uint8_t { exact, pattern, other };

// An entry read as its comparator reads it.
struct entry_form {
    entry_class what = entry_class::other;
    std::string_view text;    // exact: what the value must equal
    std::string_view prefix;  // pattern: what the value must begin with,
    std::string_view middle;  // hold in between,
    std::string_view suffix;  // and end with
    bool stars = false;       // the middle is pieces between '*' (else one piece, or none)

    // Whether `value` is long enough for the prefix and suffix and begins and ends with them.
    bool ends_fit(std::string_view value, bool fold) const {
        const size_t p = prefix.size();
        const size_t s = suffix.size();
        return p + s <= value.size() && same(prefix, value.substr(0, p), fold) &&
               same(suffix, value.substr(value.size() - s), fold);
    }

    // Calls `visit` with each piece of the middle, in order.
    template <class Visit>
    void pieces(Visit &&visit) const {
        if (!stars) {
            if (!middle.empty()) visit(middle);
            return;
        }
        for (size_t start = 0; start < middle.size();) {
            const size_t star = std::min(middle.find('*', start), middle.size());
            if (star > start) visit(middle.substr(start, star - start));
            start = star + 1;
        }
    }
};

entry_form exact_form(std::string_view text) {
    entry_form f;
    f.what = entry_class::exact;
    f.text = text;
    return f;
}

entry_form pattern_form(std::string_view prefix, std::string_view middle, std::string_view suffix,
                        bool stars) {
    entry_form f;
    f.what = entry_class::pattern;
    f.prefix = prefix;
    f.middle = middle;
    f.suffix = suffix;
    f.stars = stars;
    return f;
}

// The entry as the wildcard comparator reads it: a text without '*' compared whole, a glob, or
// an expression.
entry_form wildcard_form(std::string_view e, qv_entry_shape shape) {
    switch (shape) {
    case qv_entry_shape::plain: return exact_form(e);
    case qv_entry_shape::expression: return {};
    case qv_entry_shape::glob: break;
    }
    const size_t first = e.find('*');
    const size_t last = e.rfind('*');
    return pattern_form(e.substr(0, first),
                        first == last ? std::string_view() : e.substr(first + 1, last - first - 1),
                        e.substr(last + 1), true);
}

// The entry as __subject_match reads it: "<type>:<text>".
entry_form subject_form(std::string_view e) {
    const size_t colon = e.find(':');
    if (colon == std::string_view::npos || colon + 1 == e.size()) return {};
    const std::string_view type = e.substr(0, colon);
    const std::string_view text = e.substr(colon + 1);
    if (type == "contains") return pattern_form({}, text, {}, false);
    if (type == "matches") return exact_form(text);
    if (type == "begins") return pattern_form(text, {}, {}, false);
    if (type == "ends") return pattern_form({}, {}, text, false);
    return {};
}

// Whether the glob `entry` matches the whole `value`, and the steps it took: its prefix and
// suffix where they lie, then each piece found leftmost after the one before.
bool glob_matches(std::string_view entry, std::string_view value, uint64_t *steps) {
    const entry_form f = wildcard_form(entry, qv_entry_shape::glob);
    *steps += f.prefix.size() + f.suffix.size();
    if (!f.ends_fit(value, true)) return false;
    size_t at = f.prefix.size();
    const size_t end = value.size() - f.suffix.size();
    bool found = true;
    f.pieces([&](std::string_view piece) {
        if (!found) return;
        const size_t where = find_nocase(value, at, end, piece, steps);
        if (where == std::string_view::npos) {
            found = false;
        } else {
            at = where + piece.size();
        }
    });
    return found;
}

// ---- Hashing of keys and of the value's pieces ----

// Polynomial hashes modulo the prime 2^61 - 1 with a base drawn once per process (a connection
// child inherits the listener's), so that no list or value can be made to collide on purpose
// (which would cost comparisons, not answers).
constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;

uint64_t mul_mod(uint64_t a, uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    uint64_t r = static_cast<uint64_t>(product >> 61) + static_cast<uint64_t>(product & kPrime);
    while (r >= kPrime) r -= kPrime;
    return r;
}

uint64_t base() {
    static const uint64_t drawn = [] {
        uint64_t value = 0;
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
            value = 0x9e3779b97f4a7c15ULL;
        }
        return (value % (kPrime - 1024)) + 512;
    }();
    return drawn;
}

// The hash of a text followed by `c`, from the hash `h` of the text (letter case ignored when
// `fold`).
uint64_t extend(uint64_t h, char c, bool fold) {
    const unsigned char u = fold ? lower(c) : static_cast<unsigned char>(c);
    return (mul_mod(h, base()) + u + 1) % kPrime;
}

uint64_t hash_of(std::string_view text, bool fold) {
    uint64_t h = 0;
    for (const char c : text) h = extend(h, c, fold);
    return h;
}

enum anchor : uint8_t { kExact, kPrefix, kSuffix, kInfix };

// The key of a piece: its hash, where it must lie, and its length.
uint64_t key_of(uint64_t hash, anchor where, size_t length) {
    uint64_t x = hash ^ (static_cast<uint64_t>(where) << 61) ^
                 (static_cast<uint64_t>(length) * 0x9e3779b97f4a7c15ULL);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The hashes of every prefix of a value, for the hash of any of its pieces in constant time.
class piece_hashes {
public:
    piece_hashes(std::string_view value, bool fold) {
        prefix_.resize(value.size() + 1);
        if (power_.empty()) power_.push_back(1);
        while (power_.size() <= value.size()) power_.push_back(mul_mod(power_.back(), base()));
        prefix_[0] = 0;
        for (size_t i = 0; i < value.size(); ++i) {
            prefix_[i + 1] = extend(prefix_[i], value[i], fold);
        }
    }
    // The hash of value[from, to), as hash_of gives it.
    uint64_t of(size_t from, size_t to) const {
        const uint64_t shifted = mul_mod(prefix_[from], power_[to - from]);
        return (prefix_[to] + kPrime - shifted) % kPrime;
    }

private:
    std::vector<uint64_t> prefix_;
    static std::vector<uint64_t> power_;
};
std::vector<uint64_t> piece_hashes::power_;

// Dense numbers (0, 1, ...) for keys, in the order they come: open addressing over the keys,
// which are spread already or spread here.
class dense_ids {
public:
    // The number of `key`; a new one when it had none (*added).
    uint32_t add(uint64_t key, bool *added) {
        if ((keys_.size() + 1) * 2 > slots_.size()) grow();
        size_t at = spread(key) & (slots_.size() - 1);
        for (; slots_[at] != 0; at = (at + 1) & (slots_.size() - 1)) {
            if (keys_[slots_[at] - 1] == key) {
                *added = false;
                return slots_[at] - 1;
            }
        }
        keys_.push_back(key);
        slots_[at] = static_cast<uint32_t>(keys_.size());
        *added = true;
        return slots_[at] - 1;
    }
    uint32_t find(uint64_t key) const {
        if (slots_.empty()) return kNone;
        for (size_t at = spread(key) & (slots_.size() - 1); slots_[at] != 0;
             at = (at + 1) & (slots_.size() - 1)) {
            if (keys_[slots_[at] - 1] == key) return slots_[at] - 1;
        }
        return kNone;
    }
    size_t size() const { return keys_.size(); }

private:
    std::vector<uint64_t> keys_;
    std::vector<uint32_t> slots_;  // 1 + the number of the key there; 0 empty

    static size_t spread(uint64_t key) {
        return static_cast<size_t>((key * 0x9e3779b97f4a7c15ULL) >> 20);
    }
    void grow() {
        slots_.assign(std::max<size_t>(16, slots_.size() * 2), 0);
        for (uint32_t id = 0; id < keys_.size(); ++id) {
            size_t at = spread(keys_[id]) & (slots_.size() - 1);
            while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = id + 1;
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

qv_entry_shape shape_of(std::string_view entry) {
    if (entry.find('*') == std::string_view::npos) return qv_entry_shape::plain;
    for (const char c : entry) {
        if (special_to_engine(static_cast<unsigned char>(c))) return qv_entry_shape::expression;
    }
    return qv_entry_shape::glob;
}

}  // namespace

qv_entry_shape qv_wildcard_shape(const char *entry) { return shape_of(entry); }

namespace {

std::string wildcard_pattern(std::string_view entry) {
    std::string pattern = "^";
    for (const char c : entry) {
        if (c == '*') {
            pattern += ".*";
        } else if (c == '.') {
            pattern += "\\.";
        } else {
            pattern += c;
        }
    }
    pattern += '$';
    return pattern;
}

}  // namespace

std::string qv_wildcard_pattern(const char *entry) { return wildcard_pattern(entry); }

int qv_expression_answer(TRex *rex, const char *pattern, const char *value) {
    if (rex == nullptr || !trex_match(rex, value)) return 1;
    hf_log_debug("__regexmatch", __FILE_NAME__, __LINE__, "got a match [%s] => [%s]", value,
                 pattern);
    return 0;
}

namespace {

// The line the engine's match of a wildcard entry writes when it matches.
void log_glob_hit(std::string_view entry, const char *value) {
    hf_log_debug("__regexmatch", __FILE_NAME__, __LINE__, "got a match [%s] => [%s]", value,
                 wildcard_pattern(entry).c_str());
}

}  // namespace

int qv_glob_compare(const char *entry, const char *value) {
    if (trex_budget_spent()) return 1;
    uint64_t steps = 1;
    const bool matched = glob_matches(entry, value, &steps);
    if (!trex_budget_draw(steps) || !matched) return 1;
    log_glob_hit(entry, value);
    return 0;
}

int qv_equal_nocase(const char *entry, const char *value) { return strcasecmp(entry, value); }

uint64_t qv_list_entries_prepared() { return entries_prepared; }

uint64_t qv_list_entries_met() { return entries_met; }

// ---------------------------------------------------------------------------------------------
// Prepared lists

namespace {

// The comparators a prepared list has an index for.
enum class comparator : uint8_t { wildcard, nocase, exact, attachment, subject, count };
static_assert(static_cast<size_t>(comparator::count) == 5,
              "a prepared list has a slot for the index of each comparator");

bool comparator_of(hf_entry_cmp cmp, comparator *out) {
    if (cmp == __wildcardmatch) {
        *out = comparator::wildcard;
    } else if (cmp == qv_equal_nocase || cmp == strcasecmp) {
        *out = comparator::nocase;
    } else if (cmp == strcmp) {
        *out = comparator::exact;
    } else if (cmp == __attachment_match) {
        *out = comparator::attachment;
    } else if (cmp == __subject_match) {
        *out = comparator::subject;
    } else {
        return false;
    }
    return true;
}

}  // namespace

struct qv_prepared_list::expression {
    TRex *rex = nullptr;             // NULL: it does not compile
    std::vector<hf_log_line> lines;  // what compiling it logged
};

struct qv_prepared_list::index {
    // An entry filed under a key, by the low half of the key: keys that share it share a run,
    // whose entries are all candidates when one of those keys is met. The last entry of a run
    // carries kLast, so that a lookup finds a run's start in the table and its end as it goes.
    static constexpr uint32_t kLast = uint32_t{1} << 31;
    struct keyed {
        uint32_t key;
        uint32_t entry;  // | kLast on the run's last entry
    };
    comparator how = comparator::wildcard;
    bool fold = true;                  // keys without regard to letter case
    std::vector<keyed> keyed;          // by key, then in file order
    // Open addressing, two slots for three keys: 1 + the first of a key's run in `keyed`, 0 empty.
    std::vector<uint32_t> table;
    // Three bits per key, from the key's high half, in a set of about eight bits per key: most
    // pieces a lookup hashes are no key, and the set tells so from a few pages of memory, where
    // the table and the runs would be touched at pages of their own for each (a child forked from
    // the listener pays for every page it touches first).
    std::vector<uint64_t> filter;
    std::bitset<QV_LIST_PIECE + 1> seen_lengths[4];  // while filing: the lengths keys have
    std::vector<uint32_t> lengths[4];  // the lengths keys have, by anchor, shortest first
    std::vector<qv_entry_shape> shapes;  // by entry (the wildcard comparator)
    std::vector<uint32_t> others;      // entries only the comparator answers, in file order
    uint32_t any = kNone;              // the first pattern that every value matches ("*")

    entry_form form(std::string_view e, uint32_t entry) const {
        switch (how) {
        case comparator::wildcard: return wildcard_form(e, shapes[entry]);
        case comparator::attachment: return pattern_form({}, {}, e, false);
        case comparator::subject: return subject_form(e);
        default: return exact_form(e);
        }
    }

    // Makes room for up to `entries` keys.
    void begin(size_t entries) {
        size_t words = 1;
        while (words * 64 < entries * 8) words *= 2;
        filter.assign(words, 0);
        keyed.reserve(entries);
    }

    void file(uint32_t entry, anchor where, std::string_view text) {
        const uint64_t key = key_of(hash_of(text, fold), where, text.size());
        keyed.push_back({static_cast<uint32_t>(key), entry});
        for (const size_t bit : filter_bits(static_cast<uint32_t>(key >> 32))) {
            filter[bit / 64] |= uint64_t{1} << (bit % 64);
        }
        seen_lengths[where].set(text.size());
    }

    // Files an entry under its text, or a pattern under the longer of its prefix and suffix, or,
    // when both are empty, under its longest piece (which the value must hold somewhere).
    void file(uint32_t entry, const entry_form &f) {
        if (f.what == entry_class::exact) return file(entry, kExact, f.text);
        if (f.what == entry_class::other) return others.push_back(entry);
        if (!f.suffix.empty() && f.suffix.size() >= f.prefix.size()) {
            return file(entry, kSuffix, f.suffix);
        }
        if (!f.prefix.empty()) return file(entry, kPrefix, f.prefix);
        std::string_view longest;
        f.pieces([&longest](std::string_view piece) {
            if (piece.size() > longest.size()) longest = piece;
        });
        if (!longest.empty()) return file(entry, kInfix, longest);
        if (any == kNone) any = entry;
    }

    void build() {
        sort_by_key();
        size_t runs = 0;
        for (size_t i = 0; i < keyed.size(); ++i) {
            runs += i == 0 || keyed[i].key != keyed[i - 1].key;
            if (i + 1 == keyed.size() || keyed[i + 1].key != keyed[i].key) keyed[i].entry |= kLast;
        }
        table.assign(runs + runs / 2 + 1, 0);
        for (size_t i = 0; i < keyed.size(); ++i) {
            if (i > 0 && keyed[i].key == keyed[i - 1].key) continue;
            size_t at = slot_of(keyed[i].key);
            while (table[at] != 0) at = at + 1 == table.size() ? 0 : at + 1;
            table[at] = static_cast<uint32_t>(i + 1);
        }
        for (int where = kExact; where <= kInfix; ++where) {
            for (uint32_t l = 1; l < seen_lengths[where].size(); ++l) {
                if (seen_lengths[where].test(l)) lengths[where].push_back(l);
            }
        }
        keyed.shrink_to_fit();
        others.shrink_to_fit();
    }

    // Sorts the keys filed, which came in file order, by key, keeping that order among equal
    // keys: a radix sort of three passes of 11 bits, in time linear in their number.
    void sort_by_key() {
        std::vector<struct keyed> other(keyed.size());
        for (int shift = 0; shift < 33; shift += 11) {
            size_t count[2049] = {};
            for (const auto &k : keyed) ++count[((k.key >> shift) & 2047) + 1];
            for (size_t d = 1; d < 2049; ++d) count[d] += count[d - 1];
            for (const auto &k : keyed) other[count[(k.key >> shift) & 2047]++] = k;
            keyed.swap(other);
        }
    }

    // The slot of the table where the search for a key's low half begins.
    size_t slot_of(uint32_t key) const {
        return static_cast<size_t>((static_cast<uint64_t>(key) * table.size()) >> 32);
    }

    // The bits of a key's high half in the filter.
    std::array<size_t, 3> filter_bits(uint32_t high_half) const {
        const size_t mask = filter.size() * 64 - 1;
        const auto rotated = [high_half](int by) {
            return static_cast<size_t>(high_half >> by | high_half << (32 - by));
        };
        return {high_half & mask, rotated(11) & mask, rotated(22) & mask};
    }

    // Where the run of entries filed under `whole_key` begins in keyed; kNone when there is none.
    uint32_t run(uint64_t whole_key) const {
        for (const size_t bit : filter_bits(static_cast<uint32_t>(whole_key >> 32))) {
            if ((filter[bit / 64] >> (bit % 64) & 1) == 0) return kNone;
        }
        const auto key = static_cast<uint32_t>(whole_key);
        for (size_t at = slot_of(key); table[at] != 0; at = at + 1 == table.size() ? 0 : at + 1) {
            const uint32_t first = table[at] - 1;
            if (keyed[first].key == key) return first;
        }
        return kNone;
    }
};

// One lookup of a value in a prepared list: the first entry, in file order, that the value
// matches. Each entry is a candidate at most once (each run is visited once, and each entry is
// filed under one key); a pattern is decided by its prefix and suffix, compared where they lie,
// and by the places of its middle pieces in the value, which one sweep of the value finds for a
// whole batch of candidates at once. Every step draws on the budget in use, and a spent budget
// ends the lookup at once: the patterns and entries it did not decide count as no match.
struct qv_prepared_lookup {
    qv_prepared_list &list;
    qv_prepared_list::index &ix;
    std::string_view bytes;
    const char *value;
    hf_entry_cmp cmp;
    std::string_view text;
    size_t n;
    piece_hashes hashes;
    uint32_t best = kNone;
    bool spent = false;

    // A run met by the lookup, and where its key was met first.
    struct met {
        uint32_t first;
        uint32_t at;
    };
    std::vector<met> runs;
    dense_ids runs_met;

    // A pattern waiting for the sweep: the piece it looks for next (of `pieces`), the end of its
    // pieces there, how far the last of them may reach, and the next of the list it is in.
    struct waiter {
        uint32_t entry;
        uint32_t piece;
        uint32_t pieces_end;
        uint32_t start;  // where its first piece may begin
        uint32_t end;
        uint32_t next = kNone;
    };
    std::vector<waiter> waiters;
    std::vector<std::string_view> pieces;  // the middle pieces of the waiters, in order
    std::vector<uint64_t> piece_keys;      // the key of each of them

    qv_prepared_lookup(qv_prepared_list &l, qv_prepared_list::index &i, std::string_view b,
                       const char *v, hf_entry_cmp c)
        : list(l), ix(i), bytes(b), value(v), cmp(c), text(v), n(text.size()),
          hashes(text, i.fold) {}

    // Draws `steps` from the budget in use; false, and the lookup ends, when they are not there.
    bool pay(uint64_t steps) {
        if (!spent && !trex_budget_draw(steps)) spent = true;
        return !spent;
    }

    std::string_view entry(uint32_t e) const { return list.entry(bytes, e); }

    // Calls `visit` with each entry of the run that begins at `first`, while it returns true.
    template <class Visit>
    void each_of_run(uint32_t first, Visit &&visit) const {
        for (uint32_t k = first;; ++k) {
            const uint32_t e = ix.keyed[k].entry;
            if (!visit(e & ~qv_prepared_list::index::kLast) ||
                (e & qv_prepared_list::index::kLast) != 0) {
                return;
            }
        }
    }

    // The entries without '*' (or of an equality comparator) that equal the value. They are
    // compared whatever is left of the budget, which they draw on too.
    void exact() {
        trex_budget_draw(n);
        const uint32_t first = ix.run(key_of(hashes.of(0, n), kExact, n));
        if (first == kNone) return;
        each_of_run(first, [this](uint32_t e) {
            trex_budget_draw(1 + n);
            ++entries_met;
            const entry_form f = ix.form(entry(e), e);
            if (f.what != entry_class::exact || !same(f.text, text, ix.fold)) return true;
            best = e;
            return false;
        });
    }

    // Meets the run filed under value[from, to) as `where`.
    void probe(anchor where, size_t from, size_t to) {
        const uint32_t first = ix.run(key_of(hashes.of(from, to), where, to - from));
        if (first == kNone) return;
        bool added = false;
        runs_met.add(first, &added);
        if (added) runs.push_back({first, static_cast<uint32_t>(from)});
    }

    void patterns() {
        for (const uint32_t l : ix.lengths[kPrefix]) {
            if (l > n || !pay(1)) break;
            probe(kPrefix, 0, l);
        }
        for (const uint32_t l : ix.lengths[kSuffix]) {
            if (l > n || !pay(1)) break;
            probe(kSuffix, n - l, n);
        }
        for (const uint32_t l : ix.lengths[kInfix]) {
            if (l > n || !pay(n - l + 1)) break;
            for (size_t at = 0; at + l <= n; ++at) probe(kInfix, at, at + l);
        }
        if (spent) return;
        if (ix.any < best) {
            if (!pay(1)) return;
            best = ix.any;
        }
        for (const met &run : runs) {
            each_of_run(run.first, [this, &run](uint32_t e) {
                if (e >= best) return false;
                const std::string_view text_e = entry(e);
                if (!pay(1 + text_e.size())) return false;
                ++entries_met;
                const entry_form f = ix.form(text_e, e);
                // An entry compared whole was the exact probe's to find.
                if (f.what == entry_class::pattern) consider(e, f, run.at);
                return !spent;
            });
            if (spent) return;
        }
        sweep();
    }

    // Decides a pattern by its prefix and suffix, and by its piece when it has one and its run's
    // key was met where that piece may lie; leaves the others to the sweep.
    void consider(uint32_t e, const entry_form &f, size_t at) {
        if (!f.ends_fit(text, ix.fold)) return;
        const size_t p = f.prefix.size();
        const size_t s = f.suffix.size();
        size_t count = 0;
        std::string_view only;
        f.pieces([&](std::string_view piece) {
            ++count;
            only = piece;
        });
        if (count == 0 ||
            (count == 1 && at >= p && at + only.size() <= n - s &&
             same(only, text.substr(at, only.size()), ix.fold))) {
            best = std::min(best, e);
            return;
        }
        if (!pay(f.middle.size())) return;
        waiters.push_back({e, static_cast<uint32_t>(pieces.size()), 0, static_cast<uint32_t>(p),
                           static_cast<uint32_t>(n - s)});
        f.pieces([this](std::string_view piece) {
            pieces.push_back(piece);
            piece_keys.push_back(key_of(hash_of(piece, ix.fold), kInfix, piece.size()));
        });
        waiters.back().pieces_end = static_cast<uint32_t>(pieces.size());
        if (pieces.size() >= kSweepPieces) sweep();
    }

    // Finds, in one pass over the value, where each waiting pattern's pieces lie, each the first
    // place after the one before it (the leftmost places, which leave the most room to those
    // that follow): at each position of the value, the window of each length that pieces have is
    // hashed and looked up among the pieces, and the patterns that wait for a piece met there
    // compare it and go on to their next piece, after it.
    void sweep() {
        if (waiters.empty() || spent) return;
        dense_ids ids;                     // of the distinct keys of the pieces
        std::vector<uint32_t> lengths;     // of the pieces, shortest first
        std::vector<uint32_t> waiting;     // by key id: the first of the patterns waiting for it
        std::vector<uint32_t> piece_ids(pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
            bool added = false;
            piece_ids[i] = ids.add(piece_keys[i], &added);
            if (added) lengths.push_back(static_cast<uint32_t>(pieces[i].size()));
        }
        waiting.assign(ids.size(), kNone);
        std::sort(lengths.begin(), lengths.end());
        lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
        // By position: the first of the patterns whose next piece may begin there.
        std::vector<uint32_t> starting(n + 1, kNone);
        for (uint32_t w = 0; w < waiters.size(); ++w) {
            waiters[w].next = starting[waiters[w].start];
            starting[waiters[w].start] = w;
        }
        size_t left = waiters.size();
        for (size_t i = 0; i < n && left > 0; ++i) {
            for (uint32_t w = starting[i]; w != kNone;) {
                const uint32_t next = waiters[w].next;
                const uint32_t id = piece_ids[waiters[w].piece];
                waiters[w].next = waiting[id];
                waiting[id] = w;
                w = next;
            }
            if (!pay(lengths.size())) break;
            for (const uint32_t l : lengths) {
                if (i + l > n) break;
                const uint32_t id = ids.find(key_of(hashes.of(i, i + l), kInfix, l));
                if (id == kNone || waiting[id] == kNone) continue;
                uint32_t w = waiting[id];
                waiting[id] = kNone;
                while (w != kNone) {
                    waiter &x = waiters[w];
                    const uint32_t next = x.next;
                    const std::string_view piece = pieces[x.piece];
                    if (x.entry >= best || i + l > x.end) {
                        --left;  // it cannot be the answer any more, or has no room left
                    } else if (!pay(piece.size())) {
                        break;
                    } else if (!same(piece, text.substr(i, l), ix.fold)) {
                        x.next = waiting[id];  // another piece of the same hash: it waits on
                        waiting[id] = w;
                    } else if (++x.piece == x.pieces_end) {
                        --left;
                        best = std::min(best, x.entry);
                    } else {
                        x.next = starting[i + l];
                        starting[i + l] = w;
                    }
                    w = next;
                }
                if (spent) break;
            }
            if (spent) break;
        }
        waiters.clear();
        pieces.clear();
        piece_keys.clear();
    }

    // The entries only the comparator answers, in file order, up to the first hit found so far:
    // an expression (its node visits draw on the budget as it is matched) and a malformed
    // subject entry, which the comparator reports in an error line.
    void others() {
        for (size_t i = 0; i < ix.others.size() && ix.others[i] < best; ++i) {
            const uint32_t e = ix.others[i];
            const bool expression = ix.how == comparator::wildcard;
            if (!pay(1 + entry(e).size() + (expression ? 0 : kLineSteps))) return;
            ++entries_met;
            size_t lines = 0;
            const bool hit = expression ? list.compare_expression(bytes, e, value, &lines) == 0
                                        : cmp(std::string(entry(e)).c_str(), value) == 0;
            if (hit) {
                best = e;
                return;
            }
            if (!pay(lines * kLineSteps)) return;
        }
    }

    long run() {
        exact();
        if (!trex_budget_spent()) {
            patterns();
            others();
        }
        if (best == kNone) return -1;
        // The lines the comparison of the entry found writes.
        const std::string_view found = entry(best);
        if (ix.how == comparator::wildcard && ix.shapes[best] == qv_entry_shape::glob) {
            log_glob_hit(found, value);
        } else if (ix.how == comparator::attachment || ix.how == comparator::subject) {
            cmp(std::string(found).c_str(), value);
        }
        return static_cast<long>(best);
    }
};

qv_prepared_list::qv_prepared_list(std::string_view bytes, unsigned rules) {
    // At most a piece a line, and a line at least every QV_LIST_PIECE characters.
    entries_.reserve(std::min<size_t>(std::count(bytes.begin(), bytes.end(), '\n') + 1 +
                                          bytes.size() / QV_LIST_PIECE,
                                      bytes.size()));
    qv_list_reader reader(bytes, rules, QV_LIST_PIECE);
    while (reader.next()) {
        entries_.push_back({static_cast<uint32_t>(reader.offset()), reader.number(),
                            static_cast<uint16_t>(reader.entry_offset()),
                            static_cast<uint16_t>(strlen(reader.entry()))});
    }
    entries_.shrink_to_fit();
    entries_prepared += entries_.size();
}

qv_prepared_list::~qv_prepared_list() {
    for (auto &[entry, x] : expressions_) trex_destroy(x.rex);
}

std::string qv_prepared_list::line(std::string_view bytes, size_t i) const {
    // The piece as the reader gave it: up to the LF, without a CR before it, or QV_LIST_PIECE
    // characters; as a text, up to a NUL byte.
    std::string_view piece = bytes.substr(entries_[i].line, QV_LIST_PIECE);
    const size_t lf = piece.find('\n');
    if (lf != std::string_view::npos) {
        piece = piece.substr(0, lf > 0 && piece[lf - 1] == '\r' ? lf - 1 : lf);
    }
    return std::string(piece.substr(0, piece.find('\0')));
}

qv_prepared_list::index *qv_prepared_list::index_for(std::string_view bytes, hf_entry_cmp cmp) {
    comparator how;
    if (!comparator_of(cmp, &how)) return nullptr;
    std::unique_ptr<index> &slot = indexes_[static_cast<size_t>(how)];
    if (slot != nullptr) return slot.get();
    slot = std::make_unique<index>();
    index &ix = *slot;
    ix.how = how;
    ix.fold = how != comparator::exact;
    ix.begin(entries_.size());
    const bool wildcard = how == comparator::wildcard;
    if (wildcard) ix.shapes.reserve(entries_.size());
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        const std::string_view e = entry(bytes, i);
        if (wildcard) ix.shapes.push_back(shape_of(e));
        ix.file(i, ix.form(e, i));
    }
    ix.build();
    entries_prepared += entries_.size();
    return &ix;
}

void qv_prepared_list::prepare(std::string_view bytes, hf_entry_cmp cmp) {
    index_for(bytes, cmp);
}

int qv_prepared_list::compare_expression(std::string_view bytes, uint32_t e, const char *value,
                                         size_t *lines) {
    // As __wildcardmatch: with the budget spent an expression matches nothing.
    if (trex_budget_spent()) return 1;
    const std::string pattern = wildcard_pattern(entry(bytes, e));
    const auto [at, first] = expressions_.try_emplace(e);
    expression &x = at->second;
    if (first) {
        hf_log_recording recording;
        x.rex = trex_compile_ex(pattern.c_str(), 0);
        x.lines = recording.take();
    }
    hf_log_replay(x.lines);
    *lines = x.lines.size();
    return qv_expression_answer(x.rex, pattern.c_str(), value);
}

long qv_prepared_list::find(std::string_view bytes, const char *value, hf_entry_cmp cmp) {
    // An empty value is refused by every comparator, entry by entry.
    index *ix = *value != '\0' ? index_for(bytes, cmp) : nullptr;
    if (ix != nullptr) return qv_prepared_lookup(*this, *ix, bytes, value, cmp).run();
    std::string text;
    for (size_t i = 0; i < entries_.size(); ++i) {
        text.assign(entry(bytes, i));
        if (cmp(text.c_str(), value) == 0) return static_cast<long>(i);
    }
    return -1;
}
