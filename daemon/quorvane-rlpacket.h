// Queue packets of the rate limiter: one rate-limit event per queue file.
//
// A connection child turns each event into a packet and writes it into a queue file (see
// quorvane-rlentry); the rate-limiter process reads each file back with read_packet. On disk a
// packet is, in the host's byte order with no padding: the 32-bit identifier 62443, the 32-bit
// operation (1-5), the 64-bit payload length (1 to 1024) and that many bytes of payload text
// without terminator. An increment payload is the key, ':' and the amount (1-255) in decimal; it
// is split at its last ':', so a key may itself hold ':'. The other payloads are the key alone.
//
// Queue files are untrusted input: read_packet checks every field before it allocates or uses
// anything, and every field must be read whole. In memory the payload is an owned text with a
// terminating NUL after `length` bytes; packets are released with destroy_packet (NULL allowed).
//
// Failures are logged once through the error log call; functions return false or NULL.
#pragma once

#include <cstdint>

inline constexpr uint32_t RL_PACKET_ID = 62443;
inline constexpr uint64_t RL_MAX_PAYLOAD = 1024;

enum rl_operation : uint32_t {
    RL_OP_IP_INCREMENT = 1,
    RL_OP_AUTH_INCREMENT = 2,
    RL_OP_IP_REMOVE = 3,
    RL_OP_AUTH_REMOVE = 4,
    RL_OP_AUTH_NOTIFY = 5,
};

struct rl_packet {
    uint32_t id;
    uint32_t op;
    uint64_t length;
    char *payload;
};

// True when the packet exists, has the identifier, a non-zero operation and length, and a payload.
bool rl_packet_is_valid(const rl_packet *packet);
// Writes the packet as it lies on disk; false for a bad descriptor, an invalid packet or a failed
// write.
bool write_packet(int fd, const rl_packet *packet);
// Reads one packet from the start of the file; NULL when any field is missing, short or refused.
rl_packet *read_packet(int fd);

// Builders of the five packets. The increments take the low 8 bits of `amount`; an empty key or
// an amount whose low 8 bits are 0 gives NULL.
rl_packet *__create_increment_packet(uint32_t op, const char *key, int amount);
rl_packet *__create_remove_or_notify_packet(uint32_t op, const char *key);
rl_packet *ip_increment_packet(const char *key, int amount);
rl_packet *auth_increment_packet(const char *key, int amount);
rl_packet *ip_remove_packet(const char *key);
rl_packet *auth_remove_packet(const char *key);
rl_packet *auth_notify_packet(const char *key);
void destroy_packet(rl_packet *packet);

// The ':' that ends the key of an increment payload (its last one), or NULL when it has none.
const char *rl_payload_colon(const rl_packet *packet);
