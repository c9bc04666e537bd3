// Session states for the tests of the rules: a state described by the fields a row of a table
// sets, built as the daemon would hold it (owned copies of every text).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/smtp_state.h"

namespace qvtest {

struct StateDeleter {
    void operator()(smtp_state *state) const { destroy_smtp_state(state); }
};
using unique_state = std::unique_ptr<smtp_state, StateDeleter>;

// The fields of a state that rows set; NULL texts stay absent.
struct StateSpec {
    const char *ip = nullptr;
    const char *helo = nullptr;
    const char *from = nullptr;
    const char *rcpt = nullptr;
    const char *auth_user = nullptr;
    const char *country = nullptr;
    const char *subject = nullptr;
    const char *to_header = nullptr;
    const char *cc_header = nullptr;
    bool mua = false;
    bool ndr = false;
    bool ipv6 = false;
    bool localhost = false;
    bool routable = false;
    uint32_t rfc = 0;
    resolve_status helo_resolves = RESOLVE_UNKNOWN;
    resolve_status mail_resolves = RESOLVE_UNKNOWN;
    uint32_t rcpt_count = 0;
};

inline unique_state make_state(const StateSpec &spec) {
    unique_state state(new_smtp_state());
    const auto copy = [](const char *text) { return text != nullptr ? strdup(text) : nullptr; };
    state->ip_addr = copy(spec.ip);
    state->helo = copy(spec.helo);
    state->mail_from = copy(spec.from);
    state->rcpt_to = copy(spec.rcpt);
    state->auth_user = copy(spec.auth_user);
    state->country = copy(spec.country);
    state->subject_header = copy(spec.subject);
    state->to_header = copy(spec.to_header);
    state->cc_header = copy(spec.cc_header);
    state->mua = spec.mua;
    state->ndr = spec.ndr;
    state->ipv6 = spec.ipv6;
    state->localhost = spec.localhost;
    state->routable = spec.routable;
    state->rfc = spec.rfc;
    state->helo_resolves = spec.helo_resolves;
    state->mail_resolves = spec.mail_resolves;
    state->rcpt_count = spec.rcpt_count;
    return state;
}

// A text of the state for messages: "NULL" when absent.
inline std::string shown(const char *text) { return text != nullptr ? text : "NULL"; }

}  // namespace qvtest
