// Growable strings: NUL-terminated heap strings that grow by appending.
//
// A growable string lives in a `char *` variable owned by one caller and is released with
// free(). NULL means "no string yet" and is a valid start for the append functions. Functions
// that may move or replace the string take the variable's address and store the new pointer
// there; on any failure the variable keeps its old value and the old string stays valid.
// Functions that only shorten or rewrite characters work in place on a plain `char *`.
//
// The texts may come from outside (SMTP fields, file lines, packets); they are only copied and
// compared, never interpreted. Only formats passed to hf_asprintf/hf_vasprintf are interpreted,
// and those must be the caller's own.
//
// Failures are reported through the log calls: a NULL where a string is required or another bad
// argument with the text for EINVAL, a failed allocation with the text for ENOMEM. Whitespace and
// letter case follow the current locale (isspace, isupper, islower).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Appends `text`; a NULL string becomes a new copy of it.
bool hf_strcat(char **str, const char *text);
// Appends one character; the character 0 is refused.
bool hf_ccat(char **str, char c);
// Replaces the string (freeing the old one) by the decimal text of `number`.
bool hf_ltoa(char **str, int64_t number);
// Appends the decimal text of `number`.
bool hf_icat(char **str, int64_t number);

// Formats into a new string stored through `out` (whatever was there is not freed) and returns
// its length; -1 on failure, with `*out` untouched.
int hf_asprintf(char **out, const char *format, ...) __attribute__((format(printf, 2, 3)));
int hf_vasprintf(char **out, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

// New string holding `text` up to (not including) the first `c`; `*pos` (when `pos` is not
// NULL) receives the position of that `c` in `text`, or of its terminator when there is none.
char *hf_strdup_till(const char *text, const char **pos, char c);

// In place.
void hf_lower(char *str);
// ASCII letters to lower case, whatever the locale (host names, addresses); other bytes stay.
void hf_lower_ascii(char *str);
// Removes leading and trailing whitespace as hf_trim does, without logging; the new length.
size_t hf_trim_in_place(char *str);
void hf_upper(char *str);
void hf_trim_right(char *str);
void hf_trim_left(char *str);

// Flags of hf_trim_ex: the right side is trimmed first, then the left.
constexpr int HF_TRIM_LEFT = 1;
constexpr int HF_TRIM_RIGHT = 2;
void hf_trim_ex(char *str, int flags);

// Every control character (a byte below 0x20, or 0x7F) becomes '?', so that text from outside
// that is printed (to an administrator's terminal, say) cannot move the cursor, retitle the
// window or end a line early; other bytes stay as they are.
void hf_mask_controls(char *str);

// Replaces every `pattern` by a `replacement` that is not longer, in place. After each
// replacement the search resumes at the start of the replacement just written, so text it forms
// with what follows can match again. False for a longer replacement (string untouched).
bool hf_str_replace_smaller(char *str, const char *pattern, const char *replacement);

// Through the string's address.
// Removes leading and trailing whitespace; whitespace only leaves an empty string.
void hf_trim(char **str);
// Cuts the string at its first carriage return or line feed and shrinks it to fit.
void hf_chomp(char **str);
// Trims, then turns every run of two or more whitespace characters into one space; a single
// whitespace character between two others stays as it is.
bool hf_simplify_whitespace(char **str);
// Removes every whitespace character.
void hf_strip_whitespace(char **str);
// Replaces every occurrence of `pattern`, left to right without searching inserted text when the
// replacement is longer; a shorter one works as hf_str_replace_smaller.
bool hf_str_replace(char **str, const char *pattern, const char *replacement);
