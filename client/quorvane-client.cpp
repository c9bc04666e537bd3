// quorvane-client: what the mail server runs at each stage of an SMTP session. Installed
// set-user-ID root; only root and the mail server's account "mailnull" may run it.
//
//     quorvane-client C <suuid> <ip> <port> <tls>
//     quorvane-client A ... <authuser>
//     quorvane-client M ... <authuser> <mua> <helo> <tuuid> <sender>
//     quorvane-client R ... <sender> <recipient> <recipient count>
//     quorvane-client D ... <recipient count> <recipients> <subject> <from> <to> <cc> <attachments>
//
// It checks its caller, becomes the service account for good (before it reads anything of the
// session), packs the arguments into a request and, when the product is switched on, asks the
// daemon over its local socket. It prints at most one line for the mail server's configuration:
// "5.5.1 <text>" for a rejection, "5.5.2 <rule>" for a quarantine, "exempt" for an exemption
// (not for the plain recipient whitelist), and nothing for a pass, an unanswered stage or any
// failure. It always exits 0, so a failure of the filtering never fails the mail server's
// session. Errors go to syslog as "quorvane-client"; with VERBOSEDEBUG set, its log lines are
// written on standard output instead.
//
// Its whole exchange with the daemon (connect, request, response) is over within the build
// setting QV_CLIENT_TIMEOUT (seconds, compiled in as QV_CLIENT_TIMEOUT_MS), well under the 60
// seconds that Exim gives the command it runs: a daemon that stops answering then fails the stage
// like any other failure, and the mail passes. Exim could not end a client that waited longer,
// since it runs as the service account.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/qvd-packet.h"
#include "engine/quorvane.h"
#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "library/hf_sock.h"

namespace {

constexpr const char *kServiceAccount = "quorvane";
constexpr const char *kMailServerAccount = "mailnull";
constexpr const char *kSocketPath = "/run/quorvane/quorvane.sock";
constexpr std::chrono::milliseconds kDaemonTimeout{QV_CLIENT_TIMEOUT_MS};

struct request_owner {
    void operator()(qvd_request_packet *packet) const { qvd_request_packet_destroy(packet); }
};
struct response_owner {
    void operator()(qvd_response_packet *packet) const { qvd_response_packet_destroy(packet); }
};
struct sock_owner {
    void operator()(hf_sock *sock) const { hf_sock_destroy(sock); }
};

bool valid_argument_count(int argc) {
    return argc == 6 || argc == 7 || argc == 11 || argc == 13 || argc == 19;
}

// Root, or the mail server's account when it exists.
bool __is_privileged_user() {
    const uid_t caller = getuid();
    if (caller == 0) return true;
    const struct passwd *pw = getpwnam(kMailServerAccount);
    return pw != nullptr && pw->pw_uid == caller;
}

void print_usage(const char *program) {
    HF_LOG_INFO("Usage : %s C [suuid] [ip] [port] [tls]", program);
    HF_LOG_INFO("Usage : %s A [suuid] [ip] [port] [tls] [authuser]", program);
    HF_LOG_INFO("Usage : %s M [suuid] [ip] [port] [tls] [authuser] [mua] [helo] [tuuid] [sender]",
                program);
    HF_LOG_INFO("Usage : %s R [suuid] [ip] [port] [tls] [authuser] [mua] [helo] [tuuid] [sender] "
                "[recipient] [recipient count]",
                program);
    HF_LOG_INFO("Usage : %s D [suuid] [ip] [port] [tls] [authuser] [mua] [helo] [tuuid] [sender] "
                "[recipient] [recipient count] [recipients] [subject] [from] [to] [cc] "
                "[attachments]",
                program);
}

const char *or_null(const char *text) { return text != nullptr ? text : "(null)"; }

// The line the mail server reads, by the daemon's verdict.
void print_verdict(const qvd_response_packet *response) {
    switch (response->result) {
    case RESPONSE_QUARANTINE:
        HF_LOG_DEBUG("response is 'quarantine'");
        printf("5.5.2 %s\n", or_null(response->spam_hit));
        break;
    case RESPONSE_NOT_PASSED:
        HF_LOG_DEBUG("response is not 'passed'");
        HF_LOG_DEBUG("message [%s]", or_null(response->message));
        printf("5.5.1 %s\n", or_null(response->message));
        break;
    case RESPONSE_EXEMPT:
        HF_LOG_DEBUG("response is 'exempt'");
        if (response->spam_hit != nullptr && strcmp(response->spam_hit, "to_whitelist") != 0) {
            fputs("exempt", stdout);
        }
        break;
    default:
        HF_LOG_DEBUG("response is 'passed'");
        break;
    }
}

void ask_daemon(int argc, char **argv) {
    std::unique_ptr<qvd_request_packet, request_owner> request(
        qvd_request_packet_from_args(argc, argv));
    if (!request || !quorvane_enabled()) return;
    const std::string path = hf_root_path(kSocketPath);
    const hf_deadline deadline = std::chrono::steady_clock::now() + kDaemonTimeout;
    std::unique_ptr<hf_sock, sock_owner> sock(hf_sock_new(path.c_str(), 0, AF_UNIX));
    if (!sock || !hf_sock_connect(sock.get(), deadline)) {
        HF_LOG_DEBUG("Failed to connect to the server");
        return;
    }
    if (!qvd_request_packet_send(sock->fd, request.get(), deadline)) {
        HF_LOG_ERROR("Failed to send daemon request packet to the server");
        return;
    }
    request.reset();
    std::unique_ptr<qvd_response_packet, response_owner> response(
        qvd_response_packet_receive(sock->fd, deadline));
    if (!response) {
        HF_LOG_ERROR("Failed to receive daemon response packet from the server");
        return;
    }
    HF_LOG_DEBUG("Got a response");
    sock.reset();
    print_verdict(response.get());
}

}  // namespace

int main(int argc, char **argv) {
    if (!hf_open_std_fds()) return 0;
    signal(SIGPIPE, SIG_IGN);
    openlog("quorvane-client", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);
    const uid_t caller = getuid();
    bool allowed = __is_privileged_user();
    if (allowed && !hf_drop_privileges(kServiceAccount)) {
        HF_LOG_ERROR("Failed to escalate to runas user");
        allowed = false;
    }
    if (!allowed) {
        HF_LOG_ERROR("invalid run as user: %d", static_cast<int>(caller));
        return 0;
    }
    hf_set_log_callback(hf_log_to_stdout);
    if (!valid_argument_count(argc)) {
        print_usage(argv[0]);
        return 0;
    }
    if (getenv("VERBOSEDEBUG") == nullptr) hf_set_log_callback(syslog);
    ask_daemon(argc, argv);
    fflush(stdout);
    return 0;
}
