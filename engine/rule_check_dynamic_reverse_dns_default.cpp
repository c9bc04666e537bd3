/*
 * Runs the PTR prologue first, then compiles one built-in pattern per call and tests the client's
 * names against it, with no hook slot involved.
 */
#include "engine/rule_check_dynamic_reverse_dns_default.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/rule_client.h"
#include "library/hf_clibs.h"
#include "library/tiny_rex.h"

namespace {

constexpr const char kDynamicAddress[] =
    "[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}";

struct trex_deleter {
    void operator()(TRex *exp) const { trex_destroy(exp); }
};

}  // namespace

bool rule_check_dynamic_reverse_dns_default(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!qv_ptr_prologue(RULE_SITE, state, ptr_without_names::tempfail)) return false;
    std::unique_ptr<TRex, trex_deleter> pattern(trex_compile_ex(kDynamicAddress, 0));
    if (pattern == nullptr) return false;
    // The lambda borrows the compiled pattern, which stays alive until this function returns.
    return qv_every_ptr_name_matches(
        state, [&](const char *name) { return trex_match(pattern.get(), name); });
}
