/*
 * Edits C strings held in caller-owned memory: appending, number formatting, trimming, case
 * changes and replacement. Appends go through append_bytes, which reallocates the block behind the
 * caller's pointer, so that block must come from malloc or be NULL, and other pointers into it may
 * go stale. Edits that cannot lengthen the text work in place with a read and a write position,
 * the write position never passing the read one. Replacement uses both ways: hf_str_replace builds
 * a new block when the text grows and otherwise hands over to hf_str_replace_smaller. Failures are
 * logged, and a failed allocation leaves the caller's string as it was.
 */
#include "library/hf_stringutils.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "library/hf_clibs.h"

namespace {

// The cast matters because isspace is undefined for negative values, which bytes from 0x80 up have
// where char is signed. The terminator is not a space, so loops that skip spaces stop at the end
// of the string.
bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The first `pattern` in the `len` bytes at `text`, or NULL. Searching with known lengths keeps a
// scan over a long string linear (no remeasuring of the rest at every match).
const char *find(const char *text, size_t len, std::string_view pattern) {
    const size_t at = std::string_view(text, len).find(pattern);
    return at == std::string_view::npos ? nullptr : text + at;
}

// Grows `*str` (NULL: nothing yet, length 0) by `len` bytes of `text` in one reallocation.
bool append_bytes(char **str, const char *text, size_t len) {
    char *old = *str;
    const size_t old_len = old == nullptr ? 0 : strlen(old);
    // The text may be a part of the string itself; find it again after the move.
    const auto base = reinterpret_cast<uintptr_t>(old);
    // Addresses are kept as integers because the old pointer must not be used once realloc has
    // moved the block. Appending a string to itself works this way: for "ab" the offset is 0, and
    // two bytes are copied from the start of the new block to offset 2.
    const auto at = reinterpret_cast<uintptr_t>(text);
    const bool inside = old != nullptr && at >= base && at <= base + old_len;
    char *grown = static_cast<char *>(realloc(old, old_len + len + 1));
    if (grown == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return false;
    }
    if (inside) text = grown + (at - base);
    // Exactly `len` bytes are copied and the terminator is set afterwards: when the text is the
    // string's own tail, this copy overwrites the terminator that ended it.
    memmove(grown + old_len, text, len);
    grown[old_len + len] = '\0';
    *str = grown;
    return true;
}

// Decimal digits of `number` with its sign, without the terminator.
size_t decimal_length(int64_t number) {
    // Counts one digit, plus one for a minus sign, then one more for each division by ten. For
    // -120 it starts at 2, and the steps to -12 and -1 make it 4.
    size_t len = number < 0 ? 2 : 1;
    // Work on the negative side so that the smallest number has no overflow.
    int64_t n = number < 0 ? number : -number;
    while (n <= -10) {
        n /= 10;
        ++len;
    }
    return len;
}

}  // namespace

bool hf_strcat(char **str, const char *text) {
    if (str == nullptr || text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return append_bytes(str, text, strlen(text));
}

// A zero character is refused, since it would add a byte that no later strlen could see.
bool hf_ccat(char **str, char c) {
    if (str == nullptr || c == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return append_bytes(str, &c, 1);
}

// Replaces the string, unlike hf_icat, which appends to it. The old text is freed only once the
// new one is ready, so `*str` must be NULL or a malloc block, never uninitialised.
bool hf_ltoa(char **str, int64_t number) {
    if (str == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const size_t size = decimal_length(number) + 1;
    char *text = static_cast<char *>(malloc(size));
    if (text == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return false;
    }
    snprintf(text, size, "%" PRId64, number);
    free(*str);
    *str = text;
    return true;
}

bool hf_icat(char **str, int64_t number) {
    if (str == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The longest value, -9223372036854775808, takes 20 characters and a terminator, so the result
    // always fits.
    char text[24];
    const int len = snprintf(text, sizeof text, "%" PRId64, number);
    return append_bytes(str, text, static_cast<size_t>(len));
}

// Formats twice, first to measure and then to write into a block of that size. `*out` is set only
// on success and its former value is not freed, so a caller that holds a string there must keep
// its own pointer to it. The length returned leaves out the terminator.
int hf_vasprintf(char **out, const char *format, va_list args) {
    if (out == nullptr || format == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    va_list measure;
    // Each pass needs a copy of its own, because vsnprintf uses up the va_list it is given.
    va_copy(measure, args);
    const int len = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (len < 0) {
        HF_LOG_ERROR("Failed to determine the necessary buffer size");
        return -1;
    }
    char *text = static_cast<char *>(calloc(static_cast<size_t>(len) + 1, 1));
    if (text == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return -1;
    }
    va_list write;
    va_copy(write, args);
    const int written = vsnprintf(text, static_cast<size_t>(len) + 1, format, write);
    va_end(write);
    if (written != len) {
        HF_LOG_ERROR("Failed to completely write formatted string to buffer");
        free(text);
        return -1;
    }
    *out = text;
    return len;
}

int hf_asprintf(char **out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int len = hf_vasprintf(out, format, args);
    va_end(args);
    return len;
}

// Copies the text before the first `c`, or all of it when `c` does not occur. `*pos` is left on
// the separator itself, or on the terminator: "a=b" split at '=' gives "a" with `*pos` at "=b". A
// caller that goes on parsing must step over the separator, but not over the terminator. On
// failure `*pos` is unchanged.
char *hf_strdup_till(const char *text, const char **pos, char c) {
    if (text == nullptr || c == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    const char *end = strchrnul(text, c);
    char *copy = strndup(text, static_cast<size_t>(end - text));
    if (copy == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    if (pos != nullptr) *pos = end;
    return copy;
}

void hf_lower(char *str) {
    if (str == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    for (char *p = str; *p != '\0'; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

// Changes A to Z only, whatever the locale, while hf_lower follows the locale through tolower.
// `str` must not be NULL.
void hf_lower_ascii(char *str) {
    for (; *str != '\0'; ++str) {
        if (*str >= 'A' && *str <= 'Z') *str = static_cast<char>(*str - 'A' + 'a');
    }
}

void hf_mask_controls(char *str) {
    if (str == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    for (char *p = str; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        // Tabs and line breaks are masked too. Bytes from 0x80 up stay, so UTF-8 text survives,
        // and the length does not change.
        if (byte < 0x20 || byte == 0x7F) *p = '?';
    }
}

// Returns the new length; `str` must not be NULL. The end is cut first, so a string of nothing but
// whitespace is already empty when the leading spaces are counted. For "  ab " the length goes
// from 5 to 4, then three bytes, "ab" and its terminator, move to the front and 2 is returned.
size_t hf_trim_in_place(char *str) {
    size_t len = strlen(str);
    while (len > 0 && is_space(str[len - 1])) str[--len] = '\0';
    size_t lead = 0;
    while (lead < len && is_space(str[lead])) ++lead;
    if (lead > 0) {
        memmove(str, str + lead, len - lead + 1);
        len -= lead;
    }
    return len;
}

void hf_upper(char *str) {
    if (str == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    for (char *p = str; *p != '\0'; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

void hf_trim_right(char *str) {
    if (str == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    size_t len = strlen(str);
    while (len > 0 && is_space(str[len - 1])) str[--len] = '\0';
}

void hf_trim_left(char *str) {
    if (str == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    size_t lead = 0;
    while (is_space(str[lead])) ++lead;
    if (lead > 0) memmove(str, str + lead, strlen(str + lead) + 1);
}

void hf_trim_ex(char *str, int flags) {
    if (str == nullptr || (flags & (HF_TRIM_LEFT | HF_TRIM_RIGHT)) == 0) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    if (*str == '\0') return;
    // Cutting the right end first leaves fewer bytes for the left trim to move.
    if (flags & HF_TRIM_RIGHT) hf_trim_right(str);
    if (flags & HF_TRIM_LEFT) hf_trim_left(str);
}

// The string is compacted in one pass: bytes before `w` are final, bytes from `r` on are still
// to be searched, and the text in between is dead. After a match the replacement is put back in
// front of `r`, so the next search starts at it as if the rest had been moved up behind it.
bool hf_str_replace_smaller(char *str, const char *pattern, const char *replacement) {
    if (str == nullptr || pattern == nullptr || *pattern == '\0' || replacement == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (*str == '\0') return true;
    const size_t plen = strlen(pattern);
    const size_t rlen = strlen(replacement);
    if (rlen > plen) {
        HF_LOG_ERROR("Pattern [%s] is shorter than it's replacement [%s]. Use hf_str_replace() instead!",
                     pattern, replacement);
        return false;
    }
    HF_LOG_DEBUG("replacing [%s] with [%s] in [%s]", pattern, replacement, str);
    // Equal texts would match again at the same place for ever.
    if (strcmp(pattern, replacement) == 0) {
        HF_LOG_DEBUG("search and replace patterns are the same: nothing to do [%s]", str);
        return true;
    }
    char *const end = str + strlen(str);
    char *w = str;
    char *r = str;
    for (;;) {
        char *match = const_cast<char *>(find(r, static_cast<size_t>(end - r), {pattern, plen}));
        if (match == nullptr) break;
        const size_t keep = static_cast<size_t>(match - r);
        if (w != r) memmove(w, r, keep);
        w += keep;
        // Because the search resumes at the replacement, it can form a new match with what
        // follows: replacing "aa" by "a" turns "aaaa" into "a", not "aa". The loop still ends,
        // since each match either shortens the rest or, at equal lengths, leaves a different text
        // at that place.
        r = match + plen - rlen;
        memmove(r, replacement, rlen);
    }
    HF_LOG_DEBUG("pattern %s not found - nothing to replace", pattern);
    if (w != r) memmove(w, r, strlen(r) + 1);
    return true;
}

void hf_trim(char **str) {
    if (str == nullptr || *str == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    HF_LOG_DEBUG("parameter [%s]", *str);
    if (**str == '\0') return;
    hf_trim_in_place(*str);
    HF_LOG_DEBUG("trimmed is [%s]", *str);
}

// Cuts at the first CR or LF wherever it stands, not just at the end: "a\r\nb" becomes "a". The
// block is then shrunk, so it must come from malloc and `*str` may change.
void hf_chomp(char **str) {
    if (str == nullptr || *str == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    const size_t len = strcspn(*str, "\r\n");
    if ((*str)[len] == '\0') return;
    (*str)[len] = '\0';
    // A failed shrink leaves the longer block, which still holds the cut string.
    if (char *fitted = static_cast<char *>(realloc(*str, len + 1)); fitted != nullptr) *str = fitted;
}

// A run of two or more whitespace characters becomes one space, but a single one is kept as it is:
// in "a\t b\tc" the first gap becomes a space and the second stays a tab. The block keeps its size
// and address.
bool hf_simplify_whitespace(char **str) {
    if (str == nullptr || *str == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    HF_LOG_DEBUG("parameter [%s]", *str);
    if (**str == '\0') {
        HF_LOG_DEBUG("empty string: nothing to simplify");
        return true;
    }
    char *s = *str;
    hf_trim_in_place(s);
    char *w = s;
    for (const char *r = s; *r != '\0';) {
        if (!is_space(*r)) {
            *w++ = *r++;
            continue;
        }
        const char *run = r;
        while (is_space(*r)) ++r;
        *w++ = r - run == 1 ? *run : ' ';
    }
    *w = '\0';
    HF_LOG_DEBUG("simplified is [%s]", s);
    return true;
}

void hf_strip_whitespace(char **str) {
    if (str == nullptr || *str == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    HF_LOG_DEBUG("parameter [%s]", *str);
    char *w = *str;
    for (const char *r = *str; *r != '\0'; ++r) {
        if (!is_space(*r)) *w++ = *r;
    }
    *w = '\0';
}

bool hf_str_replace(char **str, const char *pattern, const char *replacement) {
    if (str == nullptr || *str == nullptr || pattern == nullptr || *pattern == '\0' ||
        replacement == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const size_t plen = strlen(pattern);
    const size_t rlen = strlen(replacement);
    if (plen >= rlen) {
        if (strcmp(pattern, replacement) == 0) {
            HF_LOG_DEBUG("search and replace patterns are the same: nothing to do [%s]", *str);
            return true;
        }
        // The text cannot grow here, so it is edited in place and `*str` keeps its address.
        return hf_str_replace_smaller(*str, pattern, replacement);
    }
    const char *old = *str;
    const size_t old_len = strlen(old);
    const char *const end = old + old_len;
    const std::string_view pat(pattern, plen);
    // Counts matches that do not overlap, stepping over the whole pattern as the copying loop
    // below does; both must find the same ones, or the block would have the wrong size. Replacing
    // "." by "::" in "a.b.c" finds 2 and allocates 5 + 1 * 2 + 1 = 8 bytes.
    size_t found = 0;
    for (const char *p = find(old, old_len, pat); p != nullptr;
         p = find(p + plen, static_cast<size_t>(end - p) - plen, pat)) {
        ++found;
    }
    char *text = static_cast<char *>(calloc(old_len + (rlen - plen) * found + 1, 1));
    if (text == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return false;
    }
    char *w = text;
    const char *r = old;
    for (const char *p = find(r, old_len, pat); p != nullptr;
         p = find(r, static_cast<size_t>(end - r), pat)) {
        memcpy(w, r, static_cast<size_t>(p - r));
        w += p - r;
        memcpy(w, replacement, rlen);
        w += rlen;
        // Continues behind the pattern in the old text, so replacements are not searched again and
        // "a" can be replaced by "aa" without looping.
        r = p + plen;
    }
    // Copies the rest after the last match together with its terminator; without any match this is
    // the whole string.
    memcpy(w, r, static_cast<size_t>(end - r) + 1);
    free(*str);
    *str = text;
    return true;
}
