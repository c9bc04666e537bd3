// What the tests of the check runners share: rule lists of their own whose rules count their
// calls (so the runners' order, skipping and recording are seen without the real rules), states
// built field by field, and name lists from short texts.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/hfspamrule.h"
#include "engine/smtp_state.h"
#include "library/hf_list.h"

namespace checktest {

// Owns a list of heap strings.
class Names {
public:
    Names() = default;
    // The names of `text` separated by ','; NULL makes no list, "" one empty name.
    explicit Names(const char *text) {
        if (text != nullptr) hf_list_from_string_by_char(&list_, text, strlen(text), ',');
    }
    explicit Names(hf_list *owned) : list_(owned) {}
    ~Names() { hf_destroy_list(&list_, free); }
    Names(const Names &) = delete;
    Names &operator=(const Names &) = delete;

    hf_list *get() const { return list_; }
    hf_list **out() { return &list_; }
    // The entries joined by ','; "NULL" for no list.
    std::string joined() const {
        if (list_ == nullptr) return "NULL";
        std::string text;
        for (const hf_list *entry = list_; entry != nullptr; entry = entry->next) {
            if (entry != list_) text += ',';
            text += static_cast<const char *>(entry->data);
        }
        return text;
    }

private:
    hf_list *list_ = nullptr;
};

// What the counting rules did and are to do, for the whole process (the system has no threads).
struct Counting {
    // Every call, in order, as "name" or, at a hosting user's level, "name@user".
    static inline std::vector<std::string> calls;
    // The rules that fire: "name" at every level, "name@admin" or "name@user" at one.
    static inline std::set<std::string> fires;
    static inline std::array<std::string, 12> names;

    static void reset(std::set<std::string> firing = {}) {
        calls.clear();
        fires = std::move(firing);
    }
    static std::string called() {
        std::string text;
        for (const std::string &call : calls) text += (text.empty() ? "" : ",") + call;
        return text;
    }
};

template <size_t I>
bool counted(smtp_state *state) {
    const std::string &name = Counting::names[I];
    const bool user = state->config_home != nullptr;
    Counting::calls.push_back(user ? name + "@user" : name);
    return Counting::fires.count(name) != 0 ||
           Counting::fires.count(name + (user ? "@user" : "@admin")) != 0;
}

inline constexpr rule_eval kCounted[] = {counted<0>, counted<1>, counted<2>,  counted<3>,
                                         counted<4>, counted<5>, counted<6>,  counted<7>,
                                         counted<8>, counted<9>, counted<10>, counted<11>};

// One rule of a list: its name, whether it has a check, and its flags (M N L 6).
struct RuleShape {
    const char *name;
    bool checks = true;
    uint8_t mua = 1, ndr = 1, localhost = 1, ipv6 = 1;
};

// A rule list in the given order; each rule with a check counts its calls, and its message is
// "<name> refused %IP%".
class RuleList {
public:
    explicit RuleList(std::initializer_list<RuleShape> shapes) {
        size_t i = 0;
        for (const RuleShape &shape : shapes) {
            const std::string message = std::string(shape.name) + " refused %IP%";
            rule_eval eval = nullptr;
            if (shape.checks) {
                Counting::names.at(i) = shape.name;
                eval = kCounted[i++];
            }
            spam_rule *rule = new_rule(shape.name, eval, shape.mua, shape.ndr, shape.localhost,
                                       shape.ipv6, message.c_str());
            hf_append_list_entry(&list_, rule, sizeof *rule, false);
        }
    }
    ~RuleList() {
        hf_destroy_list(&list_, [](void *rule) { destroy_rule(static_cast<spam_rule *>(rule)); });
    }
    RuleList(const RuleList &) = delete;
    RuleList &operator=(const RuleList &) = delete;

    hf_list *get() const { return list_; }
    spam_rule *find(const char *name) const {
        for (hf_list *entry = list_; entry != nullptr; entry = entry->next) {
            auto *rule = static_cast<spam_rule *>(entry->data);
            if (strcmp(rule->name, name) == 0) return rule;
        }
        return nullptr;
    }

private:
    hf_list *list_ = nullptr;
};

// The kinds of client the skipping flags speak of.
struct Client {
    bool ndr = false, mua = false, localhost = false, ipv6 = false;
};

inline void set_text(char *&field, const char *value) {
    free(field);
    field = value != nullptr ? strdup(value) : nullptr;
}

// A hit as the state holds it, for comparisons: "name|notice|flag", or "none".
inline std::string hit_of(const smtp_state *state) {
    if (state->spam_hit == nullptr && state->rejection == nullptr) return "none";
    const auto shown = [](const char *text) { return text != nullptr ? text : "NULL"; };
    return std::string(shown(state->spam_hit)) + "|" + shown(state->rejection) + "|" +
           std::to_string(state->flag_only);
}

// Records a hit in the state as an earlier check would have.
inline void give_hit(smtp_state *state, const char *name, const char *notice, bool flag_only) {
    set_text(state->spam_hit, name);
    set_text(state->rejection, notice);
    state->flag_only = flag_only;
}

}  // namespace checktest
