/*
 * Builds, checks, writes and reads the packets that carry one rate-limit event from a connection
 * child to the rate limiter. The builders turn a key, and for increments an amount, into payload
 * text; write_packet flattens the packet into a 16-byte header and the payload, and read_packet
 * takes the same fields back in the same order. Both the builders and the reader end in
 * new_packet, so there is one place that allocates and one length limit. Whoever receives a packet
 * releases it with destroy_packet.
 */
#include "daemon/quorvane-rlpacket.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_file.h"

namespace {

// Identifier, operation and length as they lie on disk. sizeof(rl_packet) would not do, because
// the struct also holds the payload pointer.
constexpr size_t kHeaderSize = 4 + 4 + 8;

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

// A new packet holding a copy of `payload`; NULL when the payload is longer than a reader takes
// or the packet cannot be allocated.
rl_packet *new_packet(uint32_t op, const std::string &payload) {
    if (payload.size() > RL_MAX_PAYLOAD) {
        HF_LOG_ERROR("payload size exceeds limit of 1024: %zu", payload.size());
        return nullptr;
    }
    auto *packet = static_cast<rl_packet *>(HF_CALLOC(1, sizeof(rl_packet)));
    if (packet == nullptr) return nullptr;
    // The extra zeroed byte is the terminating NUL; it is not counted in `length` and does not go
    // to disk.
    packet->payload = static_cast<char *>(HF_CALLOC(payload.size() + 1, 1));
    if (packet->payload == nullptr) {
        free(packet);
        return nullptr;
    }
    memcpy(packet->payload, payload.data(), payload.size());
    packet->id = RL_PACKET_ID;
    packet->op = op;
    packet->length = payload.size();
    return packet;
}

// Reads one field whole; a failed, empty or short read logs the text for EIO.
bool read_field(int fd, void *field, size_t size) {
    auto *out = static_cast<char *>(field);
    while (size > 0) {
        // read may return fewer bytes than asked for, so the loop goes on behind those already
        // stored; an end of file before the field is full is an error.
        const ssize_t n = read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            HF_LOG_ERRNO(EIO);
            return false;
        }
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The upper end of the operation range is not tested here: generate_storage_key does that itself
// before it uses the operation as an index.
bool rl_packet_is_valid(const rl_packet *packet) {
    return packet != nullptr && packet->id == RL_PACKET_ID && packet->op != 0 &&
           packet->length != 0 && packet->payload != nullptr;
}

bool write_packet(int fd, const rl_packet *packet) {
    if (fd < 0 || !rl_packet_is_valid(packet)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // One buffer, so the packet goes out in as few writes as its size allows.
    std::string bytes(kHeaderSize + packet->length, '\0');
    // The fields are copied one by one to offsets 0, 4, 8 and 16, so the pointer in the struct
    // stays out of the file. The payload "abc:3" makes a file of 21 bytes.
    memcpy(bytes.data(), &packet->id, 4);
    memcpy(bytes.data() + 4, &packet->op, 4);
    memcpy(bytes.data() + 8, &packet->length, 8);
    memcpy(bytes.data() + kHeaderSize, packet->payload, packet->length);
    if (!hf_write(fd, bytes.data(), bytes.size())) {
        HF_LOG_ERRNO(EIO);
        return false;
    }
    return true;
}

rl_packet *read_packet(int fd) {
    if (fd < 0) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // Reading starts at offset 0 wherever the descriptor stands, so it must be seekable; a pipe is
    // refused here.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        HF_LOG_ERRNO(EIO);
        return nullptr;
    }
    uint32_t id = 0;
    uint32_t op = 0;
    uint64_t length = 0;
    if (!read_field(fd, &id, sizeof id)) return nullptr;
    if (id != RL_PACKET_ID) {
        HF_LOG_ERROR("invalid packet identifier %u", id);
        return nullptr;
    }
    if (!read_field(fd, &op, sizeof op)) return nullptr;
    if (op < RL_OP_IP_INCREMENT || op > RL_OP_AUTH_NOTIFY) {
        HF_LOG_ERROR("Invalid operation %u", op);
        return nullptr;
    }
    if (!read_field(fd, &length, sizeof length)) return nullptr;
    // The length comes from the file, so it is bounded before the payload buffer is sized by it.
    if (length > RL_MAX_PAYLOAD) {
        HF_LOG_ERROR("payload size exceeds limit of 1024: %llu",
                     static_cast<unsigned long long>(length));
        return nullptr;
    }
    if (length == 0) {
        HF_LOG_ERRNO(EIO);
        return nullptr;
    }
    std::string payload(length, '\0');
    if (!read_field(fd, payload.data(), payload.size())) return nullptr;
    return new_packet(op, payload);
}

rl_packet *__create_increment_packet(uint32_t op, const char *key, int amount) {
    // 257 becomes 1 and -1 becomes 255, while 256 becomes 0 and is refused.
    const unsigned low = static_cast<unsigned>(amount) & 0xFFu;
    if (empty(key) || low == 0) return nullptr;
    if (op != RL_OP_IP_INCREMENT && op != RL_OP_AUTH_INCREMENT) {
        HF_LOG_ERROR("Invalid operation requested");
        return nullptr;
    }
    HF_LOG_DEBUG("key is [%s]", key);
    // The length limit covers the colon and the digits as well: a key of 1020 bytes still fits
    // with ":255", one of 1021 does not.
    return new_packet(op, std::string(key) + ':' + std::to_string(low));
}

rl_packet *__create_remove_or_notify_packet(uint32_t op, const char *key) {
    if (empty(key)) return nullptr;
    if (op != RL_OP_IP_REMOVE && op != RL_OP_AUTH_REMOVE && op != RL_OP_AUTH_NOTIFY) {
        HF_LOG_ERROR("Invalid operation requested");
        return nullptr;
    }
    return new_packet(op, key);
}

namespace {

// The checks of the public builders, logged under the builder's own name.
rl_packet *increment(const char *function, uint32_t op, const char *key, int amount) {
    // The same test in __create_increment_packet returns NULL silently, so it is made here first
    // to get the error logged.
    if (empty(key) || (static_cast<unsigned>(amount) & 0xFFu) == 0) {
        hf_log_error(function, __FILE_NAME__, __LINE__, "%s", strerror(EINVAL));
        return nullptr;
    }
    return __create_increment_packet(op, key, amount);
}

rl_packet *remove_or_notify(const char *function, uint32_t op, const char *key) {
    if (empty(key)) {
        hf_log_error(function, __FILE_NAME__, __LINE__, "%s", strerror(EINVAL));
        return nullptr;
    }
    return __create_remove_or_notify_packet(op, key);
}

}  // namespace

rl_packet *ip_increment_packet(const char *key, int amount) {
    return increment(__func__, RL_OP_IP_INCREMENT, key, amount);
}

rl_packet *auth_increment_packet(const char *key, int amount) {
    return increment(__func__, RL_OP_AUTH_INCREMENT, key, amount);
}

rl_packet *ip_remove_packet(const char *key) {
    return remove_or_notify(__func__, RL_OP_IP_REMOVE, key);
}

rl_packet *auth_remove_packet(const char *key) {
    return remove_or_notify(__func__, RL_OP_AUTH_REMOVE, key);
}

rl_packet *auth_notify_packet(const char *key) {
    return remove_or_notify(__func__, RL_OP_AUTH_NOTIFY, key);
}

void destroy_packet(rl_packet *packet) {
    if (packet == nullptr) return;
    free(packet->payload);
    free(packet);
}

const char *rl_payload_colon(const rl_packet *packet) {
    if (packet == nullptr || packet->payload == nullptr) return nullptr;
    // For "a:b:5" this is the second colon, leaving the key "a:b". The operation is not looked at,
    // so callers must first make sure that the packet is an increment; in a removal the colon
    // would belong to the key.
    return strrchr(packet->payload, ':');
}
