// The wire protocol of the daemon's local stream socket: request and response packets.
//
// One connection carries one request and at most one response. Integers travel in the host's
// byte order with no padding; every text is a packet string: a 16-bit unsigned length followed
// by that many bytes without terminator, length 0 meaning absent. A text longer than 65535
// bytes is sent cut to 65535 bytes (a recipient list after its last whole address), so an
// over-long text never arrives as absent.
//
// Everything read from a descriptor is untrusted: each field is read whole with an exact read
// (a connection that ends inside a field refuses the packet), every length bounds its own
// allocation, and a refused packet is freed before the reader returns. The client's sends and
// reads take the deadline of its exchange with the daemon, past which they fail as on a broken
// connection; without one they wait as long as the peer takes. Records own all their
// texts (length plus a NUL-terminated heap copy, NULL when absent) and are released with their
// destroy functions, which accept NULL.
//
// Failures are logged once through the error log call; functions return false, 0 or NULL.
#pragma once

#include <cstdint>

#include "engine/smtp_state.h"
#include "library/hf_sock.h"

// The magic first field of every packet.
constexpr uint16_t QVD_PACKET_ID = 0xF3EA;

// The stage byte of a packet.
enum packet_state : uint8_t {
    PACKET_STATE_CONNECT = 1,
    PACKET_STATE_AUTH = 2,
    PACKET_STATE_MAIL = 3,
    PACKET_STATE_RCPT = 4,
    PACKET_STATE_DATAEND = 5,
    PACKET_STATE_STAT = 6,
};

// The verdict of a response; 0 is never sent.
enum response_result : uint32_t {
    RESPONSE_PASSED = 1,
    RESPONSE_EXEMPT = 2,
    RESPONSE_QUARANTINE = 3,
    RESPONSE_NOT_PASSED = 4,
};

struct qvd_request_packet {
    uint16_t id;
    uint8_t state;
    uint16_t sessionuuidlen;
    char *sessionuuid;
    uint16_t iplen;
    char *ip;
    uint16_t portlen;
    char *port;
    uint8_t tls;
    uint16_t authlen;
    char *auth;
    uint8_t mua;
    uint16_t helolen;
    char *helo;
    uint16_t tuuidlen;
    char *tuuid;
    uint16_t fromlen;
    char *from;
    uint16_t tolen;
    char *to;
    uint32_t tocount;
    uint16_t recipientslen;
    char *recipients;
    uint16_t subjectheaderlen;
    char *subjectheader;
    uint16_t fromheaderlen;
    char *fromheader;
    uint16_t toheaderlen;
    char *toheader;
    uint16_t ccheaderlen;
    char *ccheader;
    uint16_t attachmentslen;
    char *attachments;
};

struct qvd_response_packet {
    uint16_t id;
    uint32_t result;
    uint16_t messagelen;
    char *message;
    uint16_t spam_hitlen;
    char *spam_hit;
};

// Writes one packet string: the length, then that many bytes of `text`.
bool qvd_packet_write_string(int fd, uint16_t length, const char *text);
// Reads one packet string into the slot, freeing what it held; length 0 leaves the text NULL.
// With a deadline (the client's, on its socket), a text not complete by then fails the read
// with ETIMEDOUT, as a connection that ends first does.
bool qvd_packet_read_string(int fd, uint16_t *length, char **text,
                            hf_deadline deadline = HF_NO_DEADLINE);

// Request side (client and replayer).

// Builds a request from the client's command line: argv[1] is the stage word, the other
// arguments follow by position. NULL when the command line is refused.
qvd_request_packet *qvd_request_packet_from_args(int argc, const char *const *argv);
// True when the packet may be sent or used: its id, a stage of 1 to 5, an IP, an AUTH user at
// the AUTH stage, and no text that holds a NUL byte (which would arrive shorter, or empty).
bool qvd_request_packet_validate(const qvd_request_packet *packet);
// With a deadline (the client's, on its socket), a daemon that has not taken the whole request
// by then fails the send with ETIMEDOUT, as any failed write does.
bool qvd_request_packet_send(int fd, const qvd_request_packet *packet,
                             hf_deadline deadline = HF_NO_DEADLINE);
// The request that would rebuild `state`; NULL for a state without an IP or of another stage.
qvd_request_packet *qvd_request_packet_from_smtp_state(const smtp_state *state);
void qvd_request_packet_destroy(qvd_request_packet *packet);

// Daemon side.

// Reads the id and the stage byte; the stage 1-6, or 0 on any failure.
uint8_t qvd_request_packet_receive_state(int fd);
// Reads the rest of a request (every field after the stage byte) into a new record; the caller
// fills in `id` and `state`. NULL on any failure.
qvd_request_packet *qvd_request_packet_receive(int fd);
// A new state from a valid request, filled cumulatively by stage; the packet stays the caller's.
smtp_state *qvd_request_packet_to_smtp_state(const qvd_request_packet *packet);
// Sends one response; result 0 sends nothing.
bool qvd_response_packet_send(int fd, uint32_t result, const char *message, const char *spam_hit);

// Client side.

// With a deadline (the client's, on its socket), a response not complete by then fails the read
// with ETIMEDOUT, as a connection that ends first does.
qvd_response_packet *qvd_response_packet_receive(int fd, hf_deadline deadline = HF_NO_DEADLINE);
void qvd_response_packet_destroy(qvd_response_packet *packet);

// Names and dumps.

const char *qvd_packet_state_name(uint32_t state);
void qvd_request_packet_dump(const qvd_request_packet *packet);
void qvd_response_packet_dump(const qvd_response_packet *packet);
