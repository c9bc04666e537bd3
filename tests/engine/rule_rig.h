// What the tests of the rules and rule hooks share: session states built field by field, the
// administrator's and a hosting user's configuration trees under a test root, compiled-pattern
// files, and the hook table as engine start-up fills it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/hfspamrule.h"
#include "engine/quorvane-log.h"
#include "engine/quorvane-spam-hooks.h"
#include "engine/quorvane.h"
#include "engine/smtp_state.h"
#include "library/hf_list.h"
#include "library/tiny_rex.h"
#include "library/tiny_rex_storage.h"
#include "tests/support/pattern_writer.h"
#include "tests/support/qv_test.h"

namespace ruletest {

struct StateOwner {
    void operator()(smtp_state *state) const { destroy_smtp_state(state); }
};
using State = std::unique_ptr<smtp_state, StateOwner>;

// A NULL-terminated array of heap copies, as the reverse lookup makes it.
inline char **ptr_names(std::initializer_list<const char *> names) {
    auto **array = static_cast<char **>(calloc(names.size() + 1, sizeof(char *)));
    size_t i = 0;
    for (const char *name : names) array[i++] = strdup(name);
    return array;
}

// A list of heap copies.
inline hf_list *text_list(std::initializer_list<const char *> texts) {
    hf_list *list = nullptr;
    for (const char *text : texts) hf_append_list_entry(&list, text, strlen(text) + 1, true);
    return list;
}

// Replaces a text field of the state; NULL leaves it unset.
inline void set_text(char *&field, const char *value) {
    free(field);
    field = value != nullptr ? strdup(value) : nullptr;
}

// A state of a client at `ip` (routable, IPv6 when the text holds a colon), at the
// administrator level.
inline State client_state(const char *ip) {
    State state(new_smtp_state());
    set_text(state->ip_addr, ip);
    if (ip != nullptr) {
        state->ipv6 = strchr(ip, ':') != nullptr;
        state->routable = 1;
    }
    EXPECT_TRUE(smtp_state_set_level(state.get(), nullptr, 0));
    return state;
}

// Writes a compiled-pattern file holding the patterns, compiled case-insensitively.
inline void write_patterns(const std::string &path, std::initializer_list<const char *> patterns) {
    qvtest::write_pattern_file(path, patterns);
}

// A test root with the administrator's tree and the tree of the hosting user Alice, whose files
// belong to her (when the test runs as root; otherwise to the test's own account, which the
// list layer accepts as well).
class Trees {
public:
    static constexpr uid_t kAlice = 4242;

    Trees() {
        root.mkdirs("/etc/quorvane/control");
        root.mkdirs("/etc/quorvane/dynaregex");
        root.mkdirs("/var/cache/qbl");
        own(root.mkdirs("/home/alice/quorvane"));
    }

    // Writes a file of the administrator's tree ("/etc/quorvane/" + name).
    std::string admin(const std::string &name, const std::string &content) const {
        return root.write("/etc/quorvane/" + name, content);
    }
    // Writes a file of Alice's tree as she would.
    std::string user(const std::string &name, const std::string &content) const {
        const std::string path = root.write("/home/alice/quorvane/" + name, content);
        own(path);
        return path;
    }
    std::string user_path(const std::string &name) const {
        return root.path("/home/alice/quorvane/" + name);
    }
    // Moves the state's check context to Alice's level.
    void at_user_level(smtp_state *state) const {
        ASSERT_TRUE(smtp_state_set_level(state, home.c_str(), kAlice));
    }

    qvtest::TempRoot root;
    std::string home = root.path("/home/alice");

private:
    static void own(const std::string &path) {
        if (geteuid() == 0) {
            EXPECT_EQ(chown(path.c_str(), kAlice, kAlice), 0) << path;
        }
    }
};

// Fills the hook table as engine start-up does, and restores the old table afterwards.
class EngineHooks {
public:
    EngineHooks() : saved_(rule_hook_table) { quorvane_install_hooks(); }
    ~EngineHooks() { rule_hook_table = saved_; }
    EngineHooks(const EngineHooks &) = delete;
    EngineHooks &operator=(const EngineHooks &) = delete;

private:
    struct rule_hook_table saved_;
};

}  // namespace ruletest
