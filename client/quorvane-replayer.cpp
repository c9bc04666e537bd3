// quorvane-replayer: runs one recorded recipient-stage request through every check of the
// engine in its own process, without the daemon, and prints which rules and which block maps
// would hit:
//
//     quorvane-replayer R <suuid> <ip> <port> <tls> <authuser> <mua> <helo> <tuuid> <sender>
//                         <recipient> <recipient count>
//
// On standard output, in compact JSON: {"spam_hits":[...],"qbl_hits":[...]}; exit 0. A wrong
// argument count prints the usage on standard error; that and every failure exit 1 with nothing
// on standard output. It writes no message log lines, counters or rate-limit events. Started by
// root, it runs as the service account for good, as the daemon's children do: the checks parse
// the lists, patterns and block maps that account writes. The arguments are untrusted; they only
// become the session state the checks read, and reach the output only as JSON strings, escaped by
// the writer.
#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "client/quorvane-replay.h"
#include "daemon/qvd-packet.h"
#include "engine/hfspamrule.h"
#include "engine/quorvane-checks.h"
#include "engine/quorvane.h"
#include "engine/qv_file_cache.h"
#include "library/hf_clibs.h"
#include "library/hf_json.h"

namespace {

struct state_owner {
    void operator()(smtp_state *state) const { destroy_smtp_state(state); }
};
struct json_owner {
    void operator()(hf_json_node *node) const { hf_json_destroy_node(node); }
};

smtp_state *state_from_args(int argc, char **argv) {
    qvd_request_packet *packet = qvd_request_packet_from_args(argc, argv);
    smtp_state *state = packet != nullptr ? qvd_request_packet_to_smtp_state(packet) : nullptr;
    qvd_request_packet_destroy(packet);
    return state;
}

// Both replays of the state, as the object the program prints.
hf_json_node *replay_hits(smtp_state *state) {
    std::unique_ptr<hf_json_node, json_owner> object(
        hf_json_create_node_object_ex(nullptr, nullptr, nullptr));
    if (!object) return nullptr;
    hf_list *hits = nullptr;
    bool done = run_all_spam_checks(state, rule_list, &hits) &&
                add_hits_array("spam_hits", hits, object.get());
    hf_destroy_list(&hits, free);
    done = done && run_all_qbl_checks(state, rule_list, &hits) &&
           add_hits_array("qbl_hits", hits, object.get());
    hf_destroy_list(&hits, free);
    return done ? object.release() : nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    umask(022);
    openlog("quorvane-replayer", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);
    if (!hf_give_up_root("quorvane")) return 1;
    if (argc != 13) {
        fprintf(stderr,
                "Usage : %s R [suuid] [ip] [port] [tls] [authuser] [mua] [helo] [tuuid] [sender] "
                "[recipient] [recipient count]\n",
                argv[0]);
        return 1;
    }
    if (!quorvane_init()) {
        HF_LOG_ERROR("Failed to initialize the spam engine");
        return 1;
    }
    std::unique_ptr<smtp_state, state_owner> state(state_from_args(argc, argv));
    if (!state) {
        HF_LOG_ERROR("Failed to convert command line arguments into smtp state");
        quorvane_destroy_rules();
        return 1;
    }
    std::unique_ptr<hf_json_node, json_owner> hits;
    {
        // One recorded request: each file is read once.
        const qv_request_scope scope;
        if (__process_state(state.get())) hits.reset(replay_hits(state.get()));
    }
    if (!hits) {
        HF_LOG_ERROR("Failed to process the smtp state");
        state.reset();
        quorvane_destroy_rules();
        return 1;
    }
    const bool printed = hf_json_print(stdout, hits.get(), false) && fflush(stdout) == 0;
    hits.reset();
    state.reset();
    quorvane_destroy_rules();
    return printed ? 0 : 1;
}
