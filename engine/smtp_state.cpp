/*
 * Manages the record that the rules work on: allocates and frees it, switches the configuration
 * level, keeps the PTR names and writes the contents to the log or a callback. new_smtp_state
 * gives a zeroed record, smtp_state_set_level fills the config fields from which smtp_state_tree
 * makes a tree, and reset_smtp_state drops them together with the hit. The state owns its texts
 * and lists, while rdns is borrowed and points into a PTR list, which is why replacing that list
 * takes extra care.
 */
#include "engine/smtp_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_dns.h"
#include "library/hf_fd.h"
#include "library/hf_root.h"

namespace {

// Takes the pointer by reference and nulls it, so a second call on the same field frees nothing.
void free_text(char *&text) {
    free(text);
    text = nullptr;
}

// The elements are released with free, so they must come from malloc or strdup.
void free_list(hf_list *&list) {
    if (list != nullptr) hf_destroy_list(&list, free);
    list = nullptr;
}

const char *text_or_empty(const char *text) { return text != nullptr ? text : "empty"; }

const char *yes_no(bool flag) { return flag ? "yes" : "no"; }

// One dump line: the label with its colon, padded with blanks to the value's column.
void dump_line(const char *label, const char *value) {
    // Room for a label of 30 characters, the colon and the terminator; snprintf cuts a longer one.
    // Below, "tls:" has 4 characters and is followed by 18 blanks, while a key of 22 or more gets
    // none.
    char key[32];
    snprintf(key, sizeof key, "%s:", label);
    hf_log_info("%-22s%s", key, value);
}

void dump_list(const char *label, hf_list *list) {
    if (list == nullptr) {
        dump_line(label, "empty");
        return;
    }
    // joined owns the text and must outlive the dump_line call; a null result is shown as "empty",
    // the same as an absent list.
    hf_unique_malloc<char> joined(hf_list_join(list, ", "));
    dump_line(label, text_or_empty(joined.get()));
}

void dump_score(const char *label, float value) {
    // The largest float has 39 digits before the point, so with sign, point and three decimals it
    // takes 44 characters and fits.
    char text[64];
    snprintf(text, sizeof text, "%.3f", static_cast<double>(value));
    dump_line(label, text);
}

}  // namespace

smtp_state *new_smtp_state() {
    HF_LOG_DEBUG("Creating new smtp_state structure");
    // calloc makes the pointers start null and the flags, scores and cached answers start at zero;
    // without that destroy_smtp_state would free garbage pointers.
    auto *state = static_cast<smtp_state *>(calloc(1, sizeof(smtp_state)));
    if (state == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    state->state = SMTP_STAGE_INIT;
    return state;
}

// Frees what the state owns and then the record itself, leaving the caller's pointer dangling. A
// new owned text or list field must be added to the tables below, or it leaks.
void destroy_smtp_state(smtp_state *state) {
    if (state == nullptr) return;
    char **texts[] = {
        &state->session_uuid,     &state->ip_addr,         &state->port,
        &state->helo,             &state->transaction_uuid, &state->mail_from,
        &state->rcpt_to,          &state->auth_user,       &state->country,
        &state->helo_country,     &state->mail_country,    &state->config_dir,
        &state->config_home,
        &state->spam_hit,         &state->rejection,       &state->subject_header,
        &state->from_header,      &state->from_header_name, &state->from_header_addr,
        &state->to_header,        &state->cc_header,
    };
    for (char **text : texts) free_text(*text);
    hf_list **lists[] = {
        &state->rcpt_list,           &state->log_prefix,          &state->to_header_name_list,
        &state->to_header_addr_list, &state->cc_header_name_list, &state->cc_header_addr_list,
        &state->attachments_list,
    };
    for (hf_list **list : lists) free_list(*list);
    // rdns is cleared and not freed, because its text belongs to one of the PTR lists destroyed
    // next.
    state->rdns = nullptr;
    hf_dns_destroy_names(state->ptr_list);
    hf_dns_destroy_names(state->rdns_kept);
    free(state);
}

// Clears only the level and its hit. The client's fields, the cached DNS answers and the scores
// stay, so another level can be checked with them.
void reset_smtp_state(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    free_text(state->config_dir);
    free_text(state->config_home);
    state->config_owner = 0;
    free_list(state->log_prefix);
    smtp_state_clear_hit(state);
}

void smtp_state_clear_hit(smtp_state *state) {
    if (state == nullptr) return;
    free_text(state->spam_hit);
    free_text(state->rejection);
    state->flag_only = 0;
}

// A null home selects the administrator's level with owner 0, whatever owner is passed; any other
// home must begin with '/'. Both copies are made before the state is touched, so a failed call
// leaves the old level whole.
bool smtp_state_set_level(smtp_state *state, const char *home, uid_t owner) {
    if (state == nullptr || (home != nullptr && *home != '/')) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    std::string dir;
    if (home == nullptr) {
        dir = hf_root_path("/etc/quorvane/");
    } else {
        // Trailing slashes are dropped, so "/home/u//" gives "/home/u/quorvane/", while
        // config_home keeps the text as passed. The size test below keeps a lone "/" from being
        // emptied.
        dir = home;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        dir += "/quorvane/";
    }
    char *new_dir = strdup(dir.c_str());
    char *new_home = home != nullptr ? strdup(home) : nullptr;
    if (new_dir == nullptr || (home != nullptr && new_home == nullptr)) {
        // Either copy may be the one that failed; free does nothing for a null pointer.
        free(new_dir);
        free(new_home);
        HF_LOG_ERRNO(ENOMEM);
        return false;
    }
    // The old texts go only now because home may be the state's own config_home, which had to be
    // copied first.
    free(state->config_dir);
    free(state->config_home);
    state->config_dir = new_dir;
    state->config_home = new_home;
    state->config_owner = home != nullptr ? owner : 0;
    return true;
}

// Takes ownership of names, on the error path too, so the caller must not free them afterwards.
// The old list is destroyed unless rdns points into it; then it moves to rdns_kept so that rdns
// stays readable.
void smtp_state_set_ptr_list(smtp_state *state, char **names) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        hf_dns_destroy_names(names);
        return;
    }
    char **old = state->ptr_list;
    state->ptr_list = names;
    if (old == nullptr || old == names) return;
    bool borrowed = false;
    // Compares addresses and not text: an equal name in another buffer is not borrowed. A null
    // rdns matches nothing, since the loop ends at the null entry.
    for (char **name = old; *name != nullptr && !borrowed; ++name) borrowed = *name == state->rdns;
    if (!borrowed) {
        hf_dns_destroy_names(old);
        return;
    }
    // rdns now lives in `old`, so no name of an earlier kept list is borrowed any more.
    hf_dns_destroy_names(state->rdns_kept);
    state->rdns_kept = old;
}

// config_home decides, not config_dir: it is null in a new state and after reset_smtp_state, so a
// state without a level gives the administrator's tree.
qv_tree smtp_state_tree(const smtp_state *state) {
    if (state == nullptr || state->config_home == nullptr) return QV_ADMIN_TREE;
    return {state->config_home, state->config_owner};
}

const char *smtp_stage_name(uint32_t stage) {
    switch (stage) {
        case SMTP_STAGE_INIT: return "INIT";
        case SMTP_STAGE_AUTH: return "AUTH";
        case SMTP_STAGE_HELO: return "HELO";
        case SMTP_STAGE_MAIL: return "MAIL";
        case SMTP_STAGE_RCPT: return "RCPT";
        case SMTP_STAGE_DATA: return "DATA";
        case SMTP_STAGE_EOH: return "EOH";
        case SMTP_STAGE_DATAEND: return "DATAEND";
        default: return "UNKNOWN";
    }
}

// RESOLVE_UNKNOWN has no case of its own and shares the default with unlisted values.
const char *resolve_status_name(uint32_t status) {
    switch (status) {
        case RESOLVE_YES: return "YES";
        case RESOLVE_NO: return "NO";
        case RESOLVE_TEMPFAIL: return "TEMPFAIL";
        default: return "UNKNOWN";
    }
}

// Shows an absent text as "empty", where print_state shows "(null)"; a present but empty text
// leaves the value blank.
void dump_smtp_state(const smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    // Shared by both counters, so each snprintf must be followed by its dump_line before the next
    // one overwrites the text.
    char number[32];
    hf_log_info("===========");
    dump_line("state", smtp_stage_name(state->state));
    dump_line("session_uuid", text_or_empty(state->session_uuid));
    dump_line("ip_addr", text_or_empty(state->ip_addr));
    dump_line("port", text_or_empty(state->port));
    dump_line("tls", yes_no(state->tls));
    dump_line("auth_user", text_or_empty(state->auth_user));
    dump_line("mua", yes_no(state->mua));
    dump_line("helo", text_or_empty(state->helo));
    dump_line("transaction_uuid", text_or_empty(state->transaction_uuid));
    dump_line("mail_from", text_or_empty(state->mail_from));
    dump_line("ndr", yes_no(state->ndr));
    dump_line("rcpt_to", text_or_empty(state->rcpt_to));
    snprintf(number, sizeof number, "%u", state->rcpt_count);
    dump_line("rcpt_count", number);
    dump_list("rcpt_list", state->rcpt_list);
    dump_line("subject_header", text_or_empty(state->subject_header));
    dump_line("from_header", text_or_empty(state->from_header));
    dump_line("from_header_name", text_or_empty(state->from_header_name));
    dump_line("from_header_addr", text_or_empty(state->from_header_addr));
    dump_line("to_header", text_or_empty(state->to_header));
    dump_list("to_header_name_list", state->to_header_name_list);
    dump_list("to_header_addr_list", state->to_header_addr_list);
    dump_line("cc_header", text_or_empty(state->cc_header));
    dump_list("cc_header_name_list", state->cc_header_name_list);
    dump_list("cc_header_addr_list", state->cc_header_addr_list);
    dump_list("attachments_list", state->attachments_list);
    dump_list("log_prefix", state->log_prefix);
    dump_score("spam_threshold", state->spam_threshold);
    dump_score("spam_score", state->spam_score);
    dump_score("other_score", state->other_score);
    dump_score("hf_score", state->hf_score);
    dump_line("evade_sa", yes_no(state->evade_sa));
    snprintf(number, sizeof number, "%d", state->hf_count);
    dump_line("hf_count", number);
    hf_log_info("===========");
}

// Sends the summary to callback one line at a time as a printf-style format with arguments. The
// line end is itself an argument, so newline set to 0 leaves it to the callback to separate the
// lines.
void print_state(state_print_callback callback, int level, const smtp_state *state, int newline) {
    if (callback == nullptr || state == nullptr) {
        HF_LOG_ERROR("%s", strerror(EINVAL));
        return;
    }
    const char *end = newline != 0 ? "\n" : "";
    // The texts come from the client: the sink gets them with control characters as '?', as the
    // log calls would make them. Each value is copied into a slot of its own that lives until
    // the summary is written.
    std::deque<std::string> shown;
    // Growing a deque at its end leaves references to its elements valid, so pointers returned
    // earlier in the same argument list stay good; a vector could move short strings and break
    // them.
    auto text = [&](const char *value) -> const char * {
        if (value == nullptr) return "(null)";
        std::string &copy = shown.emplace_back(value);
        for (char &c : copy) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f) c = '?';
        }
        return copy.c_str();
    };
    callback(level, "== BEGIN STATE STRUCTURE ==%s", end);
    callback(level, "IP[%s] COUNTRY[%s] PORT[%s] TLS[%s]%s", text(state->ip_addr),
             text(state->country), text(state->port), yes_no(state->tls), end);
    callback(level, "RDNS[%s] RESOLVES[%s]%s", text(state->rdns),
             resolve_status_name(state->rdns_resolves), end);
    callback(level, "HELO[%s] COUNTRY[%s] RESOLVES[%s]%s", text(state->helo),
             text(state->helo_country), resolve_status_name(state->helo_resolves), end);
    callback(level, "MAIL[%s] COUNTRY[%s] RESOLVES[%s]%s", text(state->mail_from),
             text(state->mail_country), resolve_status_name(state->mail_resolves), end);
    callback(level, "RCPT[%s]%s", text(state->rcpt_to), end);
    callback(level, "AUTH[%s]%s", text(state->auth_user), end);
    // Only 1 reads as yes: a sender not yet judged (0) and an invalid one (2) both print "no".
    callback(level, "RFC[%s]%s", yes_no(state->rfc == 1), end);
    callback(level, "NDR[%s]%s", yes_no(state->ndr), end);
    callback(level, "MUA->MTA[%s]%s", yes_no(state->mua), end);
    callback(level, "STATE[%s]%s", smtp_stage_name(state->state), end);
    callback(level, "=== END STATE STRUCTURE ===%s", end);
}
