/*
 * Scans the level's list with a matcher that splits a line at its first colon and hands the rest
 * to one of four comparison functions. The rule supplies the tree and the subject, and passes
 * __subject_match as the callback, whose 0 means a match.
 */
#include "engine/rule_subject_header_blacklist.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/common_libs.h"
#include "engine/quorvane-file.h"
#include "engine/rule_support.h"
#include "library/hf_clibs.h"

int __subject_match(const char *line, const char *subject) {
    if (!rule_has_text(line) || !rule_has_text(subject)) {
        HF_LOG_ERRNO(EINVAL);
        return 1;
    }
    HF_LOG_DEBUG("Checking whether blacklist entry [%s] matches subject header [%s]", line,
                 subject);
    // The first colon ends the type, so "contains:re: offer" gives the type "contains" and the
    // text "re: offer".
    const char *colon = strchr(line, ':');
    if (colon == nullptr) {
        HF_LOG_ERROR("Invalid subject blacklist entry: Missing match type");
        return 1;
    }
    const char *text = colon + 1;
    if (*text == '\0') {
        HF_LOG_ERROR("Invalid subject blacklist entry: Missing entry");
        return 1;
    }
    struct match_type {
        std::string_view word;
        qv_line_matcher matcher;
    };
    static constexpr match_type kTypes[] = {
        {"contains", qv_contains},
        {"matches", qv_matches},
        {"begins", qv_beginswith},
        {"ends", qv_endswith},
    };
    // The view ends at the colon and the whole word must be equal: "contain:x" and " contains:x"
    // both end as unknown types.
    const std::string_view type(line, static_cast<size_t>(colon - line));
    for (const match_type &t : kTypes) {
        // Folds any non-zero result of the comparison function into 1, so callers see only 0 or 1.
        if (type == t.word) return t.matcher(text, subject) == 0 ? 0 : 1;
    }
    HF_LOG_ERROR("Invalid subject blacklist entry: Unknown match type [%s]",
                 std::string(type).c_str());
    return 1;
}

bool rule_subject_header_blacklist(smtp_state *state) {
    HF_LOG_INFO("in rule subject header blacklist");
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Without a level being checked there is no list to read.
    if (!rule_has_text(state->subject_header) || state->config_dir == nullptr) return false;
    const qv_tree tree = smtp_state_tree(state);
    return qv_file_contains_line_in(&tree, QV_SUBJECT_BLACKLIST, state->subject_header,
                                    __subject_match);
}
