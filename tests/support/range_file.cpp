#include "tests/support/range_file.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace qvtest {

namespace {

void append_le(std::string &out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void append_address(std::string &out, const std::string &text) {
    unsigned char octets[4];
    if (inet_pton(AF_INET, text.c_str(), octets) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + text);
    }
    out.append(reinterpret_cast<const char *>(octets), 4);
}

}  // namespace

std::string range_file_header(uint8_t version, uint32_t count) {
    std::string out;
    append_le(out, 0x66D76C80A937D3EAull, 8);
    out.push_back(static_cast<char>(version));
    out.append(3, '\0');
    append_le(out, count, 4);
    return out;
}

std::string range_record_bytes(const RangeRecord &record, uint8_t version) {
    std::string out;
    append_address(out, record.low);
    append_address(out, record.high);
    if (version != 1) {
        if (record.comment.size() > 256) throw std::invalid_argument("comment too long");
        out += record.comment;
        out.append(256 - record.comment.size(), '\0');
    }
    return out;
}

std::string range_file_bytes(const std::vector<RangeRecord> &records, uint8_t version,
                             std::optional<uint32_t> count) {
    std::string out =
        range_file_header(version, count.value_or(static_cast<uint32_t>(records.size())));
    for (const RangeRecord &r : records) out += range_record_bytes(r, version);
    return out;
}

}  // namespace qvtest
