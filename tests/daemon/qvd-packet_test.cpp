/*
 * Checks the daemon's request and response packets byte for byte, over in-memory files and socket
 * pairs. A request goes from a command line to a packet, from the packet to bytes, and back
 * through receive_state: first id and stage, then the body, then an smtp_state. Refusals are
 * judged by the log line as well as by the return value, and often by the absence of written
 * bytes. Writing and reading share one file offset, so a file must be rewound before it is read
 * again.
 */
#include "daemon/qvd-packet.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "library/hf_fd.h"
#include "tests/support/qv_test.h"

namespace {

using namespace std::string_literals;
using qvtest::LogCapture;

using Args = std::vector<const char *>;

// The module hands out raw pointers with a destroy function for each kind. These deleters tie the
// two together, so a packet is freed even when an ASSERT leaves the test early.
struct PacketOwner {
    void operator()(qvd_request_packet *p) const { qvd_request_packet_destroy(p); }
};
using Packet = std::unique_ptr<qvd_request_packet, PacketOwner>;
struct StateOwner {
    void operator()(smtp_state *s) const { destroy_smtp_state(s); }
};
using State = std::unique_ptr<smtp_state, StateOwner>;
struct ResponseOwner {
    void operator()(qvd_response_packet *p) const { qvd_response_packet_destroy(p); }
};
using Response = std::unique_ptr<qvd_response_packet, ResponseOwner>;

// The count includes the program name at index 0, as in main, but no closing null pointer follows
// the last argument. The strings stay the caller's.
Packet from_args(const Args &args) {
    return Packet(qvd_request_packet_from_args(static_cast<int>(args.size()), args.data()));
}

// An in-memory file standing in for the connection: what is written can be read back, and its
// end reads like a peer that closed the connection.
hf_unique_fd memory_file(const std::string &content = "") {
    hf_unique_fd fd(memfd_create("packet", MFD_CLOEXEC));
    EXPECT_TRUE(fd);
    if (!content.empty()) {
        EXPECT_EQ(write(fd.get(), content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
    }
    // Writing left the offset at the end; without the rewind the first read would already find the
    // end of the file.
    lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

std::string read_back(int fd) {
    std::string out;
    // The offset may stand anywhere after a send. It is left at the end afterwards, so a test that
    // goes on to receive from the same file has to seek back to 0 first.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
}

std::string sent_bytes(const qvd_request_packet *packet) {
    hf_unique_fd fd = memory_file();
    // Sending validates the packet, so this helper is only for packets that are complete for their
    // stage.
    EXPECT_TRUE(qvd_request_packet_send(fd.get(), packet));
    return read_back(fd.get());
}

// What the daemon's child does with a connection: stage byte, packet, state.
State receive_state(int fd) {
    const uint8_t stage = qvd_request_packet_receive_state(fd);
    // Zero is no stage but the sign of a refusal: a wrong id, an unknown stage or a stream that
    // ended.
    if (stage == 0) return nullptr;
    Packet packet(qvd_request_packet_receive(fd));
    if (packet == nullptr) return nullptr;
    // The body read here does not carry the id and stage, which were consumed before it. They are
    // put back because the conversion validates the packet and refuses one with a wrong id or
    // stage.
    packet->id = QVD_PACKET_ID;
    packet->state = stage;
    return State(qvd_request_packet_to_smtp_state(packet.get()));
}

// The longest command line, 19 arguments with all fields in reach; other tests copy it and replace
// index 13 (recipients), 14 (subject) or 18 (attachments). The mapped address and the line break
// in the subject are there to be rewritten on the way.
const Args kDataEnd = {"quorvane-client", "D", "s-uuid", "::ffff:192.0.2.7", "25", "1", "",
                       "0", "mail.example.com", "t-uuid", "a@example.com", "b@example.org", "2",
                       "b@example.org,c@example.org", "Hi\r\n there", "A <a@example.com>", "",
                       "", "x.pdf@@@y.doc"};

// The format is the same for all stages: fields a stage does not use travel as zeros. Texts are a
// two-byte length, low byte first, and then the characters without a closing NUL; the recipient
// count takes four bytes.
TEST(RequestPacket, GoldenBytesPerStage) {
    struct Case {
        const char *name;
        Args args;
        std::string bytes;
    };
    // The s suffix keeps the NUL bytes; built from a plain literal, the string would end at the
    // first one.
    const std::string none = "\x00\x00"s;
    // Literals are broken after some escapes because a hex escape takes in all the hex digits that
    // follow: "\x00" directly before "2001" would be read as one number. In the flag fields "yes"
    // gives 0 and "2" gives 1.
    const Case cases[] = {
        {"connect",
         {"quorvane-client", "C", "s1", "2001:DB8:0:0::1", "587", "yes"},
         "\xEA\xF3\x01"
         "\x02\x00s1"
         "\x0B\x00" "2001:db8::1"
         "\x03\x00" "587"
         "\x00"s + none + "\x00"s + none + none + none + none + "\x00\x00\x00\x00"s + none + none +
             none + none + none + none},
        {"auth",
         {"quorvane-client", "AUTH", "s2", "192.0.2.8", "465", "2", "user@example.com"},
         "\xEA\xF3\x02"
         "\x02\x00s2"
         "\x09\x00" "192.0.2.8"
         "\x03\x00" "465"
         "\x01"
         "\x10\x00user@example.com"
         "\x00"s + none + none + none + none + "\x00\x00\x00\x00"s + none + none + none + none +
             none + none},
        {"mail with a bounce sender",
         {"quorvane-client", "M", "s3", "192.0.2.9", "25", "0", "", "1", "helo.example", "t3",
          ""},
         "\xEA\xF3\x03"
         "\x02\x00s3"
         "\x09\x00" "192.0.2.9"
         "\x02\x00" "25"
         "\x00"s + none + "\x01\x0C\x00helo.example\x02\x00t3"s + none + none +
             "\x00\x00\x00\x00"s + none + none + none + none + none + none},
        {"rcpt",
         {"quorvane-client", "RCPT", "s4", "10.0.0.1", "25", "0", "", "0", "", "t4",
          "a@example.com", "r@example.com", "3"},
         "\xEA\xF3\x04"
         "\x02\x00s4"
         "\x08\x00" "10.0.0.1"
         "\x02\x00" "25"
         "\x00"s + none + "\x00"s + none +
             "\x02\x00t4\x0D\x00" "a@example.com\x0D\x00r@example.com\x03\x00\x00\x00"s + none +
             none + none + none + none + none},
        {"dataend",
         kDataEnd,
         "\xEA\xF3\x05"
         "\x06\x00s-uuid"
         "\x09\x00" "192.0.2.7"
         "\x02\x00" "25"
         "\x01"s + none + "\x00"s +
             "\x10\x00mail.example.com"
             "\x06\x00t-uuid"
             "\x0D\x00" "a@example.com"
             "\x0D\x00" "b@example.org"
             "\x02\x00\x00\x00"
             "\x1B\x00" "b@example.org,c@example.org"
             "\x09\x00Hi  there"
             "\x11\x00" "A <a@example.com>"s +
             none + none + "\x0D\x00x.pdf@@@y.doc"s},
    };
    for (const Case &c : cases) {
        Packet packet = from_args(c.args);
        ASSERT_NE(packet, nullptr) << c.name;
        EXPECT_EQ(sent_bytes(packet.get()), c.bytes) << c.name;
    }
}

TEST(RequestPacket, CommandLinesThatBuildNoPacket) {
    struct Case {
        const char *name;
        Args args;
    };
    // Each stage takes an exact number of arguments, the program name included: 6 for connect and
    // 7 for auth, so the same seven that suit auth are one too many for connect. Stage words are
    // upper case; both "A" and "AUTH" are accepted elsewhere in these tests.
    const Case cases[] = {
        {"no stage", {"quorvane-client"}},
        {"unknown stage", {"quorvane-client", "X", "s", "192.0.2.1", "25", "0"}},
        {"empty stage word", {"quorvane-client", "", "s", "192.0.2.1", "25", "0"}},
        {"lower-case stage", {"quorvane-client", "c", "s", "192.0.2.1", "25", "0"}},
        {"connect with one too many", {"quorvane-client", "C", "s", "192.0.2.1", "25", "0", "x"}},
        {"auth with one too few", {"quorvane-client", "A", "s", "192.0.2.1", "25", "0"}},
        {"empty IP", {"quorvane-client", "C", "s", "", "25", "0"}},
        {"NULL argument", {"quorvane-client", "C", "s", nullptr, "25", "0"}},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(from_args(c.args), nullptr) << c.name;
        EXPECT_TRUE(log.contains("ERROR qvd_request_packet_from_args(): Invalid argument"))
            << c.name << "\n" << log.dump();
    }
    LogCapture log;
    // A null argument array is refused before its count of 2 is put to use.
    EXPECT_EQ(qvd_request_packet_from_args(2, nullptr), nullptr);
}

TEST(RequestPacket, ClientIpIsNormalised) {
    struct Case {
        const char *given;
        const char *sent;
    };
    // IPv6 is lowered and shortened, and a mapped IPv4 address becomes plain IPv4 in both
    // spellings: in C000:0207 the bytes C0, 00, 02, 07 are 192, 0, 2, 7. A text that is no address
    // passes through unchanged, so building a packet is no check of the address.
    const Case cases[] = {
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::FFFF:C000:0207", "192.0.2.7"},
        {"::1", "::1"},
        {"::", "::"},
        {"fe80::1:2", "fe80::1:2"},
        {"192.0.2.1", "192.0.2.1"},
        {"not-an-address", "not-an-address"},
    };
    for (const Case &c : cases) {
        Packet packet = from_args({"quorvane-client", "C", "s", c.given, "25", "0"});
        ASSERT_NE(packet, nullptr) << c.given;
        EXPECT_STREQ(packet->ip, c.sent) << c.given;
        // The length must follow the rewritten text, as it decides how many bytes are sent:
        // "2001:DB8:0:0::1" has 15 characters, its short form 11.
        EXPECT_EQ(packet->iplen, strlen(c.sent)) << c.given;
    }
}

TEST(RequestPacket, FlagsAndCountsAreDecimal) {
    struct Case {
        const char *text;
        uint8_t flag;
    };
    // Any number but zero becomes 1, also a negative one or one after a blank. A text without
    // leading digits counts as 0, and 4294967296 is 2 to the power of 32, whose low 32 bits are
    // all zero.
    const Case cases[] = {{"1", 1}, {"2", 1}, {"-1", 1}, {"0", 0}, {"yes", 0},
                          {"", 0},  {" 7", 1}, {"4294967296", 0}};
    for (const Case &c : cases) {
        // The same text is passed for tls and mua, so one row checks both flags.
        Packet packet = from_args({"quorvane-client", "M", "s", "192.0.2.1", "25", c.text, "",
                                   c.text, "h", "t", "f@example.com"});
        ASSERT_NE(packet, nullptr) << c.text;
        EXPECT_EQ(packet->tls, c.flag) << c.text;
        EXPECT_EQ(packet->mua, c.flag) << c.text;
    }
    Packet rcpt = from_args({"quorvane-client", "R", "s", "192.0.2.1", "25", "0", "", "0", "h",
                             "t", "f@example.com", "r@example.com", "12abc"});
    ASSERT_NE(rcpt, nullptr);
    // Counts are read up to the first character that is no digit.
    EXPECT_EQ(rcpt->tocount, 12u);
}

TEST(RequestPacket, ValidationRefusals) {
    // Auth is the stage used here because it needs a user, which lets the rows spoil that field
    // too. The unspoiled packet shows that each refusal below comes from the row's own change.
    Packet good = from_args({"quorvane-client", "A", "s", "192.0.2.1", "25", "0", "u"});
    ASSERT_NE(good, nullptr);
    EXPECT_TRUE(qvd_request_packet_validate(good.get()));

    struct Case {
        const char *name;
        void (*spoil)(qvd_request_packet *);
        const char *message;
    };
    // A text is valid only if its length equals the distance to its first NUL. The user of three
    // NUL bytes claims 3 and measures 0; the address cut at index 3 reads "192" but claims 9. Rows
    // that remove a text also set its length to 0, so they test absence and not a mismatch.
    const Case cases[] = {
        {"id", [](qvd_request_packet *p) { p->id = 0xF3EB; }, "invalid packet id detected!"},
        {"stage 0", [](qvd_request_packet *p) { p->state = 0; }, "invalid state type detected"},
        {"statistics stage", [](qvd_request_packet *p) { p->state = PACKET_STATE_STAT; },
         "invalid state type detected"},
        {"no IP",
         [](qvd_request_packet *p) {
             free(p->ip);
             p->ip = nullptr;
             p->iplen = 0;
         },
         "invalid IP address detected"},
        {"auth without user",
         [](qvd_request_packet *p) {
             free(p->auth);
             p->auth = nullptr;
             p->authlen = 0;
         },
         "invalid authentication argument detected!"},
        // Texts holding NUL bytes, as a peer may send them: each would arrive shorter or empty.
        {"auth user of NUL bytes",
         [](qvd_request_packet *p) {
             free(p->auth);
             // One byte more than the claimed length, so the text is still terminated and can be
             // measured.
             p->auth = static_cast<char *>(calloc(4, 1));
             p->authlen = 3;
         },
         "invalid authentication argument detected!"},
        {"IP of NUL bytes",
         [](qvd_request_packet *p) {
             free(p->ip);
             p->ip = static_cast<char *>(calloc(2, 1));
             p->iplen = 1;
         },
         "invalid IP address detected"},
        {"IP cut by a NUL byte",
         [](qvd_request_packet *p) { p->ip[3] = '\0'; },
         "invalid IP address detected"},
        {"session UUID with a NUL byte",
         [](qvd_request_packet *p) {
             free(p->sessionuuid);
             p->sessionuuid = static_cast<char *>(calloc(3, 1));
             p->sessionuuid[0] = 's';
             p->sessionuuid[2] = 't';
             p->sessionuuidlen = 3;
         },
         "invalid sessionuuid argument detected!"},
    };
    for (const Case &c : cases) {
        // Built anew for each row, as the change is made to the packet itself.
        Packet packet = from_args({"quorvane-client", "A", "s", "192.0.2.1", "25", "0", "u"});
        c.spoil(packet.get());
        LogCapture log;
        EXPECT_FALSE(qvd_request_packet_validate(packet.get())) << c.name;
        EXPECT_TRUE(log.contains(std::string("ERROR qvd_request_packet_validate(): ") + c.message))
            << c.name << "\n" << log.dump();
        // Cleared so that the next line found is the sender's own and not the validator's from the
        // call above.
        log.clear();
        hf_unique_fd fd = memory_file();
        EXPECT_FALSE(qvd_request_packet_send(fd.get(), packet.get())) << c.name;
        EXPECT_TRUE(log.contains("Invalid daemon request packet")) << c.name;
        // Validation comes before the first write, so the peer never gets part of a bad packet.
        EXPECT_EQ(read_back(fd.get()), "") << c.name;
        // The receiving side applies the same check, so a peer that skips validation gains no
        // state.
        EXPECT_EQ(qvd_request_packet_to_smtp_state(packet.get()), nullptr) << c.name;
    }
    LogCapture log;
    EXPECT_FALSE(qvd_request_packet_validate(nullptr));
    // The packet is good here; it is the descriptor that is refused.
    EXPECT_FALSE(qvd_request_packet_send(-1, good.get()));
    EXPECT_TRUE(log.contains("ERROR qvd_request_packet_send(): Invalid argument"));
}

TEST(RequestPacket, EmptyAuthArgumentIsNotCopied) {
    LogCapture log;
    Packet packet = from_args({"quorvane-client", "A", "s", "192.0.2.1", "25", "0", ""});
    ASSERT_NE(packet, nullptr);
    // An empty user is stored as absent, with no error yet. The packet is built, and only
    // validation turns it down.
    EXPECT_EQ(packet->auth, nullptr);
    EXPECT_FALSE(qvd_request_packet_validate(packet.get()));
    EXPECT_TRUE(log.contains("invalid authentication argument detected!"));
}

TEST(RequestPacket, StreamCutAtEveryOffsetIsRefused) {
    Packet packet = from_args(kDataEnd);
    ASSERT_NE(packet, nullptr);
    const std::string whole = sent_bytes(packet.get());
    // Every proper prefix is tried, the empty one included, so a cut inside the id, a length or a
    // text must each be refused and logged as an error.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        LogCapture log(false);
        hf_unique_fd fd = memory_file(whole.substr(0, cut));
        EXPECT_EQ(receive_state(fd.get()), nullptr) << "cut at " << cut;
        EXPECT_FALSE(log.at(3).empty()) << "cut at " << cut;
    }
    // The full stream is accepted through the same path, so the refusals above were due to the cut
    // alone.
    hf_unique_fd fd = memory_file(whole);
    State state = receive_state(fd.get());
    ASSERT_NE(state, nullptr);
    // The CR and LF together became one space and the space after them stayed, so ten characters
    // arrive as nine.
    EXPECT_STREQ(state->subject_header, "Hi  there");
}

TEST(RequestPacket, ReceiveStateRefusesForeignPackets) {
    struct Case {
        std::string bytes;
        const char *message;
    };
    // The values lie just outside the limits: an id one too high, and stages 0 and 7 around the
    // accepted 1 to 6.
    const Case cases[] = {
        {"\xEB\xF3\x01"s, "The packet id does not have the expected value"},
        {"\xEA\xF3\x00"s, "The packet state is not recognized"},
        {"\xEA\xF3\x07"s, "The packet state is not recognized"},
        {"\xEA"s, "Failed to read in the packet id: "},
        {"\xEA\xF3"s, "Failed to read in the packet state: "},
    };
    for (const Case &c : cases) {
        LogCapture log;
        hf_unique_fd fd = memory_file(c.bytes);
        EXPECT_EQ(qvd_request_packet_receive_state(fd.get()), 0) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
    hf_unique_fd fd = memory_file("\xEA\xF3\x06"s);
    // The statistics stage is accepted here although qvd_request_packet_validate refuses it: its
    // body is not a request packet and has to be read by other code.
    EXPECT_EQ(qvd_request_packet_receive_state(fd.get()), PACKET_STATE_STAT);
}

TEST(RequestPacket, PeerSendingOneByteAtATime) {
    Packet packet = from_args(kDataEnd);
    ASSERT_NE(packet, nullptr);
    const std::string whole = sent_bytes(packet.get());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    hf_unique_fd reader(sv[0]);
    hf_unique_fd writer(sv[1]);
    // The writer is a process of its own, so the reader meets the bytes as they arrive and has to
    // put together lengths and texts from short reads.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (char c : whole) {
            if (write(writer.get(), &c, 1) != 1) _exit(1);
            // The pause spreads the bytes out; without it several could be waiting at once and be
            // read together.
            usleep(200);
        }
        _exit(0);
    }
    // The parent must close its copy of the writing end. While that is open, the reader would see
    // no end of stream if the child stopped early, and would wait for ever.
    writer.reset();
    State state = receive_state(reader.get());
    int status = 0;
    // The child is collected before the first ASSERT, which could leave the test and the zombie
    // behind.
    waitpid(child, &status, 0);
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(state->transaction_uuid, "t-uuid");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A null list gives an empty vector; the entries must be C strings.
std::vector<std::string> entries(const hf_list *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) out.emplace_back(static_cast<const char *>(list->data));
    return out;
}

TEST(RequestPacket, ConversionFillsTheStateCumulativelyByStage) {
    struct Case {
        Args args;
        smtp_stage stage;
        bool has_auth;
        bool has_from;
        bool has_rcpt;
        bool has_lists;
    };
    // Each command line adds to the one before it, so the flags turn true one after another and
    // stay so. In the last row the empty recipient between two commas is kept as an entry, and
    // "@@@" separates the attachment names.
    const Case cases[] = {
        {{"c", "C", "s", "192.0.2.1", "25", "1"}, SMTP_STAGE_INIT, false, false, false, false},
        {{"c", "A", "s", "192.0.2.1", "587", "1", "u@example.com"}, SMTP_STAGE_AUTH, true, false,
         false, false},
        {{"c", "M", "s", "192.0.2.1", "587", "1", "u@example.com", "1", "h", "t",
          "f@example.com"},
         SMTP_STAGE_MAIL, true, true, false, false},
        {{"c", "R", "s", "192.0.2.1", "587", "1", "u@example.com", "1", "h", "t", "f@example.com",
          "r@example.com", "2"},
         SMTP_STAGE_RCPT, true, true, true, false},
        {{"c", "D", "s", "192.0.2.1", "587", "1", "u@example.com", "1", "h", "t", "f@example.com",
          "r@example.com", "2", "r@example.com,,q@example.com", "S", "F", "T", "C", "a@@@b"},
         SMTP_STAGE_DATAEND, true, true, true, true},
    };
    for (const Case &c : cases) {
        Packet packet = from_args(c.args);
        ASSERT_NE(packet, nullptr) << c.args[1];
        hf_unique_fd fd = memory_file(sent_bytes(packet.get()));
        State s = receive_state(fd.get());
        ASSERT_NE(s, nullptr) << c.args[1];
        EXPECT_EQ(s->state, c.stage);
        EXPECT_STREQ(s->session_uuid, "s");
        EXPECT_STREQ(s->ip_addr, "192.0.2.1");
        EXPECT_EQ(s->tls, 1);
        EXPECT_EQ(s->auth_user != nullptr, c.has_auth) << c.args[1];
        EXPECT_EQ(s->mail_from != nullptr, c.has_from) << c.args[1];
        // The mua flag first travels with the MAIL stage, together with the sender, so both tests
        // share one flag of the row.
        EXPECT_EQ(s->mua, c.has_from ? 1 : 0) << c.args[1];
        EXPECT_EQ(s->rcpt_to != nullptr, c.has_rcpt) << c.args[1];
        // This is the count from the command line, not the size of the list: the last row says 2
        // while its list has three entries.
        EXPECT_EQ(s->rcpt_count, c.has_rcpt ? 2u : 0u) << c.args[1];
        EXPECT_EQ(s->ndr, 0);
        if (c.has_lists) {
            EXPECT_EQ(entries(s->rcpt_list),
                      (std::vector<std::string>{"r@example.com", "", "q@example.com"}));
            EXPECT_EQ(entries(s->attachments_list), (std::vector<std::string>{"a", "b"}));
            EXPECT_STREQ(s->cc_header, "C");
        } else {
            // Before the DATAEND stage the lists and headers are absent, not empty, so code that
            // uses the state must expect null.
            EXPECT_EQ(s->rcpt_list, nullptr);
            EXPECT_EQ(s->subject_header, nullptr);
        }
    }
}

TEST(RequestPacket, BounceSendersSetNdr) {
    // The words "(null)" and "(NULL)" count as an empty sender too, so no address can be made of
    // them.
    for (const char *from : {"", "(null)", "(NULL)"}) {
        Packet packet = from_args({"c", "M", "s", "192.0.2.1", "25", "0", "", "0", "", "t", from});
        ASSERT_NE(packet, nullptr);
        hf_unique_fd fd = memory_file(sent_bytes(packet.get()));
        State s = receive_state(fd.get());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->ndr, 1) << from;
        // An empty HELO travels with length 0 and arrives absent.
        EXPECT_EQ(s->helo, nullptr);
    }
}

TEST(RequestPacket, StateConvertsBackToTheSameBytes) {
    Packet packet = from_args(kDataEnd);
    ASSERT_NE(packet, nullptr);
    const std::string bytes = sent_bytes(packet.get());
    hf_unique_fd fd = memory_file(bytes);
    State state = receive_state(fd.get());
    ASSERT_NE(state, nullptr);
    // The address and the subject were already rewritten in the first packet. Converting the state
    // changes nothing more, so the bytes can be compared as they are.
    Packet again(qvd_request_packet_from_smtp_state(state.get()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(sent_bytes(again.get()), bytes);

    LogCapture log;
    // The state knows stages that no packet carries; such a state gives no packet and an error, as
    // a null one does.
    state->state = SMTP_STAGE_HELO;
    EXPECT_EQ(qvd_request_packet_from_smtp_state(state.get()), nullptr);
    EXPECT_EQ(qvd_request_packet_from_smtp_state(nullptr), nullptr);
    EXPECT_TRUE(log.contains("ERROR qvd_request_packet_from_smtp_state(): Invalid argument"));
}

TEST(RequestPacket, OverLongTextsAreCutNeverDropped) {
    // Five characters more than 65535, the largest length that two bytes can hold. Without the cut
    // the length would wrap around to 4.
    const std::string subject(65540, 's');
    std::string recipients;
    while (recipients.size() < 65600) recipients += "someone@example.com,";
    // Drops the last comma, which would otherwise add an empty recipient. 3280 addresses remain,
    // 65599 characters.
    recipients.pop_back();
    const std::string one_address(70000, 'r');
    // The vector holds only pointers, so the three long strings above must live until the packet
    // has been built.
    Args args = kDataEnd;
    args[13] = recipients.c_str();
    args[14] = subject.c_str();
    args[18] = one_address.c_str();
    Packet packet = from_args(args);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->subjectheaderlen, 65535);
    EXPECT_EQ(packet->attachmentslen, 65535);
    // 19 bytes per address and one comma between: 3276 whole addresses fit.
    EXPECT_EQ(packet->recipientslen, 3276 * 20 - 1);
    EXPECT_EQ(std::string(packet->recipients), recipients.substr(0, 3276 * 20 - 1));

    hf_unique_fd fd = memory_file(sent_bytes(packet.get()));
    State s = receive_state(fd.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(strlen(s->subject_header), 65535u);
    EXPECT_EQ(hf_list_count(s->rcpt_list), 3276);
    // A single name has no separator to cut at, so its first 65535 characters are kept instead of
    // nothing.
    EXPECT_EQ(entries(s->attachments_list), std::vector<std::string>{one_address.substr(0, 65535)});
}

TEST(PacketString, WriteAndReadBack) {
    LogCapture log;
    hf_unique_fd fd = memory_file();
    // The length decides, not the text: three characters of "abcdef" are written. It may be
    // shorter than the text but not longer, so 4 for "abc" is refused, and so is 1 for a null
    // text.
    EXPECT_TRUE(qvd_packet_write_string(fd.get(), 3, "abcdef"));
    EXPECT_TRUE(qvd_packet_write_string(fd.get(), 0, nullptr));
    EXPECT_FALSE(qvd_packet_write_string(fd.get(), 4, "abc"));
    EXPECT_FALSE(qvd_packet_write_string(fd.get(), 1, nullptr));
    EXPECT_FALSE(qvd_packet_write_string(-1, 0, nullptr));
    // The refused calls wrote nothing, not even a length, which would have put the stream out of
    // step.
    EXPECT_EQ(read_back(fd.get()), "\x03\x00" "abc\x00\x00"s);

    lseek(fd.get(), 0, SEEK_SET);
    // Both variables start with old values to show that they are replaced. A length of 0 must give
    // a null text and not leave "abc" from the read before.
    uint16_t length = 9;
    char *text = strdup("old");
    EXPECT_TRUE(qvd_packet_read_string(fd.get(), &length, &text));
    EXPECT_EQ(length, 3);
    EXPECT_STREQ(text, "abc");
    EXPECT_TRUE(qvd_packet_read_string(fd.get(), &length, &text));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(text, nullptr);
    // Both strings are used up, so there is no length left to read; the end of the stream is an
    // error here, not an empty text.
    EXPECT_FALSE(qvd_packet_read_string(fd.get(), &length, &text));
    EXPECT_TRUE(log.contains("Error reading packet string length: "));
    EXPECT_FALSE(qvd_packet_read_string(-1, &length, &text));
}

TEST(ResponsePacket, RoundTripAndRefusals) {
    hf_unique_fd fd = memory_file();
    ASSERT_TRUE(qvd_response_packet_send(fd.get(), RESPONSE_NOT_PASSED, "Go away", "rule_x"));
    const std::string bytes = read_back(fd.get());
    // After the id come four bytes of result, low byte first, and then the two texts with their
    // lengths, 7 and 6.
    EXPECT_EQ(bytes, "\xEA\xF3\x04\x00\x00\x00\x07\x00Go away\x06\x00rule_x"s);
    lseek(fd.get(), 0, SEEK_SET);
    Response response(qvd_response_packet_receive(fd.get()));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->result, RESPONSE_NOT_PASSED);
    EXPECT_STREQ(response->message, "Go away");
    EXPECT_STREQ(response->spam_hit, "rule_x");

    hf_unique_fd empty = memory_file();
    ASSERT_TRUE(qvd_response_packet_send(empty.get(), RESPONSE_PASSED, nullptr, nullptr));
    // Null texts travel as zero lengths, which makes ten bytes the shortest response.
    EXPECT_EQ(read_back(empty.get()), "\xEA\xF3\x01\x00\x00\x00\x00\x00\x00\x00"s);

    LogCapture log;
    hf_unique_fd none = memory_file();
    EXPECT_FALSE(qvd_response_packet_send(none.get(), 0, "x", "y"));
    // Zero is no valid result, and it is refused before anything is written.
    EXPECT_EQ(read_back(none.get()), "");
    EXPECT_TRUE(log.contains("ERROR qvd_response_packet_send(): Invalid argument"));

    struct Case {
        std::string bytes;
        const char *message;
    };
    // An id or result that is wrong is reported with its numbers: 62442 is 0xF3EA, the right id,
    // so in the first row the result is at fault. The last two rows end too early, one inside the
    // result and one with 2 of 5 promised characters.
    const Case cases[] = {
        {"\xEA\xF3\x00\x00\x00\x00\x00\x00\x00\x00"s,
         "Invalid daemon response packet id [62442] or result [0]"},
        {"\xEB\xF3\x01\x00\x00\x00\x00\x00\x00\x00"s,
         "Invalid daemon response packet id [62443] or result [1]"},
        {"\xEA\xF3\x01\x00\x00"s, "Failed to read daemon response packet: "},
        {"\xEA\xF3\x01\x00\x00\x00\x05\x00Go"s, "Failed to read daemon response packet: "},
    };
    for (const Case &c : cases) {
        log.clear();
        hf_unique_fd in = memory_file(c.bytes);
        EXPECT_EQ(Response(qvd_response_packet_receive(in.get())), nullptr) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
}

// The client's forms over a connected socket pair: the same bytes as the plain forms, and a
// daemon that takes neither the request nor gives a response within the deadline is given up on.
TEST(ClientExchange, BoundedByTheDeadline) {
    // The deadline is a point in time and not a span, so it must be made anew for each call. The
    // steady clock is not moved when the system time is set.
    const auto in_ms = [](int ms) {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    };
    Packet packet = from_args(kDataEnd);
    ASSERT_NE(packet, nullptr);
    LogCapture log;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    hf_unique_fd client(sv[0]);
    hf_unique_fd daemon(sv[1]);
    // One thread plays both sides, so this works only because the small request fits into the
    // socket's buffers before anyone reads it.
    ASSERT_TRUE(qvd_request_packet_send(client.get(), packet.get(), in_ms(60000)));
    State state = receive_state(daemon.get());
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(state->transaction_uuid, "t-uuid");
    ASSERT_TRUE(qvd_response_packet_send(daemon.get(), RESPONSE_NOT_PASSED, "Go away", "rule_x"));
    Response response(qvd_response_packet_receive(client.get(), in_ms(60000)));
    ASSERT_NE(response, nullptr) << log.dump();
    EXPECT_EQ(response->result, RESPONSE_NOT_PASSED);
    EXPECT_STREQ(response->message, "Go away");
    EXPECT_STREQ(response->spam_hit, "rule_x");

    // The daemon now holds the connection and does nothing.
    log.clear();
    // The daemon's end is still open, so the client meets silence and not an end of stream; only
    // the deadline can end the wait, and it is reported as ETIMEDOUT.
    EXPECT_EQ(Response(qvd_response_packet_receive(client.get(), in_ms(100))), nullptr);
    EXPECT_TRUE(log.contains(std::string("Failed to read daemon response packet: ") +
                             strerror(ETIMEDOUT)))
        << log.dump();
    // A request larger than the socket holds, which the daemon never reads.
    const int small = 4096;
    // With a send buffer this small and nobody reading, the 60000 characters can't all be taken
    // up, so the send has to wait. The header stays below 65535 so that it isn't cut.
    ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string header(60000, 'h');
    Args big = kDataEnd;
    big[14] = header.c_str();
    Packet large = from_args(big);
    ASSERT_NE(large, nullptr);
    log.clear();
    EXPECT_FALSE(qvd_request_packet_send(client.get(), large.get(), in_ms(100)));
    EXPECT_TRUE(log.contains(strerror(ETIMEDOUT))) << log.dump();
    EXPECT_TRUE(log.contains("Failed to write daemon request packet")) << log.dump();
}

TEST(PacketNames, StagesAndDumps) {
    const char *names[] = {"UNKNOWN", "CONNECT", "AUTH", "MAIL", "RCPT", "DATAEND", "STAT",
                           "UNKNOWN"};
    // Stages 1 to 6 have names; 0 and 7, just outside them, show that an unknown number gives
    // "UNKNOWN" instead of reading past a table.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_STREQ(qvd_packet_state_name(i), names[i]);

    Packet packet = from_args({"c", "C", "s", "192.0.2.1", "25", "1"});
    LogCapture log;
    qvd_request_packet_dump(packet.get());
    const std::vector<std::string> lines = log.at(6);
    // An ASSERT, because the lines are indexed below and a shorter dump would be read past its
    // end.
    ASSERT_EQ(lines.size(), 33u) << log.dump();
    EXPECT_EQ(lines[1], "id:                     62442");
    EXPECT_EQ(lines[2], "state:                  CONNECT");
    EXPECT_EQ(lines[6], "ip:                     192.0.2.1");
    EXPECT_EQ(lines[9], "tls:                    yes");
    EXPECT_EQ(lines[11], "auth:                   empty");

    log.clear();
    // Built by hand on the stack with a literal inside, so it must not go to the destroy function.
    // The cast is needed because the field is not const; the null message with length 0 is what
    // the dump shows as "none".
    qvd_response_packet dumped{QVD_PACKET_ID, 3, 0, nullptr, 4, const_cast<char *>("rule")};
    qvd_response_packet_dump(&dumped);
    const std::vector<std::string> response = log.at(6);
    ASSERT_EQ(response.size(), 8u) << log.dump();
    EXPECT_EQ(response[0], "================");
    EXPECT_EQ(response[4], "message:                none");
    EXPECT_EQ(response[6], "spam hit:               rule");
}

}  // namespace
