// Search expressions: each filter of the search options becomes one compiled pattern that a log
// line must contain, compiled case-insensitively.
//
// A value is first folded to its ASCII look-alikes (the form every log line is folded to before
// it is matched, qvls_fold_text), then made safe: without wildcards every pattern character is
// escaped; with them '*' stands for any run of characters inside the field the value fills (for
// HELO, authenticated user, IP and reverse name it never reaches past the field's delimiters,
// and it may stand for nothing), white space for any run of white space, and every other
// character is literal. A field delimiter in a value ('<', '>', '[', ']') matches itself or the
// '?' that the engine writes in its place. The verdict word and the bracketed fields (mua=[...],
// ip=[...]) are found only at their own place in the line, never inside a value a sender chose.
//
// Ownership: options_to_regexes returns an hf_list of search_rex records that the caller
// releases with hf_destroy_list and qvls_destroy_rex. Values are untrusted. Failures are logged
// and reported through the error flag or a NULL record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "library/hf_list.h"
#include "library/tiny_rex.h"

struct search_options;

// Against which line an expression is tried.
enum search_rex_mode : uint32_t {
    SEARCH_REX_MAIN = 0,    // a main-log field
    SEARCH_REX_DATA = 1,    // an end-of-data field (subject, From header)
    SEARCH_REX_RESULT = 2,  // the result filter in extended mode: always the joined line
};

// A fixed text searched for without regard to the case of ASCII letters, as the patterns
// compare them: the text lower-cased and the skip table of the search.
struct qvls_literal {
    char *lower;
    size_t length;
    unsigned char shift[256];
};

struct search_rex {
    TRex *rex;
    uint32_t mode;
    // What every matching line contains, or NULL: lines without it are refused before the
    // pattern runs.
    qvls_literal *literal;
};

// The expressions of the options in their fixed order; NULL when there is no filter or when
// building failed (then *error is 1). May set the options' search mode to 1.
hf_list *options_to_regexes(search_options *options, uint8_t *error);
// One expression: `value` put into the "%s" of `base`. With `wildcard` NULL the value is
// escaped; otherwise each '*' in it stands for what `wildcard` names: a negated class "[^...]"
// names the characters of the field the value fills, of which a '*' is any run, none included;
// any other text is the pattern text of a '*' (".*").
search_rex *qvls_create_rex(uint32_t mode, const char *base, const char *value,
                            const char *wildcard);
// The pattern text of a wildcard value (a new heap string), or NULL.
char *qvls_regex_escape(const char *value, const char *wildcard);
// Stores at *folded the text as the expressions are matched against it (a new heap string the
// caller frees): folded with hf_utf_to_ascii, except that the look-alikes of '<', '>', '[' and
// ']' become '?', as the engine writes those characters inside a value, so that folding never
// gives a line a field its writer did not write. False, with nothing stored, as
// hf_utf_to_ascii fails.
bool qvls_fold_text(const char *text, char **folded);
// Frees the pattern and the record; NULL is ignored.
void qvls_destroy_rex(void *rex);
// True when the (folded) text matches the expression.
bool qvls_match_rex(search_rex *rex, const char *text);
// False when `length` bytes of text cannot match: they lack the text every match contains. A
// quick test before the match; true says nothing.
bool qvls_rex_may_match(const search_rex *rex, const char *text, size_t length);

// A new literal search for `length` bytes of text (freed with qvls_free_literal), or NULL when
// memory runs out.
qvls_literal *qvls_make_literal(const char *text, size_t length);
void qvls_free_literal(qvls_literal *literal);
// The first place in `length` bytes of text where the literal begins, or NULL.
const char *qvls_find_literal(const qvls_literal *literal, const char *text, size_t length);
