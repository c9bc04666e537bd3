/*
 * Reads a SpamAssassin statistics packet from a descriptor and turns it into counters in an
 * on-disk UnQLite store or into an SMTP state for the end-of-data stage. Reading goes in wire
 * order, the fixed fields first and then as many rules as the packet's count says, and a short
 * read discards the whole packet. Recording checks the rule names, takes the store's lock, opens
 * the store, adds one per key and closes it, which commits. Packets and rules are zeroed C
 * structs, so their destroy functions can also release half-read ones.
 */
#include "daemon/qvd-spamassassin.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/qvd-packet.h"
#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_lock.h"
#include "library/hf_root.h"

namespace {

constexpr const char *kStoreDir = "/var/log/quorvane/";
constexpr const char *kStoreName = "sahits.stats";

struct packet_deleter {
    void operator()(qvd_stats_packet *packet) const { qvd_stats_packet_destroy(packet); }
};
using unique_packet = std::unique_ptr<qvd_stats_packet, packet_deleter>;

struct rule_deleter {
    void operator()(qvd_hf_rule *rule) const { qvd_hf_rule_destroy(rule); }
};
using unique_rule = std::unique_ptr<qvd_hf_rule, rule_deleter>;

// Adapter for hf_destroy_list, whose callback takes the list's untyped data pointer.
void free_rule(void *rule) { qvd_hf_rule_destroy(static_cast<qvd_hf_rule *>(rule)); }

// Copies raw bytes into the value, so the sender must write the same type size and byte order. Use
// it for plain numbers, not for types that hold pointers.
template <typename T>
bool read_value(int fd, T &value) {
    return hf_read_exact(fd, &value, sizeof value);
}

// A UUID field is read whole; one that holds no NUL keeps its first 36 characters.
bool read_uuid(int fd, char (&uuid)[QVD_STATS_UUID_SIZE]) {
    if (!hf_read_exact(fd, uuid, sizeof uuid)) return false;
    uuid[QVD_STATS_UUID_SIZE - 1] = '\0';
    return true;
}

// The order of the reads is the wire format, and && stops at the first failure. By then `to` may
// already be allocated; the caller's packet destroy frees it.
bool read_static_portion(int fd, qvd_stats_packet *p) {
    return read_uuid(fd, p->suuid) && read_uuid(fd, p->tuuid) &&
           qvd_packet_read_string(fd, &p->tolen, &p->to) && read_value(fd, p->spam_threshold) &&
           read_value(fd, p->other_score) && read_value(fd, p->hf_score) &&
           read_value(fd, p->evade) && read_value(fd, p->num_hf_rules);
}

// Releases the store's lock when it goes.
struct lock_guard {
    // A negative descriptor means the lock was not obtained. The guard is built before that is
    // checked, so its destructor has to skip this case.
    int fd;
    ~lock_guard() {
        if (fd >= 0) hf_file_unlock(fd);
    }
};

}  // namespace

// Returns a rule the caller must release with qvd_hf_rule_destroy, or null on a bad descriptor, no
// memory or a short read. The name comes before the score on the wire.
qvd_hf_rule *qvd_read_hf_rule(int fd) {
    if (fd == -1) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // Zeroed memory keeps `name` null until it is read, so the deleter can run on any early
    // return.
    unique_rule rule(static_cast<qvd_hf_rule *>(calloc(1, sizeof(qvd_hf_rule))));
    if (rule == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    uint16_t length = 0;
    if (!qvd_packet_read_string(fd, &length, &rule->name)) {
        HF_LOG_ERROR("Failed to read hf rule name: %s", strerror(errno));
        return nullptr;
    }
    if (!read_value(fd, rule->score)) {
        HF_LOG_ERROR("Failed to read hf rule score: %s", strerror(errno));
        return nullptr;
    }
    return rule.release();
}

void qvd_hf_rule_destroy(qvd_hf_rule *rule) {
    if (rule == nullptr) return;
    free(rule->name);
    free(rule);
}

// The caller owns the returned packet and ends it with qvd_stats_packet_destroy. Null means
// nothing is kept, including rules that had already been read.
qvd_stats_packet *qvd_read_stats_packet(int fd) {
    if (fd == -1) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    unique_packet packet(static_cast<qvd_stats_packet *>(calloc(1, sizeof(qvd_stats_packet))));
    if (packet == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    if (!read_static_portion(fd, packet.get())) {
        HF_LOG_ERROR("Failed to read static portion of stats packet: %s", strerror(errno));
        return nullptr;
    }
    // The count comes from the peer: the entries are appended at the list's kept tail.
    hf_list_appender rules(&packet->hf_rules);
    // A count of zero or below reads no rules and still gives a valid packet. A count larger than
    // what was sent ends at the first failed rule read, which drops the packet.
    for (int32_t i = 0; i < packet->num_hf_rules; ++i) {
        unique_rule rule(qvd_read_hf_rule(fd));
        if (rule == nullptr) {
            HF_LOG_ERROR("Failed to read dynamic portion of stats packet: %s", strerror(errno));
            return nullptr;
        }
        if (rules.append(rule.get(), sizeof(qvd_hf_rule), false) < 0) {
            HF_LOG_ERROR("Failed to store hf rule: %s", rule->name != nullptr ? rule->name : "");
            return nullptr;
        }
        // From here the list owns the rule and frees it through free_rule; keeping it in the
        // unique_ptr as well would free it twice.
        rule.release();
    }
    return packet.release();
}

void qvd_stats_packet_destroy(qvd_stats_packet *packet) {
    if (packet == nullptr) return;
    free(packet->to);
    hf_destroy_list(&packet->hf_rules, free_rule);
    free(packet);
}

// Builds a new state with its own copies of the texts, so the packet stays the caller's and may be
// destroyed first. A packet without a recipient leaves `rcpt_to` unset; a failed copy gives null.
smtp_state *qvd_stats_packet_to_smtp_state(const qvd_stats_packet *packet) {
    if (packet == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    smtp_state *state = new_smtp_state();
    if (state == nullptr) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    state->state = SMTP_STAGE_DATAEND;
    state->session_uuid = strdup(packet->suuid);
    state->transaction_uuid = strdup(packet->tuuid);
    if (packet->to != nullptr) state->rcpt_to = strdup(packet->to);
    if (state->session_uuid == nullptr || state->transaction_uuid == nullptr ||
        (packet->to != nullptr && state->rcpt_to == nullptr)) {
        HF_REPORT_ENOMEM();
        destroy_smtp_state(state);
        return nullptr;
    }
    state->spam_threshold = packet->spam_threshold;
    state->other_score = packet->other_score;
    state->hf_score = packet->hf_score;
    // The total is derived, not sent: an hf score of 2.5 and an other score of 3.0 give 5.5.
    state->spam_score = packet->hf_score + packet->other_score;
    state->evade_sa = packet->evade;
    state->hf_count = packet->num_hf_rules;
    return state;
}

// Fetches the counter, adds one and writes it back. These are separate steps, so the caller must
// hold the store's lock: two processes that both read 7 would both write 8.
bool increment_stat_entry(unqlite *store, const char *name) {
    if (store == nullptr || name == nullptr || *name == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const size_t length = strlen(name);
    if (length > QVD_STATS_KEY_MAX) {
        HF_LOG_ERROR("Refusing a stats key of %zu bytes; at most %zu are kept", length,
                     QVD_STATS_KEY_MAX);
        return false;
    }
    HF_LOG_DEBUG("Incrementing [%s] in stats db", name);
    // Room for more than a counter, so that a value of another size is seen as such.
    int32_t value[2] = {};
    unqlite_int64 size = sizeof value;
    const int rc = unqlite_kv_fetch(store, name, static_cast<int>(length), value, &size);
    // A key not yet in the store starts at 1. Any other fetch error, or a value that is not four
    // bytes long, returns before the write and leaves the stored value as it was.
    int32_t count = 1;
    if (rc == UNQLITE_NOTFOUND) {
        HF_LOG_DEBUG("First time encountering [%s]", name);
    } else if (rc != UNQLITE_OK || size != static_cast<unqlite_int64>(sizeof(int32_t))) {
        HF_LOG_ERROR("Failed to fetch count for [%s]", name);
        return false;
    } else {
        HF_LOG_DEBUG("Encountered [%s] with [%d] count", name, value[0]);
        // The counter stops at its maximum instead of overflowing: 4 becomes 5, but INT32_MAX
        // stays INT32_MAX.
        count = value[0] == INT32_MAX ? INT32_MAX : value[0] + 1;
    }
    if (unqlite_kv_store(store, name, static_cast<int>(length), &count, sizeof count) !=
        UNQLITE_OK) {
        HF_LOG_ERROR("Failed to store [%s] count in [%s]", name, kStoreName);
        return false;
    }
    return true;
}

// False does not mean that nothing was written: after a failed key the earlier increments are
// still committed, so repeating the call would count them twice.
bool qvd_record_stats_packet(const qvd_stats_packet *packet) {
    if (packet == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    int rules = 0;
    // All names are checked before the store is opened, so one overlong name refuses the packet
    // with no counter changed. The same pass counts the rules in the list, without relying on
    // `num_hf_rules`.
    for (const hf_list *e = packet->hf_rules; e != nullptr; e = e->next, ++rules) {
        const qvd_hf_rule *rule = static_cast<const qvd_hf_rule *>(e->data);
        if (rule->name != nullptr && strlen(rule->name) > QVD_STATS_KEY_MAX) {
            HF_LOG_ERROR("Refusing a stats packet with a rule name of %zu bytes",
                         strlen(rule->name));
            return false;
        }
    }
    const std::string path = hf_root_path(kStoreDir) + kStoreName;
    // Declared before the store is opened, so the lock is released on every return, and after the
    // close on the normal path.
    const lock_guard lock{hf_file_lock(path.c_str(), true)};
    if (lock.fd < 0) {
        HF_LOG_ERROR("Failed to acquire lock for spamassassin stats recording");
        return false;
    }
    // A child's time limit does not end it half-way through the update.
    const hf_limits_held whole_update;
    unqlite *store = nullptr;
    if (unqlite_open(&store, path.c_str(), UNQLITE_OPEN_CREATE) != UNQLITE_OK) {
        HF_LOG_ERROR("Failed to open unqlite handle to [%s]", path.c_str());
        unqlite_close(store);
        return false;
    }
    // A maker score that is not a number counts as not 0.
    const bool triggered = !(packet->hf_score == 0.0f) && rules > 0;
    // The first failed key ends the counting; what was counted before it stays.
    const char *failed = nullptr;
    const auto count = [&](const char *key) {
        if (failed == nullptr && !increment_stat_entry(store, key)) failed = key;
    };
    // With an hf score of 1.5 and two named rules, the processed and triggered totals and both
    // rules go up by one. With a score of 0 the triggered total is left out, but the rules still
    // count. A name listed twice is counted twice.
    count(QVD_STATS_TOTAL_PROCESSED);
    if (triggered) count(QVD_STATS_TOTAL_TRIGGERED);
    if (packet->evade != 0) count(QVD_STATS_TOTAL_EVADED);
    for (const hf_list *e = packet->hf_rules; e != nullptr; e = e->next) {
        const qvd_hf_rule *rule = static_cast<const qvd_hf_rule *>(e->data);
        if (rule->name != nullptr && *rule->name != '\0') count(rule->name);
    }
    if (failed != nullptr) HF_LOG_ERROR("Failed to increment [%s]", failed);
    // Closing commits what was counted.
    if (unqlite_close(store) != UNQLITE_OK) {
        HF_LOG_ERROR("Failed to close unqlite handle to [%s]", path.c_str());
        return false;
    }
    return failed == nullptr;
}

void qvd_stats_packet_dump(const qvd_stats_packet *packet) {
    if (packet == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    HF_LOG_INFO("====");
    // The stream carries neither `id` nor `state`, so both print as 0 for a packet fresh from
    // qvd_read_stats_packet.
    HF_LOG_INFO("id             : %d", packet->id);
    HF_LOG_INFO("state          : %d", packet->state);
    HF_LOG_INFO("suuid          : %s", packet->suuid);
    HF_LOG_INFO("tuuid          : %s", packet->tuuid);
    HF_LOG_INFO("to             : %s", packet->to != nullptr ? packet->to : "(null)");
    HF_LOG_INFO("spam threshold : %.2f", static_cast<double>(packet->spam_threshold));
    HF_LOG_INFO("other score    : %.2f", static_cast<double>(packet->other_score));
    HF_LOG_INFO("hf score       : %.2f", static_cast<double>(packet->hf_score));
    HF_LOG_INFO("total sa score : %.2f",
                static_cast<double>(packet->other_score + packet->hf_score));
    HF_LOG_INFO("evade          : %s", packet->evade != 0 ? "yes" : "no");
    HF_LOG_INFO("num hf rules   : %d", packet->num_hf_rules);
    HF_LOG_INFO("List of HF rules:");
    for (const hf_list *e = packet->hf_rules; e != nullptr; e = e->next) {
        const qvd_hf_rule *rule = static_cast<const qvd_hf_rule *>(e->data);
        HF_LOG_INFO("%s : %.2f", rule->name != nullptr ? rule->name : "(null)",
                    static_cast<double>(rule->score));
    }
    HF_LOG_INFO("====");
}
