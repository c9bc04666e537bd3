/*
 * Sorts IPv4 networks by width into three containers and turns them into the nested block-map
 * layout on request. add() only records what is listed. bytes() lays the map out from scratch on
 * each call, so add() calls may come in any order and continue after a map was produced. A wider
 * listing hides narrower ones beneath it, because bytes() checks whole /8s first, then whole /16s,
 * then bitmaps.
 */
#include "tests/support/blockmap_writer.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "tests/support/qv_test.h"

namespace qvtest {

namespace {

constexpr uint32_t kAll = 0xFFFFFFFFu;
constexpr size_t kTable = 1024;
constexpr size_t kBitmap = 8192;

}  // namespace

void put_le32(std::string &bytes, size_t offset, uint32_t value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4, '\0');
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

BlockMapWriter &BlockMapWriter::add(const std::string &network) {
    const size_t slash = network.find('/');
    const std::string address = network.substr(0, slash);
    int prefix = 32;
    if (slash != std::string::npos) {
        size_t used = 0;
        prefix = std::stoi(network.substr(slash + 1), &used);
        // stoi stops at the first non-digit, so the count of used characters is compared too:
        // "24x" uses 2 of 3 and is refused.
        if (used != network.size() - slash - 1 || prefix < 0 || prefix > 32) {
            throw std::invalid_argument("bad prefix in " + network);
        }
    }
    struct in_addr in {};
    if (inet_pton(AF_INET, address.c_str(), &in) != 1) {
        throw std::invalid_argument("bad address in " + network);
    }
    const uint32_t mask = prefix == 0 ? 0 : kAll << (32 - prefix);
    const uint64_t first = ntohl(in.s_addr) & mask;
    const uint64_t last = first + (uint64_t{1} << (32 - prefix)) - 1;
    if (prefix <= 8) {
        for (uint64_t a = first; a <= last; a += 1u << 24) {
            whole8_.insert(static_cast<uint32_t>(a >> 24));
        }
    } else if (prefix <= 16) {
        for (uint64_t a = first; a <= last; a += 1u << 16) {
            whole16_.insert(static_cast<uint32_t>(a >> 16));
        }
    } else {
        // A prefix of 17 or more stays inside one /16, so one bitmap is enough; a new one starts
        // zeroed.
        auto &bitmap = bitmaps_[static_cast<uint32_t>(first >> 16)];
        for (uint64_t a = first; a <= last; ++a) {
            const uint32_t low16 = static_cast<uint32_t>(a & 0xFFFF);
            bitmap[low16 / 8] |= static_cast<uint8_t>(0x80u >> (low16 % 8));
        }
    }
    return *this;
}

std::string BlockMapWriter::bytes() const {
    std::string out(kTable, '\0');
    for (uint32_t o1 = 0; o1 < 256; ++o1) {
        if (whole8_.count(o1) != 0) {
            put_le32(out, 4 * o1, kAll);
            continue;
        }
        std::map<uint32_t, uint32_t> level2;  // o2 -> entry; 0 until its bitmap is placed
        for (uint32_t o2 = 0; o2 < 256; ++o2) {
            const uint32_t key = o1 << 8 | o2;
            if (whole16_.count(key) != 0) {
                level2[o2] = kAll;
            } else if (bitmaps_.count(key) != 0) {
                level2[o2] = 0;
            }
        }
        if (level2.empty()) continue;
        const size_t table = out.size();
        put_le32(out, 4 * o1, static_cast<uint32_t>(table));
        out.resize(table + kTable, '\0');
        for (auto &[o2, entry] : level2) {
            // Bitmaps start at offset 2048 or later, so 0 can only mean one not yet placed.
            if (entry == 0) {
                const auto &bitmap = bitmaps_.at(o1 << 8 | o2);
                entry = static_cast<uint32_t>(out.size());
                out.append(reinterpret_cast<const char *>(bitmap.data()), kBitmap);
            }
            put_le32(out, table + 4 * o2, entry);
        }
    }
    return out;
}

void BlockMapWriter::write(const std::string &path) const { write_file(path, bytes()); }

BlockMapWriter sample_block_list() {
    BlockMapWriter writer;
    for (int i = 0; i < 4000; ++i) {
        // Each a.b pair recurs every 400 steps, giving ten different third octets. Step 101 adds
        // 2.1.195.7.
        const int a = 1 + i % 100, b = i / 100 % 4, c = i * 7 % 256;
        writer.add(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) +
                   (i % 2 == 0 ? ".0/24" : ".7"));
    }
    return writer;
}

}  // namespace qvtest
