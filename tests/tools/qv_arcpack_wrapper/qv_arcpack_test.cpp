/*
 * Packs directory trees into archives and unpacks both these and handwritten archives, checking
 * the bytes, the resulting trees and the logged errors. pack and unpack carry the archive as a
 * string through temporary files, so a test can cut or forge it, and tree turns a directory into a
 * map that can be compared as a whole. Entries name their parent by id, so a directory's entry has
 * to come before those of its contents. The later tests bound the directory opens and the
 * descriptors that deep trees may cost.
 */
#include "tools/qv_arcpack_wrapper/qv_arcpack.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "library/hf_fd.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// The id is 32 hexadecimal digits and a terminating NUL, hence 33 bytes. It is made from the path
// text alone, so the path need not exist.
std::string id_of(const std::string &path) {
    char id[33];
    EXPECT_TRUE(djb_generate_hash(path.c_str(), id));
    return id;
}

// Every entry below `dir`: relative path -> "D" for a directory, "F:" + content for a file,
// "L" for a link, "?" for anything else.
std::map<std::string, std::string> tree(const std::string &dir, const std::string &prefix = "") {
    std::map<std::string, std::string> out;
    DIR *d = opendir(dir.c_str());
    // A missing directory gives an empty map, just like an empty one.
    if (d == nullptr) return out;
    while (const struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        // lstat keeps a link from being followed, so it is listed as "L" and the walk never leaves
        // the tree.
        lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out[prefix + name] = "D";
            // The deeper keys all begin with this directory's name and a slash, so none can clash
            // with a key already in the map.
            out.merge(tree(path, prefix + name + "/"));
        } else if (S_ISREG(st.st_mode)) {
            out[prefix + name] = "F:" + qvtest::read_file(path);
        } else {
            out[prefix + name] = S_ISLNK(st.st_mode) ? "L" : "?";
        }
    }
    closedir(d);
    return out;
}

// The archive of `dir` as bytes.
std::string pack(const std::string &dir, bool expect_ok = true) {
    // When packing fails, the bytes written up to then are returned.
    hf_unique_file out(tmpfile());
    EXPECT_EQ(qva_pack(dir.c_str(), ".", nullptr, out.get()), expect_ok);
    fflush(out.get());
    // The same stream is read after being written, and C requires a reposition in between.
    rewind(out.get());
    std::string bytes;
    char buffer[4096];
    // Appending by count keeps NUL bytes, which file bodies may hold.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out.get())) > 0;) bytes.append(buffer, n);
    return bytes;
}

// The stream is handed over standing at its end, so qva_unpack has to start from the beginning by
// itself.
bool unpack(const std::string &dir, const std::string &bytes) {
    hf_unique_file in(tmpfile());
    fwrite(bytes.data(), 1, bytes.size(), in.get());
    fflush(in.get());
    return qva_unpack(dir.c_str(), in.get());
}

// Each test gets a new fixture object and with it an empty root and log. Tests that loop over
// cases still have to clear the log themselves.
class Archive : public testing::Test {
protected:
    TempRoot root;
    LogCapture log;
};

TEST_F(Archive, IdsAndHeaderLinesArePinned) {
    // The hash starts at 5381 (hex 1505, the id of an empty path) and takes h * 33 + byte for each
    // character: "abc" gives 177670, 5863208, then 193485963, which is hex b885c8b.
    EXPECT_EQ(id_of("abc"), "0000000000000000000000000b885c8b");
    EXPECT_EQ(id_of(""), "00000000000000000000000000001505");

    const std::string empty = root.mkdirs("/empty");
    // A header is "--" and the name, then id, type, parent id and size, parted by TABs. The top
    // directory is named "." and has "-" for a parent.
    EXPECT_EQ(pack(empty), "--.\t" + id_of(empty) + "\tD\t-\t0\n");

    const std::string one = root.mkdirs("/one");
    root.write("/one/a", "");
    // A file's body is followed by a line end even when it is empty, hence the two line ends after
    // size 0. A directory has no body and ends with its header.
    EXPECT_EQ(pack(one), "--.\t" + id_of(one) + "\tD\t-\t0\n--a\t" + id_of(one + "/a") + "\tF\t" +
                             id_of(one) + "\t0\n\n");

    // A doubled '/' is part of the path the ids are made from.
    const std::string doubled = "--.\t" + id_of(one + "/") + "\tD\t-\t0\n--a\t" + id_of(one + "//a");
    // rfind with position 0 tests only the start of the archive, so this is a prefix check.
    EXPECT_EQ(pack(one + "/").rfind(doubled, 0), 0u);
}

TEST_F(Archive, TreeWithOddNamesSurvivesARoundTrip) {
    const std::string src = root.mkdirs("/src");
    // 255 bytes is the longest name accepted; the refused archives further down include one of
    // 256.
    const std::string long_name(255, 'n');
    // Names are chosen to upset quoting, format strings and option parsing. The "binary" body
    // contains text shaped like a header, so a body must be read by its size and not line by line;
    // its length is given because it begins with a NUL.
    const std::map<std::string, std::string> files = {
        {"plain", "text\n"},
        {"with blank", "a b"},
        {"-leading dash", "-"},
        {"quote'and\"double", "q"},
        {"percent %s %n", "%"},
        {"back\\slash", "\\"},
        {"...", "dots"},
        {".hidden", ""},
        {"caf\xc3\xa9 \xe2\x98\x83", "utf-8"},
        {long_name, "long"},
        {"binary", std::string("\0\n\r\t\xff--.\tX\tD\t-\t0\n", 16)},
        {"sub/deeper/file", std::string(70000, 'x')},
        {"sub/two words/x", "y"},
    };
    for (const auto &[name, content] : files) root.write("/src/" + name, content);
    root.mkdirs("/src/empty dir");
    const std::map<std::string, std::string> before = tree(src);

    const std::string bytes = pack(src);
    const std::string dst = root.mkdirs("/dst");
    ASSERT_TRUE(unpack(dst, bytes)) << log.dump();
    EXPECT_EQ(tree(dst), before);
    struct stat st {};
    ASSERT_EQ(stat((dst + "/sub").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to 0 and put back at once. Unpacked
    // directories get 0777 less this mask.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
}

// TAB parts the header fields and a line end closes the header, so names holding either cannot be
// represented.
TEST_F(Archive, OnlyDirectoriesAndRegularFilesArePacked) {
    struct Case {
        const char *name;
        void (*plant)(const std::string &dir);
        std::string message;
    } cases[] = {
        {"symbolic link", [](const std::string &d) { symlink("/etc/passwd", (d + "/link").c_str()); },
         "INODE type is not supported.  Must be regular file or directory"},
        {"named pipe", [](const std::string &d) { mkfifo((d + "/fifo").c_str(), 0600); },
         "INODE type is not supported.  Must be regular file or directory"},
        {"name with a TAB", [](const std::string &d) { qvtest::write_file(d + "/a\tb", "x"); },
         "cannot be carried in an archive"},
        {"name with a line end", [](const std::string &d) { qvtest::write_file(d + "/a\nb", "x"); },
         "cannot be carried in an archive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = root.mkdirs(std::string("/case/") + c.name);
        // The bad entry is planted one level down beside a good file, so the failure has to travel
        // up from the subdirectory.
        root.write(std::string("/case/") + c.name + "/sub/file", "x");
        c.plant(dir + "/sub");
        // Cases share messages, so an uncleared log would let one case pass on the error of the
        // one before.
        log.clear();
        pack(dir, false);
        EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
    log.clear();
    pack(root.path("/missing"), false);
    EXPECT_TRUE(log.contains("Path " + root.path("/missing") + " not found"));
}

TEST_F(Archive, ArchiveCutAtEveryByte) {
    const std::string src = root.mkdirs("/src");
    root.write("/src/a", "alpha");
    root.write("/src/d/b", "");
    root.write("/src/d/c", "gamma\n");
    root.mkdirs("/src/e");
    const std::string bytes = pack(src);
    const std::map<std::string, std::string> whole = tree(src);

    // The places where an entry ends: after a directory's header, after a file's body and LF.
    std::set<size_t> boundaries = {0};
    for (size_t pos = 0; pos < bytes.size();) {
        const size_t eol = bytes.find('\n', pos);
        ASSERT_NE(eol, std::string::npos);
        const std::string line = bytes.substr(pos, eol - pos);
        pos = eol + 1;
        // The type is the third field, the size the fifth.
        const size_t type = line.find('\t', line.find('\t') + 1) + 1;
        // A file's body and its line end are skipped: "alpha" has size 5, so pos moves on by 6,
        // and the empty file moves it by 1. The size is what follows the last TAB.
        if (line[type] == 'F') pos += std::stoul(line.substr(line.rfind('\t') + 1)) + 1;
        boundaries.insert(pos);
    }
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string dst = root.mkdirs("/cut/" + std::to_string(cut));
        const bool ok = unpack(dst, bytes.substr(0, cut));
        // A cut between two entries leaves a shorter but valid archive, including the empty one at
        // cut 0. Any other cut has to fail.
        EXPECT_EQ(ok, boundaries.count(cut) == 1);
        if (ok) {
            // What was unpacked must be part of the whole tree. at() throws on a path the source
            // does not have.
            for (const auto &[path, what] : tree(dst)) EXPECT_EQ(what, whole.at(path)) << path;
        }
    }
    // The log gathers the errors of all cuts: those inside a body give the first message, those
    // inside a header the second.
    EXPECT_TRUE(log.contains("Archive ends within the body of "));
    EXPECT_TRUE(log.contains("Failed to translate"));
}

TEST_F(Archive, HostileArchivesAreRefusedAndWriteNothingOutside) {
    const std::string R = "00000000000000000000000000000001";
    // A valid top directory comes first, so the refusal is due to the line after it. Only "file as
    // the root" goes without it.
    const std::string root_line = "--.\t" + R + "\tD\t-\t0\n";
    struct Case {
        const char *name;
        std::string archive;
        std::string message;
    } cases[] = {
        {"parent directory name", root_line + "--..\tX\tD\t" + R + "\t0\n", "Failed to translate"},
        {"dot name", root_line + "--.\tX\tF\t" + R + "\t1\nx\n", "Failed to translate"},
        {"name with a slash", root_line + "--../outside/evil\tX\tF\t" + R + "\t1\nx\n",
         "Failed to translate"},
        {"absolute name", root_line + "--/tmp/evil\tX\tF\t" + R + "\t1\nx\n", "Failed to translate"},
        {"name of 256 bytes", root_line + "--" + std::string(256, 'a') + "\tX\tF\t" + R + "\t0\n\n",
         "Failed to translate"},
        {"id of 33 characters", root_line + "--a\t" + std::string(33, '1') + "\tF\t" + R + "\t0\n\n",
         "Failed to translate"},
        {"parent of 40 characters", root_line + "--a\tX\tF\t" + std::string(40, '1') + "\t0\n\n",
         "Failed to translate"},
        {"line longer than 510", root_line + "--a\tX\tF\t" + R + "\t" + std::string(600, '0') + "\n",
         "Failed to translate"},
        {"size beyond 64 bits", root_line + "--a\tX\tF\t" + R + "\t18446744073709551616\n",
         "Failed to translate"},
        {"negative size", root_line + "--a\tX\tF\t" + R + "\t-1\nx\n", "Failed to translate"},
        {"missing fields", root_line + "--a\tX\tF\n", "Failed to translate"},
        {"extra field", root_line + "--a\tX\tF\t" + R + "\t0\textra\n\n", "Failed to translate"},
        {"NUL in a header", root_line + std::string("--a\0b\tX\tF\t", 11) + R + "\t0\n\n",
         "Failed to translate"},
        {"no header mark", root_line + "a\tX\tF\t" + R + "\t0\n\n", "Failed to translate"},
        {"unknown parent", root_line + "--a\tX\tF\t" + std::string(32, '9') + "\t1\nx\n",
         "Failed to find parent directory. Assuming the archive file must be corrupt"},
        {"file as the root", "--a\tX\tF\t-\t1\nx\n",
         "Failed to find parent directory. Assuming the archive file must be corrupt"},
        {"body longer than the archive", root_line + "--a\tX\tF\t" + R + "\t100\nshort\n",
         "Archive ends within the body of "},
        {"no line end after the body", root_line + "--a\tX\tF\t" + R + "\t1\nxy", "Archive ends within"},
    };
    const std::string outside = root.mkdirs("/outside");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dst = root.mkdirs(std::string("/hostile/") + c.name + "/target");
        // Many cases expect the same message, so each starts with an empty log.
        log.clear();
        EXPECT_FALSE(unpack(dst, c.archive));
        EXPECT_TRUE(log.contains(c.message)) << log.dump();
        EXPECT_EQ(tree(root.path(std::string("/hostile/") + c.name)).count("evil"), 0u);
    }
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{}));
    EXPECT_EQ(access("/tmp/evil", F_OK), -1);
}

TEST_F(Archive, EntriesInTheWayAreReplacedWithoutFollowingLinks) {
    const std::string src = root.mkdirs("/src");
    root.write("/src/d/x", "new x");
    root.write("/src/f", "new f");
    root.write("/src/g", "new g");
    const std::string bytes = pack(src);

    const std::string outside = root.mkdirs("/outside");
    root.write("/outside/victim", "keep");
    // This has the same relative name as the archive's d/x, so writing through the planted link
    // would change its content.
    root.write("/outside/d/x", "keep too");
    const std::string dst = root.mkdirs("/dst");
    // A link where a directory lands, a link where a file lands, and a stale directory (left by
    // an earlier run, holding a link to the outside) where another file lands.
    ASSERT_EQ(symlink((outside + "/d").c_str(), (dst + "/d").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), (dst + "/f").c_str()), 0);
    root.write("/dst/g/stale", "old");
    // Clearing away the stale directory must remove this link itself, not what it leads to.
    ASSERT_EQ(symlink(outside.c_str(), (dst + "/g/out").c_str()), 0);

    ASSERT_TRUE(unpack(dst, bytes)) << log.dump();
    // Equal trees mean the links became a real directory and a real file, and the stale directory
    // gave way to the file g.
    EXPECT_EQ(tree(dst), tree(src));
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{
                                 {"victim", "F:keep"}, {"d", "D"}, {"d/x", "F:keep too"}}));

    // Unpacking the same archive again replaces what the first run made.
    ASSERT_TRUE(unpack(dst, bytes)) << log.dump();
    EXPECT_EQ(tree(dst), tree(src));
}

// An archive written by hand: a chain of `depth` directories d1/d2/..., then `files` empty files
// whose directories take turns from `turns` (levels of the chain, 0 the target).
std::string alternating_archive(int depth, int files, const std::vector<int> &turns) {
    // Ids are plain numbers padded to 32 hexadecimal digits: the level for directories, 100000 + i
    // for files, so the two ranges stay apart at the depths used here.
    const auto id = [](int n) {
        char text[33];
        snprintf(text, sizeof text, "%032x", n);
        return std::string(text);
    };
    std::string out = "--.\t" + id(0) + "\tD\t-\t0\n";
    // Parents are written before children, each level naming the one above as its parent.
    for (int level = 1; level <= depth; ++level) {
        out += "--d" + std::to_string(level) + "\t" + id(level) + "\tD\t" + id(level - 1) + "\t0\n";
    }
    for (int i = 0; i < files; ++i) {
        // The turns repeat in order: with {40, 0}, f0 lands in d40, f1 in the target and f2 in d40
        // again.
        const int level = turns[static_cast<size_t>(i) % turns.size()];
        out += "--f" + std::to_string(i) + "\t" + id(100000 + i) + "\tF\t" + id(level) + "\t0\n\n";
    }
    return out;
}

// The directory of the chain's `level` below `dst`.
std::string chain_dir(const std::string &dst, int level) {
    // Level 0 is dst itself, level 2 is dst/d1/d2.
    std::string path = dst;
    for (int i = 1; i <= level; ++i) path += "/d" + std::to_string(i);
    return path;
}

// Entries that take turns between a deep directory and directories above it cost directory
// opens in proportion to the entries: each directory of the chain is walked to once, not again
// for every entry.
TEST_F(Archive, AlternatingEntriesCostOpensInProportion) {
    constexpr int kDepth = 40;
    struct Case {
        const char *name;
        std::vector<int> turns;
        // Opens allowed per file on top of one for each directory of the chain.
        uint64_t opens_per_file;
    };
    // With no allowance per file, the first case must stay within 40 opens for 200 files as for
    // 400. Walking down anew for the 100 files at level 40 would take 100 * 40 = 4000; the
    // allowance of 6 gives 40 + 6 * 200 = 1240.
    const Case cases[] = {
        {"the deep directory and the target", {kDepth, 0}, 0},
        {"the deep directory and one in the middle", {kDepth, 21}, 6},
        {"three levels", {kDepth, 0, 33}, 6},
    };
    for (const Case &c : cases) {
        for (const int files : {200, 400}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(files) + " files");
            const std::string dst =
                root.mkdirs("/alternating/" + std::to_string(files) + "/" + c.name);
            // The counter is not reset between runs, so the cost is the difference around the
            // unpack.
            const uint64_t before = qva_unpack_dir_opens();
            ASSERT_TRUE(unpack(dst, alternating_archive(kDepth, files, c.turns))) << log.dump();
            EXPECT_LE(qva_unpack_dir_opens() - before, kDepth + c.opens_per_file * files);
            // The first two files and the last are looked up, to show that the low count did not
            // come from misplaced entries.
            for (const int i : {0, 1, files - 1}) {
                const std::string file = chain_dir(dst, c.turns[i % c.turns.size()]) + "/f" +
                                         std::to_string(i);
                EXPECT_EQ(access(file.c_str(), F_OK), 0) << file;
            }
        }
    }
}

// A directory that a later entry replaces is left for good, also by the directories the unpack
// went through: the new one takes entries, and one below the old one is gone.
TEST_F(Archive, AReplacedDirectoryIsLeftBehind) {
    const std::string R = std::string(31, '0') + "1";
    const std::string A1 = std::string(31, '0') + "2";
    const std::string B = std::string(31, '0') + "3";
    const std::string A2 = std::string(31, '0') + "4";
    // The first "a" holds b with x. The second "a" has another id and replaces it, so y goes into
    // the new directory.
    const std::string bytes = "--.\t" + R + "\tD\t-\t0\n" +          //
                              "--a\t" + A1 + "\tD\t" + R + "\t0\n" +  //
                              "--b\t" + B + "\tD\t" + A1 + "\t0\n" +  //
                              "--x\t5\tF\t" + B + "\t1\nx\n" +        //
                              "--a\t" + A2 + "\tD\t" + R + "\t0\n" +  //
                              "--y\t6\tF\t" + A2 + "\t1\ny\n";
    const std::string dst = root.mkdirs("/dst");
    ASSERT_TRUE(unpack(dst, bytes)) << log.dump();
    EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{{"a", "D"}, {"a/y", "F:y"}}));
    log.clear();
    // B's id is still known, so this is not the unknown-parent error. The directory behind it went
    // with the first "a", and opening a/b/z fails instead.
    EXPECT_FALSE(unpack(root.mkdirs("/dst2"), bytes + "--z\t7\tF\t" + B + "\t1\nz\n"));
    EXPECT_TRUE(log.contains("Error creating unpack path " + root.path("/dst2") +
                             "/a/b/z: No such file or directory"))
        << log.dump();
}

// However deep the tree, unpacking keeps few directories open at once, also when a deep tree in
// the way is removed.
TEST_F(Archive, DeepTreesNeedFewDescriptors) {
    const std::string dst = root.mkdirs("/deep");
    // 301 directories with the top one, and files that jump between the bottom, the target, the
    // middle and one above the bottom.
    const std::string bytes = alternating_archive(300, 50, {300, 0, 151, 299});
    // A file where the chain begins: the whole chain goes first.
    const std::string top(32, '0');
    const std::string flat =
        "--.\t" + top + "\tD\t-\t0\n--d1\t" + std::string(31, '0') + "1\tF\t" + top + "\t4\nflat\n";
    // The limit is set in a child process because a lowered hard limit cannot be raised again
    // without privilege, and the remaining tests need their descriptors.
    const auto unpack_with_few_descriptors = [&](const std::string &archive) {
        EXPECT_EQ(qvtest::run_in_child([&] {
                      // 40 descriptors are far fewer than the 300 levels, so holding one open per
                      // level would fail.
                      const rlimit limit{40, 40};
                      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
                      EXPECT_TRUE(unpack(dst, archive)) << log.dump();
                  }),
                  0);
    };
    unpack_with_few_descriptors(bytes);
    // Files take the four turns by number: 48 % 4 = 0 gives level 300, 2 gives 151 and 3 gives
    // 299.
    for (const auto &[level, file] : {std::pair{300, "f48"}, {151, "f2"}, {299, "f3"}}) {
        EXPECT_EQ(access((chain_dir(dst, level) + "/" + file).c_str(), F_OK), 0) << file;
    }
    // d1 is now a file in the archive, so the whole chain left by the first run has to be removed
    // under the same limit.
    unpack_with_few_descriptors(flat);
    const auto after = tree(dst);
    EXPECT_EQ(after.at("d1"), "F:flat");
    EXPECT_EQ(after.count("d1/d2"), 0u);
}

TEST_F(Archive, UnpackNeedsADirectory) {
    EXPECT_FALSE(unpack(root.path("/missing"), "--.\tX\tD\t-\t0\n"));
    EXPECT_TRUE(log.contains("Required path " + root.path("/missing") +
                             " not found or is not a directory"));
    const std::string dst = root.mkdirs("/dst");
    // An archive without entries succeeds and leaves the directory empty.
    EXPECT_TRUE(unpack(dst, ""));
    EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{}));
}

}  // namespace
