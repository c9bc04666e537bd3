/*
 * Decides whether a blocked AUTH user is worth a mail to the administrator and sends it. A request
 * passes the name check, the on/off setting and the published rate database before the tracker map
 * is asked when the user was last reported. The map is shared by all functions here without a
 * lock, so they belong on one thread.
 */
#include "daemon/quorvane-rlnotify.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/quorvane-rlentry.h"
#include "daemon/quorvane-rlfuncs.h"
#include "engine/quorvane-file.h"
#include "library/hf_clibs.h"
#include "library/hf_hashmap.h"
#include "library/hf_mailer.h"
#include "library/hf_root.h"
#include "common/qv_mailer.h"

namespace {

hf_hashmap *tracker = nullptr;

struct mailer_owner {
    void operator()(hf_mailer *mailer) const { hf_mailer_destroy(mailer); }
};

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

}  // namespace

bool __init_outbound_notification_tracker() {
    if (tracker != nullptr) return true;
    tracker = hf_map_create(0, 0);
    if (tracker == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return false;
    }
    return true;
}

void destroy_outbound_notification_tracker() {
    hf_map_destroy(tracker);
    tracker = nullptr;
}

bool remove_outbound_rl_notification_tracker(const char *user) {
    if (empty(user)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // A missing map is not created just to remove from it; with nothing tracked, the user is
    // already forgotten.
    if (tracker != nullptr) hf_map_remove(tracker, user);
    return true;
}

bool send_outbound_ratelimit_notification(const char *user) {
    if (empty(user)) return false;
    if (strpbrk(user, "\r\n") != nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const std::string control = hf_root_path(RL_CONTROL_DIR);
    if (hf_file_to_int(control.c_str(), "ra_block_notify") == 0) return true;
    if (!__init_outbound_notification_tracker()) return false;
    const long limit = load_control_int(control.c_str(), "ra_count_limit");
    const long timeout = load_control_int(control.c_str(), "ra_block_timeout");
    if (!is_rate_limited(RL_OUTBOUND, user, limit, timeout)) {
        // Forgetting a user who is no longer limited lets the next block be mailed at once, even
        // inside the old period.
        hf_map_remove(tracker, user);
        return true;
    }
    const int64_t now = ratelimit_now();
    int64_t notified = 0;
    const bool known = hf_map_fetch_int64(tracker, user, &notified);
    // A mail sent while the clock ran ahead counts as sent now.
    if (known && rl_not_after_now(notified, now) != notified) {
        notified = now;
        // The corrected time is stored, so the period runs on from this moment instead of starting
        // again at every call.
        if (!hf_map_update_int64(tracker, user, now)) return false;
    }
    // With a timeout of 3600 and a mail at 1000, calls up to 4599 stay quiet and a call at 4600
    // mails again.
    if (known && notified + timeout > now) return true;
    // The time is recorded before the mail is composed: if the map cannot hold it, no mail goes
    // out, since repeated requests could not be held back afterwards.
    if (known ? !hf_map_update_int64(tracker, user, now) : !hf_map_store_int64(tracker, user, now)) {
        return false;
    }
    std::unique_ptr<hf_mailer, mailer_owner> mailer(hf_mailer_create_default());
    const std::string minutes = std::to_string(timeout / 60);
    return mailer != nullptr &&
           qv_mailer_set_template_file(mailer.get(), "outbound_ratelimit_notification") &&
           hf_mailer_add_bind_data(mailer.get(), "{{AUTHUSER}}", user, true) &&
           hf_mailer_add_bind_data(mailer.get(), "{{BLOCK_PERIOD}}", minutes.c_str(), true) &&
           qv_mailer_send_to_admin(mailer.get());
}
