// Builds block-map files for tests and benchmarks, written byte by byte from the format: a
// 1024-byte table of 256 little-endian u32 entries for the /8 networks at offset 0, 1024-byte
// tables for the /16 networks of a /8, and 8192-byte bitmaps of one /16 (32 bytes per third
// octet, the most significant bit first). An entry is 0 (nothing listed), 0xFFFFFFFF (all
// listed) or the offset of the next level.
//
// The tables follow the first one in order of their /8 network, each /8's table followed by its
// bitmaps. Tests that need damaged or unusual maps patch the bytes with put_le32.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace qvtest {

class BlockMapWriter {
public:
    // Lists an IPv4 address ("192.0.2.1") or network in CIDR notation ("10.0.0.0/8",
    // "192.168.0.0/16", "198.51.100.0/22"). Networks of /8 and wider become whole-/8 entries,
    // those up to /16 whole-/16 entries, narrower ones bits. Throws std::invalid_argument for
    // anything else.
    BlockMapWriter &add(const std::string &network);

    // The file's bytes.
    std::string bytes() const;
    // Writes the bytes to `path` (replacing the file).
    void write(const std::string &path) const;

private:
    std::set<uint32_t> whole8_;                               // first octets
    std::set<uint32_t> whole16_;                              // first two octets, o1 << 8 | o2
    std::map<uint32_t, std::array<uint8_t, 8192>> bitmaps_;  // keyed like whole16_
};

// A block list of 4,000 /24 networks and addresses in 400 /16 networks, for benchmarks.
BlockMapWriter sample_block_list();

// Stores `value` little-endian at `offset` of `bytes`, growing it when needed.
void put_le32(std::string &bytes, size_t offset, uint32_t value);

}  // namespace qvtest
