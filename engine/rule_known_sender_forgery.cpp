/*
 * Checks the client address against the networks allowed for the sender's domain. Cheap checks on
 * sender, address and definitions file come first, then the domain is parsed and compared through
 * the cached definitions.
 */
#include "engine/rule_known_sender_forgery.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/qv_file_cache.h"
#include "engine/rule_support.h"
#include "known_sender_forgery/known_sender_forgery_funcs.h"
#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_rfc.h"
#include "library/hf_root.h"

bool rule_known_sender_forgery(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (rule_is_bounce_sender(state->mail_from)) {
        HF_LOG_DEBUG("MAIL FROM is empty or NULL-nothing to check");
        return false;
    }
    if (!rule_has_text(state->ip_addr) || hf_is_ip(state->ip_addr) == 0) {
        HF_LOG_DEBUG("session ip address is unknown or not an IP");
        return false;
    }
    const std::string path = hf_root_path(KSF_DEFINITIONS_FILE);
    if (!qv_cache_regular_file(path)) {
        HF_LOG_DEBUG("valid_domain_ips files not set or missing");
        return false;
    }
    // The parsed domain is owned here and released with free on each return path.
    const std::unique_ptr<char, decltype(&free)> domain(
        ksf_parse_mail_from_domain(state->mail_from), &free);
    if (domain == nullptr || *domain == '\0') return false;
    // Declared outside the lambda so that whatever the cache stores in it lives until the function
    // returns, after the check has finished with the definitions.
    std::shared_ptr<void> holder;
    const auto definitions = [&holder](const char *file) {
        return qv_cache_forgery_definitions(file, &holder);
    };
    // Only a result of 0 is a hit; any other value lets the sender pass.
    if (ksf_check_domain_to_ip_restriction_from(state->ip_addr, domain.get(), path.c_str(),
                                                definitions) == 0) {
        HF_LOG_DEBUG("IP address [%s] may not send for domain [%s]", state->ip_addr, domain.get());
        return true;
    }
    return false;
}
