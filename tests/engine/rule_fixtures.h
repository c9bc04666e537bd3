// Fixtures of the tests of the rules beside the rig (rule_rig.h): a session state described by
// the fields a row of a table sets, built as the daemon would hold it (owned copies of every
// text); and what a hosting user may plant in their tree in place of a file that a rule reads.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/smtp_state.h"
#include "tests/engine/rule_rig.h"
#include "tests/support/qv_test.h"

namespace qvtest {

using unique_state = ruletest::State;

// The fields of a state that rows set; NULL texts stay absent.
struct StateFields {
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

inline unique_state make_state(const StateFields &fields) {
    unique_state state(new_smtp_state());
    const auto copy = [](const char *text) { return text != nullptr ? strdup(text) : nullptr; };
    state->ip_addr = copy(fields.ip);
    state->helo = copy(fields.helo);
    state->mail_from = copy(fields.from);
    state->rcpt_to = copy(fields.rcpt);
    state->auth_user = copy(fields.auth_user);
    state->country = copy(fields.country);
    state->subject_header = copy(fields.subject);
    state->to_header = copy(fields.to_header);
    state->cc_header = copy(fields.cc_header);
    state->mua = fields.mua;
    state->ndr = fields.ndr;
    state->ipv6 = fields.ipv6;
    state->localhost = fields.localhost;
    state->routable = fields.routable;
    state->rfc = fields.rfc;
    state->helo_resolves = fields.helo_resolves;
    state->mail_resolves = fields.mail_resolves;
    state->rcpt_count = fields.rcpt_count;
    return state;
}

// A text of the state for messages: "NULL" when absent.
inline std::string shown(const char *text) { return text != nullptr ? text : "NULL"; }

// Something planted at `path` instead of a regular file of the user's: a symbolic link or a hard
// link to `target` (a file the user may not read), or a named pipe that no one writes.
struct Plant {
    const char *name;
    int (*make)(const std::string &target, const std::string &path);
};

inline constexpr Plant kPlants[] = {
    {"symbolic link",
     [](const std::string &target, const std::string &path) {
         return symlink(target.c_str(), path.c_str());
     }},
    {"hard link",
     [](const std::string &target, const std::string &path) {
         return link(target.c_str(), path.c_str());
     }},
    {"named pipe",
     [](const std::string &, const std::string &path) { return mkfifo(path.c_str(), 0644); }},
};

// Plants each of kPlants at `path` in turn, pointing at `target`, and runs `judge` in a child
// process each time; a read that waits for a writer ends the child after 10 s as a failure.
inline void with_each_plant(const std::string &target, const std::string &path,
                            const std::function<void()> &judge) {
    for (const Plant &plant : kPlants) {
        SCOPED_TRACE(plant.name);
        unlink(path.c_str());
        ASSERT_EQ(plant.make(target, path), 0);
        EXPECT_EQ(run_in_child([&] {
                      alarm(10);
                      judge();
                  }),
                  0);
    }
    unlink(path.c_str());
}

}  // namespace qvtest
