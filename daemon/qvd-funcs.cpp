/*
 * Serves one connection: child_proc reads the stage first, then either records a statistics packet
 * or builds an smtp_state from a request packet, runs that stage's checks on it and sends back a
 * numeric verdict. Packets and states sit in unique pointers, so every early return frees them.
 * The header parsers fill the state's name and address fields, and so run before the data check.
 * The remaining functions limit the child's run time, fill rule_hook_table and load custom
 * rejection texts.
 */
#include "daemon/qvd-funcs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/qvd-packet.h"
#include "daemon/qvd-spam.h"
#include "daemon/qvd-spamassassin.h"
#include "engine/hfspamrule.h"
#include "engine/quorvane-log.h"
#include "engine/qv_file_cache.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_list.h"
#include "library/hf_root.h"
#include "library/hf_stringutils.h"

namespace {

struct request_deleter {
    void operator()(qvd_request_packet *packet) const { qvd_request_packet_destroy(packet); }
};
using unique_request = std::unique_ptr<qvd_request_packet, request_deleter>;

struct stats_deleter {
    void operator()(qvd_stats_packet *packet) const { qvd_stats_packet_destroy(packet); }
};
using unique_stats = std::unique_ptr<qvd_stats_packet, stats_deleter>;

struct state_deleter {
    void operator()(smtp_state *state) const { destroy_smtp_state(state); }
};
using unique_state = std::unique_ptr<smtp_state, state_deleter>;

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

bool verbose_debug() { return getenv("VERBOSEDEBUG") != nullptr; }

// Ports are compared as text, and a state without a port matches none.
bool port_is(const smtp_state *state, const char *port) {
    return state->port != nullptr && strcmp(state->port, port) == 0;
}

// The verdict of a request packet's stage.
uint32_t request_verdict(smtp_state *state, uint8_t stage) {
    // Stays 0 unless a check writes it, and 0 means that no answer is sent.
    uint32_t verdict = 0;
    switch (stage) {
    case PACKET_STATE_CONNECT:
        if (port_is(state, "25")) return is_connect_block(state, &verdict) ? verdict : 1;
        // These two ports get the AUTH check already at connect; any other port, or none, is
        // answered with 1.
        if (port_is(state, "587") || port_is(state, "465")) return is_auth_block(state) ? 4 : 1;
        return 1;
    case PACKET_STATE_AUTH:
        return is_auth_block(state) ? 4 : 1;
    case PACKET_STATE_MAIL:
        return 0;
    case PACKET_STATE_RCPT:
        // The return value is ignored: only what is_spam writes to verdict counts, and there is no
        // fallback to 1 as in the other checked stages.
        is_spam(state, &verdict);
        return verdict;
    case PACKET_STATE_DATAEND:
        // The results are not tested, so a header that does not parse does not keep is_data_block
        // from running.
        parse_from_header(state);
        parse_to_header(state);
        parse_cc_header(state);
        return is_data_block(state, &verdict) ? verdict : 1;
    default:
        return 0;
    }
}

void handle_request(int fd, uint8_t stage) {
    unique_request packet(qvd_request_packet_receive(fd));
    if (packet == nullptr) {
        HF_LOG_DEBUG("Unable to read in smtp packet. Skipping");
        return;
    }
    // child_proc has already taken the stage from the socket, so id and stage are filled in here,
    // before validation and conversion look at the packet.
    packet->id = QVD_PACKET_ID;
    packet->state = stage;
    if (!qvd_request_packet_validate(packet.get())) {
        HF_LOG_DEBUG("Invalid smtp packet received. Skipping");
        return;
    }
    if (verbose_debug()) qvd_request_packet_dump(packet.get());
    unique_state state(qvd_request_packet_to_smtp_state(packet.get()));
    // The packet is gone before the checks run, so the state must not point into it.
    packet.reset();
    if (state == nullptr) {
        HF_LOG_DEBUG("failed to convert socket data to smtp state");
        return;
    }
    HF_LOG_DEBUG("state created from packet");
    const uint32_t verdict = request_verdict(state.get(), stage);
    // A verdict of 0 is no answer at all: the client sees the connection end and lets the
    // message pass.
    if (verdict != 0) {
        // rejection and spam_hit belong to the state, which lives until this function returns.
        qvd_response_packet_send(fd, verdict, state->rejection, state->spam_hit);
    }
}

void handle_stats(int fd) {
    unique_stats packet(qvd_read_stats_packet(fd));
    if (packet == nullptr) {
        HF_LOG_DEBUG("Unable to read in stats packet. Skipping");
        return;
    }
    packet->id = QVD_PACKET_ID;
    packet->state = PACKET_STATE_STAT;
    if (verbose_debug()) qvd_stats_packet_dump(packet.get());
    unique_state state(qvd_stats_packet_to_smtp_state(packet.get()));
    HF_LOG_DEBUG("converted stats packet into smtp state");
    // Without a state nothing is logged, but the packet is still recorded below. A score equal to
    // the threshold counts as quarantine.
    if (state != nullptr) {
        // A score or threshold that is not a number compares false: HAM.
        if (state->spam_score >= state->spam_threshold) {
            log_spamassassin_message_hook(state.get(), "spamassassin", LOG_TYPE_QUARANTINE);
        } else {
            log_spamassassin_message_hook(state.get(), nullptr, LOG_TYPE_HAM);
        }
    }
    qvd_record_stats_packet(packet.get());
}

// Appends a copy of `text` to the list.
bool append_text(hf_list_appender &list, const char *text) {
    // The length includes the terminating zero, so the stored copy is a complete C string.
    return list.append(text, strlen(text) + 1, true) > 0;
}

// Splits a To or Cc header into its name and address lists. The header comes from the mail, so
// each item is appended at the lists' kept tails.
bool parse_address_header(const char *header, hf_list **names, hf_list **addresses) {
    // An absent header is a success and leaves both lists as they were.
    if (empty(header)) return true;
    hf_list *items = hf_list_split(header, ",");
    if (items == nullptr) return false;
    hf_list_appender name_list(names);
    hf_list_appender address_list(addresses);
    bool ok = true;
    // The first item that fails ends the loop, an item empty after trimming included; what was
    // appended before it stays in the lists. "Ann <ann>, bob" adds the names "Ann" and "(null)"
    // and the addresses "ann" and "bob".
    for (hf_list *entry = items; entry != nullptr && ok; entry = entry->next) {
        auto *item = static_cast<char *>(entry->data);
        hf_trim_in_place(item);
        char *name = nullptr;
        char *address = nullptr;
        ok = __extract_header_components(item, &name, &address);
        if (ok) {
            // Each parsed item adds a name, but an empty address is skipped, so the lists can
            // differ in length: "Ann <>" adds only a name. Do not pair them by position.
            ok = append_text(name_list, empty(name) ? "(null)" : name) &&
                 (empty(address) || append_text(address_list, address));
        }
        free(name);
        free(address);
    }
    hf_destroy_list(&items, free);
    return ok;
}

// A rule name that may stand as a file name in the rejections directory.
bool plain_file_name(std::string_view name) {
    // "." and ".." consist of allowed characters and would pass the loop, so they are refused
    // first. A slash is not allowed, which keeps the name a single path component.
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

void child_proc(int fd) {
    if (fd == -1) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    quorvane_log_begin_request();
    // The child serves this one request: each file it reads is read once, and the administrator's
    // files come from the listener's copies (engine/qv_file_cache.h).
    const qv_request_scope scope;
    const uint8_t stage = qvd_request_packet_receive_state(fd);
    if (stage == 0) {
        HF_LOG_DEBUG("Unknown data packet state %d. Skipping", stage);
        return;
    }
    if (stage == PACKET_STATE_STAT) {
        handle_stats(fd);
    } else {
        // Unknown stages come here too; request_verdict gives them 0, hence no answer.
        handle_request(fd, stage);
    }
}

// Call it in the child itself: a pending alarm is not inherited through fork, and in the listener
// it would end the listener.
bool qvd_limit_connection_child(unsigned seconds) {
    // alarm(0) would cancel a timer instead of setting one.
    if (seconds == 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // One second above the alarm: with 30, the alarm comes after 30 seconds of real time and the
    // CPU limit is 31 seconds.
    const rlim_t cpu = static_cast<rlim_t>(seconds) + 1;
    const struct rlimit limit = {cpu, cpu};
    // The default action of SIGALRM ends the process; an inherited handler or an ignored signal
    // would let the child run on.
    if (signal(SIGALRM, SIG_DFL) == SIG_ERR || setrlimit(RLIMIT_CPU, &limit) != 0) {
        HF_LOG_ERROR("failed to limit the connection child: %s", strerror(errno));
        return false;
    }
    alarm(seconds);
    return true;
}

void qvd_install_hooks() {
    rule_hook_table.recipient_log_hook = log_recipient_message_hook;
    rule_hook_table.rejection_text_provider = load_custom_rejection;
}

// Splits at the last '<' and the last '>'. In "Ann <ann>" they stand at 4 and 8, giving the name
// "Ann " (trimmed later) and the three characters "ann". Without a '<' the whole text is the
// address and the name is NULL, while "<ann>" gives an empty name. The caller frees both strings.
bool __extract_header_components(const char *item, char **name, char **address) {
    if (empty(item) || name == nullptr || address == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const std::string_view text(item);
    const size_t open = text.rfind('<');
    std::string found_name;
    std::string found_address;
    bool has_name = false;
    if (open == std::string_view::npos) {
        found_address = text;
    } else {
        const size_t close = text.rfind('>');
        if (close == std::string_view::npos) {
            HF_LOG_ERROR("Invalid address format in header: [%s]", item);
            return false;
        }
        has_name = true;
        found_name = text.substr(0, open);
        found_address = close > open ? text.substr(open + 1, close - open - 1)
                                     : text.substr(open + 1);
    }
    hf_unique_malloc<char> new_name(has_name ? strdup(found_name.c_str()) : nullptr);
    hf_unique_malloc<char> new_address(strdup(found_address.c_str()));
    // The outputs are written only once both copies exist, so a failure leaves the caller's
    // pointers untouched.
    if ((has_name && new_name == nullptr) || new_address == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return false;
    }
    if (new_name != nullptr) hf_trim_in_place(new_name.get());
    *name = new_name.release();
    *address = new_address.release();
    return true;
}

bool parse_from_header(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (empty(state->from_header)) return true;
    // Parsed into locals first, so a header that fails keeps the state's earlier values; on
    // success the old strings are freed and replaced.
    char *name = nullptr;
    char *address = nullptr;
    if (!__extract_header_components(state->from_header, &name, &address)) return false;
    free(state->from_header_name);
    free(state->from_header_addr);
    state->from_header_name = name;
    state->from_header_addr = address;
    return true;
}

bool parse_to_header(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // Appends to the state's lists rather than replacing them, so a second call adds the same
    // entries again.
    return parse_address_header(state->to_header, &state->to_header_name_list,
                                &state->to_header_addr_list);
}

bool parse_cc_header(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return parse_address_header(state->cc_header, &state->cc_header_name_list,
                                &state->cc_header_addr_list);
}

void log_recipient_message_hook(smtp_state *state, const char *reason, uint32_t type) {
    log_recipient_message(state, reason, type);
}

void log_data_message_hook(smtp_state *state, const char *reason, uint32_t type) {
    log_data_message(state, reason, type);
}

void log_spamassassin_message_hook(smtp_state *state, const char *reason, uint32_t type) {
    log_spamassassin_message(state, reason, type);
}

void log_connection_message_hook(smtp_state *state, const char *reason, uint32_t type) {
    log_connection_message(state, reason, type);
}

bool always_true(smtp_state * /*state*/) { return true; }

char *load_custom_rejection(const char *rule_name, const smtp_state * /*state*/) {
    if (empty(rule_name) || !plain_file_name(rule_name)) return nullptr;
    const std::string path = hf_root_path(QVD_REJECTIONS_DIR) + "/" + rule_name;
    // Never waits for the writer of a named pipe; only a regular file holds a text.
    hf_unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Checks the opened descriptor, not the path, so the file examined is the one that is read.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        return nullptr;
    }
    size_t length = 0;
    char *text = hf_fd_get_contents_ex(fd.get(), &length);
    // The file can shrink after the size check; an empty text is reported as NULL, just like a
    // missing file.
    if (text != nullptr && length == 0) {
        free(text);
        return nullptr;
    }
    return text;
}
