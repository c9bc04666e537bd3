/*
 * Takes an option table from its definition to the values stored in a `record`, and compares the
 * usage and error texts on the way. The fixture `Opt` creates the table with two memory streams,
 * `add_all` fills it, and `parse` runs an argv against it and stores into the fixture's `r`.
 * Strings, list and map allocated there are given back by `release`, at TearDown or between two
 * parses. User messages are read from the streams and diagnostics through LogCapture. Tests that
 * put shorter-lived streams into `opts` set the fixture's streams back before they end.
 */
#include "library/hf_opt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "library/hf_hashmap.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

// An options record with a field of every kind.
struct record {
    char *file;
    char *name;
    int32_t count;
    int32_t number;
    int32_t hex;
    // The one-byte fields are neighbours, so a store wider than a byte could show up in the check
    // of another field.
    uint8_t set;
    uint8_t mode;
    uint8_t other;
    uint8_t flag;
    float ratio;
    hf_nullterm_list<char> list;
    hf_hashmap *hash;
};

// Resetting the record at the end makes a second call harmless: a test may release in the middle
// and TearDown does it again without freeing anything twice. It also runs on records whose
// pointers were never set.
void release(record *r) {
    free(r->file);
    free(r->name);
    hf_lstdestroy(&r->list, free);
    hf_map_destroy(r->hash);
    *r = record{};
}

// A memory stream whose text can be read at any time.
class Stream {
public:
    Stream() : file_(open_memstream(&data_, &size_)) {}
    // The stream has to be closed first because closing may still write to the buffer. The buffer
    // of open_memstream belongs to the caller and is freed afterwards.
    ~Stream() {
        fclose(file_);
        free(data_);
    }
    FILE *get() const { return file_; }
    std::string text() {
        // `data_` and `size_` are only up to date after a flush or a close.
        fflush(file_);
        return std::string(data_, size_);
    }

private:
    char *data_ = nullptr;
    size_t size_ = 0;
    // Declared last on purpose of order: members are initialised in declaration order, so the null
    // and zero above are set before open_memstream is given their addresses.
    FILE *file_;
};

// A mutable argv built from words, program name first.
class Args {
public:
    Args(std::initializer_list<std::string> words) : words_(words) {
        // The pointers are taken once `words_` is complete and stay valid as long as it is not
        // changed. A copied Args would still point into the strings of the original, so objects
        // are built in place.
        for (std::string &word : words_) pointers_.push_back(word.data());
        pointers_.push_back(nullptr);
    }
    // The closing null is not counted: {"prog", "-v"} holds three pointers and gives 2, with
    // argv[2] null as in main.
    int argc() const { return static_cast<int>(pointers_.size()) - 1; }
    char **argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};

struct OptsDeleter {
    void operator()(hf_opts *opts) const { hf_opts_destroy(opts); }
};
using unique_opts = std::unique_ptr<hf_opts, OptsDeleter>;

class Opt : public testing::Test {
protected:
    void SetUp() override {
        opts.reset(hf_opts_create(out.get(), err.get()));
        ASSERT_NE(opts, nullptr);
    }
    void TearDown() override { release(&r); }

    // The table every parsing test uses.
    void add_all() {
        ASSERT_TRUE(hf_opts_add(opts.get(), "file", 'f', "The file", HF_OPT_STRING | HF_OPT_REQUIRED,
                                record, file));
        ASSERT_TRUE(hf_opts_add(opts.get(), "name", 'n', "A name",
                                HF_OPT_STRING | HF_OPT_NOT_EMPTY | HF_OPT_LOWER, record, name));
        ASSERT_TRUE(hf_opts_add(opts.get(), "verbose", 'v', "More", HF_OPT_COUNTER, record, count));
        ASSERT_TRUE(hf_opts_add(opts.get(), "number", 'i', "A number", HF_OPT_INT, record, number));
        ASSERT_TRUE(hf_opts_add(opts.get(), "hex", 'x', "In hex", HF_OPT_INT_BASE(16), record, hex));
        ASSERT_TRUE(hf_opts_add(opts.get(), "set", 's', "Set it", HF_OPT_SET, record, set));
        // -a and -l store into the same field and exclude each other. -u has a field of its own
        // and can be combined with either.
        ASSERT_TRUE(hf_opts_add(opts.get(), "add", 'a', "Add", HF_OPT_SWITCH_VALUE(1), record, mode));
        ASSERT_TRUE(hf_opts_add(opts.get(), "list", 'l', "List", HF_OPT_SWITCH_VALUE(2), record, mode));
        ASSERT_TRUE(hf_opts_add(opts.get(), "up", 'u', "Up", HF_OPT_SWITCH_VALUE(7), record, other));
        ASSERT_TRUE(hf_opts_add(opts.get(), "bool", 'b', "A bool", HF_OPT_BOOL, record, flag));
        ASSERT_TRUE(hf_opts_add(opts.get(), "ratio", 'r', "A ratio", HF_OPT_FLOAT, record, ratio));
        ASSERT_TRUE(hf_opts_add(opts.get(), "entry", 'e', "Entries", HF_OPT_LIST, record, list));
        ASSERT_TRUE(hf_opts_add(opts.get(), "define", 'D', "Key=value", HF_OPT_HASH, record, hash));
        // Help stores nothing, so it is added with __hf_opts_add and a plain 0 where the other
        // calls name a record and a field.
        ASSERT_TRUE(__hf_opts_add(opts.get(), "help", 'h', "Prints this usage", HF_OPT_HELP, 0));
    }
    // The argv stays alive until the next parse, for `rest`.
    bool parse(std::initializer_list<std::string> words, char ***rest = nullptr) {
        args = std::make_unique<Args>(words);
        // `r` is not cleared first, so fields keep what an earlier parse stored unless this one
        // sets them again.
        return hf_opts_getopt_ex(opts.get(), &r, rest, args->argc(), args->argv());
    }
    std::string usage() {
        Stream s;
        hf_opts_usage(opts.get(), "prog", s.get());
        return s.text();
    }

    // Members are destroyed in reverse order, so the table goes before the two streams it refers
    // to.
    Stream out;
    Stream err;
    unique_opts opts;
    record r{};
    std::unique_ptr<Args> args;
};

std::vector<std::string> strings(char **list) {
    std::vector<std::string> out;
    for (size_t i = 0; list != nullptr && list[i] != nullptr; ++i) out.emplace_back(list[i]);
    return out;
}

std::string fetch(const hf_hashmap *map, const char *key) {
    void *value = nullptr;
    return hf_map_fetch(map, key, &value) ? static_cast<const char *>(value) : "<none>";
}

TEST_F(Opt, EveryKindStoresIntoItsField) {
    add_all();
    char **rest = nullptr;
    // Several rules meet in this one command line: -vvv counts to 3, "-42" after --number is its
    // argument and not an option, and "k=v=w" is split at the first equals sign only. The plain
    // words are collected in order even though options stand between them.
    ASSERT_TRUE(parse({"prog", "-f", "first", "word", "--file=second", "-n", "MiXed", "-vvv",
                       "--number", "-42", "-x", "ff", "-s", "--list", "-u", "-b", "7", "-r",
                       "2.5", "-e", "one", "--entry", "two", "-D", "k=v=w", "-D", "e=", "tail"},
                      &rest))
        << err.text();
    EXPECT_STREQ(r.file, "second");  // the last value; the first copy is freed
    EXPECT_STREQ(r.name, "mixed");
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.number, -42);
    EXPECT_EQ(r.hex, 255);
    EXPECT_EQ(r.set, 1);
    EXPECT_EQ(r.mode, 2);
    EXPECT_EQ(r.other, 7);
    // The argument was 7; a bool is stored as 0 or 1.
    EXPECT_EQ(r.flag, 1);
    EXPECT_FLOAT_EQ(r.ratio, 2.5f);
    EXPECT_EQ(strings(r.list), (std::vector<std::string>{"one", "two"}));
    ASSERT_NE(r.hash, nullptr);
    EXPECT_EQ(fetch(r.hash, "k"), "v=w");
    // "e=" is a valid entry with an empty value.
    EXPECT_EQ(fetch(r.hash, "e"), "");
    EXPECT_EQ(strings(rest), (std::vector<std::string>{"word", "tail"}));
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(out.text(), "");
}

TEST_F(Opt, StringModifiersAndBoolValues) {
    ASSERT_TRUE(hf_opts_add(opts.get(), "up", 'u', "d", HF_OPT_STRING | HF_OPT_UPPER, record, file));
    // With both modifiers given, upper case wins: "aBc" becomes "ABC".
    ASSERT_TRUE(hf_opts_add(opts.get(), "both", 'B', "d",
                            HF_OPT_STRING | HF_OPT_LOWER | HF_OPT_UPPER, record, name));
    ASSERT_TRUE(hf_opts_add(opts.get(), "bool", 'b', "d", HF_OPT_BOOL, record, flag));
    struct Case {
        std::string bool_arg;
        // A non-zero number counts as true, negative ones included. Text that is no number, and
        // the empty string, give 0 without failing the parse.
        uint8_t expected;
    } cases[] = {{"0", 0}, {"1", 1}, {"-3", 1}, {"x", 0}, {"", 0}};
    for (const Case &c : cases) {
        ASSERT_TRUE(parse({"prog", "-u", "MiXed", "-B", "aBc", "-b", c.bool_arg}));
        EXPECT_EQ(r.flag, c.expected) << c.bool_arg;
    }
    EXPECT_STREQ(r.file, "MIXED");
    EXPECT_STREQ(r.name, "ABC");
}

TEST_F(Opt, IntegersAreCheckedForFormAndRange) {
    add_all();
    // The two kinds of failure differ in what they leave behind. A malformed number still stores
    // its leading digits, so "12abc" leaves 12 and "zz" in base 16 leaves 0, while a value out of
    // range leaves the 99 untouched. Hex 80000000 is 2147483648, one above the largest int32_t,
    // and is refused instead of wrapping to a negative number. An empty argument is accepted as 0.
    struct Case {
        const char *option;
        std::string arg;
        bool ok;
        int32_t number;  // the field afterwards (starts at 99)
        bool out_of_range;
    } cases[] = {
        {"-i", "2147483647", true, 2147483647, false},
        {"-i", "-2147483648", true, INT32_MIN, false},
        {"-i", "", true, 0, false},
        {"-i", "12abc", false, 12, false},
        {"-i", "2147483648", false, 99, true},
        {"-i", "-2147483649", false, 99, true},
        {"-i", "99999999999999999999999", false, 99, true},
        {"-x", "7fffffff", true, 2147483647, false},
        {"-x", "80000000", false, 99, true},
        {"-x", "zz", false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.arg);
        LogCapture log;
        r.number = r.hex = 99;
        // A fresh stream for each case keeps the texts of earlier cases out of the comparison.
        Stream e;
        opts->err = e.get();
        EXPECT_EQ(parse({"prog", "-f", "x", c.option, c.arg}), c.ok);
        EXPECT_EQ(c.option[1] == 'i' ? r.number : r.hex, c.number);
        const std::string text = e.text();
        if (c.out_of_range) {
            // rfind with position 0 can match only at the start, so this tests the beginning of
            // the text.
            EXPECT_EQ(text.rfind("Usage: prog -f <arg> ", 0), 0u) << text;
            EXPECT_NE(text.find("is out of range: " + c.arg + "\n"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
        // Out of range is reported to the user with the usage; bad form goes to the log only,
        // naming the base. The comparison below also proves that the log message is absent in the
        // other cases.
        const bool bad_form = !c.ok && !c.out_of_range;
        EXPECT_EQ(log.contains("Failed to parse argument [" + c.arg + "] into base " +
                               (c.option[1] == 'i' ? "10" : "16") + " number"),
                  bad_form)
            << log.dump();
    }
    // The last `e` is already closed, so the table must not keep pointing at it.
    opts->err = err.get();
}

TEST_F(Opt, UserErrorsStopTheParseWithTheirMessages) {
    add_all();
    // Built once with the full table, because several of the expected texts begin with it. It is
    // written to a stream of its own and leaves `out` and `err` empty.
    const std::string head = usage();
    struct Case {
        const char *name;
        Args args;
        std::string err;
        std::string out;
    } cases[] = {
        {"a switch twice names the same word twice", {"prog", "-f", "x", "--list", "--list"},
         head + "\nCannot specify both switch arguments --list and --list\n", ""},
        {"two switches of one group", {"prog", "-f", "x", "-a", "-l"},
         head + "\nCannot specify both switch arguments --add and --list\n", ""},
        {"empty string refused without usage", {"prog", "-f", "x", "--name="},
         "Argument to -n, --name cannot be empty string\n", ""},
        {"unknown option", {"prog", "-f", "x", "-Z"}, head, ""},
        {"missing argument", {"prog", "-f"}, head, ""},
        {"hash without equals", {"prog", "-f", "x", "-D", "novalue"}, "Invalid argument: novalue\n",
         ""},
        {"missing required option", {"prog", "-v"}, head + "\nArgument Missing: -f, --file <arg>\n",
         ""},
        {"help wins over a missing required option", {"prog", "-h"}, "", head},
        {"help after valid options", {"prog", "-f", "x", "--help"}, "", head},
    };
    // Not const, because argv() gives out mutable pointers.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stream o, e;
        opts->out = o.get();
        opts->err = e.get();
        // Help returns false as well, although nothing was wrong: the caller is not meant to go
        // on. What tells it from an error is that the usage lands on `out` and `err` stays empty.
        EXPECT_FALSE(hf_opts_getopt_ex(opts.get(), &r, nullptr, c.args.argc(), c.args.argv()));
        EXPECT_EQ(e.text(), c.err);
        EXPECT_EQ(o.text(), c.out);
        // A parse that failed may already have stored values, such as the "x" of -f, and these
        // must not carry over into the next case.
        release(&r);
    }
    opts->out = out.get();
    opts->err = err.get();
}

TEST_F(Opt, RequiredOptionGivenTwiceAndSwitchGroupsAreIndependent) {
    add_all();
    // Repeating a required option is allowed and the last value stays, unlike a repeated switch,
    // which is an error.
    EXPECT_TRUE(parse({"prog", "-f", "a", "-f", "b", "-a", "-u"}));
    EXPECT_STREQ(r.file, "b");
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(r.other, 7);
    // A second parse with the same table starts a fresh scan with fresh groups.
    release(&r);
    // -a was given in the parse before. If its group were still marked as used, -l would now be
    // refused as a conflict.
    EXPECT_TRUE(parse({"prog", "-l", "-f", "c"}));
    EXPECT_EQ(r.mode, 2);
}

TEST_F(Opt, RepeatedHashKeyDropsTheMap) {
    add_all();
    LogCapture log;
    EXPECT_FALSE(parse({"prog", "-f", "x", "-D", "k=v", "-D", "k=w"}));
    // The whole map is dropped, not just the second pair, and the field is null so that `release`
    // does not destroy it again.
    EXPECT_EQ(r.hash, nullptr);
    EXPECT_TRUE(log.contains("Failed to store key/value in hashmap: [k=w]")) << log.dump();
}

TEST_F(Opt, TableErrorsAreRefusedWhenAdding) {
    LogCapture log;
    ASSERT_TRUE(hf_opts_add(opts.get(), "file", 'f', "d", HF_OPT_STRING, record, file));
    ASSERT_TRUE(hf_opts_add_heading(opts.get(), "\n    Other"));
    // Long words are compared without regard to case, so "FILE" collides with "file". Headings
    // take part in that comparison too, and the newline of the refused word shows up in the
    // message as "?". An empty word and a zero letter are invalid arguments.
    struct Case {
        const char *word;
        char letter;
        uint64_t flags;
        std::string message;
    } cases[] = {
        {"other", 'f', HF_OPT_SET,
         "Cannot add option: [-f, --other] short letter already used in: [-f, --file]"},
        {"FILE", 'g', HF_OPT_SET,
         "Cannot add option: [-g, --FILE] long word already used in: [-f, --file]"},
        {"\n    other", 'g', HF_OPT_SET,
         "Cannot add option: [-g, --?    other] long word already used in: [-"},
        {"mode", 'm', HF_OPT_SWITCH_VALUE(1) | HF_OPT_REQUIRED,
         "Cannot pass HF_OPT_REQUIRED with HF_OPT_SWITCH!"},
        {"", 'm', HF_OPT_SET, strerror(EINVAL)},
        {"mode", 0, HF_OPT_SET, strerror(EINVAL)},
    };
    for (const Case &c : cases) {
        log.clear();
        EXPECT_FALSE(__hf_opts_add(opts.get(), c.word, c.letter, "d", c.flags, 0)) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
    // The option and the heading each take an entry; the refused ones added none.
    EXPECT_EQ(opts->count, 2u);
}

TEST_F(Opt, EmptyTableParsesNothingAndListsNothing) {
    LogCapture log;
    Args args{"prog"};
    EXPECT_FALSE(hf_opts_getopt_ex(opts.get(), &r, nullptr, args.argc(), args.argv()));
    // The order matters: the inner step reports its reason first, then the parse reports that it
    // failed.
    EXPECT_EQ(log.messages(3), (std::vector<std::string>{"No options available to build opts struct",
                                                         "Failed to build options structure"}));
    log.clear();
    // The usage line is still printed for an empty table, and only the listing is left out and
    // logged.
    EXPECT_EQ(usage(), "Usage: prog \n");
    EXPECT_EQ(log.messages(3), (std::vector<std::string>{"Failed to build usage message"}));
}

TEST_F(Opt, UsageColumnsLineUp) {
    // Five options without arguments: the longest line is "\t -p, --print" (13 characters).
    for (auto [word, letter] : {std::pair{"print", 'p'}, {"file", 'f'}, {"list", 'l'},
                                {"json", 'j'}, {"help", 'h'}}) {
        ASSERT_TRUE(__hf_opts_add(opts.get(), word, letter, "Does it", HF_OPT_SET, 0));
    }
    // Descriptions begin after 17 characters: the 13 of the longest line plus four spaces. The
    // four-letter words make 12 characters and get five spaces.
    EXPECT_EQ(usage(),
              "Usage: prog [-p] [-f] [-l] [-j] [-h] \n"
              "\t -p, --print    Does it\n"
              "\t -f, --file     Does it\n"
              "\t -l, --list     Does it\n"
              "\t -j, --json     Does it\n"
              "\t -h, --help     Does it\n");
}

TEST_F(Opt, UsageWithHeadingsRequiredArgumentsAndFoldedDescriptions) {
    ASSERT_TRUE(hf_opts_add_heading(opts.get(), "\n    Required Arguments"));
    ASSERT_TRUE(hf_opts_add(opts.get(), "file", 'f', "The file", HF_OPT_STRING | HF_OPT_REQUIRED,
                            record, file));
    ASSERT_TRUE(hf_opts_add_heading(opts.get(), "\n    Optional"));
    ASSERT_TRUE(hf_opts_add(opts.get(), "count", 'c', "Count\nsecond line", HF_OPT_INT, record,
                            number));
    ASSERT_TRUE(hf_opts_add(opts.get(), "verbose", 'v', "More", HF_OPT_COUNTER, record, count));
    // Extra arguments appear only in the first usage line, after the options and in the order they
    // were added.
    ASSERT_TRUE(hf_opts_add_extra_arg(opts.get(), "word1"));
    ASSERT_TRUE(hf_opts_add_extra_arg(opts.get(), "word2"));
    // The longest entry, "\t -c, --count <arg>", has 19 characters, so descriptions start after
    // 23. The second line of a description is indented by a tab and 22 spaces to reach the same
    // column. Required options stand without brackets and get "(REQUIRED)" added.
    EXPECT_EQ(usage(), "Usage: prog -f <arg> [-c <arg>] [-v] word1 word2\n"
                       "\n    Required Arguments\n"
                       "\t -f, --file <arg>     The file (REQUIRED)\n"
                       "\n    Optional\n"
                       "\t -c, --count <arg>    Count\n"
                       "\t                      second line\n"
                       "\t -v, --verbose        More\n");
    // Headings are no options.
    Args args{"prog", "-f", "x", "-\n"};
    // -f is given so that the failure can come only from "-\n", the character with which the
    // headings begin.
    EXPECT_FALSE(hf_opts_getopt_ex(opts.get(), &r, nullptr, args.argc(), args.argv()));
}

TEST_F(Opt, UsageLinesReplaceTheListing) {
    ASSERT_TRUE(hf_opts_add(opts.get(), "file", 'f', "d", HF_OPT_STRING, record, file));
    const char *lines[] = {"first\n", "second", nullptr};
    ASSERT_TRUE(hf_opts_set_usage(opts.get(), lines));
    // The lines are joined as they are: "second" has no newline and none is added.
    EXPECT_EQ(usage(), "Usage: prog [-f <arg>] \nfirst\nsecond");
    // The strings end at the null pointer, and the new text replaces the earlier lines instead of
    // extending them.
    ASSERT_TRUE(hf_opts_set_usage_ex(opts.get(), "only\n", static_cast<const char *>(nullptr)));
    EXPECT_EQ(usage(), "Usage: prog [-f <arg>] \nonly\n");
}

}  // namespace
