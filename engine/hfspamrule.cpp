/*
 * Holds the hook table and the rule list as process-wide globals, makes the rule descriptors and
 * turns a fired rule into the text of its SMTP rejection. create_rule_list walks the constant
 * table from top to bottom, has new_rule copy each row to the heap and links the copies in that
 * order; it returns the list without touching the global rule_list, so the caller has to store it.
 * build_rejection_notice chooses between the provider's text and the rule's own message, sends
 * either through the same placeholder expansion and returns a heap copy. Descriptors and notices
 * are malloc memory, so they end in free, directly or through destroy_rule.
 */
#include "engine/hfspamrule.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/rule_attachment_extensions_blacklist.h"
#include "engine/rule_block_all_mail.h"
#include "engine/rule_block_ip_in_addr.h"
#include "engine/rule_block_mail_from_self.h"
#include "engine/rule_block_nonauth_ipv6.h"
#include "engine/rule_check_confirmed_dyna.h"
#include "engine/rule_check_connection_confirmed_dyna.h"
#include "engine/rule_check_connection_tarn_noptr.h"
#include "engine/rule_check_connection_tarn_null.h"
#include "engine/rule_check_dynamic_reverse_dns.h"
#include "engine/rule_check_dynamic_reverse_dns_default.h"
#include "engine/rule_check_ip_reverse_dns.h"
#include "engine/rule_check_reverse_dns_list.h"
#include "engine/rule_country_blacklist.h"
#include "engine/rule_fake_bounce_multi_rcpts.h"
#include "engine/rule_fake_bounce_undisclosed_rcpts.h"
#include "engine/rule_from_blacklist.h"
#include "engine/rule_from_header_blacklist.h"
#include "engine/rule_from_whitelist.h"
#include "engine/rule_helo_blacklist.h"
#include "engine/rule_helo_whitelist.h"
#include "engine/rule_hostname_blacklist.h"
#include "engine/rule_ip_blacklist.h"
#include "engine/rule_ip_whitelist.h"
#include "engine/rule_known_sender_forgery.h"
#include "engine/rule_local_require_auth.h"
#include "engine/rule_mail_from_strict_addr_parse.h"
#include "engine/rule_require_full_addr.h"
#include "engine/rule_require_helo.h"
#include "engine/rule_require_local_sender_domain.h"
#include "engine/rule_resolve_helo_domain.h"
#include "engine/rule_rfc_mail_from.h"
#include "engine/rule_subject_header_blacklist.h"
#include "engine/rule_to_whitelist.h"
#include "engine/rule_valid_from_domain.h"
#include "engine/rule_valid_helo_domain.h"
#include "engine/rule_valid_ptr.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"

// The variable has the same name as its type and hides it, so the type has to be written with the
// keyword struct wherever both are visible.
struct rule_hook_table rule_hook_table = {};
hf_list *rule_list = nullptr;

// Twenty of these parameters share the type rule_hook, so the compiler accepts two swapped
// arguments without a word; the position in the call is all that ties a hook to its slot.
void set_rule_hooks(uint8_t dns_option, rule_hook dynaregex, rule_hook spamregex,
                    rule_hook confirmedregex, rule_hook fromwhitelist, rule_hook fromblacklist,
                    rule_hook headerfromblacklist, rule_hook helowhitelist, rule_hook heloblacklist,
                    rule_hook hostnameblacklist, rule_hook ipwhitelist, rule_hook ipblacklist,
                    rule_hook countryblacklist, rule_hook towhitelist, rule_hook ipauthwhitelist,
                    rule_hook userauthwhitelist, rule_hook attachmentblacklist,
                    rule_hook authamazon, rule_hook authazure, rule_hook authgoogle,
                    rule_hook authtarn, recipient_log_hook recipient_log,
                    rejection_text_provider provider) {
    // The whole table is assigned at once, so a second call leaves nothing of the first: a null
    // argument empties a slot that was filled before. Designated initialisers must follow the
    // order of the members, so a new slot goes in the same place in the struct and here.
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

// The descriptor owns copies of both strings, so the caller's may be constants or go away. A null
// eval is accepted, since some rules are tested outside the rule runners; a runner has to check
// for it before calling.
spam_rule *new_rule(const char *name, rule_eval eval, uint8_t allow_mua, uint8_t allow_ndr,
                    uint8_t allow_localhost, uint8_t allow_ipv6, const char *message) {
    // An empty text is refused like an absent one: the name is the key in rule lists, and the
    // message is the fallback text of the notice.
    if (name == nullptr || *name == '\0' || message == nullptr || *message == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // The zeroed record is what lets destroy_rule be called on a half-built descriptor, because a
    // string not yet made is a null pointer.
    auto *rule = static_cast<spam_rule *>(calloc(1, sizeof(spam_rule)));
    if (rule == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    rule->name = strdup(name);
    rule->message = strdup(message);
    // Both copies are tried before either is tested; when just one failed, destroy_rule frees the
    // other, and free ignores the null one.
    if (rule->name == nullptr || rule->message == nullptr) {
        destroy_rule(rule);
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    // The flags are stored as given. The check runners only compare them with 0, so any other
    // value admits that kind of client.
    rule->eval = eval;
    rule->allow_mua = allow_mua;
    rule->allow_ndr = allow_ndr;
    rule->allow_localhost = allow_localhost;
    rule->allow_ipv6 = allow_ipv6;
    return rule;
}

// Releases the descriptor only. A list entry that still points to it is left dangling, so the
// entry must go or be reset along with it.
void destroy_rule(spam_rule *rule) {
    if (rule == nullptr) return;
    free(rule->name);
    free(rule->message);
    free(rule);
}

// Only a result of 0 is conclusive: -1 for an absent side cannot be told from a name that sorts
// before the text.
int rule_name_compare(const spam_rule *rule, const char *text) {
    if (rule == nullptr || rule->name == nullptr || text == nullptr) return -1;
    return strcmp(rule->name, text);
}

namespace {

constexpr std::string_view kUnknown = "unknown";

// The value a placeholder stands for; false when the placeholder is to stay as written.
bool placeholder_value(std::string_view placeholder, const smtp_state *state,
                       std::string_view *value) {
    // Only a null field becomes "unknown"; an empty one is inserted as an empty string, so
    // "[%HELO%]" then reads "[]".
    auto or_unknown = [](const char *field) {
        return field != nullptr ? std::string_view(field) : kUnknown;
    };
    // The views handed out point into the state's own strings, so they have to be used before the
    // state changes. The last branch takes whatever was not matched above it: a placeholder added
    // to kPlaceholders without a branch here would yield the recipient.
    if (placeholder == "%IP%") {
        if (state->ip_addr == nullptr) return false;
        *value = state->ip_addr;
    } else if (placeholder == "%RDNS%") {
        // Without a resolved reverse name the first PTR name stands in; if that is null too, the
        // result is "unknown".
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
    // Matching is by exact case, so "%ip%" stays as written. The order of the entries has no
    // effect, because none is the beginning of another.
    static constexpr std::string_view kPlaceholders[] = {"%IP%",   "%RDNS%", "%HELO%",
                                                         "%FROM%", "%RCPT%", "%TO%"};
    std::string out;
    // The extra 64 bytes are only room for inserted values, to spare reallocations; longer values
    // still fit, as the string grows.
    out.reserve(text.size() + 64);
    size_t pos = 0;
    // With "HELO argument [%HELO%] is malformed." and the HELO "mx", the first percent sign is at
    // 15: the 15 characters before it are copied, "mx" is appended, pos becomes 21, and no further
    // percent sign is found. The tail "] is malformed." is added after the loop.
    while (pos < text.size()) {
        const size_t percent = text.find('%', pos);
        if (percent == std::string_view::npos) break;
        out.append(text, pos, percent - pos);
        pos = percent;
        std::string_view value;
        bool replaced = false;
        for (std::string_view placeholder : kPlaceholders) {
            // substr shortens itself at the end of the text, so a cut-off "%FR" there compares
            // unequal and is not read past the end.
            if (text.substr(pos, placeholder.size()) == placeholder &&
                placeholder_value(placeholder, state, &value)) {
                out.append(value);
                pos += placeholder.size();
                replaced = true;
                break;
            }
        }
        // A percent sign that starts no placeholder is copied alone, and the search resumes one
        // character on. In "50%%IP%" the first sign is kept and the second still begins a
        // placeholder. This step also guarantees that the loop advances.
        if (!replaced) out.push_back(text[pos++]);
    }
    // Adds what follows the last percent sign handled; a text without one arrives here whole, with
    // pos still 0.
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
    // The provider's string is taken over here and freed on return, so a provider must hand out
    // malloc memory and not a constant.
    hf_unique_malloc<char> custom(provider != nullptr ? provider(rule->name, state) : nullptr);
    // Custom text goes through the same expansion as the built-in message. Only null selects the
    // built-in one: an empty custom text gives an empty notice, not a NULL result.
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

// ---------------------------------------------------------------------------------------------
// The registry

namespace {

// The link that follows a default message: the rule's page among the best practices.
#define QV_SEE(page) \
    " See http://" QV_BEST_PRACTICES_SITE "/best-practices/" page "/ for more information."

// Shared by the two block list rows and the two check_connection_tarn rows. The link is joined to
// the text by the compiler, so the argument of QV_SEE has to be a string literal.
constexpr const char kAbusive[] = "Server IP %IP% listed as abusive." QV_SEE("ip-reputation");
constexpr const char kInvalidRdns[] =
    "Your server IP address [%IP%] does not have a valid reverse DNS entry [%RDNS%]."
    QV_SEE("check_dynamic_reverse_dns");
constexpr const char kBlacklisted[] =
    "Your email is rejected -- you are on the recipient's blacklist."
    QV_SEE("empowering-your-users");

// The four flags are positional and all of one type, in the same order as the parameters of
// new_rule. The row of valid_helo_domain has 0, 0, 0, 1: it is passed over for authenticated
// sessions, bounces and localhost, and runs for IPv6 clients.
struct registry_row {
    const char *name;
    rule_eval eval;
    uint8_t allow_mua;
    uint8_t allow_ndr;
    uint8_t allow_localhost;
    uint8_t allow_ipv6;
    const char *message;
};

// Every rule the engine knows, in registration order, which is also the order in which the
// recipient checks run the enabled ones.
constexpr registry_row kRegistry[] = {
    {"inbound", nullptr, 1, 1, 0, 0, "Server %IP% has sent too much mail. Try again later."},
    {"outbound", nullptr, 1, 1, 1, 1, "You have sent too much mail. Try again later."},
    {"to_whitelist", rule_to_whitelist, 1, 1, 1, 1, "whitelist"},
    {"from_whitelist", rule_from_whitelist, 1, 0, 1, 1, "whitelisted"},
    {"ip_whitelist", rule_ip_whitelist, 1, 1, 1, 1, "whitelisted"},
    {"block_lists", nullptr, 0, 1, 0, 0, kAbusive},
    {"block_rbl_lists", nullptr, 0, 1, 0, 0, kAbusive},
    {"block_all_mail", rule_block_all_mail, 1, 0, 0, 1,
     "Recipient %RCPT% only accepts white listed emails." QV_SEE("empowering-your-users")},
    {"block_ip_in_addr", rule_block_ip_in_addr, 1, 1, 1, 1,
     "The system does not allow messages that use IP addresses instead of domain names."
     QV_SEE("block-ip-in-address")},
    {"require_helo", rule_require_helo, 1, 1, 1, 1,
     "Missing HELO." QV_SEE("require-helo-identifier")},
    {"valid_helo_domain", rule_valid_helo_domain, 0, 0, 0, 1,
     "HELO argument [%HELO%] is malformed." QV_SEE("valid-helo-identifier")},
    {"block_mail_from_self", rule_block_mail_from_self, 1, 0, 0, 1,
     "Recipient %RCPT% does not allow messages that appear to come from themselves (possible "
     "forgery)." QV_SEE("block-email-from-self")},
    {"require_full_addr", rule_require_full_addr, 1, 1, 0, 1,
     "Incomplete email address [%FROM%] [%RCPT%]." QV_SEE("require-full-email-address")},
    {"mail_from_strict_addr_parse", rule_mail_from_strict_addr_parse, 1, 1, 0, 1,
     "Bad or malformed FROM address [%FROM%]." QV_SEE("strict-address-parsing")},
    {"rfc_mail_from", rule_rfc_mail_from, 1, 0, 0, 1,
     "Email address [%FROM%] fails to meet RFC 2821 requirements." QV_SEE("rfc-mail-from")},
    {"valid_ptr", rule_valid_ptr, 0, 0, 0, 0,
     "Server %IP% has an invalid PTR record." QV_SEE("reverse-dns-naming-conventions-valid-ptr")},
    {"check_ip_reverse_dns", rule_check_ip_reverse_dns, 0, 1, 0, 0,
     "Your server IP address [%IP%] is missing a reverse DNS entry."
     QV_SEE("check-ip-reverse-dns")},
    {"check_dynamic_reverse_dns_default", rule_check_dynamic_reverse_dns_default, 0, 1, 0, 0,
     kInvalidRdns},
    {"check_dynamic_reverse_dns", rule_check_dynamic_reverse_dns, 0, 1, 0, 0, kInvalidRdns},
    {"check_reverse_dns_list", rule_check_reverse_dns_list, 0, 1, 0, 0,
     "Your server hostname [%RDNS%] for IP [%IP%] matches a pattern which was abusive in the past."
     QV_SEE("check_reverse_dns_list")},
    {"check_confirmed_dyna", rule_check_confirmed_dyna, 0, 1, 0, 0, kInvalidRdns},
    {"ip_blacklist", rule_ip_blacklist, 1, 1, 0, 1, kBlacklisted},
    {"hostname_blacklist", rule_hostname_blacklist, 1, 1, 0, 1, kBlacklisted},
    {"from_blacklist", rule_from_blacklist, 1, 0, 0, 1, kBlacklisted},
    {"helo_blacklist", rule_helo_blacklist, 1, 1, 0, 1, kBlacklisted},
    {"country_blacklist", rule_country_blacklist, 0, 1, 0, 0,
     "Your country has been blacklisted." QV_SEE("empowering-your-users")},
    {"helo_whitelist", rule_helo_whitelist, 1, 1, 0, 1, "whitelisted"},
    {"resolve_helo_domain", rule_resolve_helo_domain, 0, 0, 0, 1,
     "HELO argument [%HELO%] is missing a DNS entry." QV_SEE("resolve-helo-identifier")},
    {"valid_from_domain", rule_valid_from_domain, 1, 0, 0, 1,
     "Mail from domain [%FROM%] is missing A or MX DNS record." QV_SEE("valid_from_address")},
    {"known_sender_forgery", rule_known_sender_forgery, 1, 0, 0, 0,
     "Mail from domain does not match with valid sender source." QV_SEE("known_sender_forgery")},
    {"local_require_auth", rule_local_require_auth, 0, 0, 0, 1,
     "Please check your email settings for SMTP Authentication or contact your email service "
     "provider for assistance."},
    {"require_local_sender_domain", rule_require_local_sender_domain, 1, 0, 0, 1,
     "You are not allowed to send through this server from the specified email address "
     "[%FROM%]"},
    {"block_nonauth_ipv6", rule_block_nonauth_ipv6, 0, 0, 0, 1,
     "This server only accepts deliveries from IPv6 clients when they use SMTP authentication."
     QV_SEE("block-nonauth-ipv6")},
    {"check_connection_confirmed_dyna", rule_check_connection_confirmed_dyna, 0, 1, 0, 0,
     kInvalidRdns},
    {"check_connection_tarn_null", rule_check_connection_tarn_null, 0, 1, 0, 0, kAbusive},
    {"check_connection_tarn_noptr", rule_check_connection_tarn_noptr, 0, 1, 0, 0, kAbusive},
    {"subject_header_blacklist", rule_subject_header_blacklist, 0, 1, 0, 1, kBlacklisted},
    {"attachment_extensions_blacklist", rule_attachment_extensions_blacklist, 0, 1, 0, 1,
     kBlacklisted},
    {"from_header_blacklist", rule_from_header_blacklist, 0, 1, 0, 1, kBlacklisted},
    {"fake_bounce_multi_rcpts", rule_fake_bounce_multi_rcpts, 0, 1, 0, 1,
     "Message does not appear to be a valid bounce, too many recipients."},
    {"fake_bounce_undisclosed_rcpts", rule_fake_bounce_undisclosed_rcpts, 0, 1, 0, 1,
     "Message does not appear to be a valid bounce, as it is sent to undisclosed recipients."},
};

#undef QV_SEE

}  // namespace

hf_list *create_rule_list() {
    hf_list *rules = nullptr;
    // Points at the link the next entry is to be hung on, at first the head itself; that keeps the
    // table's order and needs no special case for the first entry.
    hf_list **tail = &rules;
    for (const registry_row &row : kRegistry) {
        spam_rule *rule = new_rule(row.name, row.eval, row.allow_mua, row.allow_ndr,
                                   row.allow_localhost, row.allow_ipv6, row.message);
        if (rule == nullptr) continue;
        // The entry takes the descriptor itself, not a copy, so it must not be destroyed after
        // success; after a failure nobody else holds it and it is freed here.
        if (hf_append_list_entry(tail, rule, sizeof *rule, false) < 0) {
            destroy_rule(rule);
            continue;
        }
        // Runs only after a successful append, when *tail is the new entry. A skipped row leaves
        // tail where it was, so the following row takes that place.
        tail = &(*tail)->next;
    }
    return rules;
}
