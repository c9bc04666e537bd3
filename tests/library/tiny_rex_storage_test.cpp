/*
 * Exercises the files of compiled patterns: a four-byte signature, then records made of a node
 * count and that many 16-byte nodes. PatternFile writes them, through trs_set_header and trs_store
 * or as raw bytes for damaged records, and must be gone before the file is read, since closing it
 * flushes the data. compiled_regex_match then reads the file by its path and the result is
 * compared together with the error lines. Other tests call the reader and writer functions
 * directly, pin the exact bytes, bound the work of a match and cut a file at each length.
 */
#include "library/tiny_rex_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library/hf_fd.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// Used for patterns from trex_compile_ex and for those put together here with calloc and malloc,
// so both kinds must suit trex_destroy.
struct rex_deleter {
    void operator()(TRex *exp) const { trex_destroy(exp); }
};
using rex_ptr = std::unique_ptr<TRex, rex_deleter>;

// Builds a pattern file through the writer functions, with raw pieces where a case needs a
// damaged record.
class PatternFile {
public:
    // Mode "w+" empties an existing file, so each case can reuse the same path. The signature goes
    // in first and records follow from offset 4.
    explicit PatternFile(const std::string &path) : file_(fopen(path.c_str(), "w+be")) {
        EXPECT_NE(file_, nullptr);
        EXPECT_TRUE(trs_set_header(file_.get()));
    }
    // Compiles the text and appends it as a complete record. The compiled form is freed when the
    // call ends; returning the object allows calls to be chained.
    PatternFile &pattern(const char *text, int case_sensitive = 0) {
        rex_ptr exp(trex_compile_ex(text, case_sensitive));
        EXPECT_NE(exp, nullptr) << text;
        if (exp) {
            EXPECT_TRUE(trs_store(file_.get(), exp.get()));
        }
        return *this;
    }
    // The number that opens a record, in the byte order of the machine. It is not tied to the
    // nodes that follow, which lets a case promise more than it writes.
    PatternFile &count(int32_t n) { return raw(&n, sizeof(n)); }
    // Writes the nodes without a count, so count() has to come first.
    PatternFile &nodes(const std::vector<trex_node> &nodes) {
        return raw(nodes.data(), nodes.size() * sizeof(trex_node));
    }
    // Overwrites the signature written by the constructor.
    PatternFile &header(const void *data) {
        // Goes back to the start for the four bytes and then to the end again, so that later
        // records are appended and don't overwrite the first one.
        EXPECT_EQ(fseek(file_.get(), 0, SEEK_SET), 0);
        raw(data, 4);
        EXPECT_EQ(fseek(file_.get(), 0, SEEK_END), 0);
        return *this;
    }
    PatternFile &raw(const void *data, size_t size) {
        EXPECT_EQ(fwrite(data, 1, size, file_.get()), size);
        return *this;
    }
    void close() { file_.reset(); }

private:
    // Data may sit in the stdio buffer until this is closed, which happens at the latest when the
    // object is destroyed.
    hf_unique_file file_;
};

// A node is its type, left, right and next, where links are indexes into the array and -1 means
// none. The root leads to node 1, then '.*', 'a', '.*' and the end of the text, so it matches any
// text with an 'a' in it.
const std::vector<trex_node> kMatchesA = {
    {OP_EXPR, 1, 0, -1}, {OP_ANY_STAR, -1, -1, 2}, {'a', -1, -1, 3},
    {OP_ANY_STAR, -1, -1, 4}, {OP_EOL, -1, -1, -1}};

TEST(CompiledPatternFiles, FileTable) {
    TempRoot root;
    const std::string dir = root.mkdirs("/etc/quorvane/dynaregex");
    struct Case {
        const char *name;
        // Called with a file that already holds the signature; it adds the records of the case.
        std::function<void(PatternFile &)> build;
        const char *text;
        bool matches;
        std::vector<std::string> errors;  // every error line, in order
    };
    const std::string not_valid = "file [" + dir +
                                  "/test.cregexes] is not a valid harrowfield generated regex file";
    // The table keeps a c_str() pointer into this string, so it has to outlive the table.
    const std::string long_text(2000, 'a');
    // A count of 0 has no nodes behind it, so the next record starts right after it and can still
    // be tried. A size out of bounds ends the reading: 4096 nodes of 16 bytes are 65536, and
    // INT32_MIN times 16 is -34359738368, which needs 64-bit arithmetic to come out right.
    const Case cases[] = {
        {"signature only", [](PatternFile &) {}, "anything", false, {}},
        {"second record matches",
         [](PatternFile &f) { f.pattern("^mail\\.").pattern("[0-9]+-[0-9]+-[0-9]+\\.dyn"); },
         "host-1-2-3.DYN.example.net", true, {}},
        {"no record matches",
         [](PatternFile &f) { f.pattern("^mail\\.").pattern("\\.dyn\\."); }, "mx.example.net",
         false, {}},
        {"stored case-sensitively, read back case-insensitively",
         [](PatternFile &f) { f.pattern("Pool", 1); }, "x.POOL.example", true, {}},
        {"wrong signature",
         [](PatternFile &f) {
             // Differs from the valid signature in the last byte alone. The record behind it would
             // match "a", so the refusal must come from the signature.
             const unsigned char header[] = {0xB9, 0xEB, 0x00, 0x01};
             f.header(header).count(5).nodes(kMatchesA);
         },
         "a", false, {not_valid}},
        {"count 0 is skipped, the next record still tried",
         [](PatternFile &f) { f.count(0).count(5).nodes(kMatchesA); }, "xax", true,
         {"node count size of zero read: invalid regex"}},
        {"count 4096 stops the reading",
         [](PatternFile &f) { f.count(4096).count(5).nodes(kMatchesA); }, "xax", false,
         {"block size 65536 exceeds sane boundaries"}},
        {"negative count stops the reading",
         [](PatternFile &f) { f.count(INT32_MIN).count(5).nodes(kMatchesA); }, "xax", false,
         {"block size -34359738368 exceeds sane boundaries"}},
        {"truncated last record",
         [](PatternFile &f) {
             // The count says five nodes and three follow. Counting from 0, node #3 is the first
             // one missing.
             f.pattern("nomatch").count(5).nodes({kMatchesA.begin(), kMatchesA.begin() + 3});
         },
         "xax", false, {"short read when attempting to read node #3"}},
        {"truncated record after a match is never read",
         [](PatternFile &f) { f.pattern("a").count(5).raw("\1\2\3", 3); }, "xax", true, {}},
        {"two matching records: the first decides",
         [](PatternFile &f) { f.pattern("a").pattern("x").count(4096); }, "xax", true, {}},
        {"cyclic record is refused, the next still tried",
         [](PatternFile &f) {
             // Node 1 goes on to node 2 and node 2 back to node 1, a loop without an end.
             f.count(3).nodes({{OP_EXPR, 1, 0, -1}, {'a', -1, -1, 2}, {OP_ANY_STAR, -1, -1, 1}});
             f.count(5).nodes(kMatchesA);
         },
         "xax", true, {"node #1 leads back to itself: invalid regex"}},
        {"record whose group contains itself",
         [](PatternFile &f) { f.count(2).nodes({{OP_EXPR, 1, 0, -1}, {OP_EXPR, 1, 1, -1}}); },
         "a", false, {"node #1 leads back to itself: invalid regex"}},
        {"damaged record is reported once and skipped, the next still tried",
         [](PatternFile &f) {
             // Two nodes have the indexes 0 and 1, so a next of 2 is one past the end.
             f.count(2).nodes({{OP_EXPR, 1, 0, -1}, {'a', -1, -1, 2}});
             f.pattern("a");
         },
         "a", true,
         {"corrupt regex: node->next is out of range 2 > 2", "node #1 is damaged: invalid regex"}},
        {"damaged record reached at every place of the text",
         [](PatternFile &f) {
             // Node 2 repeats the 'a' of node 3 from 0 to 65535 times and goes on to node 4, whose
             // next of 9 lies outside the five nodes. The 2000 letters offer many places from
             // which node 4 can be reached, yet the pair of lines may appear just once.
             f.count(5).nodes({{OP_EXPR, 1, 0, -1},
                               {OP_ANY_STAR, -1, -1, 2},
                               {OP_GREEDY, 3, 65535, 4},
                               {'a', -1, -1, -1},
                               {'b', -1, -1, 9}});
         },
         long_text.c_str(), false,
         {"corrupt regex: node->next is out of range 9 > 5", "node #4 is damaged: invalid regex"}},
        {"stray bytes after the last record", [](PatternFile &f) { f.pattern("b").raw("\1", 1); },
         "a", false, {}},
    };
    const std::string path = dir + "/test.cregexes";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block closes the file, and so flushes it, before it is read below.
            PatternFile file(path);
            c.build(file);
        }
        // Set up after the file is built, so that the lines compared come from the reading and
        // matching.
        LogCapture log;
        EXPECT_EQ(compiled_regex_match(path.c_str(), c.text), c.matches);
        // An empty list demands that no error was logged, so a plain mismatch must stay silent.
        EXPECT_EQ(log.messages(3), c.errors) << log.dump();
    }
}

// A record read back from a file matches as the node array it holds does in memory: a node that
// fails its check fails alone, where the match reaches it, and the rest of its record still
// matches, with the same lines logged.
TEST(CompiledPatternFiles, ABadNodeFailsOnlyWhereItIsReached) {
    TempRoot root;
    const std::string path = root.mkdirs("/etc/quorvane/dynaregex") + "/bad.cregexes";
    // '.*x' or a node of unknown type, as an alternative.
    const std::vector<trex_node> unknown_type = {
        {OP_EXPR, 1, 0, -1}, {OP_OR, 2, 4, -1}, {OP_ANY_STAR, -1, -1, 3},
        {'x', -1, -1, -1},   {300, -1, -1, -1}};
    struct Case {
        const char *pattern;  // compiled case-insensitively; NULL: the hand-made array above
        const char *text;
        bool matches;
        std::vector<std::string> errors;
    };
    // c{3,2} compiles without complaint, and its range is reported when a match gets to the
    // repeat. "ax" is matched through the other alternative and logs nothing, while "ccc" reaches
    // the bad range.
    const std::string bad_range = "greedy operator range 3 - 2 is invalid";
    const Case cases[] = {
        {"x|c{3,2}", "ax", true, {}},
        {"x|c{3,2}", "ccc", false, {bad_range, "Invalid argument"}},
        {"^(mail|c{3,2})\\.", "MAIL.example", true, {}},
        {"^(mail|c{3,2})\\.", "ccc.example", false, {bad_range, "Invalid argument"}},
        {nullptr, "ax", true, {}},
        {nullptr, "ay", false, {"Invalid argument"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern != nullptr ? c.pattern : "unknown type") + " on " +
                     c.text);
        rex_ptr in_memory;
        {
            PatternFile file(path);
            if (c.pattern != nullptr) {
                file.pattern(c.pattern);
                in_memory.reset(trex_compile_ex(c.pattern, 0));
            } else {
                file.count(static_cast<int32_t>(unknown_type.size())).nodes(unknown_type);
                // Put together by hand because the array holds type 300, which stands for no known
                // operator. calloc leaves the remaining fields zero, and the nodes get a heap
                // block of their own, since rex_ptr hands the whole to trex_destroy.
                in_memory.reset(static_cast<TRex *>(calloc(1, sizeof(TRex))));
                in_memory->nallocated = static_cast<int32_t>(unknown_type.size());
                in_memory->nodes = static_cast<trex_node *>(malloc(sizeof(trex_node) * unknown_type.size()));
                memcpy(in_memory->nodes, unknown_type.data(), sizeof(trex_node) * unknown_type.size());
            }
        }
        ASSERT_NE(in_memory, nullptr);
        LogCapture log;
        // Memory first, then the file, with the log cleared in between: both must give the same
        // result and the same lines.
        EXPECT_EQ(trex_match(in_memory.get(), c.text), c.matches);
        EXPECT_EQ(log.messages(3), c.errors) << log.dump();
        log.clear();
        EXPECT_EQ(compiled_regex_match(path.c_str(), c.text), c.matches);
        EXPECT_EQ(log.messages(3), c.errors) << log.dump();
    }
}

TEST(CompiledPatternFiles, ShortOrMissingFiles) {
    TempRoot root;
    const std::string dir = root.mkdirs("/etc/quorvane/dynaregex");
    // Two of the four signature bytes. Running into the end of a file sets no errno, hence the
    // "Success" in the expected line.
    const std::string short_file = root.write("/etc/quorvane/dynaregex/short.cregexes", "\xB9\xEB");
    {
        LogCapture log;
        EXPECT_FALSE(compiled_regex_match(short_file.c_str(), "a"));
        EXPECT_EQ(log.messages(3),
                  (std::vector<std::string>{
                      "failed to read header bit: Success",
                      "file [" + short_file + "] is not a valid harrowfield generated regex file"}));
    }
    // A directory and a missing file simply don't match, and log no error.
    for (const std::string &quiet : {dir, dir + "/missing.cregexes"}) {
        LogCapture log;
        EXPECT_FALSE(compiled_regex_match(quiet.c_str(), "a"));
        EXPECT_TRUE(log.messages(3).empty()) << log.dump();
    }
    {
        LogCapture log;
        EXPECT_FALSE(compiled_regex_match(nullptr, "a"));
        EXPECT_FALSE(compiled_regex_match("", "a"));
        EXPECT_FALSE(compiled_regex_match(short_file.c_str(), nullptr));
        // The three refused calls log the same line each: null path, empty path, null text.
        EXPECT_EQ(log.messages(3), std::vector<std::string>(3, "Invalid argument"));
    }
}

TEST(CompiledPatternFiles, UnreadableFile) {
    // Root is needed to switch to another account, and root itself could read the file in spite of
    // mode 0600.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another account";
    TempRoot root;
    root.mkdirs("/etc/quorvane/dynaregex");
    root.open_up();
    const std::string path =
        root.write("/etc/quorvane/dynaregex/private.cregexes", std::string("\xB9\xEB\0\0", 4),
                   0600);
    // Runs in a child process, so the change of account doesn't carry over to the tests that
    // follow.
    EXPECT_EQ(qvtest::run_in_child(
                  [&] {
                      LogCapture log;
                      EXPECT_FALSE(compiled_regex_match(path.c_str(), "a"));
                      EXPECT_EQ(log.messages(3),
                                (std::vector<std::string>{
                                    "Invalid argument",
                                    "file [" + path +
                                        "] is not a valid harrowfield generated regex file"}));
                  },
                  "quorvane"),
              0);
}

// The bytes other producers write and this reader expects.
TEST(CompiledPatternFiles, GoldenBytes) {
    TempRoot root;
    const std::string path = root.mkdirs("/etc/quorvane/dynaregex") + "/golden.cregexes";
    {
        PatternFile file(path);
        file.pattern("a+");
    }
    // Numbers are stored with the low byte first, so 02 01 00 00 is 258. The lengths are given
    // because the pieces contain zero bytes, where a string built from the bare literal would
    // stop. In the repeat node, ff ff 01 00 is 0x0001ffff: the minimum 1 in the upper half, the
    // maximum 65535 in the lower. Six nodes make 4 + 4 + 6 * 16 = 104 bytes.
    const std::string expected = std::string("\xB9\xEB\x00\x00", 4) +
                                 std::string("\x06\x00\x00\x00", 4) +
                                 // root group: type 258, left 1, right 0 (group 0), next -1
                                 std::string("\x02\x01\x00\x00\x01\x00\x00\x00"
                                             "\x00\x00\x00\x00\xff\xff\xff\xff", 16) +
                                 // '.*' (269), next 3
                                 std::string("\x0d\x01\x00\x00\xff\xff\xff\xff"
                                             "\xff\xff\xff\xff\x03\x00\x00\x00", 16) +
                                 // 'a'
                                 std::string("\x61\x00\x00\x00\xff\xff\xff\xff"
                                             "\xff\xff\xff\xff\xff\xff\xff\xff", 16) +
                                 // repeat (256) of node 2, 1..65535, next 4
                                 std::string("\x00\x01\x00\x00\x02\x00\x00\x00"
                                             "\xff\xff\x01\x00\x04\x00\x00\x00", 16) +
                                 // '.*', next 5
                                 std::string("\x0d\x01\x00\x00\xff\xff\xff\xff"
                                             "\xff\xff\xff\xff\x05\x00\x00\x00", 16) +
                                 // '$' (266)
                                 std::string("\x0a\x01\x00\x00\xff\xff\xff\xff"
                                             "\xff\xff\xff\xff\xff\xff\xff\xff", 16);
    EXPECT_EQ(qvtest::read_file(path), expected);
}

TEST(CompiledPatternFiles, ReaderAndWriterCalls) {
    TempRoot root;
    const std::string path = root.mkdirs("/etc/quorvane/dynaregex") + "/api.cregexes";
    hf_unique_file file(fopen(path.c_str(), "w+be"));
    ASSERT_NE(file, nullptr);
    // The header write empties a file that held more.
    ASSERT_EQ(fwrite("old contents", 1, 12, file.get()), 12u);
    ASSERT_TRUE(trs_set_header(file.get()));
    rex_ptr compiled(trex_compile_ex("^x[0-9]{2,}$", 1));
    ASSERT_TRUE(trs_store(file.get(), compiled.get()));
    // stat sees what has reached the file, not what is still in the stdio buffer.
    ASSERT_EQ(fflush(file.get()), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Signature, count and 16 bytes for each node. Leftovers of the old contents would make the
    // file longer.
    EXPECT_EQ(st.st_size, 4 + 4 + 16 * compiled->nsize);

    ASSERT_TRUE(trs_valid_file(file.get()));
    // Position 4 is where the count of the first record stands, and trs_next reads on from the
    // current position.
    EXPECT_EQ(ftell(file.get()), 4);
    // Zeroed, so there are no nodes yet when trs_next fills it.
    rex_ptr read(static_cast<TRex *>(calloc(1, sizeof(TRex))));
    ASSERT_TRUE(trs_next(file.get(), read.get()));
    // The count in the file is the number of nodes in use, which becomes the allocated size of the
    // pattern read back.
    ASSERT_EQ(read->nallocated, compiled->nsize);
    EXPECT_EQ(memcmp(read->nodes, compiled->nodes, 16 * compiled->nsize), 0);
    // Compiled case-sensitively, but a record holds nothing besides the count and the nodes, so
    // that setting is not carried over.
    EXPECT_TRUE(trex_match(read.get(), "X42"));  // matched case-insensitively
    {
        LogCapture log;
        // The second call finds no further record. It returns false and leaves the pattern without
        // nodes, so the old ones can't be matched by mistake.
        EXPECT_FALSE(trs_next(file.get(), read.get()));
        EXPECT_TRUE(log.contains("end of file. terminating"));
        EXPECT_EQ(read->nodes, nullptr);
        EXPECT_EQ(read->nallocated, 0);
    }

    LogCapture log;
    EXPECT_FALSE(trs_valid_file(nullptr));
    EXPECT_FALSE(trs_next(nullptr, read.get()));
    EXPECT_FALSE(trs_next(file.get(), nullptr));
    EXPECT_FALSE(trs_set_header(nullptr));
    EXPECT_FALSE(trs_store(nullptr, compiled.get()));
    EXPECT_FALSE(trs_store(file.get(), read.get()));  // nsize 0
    EXPECT_EQ(log.messages(3), std::vector<std::string>(6, "Invalid argument"));

    log.clear();
    // 4100 letters and the root, the two '.*' and the end node make 4104 nodes. This compiles, but
    // is refused when it is to be stored.
    rex_ptr big(trex_compile_ex(std::string(4100, 'a').c_str(), 0));
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(trs_store(file.get(), big.get()));
    EXPECT_EQ(log.messages(3),
              std::vector<std::string>{"allocation 4104 size exceeds maximum sane boundaries"});
}

// A downloaded file of many copies of a pattern that repeats something possibly empty costs one
// polynomial match per record, not a visit budget each.
TEST(CompiledPatternFiles, ManyHostileRecordsStayCheap) {
    TempRoot root;
    const std::string path = root.mkdirs("/etc/quorvane/dynaregex") + "/hostile.cregexes";
    {
        PatternFile file(path);
        // b{0,} can match nothing, so the star around it could go round without moving ahead in
        // the text.
        for (int i = 0; i < 100; ++i) file.pattern("(a|b{0,})*nd");
    }
    const std::string text = std::string(200, 'a') + ".example.net";
    LogCapture log;
    // The counter keeps running across matches, so the cost is taken as a difference.
    const uint64_t before = trex_visits();
    EXPECT_FALSE(compiled_regex_match(path.c_str(), text.c_str()));
    // At most 10000 visits on average for each of the 100 records, a million in all.
    EXPECT_LT(trex_visits() - before, 100u * 10000u);
    EXPECT_TRUE(log.messages(3).empty()) << log.dump();
    // With "and" at the end the same records do match, so the low cost doesn't come from giving up
    // early.
    EXPECT_TRUE(compiled_regex_match(path.c_str(), (text + "and").c_str()));
}

// The reader survives the file cut at every byte, and matches exactly when the matching record
// is complete.
TEST(CompiledPatternFiles, FileCutAtEveryByte) {
    TempRoot root;
    const std::string dir = root.mkdirs("/etc/quorvane/dynaregex");
    const std::string whole_path = dir + "/whole.cregexes";
    {
        PatternFile file(whole_path);
        // The second pattern alone fits "a.DYN12.example"; the others show that records before and
        // after it do no harm.
        file.pattern("^static\\.").pattern("(pool|dyn)[0-9]{1,3}\\.").pattern("^x$");
    }
    const std::string whole = qvtest::read_file(whole_path);
    // Compiled again just for their node counts, from which the end of the second record is worked
    // out.
    rex_ptr first(trex_compile_ex("^static\\.", 0));
    rex_ptr second(trex_compile_ex("(pool|dyn)[0-9]{1,3}\\.", 0));
    // The signature, then for both records four bytes of count and 16 for each node.
    const size_t second_end = 4 + (4 + 16 * first->nsize) + (4 + 16 * second->nsize);
    const std::string path = dir + "/cut.cregexes";
    // Runs from the empty file up to and including the whole one.
    for (size_t length = 0; length <= whole.size(); ++length) {
        SCOPED_TRACE(length);
        qvtest::write_file(path, whole.substr(0, length));
        LogCapture log;
        // From the last byte of the second record on, a cut no longer matters, as that record
        // decides before the third is needed. One byte less and it is incomplete, so there is no
        // match.
        EXPECT_EQ(compiled_regex_match(path.c_str(), "a.DYN12.example"), length >= second_end);
    }
}

}  // namespace
