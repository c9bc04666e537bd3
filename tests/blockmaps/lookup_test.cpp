/*
 * Checks the lookup of IPv4 addresses in block map files, from single bits and hand-built bytes up
 * to questions put to several lists by name. A map is a 256-entry table indexed by the first
 * octet, then one indexed by the second octet, then an 8192-byte bitmap with a bit for each
 * address of a /16. An entry of 0 lists nothing, 0xFFFFFFFF lists the whole network, and other
 * values are file offsets. Tests on a descriptor use in-memory files, while those on paths write
 * maps below a temporary root. LogCapture objects check which refusals are logged and which stay
 * silent.
 */
#include "blockmaps/lookup.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "library/hf_fd.h"
#include "library/hf_list.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::BlockMapWriter;
using qvtest::LogCapture;
using qvtest::TempRoot;
using qvtest::put_le32;

// Returns the address in network byte order, just as inet_pton stores it, which is the form the
// lookups are given here. Bad text fails the running test but does not stop it.
uint32_t addr(const char *text) {
    uint32_t a = 0;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a;
}

// Builds the value from its highest byte down, so the result does not depend on the host's byte
// order. The cast to unsigned char matters: a plain char of 0xFF could be sign-extended and would
// then set all the bits above it.
uint32_t get_le32(const std::string &bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return v;
}

// An anonymous in-memory file holding `bytes`, for lookups on a descriptor.
hf_unique_fd memory_file(const std::string &bytes) {
    hf_unique_fd fd(memfd_create("map", MFD_CLOEXEC));
    EXPECT_TRUE(fd);
    EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// Copies the strings out, so the result stays usable after the list is destroyed. A NULL list
// gives an empty vector, which is how "no hits" compares equal to {}.
std::vector<std::string> names_of(hf_list *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) out.emplace_back(static_cast<char *>(list->data));
    return out;
}

// The size passed includes the terminating NUL, because readers of the list treat each entry as a
// C string. The caller releases the list with hf_destroy_list and free.
hf_list *name_list(const std::vector<std::string> &names) {
    hf_list *list = nullptr;
    for (const std::string &n : names) hf_append_list_entry(&list, n.c_str(), n.size() + 1, true);
    return list;
}

TEST(BlockMap, Bits) {
    struct Case {
        uint8_t byte;
        unsigned n;
        bool set;
    };
    // Bits count from the most significant end: bit 0 is 0x80 and bit 7 is 0x01. That order puts
    // the lowest address of a group of eight in the top bit. Bit 8 lies outside the byte and must
    // read as unset even when the byte is 0xFF.
    const Case cases[] = {{0x80, 0, true}, {0x80, 1, false}, {0x01, 7, true}, {0xFF, 8, false},
                          {0x7F, 0, false}, {0x40, 1, true}};
    for (const Case &c : cases) EXPECT_EQ(__bitIsSet(c.byte, c.n), c.set) << int(c.byte) << c.n;
    LogCapture log;
    char b = 0;
    EXPECT_FALSE(__readBytes(-1, 0, &b, 1));
    EXPECT_FALSE(__readBytes(0, 0, nullptr, 1));
    EXPECT_FALSE(__readBytes(0, 0, &b, 0));
    // Exactly three messages: each of the refused reads above (bad descriptor, no buffer, zero
    // length) logs once and nothing else is logged at this level.
    EXPECT_EQ(log.messages(3), std::vector<std::string>(3, "Invalid argument"));
    EXPECT_FALSE(lookupMap(-1, addr("10.0.0.1")));
    EXPECT_TRUE(log.contains("invalid file handle"));
}

TEST(BlockMap, HandMadeFile) {
    // Level 1 entry of 1.x.x.x -> table at 1024; its entry of 1.2.x.x -> bitmap at 2048; the
    // byte of 1.2.3.0-7 is 2048 + 32 * 3 + 0.
    std::string map(2048 + 8192, '\0');
    put_le32(map, 4 * 1, 1024);
    put_le32(map, 1024 + 4 * 2, 2048);
    map[2048 + 32 * 3] = static_cast<char>(0x81);  // 1.2.3.0 and 1.2.3.7
    map[2048 + 32 * 3 + 1] = static_cast<char>(0x80);  // 1.2.3.8
    put_le32(map, 4 * 10, 0xFFFFFFFF);                   // 10.0.0.0/8
    put_le32(map, 1024 + 4 * 168, 0xFFFFFFFF);           // 1.168.0.0/16
    hf_unique_fd fd = memory_file(map);
    struct Case {
        const char *ip;
        bool listed;
    };
    const Case cases[] = {
        {"1.2.3.0", true},   {"1.2.3.7", true},     {"1.2.3.8", true},   {"1.2.3.1", false},
        {"1.2.3.6", false},  {"1.2.3.9", false},    {"1.2.4.0", false},  {"1.3.3.0", false},
        {"2.2.3.0", false},  {"10.0.0.0", true},    {"10.255.255.255", true},
        {"11.0.0.0", false}, {"1.168.200.1", true}, {"1.169.0.1", false},
    };
    for (const Case &c : cases) EXPECT_EQ(lookupMap(fd.get(), addr(c.ip)), c.listed) << c.ip;
}

TEST(BlockMap, WriterLayout) {
    const std::string map =
        BlockMapWriter().add("1.2.3.0").add("1.2.3.7").add("1.2.3.8").add("10.0.0.0/8").bytes();
    EXPECT_EQ(get_le32(map, 4 * 10), 0xFFFFFFFFu);
    // The offsets are followed from the file itself, so the test does not fix the order in which
    // the writer places tables and bitmaps.
    const uint32_t table = get_le32(map, 4 * 1);
    const uint32_t bitmap = get_le32(map, table + 4 * 2);
    EXPECT_EQ(static_cast<unsigned char>(map[bitmap + 32 * 3]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(map[bitmap + 32 * 3 + 1]), 0x80);
    EXPECT_EQ(map.size(), 1024u + 1024 + 8192);
}

TEST(BlockMap, WholeNetworksAndTheirNeighbours) {
    TempRoot root;
    const std::string path = root.mkdirs("/var/cache/qbl") + "/37";
    BlockMapWriter()
        .add("10.0.0.0/8")
        .add("192.168.0.0/16")
        .add("192.169.0.1")
        .add("198.51.100.0/22")
        .write(path);
    struct Case {
        const char *ip;
        bool listed;
    };
    const Case cases[] = {
        {"10.0.0.0", true},       {"10.200.3.4", true},     {"9.255.255.255", false},
        {"11.0.0.0", false},      {"192.168.0.0", true},    {"192.168.255.255", true},
        {"192.169.0.1", true},    {"192.169.0.2", false},   {"192.167.255.255", false},
        {"198.51.100.0", true},   {"198.51.103.255", true}, {"198.51.104.0", false},
        {"198.51.99.255", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(lookupMapFile(path.c_str(), addr(c.ip)), c.listed) << c.ip;
    }
}

TEST(BlockMap, OffsetsOutsideTheFileAreCorrupt) {
    // 1.2.3.4 listed through a table at `table` and a bitmap at `bitmap`, in a file of `size`.
    auto map = [](size_t size, uint32_t table, uint32_t bitmap) {
        // The two guards below keep the helper from writing past the string when a case asks for
        // an offset that does not fit. Such a case then holds only the bad offset, and the entry
        // or bit it would lead to is left out.
        std::string m(size, '\0');
        put_le32(m, 4 * 1, table);
        if (table + 1024 <= size) put_le32(m, table + 4 * 2, bitmap);
        if (bitmap + 8192 <= size) m[bitmap + 32 * 3] = static_cast<char>(0x08);  // 1.2.3.4
        return m;
    };
    // 10240 bytes, just enough for two tables and one bitmap. A bitmap at 2048 therefore ends
    // exactly at the end of the file, the last position that is still valid.
    const size_t size = 1024 + 1024 + 8192;
    struct Case {
        const char *name;
        std::string bytes;
        bool listed;
        bool corrupt;
    };
    std::string table_near_end = map(size, static_cast<uint32_t>(size - 1000), 0);
    // The level-2 entry read there (if the bounds passed) would list the whole /16.
    put_le32(table_near_end, size - 1000 + 4 * 2, 0xFFFFFFFF);
    // A file shorter than a table: an unsigned "size - 1024" would wrap around and let table
    // bytes be read as a level-2 table. Here the entry read would say "all listed".
    std::string short_table(600, '\0');
    // The first-level entry for 1.x.x.x, at byte 4, points to a table at 8. That table's entry for
    // 1.2.x.x falls at byte 16, inside the 600 bytes, so only the check of the whole table's
    // extent can refuse it.
    put_le32(short_table, 4 * 1, 8);
    put_le32(short_table, 8 + 4 * 2, 0xFFFFFFFF);
    // A file shorter than a bitmap, whose "bitmap" would be the level-1 table.
    std::string short_bitmap(4096, '\0');
    put_le32(short_bitmap, 4 * 1, 1024);
    put_le32(short_bitmap, 1024 + 4 * 2, 64);
    short_bitmap[64 + 32 * 3] = static_cast<char>(0xFF);
    const Case cases[] = {
        {"valid", map(size, 1024, 2048), true, false},
        {"bitmap exactly 8192 before the end", map(size, 1024, size - 8192), true, false},
        {"table exactly 1024 before the end",
         [&] {
             // Starts from a valid map with 1024 spare bytes at its end, then moves the
             // second-level table into them. The table occupies 10240 to 11263, the very end of
             // the file, and still leads to the bitmap at 2048.
             std::string m = map(size + 1024, 1024, 2048);
             put_le32(m, 4 * 1, static_cast<uint32_t>(size));
             put_le32(m, size + 4 * 2, 2048);
             return m;
         }(),
         true, false},
        {"table 1000 before the end", table_near_end, false, true},
        {"bitmap 8000 before the end", map(size, 1024, size - 8000), false, true},
        {"table beyond the end", map(size, 0x7FFFFFF0, 0), false, true},
        {"file shorter than a table", short_table, false, true},
        {"file shorter than a bitmap", short_bitmap, false, true},
        {"level-1 table cut short", std::string(6, '\0'), false, false},
        {"empty file", "", false, false},
    };
    for (const Case &c : cases) {
        LogCapture log;
        hf_unique_fd fd = memory_file(c.bytes);
        // The probe is the same in each case, so the result depends on the file alone. A file too
        // short to hold the first-level entry lists nothing and is not reported as corrupt, unlike
        // an offset that leads outside the file.
        EXPECT_EQ(lookupMap(fd.get(), addr("1.2.3.4")), c.listed) << c.name;
        EXPECT_EQ(log.contains("corrupt QBL file"), c.corrupt) << c.name << "\n" << log.dump();
    }
}

TEST(BlockMap, CutAtEveryByteNeverListsMore) {
    const std::string whole = BlockMapWriter()
                                  .add("1.2.3.4")
                                  .add("1.200.0.0/16")
                                  .add("3.0.0.0/8")
                                  .add("200.1.2.3")
                                  .bytes();
    const char *probes[] = {"1.2.3.4", "1.2.3.5", "1.200.9.9", "3.3.3.3", "200.1.2.3", "4.0.0.1"};
    hf_unique_fd fd = memory_file(whole);
    bool listed_whole[6];
    for (size_t i = 0; i < 6; ++i) listed_whole[i] = lookupMap(fd.get(), addr(probes[i]));
    EXPECT_TRUE(listed_whole[0] && listed_whole[2] && listed_whole[3] && listed_whole[4]);
    // Runs from one byte short of the full size down to the empty file. The file only shrinks, so
    // one descriptor serves all the cuts without being rewritten.
    for (size_t cut = whole.size(); cut-- > 0;) {
        ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(cut)), 0);
        for (size_t i = 0; i < 6; ++i) {
            // A cut may lose a listing, since its table or bitmap may be gone, but it must not
            // create one. Only positive answers are therefore compared with the whole map.
            if (lookupMap(fd.get(), addr(probes[i]))) {
                EXPECT_TRUE(listed_whole[i]) << "cut " << cut << " lists " << probes[i];
            }
        }
    }
}

TEST(BlockMap, WholeMapCheckBeforeInstallation) {
    TempRoot root;
    const std::string path = root.path("/36");
    const std::string whole = BlockMapWriter()
                                  .add("1.2.3.4")
                                  .add("1.200.0.0/16")
                                  .add("3.0.0.0/8")
                                  .add("200.1.2.3")
                                  .bytes();
    LogCapture log;
    qvtest::write_file(path, whole);
    EXPECT_TRUE(validMapFile(path.c_str())) << log.dump();
    // Every shorter copy leaves a table or a bitmap partly outside the file.
    for (size_t cut = whole.size(); cut-- > 0;) {
        // Unlike a lookup, which follows one address, this check must refuse the file whichever
        // part is missing. The last round leaves an empty file, which is refused too.
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        EXPECT_FALSE(validMapFile(path.c_str())) << "cut " << cut;
    }
    EXPECT_TRUE(log.contains("corrupt QBL file [" + path + "]"));
    // Tables in any order, shared, or whole networks only: sound.
    std::string shared(1024 + 1024 + 8192, '\0');
    put_le32(shared, 4 * 1, 1024);
    put_le32(shared, 4 * 2, 1024);
    put_le32(shared, 4 * 9, 0xFFFFFFFF);
    put_le32(shared, 1024 + 4 * 7, 2048);
    put_le32(shared, 1024 + 4 * 8, 0xFFFFFFFF);
    qvtest::write_file(path, shared);
    EXPECT_TRUE(validMapFile(path.c_str()));
    // A first-level table of zeros with nothing after it is the smallest valid map: it lists no
    // address.
    qvtest::write_file(path, std::string(1024, '\0'));
    EXPECT_TRUE(validMapFile(path.c_str()));
    // Not a regular file.
    EXPECT_FALSE(validMapFile(root.dir().c_str()));
    EXPECT_FALSE(validMapFile(root.path("/missing").c_str()));
}

TEST(BlockMap, MissingOrSpecialFiles) {
    TempRoot root;
    const std::string dir = root.mkdirs("/var/cache/qbl");
    LogCapture log;
    EXPECT_FALSE(lookupMapFile((dir + "/99").c_str(), addr("10.0.0.1")));
    EXPECT_FALSE(lookupMapFile(dir.c_str(), addr("10.0.0.1")));
    // Opening a FIFO for reading normally blocks until a writer appears. The lookup must return
    // without one, or the test would hang here.
    ASSERT_EQ(mkfifo((dir + "/98").c_str(), 0644), 0);
    EXPECT_FALSE(lookupMapFile((dir + "/98").c_str(), addr("10.0.0.1")));
    // Missing files, directories and FIFOs count as "not listed" and log nothing at this level,
    // while the NULL path below is a caller's mistake and is logged.
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
    EXPECT_FALSE(lookupMapFile(nullptr, addr("10.0.0.1")));
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"});
}

TEST(BlockMaps, EveryListIsAsked) {
    TempRoot root;
    const std::string dir = root.mkdirs("/var/cache/qbl");
    BlockMapWriter().add("192.0.2.0/24").write(dir + "/37");
    BlockMapWriter().add("192.0.2.10").add("198.51.100.1").write(dir + "/45");
    BlockMapWriter().add("203.0.113.0/24").write(dir + "/43");
    struct Case {
        std::vector<std::string> names;
        const char *ip;
        bool hit;
        std::vector<std::string> hits;
    };
    const Case cases[] = {
        {{"37", "45"}, "192.0.2.10", true, {"37", "45"}},
        {{"45", "37"}, "192.0.2.10", true, {"45", "37"}},
        {{"37", "43", "45"}, "198.51.100.1", true, {"45"}},
        {{"37", "43", "45"}, "192.0.2.200", true, {"37"}},
        {{"37", "43", "45"}, "10.0.0.1", false, {}},
        {{"37", "99", ""}, "192.0.2.10", true, {"37"}},
    };
    for (const Case &c : cases) {
        hf_list *names = name_list(c.names);
        hf_list *hits = nullptr;
        EXPECT_EQ(lookupMaps(dir.c_str(), names, c.ip, &hits), c.hit) << c.ip;
        EXPECT_EQ(names_of(hits), c.hits) << c.ip;
        hf_destroy_list(&hits, free);
        // The same with a directory ending in '/' and no hit list.
        EXPECT_EQ(lookupMaps((dir + "/").c_str(), names, c.ip, nullptr), c.hit) << c.ip;
        hf_destroy_list(&names, free);
    }
    LogCapture log;
    hf_list *names = name_list({"37"});
    EXPECT_TRUE(lookupMaps(dir.c_str(), names, "192.0.2.1", nullptr));
    EXPECT_TRUE(log.contains("lookupMaps(): IP 192.0.2.1 is on block list " + dir + "/37"));
    hf_destroy_list(&names, free);
}

TEST(BlockMaps, RefusedInput) {
    TempRoot root;
    const std::string dir = root.mkdirs("/var/cache/qbl");
    // This map lists every address, so a name wrongly accepted would turn the result true. That
    // covers "37x" being read as 37, and "../evil" reaching the second map written below.
    BlockMapWriter().add("0.0.0.0/0").write(dir + "/37");
    // A file named like a path step above the map directory: list names are numbers only.
    BlockMapWriter().add("0.0.0.0/0").write(root.path("/var/cache/evil"));
    hf_list *names = name_list({"../evil", "37x", "-1"});
    LogCapture log;
    hf_list *hits = nullptr;
    EXPECT_FALSE(lookupMaps(dir.c_str(), names, "192.0.2.1", &hits));
    EXPECT_EQ(hits, nullptr);
    EXPECT_EQ(log.messages(3),
              (std::vector<std::string>{"block list name [../evil] is not a list number - skipping",
                                        "block list name [37x] is not a list number - skipping",
                                        "block list name [-1] is not a list number - skipping"}));
    hf_destroy_list(&names, free);

    log.clear();
    names = name_list({"37"});
    // List 37 holds every IPv4 address, so a false result here comes from refusing the IPv6 text,
    // not from a miss.
    EXPECT_FALSE(lookupMaps(dir.c_str(), names, "2001:db8::1", &hits));
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument : invalid ip address"});
    EXPECT_FALSE(lookupMaps(nullptr, names, "192.0.2.1", &hits));
    EXPECT_FALSE(lookupMaps(dir.c_str(), names, nullptr, &hits));
    EXPECT_FALSE(lookupMaps(dir.c_str(), nullptr, "192.0.2.1", &hits));
    EXPECT_TRUE(log.contains("no lists to check against. returning"));
    EXPECT_EQ(hits, nullptr);
    hf_destroy_list(&names, free);
}

}  // namespace
