/*
 * Checks the form of command-line texts with small regular expressions that are compiled for each
 * call and freed before it returns. The date and integer checks refuse null and empty text first,
 * then share one helper that reports the match and, separately, whether the pattern compiled. The
 * date check goes on to convert the text to a time and back, to learn whether that day exists.
 */
#include "tools/quorvane-logsearch/quorvane-search-funcs.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "library/hf_clibs.h"
#include "library/tiny_rex.h"
#include "tools/quorvane-logsearch/quorvane-log-pack.h"

namespace {

struct rex_deleter {
    void operator()(TRex *exp) const { trex_destroy(exp); }
};

// Matches `text` against `pattern`; *compiled tells whether the pattern could be built.
bool matches(const char *pattern, const char *text, bool *compiled) {
    std::unique_ptr<TRex, rex_deleter> exp(trex_compile_ex(pattern, 0));
    *compiled = exp != nullptr;
    return exp != nullptr && trex_match(exp.get(), text);
}

}  // namespace

bool is_datestring(const char *text) {
    if (text == nullptr || *text == '\0') return false;
    bool compiled = false;
    const bool form = matches("^\\d{4}-\\d{2}-\\d{2}$", text, &compiled);
    if (!compiled) {
        HF_LOG_ERROR("Programmer error: invalid Date Format regex");
        return false;
    }
    if (!form) return false;
    // The calendar normalises impossible dates, which then come back as another day.
    const time_t when = datestring_to_time(text);
    struct tm tm {};
    if (localtime_r(&when, &tm) == nullptr) return false;
    char formatted[32];
    // 2023-04-31 has the right form but comes back as 2023-05-01, so the comparison refuses it.
    // The zero padding matters: without it 2024-03-05 would be written 2024-3-5 and a good date
    // would fail.
    snprintf(formatted, sizeof formatted, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday);
    HF_LOG_DEBUG("Comparing [%s] vs [%s]", formatted, text);
    return strcmp(formatted, text) == 0;
}

bool is_unsigned(const char *text) {
    if (text == nullptr || *text == '\0') return false;
    bool compiled = false;
    const bool form = matches("^\\d+$", text, &compiled);
    if (!compiled) HF_LOG_ERROR("Programmer error: invalid Unsigned Integer format regex");
    return form;
}

bool is_signed(const char *text) {
    if (text == nullptr || *text == '\0') return false;
    bool compiled = false;
    const bool form = matches("^\\-?\\d+$", text, &compiled);
    if (!compiled) HF_LOG_ERROR("Programmer error: invalid Unsigned Integer format regex");
    return form;
}
