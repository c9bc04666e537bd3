// A small backtracking regular-expression engine.
//
// A pattern is compiled into a flat array of fixed-size nodes that refer to each other by index
// only, so the array can be stored (see tiny_rex_storage.h) and matched later without the
// pattern text. A pattern always describes the whole text: compilation puts ".*" in front unless
// the pattern starts with "^" or ".*", and appends ".*$" unless it ends with "$"; a match then
// runs once from the first byte of the text.
//
// Ownership: trex_compile_ex returns a record the caller releases with trex_destroy;
// trex_escape returns a heap string the caller frees. trex_match_ex returns a position inside
// the caller's text.
//
// Untrusted input: patterns come from hosting users' list files and from command lines, and node
// arrays come from downloaded files. Every node is checked before it is matched (indices inside
// the array, required fields present, known type); the first damaged node of a match is logged,
// and a damaged node never matches. A match remembers the states (node, position, continuation,
// group depth) that it has already seen fail and never tries them again, and a repetition whose
// item consumed nothing ends; so the cost of a match grows polynomially with the text and the
// pattern, never exponentially. As a safety net, a match still gives up, with an error line and
// no match, after a fixed budget of node visits or when its recursion grows too deep, so neither
// a hostile pattern nor a damaged array can stall or crash the caller.
//
// Bounding each match does not bound a caller that runs many of them (one match per entry of a
// list that a hosting user writes): such a caller sets a budget of node visits that all the
// matches of that stretch of work draw from (trex_set_budget). Once it is spent, every match
// gives no match: the one under way is given up, and later ones are not tried at all. Running
// out of the budget logs nothing here: the caller knows what was left unmatched and says so.
// A caller that keeps several budgets (one per party whose work must not spend another's) makes
// one of them the budget in use (trex_use_budget); matching work done outside the engine draws
// on the same budget (trex_budget_draw).
//
// Failures are logged through the library's error log and reported as NULL / false. A match
// allocates only the set of failed states, and only once a state has failed.
//
// A record carries per-match state (bol, eol, depth): one record serves one match at a time. The
// system has no threads: the process-wide count of node visits and the budget are plain values.
#pragma once

#include <cstdint>

// One node of a compiled expression and one 16-byte entry of a compiled-pattern file.
struct trex_node {
    int32_t type;   // 0-255: a literal byte; otherwise one of the OP_ values below
    int32_t left;   // index or value, by type; -1 = none
    int32_t right;  // index or value, by type; -1 = none
    int32_t next;   // following node of the same sequence; -1 = last
};
static_assert(sizeof(trex_node) == 16, "trex_node is stored as four 32-bit integers");

inline constexpr int32_t OP_GREEDY = 256;            // left: operand; right: min * 65536 + max
inline constexpr int32_t OP_OR = 257;                // left: first alternative; right: the rest
inline constexpr int32_t OP_EXPR = 258;              // left: first node; right: group number
inline constexpr int32_t OP_EXPR_NOCAPTURE = 259;    // never produced; matched like OP_EXPR
inline constexpr int32_t OP_ANY = 260;               // "."
inline constexpr int32_t OP_CLASS = 261;             // "[...]"; left: first member
inline constexpr int32_t OP_CHARCLASS = 262;         // "\d" and the like; left: the letter
inline constexpr int32_t OP_NONMATCH_CLASS = 263;    // "[^...]"; left: first member
inline constexpr int32_t OP_RANGE = 264;             // class member "a-z"; left: low, right: high
inline constexpr int32_t OP_CHAR = 265;              // never produced; fails the node check
inline constexpr int32_t OP_EOL = 266;               // "$"
inline constexpr int32_t OP_BOL = 267;               // "^" at the start of a list
inline constexpr int32_t OP_WORD_BLOCK = 268;        // "\b" / "\B"; left: the letter
inline constexpr int32_t OP_ANY_STAR = 269;          // ".*" as one node

// The largest repeat count of a quantifier; "*" and "+" repeat up to it.
inline constexpr int32_t TREX_MAX_REPEAT = 65535;

// A compiled expression. A record read from a compiled-pattern file has nallocated = the node
// count, its node array, and every other field zero (so it matches case-insensitively).
struct TRex {
    int32_t nallocated;          // capacity of nodes; every index must be below it
    trex_node *nodes;            // heap array
    int32_t nsize;               // nodes in use
    int32_t nsubexpr;            // groups created (next group number)
    int32_t depth;               // match state: groups being matched (the root counts as one)
    int32_t first;               // index of the root node; always 0
    const char *eol;             // match state: the subject's terminating NUL
    const char *bol;             // match state: the subject's first byte
    const char *cursor;          // compile state: parse position; NULL once compiled
    unsigned char case_sensitive;  // 0: ASCII letters compare without regard to case
};

// Compiles `pattern` (case_sensitive 0 = case-insensitive, anything else = exact). NULL with the
// reasons logged, innermost first, when the pattern is NULL, empty or does not compile.
TRex *trex_compile_ex(const char *pattern, int case_sensitive);

// True when the NUL-terminated `text` matches; false otherwise and for a NULL argument.
bool trex_match(TRex *exp, const char *text);

// The position in `text` where the match result lies: where the part after the first top-level
// ".*" begins to match (for a pattern that got the leading ".*", where the leftmost match begins),
// or the end of the text when nothing but "$" follows. NULL when the text does not match or an
// argument is NULL.
const char *trex_match_ex(TRex *exp, const char *text);

// Checks every node of the record as the matcher checks each one before it uses it (for records
// read from a file: nallocated nodes; for compiled ones: nsize). False, with the reason and the
// damaged node's index logged once, when one fails; a caller then skips the record instead of
// matching it.
bool trex_check_nodes(const TRex *exp);
// Checks only the index fields of every node as the node check does (each below nallocated when
// it is not negative): the shape a record read from a file must have before it is matched. A
// node that fails its other checks (a type, a required field, a repeat range) is left to fail
// where the matcher reaches it. Reports as trex_check_nodes.
bool trex_check_indices(const TRex *exp);

// The node visits made by every match of this process so far: a diagnostic figure with which
// tests and benchmarks show what a match costs, without a clock.
uint64_t trex_visits();

// A budget of node visits: unset (each match is bounded by itself alone), or set with what is
// left of it.
struct trex_budget {
    bool set = false;
    uint64_t left = 0;
};

// Makes `budget` the one that matches draw from (NULL: the process's own, unset until
// trex_set_budget), and returns the one in use before. The caller keeps it alive while in use.
trex_budget *trex_use_budget(trex_budget *budget);
// Sets the budget in use to `visits`, which every following match draws from, one per visit;
// 0 lifts it.
void trex_set_budget(uint64_t visits);
// True when the budget in use is set and spent: every match then gives no match.
bool trex_budget_spent();
// Draws `steps` from the budget in use for matching work done outside the engine: true when they
// were there (always, when it is unset); false, with the budget then spent, when fewer were left.
bool trex_budget_draw(uint64_t steps);

// Frees the node array and the record; NULL is allowed.
void trex_destroy(TRex *exp);

// New heap copy of `text` with a backslash before each of $ ( ) * + . ? [ \ ] ^ { | }. NULL for
// a NULL or empty text or when memory runs out.
char *trex_escape(const char *text);
