#include "engine/qv_list_index.h"

#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/qv_list_reader.h"
#include "library/hf_clibs.h"
#include "library/tiny_rex.h"

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

uint64_t entries_prepared = 0;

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

// Equality of two texts without regard to the case of ASCII letters, as strcasecmp has it in the
// locales the programs run in; adds the characters compared to *steps.
bool same_nocase(std::string_view a, std::string_view b, uint64_t *steps = nullptr) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (steps != nullptr) ++*steps;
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

// Whether the glob `entry` matches the whole `value`, and the steps it took.
bool glob_matches(std::string_view entry, std::string_view value, uint64_t *steps) {
    const size_t first = entry.find('*');
    const size_t last = entry.rfind('*');
    const std::string_view prefix = entry.substr(0, first);
    const std::string_view suffix = entry.substr(last + 1);
    if (prefix.size() + suffix.size() > value.size()) return false;
    if (!same_nocase(prefix, value.substr(0, prefix.size()), steps) ||
        !same_nocase(suffix, value.substr(value.size() - suffix.size()), steps)) {
        return false;
    }
    size_t at = prefix.size();
    const size_t end = value.size() - suffix.size();
    for (size_t start = first + 1; start < last;) {
        const size_t star = entry.find('*', start);
        const std::string_view piece = entry.substr(start, star - start);
        start = star + 1;
        if (piece.empty()) continue;
        const size_t found = find_nocase(value, at, end, piece, steps);
        if (found == std::string_view::npos) return false;
        at = found + piece.size();
    }
    return true;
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

// The hash of a text followed by `c`, from the hash `h` of the text (letter case ignored).
uint64_t extend(uint64_t h, char c) { return (mul_mod(h, base()) + lower(c) + 1) % kPrime; }

uint64_t hash_of(std::string_view text) {
    uint64_t h = 0;
    for (const char c : text) h = extend(h, c);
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
    explicit piece_hashes(std::string_view value) {
        prefix_.resize(value.size() + 1);
        if (power_.empty()) power_.push_back(1);
        while (power_.size() <= value.size()) power_.push_back(mul_mod(power_.back(), base()));
        prefix_[0] = 0;
        for (size_t i = 0; i < value.size(); ++i) {
            prefix_[i + 1] = extend(prefix_[i], value[i]);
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

bool equality_comparator(hf_entry_cmp cmp) {
    return cmp == qv_equal_nocase || cmp == strcasecmp || cmp == strcmp;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

qv_entry_shape qv_wildcard_shape(const char *entry) {
    if (strchr(entry, '*') == nullptr) return qv_entry_shape::plain;
    for (const char *p = entry; *p != '\0'; ++p) {
        if (special_to_engine(static_cast<unsigned char>(*p))) return qv_entry_shape::expression;
    }
    return qv_entry_shape::glob;
}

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

// A glob against a value, drawing on the budget, without a word.
bool glob_hit(std::string_view entry, std::string_view value) {
    if (trex_budget_spent()) return false;
    uint64_t steps = 1;
    const bool matched = glob_matches(entry, value, &steps);
    return trex_budget_draw(steps) && matched;
}

// The line the engine's match of a wildcard entry writes when it matches.
void log_glob_hit(std::string_view entry, const char *value) {
    hf_log_debug("__regexmatch", __FILE_NAME__, __LINE__, "got a match [%s] => [%s]", value,
                 wildcard_pattern(entry).c_str());
}

}  // namespace

int qv_glob_compare(const char *entry, const char *value) {
    if (!glob_hit(entry, value)) return 1;
    log_glob_hit(entry, value);
    return 0;
}

int qv_equal_nocase(const char *entry, const char *value) { return strcasecmp(entry, value); }

uint64_t qv_list_entries_prepared() { return entries_prepared; }

// ---------------------------------------------------------------------------------------------
// Prepared lists

struct qv_prepared_list::expression {
    uint32_t entry;
    bool tried = false;
    TRex *rex = nullptr;
    std::vector<hf_log_line> lines;  // what compiling it logged
};

struct qv_prepared_list::index {
    // An entry filed under a key, by the low half of the key: keys that share it share a run,
    // whose entries are compared anyway.
    struct keyed {
        uint32_t key;
        uint32_t entry;
    };
    bool wildcard = false;
    std::vector<keyed> keyed;          // by key, then in file order
    // Open addressing, two slots for three keys: 1 + the first of a key's run in `keyed`, 0 empty.
    std::vector<uint32_t> table;
    // Three bits per key, from the key's high half, in a set of about eight bits per key: most
    // pieces a lookup hashes are no key, and the set tells so from a few pages of memory, where
    // the table and the runs would be touched at pages of their own for each (a child forked from
    // the listener pays for every page it touches first).
    std::vector<uint64_t> filter;
    std::vector<uint32_t> high;        // while filing: the high halves of the keys
    std::vector<uint32_t> lengths[4];  // the lengths keys have, by anchor, shortest first
    std::vector<qv_entry_shape> shapes;  // by entry (the wildcard index)
    uint32_t any = kNone;              // the first glob of stars alone

    void file(uint32_t entry, anchor where, std::string_view text) {
        const uint64_t key = key_of(hash_of(text), where, text.size());
        keyed.push_back({static_cast<uint32_t>(key), entry});
        high.push_back(static_cast<uint32_t>(key >> 32));
        lengths[where].push_back(static_cast<uint32_t>(text.size()));
    }

    void build() {
        size_t words = 1;
        while (words * 64 < keyed.size() * 8) words *= 2;
        filter.assign(words, 0);
        for (const uint32_t h : high) {
            for (const size_t bit : filter_bits(h)) filter[bit / 64] |= uint64_t{1} << (bit % 64);
        }
        high = {};
        std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
            return a.key != b.key ? a.key < b.key : a.entry < b.entry;
        });
        size_t runs = 0;
        for (size_t i = 0; i < keyed.size(); ++i) {
            runs += i == 0 || keyed[i].key != keyed[i - 1].key;
        }
        table.assign(runs + runs / 2 + 1, 0);
        for (size_t i = 0; i < keyed.size(); ++i) {
            if (i > 0 && keyed[i].key == keyed[i - 1].key) continue;
            size_t at = slot_of(keyed[i].key);
            while (table[at] != 0) at = at + 1 == table.size() ? 0 : at + 1;
            table[at] = static_cast<uint32_t>(i + 1);
        }
        for (std::vector<uint32_t> &l : lengths) {
            std::sort(l.begin(), l.end());
            l.erase(std::unique(l.begin(), l.end()), l.end());
            l.shrink_to_fit();
        }
        keyed.shrink_to_fit();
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

    // The run of entries filed under `whole_key`: [first, end) of keyed; empty when none.
    std::pair<size_t, size_t> run(uint64_t whole_key) const {
        for (const size_t bit : filter_bits(static_cast<uint32_t>(whole_key >> 32))) {
            if ((filter[bit / 64] >> (bit % 64) & 1) == 0) return {0, 0};
        }
        const auto key = static_cast<uint32_t>(whole_key);
        for (size_t at = slot_of(key); table[at] != 0; at = at + 1 == table.size() ? 0 : at + 1) {
            const size_t first = table[at] - 1;
            if (keyed[first].key != key) continue;
            size_t end = first + 1;
            while (end < keyed.size() && keyed[end].key == key) ++end;
            return {first, end};
        }
        return {0, 0};
    }
};

// One lookup of a value in a prepared list: the first entry found so far, and the comparisons
// that find it.
struct qv_prepared_lookup {
    qv_prepared_list &list;
    qv_prepared_list::index &ix;
    std::string_view bytes;
    const char *value;
    hf_entry_cmp cmp;
    std::string_view text;
    piece_hashes hashes;
    uint32_t best = kNone;

    qv_prepared_lookup(qv_prepared_list &l, qv_prepared_list::index &i, std::string_view b,
                       const char *v, hf_entry_cmp c)
        : list(l), ix(i), bytes(b), value(v), cmp(c), text(v), hashes(text) {}

    bool matches(uint32_t entry) const {
        const std::string_view e = list.entry(bytes, entry);
        if (!ix.wildcard) return cmp == strcmp ? e == text : same_nocase(e, text);
        switch (ix.shapes[entry]) {
        case qv_entry_shape::plain: return same_nocase(e, text);
        case qv_entry_shape::glob: return glob_hit(e, text);
        default: return false;
        }
    }

    // Compares the entries filed under the piece [from, to) of the value where it lies.
    void probe(anchor where, size_t from, size_t to) {
        const auto [first, end] = ix.run(key_of(hashes.of(from, to), where, to - from));
        for (size_t k = first; k < end && ix.keyed[k].entry < best; ++k) {
            if (matches(ix.keyed[k].entry)) {
                best = ix.keyed[k].entry;
                return;
            }
        }
    }

    // The globs and expressions, until the budget is spent.
    void wildcards() {
        const size_t n = text.size();
        for (const uint32_t l : ix.lengths[kPrefix]) {
            if (l > n) break;
            if (!trex_budget_draw(1)) return;
            probe(kPrefix, 0, l);
        }
        for (const uint32_t l : ix.lengths[kSuffix]) {
            if (l > n) break;
            if (!trex_budget_draw(1)) return;
            probe(kSuffix, n - l, n);
        }
        for (const uint32_t l : ix.lengths[kInfix]) {
            if (l > n) break;
            if (!trex_budget_draw(n - l + 1)) return;
            for (size_t at = 0; at + l <= n; ++at) probe(kInfix, at, at + l);
        }
        if (ix.any < best) {
            if (!trex_budget_draw(1)) return;
            best = ix.any;
        }
        for (size_t i = 0; i < list.expressions_.size() && list.expressions_[i].entry < best; ++i) {
            if (trex_budget_spent()) return;
            if (list.compare_expression(bytes, i, value) == 0) {
                best = list.expressions_[i].entry;
                return;
            }
        }
    }

    long run() {
        probe(kExact, 0, text.size());
        if (ix.wildcard && !trex_budget_spent()) wildcards();
        if (best == kNone) return -1;
        if (ix.wildcard && ix.shapes[best] == qv_entry_shape::glob) {
            log_glob_hit(list.entry(bytes, best), value);
        }
        return static_cast<long>(best);
    }
};

qv_prepared_list::qv_prepared_list(std::string_view bytes, unsigned rules) {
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
    for (expression &x : expressions_) trex_destroy(x.rex);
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
    const bool wildcard = cmp == __wildcardmatch;
    if (!wildcard && !equality_comparator(cmp)) return nullptr;
    std::unique_ptr<index> &slot = wildcard ? wildcard_ : equal_;
    if (slot != nullptr) return slot.get();
    slot = std::make_unique<index>();
    index &ix = *slot;
    ix.wildcard = wildcard;
    ix.keyed.reserve(entries_.size());
    if (wildcard) ix.shapes.reserve(entries_.size());
    std::string text;
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        const std::string_view e = entry(bytes, i);
        qv_entry_shape shape = qv_entry_shape::plain;
        if (wildcard) {
            text.assign(e);
            shape = qv_wildcard_shape(text.c_str());
            ix.shapes.push_back(shape);
        }
        if (shape == qv_entry_shape::plain) {
            ix.file(i, kExact, e);
        } else if (shape == qv_entry_shape::expression) {
            expressions_.push_back({i, false, nullptr, {}});
        } else {
            const std::string_view prefix = e.substr(0, e.find('*'));
            const std::string_view suffix = e.substr(e.rfind('*') + 1);
            std::string_view longest;
            for (size_t start = prefix.size() + 1; start < e.size() - suffix.size();) {
                const size_t star = e.find('*', start);
                if (star - start > longest.size()) longest = e.substr(start, star - start);
                start = star + 1;
            }
            if (!suffix.empty() && suffix.size() >= prefix.size()) {
                ix.file(i, kSuffix, suffix);
            } else if (!prefix.empty()) {
                ix.file(i, kPrefix, prefix);
            } else if (!longest.empty()) {
                ix.file(i, kInfix, longest);
            } else if (ix.any == kNone) {
                ix.any = i;
            }
        }
    }
    ix.build();
    expressions_.shrink_to_fit();
    entries_prepared += entries_.size();
    return &ix;
}

void qv_prepared_list::prepare(std::string_view bytes, hf_entry_cmp cmp) {
    index_for(bytes, cmp);
}

int qv_prepared_list::compare_expression(std::string_view bytes, size_t i, const char *value) {
    expression &x = expressions_[i];
    // As __wildcardmatch: with the budget spent an expression matches nothing.
    if (trex_budget_spent()) return 1;
    const std::string pattern = wildcard_pattern(entry(bytes, x.entry));
    if (!x.tried) {
        x.tried = true;
        hf_log_recording recording;
        x.rex = trex_compile_ex(pattern.c_str(), 0);
        x.lines = recording.take();
    }
    hf_log_replay(x.lines);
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
