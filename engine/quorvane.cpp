/*
 * Reads the on/off switch and ties the hook table and the rule registry into one start-up step,
 * with a matching teardown that start-up itself also uses.
 */
#include "engine/quorvane.h"

#include "engine/hfspamrule.h"
#include "engine/quorvane-file.h"
#include "engine/quorvane-log.h"
#include "engine/quorvane-spam-hooks.h"
#include "library/hf_clibs.h"
#include "library/hf_list.h"
#include "library/hf_root.h"

namespace {

// Adapts destroy_rule to the untyped callback hf_destroy_list takes; the cast is valid only while
// every list entry is a spam_rule.
void free_rule(void *rule) { destroy_rule(static_cast<spam_rule *>(rule)); }

}  // namespace

bool quorvane_enabled() {
    return hf_file_to_int(hf_root_path("/etc/quorvane/control/").c_str(), "enabled") == 1;
}

void quorvane_install_hooks() {
    // Hooks are matched to slots by position, so each nullptr must hold its place.
    set_rule_hooks(1, dynaregex_hook, spamregex_hook, confirmedregex_hook, fromwhitelist_hook,
                   fromblacklist_hook, headerfromblacklist_hook, nullptr, heloblacklist_hook,
                   hostnameblacklist_hook, ipwhitelist_hook, ipblacklist_hook,
                   countryblacklist_hook, towhitelist_hook, ipauthwhitelist_hook,
                   userauthwhitelist_hook, attachmentblacklist_hook, authamazon_hook,
                   authazure_hook, authgoogle_hook, authtarn_hook, log_recipient_message,
                   nullptr);
}

bool quorvane_init() {
    quorvane_install_hooks();
    // Releases any registry from an earlier call before the pointer is overwritten, which would
    // otherwise leak it.
    quorvane_destroy_rules();
    rule_list = create_rule_list();
    // On this failure the hooks installed above stay in place.
    if (rule_list == nullptr) {
        HF_LOG_ERROR("no rules loaded.. engine cannot be initialized");
        return false;
    }
    return true;
}

void quorvane_destroy_rules() { hf_destroy_list(&rule_list, free_rule); }
