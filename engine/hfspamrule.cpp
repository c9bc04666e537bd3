#include "engine/hfspamrule.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"

struct rule_hook_table rule_hook_table = {};
hf_list *rule_list = nullptr;

void set_rule_hooks(uint8_t dns_option, rule_hook dynaregex, rule_hook spamregex,
                    rule_hook confirmedregex, rule_hook fromwhitelist, rule_hook fromblacklist,
                    rule_hook headerfromblacklist, rule_hook helowhitelist, rule_hook heloblacklist,
                    rule_hook hostnameblacklist, rule_hook ipwhitelist, rule_hook ipblacklist,
                    rule_hook countryblacklist, rule_hook towhitelist, rule_hook ipauthwhitelist,
                    rule_hook userauthwhitelist, rule_hook attachmentblacklist,
                    rule_hook authamazon, rule_hook authazure, rule_hook authgoogle,
                    rule_hook authtarn, recipient_log_hook recipient_log,
                    rejection_text_provider provider) {
    rule_hook_table = {
        .dns_option = dns_option,
        .dynaregex_hook = dynaregex,
        .spamregex_hook = spamregex,
        .confirmedregex_hook = confirmedregex,
        .fromwhitelist_hook = fromwhitelist,
        .fromblacklist_hook = fromblacklist,
        .headerfromblacklist_hook = headerfromblacklist,
        .helowhitelist_hook = helowhitelist,
        .heloblacklist_hook = heloblacklist,
        .hostnameblacklist_hook = hostnameblacklist,
        .ipwhitelist_hook = ipwhitelist,
        .ipblacklist_hook = ipblacklist,
        .countryblacklist_hook = countryblacklist,
        .towhitelist_hook = towhitelist,
        .ipauthwhitelist_hook = ipauthwhitelist,
        .userauthwhitelist_hook = userauthwhitelist,
        .attachmentblacklist_hook = attachmentblacklist,
        .authamazon_hook = authamazon,
        .authazure_hook = authazure,
        .authgoogle_hook = authgoogle,
        .authtarn_hook = authtarn,
        .recipient_log_hook = recipient_log,
        .rejection_text_provider = provider,
    };
}

spam_rule *new_rule(const char *name, rule_eval eval, uint8_t allow_mua, uint8_t allow_ndr,
                    uint8_t allow_localhost, uint8_t allow_ipv6, const char *message) {
    if (name == nullptr || *name == '\0' || message == nullptr || *message == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    auto *rule = static_cast<spam_rule *>(calloc(1, sizeof(spam_rule)));
    if (rule == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    rule->name = strdup(name);
    rule->message = strdup(message);
    if (rule->name == nullptr || rule->message == nullptr) {
        destroy_rule(rule);
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    rule->eval = eval;
    rule->allow_mua = allow_mua;
    rule->allow_ndr = allow_ndr;
    rule->allow_localhost = allow_localhost;
    rule->allow_ipv6 = allow_ipv6;
    return rule;
}

void destroy_rule(spam_rule *rule) {
    if (rule == nullptr) return;
    free(rule->name);
    free(rule->message);
    free(rule);
}

int rule_name_compare(const spam_rule *rule, const char *text) {
    if (rule == nullptr || rule->name == nullptr || text == nullptr) return -1;
    return strcmp(rule->name, text);
}

namespace {

constexpr std::string_view kUnknown = "unknown";

// The value a placeholder stands for; false when the placeholder is to stay as written.
bool placeholder_value(std::string_view placeholder, const smtp_state *state,
                       std::string_view *value) {
    auto or_unknown = [](const char *field) {
        return field != nullptr ? std::string_view(field) : kUnknown;
    };
    if (placeholder == "%IP%") {
        if (state->ip_addr == nullptr) return false;
        *value = state->ip_addr;
    } else if (placeholder == "%RDNS%") {
        const char *name = state->rdns;
        if (name == nullptr && state->ptr_list != nullptr) name = state->ptr_list[0];
        *value = or_unknown(name);
    } else if (placeholder == "%HELO%") {
        *value = or_unknown(state->helo);
    } else if (placeholder == "%FROM%") {
        *value = or_unknown(state->mail_from);
    } else {  // %RCPT% and %TO%
        *value = or_unknown(state->rcpt_to);
    }
    return true;
}

// Replaces the placeholders in one pass from left to right: inserted text is never searched.
std::string expand_placeholders(std::string_view text, const smtp_state *state) {
    static constexpr std::string_view kPlaceholders[] = {"%IP%",   "%RDNS%", "%HELO%",
                                                         "%FROM%", "%RCPT%", "%TO%"};
    std::string out;
    out.reserve(text.size() + 64);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t percent = text.find('%', pos);
        if (percent == std::string_view::npos) break;
        out.append(text, pos, percent - pos);
        pos = percent;
        std::string_view value;
        bool replaced = false;
        for (std::string_view placeholder : kPlaceholders) {
            if (text.substr(pos, placeholder.size()) == placeholder &&
                placeholder_value(placeholder, state, &value)) {
                out.append(value);
                pos += placeholder.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(text[pos++]);
    }
    if (pos < text.size()) out.append(text, pos);
    return out;
}

}  // namespace

char *build_rejection_notice(const spam_rule *rule, const smtp_state *state,
                             rejection_text_provider provider) {
    if (rule == nullptr || rule->message == nullptr || state == nullptr || rule->name == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    hf_unique_malloc<char> custom(provider != nullptr ? provider(rule->name, state) : nullptr);
    const std::string replaced =
        expand_placeholders(custom != nullptr ? custom.get() : rule->message, state);
    HF_LOG_DEBUG("after replacement macros: rejection is: [%s]", replaced.c_str());
    char *notice = strdup(replaced.c_str());
    if (notice == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    HF_LOG_DEBUG("full notice: [%s]", notice);
    return notice;
}
