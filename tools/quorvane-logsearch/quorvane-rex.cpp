#include "tools/quorvane-logsearch/quorvane-rex.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_stringutils.h"
#include "library/hf_utf8.h"
#include "tools/quorvane-logsearch/quorvane-search-options.h"

namespace {

using text_ptr = hf_unique_malloc<char>;

// What '*' stands for in each kind of field. HELO, authenticated user, IP and reverse name are
// short fields between fixed delimiters, and a '*' there is a run of the field's characters
// (named by a negated class) that never reaches past them; addresses and headers keep the plain
// form.
constexpr const char *kAnyText = ".*";
constexpr const char *kAngleField = "[^>]";
constexpr const char *kBracketField = "[^\\]]";
constexpr const char *kReverseNameField = "[^:\\]]";

// Where the engine puts each field of a main-log line:
//   <time> <identity>[<pid>]: suuid=<S>,tuuid=<T>: WORD[reason]: mua=[yes|no:user],
//   ip=[address:reverse name:country],port=<p>,tls=<t>,helo=<h>,from=<f>,rcpt=<r>
// (HAM and NDR carry the word alone). No value holds '<' or '>', no bracketed value '[' or ']',
// and the reverse name no ':'. A template that holds "=<" is therefore found at its own field
// only. The verdict and the bracketed fields are not: a sender may choose the address
// "a: SPAM[x]: b"@example.org, and an angled value keeps its brackets. So those templates are
// tied to their place. ">: " occurs once in a line, where the verdict begins (after the
// transaction's '>'), and "],port=<" once, where the client field ends. Before the verdict
// stands the mail server's own text (time, identity, session and transaction ids); between the
// two the verdict and the bracketed fields, in which "mua=[" and "ip=[" occur once each, since
// no reason and no bracketed value holds '['; after them every angled value a sender chooses. A
// verdict is looked for right after ">: ", and a bracketed field's template goes on up to
// "],port=<", so that it matches at the field's own place or not at all.
constexpr const char *kVerdictStart = ">: ";
constexpr const char *kAuthUserTemplate = "mua=\\[yes:%s\\],ip=\\[.*\\],port=<";
constexpr const char *kMuaTemplate = "mua=\\[%s:.*\\],port=<";
// An IPv6 address holds ':' itself, so the address is pinned by the two parts after it: an
// address search never matches a longer address that merely begins with it. The ':' after the
// address is searched as part of the value (kIpValueEnd), so that a '*' at the value's end
// knows the character that must follow it. The reverse name and the country are found from the
// field's end, whatever the address holds: the country is the part after the last ':', the
// reverse name the part before it.
constexpr const char *kIpTemplate = "ip=\\[%s[^:\\]]*:[^:\\]]*\\],port=<";
constexpr const char *kIpValueEnd = ":";
constexpr const char *kReverseNameTemplate = ":%s\\b[^:\\]]*:[^:\\]]*\\],port=<";
constexpr const char *kCountryTemplate = ":%s\\],port=<";

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_metacharacter(char c) { return c != '\0' && strchr("$()+.[]^{|}?\\*", c) != nullptr; }

// Appends a character of a value as the pattern text that matches it. The engine writes a
// field delimiter ('<', '>', '[', ']') inside a value as '?', and the line fold does the same
// with their look-alikes, so a delimiter in a value matches '?' as well as itself (which lines
// written before the engine did so still hold).
void append_literal(std::string &pattern, char c) {
    switch (c) {
    case '<': pattern += "[?<]"; return;
    case '>': pattern += "[?>]"; return;
    case '[': pattern += "[?\\[]"; return;
    case ']': pattern += "[?\\]]"; return;
    default:
        if (is_metacharacter(c)) pattern.push_back('\\');
        pattern.push_back(c);
    }
}

// A field's characters: those of a negated class "[^...]", kept as the members' pattern text
// and as the characters themselves.
struct field_class {
    std::string members;   // pattern text, e.g. ":\\]"
    std::string excluded;  // the characters, e.g. ":]"
};

// The field class that `wildcard` names, or false when it names none (".*").
bool parse_field_class(const char *wildcard, field_class *field) {
    const size_t length = wildcard != nullptr ? strlen(wildcard) : 0;
    if (length < 4 || strncmp(wildcard, "[^", 2) != 0 || wildcard[length - 1] != ']') return false;
    field->members.assign(wildcard + 2, length - 3);
    field->excluded.clear();
    for (size_t i = 0; i < field->members.size(); ++i) {
        if (field->members[i] == '\\' && i + 1 < field->members.size()) ++i;
        field->excluded.push_back(field->members[i]);
    }
    return true;
}

// Appends `c` as a member of a class; letters are added in both cases, since members compare
// exactly whatever the case flag of the pattern.
void append_class_member(std::string &pattern, char c) {
    if (isalpha(static_cast<unsigned char>(c))) {
        pattern.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
        pattern.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
        return;
    }
    if (!isdigit(static_cast<unsigned char>(c))) pattern.push_back('\\');
    pattern.push_back(c);
}

bool is_delimiter(char c) { return c != '\0' && strchr("<>[]", c) != nullptr; }

// Appends what a '*' inside a field stands for, `next` being the character that follows it in
// the value ('\0' at the value's end, a blank for white space). The engine's repetition takes
// what it can and gives nothing back: "[^>]*" followed by "\." swallows the '.' that the value
// needs next and fails on "mail1.example.org" for "mail1*.example.org". So a run that the value
// goes on from with a character of the field is written as one or more pieces that each end
// with that character, "([^>.]*\.)+": the repetition of pieces stops at the first end from
// which the rest matches, the first piece being the character alone when the '*' stands for
// nothing. True when the pieces took `next`, which the caller then skips.
bool append_field_run(std::string &pattern, const field_class &field, char next) {
    const bool blank = isspace(static_cast<unsigned char>(next)) != 0;
    const bool inside = next != '\0' && field.excluded.find(next) == std::string::npos;
    // A delimiter in a value is written as '?', so '?' ends a piece too, and the delimiter itself
    // where the field can hold it. The field's own closing delimiter after a '*' is looked for
    // only as the '?' written now: a piece ending with it in an older line would let the next
    // piece run on past the field.
    if (next == '\0' || (!blank && !is_delimiter(next) && !inside)) {
        pattern += "[^" + field.members + "]*";
        return false;
    }
    std::string ends;
    if (blank) {
        ends = "\\s";
    } else if (is_delimiter(next)) {
        ends = "?";
        if (inside) append_class_member(ends, next);
    } else {
        append_class_member(ends, next);
    }
    pattern += "([^" + field.members + ends + "]*[" + ends + "])+";
    // The rest of a run of white space.
    if (blank) pattern += "\\s*";
    return true;
}

// The end of the class that opens at `p` (the character after its ']'), or NULL when it is not
// closed.
const char *skip_class(const char *p) {
    const char *q = p + 1;
    if (*q == '^') ++q;
    while (*q != '\0' && (*q != ']' || q == p + 1)) {
        q += (*q == '\\' && q[1] != '\0') ? 2 : 1;
    }
    return *q == '\0' ? nullptr : q + 1;
}

// The end of the group that opens at `p` (the character after its ')'), or NULL when it is not
// closed.
const char *skip_group(const char *p) {
    int depth = 0;
    while (*p != '\0') {
        if (*p == '\\') {
            if (p[1] == '\0') return nullptr;
            p += 2;
            continue;
        }
        if (*p == '[') {
            p = skip_class(p);
            if (p == nullptr) return nullptr;
            continue;
        }
        if (*p == '(') ++depth;
        if (*p == ')' && --depth == 0) return p + 1;
        ++p;
    }
    return nullptr;
}

// The longest run of characters that every text matching the pattern contains, lower-cased:
// unquantified literals next to each other in a pattern without alternatives outside its
// groups; a group breaks a run. Empty when nothing is certain.
std::string required_literal(const char *pattern) {
    std::string best;
    std::string run;
    auto end_run = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    for (const char *p = pattern; *p != '\0';) {
        const char c = *p;
        bool literal = false;
        char value = 0;
        const char *next = p + 1;
        if (c == '|' || c == ')') return "";
        if (c == '(') {
            next = skip_group(p);
            if (next == nullptr) return "";
        } else if (c == '\\') {
            if (p[1] == '\0') return "";
            // Class escapes, word boundaries and control escapes are not the character itself.
            literal = strchr("ACDPSWXacdlpsuwxbBfnrtv", p[1]) == nullptr;
            value = p[1];
            next = p + 2;
        } else if (c == '[') {
            next = skip_class(p);
            if (next == nullptr) return "";
        } else if (c == '*' || c == '+' || c == '?' || c == '{') {
            return "";
        } else if (c != '.' && c != '^' && c != '$') {
            literal = true;
            value = c;
        }
        if (*next == '*' || *next == '+' || *next == '?' || *next == '{') {
            literal = false;
            if (*next == '{') {
                next = strchr(next, '}');
                if (next == nullptr) return "";
            }
            ++next;
        }
        if (literal) {
            run.push_back(ascii_lower(value));
        } else {
            end_run();
        }
        p = next;
    }
    end_run();
    return best;
}

bool equal_folded(const char *text, const char *lower, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (ascii_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

// `base` with its "%s" replaced by `text`.
std::string fill_template(const char *base, const std::string &text) {
    std::string pattern(base);
    const size_t slot = pattern.find("%s");
    if (slot != std::string::npos) pattern.replace(slot, 2, text);
    return pattern;
}

bool add(hf_list **list, search_rex *rex) {
    if (rex == nullptr) return false;
    if (hf_append_list_entry(list, rex, sizeof *rex, false) < 0) {
        qvls_destroy_rex(rex);
        return false;
    }
    return true;
}

// The alternation of the result kinds, in the order given. Without joins the verdict word is
// looked for where the verdict begins. With them a kind may also be found in the joined verdicts
// (dstatus, sa_type), whose fields no value can hold, anywhere in the line; the line's own
// verdict is still looked for after ">: ", which occurs once also in a joined line.
std::string kinds_pattern(const hf_list *types, bool extended) {
    static constexpr struct {
        int32_t kind;
        const char *verdict;         // the verdict of the main-log line
        const char *joined_verdict;  // the same with joins
        const char *joined_others;   // other alternatives with joins, or NULL
    } kKinds[] = {
        {SEARCH_KIND_SPAM, "SPAM\\[[^\\]]+\\]", "SPAM\\[[^\\]]+\\]",
         "dstatus=<SPAM\\[[^\\]]+\\]>|sa_type=<SPAM\\[[^\\]]+\\]>"},
        {SEARCH_KIND_QUARANTINE, "QUARANTINE\\[[^\\]]+\\]", "QUARANTINE\\[[^\\]]+\\]",
         "dstatus=<QUARANTINE\\[[^\\]]+\\]>|sa_type=<QUARANTINE\\[[^\\]]+\\]>"},
        {SEARCH_KIND_HAM, "HAM", "HAM.*dstatus=<HAM>.*sa_type=<HAM>", nullptr},
        {SEARCH_KIND_EXEMPT, "EXEMPT\\[[^\\]]+\\]: mua=", "EXEMPT\\[[^\\]]+\\]: mua=",
         "dstatus=<EXEMPT\\[[^\\]]+\\]>"},
        {SEARCH_KIND_RATELIMIT, "RATELIMIT", "RATELIMIT", nullptr},
    };
    // Without joins the alternatives share the ">: " before them, and the pattern begins with a
    // literal, which the engine finds in a line without trying every place in between.
    std::string pattern(extended ? "(" : std::string(kVerdictStart) + "(");
    for (const hf_list *entry = types; entry != nullptr; entry = entry->next) {
        const auto kind = static_cast<int32_t>(reinterpret_cast<intptr_t>(entry->data));
        for (const auto &k : kKinds) {
            if (k.kind != kind) continue;
            if (entry != types) pattern.push_back('|');
            if (!extended) {
                pattern.append(k.verdict);
                continue;
            }
            pattern.append(kVerdictStart).append(k.joined_verdict);
            if (k.joined_others != nullptr) pattern.append("|").append(k.joined_others);
        }
    }
    pattern.push_back(')');
    return pattern;
}

}  // namespace

char *qvls_regex_escape(const char *value, const char *wildcard) {
    text_ptr copy(strdup(value != nullptr ? value : ""));
    if (copy == nullptr) {
        HF_LOG_ERROR("Out of memory copying regular expression argument value");
        return nullptr;
    }
    char *text = copy.release();
    if (!hf_simplify_whitespace(&text)) {
        free(text);
        HF_LOG_ERROR("Error unifying whitespace characters in regular expression argument value");
        return nullptr;
    }
    copy.reset(text);
    field_class field;
    const bool in_field = parse_field_class(wildcard, &field);
    std::string pattern;
    for (const char *p = copy.get(); *p != '\0'; ++p) {
        if (*p == '*') {
            if (!in_field) {
                pattern += wildcard != nullptr ? wildcard : kAnyText;
            } else if (append_field_run(pattern, field, p[1])) {
                ++p;
            }
        } else if (isspace(static_cast<unsigned char>(*p))) {
            pattern += "\\s+";
        } else {
            append_literal(pattern, *p);
        }
    }
    return strdup(pattern.c_str());
}

bool qvls_fold_text(const char *text, char **folded) {
    if (text == nullptr || folded == nullptr) return hf_utf_to_ascii(text, folded);
    // The full-width forms of the delimiters: EF BC 9C '<', EF BC 9E '>', EF BC BB '[', EF BC BD
    // ']'.
    auto delimiter_at = [](const char *p) {
        return p[0] == '\xEF' && p[1] == '\xBC' &&
               (p[2] == '\x9C' || p[2] == '\x9E' || p[2] == '\xBB' || p[2] == '\xBD');
    };
    const char *first = strstr(text, "\xEF\xBC");
    while (first != nullptr && !delimiter_at(first)) first = strstr(first + 1, "\xEF\xBC");
    if (first == nullptr) return hf_utf_to_ascii(text, folded);
    std::string plain(text, static_cast<size_t>(first - text));
    for (const char *p = first; *p != '\0';) {
        if (delimiter_at(p)) {
            plain.push_back('?');
            p += 3;
        } else {
            plain.push_back(*p++);
        }
    }
    return hf_utf_to_ascii(plain.c_str(), folded);
}

search_rex *qvls_create_rex(uint32_t mode, const char *base, const char *value,
                            const char *wildcard) {
    if (base == nullptr || *base == '\0') {
        HF_LOG_ERROR("Programmer Error: Empty or Null base regular expression argument");
        return nullptr;
    }
    if (value == nullptr) {
        HF_LOG_ERROR("Programmer Error: NULL pattern argument value");
        return nullptr;
    }
    // Folded first, escaped after: a folded full-width sign is then escaped like a typed one.
    char *folded_text = nullptr;
    if (!hf_utf_to_ascii(value, &folded_text)) return nullptr;
    text_ptr folded(folded_text);
    text_ptr safe;
    if (wildcard != nullptr) {
        safe.reset(qvls_regex_escape(folded.get(), wildcard));
        if (safe == nullptr) {
            HF_LOG_ERROR("Out of memory creating regular expression wildcard argument value");
            return nullptr;
        }
    } else {
        std::string escaped;
        for (const char *p = folded.get(); *p != '\0'; ++p) append_literal(escaped, *p);
        safe.reset(strdup(escaped.c_str()));
        if (safe == nullptr) {
            HF_LOG_ERROR("Out of memory generating regular expression safe argument value");
            return nullptr;
        }
    }
    const std::string pattern = fill_template(base, safe.get());
    auto *rex = static_cast<search_rex *>(calloc(1, sizeof(search_rex)));
    if (rex == nullptr) {
        HF_LOG_ERROR("Out of memory allocating regular expression wrapper");
        return nullptr;
    }
    rex->rex = trex_compile_ex(pattern.c_str(), 0);
    if (rex->rex == nullptr) {
        HF_LOG_ERROR("Failed to compile regular expression");
        free(rex);
        return nullptr;
    }
    // Without it, lines are only slower to refuse.
    const std::string literal = required_literal(pattern.c_str());
    if (!literal.empty()) rex->literal = qvls_make_literal(literal.data(), literal.size());
    rex->mode = mode;
    return rex;
}

void qvls_destroy_rex(void *data) {
    auto *rex = static_cast<search_rex *>(data);
    if (rex == nullptr) return;
    trex_destroy(rex->rex);
    qvls_free_literal(rex->literal);
    free(rex);
}

bool qvls_rex_may_match(const search_rex *rex, const char *text, size_t length) {
    if (rex == nullptr || text == nullptr) return false;
    return rex->literal == nullptr || qvls_find_literal(rex->literal, text, length) != nullptr;
}

qvls_literal *qvls_make_literal(const char *text, size_t length) {
    auto *literal = static_cast<qvls_literal *>(calloc(1, sizeof(qvls_literal)));
    if (literal == nullptr) return nullptr;
    literal->lower = static_cast<char *>(malloc(length + 1));
    if (literal->lower == nullptr) {
        free(literal);
        return nullptr;
    }
    for (size_t i = 0; i < length; ++i) literal->lower[i] = ascii_lower(text[i]);
    literal->lower[length] = '\0';
    literal->length = length;
    // How far the window may move when its last byte is a given byte.
    const size_t most = length < 255 ? length : 255;
    for (unsigned char &shift : literal->shift) shift = static_cast<unsigned char>(most);
    for (size_t i = length > most ? length - most : 0; i + 1 < length; ++i) {
        const auto distance = static_cast<unsigned char>(length - 1 - i);
        const auto c = static_cast<unsigned char>(literal->lower[i]);
        literal->shift[c] = distance;
        if (c >= 'a' && c <= 'z') literal->shift[c - 32] = distance;
    }
    return literal;
}

void qvls_free_literal(qvls_literal *literal) {
    if (literal == nullptr) return;
    free(literal->lower);
    free(literal);
}

const char *qvls_find_literal(const qvls_literal *literal, const char *text, size_t length) {
    const size_t m = literal->length;
    if (m == 0) return text;
    const char last = literal->lower[m - 1];
    for (size_t pos = 0; pos + m <= length;) {
        const char c = text[pos + m - 1];
        if (ascii_lower(c) == last && equal_folded(text + pos, literal->lower, m)) {
            return text + pos;
        }
        pos += literal->shift[static_cast<unsigned char>(c)];
    }
    return nullptr;
}

bool qvls_match_rex(search_rex *rex, const char *text) {
    if (rex == nullptr || text == nullptr) return false;
    return qvls_rex_may_match(rex, text, strlen(text)) && trex_match(rex->rex, text);
}

hf_list *options_to_regexes(search_options *options, uint8_t *error) {
    if (options == nullptr || error == nullptr) {
        HF_LOG_ERROR("Programmer error: NULL options argument");
        return nullptr;
    }
    hf_list *list = nullptr;
    auto fail = [&]() -> hf_list * {
        *error = 1;
        hf_destroy_list(&list, qvls_destroy_rex);
        return nullptr;
    };
    if (options->session_uuid != nullptr) {
        if (!add(&list, qvls_create_rex(SEARCH_REX_MAIN, "suuid=<%s>", options->session_uuid,
                                        nullptr))) {
            return fail();
        }
        return list;
    }
    if (options->transaction_uuid != nullptr) {
        if (!add(&list, qvls_create_rex(SEARCH_REX_MAIN, "\\btuuid=<%s>",
                                        options->transaction_uuid, nullptr))) {
            return fail();
        }
        return list;
    }
    struct filter {
        const char *value;
        const char *base;
        const char *wildcard;
        uint32_t mode;
    };
    const char *mua = options->mua == 1 ? "yes" : options->mua == 2 ? "no" : nullptr;
    const std::string ip =
        options->ip != nullptr ? std::string(options->ip) + kIpValueEnd : std::string();
    const filter main_filters[] = {
        {options->helo, "helo=<%s>", kAngleField, SEARCH_REX_MAIN},
        {options->sender, "from=<%s>,rcpt=", kAnyText, SEARCH_REX_MAIN},
        {options->recipient, "rcpt=<%s>", kAnyText, SEARCH_REX_MAIN},
        {options->auth_user, kAuthUserTemplate, kBracketField, SEARCH_REX_MAIN},
        {mua, kMuaTemplate, nullptr, SEARCH_REX_MAIN},
        {options->ip != nullptr ? ip.c_str() : nullptr, kIpTemplate, kBracketField,
         SEARCH_REX_MAIN},
        {options->port, "port=<%s>", nullptr, SEARCH_REX_MAIN},
        {options->rdns, kReverseNameTemplate, kReverseNameField, SEARCH_REX_MAIN},
        {options->bounce != 0 ? "" : nullptr, "from=<%s>", nullptr, SEARCH_REX_MAIN},
    };
    for (const filter &f : main_filters) {
        if (f.value == nullptr) continue;
        if (!add(&list, qvls_create_rex(f.mode, f.base, f.value, f.wildcard))) return fail();
    }
    if (options->types != nullptr) {
        const std::string alternation = kinds_pattern(options->types, options->extended != 0);
        const uint32_t mode = options->extended != 0 ? SEARCH_REX_RESULT : SEARCH_REX_MAIN;
        if (!add(&list, qvls_create_rex(mode, alternation.c_str(), "", nullptr))) return fail();
    }
    const bool main_fields = list != nullptr;
    const filter late_filters[] = {
        {options->country, kCountryTemplate, nullptr, SEARCH_REX_MAIN},
        {options->subject, "subjecthdr=<%s>,fromhdr=", kAnyText, SEARCH_REX_DATA},
        {options->header_from, "fromhdr=<%s>", kAnyText, SEARCH_REX_DATA},
    };
    for (const filter &f : late_filters) {
        if (f.value == nullptr) continue;
        if (!add(&list, qvls_create_rex(f.mode, f.base, f.value, f.wildcard))) return fail();
    }
    if ((options->subject != nullptr || options->header_from != nullptr) && !main_fields &&
        options->country == nullptr) {
        options->search_mode = 1;
    }
    return list;
}
