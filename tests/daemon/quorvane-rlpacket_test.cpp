/*
 * Checks the packets that carry rate limit events through queue files, from the builders through
 * the writer to the reader. Builders turn a key and an amount into an operation and a text
 * payload; the writer puts a 16 byte header before it, and the reader accepts the result only if
 * identifier, operation, length and payload all hold up. Files are memfds, so nothing touches the
 * disk, and malformed input is put together byte by byte because the writer refuses to produce it.
 */
#include "daemon/quorvane-rlpacket.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "library/hf_fd.h"
#include "tests/daemon/ratelimit_rig.h"
#include "tests/support/qv_test.h"

namespace {

using namespace std::string_literals;
using qvtest::LogCapture;
using rltest::Packet;

// The write leaves the offset at the end of the file, so a reader has to seek back first. EXPECT
// is used because ASSERT needs a function that returns void.
hf_unique_fd memory_file(const std::string &content) {
    hf_unique_fd fd(memfd_create("queue", MFD_CLOEXEC));
    EXPECT_EQ(write(fd.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    return fd;
}

std::string written(const rl_packet *packet) {
    hf_unique_fd fd(memfd_create("queue", MFD_CLOEXEC));
    EXPECT_TRUE(write_packet(fd.get(), packet));
    std::string out(4096, '\0');
    const ssize_t n = pread(fd.get(), out.data(), out.size(), 0);
    // A failed pread gives -1, which must not become a huge size; the empty string makes the
    // caller's comparison fail instead.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// A packet on disk: identifier, operation, length (all little-endian) and payload.
std::string on_disk(uint32_t id, uint32_t op, uint64_t length, const std::string &payload) {
    // The length is a separate argument so that a case can claim more bytes than the payload has.
    // memcpy keeps the host's byte order, so the result is little-endian on a little-endian host.
    std::string out(16, '\0');
    memcpy(out.data(), &id, 4);
    memcpy(out.data() + 4, &op, 4);
    memcpy(out.data() + 8, &length, 8);
    return out + payload;
}

TEST(QueuePacket, IsWrittenInTheQueueFileFormat) {
    Packet packet(ip_increment_packet("192.0.2.7", 5));
    ASSERT_NE(packet, nullptr);
    // 0xF3EB is 62443 and 0x0B is the 11 characters of the payload. The s suffix keeps the zero
    // bytes, and the split before the payload stops "\x00" from taking in the digits of the
    // address.
    EXPECT_EQ(written(packet.get()),
              "\xEB\xF3\x00\x00"s "\x01\x00\x00\x00"s "\x0B\x00\x00\x00\x00\x00\x00\x00"s
              "192.0.2.7:5");
}

TEST(QueuePacket, BuildersMakeTheirOperationAndPayload) {
    struct Case {
        const char *name;
        rl_packet *packet;
        uint32_t op;
        const char *payload;  // NULL: no packet
        const char *error;    // expected error message, or ""
    };
    // The builders run while the table below is initialised, so the capture must already exist.
    // Their errors end up in one list, in which a failing case looks for its own message.
    LogCapture log;
    // 1023 characters plus ":1" make 1025, one more than the limit of 1024.
    const std::string too_long(1023, 'u');
    const std::vector<Case> cases = {
        {"inbound increment", ip_increment_packet("192.0.2.7", 5), 1, "192.0.2.7:5", ""},
        {"amount is its low 8 bits", ip_increment_packet("192.0.2.7", 257), 1, "192.0.2.7:1", ""},
        {"255 is the largest amount", auth_increment_packet("user", 255), 2, "user:255", ""},
        {"a key may hold ':'", auth_increment_packet("user:x", 3), 2, "user:x:3", ""},
        {"amount 256 writes nothing", ip_increment_packet("192.0.2.7", 256), 0, nullptr,
         strerror(EINVAL)},
        {"empty key", auth_increment_packet("", 1), 0, nullptr, strerror(EINVAL)},
        {"remove an IP", ip_remove_packet("192.0.2.7"), 3, "192.0.2.7", ""},
        {"remove a user", auth_remove_packet("user"), 4, "user", ""},
        {"notify about a user", auth_notify_packet("user"), 5, "user", ""},
        {"notify without a user", auth_notify_packet(""), 0, nullptr, strerror(EINVAL)},
        {"increment with another operation", __create_increment_packet(3, "user", 1), 0, nullptr,
         "Invalid operation requested"},
        {"removal with another operation", __create_remove_or_notify_packet(1, "user"), 0,
         nullptr, "Invalid operation requested"},
        {"payload longer than a reader takes", auth_increment_packet(too_long.c_str(), 1), 0,
         nullptr, "payload size exceeds limit of 1024: 1025"},
    };
    const std::vector<std::string> errors = log.messages(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes ownership of the raw pointer from the table.
        Packet packet(c.packet);
        if (c.payload == nullptr) {
            EXPECT_EQ(packet, nullptr);
            EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end());
            continue;
        }
        ASSERT_NE(packet, nullptr);
        EXPECT_TRUE(rl_packet_is_valid(packet.get()));
        EXPECT_EQ(packet->op, c.op);
        EXPECT_EQ(packet->length, strlen(c.payload));
        EXPECT_STREQ(packet->payload, c.payload);
    }
}

TEST(QueuePacket, PayloadIsSplitAtItsLastColon) {
    Packet packet(auth_increment_packet("us:er", 7));
    ASSERT_NE(packet, nullptr);
    const char *colon = rl_payload_colon(packet.get());
    ASSERT_NE(colon, nullptr);
    // The cast gives both ends of the range the same pointer type, which the string constructor
    // requires.
    EXPECT_EQ(std::string(const_cast<const char *>(packet->payload), colon), "us:er");
    EXPECT_STREQ(colon + 1, "7");
}

TEST(QueuePacket, ReaderRefusesBadFieldsWithTheirMessages) {
    struct Case {
        const char *name;
        std::string bytes;
        std::string message;
    };
    // A case breaks one rule and expects exactly one error line. Operations run from 1 to 5, so 0
    // and 6 lie just outside; the 1025 byte payload is really there, so only its length can be the
    // reason.
    const std::vector<Case> cases = {
        {"wrong identifier", on_disk(1, 1, 3, "a:1"), "invalid packet identifier 1"},
        {"operation 0", on_disk(62443, 0, 3, "a:1"), "Invalid operation 0"},
        {"operation 6", on_disk(62443, 6, 3, "a:1"), "Invalid operation 6"},
        {"length 0", on_disk(62443, 1, 0, ""), strerror(EIO)},
        {"length 1025", on_disk(62443, 1, 1025, std::string(1025, 'a')),
         "payload size exceeds limit of 1024: 1025"},
        {"payload shorter than its length", on_disk(62443, 1, 10, "a:1"), strerror(EIO)},
        {"header cut short", on_disk(62443, 1, 3, "a:1").substr(0, 10), strerror(EIO)},
        {"empty file", "", strerror(EIO)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        hf_unique_fd fd = memory_file(c.bytes);
        EXPECT_EQ(read_packet(fd.get()), nullptr);
        EXPECT_EQ(log.messages(3), std::vector<std::string>{c.message});
    }
}

TEST(QueuePacket, ReaderTakesOnlyAWholePacketWhereverTheFileIsCut) {
    // The packet has 16 header bytes and 9 payload bytes, so the cuts from 0 to 24 end inside both
    // parts. The length field also bounds the read: the bytes of "trailing" must not reach the
    // payload.
    const std::string whole = on_disk(62443, 2, 9, "user:x:12");
    LogCapture log;
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        hf_unique_fd fd = memory_file(whole.substr(0, cut));
        EXPECT_EQ(read_packet(fd.get()), nullptr) << "cut at " << cut;
    }
    // The reader seeks to the start itself, wherever the descriptor stands.
    hf_unique_fd fd = memory_file(whole + "trailing");
    Packet packet(read_packet(fd.get()));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->op, 2u);
    EXPECT_EQ(packet->length, 9u);
    EXPECT_STREQ(packet->payload, "user:x:12");
}

TEST(QueuePacket, InvalidPacketsAreNotWritten) {
    LogCapture log;
    char payload[] = "a:1";
    const rl_packet wrong_id = {1, 1, 3, payload};
    const rl_packet no_length = {62443, 1, 0, payload};
    const rl_packet no_payload = {62443, 1, 3, nullptr};
    hf_unique_fd fd(memfd_create("queue", MFD_CLOEXEC));
    for (const rl_packet *p : {&wrong_id, &no_length, &no_payload}) {
        EXPECT_FALSE(rl_packet_is_valid(p));
        EXPECT_FALSE(write_packet(fd.get(), p));
    }
    EXPECT_FALSE(write_packet(-1, &wrong_id));
    // The size is still 0, so a refused packet leaves not even a header behind.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_END), 0);
}

}  // namespace
