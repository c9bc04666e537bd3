/*
 * Builds, checks, sends, receives and converts the packets that the daemon and its clients
 * exchange. A client makes a request from command arguments or from an SMTP session state; sending
 * validates it, serialises it into one buffer and writes that. The receiving side first reads the
 * id and stage, then the remaining fields into a new packet, and turns a validated packet into a
 * session state. The answer travels back as a response packet. Integers go out as raw bytes in
 * host order, and texts as a 16-bit length followed by their bytes, so writer and reader must
 * agree on field order and widths.
 */
#include "daemon/qvd-packet.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "library/hf_clibs.h"
#include "library/hf_dns.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_list.h"
#include "library/hf_rfc.h"
#include "library/hf_sock.h"

namespace {

// The largest value a packet string's uint16_t length can hold. Lengths are cut to it before they
// are narrowed, so the casts to uint16_t lose nothing.
constexpr size_t kMaxText = 65535;

// The number of bytes of `text` that travel: all of it, or the first 65535 bytes. A recipient
// list is cut after its last whole address when one fits.
size_t wire_length(std::string_view text, bool whole_addresses) {
    if (text.size() <= kMaxText) return text.size();
    if (whole_addresses) {
        // The search includes index 65535 itself: a comma there means the 65535 bytes before it
        // are whole addresses and all fit. A comma at 65000 as the last one in range gives a cut
        // of 65000, dropping the address that would have been split. A comma at index 0 is not
        // used, as nothing would be left before it.
        const size_t comma = text.rfind(',', kMaxText);
        if (comma != std::string_view::npos && comma > 0) return comma;
    }
    return kMaxText;
}

// Stores a copy of `value` (cut to what travels) in a text slot; an empty value is stored as
// an empty text of length 0. False when the copy cannot be allocated.
bool set_text(char *&text, uint16_t &length, const char *value, bool whole_addresses = false) {
    // The old text is released before the new one is copied, so `value` must not point into the
    // slot being replaced. It must not be NULL either, since it is turned into a string_view.
    // After a failed allocation the slot is consistently NULL with length 0.
    free(text);
    text = nullptr;
    length = 0;
    const size_t n = wire_length(value, whole_addresses);
    text = strndup(value, n);
    if (text == nullptr) return false;
    length = static_cast<uint16_t>(n);
    return true;
}

// Stores a copy only when `value` is non-empty.
bool set_optional_text(char *&text, uint16_t &length, const char *value,
                       bool whole_addresses = false) {
    // An absent or empty value counts as success and leaves the slot as it was, which in a freshly
    // zeroed packet means NULL with length 0.
    if (value == nullptr || *value == '\0') return true;
    return set_text(text, length, value, whole_addresses);
}

// 1 when the text is non-empty and its decimal value is non-zero.
uint8_t flag_arg(const char *text) {
    // Text that does not start with a number counts as 0: "1" and "2" give 1, while "0" and "yes"
    // give 0.
    if (text == nullptr || *text == '\0') return 0;
    return static_cast<int>(strtol(text, nullptr, 10)) != 0 ? 1 : 0;
}

// A header argument on one line: each LF becomes a blank, each CR goes.
void flatten_header(char *text, uint16_t &length) {
    // Works in place: each byte read writes at most one byte, so the write position never
    // overtakes the read position. A folded header "a\r\n b" becomes "a  b", where the LF turns
    // into a blank beside the one already there.
    char *out = text;
    for (const char *in = text; *in != '\0'; ++in) {
        if (*in == '\r') continue;
        *out++ = *in == '\n' ? ' ' : *in;
    }
    *out = '\0';
    length = static_cast<uint16_t>(out - text);
}

// The client IP as it travels: IPv6 compressed, an IPv4 address inside it reduced to that
// address, anything else unchanged. 0, or the errno value of the failure.
int __process_ip_arg(qvd_request_packet *packet, const char *arg) {
    if (arg == nullptr || *arg == '\0') return EINVAL;
    // Text that is not IPv6 is stored as given, which is the path a plain IPv4 address takes.
    if (!hf_is_ipv6(arg)) return set_text(packet->ip, packet->iplen, arg) ? 0 : ENOMEM;
    char compressed[INET6_ADDRSTRLEN] = {};
    if (!hf_compress_ipv6(arg, compressed)) return EINVAL;
    // An IPv6 text has at least one colon, so a result without one is refused even though the
    // compression reported success.
    const char *colon = strrchr(compressed, ':');
    if (colon == nullptr) {
        HF_LOG_ERROR("Unknown error compressing IPv6 [%s] to [%s]", arg, compressed);
        return EINVAL;
    }
    struct in_addr v4 {};
    const char *tail = colon + 1;
    const char *ip = inet_pton(AF_INET, tail, &v4) == 1 ? tail : compressed;
    return set_text(packet->ip, packet->iplen, ip) ? 0 : ENOMEM;
}

// The stage chosen by the first character of the stage word, and the argument count it needs.
bool __process_state_arg(const char *word, uint8_t &state, int &argc) {
    if (word == nullptr) return false;
    // Only the first letter counts, and it must be upper case. The counts include the program name
    // and the stage word, so CONNECT with 6 has its own arguments at indexes 2 to 5. The highest
    // index fill_from_args reads for a stage is this count less one; the two have to change
    // together.
    switch (word[0]) {
        case 'C': state = PACKET_STATE_CONNECT; argc = 6; return true;
        case 'A': state = PACKET_STATE_AUTH; argc = 7; return true;
        case 'M': state = PACKET_STATE_MAIL; argc = 11; return true;
        case 'R': state = PACKET_STATE_RCPT; argc = 13; return true;
        case 'D': state = PACKET_STATE_DATAEND; argc = 19; return true;
        default: return false;
    }
}

// Builds the packet's fields from the arguments; 0, or the errno value of the failure.
int fill_from_args(qvd_request_packet *p, const char *const *argv) {
    // The arguments of a stage extend those of the stage before, so the function fills fields in
    // order and returns once the packet's stage is complete. The caller has already set the stage,
    // matched the argument count and ruled out NULL arguments. On failure the packet stays partly
    // filled and the caller destroys it.
    if (!set_text(p->sessionuuid, p->sessionuuidlen, argv[2])) return ENOMEM;
    if (const int err = __process_ip_arg(p, argv[3]); err != 0) return err;
    if (!set_text(p->port, p->portlen, argv[4])) return ENOMEM;
    p->tls = flag_arg(argv[5]);
    if (p->state == PACKET_STATE_CONNECT) return 0;
    if (!set_optional_text(p->auth, p->authlen, argv[6])) return ENOMEM;
    if (p->state == PACKET_STATE_AUTH) return 0;
    p->mua = flag_arg(argv[7]);
    if (!set_text(p->helo, p->helolen, argv[8]) || !set_text(p->tuuid, p->tuuidlen, argv[9]) ||
        !set_text(p->from, p->fromlen, argv[10])) {
        return ENOMEM;
    }
    if (p->state == PACKET_STATE_MAIL) return 0;
    if (!set_text(p->to, p->tolen, argv[11])) return ENOMEM;
    // A count that is not numeric becomes 0 and is not reported as an error.
    p->tocount = static_cast<uint32_t>(strtol(argv[12], nullptr, 10));
    if (p->state == PACKET_STATE_RCPT) return 0;
    // The recipient list is the one text here that asks for a cut between addresses, so an
    // overlong list does not end in a broken address.
    if (!set_optional_text(p->recipients, p->recipientslen, argv[13], true)) return ENOMEM;
    struct Header {
        char **text;
        uint16_t *length;
        const char *arg;
    };
    const Header headers[] = {
        {&p->subjectheader, &p->subjectheaderlen, argv[14]},
        {&p->fromheader, &p->fromheaderlen, argv[15]},
        {&p->toheader, &p->toheaderlen, argv[16]},
        {&p->ccheader, &p->ccheaderlen, argv[17]},
    };
    for (const Header &h : headers) {
        // An empty header argument leaves its slot NULL with length 0, and the loop goes on to the
        // next header.
        if (h.arg == nullptr || *h.arg == '\0') continue;
        // Flattening only shortens, so the whole argument is taken first and cut afterwards.
        char *copy = strdup(h.arg);
        if (copy == nullptr) return ENOMEM;
        // The 16-bit length from flatten_header could wrap for a header longer than 65535 bytes.
        // It is dropped, and set_text measures the flattened copy again and cuts it.
        uint16_t ignored = 0;
        flatten_header(copy, ignored);
        const bool stored = set_text(*h.text, *h.length, copy);
        free(copy);
        if (!stored) return ENOMEM;
    }
    if (!set_optional_text(p->attachments, p->attachmentslen, argv[18])) return ENOMEM;
    return 0;
}

void put_bytes(std::string &out, const void *data, size_t length) {
    out.append(static_cast<const char *>(data), length);
}

// The number of bytes written follows from the argument's type, so changing the type of a packet
// field or constant changes the wire format. The matching read_u8, read_u16 or read_u32 call must
// change with it.
template <typename T>
void put_int(std::string &out, T value) {
    put_bytes(out, &value, sizeof value);
}

// Appends one packet string; false when the text is shorter than its length.
bool put_string(std::string &out, uint16_t length, const char *text) {
    // The check comes before anything is appended, so a refused string leaves the buffer
    // unchanged. The text "25" with length 2 adds four bytes: two for the length and two for the
    // characters. Length 0 adds only the length, and the text may then be NULL.
    if (length != 0 && (text == nullptr || strnlen(text, length) < length)) return false;
    put_int(out, length);
    if (length != 0) put_bytes(out, text, length);
    return true;
}

// Every field is written whatever the stage, so a CONNECT packet carries its unused later texts as
// zero lengths. The order must match what qvd_request_packet_receive_state and then
// qvd_request_packet_receive read. After a failed string the integers are still appended, but the
// false result makes the caller drop the buffer.
bool serialise_request(const qvd_request_packet *p, std::string &out) {
    put_int(out, p->id);
    put_int(out, p->state);
    bool ok = put_string(out, p->sessionuuidlen, p->sessionuuid) &&
              put_string(out, p->iplen, p->ip) && put_string(out, p->portlen, p->port);
    put_int(out, p->tls);
    ok = ok && put_string(out, p->authlen, p->auth);
    put_int(out, p->mua);
    ok = ok && put_string(out, p->helolen, p->helo) && put_string(out, p->tuuidlen, p->tuuid) &&
         put_string(out, p->fromlen, p->from) && put_string(out, p->tolen, p->to);
    put_int(out, p->tocount);
    return ok && put_string(out, p->recipientslen, p->recipients) &&
           put_string(out, p->subjectheaderlen, p->subjectheader) &&
           put_string(out, p->fromheaderlen, p->fromheader) &&
           put_string(out, p->toheaderlen, p->toheader) &&
           put_string(out, p->ccheaderlen, p->ccheader) &&
           put_string(out, p->attachmentslen, p->attachments);
}

// Exact reads and whole writes. The client passes the deadline of its exchange with the daemon
// (on its socket); without one (the daemon's side, any descriptor) they take as long as the peer
// takes.
bool read_exact(int fd, void *buffer, size_t length, hf_deadline deadline = HF_NO_DEADLINE) {
    return deadline != HF_NO_DEADLINE ? hf_sock_receive(fd, buffer, length, deadline)
                                      : hf_read_exact(fd, buffer, length);
}
bool write_all(int fd, const std::string &bytes, hf_deadline deadline) {
    return deadline != HF_NO_DEADLINE ? hf_sock_send(fd, bytes.data(), bytes.size(), deadline)
                                      : hf_write(fd, bytes.data(), bytes.size());
}
bool read_u8(int fd, uint8_t &value) { return read_exact(fd, &value, sizeof value); }
bool read_u16(int fd, uint16_t &value, hf_deadline deadline = HF_NO_DEADLINE) {
    return read_exact(fd, &value, sizeof value, deadline);
}
bool read_u32(int fd, uint32_t &value, hf_deadline deadline = HF_NO_DEADLINE) {
    return read_exact(fd, &value, sizeof value, deadline);
}

// A non-zero length with a NULL pointer counts as absent too, so callers may use the text without
// a separate NULL check.
bool present(uint16_t length, const char *text) { return length != 0 && text != nullptr; }

// A present text whose bytes hold a NUL: it would read as a shorter text, or as an empty one.
bool holds_nul(uint16_t length, const char *text) {
    return present(length, text) && strnlen(text, length) < length;
}

// Copies a present packet text into a state text; false only when memory runs out.
bool copy_text(char *&dst, uint16_t length, const char *text) {
    // An absent text leaves the field as the new state was created with. The strdup relies on the
    // packet text being NUL-terminated, which set_text and qvd_packet_read_string both ensure.
    if (!present(length, text)) return true;
    free(dst);
    dst = strdup(text);
    return dst != nullptr;
}

// An absent or empty text is a success that leaves the list untouched, so a NULL from the split is
// the only failure.
bool split_into(hf_list *&dst, uint16_t length, const char *text, const char *separator) {
    if (!present(length, text) || *text == '\0') return true;
    dst = hf_list_split(text, separator);
    return dst != nullptr;
}

// Decides the ndr flag of a converted state. The literal "(null)", in any letter case, counts as
// no sender, so a NULL pointer that was printed into a text is not taken for an address.
bool is_bounce_sender(const char *from) {
    return from == nullptr || *from == '\0' || strcasecmp(from, "(null)") == 0;
}

// Copies a state text into a packet slot when it is non-empty; false when memory runs out.
bool take_text(char *&text, uint16_t &length, const char *value, bool whole_addresses = false) {
    return set_optional_text(text, length, value, whole_addresses);
}

// Turns a list into one packet text. The joined string is only a temporary: take_text copies it
// and the smart pointer frees it.
bool take_joined(char *&text, uint16_t &length, hf_list *list, const char *separator,
                 bool whole_addresses) {
    if (list == nullptr) return true;
    hf_unique_malloc<char> joined(hf_list_join(list, separator));
    // A NULL join is fine for a list whose first element holds no data, since there is nothing to
    // send. For a list with data it is reported as a failure.
    if (joined == nullptr) return list->data == nullptr;
    return take_text(text, length, joined.get(), whole_addresses);
}

void dump_request_line(const char *label, const char *value) {
    char key[40];
    snprintf(key, sizeof key, "%s:", label);
    hf_log_info("%-24s%s", key, value);
}

void dump_request_number(const char *label, unsigned long value) {
    char text[32];
    snprintf(text, sizeof text, "%lu", value);
    dump_request_line(label, text);
}

// Prints the length on a line of its own before the text. A text with a NUL inside prints only up
// to that byte, so it then looks shorter than the length shown.
void dump_request_text(const char *label, uint16_t length, const char *text) {
    char name[40];
    snprintf(name, sizeof name, "%slen", label);
    dump_request_number(name, length);
    dump_request_line(label, present(length, text) ? text : "empty");
}

}  // namespace

bool qvd_packet_write_string(int fd, uint16_t length, const char *text) {
    if (fd == -1 || (length != 0 && (text == nullptr || strnlen(text, length) < length))) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    std::string out;
    // The result can be ignored because the check above has already refused each case in which
    // put_string returns false. Length and text leave in a single write.
    put_string(out, length, text);
    return hf_write(fd, out.data(), out.size());
}

// Reads one length-prefixed string into a new heap text that the caller frees. A zero length is a
// success with a NULL text, so callers must not take NULL for an error.
bool qvd_packet_read_string(int fd, uint16_t *length, char **text, hf_deadline deadline) {
    if (fd == -1 || length == nullptr || text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The previous text is freed first, so `*text` must be NULL or a heap pointer on entry; the
    // packet receivers get this from calloc. Each later failure leaves the outputs at NULL and 0.
    free(*text);
    *text = nullptr;
    *length = 0;
    uint16_t n = 0;
    if (!read_u16(fd, n, deadline)) {
        HF_LOG_ERROR("Error reading packet string length: %s", strerror(errno));
        return false;
    }
    if (n == 0) return true;
    // The zeroed extra byte terminates the text whatever the peer sent. The outputs are set only
    // after all `n` bytes have arrived, so a half-read text never reaches the caller.
    hf_unique_malloc<char> buffer(static_cast<char *>(calloc(n + 1u, 1)));
    if (buffer == nullptr) {
        HF_REPORT_ENOMEM();
        return false;
    }
    if (!read_exact(fd, buffer.get(), n, deadline)) {
        HF_LOG_ERROR("Error reading packet string: %s", strerror(errno));
        return false;
    }
    *length = n;
    *text = buffer.release();
    return true;
}

// Takes the stage word at index 1 and that stage's arguments from index 2 on. The argument count
// must match the stage exactly, so extra arguments are refused like missing ones. The caller owns
// the result and releases it with qvd_request_packet_destroy.
qvd_request_packet *qvd_request_packet_from_args(int argc, const char *const *argv) {
    if (argc < 2 || argv == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    uint8_t state = 0;
    int wanted = 0;
    if (argv[1] == nullptr || !__process_state_arg(argv[1], state, wanted) || argc != wanted) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // Zeroed memory makes each text slot NULL, so the packet can be destroyed at any point of a
    // failed build.
    auto *packet = static_cast<qvd_request_packet *>(calloc(1, sizeof(qvd_request_packet)));
    if (packet == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    packet->id = QVD_PACKET_ID;
    packet->state = state;
    // This check must come before fill_from_args, which passes most arguments straight to
    // functions that need a real string.
    for (int i = 2; i < argc; ++i) {
        if (argv[i] == nullptr) {
            qvd_request_packet_destroy(packet);
            HF_LOG_ERRNO(EINVAL);
            return nullptr;
        }
    }
    if (const int err = fill_from_args(packet, argv); err != 0) {
        qvd_request_packet_destroy(packet);
        HF_LOG_ERRNO(err);
        return nullptr;
    }
    return packet;
}

// Both directions pass through here: sending refuses a bad packet before a byte is written, and
// the conversion to a session state refuses one before its stage is used as an array index.
bool qvd_request_packet_validate(const qvd_request_packet *packet) {
    if (packet == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (packet->id != QVD_PACKET_ID) {
        HF_LOG_ERROR("invalid packet id detected!");
        return false;
    }
    // The statistics stage is refused here although qvd_request_packet_receive_state accepts it,
    // because that packet has a different body and is not a request packet.
    if (packet->state < PACKET_STATE_CONNECT || packet->state > PACKET_STATE_DATAEND) {
        HF_LOG_ERROR("invalid state type detected");
        return false;
    }
    if (!present(packet->iplen, packet->ip) || holds_nul(packet->iplen, packet->ip)) {
        HF_LOG_ERROR("invalid IP address detected");
        return false;
    }
    // The login name is required only at the AUTH stage; at later stages it may be missing. An
    // empty AUTH argument therefore still builds a packet, but sending that packet fails here.
    if (packet->state == PACKET_STATE_AUTH &&
        (!present(packet->authlen, packet->auth) || holds_nul(packet->authlen, packet->auth))) {
        HF_LOG_ERROR("invalid authentication argument detected!");
        return false;
    }
    // A text holding a NUL byte is refused like an empty one would be where a text is needed:
    // the state made of it would hold a shorter text than the one that was sent.
    const struct {
        const char *name;
        uint16_t length;
        const char *text;
    } texts[] = {
        {"sessionuuid", packet->sessionuuidlen, packet->sessionuuid},
        {"port", packet->portlen, packet->port},
        {"auth", packet->authlen, packet->auth},
        {"helo", packet->helolen, packet->helo},
        {"tuuid", packet->tuuidlen, packet->tuuid},
        {"from", packet->fromlen, packet->from},
        {"to", packet->tolen, packet->to},
        {"recipients", packet->recipientslen, packet->recipients},
        {"subjectheader", packet->subjectheaderlen, packet->subjectheader},
        {"fromheader", packet->fromheaderlen, packet->fromheader},
        {"toheader", packet->toheaderlen, packet->toheader},
        {"ccheader", packet->ccheaderlen, packet->ccheader},
        {"attachments", packet->attachmentslen, packet->attachments},
    };
    for (const auto &t : texts) {
        if (holds_nul(t.length, t.text)) {
            HF_LOG_ERROR("invalid %s argument detected!", t.name);
            return false;
        }
    }
    return true;
}

// The whole packet is serialised before the write starts, so a packet that cannot be serialised
// puts nothing on the wire.
bool qvd_request_packet_send(int fd, const qvd_request_packet *packet, hf_deadline deadline) {
    if (fd == -1 || packet == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!qvd_request_packet_validate(packet)) {
        HF_LOG_ERROR("Invalid daemon request packet");
        return false;
    }
    std::string out;
    if (!serialise_request(packet, out) || !write_all(fd, out, deadline)) {
        HF_LOG_ERROR("Failed to write daemon request packet");
        return false;
    }
    return true;
}

// Builds the request for the stage the state is in, and needs a client address in it. The state is
// only read; its texts are copied, and the caller destroys the packet.
qvd_request_packet *qvd_request_packet_from_smtp_state(const smtp_state *state) {
    if (state == nullptr || state->ip_addr == nullptr || *state->ip_addr == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    uint8_t stage = 0;
    switch (state->state) {
        case SMTP_STAGE_INIT: stage = PACKET_STATE_CONNECT; break;
        case SMTP_STAGE_AUTH: stage = PACKET_STATE_AUTH; break;
        case SMTP_STAGE_MAIL: stage = PACKET_STATE_MAIL; break;
        case SMTP_STAGE_RCPT: stage = PACKET_STATE_RCPT; break;
        case SMTP_STAGE_DATAEND: stage = PACKET_STATE_DATAEND; break;
        default: HF_LOG_ERRNO(EINVAL); return nullptr;
    }
    auto *p = static_cast<qvd_request_packet *>(calloc(1, sizeof(qvd_request_packet)));
    if (p == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    p->id = QVD_PACKET_ID;
    p->state = stage;
    bool ok = take_text(p->sessionuuid, p->sessionuuidlen, state->session_uuid) &&
              take_text(p->ip, p->iplen, state->ip_addr) &&
              take_text(p->port, p->portlen, state->port);
    p->tls = state->tls;
    // These comparisons rely on the stage constants rising in session order. Fields belonging to a
    // later stage stay empty even when the state already holds them.
    if (ok && stage >= PACKET_STATE_AUTH) ok = take_text(p->auth, p->authlen, state->auth_user);
    if (ok && stage >= PACKET_STATE_MAIL) {
        p->mua = state->mua;
        ok = take_text(p->helo, p->helolen, state->helo) &&
             take_text(p->tuuid, p->tuuidlen, state->transaction_uuid) &&
             take_text(p->from, p->fromlen, state->mail_from);
    }
    if (ok && stage >= PACKET_STATE_RCPT) {
        p->tocount = state->rcpt_count;
        ok = take_text(p->to, p->tolen, state->rcpt_to);
    }
    if (ok && stage >= PACKET_STATE_DATAEND) {
        // The separators "," and "@@@" must be the ones qvd_request_packet_to_smtp_state splits
        // at. An overlong recipient list is cut between addresses, while an overlong attachment
        // list is cut at 65535 bytes wherever that falls.
        ok = take_joined(p->recipients, p->recipientslen, state->rcpt_list, ",", true) &&
             take_text(p->subjectheader, p->subjectheaderlen, state->subject_header) &&
             take_text(p->fromheader, p->fromheaderlen, state->from_header) &&
             take_text(p->toheader, p->toheaderlen, state->to_header) &&
             take_text(p->ccheader, p->ccheaderlen, state->cc_header) &&
             take_joined(p->attachments, p->attachmentslen, state->attachments_list, "@@@",
                         false);
    }
    if (!ok) {
        qvd_request_packet_destroy(p);
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    return p;
}

void qvd_request_packet_destroy(qvd_request_packet *packet) {
    if (packet == nullptr) return;
    // A text field added to the packet needs an entry here, or it leaks. Partly filled packets are
    // fine, since free ignores NULL.
    char *texts[] = {packet->sessionuuid,   packet->ip,         packet->port,
                     packet->auth,          packet->helo,       packet->tuuid,
                     packet->from,          packet->to,         packet->recipients,
                     packet->subjectheader, packet->fromheader, packet->toheader,
                     packet->ccheader,      packet->attachments};
    for (char *text : texts) free(text);
    free(packet);
}

// Must be the first read on a connection. It consumes the id and the stage byte and leaves the
// descriptor at the start of the body. 0 means failure, which is unambiguous because no stage has
// that value.
uint8_t qvd_request_packet_receive_state(int fd) {
    if (fd == -1) {
        HF_LOG_ERRNO(EINVAL);
        return 0;
    }
    uint16_t id = 0;
    if (!read_u16(fd, id)) {
        HF_LOG_ERROR("Failed to read in the packet id: %s", strerror(errno));
        return 0;
    }
    if (id != QVD_PACKET_ID) {
        HF_LOG_ERROR("The packet id does not have the expected value");
        return 0;
    }
    uint8_t state = 0;
    if (!read_u8(fd, state)) {
        HF_LOG_ERROR("Failed to read in the packet state: %s", strerror(errno));
        return 0;
    }
    // The statistics stage is let through so that the caller can choose the reader that fits the
    // body.
    if (state < PACKET_STATE_CONNECT || state > PACKET_STATE_STAT) {
        HF_LOG_ERROR("The packet state is not recognized");
        return 0;
    }
    return state;
}

// Reads only the body that follows the id and stage. Both of those fields are still 0 in the
// returned packet, so the caller must fill them in before validating or converting it; a stage of
// 0 is refused there.
qvd_request_packet *qvd_request_packet_receive(int fd) {
    if (fd == -1) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    auto *p = static_cast<qvd_request_packet *>(calloc(1, sizeof(qvd_request_packet)));
    if (p == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    // The chain stops at the first failed read, and its order is the wire order of
    // serialise_request. A field swapped on one side only would make the reader take text bytes
    // for a length.
    const bool ok = qvd_packet_read_string(fd, &p->sessionuuidlen, &p->sessionuuid) &&
                    qvd_packet_read_string(fd, &p->iplen, &p->ip) &&
                    qvd_packet_read_string(fd, &p->portlen, &p->port) && read_u8(fd, p->tls) &&
                    qvd_packet_read_string(fd, &p->authlen, &p->auth) && read_u8(fd, p->mua) &&
                    qvd_packet_read_string(fd, &p->helolen, &p->helo) &&
                    qvd_packet_read_string(fd, &p->tuuidlen, &p->tuuid) &&
                    qvd_packet_read_string(fd, &p->fromlen, &p->from) &&
                    qvd_packet_read_string(fd, &p->tolen, &p->to) && read_u32(fd, p->tocount) &&
                    qvd_packet_read_string(fd, &p->recipientslen, &p->recipients) &&
                    qvd_packet_read_string(fd, &p->subjectheaderlen, &p->subjectheader) &&
                    qvd_packet_read_string(fd, &p->fromheaderlen, &p->fromheader) &&
                    qvd_packet_read_string(fd, &p->toheaderlen, &p->toheader) &&
                    qvd_packet_read_string(fd, &p->ccheaderlen, &p->ccheader) &&
                    qvd_packet_read_string(fd, &p->attachmentslen, &p->attachments);
    if (!ok) {
        HF_LOG_ERROR("Failed to read daemon request packet: %s", strerror(errno));
        qvd_request_packet_destroy(p);
        return nullptr;
    }
    return p;
}

smtp_state *qvd_request_packet_to_smtp_state(const qvd_request_packet *p) {
    // Validation also covers a NULL packet and limits the stage to the entries of the table below.
    if (!qvd_request_packet_validate(p)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    smtp_state *state = new_smtp_state();
    if (state == nullptr) return nullptr;
    // Indexed by the packet's stage, so the order must follow the stage numbers. Entry 0 only
    // fills the gap before CONNECT and is not reached after validation.
    static constexpr smtp_stage kStages[] = {SMTP_STAGE_UNKNOWN, SMTP_STAGE_INIT,
                                             SMTP_STAGE_AUTH,    SMTP_STAGE_MAIL,
                                             SMTP_STAGE_RCPT,    SMTP_STAGE_DATAEND};
    state->state = kStages[p->state];
    bool ok = copy_text(state->session_uuid, p->sessionuuidlen, p->sessionuuid) &&
              copy_text(state->ip_addr, p->iplen, p->ip) &&
              copy_text(state->port, p->portlen, p->port);
    state->tls = p->tls;
    // Only fields that belong to the packet's stage are taken over. A HELO text sent in a CONNECT
    // packet is read from the connection but does not reach the state.
    if (ok && p->state >= PACKET_STATE_AUTH) {
        ok = copy_text(state->auth_user, p->authlen, p->auth);
    }
    if (ok && p->state >= PACKET_STATE_MAIL) {
        state->mua = p->mua;
        ok = copy_text(state->helo, p->helolen, p->helo) &&
             copy_text(state->transaction_uuid, p->tuuidlen, p->tuuid) &&
             copy_text(state->mail_from, p->fromlen, p->from);
        // The bounce flag does not travel in the packet; it is worked out again here from the
        // sender.
        state->ndr = is_bounce_sender(state->mail_from) ? 1 : 0;
    }
    if (ok && p->state >= PACKET_STATE_RCPT) {
        ok = copy_text(state->rcpt_to, p->tolen, p->to);
        // The count comes from the packet and not from the recipient list, which exists only at
        // the DATAEND stage and may have been cut to fit.
        state->rcpt_count = p->tocount;
    }
    if (ok && p->state >= PACKET_STATE_DATAEND) {
        ok = split_into(state->rcpt_list, p->recipientslen, p->recipients, ",") &&
             copy_text(state->subject_header, p->subjectheaderlen, p->subjectheader) &&
             copy_text(state->from_header, p->fromheaderlen, p->fromheader) &&
             copy_text(state->to_header, p->toheaderlen, p->toheader) &&
             copy_text(state->cc_header, p->ccheaderlen, p->ccheader) &&
             split_into(state->attachments_list, p->attachmentslen, p->attachments, "@@@");
    }
    if (!ok) {
        destroy_smtp_state(state);
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    return state;
}

bool qvd_response_packet_send(int fd, uint32_t result, const char *message, const char *spam_hit) {
    // A result of 0 cannot be sent, because the receiver treats it as an invalid packet. For such
    // a verdict the caller has to stay silent.
    if (fd == -1 || result == 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    std::string out;
    // The width written follows from the constant's declared type. The receiver reads the id into
    // a 16-bit field, so the constant must stay 16 bits wide.
    put_int(out, QVD_PACKET_ID);
    put_int(out, result);
    // The length is never larger than the text, so put_string cannot fail and its result is not
    // checked. A NULL text travels as length 0 and arrives as NULL.
    put_string(out, static_cast<uint16_t>(message != nullptr ? wire_length(message, false) : 0),
               message);
    put_string(out, static_cast<uint16_t>(spam_hit != nullptr ? wire_length(spam_hit, false) : 0),
               spam_hit);
    if (!hf_write(fd, out.data(), out.size())) {
        HF_LOG_ERROR("Failed to write daemon response packet: %s", strerror(errno));
        return false;
    }
    return true;
}

// The same deadline is handed to each read, so it bounds the packet as a whole and does not start
// again for each field.
qvd_response_packet *qvd_response_packet_receive(int fd, hf_deadline deadline) {
    if (fd == -1) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    auto *p = static_cast<qvd_response_packet *>(calloc(1, sizeof(qvd_response_packet)));
    if (p == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        return nullptr;
    }
    if (!read_u16(fd, p->id, deadline) || !read_u32(fd, p->result, deadline)) {
        HF_LOG_ERROR("Failed to read daemon response packet: %s", strerror(errno));
        qvd_response_packet_destroy(p);
        return nullptr;
    }
    // Checked before the texts are read, so a wrong peer's bytes are not taken for a string
    // length.
    if (p->id != QVD_PACKET_ID || p->result == 0) {
        HF_LOG_ERROR("Invalid daemon response packet id [%d] or result [%d]", p->id,
                     static_cast<int>(p->result));
        qvd_response_packet_destroy(p);
        return nullptr;
    }
    if (!qvd_packet_read_string(fd, &p->messagelen, &p->message, deadline) ||
        !qvd_packet_read_string(fd, &p->spam_hitlen, &p->spam_hit, deadline)) {
        HF_LOG_ERROR("Failed to read daemon response packet: %s", strerror(errno));
        qvd_response_packet_destroy(p);
        return nullptr;
    }
    return p;
}

void qvd_response_packet_destroy(qvd_response_packet *packet) {
    if (packet == nullptr) return;
    free(packet->message);
    free(packet->spam_hit);
    free(packet);
}

const char *qvd_packet_state_name(uint32_t state) {
    switch (state) {
        case PACKET_STATE_CONNECT: return "CONNECT";
        case PACKET_STATE_AUTH: return "AUTH";
        case PACKET_STATE_MAIL: return "MAIL";
        case PACKET_STATE_RCPT: return "RCPT";
        case PACKET_STATE_DATAEND: return "DATAEND";
        case PACKET_STATE_STAT: return "STAT";
        default: return "UNKNOWN";
    }
}

// Does not validate, so it can also show a packet that validation would refuse; an unknown stage
// prints as "UNKNOWN". The texts must be NUL-terminated, as those made by the builders and readers
// here are.
void qvd_request_packet_dump(const qvd_request_packet *p) {
    if (p == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    hf_log_info("===========");
    dump_request_number("id", p->id);
    dump_request_line("state", qvd_packet_state_name(p->state));
    dump_request_text("sessionuuid", p->sessionuuidlen, p->sessionuuid);
    dump_request_text("ip", p->iplen, p->ip);
    dump_request_text("port", p->portlen, p->port);
    dump_request_line("tls", p->tls != 0 ? "yes" : "no");
    dump_request_text("auth", p->authlen, p->auth);
    dump_request_line("mua", p->mua != 0 ? "yes" : "no");
    dump_request_text("helo", p->helolen, p->helo);
    dump_request_text("from", p->fromlen, p->from);
    dump_request_text("to", p->tolen, p->to);
    dump_request_number("tocount", p->tocount);
    dump_request_text("recipients", p->recipientslen, p->recipients);
    dump_request_text("subjectheader", p->subjectheaderlen, p->subjectheader);
    dump_request_text("fromheader", p->fromheaderlen, p->fromheader);
    dump_request_text("toheader", p->toheaderlen, p->toheader);
    dump_request_text("ccheader", p->ccheaderlen, p->ccheader);
    dump_request_text("attachments", p->attachmentslen, p->attachments);
    hf_log_info("===========");
}

void qvd_response_packet_dump(const qvd_response_packet *p) {
    if (p == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    hf_log_info("================");
    dump_request_number("id", p->id);
    dump_request_number("result", p->result);
    dump_request_number("message len", p->messagelen);
    // A zero length or a NULL text prints as "none", so a NULL pointer never reaches the log
    // format.
    dump_request_line("message", present(p->messagelen, p->message) ? p->message : "none");
    dump_request_number("spam hit len", p->spam_hitlen);
    dump_request_line("spam hit", present(p->spam_hitlen, p->spam_hit) ? p->spam_hit : "none");
    hf_log_info("================");
}
