// The bytes of IP range files for tests and benchmarks, written from the format: a 16-byte
// header (u64 signature 0x66D76C80A937D3EA, u8 version, 3 zero bytes, u32 count, little-endian)
// and the records: version 2 stores low, high (network byte order) and a 256-byte NUL-filled
// comment, version 1 only low and high.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct RangeRecord {
    std::string low;   // dotted IPv4 address
    std::string high;  // dotted IPv4 address
    std::string comment = {};
};

// The header alone; `count` as given.
std::string range_file_header(uint8_t version, uint32_t count);
// One record of the version's size.
std::string range_record_bytes(const RangeRecord &record, uint8_t version = 2);
// A whole file; the header counts the records unless `count` says otherwise.
std::string range_file_bytes(const std::vector<RangeRecord> &records, uint8_t version = 2,
                             std::optional<uint32_t> count = std::nullopt);

}  // namespace qvtest
