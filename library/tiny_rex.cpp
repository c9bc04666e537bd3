#include "library/tiny_rex.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"

namespace {

// One match gives up after this many node visits: a user's pattern such as '*a*a*a*a*a*b'
// against a long text would otherwise take exponential time.
constexpr long TREX_MAX_VISITS = 1000000;
// ... or when its recursion grows deeper than this (a damaged array with a loop, or a pattern
// whose look-aheads nest without end).
constexpr int TREX_MAX_RECURSION = 3000;
// Groups nested deeper than this are refused at compilation.
constexpr int TREX_MAX_NESTING = 500;

constexpr const char TREX_CLASS_LETTERS[] = "ACDPSWXacdlpsuwx";

constexpr uint32_t TREX_STAR = (0u << 16) | 0xffffu;
constexpr uint32_t TREX_PLUS = (1u << 16) | 0xffffu;
constexpr uint32_t TREX_QUESTION = (0u << 16) | 1u;

bool is_printable(int c) { return c >= 32 && c <= 126; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(int c) { return is_upper(c) || is_lower(c); }
bool is_word(int c) { return is_alpha(c) || is_digit(c) || c == '_'; }
int to_lower(int c) { return is_upper(c) ? c + ('a' - 'A') : c; }

// The tests of the class escapes, in the C locale: bytes of 128 and above belong to no class.
bool __trex_class_test(int letter, int c) {
    switch (letter) {
    case 'a': return is_alpha(c);
    case 'A': return !is_alpha(c);
    case 'c': return (c >= 0 && c < 32) || c == 127;
    case 'C': return !((c >= 0 && c < 32) || c == 127);
    case 'd': return is_digit(c);
    case 'D': return !is_digit(c);
    case 'l': return is_lower(c);
    case 'p': return is_printable(c) && c != ' ' && !is_alpha(c) && !is_digit(c);
    case 'P': return !(is_printable(c) && c != ' ' && !is_alpha(c) && !is_digit(c));
    case 's': return c == ' ' || (c >= 9 && c <= 13);
    case 'S': return !(c == ' ' || (c >= 9 && c <= 13));
    case 'u': return is_upper(c);
    case 'w': return is_word(c);
    case 'W': return !is_word(c);
    case 'x': return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    case 'X': return !(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    default: return false;
    }
}

bool index_ok(const TRex *exp, int32_t index) { return index >= 0 && index < exp->nallocated; }

// ---------------------------------------------------------------------------------------------
// Compilation

// Appends a node; -1 when the array cannot grow.
int __trex_newnode(TRex *exp, int32_t type) {
    if (exp->nsize >= exp->nallocated) {
        if (exp->nallocated > INT32_MAX / 2) {
            HF_LOG_ERRNO(ENOMEM);
            return -1;
        }
        const int32_t capacity = exp->nallocated > 0 ? exp->nallocated * 2 : 1;
        auto *grown = static_cast<trex_node *>(
            realloc(exp->nodes, static_cast<size_t>(capacity) * sizeof(trex_node)));
        if (grown == nullptr) {
            HF_REPORT_ENOMEM();
            return -1;
        }
        memset(grown + exp->nallocated, 0,
               static_cast<size_t>(capacity - exp->nallocated) * sizeof(trex_node));
        exp->nodes = grown;
        exp->nallocated = capacity;
    }
    const int index = exp->nsize++;
    trex_node &node = exp->nodes[index];
    node.type = type;
    node.left = -1;
    node.right = -1;
    node.next = -1;
    if (type == OP_EXPR) node.right = exp->nsubexpr++;
    return index;
}

int __trex_list(TRex *exp, int nesting);

// A literal, a class escape or a word boundary; inside brackets '\b' and '\B' are letters.
int __trex_charnode(TRex *exp, bool in_class) {
    int32_t type;
    if (*exp->cursor == '\\') {
        exp->cursor++;
        const char c = *exp->cursor;
        if (c != '\0' && strchr(TREX_CLASS_LETTERS, c) != nullptr) {
            exp->cursor++;
            const int node = __trex_newnode(exp, OP_CHARCLASS);
            if (node < 0) {
                HF_LOG_ERROR("failed to create character class node");
                return -1;
            }
            exp->nodes[node].left = c;
            return node;
        }
        if ((c == 'b' || c == 'B') && !in_class) {
            exp->cursor++;
            const int node = __trex_newnode(exp, OP_WORD_BLOCK);
            if (node < 0) {
                HF_LOG_ERROR("failed to create word block node");
                return -1;
            }
            exp->nodes[node].left = c;
            return node;
        }
        switch (c) {
        case 'f': type = 12; break;
        case 'n': type = 10; break;
        case 'r': type = 13; break;
        case 't': type = 9; break;
        case 'v': type = 11; break;
        default:
            // An escaped control character or high byte would make a node that never passes
            // the node check; refuse it like an unescaped one (this also stops at the end).
            if (!is_printable(static_cast<unsigned char>(c))) {
                HF_LOG_ERROR("non-printable character %d found", static_cast<signed char>(c));
                return -1;
            }
            type = static_cast<unsigned char>(c);
            break;
        }
    } else {
        const char c = *exp->cursor;
        if (!is_printable(static_cast<unsigned char>(c))) {
            HF_LOG_ERROR("non-printable character %d found", static_cast<signed char>(c));
            return -1;
        }
        type = static_cast<unsigned char>(c);
    }
    exp->cursor++;
    const int node = __trex_newnode(exp, type);
    if (node < 0) HF_LOG_ERROR("failed to create character node");
    return node;
}

// The high bound of a range inside brackets.
bool __trex_range_high(TRex *exp, int32_t *value) {
    if (*exp->cursor == '\\') {
        exp->cursor++;
        const char c = *exp->cursor;
        switch (c) {
        case 'f': *value = 12; break;
        case 'n': *value = 10; break;
        case 'r': *value = 13; break;
        case 't': *value = 9; break;
        case 'v': *value = 11; break;
        case '\0':
            HF_LOG_ERROR("invalid character \\0 in class range");
            return false;
        default: *value = static_cast<signed char>(c); break;
        }
        exp->cursor++;
        return true;
    }
    const char c = *exp->cursor;
    if (!is_printable(static_cast<unsigned char>(c))) {
        HF_LOG_ERROR("letter expected");
        HF_LOG_ERROR("invalid character \\0 in class range");
        return false;
    }
    exp->cursor++;
    *value = static_cast<unsigned char>(c);
    return true;
}

// A bracket class; the cursor stands after "[". Members are chained from the class node's left.
int __trex_class(TRex *exp) {
    int ret;
    if (*exp->cursor == '^') {
        exp->cursor++;
        ret = __trex_newnode(exp, OP_NONMATCH_CLASS);
        if (ret < 0) {
            HF_LOG_ERROR("failed to create non match class node");
            return -1;
        }
    } else {
        ret = __trex_newnode(exp, OP_CLASS);
        if (ret < 0) {
            HF_LOG_ERROR("failed to create class node");
            return -1;
        }
    }
    if (*exp->cursor == ']') {
        HF_LOG_ERROR("empty class match segment");
        return -1;
    }
    int chain = -1;  // last linked member; -1: the next link goes into the class node's left
    auto link = [&](int member) {
        if (chain < 0)
            exp->nodes[ret].left = member;
        else
            exp->nodes[chain].next = member;
        chain = member;
    };
    int first = -1;  // a member read but not linked yet: a "-" after it starts a range
    while (*exp->cursor != ']') {
        if (*exp->cursor == '-' && first != -1) {
            exp->cursor++;
            if (*exp->cursor == ']') {
                HF_LOG_ERROR("unfinished range: %c", *exp->cursor);
                return -1;
            }
            const int range = __trex_newnode(exp, OP_RANGE);
            if (range < 0) {
                HF_LOG_ERROR("failed to create RANGE operator node");
                return -1;
            }
            const int32_t low = exp->nodes[first].type;
            if (low > static_cast<signed char>(*exp->cursor)) {
                HF_LOG_ERROR("invalid range [%s]", exp->cursor);
                return -1;
            }
            int32_t high = 0;
            if (!__trex_range_high(exp, &high)) return -1;
            exp->nodes[range].left = low;
            exp->nodes[range].right = high;
            link(range);
            first = -1;
        } else {
            if (first != -1) link(first);
            first = __trex_charnode(exp, true);
            if (first < 0) {
                HF_LOG_ERROR("Failed to create character node");
                return -1;
            }
        }
    }
    if (first != -1) link(first);
    exp->cursor++;
    return ret;
}

// Reads a decimal number at the cursor into `value`.
bool __trex_parsenumber(TRex *exp, long *value) {
    long result = 0;
    while (is_digit(*exp->cursor)) {
        result = result * 10 + (*exp->cursor - '0');
        if (result > INT32_MAX) {
            HF_LOG_ERROR("overflow in numeric constant");
            return false;
        }
        exp->cursor++;
    }
    *value = result;
    return true;
}

// The quantifier after an element, if any: fills min and max, or returns false on a bad one.
bool __trex_quantifier(TRex *exp, bool *present, uint32_t *min, uint32_t *max) {
    *present = true;
    switch (*exp->cursor) {
    case '*': *min = 0; *max = TREX_MAX_REPEAT; exp->cursor++; return true;
    case '+': *min = 1; *max = TREX_MAX_REPEAT; exp->cursor++; return true;
    case '?': *min = 0; *max = 1; exp->cursor++; return true;
    case '{': break;
    default: *present = false; return true;
    }
    exp->cursor++;
    if (!is_digit(*exp->cursor)) {
        HF_LOG_ERROR("number expected");
        return false;
    }
    long n = 0;
    if (!__trex_parsenumber(exp, &n)) return false;
    if (n > TREX_MAX_REPEAT) {
        HF_LOG_ERROR("number exceeds maximum value %d", TREX_MAX_REPEAT);
        return false;
    }
    if (*exp->cursor == '}') {
        exp->cursor++;
        *min = *max = static_cast<uint32_t>(n);
        return true;
    }
    if (*exp->cursor != ',') {
        HF_LOG_ERROR(", or } expected");
        return false;
    }
    exp->cursor++;
    long m = TREX_MAX_REPEAT;
    if (is_digit(*exp->cursor)) {
        if (!__trex_parsenumber(exp, &m)) return false;
        if (m > TREX_MAX_REPEAT) {
            HF_LOG_ERROR("number %ld exceeds maximum value %d", m, TREX_MAX_REPEAT);
            return false;
        }
    }
    if (*exp->cursor != '}') {
        HF_LOG_ERROR("expected character '}' not found");
        return false;
    }
    exp->cursor++;
    *min = static_cast<uint32_t>(n);
    *max = static_cast<uint32_t>(m);
    return true;
}

// One element with its optional quantifier.
int __trex_element(TRex *exp, int nesting) {
    int ret;
    switch (*exp->cursor) {
    case '(': {
        exp->cursor++;
        if (*exp->cursor == '?') {
            HF_LOG_ERROR("failed to find expected character [:]");
            return -1;
        }
        ret = __trex_newnode(exp, OP_EXPR);
        if (ret < 0) {
            HF_LOG_ERROR("failed to create 'expression' node");
            return -1;
        }
        if (nesting >= TREX_MAX_NESTING) {
            HF_LOG_ERROR("sub expressions nested deeper than %d", TREX_MAX_NESTING);
            return -1;
        }
        const int inner = __trex_list(exp, nesting + 1);
        if (inner < 0) {
            HF_LOG_ERROR("failed to parse through sub expression");
            return -1;
        }
        exp->nodes[ret].left = inner;
        if (*exp->cursor != ')') {
            HF_LOG_ERROR("failed to find expected character [%c]", ')');
            return -1;
        }
        exp->cursor++;
        break;
    }
    case '[':
        exp->cursor++;
        ret = __trex_class(exp);
        if (ret < 0) {
            HF_LOG_ERROR("failed to parse class");
            return -1;
        }
        break;
    case '$':
        exp->cursor++;
        ret = __trex_newnode(exp, OP_EOL);
        if (ret < 0) {
            HF_LOG_ERROR("failed to create EOL node");
            return -1;
        }
        break;
    case '.':
        exp->cursor++;
        if (*exp->cursor == '*') {
            exp->cursor++;
            ret = __trex_newnode(exp, OP_ANY_STAR);
        } else {
            ret = __trex_newnode(exp, OP_ANY);
        }
        if (ret < 0) {
            HF_LOG_ERROR("failed to create ANY (dot) node");
            return -1;
        }
        break;
    case '*':
    case '+':
    case '?':
    case '{':
        return -1;
    default:
        ret = __trex_charnode(exp, false);
        if (ret < 0) return -1;
        break;
    }

    bool quantified = false;
    uint32_t min = 0, max = 0;
    if (!__trex_quantifier(exp, &quantified, &min, &max)) return -1;
    if (quantified) {
        const int greedy = __trex_newnode(exp, OP_GREEDY);
        if (greedy < 0) {
            HF_LOG_ERROR("error creating OP_GREEDY node");
            return -1;
        }
        exp->nodes[greedy].left = ret;
        // The bounds are kept as an unsigned 32-bit value stored in the signed field.
        exp->nodes[greedy].right = static_cast<int32_t>((min << 16) | max);
        ret = greedy;
    }
    return ret;
}

// Elements chained through next up to "|", ")", "*", "+" or the end; the first is always read.
int __trex_sequence(TRex *exp, int nesting) {
    const int first = __trex_element(exp, nesting);
    if (first < 0) return -1;
    int last = first;
    for (;;) {
        const char c = *exp->cursor;
        if (c == '|' || c == ')' || c == '*' || c == '+' || c == '\0') break;
        const int node = __trex_element(exp, nesting);
        if (node < 0) return -1;
        exp->nodes[last].next = node;
        last = node;
    }
    return first;
}

// An optional "^", a sequence, and on "|" an OP_OR whose right side is the list after it. The
// alternatives nest to the right; they are built in a loop, in the order a recursive descent
// would create them.
int __trex_list(TRex *exp, int nesting) {
    int ret = -1;
    int open_or = -1;  // the OP_OR whose right side is the list being read
    for (;;) {
        int head = -1;
        if (*exp->cursor == '^') {
            exp->cursor++;
            head = __trex_newnode(exp, OP_BOL);
            if (head < 0) {
                HF_LOG_ERROR("failed to create beginning of line node");
                return -1;
            }
        }
        const int seq = __trex_sequence(exp, nesting);
        if (seq < 0) return -1;
        if (head >= 0)
            exp->nodes[head].next = seq;
        else
            head = seq;
        int alt = -1;
        if (*exp->cursor == '|') {
            exp->cursor++;
            alt = __trex_newnode(exp, OP_OR);
            if (alt < 0) {
                HF_LOG_ERROR("failed to create 'or' node");
                return -1;
            }
            exp->nodes[alt].left = head;
        }
        const int node = alt >= 0 ? alt : head;
        if (open_or < 0)
            ret = node;
        else
            exp->nodes[open_or].right = node;
        if (alt < 0) return ret;
        open_or = alt;
    }
}

void __trex_free(TRex *exp) {
    if (exp == nullptr) return;
    free(exp->nodes);
    free(exp);
}

// ---------------------------------------------------------------------------------------------
// Matching

// What one match remembers about the states it has been in. A state is a node at a position of
// the text, with the continuation it was given and the group depth it ran at (which decides the
// form of a counted repetition); matching is a pure function of it, so what a state gave once it
// gives again, and trying it anew only repeats work that a backtracking matcher would otherwise do
// an exponential number of times ('*a*a*a*a*b' against a long text). A map from states to a
// 32-bit value: the first few entries stay in the record, more go to an open-addressing table on
// the heap. It takes no more than kMaxEntries, after which it simply forgets (remembering is never
// needed for a result, only for its cost).
class trex_memo {
public:
    // The entries in the record are written before they are read: nothing to clear at the start
    // of every match.
    trex_memo() {}

    bool find(int32_t node, int32_t cont, int32_t depth, uint32_t offset, uint32_t *value) const {
        if (used_ == 0) return false;
        const key k = make(node, cont, depth, offset);
        const entry *e = slots_.empty() ? find_inline(k) : find_slot(k);
        if (e == nullptr || e->k.a == kEmpty) return false;
        if (value != nullptr) *value = e->value;
        return true;
    }

    void put(int32_t node, int32_t cont, int32_t depth, uint32_t offset, uint32_t value) {
        const entry item{make(node, cont, depth, offset), value};
        if (slots_.empty()) {
            if (entry *e = find_inline(item.k)) {
                e->value = value;
                return;
            }
            if (used_ < kInline) {
                inline_[used_++] = item;
                return;
            }
            grow();
        }
        if (used_ >= kMaxEntries) return;
        if ((used_ + 1) * 2 > slots_.size()) grow();
        place(item);
    }

private:
    static constexpr size_t kInline = 8;
    static constexpr size_t kMaxEntries = 1u << 18;
    static constexpr uint64_t kEmpty = ~0ull;  // node indices are never negative

    struct key {
        uint64_t a;  // node and continuation
        uint64_t b;  // depth and offset
    };
    struct entry {
        key k;
        uint32_t value;
    };

    static key make(int32_t node, int32_t cont, int32_t depth, uint32_t offset) {
        return {(static_cast<uint64_t>(static_cast<uint32_t>(node)) << 32) |
                    static_cast<uint32_t>(cont),
                (static_cast<uint64_t>(static_cast<uint32_t>(depth)) << 32) | offset};
    }
    entry *find_inline(const key &k) {
        for (size_t i = 0; i < used_; ++i) {
            if (inline_[i].k.a == k.a && inline_[i].k.b == k.b) return &inline_[i];
        }
        return nullptr;
    }
    const entry *find_inline(const key &k) const {
        return const_cast<trex_memo *>(this)->find_inline(k);
    }
    size_t slot_of(const key &k) const {
        uint64_t h = k.a * 0x9e3779b97f4a7c15ull ^ (k.b + 0x632be59bd9b4e019ull);
        h ^= h >> 31;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 29;
        return static_cast<size_t>(h) & (slots_.size() - 1);
    }
    // The slot holding `k`, or the empty slot where it would go.
    const entry *find_slot(const key &k) const {
        for (size_t i = slot_of(k);; i = (i + 1) & (slots_.size() - 1)) {
            const entry &e = slots_[i];
            if (e.k.a == kEmpty || (e.k.a == k.a && e.k.b == k.b)) return &e;
        }
    }
    void place(const entry &item) {
        entry &e = const_cast<entry &>(*find_slot(item.k));
        if (e.k.a == kEmpty) ++used_;
        e = item;
    }
    void grow() {
        std::vector<entry> old(slots_.empty() ? 64 : slots_.size() * 2, entry{{kEmpty, 0}, 0});
        old.swap(slots_);
        const size_t count = used_;
        used_ = 0;
        if (old.empty()) {
            for (size_t i = 0; i < count; ++i) place(inline_[i]);
            return;
        }
        for (const entry &e : old) {
            if (e.k.a != kEmpty) place(e);
        }
    }

    entry inline_[kInline];
    std::vector<entry> slots_;
    size_t used_ = 0;
};

// A match starts remembering states only after this many visits: most matches end well before,
// and then pay nothing for it.
constexpr long TREX_REMEMBER_AFTER = 256;

struct trex_matcher {
    TRex *exp;
    long visits = 0;
    int recursion = 0;
    bool abandoned = false;
    bool reported = false;  // a damaged node was logged: later ones of this match are not
    trex_memo failed;       // states of the nodes that try several ways, known to fail
    trex_memo star_from;    // per '.*' node and depth: the first position known to fail
    trex_memo loop_end;     // states of a "*" or "+" loop: where the loop ends from there

    bool remembering() const { return visits > TREX_REMEMBER_AFTER; }
};

// Node visits of every match of the process (no threads: a plain counter).
uint64_t trex_total_visits = 0;
// The budget that every match draws from: the process's own, or the one a caller put in use.
trex_budget trex_own_budget;
trex_budget *trex_budget_in_use = &trex_own_budget;

// Gives the match up: it then counts as no match.
void __trex_abandon(trex_matcher &m, bool too_deep) {
    if (m.abandoned) return;
    m.abandoned = true;
    if (too_deep)
        HF_LOG_ERROR("match abandoned: recursion deeper than %d", TREX_MAX_RECURSION);
    else
        HF_LOG_ERROR("match abandoned after %ld node visits", m.visits);
}

// Counts one visit; false once the match has been given up. A spent budget gives the match up
// without a word: its caller reports it.
bool __trex_visit(trex_matcher &m) {
    if (m.abandoned) return false;
    if (trex_budget_in_use->set) {
        if (trex_budget_in_use->left == 0) {
            m.abandoned = true;
            return false;
        }
        --trex_budget_in_use->left;
    }
    if (++m.visits > TREX_MAX_VISITS) {
        __trex_abandon(m, false);
        return false;
    }
    return true;
}

// The index fields of one node: a negative index means none; an index at or above nallocated is
// corrupt. Logs the reason when it fails, unless `quiet`.
bool __trex_node_indices_ok(const TRex *exp, const trex_node *node, bool quiet) {
    const int32_t type = node->type;
    if (type != OP_CHARCLASS && type != OP_RANGE && type != OP_WORD_BLOCK &&
        node->left >= exp->nallocated) {
        if (!quiet)
            HF_LOG_ERROR("corrupt regex: node->left is out of range %d > %d", node->left,
                         exp->nallocated);
        return false;
    }
    if (type != OP_GREEDY && type != OP_RANGE && node->right >= exp->nallocated) {
        if (!quiet)
            HF_LOG_ERROR("corrupt regex: node->right is out of range %d > %d", node->right,
                         exp->nallocated);
        return false;
    }
    if (node->next >= exp->nallocated) {
        if (!quiet)
            HF_LOG_ERROR("corrupt regex: node->next is out of range %d > %d", node->next,
                         exp->nallocated);
        return false;
    }
    return true;
}

// Checks one node before it is used: indices inside the array, required fields present, a known
// type. Logs the reason when it fails, unless `quiet`.
bool __trex_node_is_valid(const TRex *exp, const trex_node *node, bool quiet = false) {
    if (exp == nullptr) {
        if (!quiet) HF_LOG_ERROR("TRex* is NULL");
        return false;
    }
    if (node == nullptr) {
        if (!quiet) HF_LOG_ERROR("node is NULL");
        return false;
    }
    if (!__trex_node_indices_ok(exp, node, quiet)) return false;
    const int32_t type = node->type;
    switch (type) {
    case OP_GREEDY: {
        // right holds both bounds, so every bit pattern but the "none" marker is a value.
        if (node->right == -1) {
            if (!quiet) HF_LOG_ERROR("greedy operator must have value in 'right'");
            return false;
        }
        if (node->left < 0) {
            if (!quiet) HF_LOG_ERROR("greedy operator must have value in 'left'");
            return false;
        }
        const uint32_t bounds = static_cast<uint32_t>(node->right);
        const int min = static_cast<int>(bounds >> 16), max = static_cast<int>(bounds & 0xffffu);
        if (min > max) {
            if (!quiet) HF_LOG_ERROR("greedy operator range %d - %d is invalid", min, max);
            return false;
        }
        return true;
    }
    case OP_OR:
        if (node->left < 0) {
            if (!quiet) HF_LOG_ERROR("OR operator must have value in 'left'");
            return false;
        }
        if (node->right < 0) {
            if (!quiet) HF_LOG_ERROR("OR operator must have value in 'right'");
            return false;
        }
        return true;
    case OP_EXPR:
    case OP_EXPR_NOCAPTURE:
        if (node->left < 0) {
            if (!quiet) HF_LOG_ERROR("expr () operator must have value in 'left'");
            return false;
        }
        return true;
    case OP_CLASS:
    case OP_NONMATCH_CLASS:
    case OP_CHARCLASS:
        // The classes' left is an index, the class escape's a letter: both need one.
        if (type == OP_CHARCLASS ? node->left == -1 : node->left < 0) {
            if (!quiet) HF_LOG_ERROR("class operator must have value in 'left'");
            return false;
        }
        return true;
    case OP_RANGE:
        if (node->left == -1) {
            if (!quiet) HF_LOG_ERROR("range operator must have value in 'left'");
            return false;
        }
        if (node->right == -1) {
            if (!quiet) HF_LOG_ERROR("range operator must have value in 'right'");
            return false;
        }
        return true;
    case OP_ANY:
    case OP_EOL:
    case OP_BOL:
    case OP_WORD_BLOCK:
    case OP_ANY_STAR:
        return true;
    default:
        return (type >= 32 && type <= 126) || (type >= 9 && type <= 13);
    }
}

// Checks a node before it is used. The first damaged node of a match is logged (its reason, then
// the text for EINVAL); later ones fail quietly, so a damaged array costs one report per match,
// not one per visit.
bool __trex_usable(trex_matcher &m, const trex_node *node) {
    if (__trex_node_is_valid(m.exp, node, m.reported)) return true;
    if (!m.reported) {
        HF_LOG_ERRNO(EINVAL);
        m.reported = true;
    }
    return false;
}

const char *__trex_matchnode(trex_matcher &m, int n, const char *p, int k);

int __trex_successor(const TRex *exp, int n) {
    const int32_t next = exp->nodes[n].next;
    return index_ok(exp, next) ? next : -1;
}

// Matches the sequence from node n at q, each node getting its successor as continuation (or
// none at all with `no_continuation`). The end of the last node, or NULL; *last is the last node
// tried.
const char *__trex_walk(trex_matcher &m, int n, const char *q, bool no_continuation,
                        int *last) {
    int current = n;
    for (;;) {
        if (last != nullptr) *last = current;
        const int successor = __trex_successor(m.exp, current);
        q = __trex_matchnode(m, current, q, no_continuation ? -1 : successor);
        if (q == nullptr) return nullptr;
        if (successor < 0) return q;
        current = successor;
    }
}

// Completes exactly at the end of the text, on an OP_EOL node.
bool __trex_strict_lookahead(trex_matcher &m, int n, const char *q) {
    int last = -1;
    const char *end = __trex_walk(m, n, q, false, &last);
    return end != nullptr && end == m.exp->eol && m.exp->nodes[last].type == OP_EOL;
}

bool __trex_loose_lookahead(trex_matcher &m, int n, const char *q) {
    return __trex_walk(m, n, q, false, nullptr) != nullptr;
}

bool __trex_member_holds(const TRex *exp, const trex_node &member, int c) {
    switch (member.type) {
    case OP_CHARCLASS:
        return __trex_class_test(member.left, c);
    case OP_RANGE:
        if (member.left <= c && c <= member.right) return true;
        return exp->case_sensitive == 0 && to_lower(member.left) <= to_lower(c) &&
               to_lower(c) <= to_lower(member.right);
    default:
        // Literal members compare exactly, whatever the case flag.
        return member.type >= 0 && member.type <= 255 && member.type == c;
    }
}

const char *__trex_class_match(trex_matcher &m, const trex_node &node, const char *p) {
    TRex *exp = m.exp;
    if (!__trex_usable(m, &exp->nodes[node.left])) return nullptr;
    if (p == exp->eol) return nullptr;
    const int c = static_cast<unsigned char>(*p);
    bool held = false;
    for (int member = node.left;;) {
        if (!__trex_visit(m)) return nullptr;
        const trex_node &current = exp->nodes[member];
        if (__trex_member_holds(exp, current, c)) {
            held = true;
            break;
        }
        if (!index_ok(exp, current.next)) break;
        member = current.next;
    }
    if (node.type == OP_CLASS) return held ? p + 1 : nullptr;
    return held ? nullptr : p + 1;
}

const char *__trex_any_star(trex_matcher &m, int n, const char *p) {
    TRex *exp = m.exp;
    int rest = __trex_successor(exp, n);
    if (rest < 0) return exp->eol;
    while (exp->nodes[rest].type == OP_ANY_STAR) {
        if (!__trex_visit(m)) return nullptr;
        rest = __trex_successor(exp, rest);
        if (rest < 0) return exp->eol;
    }
    const trex_node &first = exp->nodes[rest];
    if (p == exp->eol) return first.type == OP_EOL ? p : nullptr;
    // Before the end the node tries the places from p on and, when none takes the rest to the
    // end, gives the verdict of the last place. A place where it is known to fail therefore fails
    // for every later place too, and for an earlier one nothing from there on needs trying.
    const uint32_t offset = static_cast<uint32_t>(p - exp->bol);
    uint32_t fails_from = UINT32_MAX;
    m.star_from.find(n, -1, exp->depth, 0, &fails_from);
    if (offset >= fails_from) return nullptr;
    const char *const stop = fails_from < UINT32_MAX ? exp->bol + fails_from : exp->eol;
    const bool first_ok = __trex_node_is_valid(exp, &first, true);
    // Before the end an OP_EOL fails at every place, so the last one tried is an OP_EOL.
    if (first.type == OP_EOL && first_ok) return exp->eol;
    // A literal that differs from the byte fails at once; such places need no walk.
    const bool literal = first_ok && first.type <= 255;
    const int want = exp->case_sensitive ? first.type : to_lower(first.type);
    int last = rest;
    for (const char *c = p; c < stop; ++c) {
        if (literal) {
            const int byte = static_cast<unsigned char>(*c);
            if ((exp->case_sensitive ? byte : to_lower(byte)) != want) {
                last = rest;
                continue;
            }
        }
        if (__trex_walk(m, rest, c, false, &last) == exp->eol) return c;
        if (m.abandoned) return nullptr;
    }
    if (stop == exp->eol && exp->nodes[last].type == OP_EOL) return exp->eol;
    if (m.remembering()) m.star_from.put(n, -1, exp->depth, 0, offset);
    return nullptr;
}

// The "*" loop of the repetition n: stop where the continuation takes the rest to the end, at
// the end, or where the operand no longer matches or consumes nothing. Where the loop ends from
// a position depends on that position alone, so every position it passes learns the end: a loop
// entered again further on (as '.*' tries one place after another) finishes at once.
const char *__trex_greedy_loop(trex_matcher &m, int n, int operand, int cont, const char *q) {
    TRex *exp = m.exp;
    const int32_t depth = exp->depth;
    auto offset_of = [&](const char *at) { return static_cast<uint32_t>(at - exp->bol); };
    // The positions passed: the first few on the stack, the rest on the heap.
    uint32_t near[16];
    size_t count = 0;
    std::vector<uint32_t> far;
    auto pass = [&](uint32_t at) {
        if (count < std::size(near)) {
            near[count++] = at;
        } else {
            far.push_back(at);
        }
    };
    const char *end = nullptr;
    for (;;) {
        uint32_t known = 0;
        if (m.loop_end.find(n, cont, depth, offset_of(q), &known)) {
            end = exp->bol + known;
            break;
        }
        pass(offset_of(q));
        if ((cont >= 0 && __trex_strict_lookahead(m, cont, q)) || q == exp->eol) {
            end = q;
            break;
        }
        const char *next = __trex_matchnode(m, operand, q, cont);
        if (m.abandoned) return nullptr;
        // An occurrence that consumed nothing leaves the state as it was: another round would
        // only repeat it, so the repetition ends here.
        if (next == nullptr || next == q) {
            end = q;
            break;
        }
        q = next;
    }
    if (!m.remembering()) return end;
    for (size_t i = 0; i < count; ++i) m.loop_end.put(n, cont, depth, near[i], offset_of(end));
    for (const uint32_t at : far) m.loop_end.put(n, cont, depth, at, offset_of(end));
    return end;
}

const char *__trex_greedy(trex_matcher &m, int n, const trex_node &node, const char *p, int k) {
    TRex *exp = m.exp;
    const uint32_t bounds = static_cast<uint32_t>(node.right);
    const uint32_t min = bounds >> 16, max = bounds & 0xffffu;
    const int operand = node.left;
    const int successor = __trex_successor(exp, n);
    const int cont = successor >= 0 ? successor : k;
    auto is_eol = [&](int index) { return exp->nodes[index].type == OP_EOL; };

    if (bounds == TREX_STAR) {
        const char *q = __trex_matchnode(m, operand, p, cont);
        if (q == nullptr) return p;
        return __trex_greedy_loop(m, n, operand, cont, q);
    }
    if (bounds == TREX_PLUS) {
        const char *q = __trex_matchnode(m, operand, p, cont);
        if (q == nullptr) return nullptr;
        if (q == exp->eol) return (cont < 0 || is_eol(cont)) ? q : nullptr;
        return __trex_greedy_loop(m, n, operand, cont, q);
    }
    if (bounds == TREX_QUESTION) {
        const char *q = __trex_matchnode(m, operand, p, cont);
        if (q == nullptr) return p;
        if (cont < 0) return q;
        return __trex_loose_lookahead(m, cont, q) ? q : p;
    }
    // Occurrences in a row without continuation: once one consumes nothing, every further one
    // does the same, so the position is final.
    auto repeat = [&](const char *q, uint32_t times) -> const char * {
        for (uint32_t i = 0; i < times; ++i) {
            const char *end = __trex_matchnode(m, operand, q, -1);
            if (end == nullptr || end == q) return end;
            q = end;
        }
        return q;
    };
    if (min == max) return repeat(p, min);
    // Counted form.
    const char *q = repeat(p, min);
    if (q == nullptr) return nullptr;
    uint32_t count = min;
    if (q == exp->eol && (cont < 0 || is_eol(cont))) return q;
    if (cont < 0 || exp->depth > 1) {
        while (count < max) {
            const char *end = __trex_matchnode(m, operand, q, cont);
            if (end == nullptr || end == q) break;
            q = end;
            ++count;
        }
        return q;
    }
    if (q == exp->eol) return nullptr;
    for (;;) {
        if (__trex_loose_lookahead(m, cont, q)) return q;
        const char *end = __trex_matchnode(m, operand, q, cont);
        // An occurrence that consumed nothing would meet the same failed look-ahead at every
        // further count, up to the maximum.
        if (end == nullptr || end == q) return nullptr;
        q = end;
        if (++count > max) return nullptr;
        if (q == exp->eol) return is_eol(cont) ? q : nullptr;
    }
}

const char *__trex_expr(trex_matcher &m, const trex_node &node, const char *p, int k) {
    TRex *exp = m.exp;
    if (!__trex_usable(m, &exp->nodes[node.left])) return nullptr;
    struct depth_guard {
        TRex *exp;
        int32_t saved;
        ~depth_guard() { exp->depth = saved; }
    } guard{exp, exp->depth};
    exp->depth++;
    int current = node.left;
    const char *q = p;
    for (;;) {
        const int successor = __trex_successor(exp, current);
        const int cont = successor >= 0 ? successor : k;
        // OP_ANY_STAR matches the rest of the sequence itself; its result is the group's.
        if (exp->nodes[current].type == OP_ANY_STAR) return __trex_matchnode(m, current, q, cont);
        q = __trex_matchnode(m, current, q, cont);
        if (q == nullptr) return nullptr;
        if (successor < 0) return q;
        current = successor;
    }
}

// Counts the visit and checks the node; false when it must not be matched.
bool __trex_enter(trex_matcher &m, int n) {
    if (!__trex_visit(m)) return false;
    const TRex *exp = m.exp;
    const trex_node *node =
        (exp->nodes != nullptr && index_ok(exp, n)) ? &exp->nodes[n] : nullptr;
    return __trex_usable(m, node);
}

const char *__trex_or(trex_matcher &m, int n, const char *p) {
    TRex *exp = m.exp;
    for (;;) {
        const trex_node &node = exp->nodes[n];
        const char *end = __trex_walk(m, node.left, p, true, nullptr);
        if (end != nullptr || m.abandoned) return end;
        // A right side that is a lone OP_OR is the next alternative: go on without recursing.
        const int right = node.right;
        if (exp->nodes[right].type == OP_OR && __trex_successor(exp, right) < 0) {
            if (!__trex_enter(m, right)) return nullptr;
            n = right;
            continue;
        }
        return __trex_walk(m, right, p, true, nullptr);
    }
}

const char *__trex_matchnode(trex_matcher &m, int n, const char *p, int k) {
    if (!__trex_enter(m, n)) return nullptr;
    if (m.recursion >= TREX_MAX_RECURSION) {
        __trex_abandon(m, true);
        return nullptr;
    }
    struct recursion_guard {
        int &depth;
        explicit recursion_guard(int &d) : depth(d) { ++depth; }
        ~recursion_guard() { --depth; }
    } guard(m.recursion);

    TRex *exp = m.exp;
    const trex_node node = exp->nodes[n];
    switch (node.type) {
    case OP_GREEDY:
    case OP_OR:
    case OP_EXPR:
    case OP_EXPR_NOCAPTURE: {
        // The nodes that try several ways remember the states that failed. An alternative
        // ignores the continuation, and so does a repetition that has a successor of its own.
        const bool own_successor = node.type == OP_GREEDY && __trex_successor(exp, n) >= 0;
        const int cont = node.type == OP_OR || own_successor ? -1 : k;
        const uint32_t offset = static_cast<uint32_t>(p - exp->bol);
        if (m.failed.find(n, cont, exp->depth, offset, nullptr)) return nullptr;
        const char *result = nullptr;
        if (node.type == OP_GREEDY) {
            result = __trex_greedy(m, n, node, p, k);
        } else if (node.type == OP_OR) {
            result = __trex_or(m, n, p);
        } else {
            result = __trex_expr(m, node, p, k);
        }
        if (result == nullptr && !m.abandoned && m.remembering()) {
            m.failed.put(n, cont, exp->depth, offset, 0);
        }
        return result;
    }
    case OP_ANY_STAR:
        return __trex_any_star(m, n, p);
    case OP_ANY:
        return p == exp->eol ? nullptr : p + 1;
    case OP_CLASS:
    case OP_NONMATCH_CLASS:
        return __trex_class_match(m, node, p);
    case OP_CHARCLASS:
        if (p == exp->eol) return nullptr;
        return __trex_class_test(node.left, static_cast<unsigned char>(*p)) ? p + 1 : nullptr;
    case OP_EOL:
        return p == exp->eol ? p : nullptr;
    case OP_BOL:
        return p == exp->bol ? p : nullptr;
    case OP_WORD_BLOCK: {
        if (node.left != 'b') return nullptr;
        const bool here = is_word(static_cast<unsigned char>(*p));
        if (p == exp->bol) return here ? p : nullptr;
        const bool before = is_word(static_cast<unsigned char>(p[-1]));
        if (p == exp->eol) return before ? p : nullptr;
        return before != here ? p : nullptr;
    }
    default: {
        if (node.type < 0 || node.type > 255) return nullptr;
        int c = static_cast<unsigned char>(*p);
        int want = node.type;
        if (exp->case_sensitive == 0) {
            c = to_lower(c);
            want = to_lower(want);
        }
        // The terminating NUL never equals a literal (literals are 9-13 and 32-126).
        return (p != exp->eol && c == want) ? p + 1 : nullptr;
    }
    }
}

}  // namespace

TRex *trex_compile_ex(const char *pattern, int case_sensitive) {
    if (pattern == nullptr || pattern[0] == '\0') {
        HF_LOG_ERROR("%s: [%s]", strerror(EINVAL), pattern == nullptr ? "NULL" : pattern);
        return nullptr;
    }
    const size_t length = strlen(pattern);
    if (length > INT32_MAX / 4) {
        HF_LOG_ERROR("%s: [%s]", strerror(EINVAL), pattern);
        return nullptr;
    }
    std::unique_ptr<TRex, void (*)(TRex *)> exp(
        static_cast<TRex *>(HF_CALLOC(1, sizeof(TRex))), __trex_free);
    if (!exp) return nullptr;
    exp->case_sensitive = case_sensitive != 0 ? 1 : 0;

    // Expand: ".*" in front unless anchored or already there; ".*$" behind unless it ends in "$".
    hf_unique_malloc<char> expanded(static_cast<char *>(malloc(length + 6)));
    if (!expanded) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    char *out = expanded.get();
    if (pattern[0] != '^' && strncmp(pattern, ".*", 2) != 0) {
        memcpy(out, ".*", 2);
        out += 2;
    }
    memcpy(out, pattern, length);
    out += length;
    if (out[-1] != '$') {
        memcpy(out, ".*$", 3);
        out += 3;
    }
    *out = '\0';

    exp->nallocated = static_cast<int32_t>(out - expanded.get());
    exp->nodes = static_cast<trex_node *>(HF_CALLOC(exp->nallocated, sizeof(trex_node)));
    if (exp->nodes == nullptr) return nullptr;

    exp->cursor = expanded.get();
    exp->first = __trex_newnode(exp.get(), OP_EXPR);
    if (exp->first < 0) {
        HF_LOG_ERROR("failed to create 'expression' node");
        return nullptr;
    }
    const int list = __trex_list(exp.get(), 0);
    if (list < 0) return nullptr;
    exp->nodes[exp->first].left = list;
    if (*exp->cursor != '\0') {
        HF_LOG_ERROR("Unexpected character %c after processing", *exp->cursor);
        return nullptr;
    }
    exp->cursor = nullptr;
    return exp.release();
}

const char *trex_match_ex(TRex *exp, const char *text) {
    if (exp == nullptr || text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    const size_t length = strlen(text);
    if (length > UINT32_MAX) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    exp->bol = text;
    exp->eol = text + length;
    exp->depth = 0;
    trex_matcher m{exp, 0, 0, false, false, {}, {}, {}};
    const char *result = __trex_matchnode(m, 0, text, -1);
    trex_total_visits += static_cast<uint64_t>(m.visits);
    return m.abandoned ? nullptr : result;
}

uint64_t trex_visits() { return trex_total_visits; }

trex_budget *trex_use_budget(trex_budget *budget) {
    trex_budget *const before = trex_budget_in_use;
    trex_budget_in_use = budget != nullptr ? budget : &trex_own_budget;
    return before == &trex_own_budget ? nullptr : before;
}

void trex_set_budget(uint64_t visits) {
    trex_budget_in_use->set = visits != 0;
    trex_budget_in_use->left = visits;
}

bool trex_budget_spent() { return trex_budget_in_use->set && trex_budget_in_use->left == 0; }

bool trex_budget_draw(uint64_t steps) {
    trex_budget &budget = *trex_budget_in_use;
    if (!budget.set) return true;
    if (budget.left < steps) {
        budget.left = 0;
        return false;
    }
    budget.left -= steps;
    return true;
}

namespace {

// Puts every node of the record through `check`; false, with the damaged node's index logged
// after the check's reason, at the first that fails.
template <typename Check>
bool __trex_check_each(const TRex *exp, Check check) {
    if (exp == nullptr || exp->nodes == nullptr || exp->nallocated <= 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // A compiled record may hold spare room behind its nodes; a record read from a file has
    // exactly nallocated of them.
    const int32_t count = exp->nsize > 0 ? std::min(exp->nsize, exp->nallocated) : exp->nallocated;
    for (int32_t i = 0; i < count; ++i) {
        if (!check(exp, &exp->nodes[i])) {
            HF_LOG_ERROR("node #%d is damaged: invalid regex", i);
            return false;
        }
    }
    return true;
}

}  // namespace

bool trex_check_nodes(const TRex *exp) {
    return __trex_check_each(exp, [](const TRex *e, const trex_node *node) {
        return __trex_node_is_valid(e, node);
    });
}

bool trex_check_indices(const TRex *exp) {
    return __trex_check_each(exp, [](const TRex *e, const trex_node *node) {
        return __trex_node_indices_ok(e, node, false);
    });
}

bool trex_match(TRex *exp, const char *text) {
    if (exp == nullptr || text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return trex_match_ex(exp, text) != nullptr;
}

void trex_destroy(TRex *exp) { __trex_free(exp); }

namespace {
bool __trex_is_special(char c) { return c != '\0' && strchr("$()*+.?[\\]^{|}", c) != nullptr; }
}  // namespace

char *trex_escape(const char *text) {
    if (text == nullptr || text[0] == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    size_t length = 0;
    for (const char *p = text; *p != '\0'; ++p) length += __trex_is_special(*p) ? 2 : 1;
    auto *copy = static_cast<char *>(malloc(length + 1));
    if (copy == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    char *out = copy;
    for (const char *p = text; *p != '\0'; ++p) {
        if (__trex_is_special(*p)) *out++ = '\\';
        *out++ = *p;
    }
    *out = '\0';
    return copy;
}
