/*
 * Drives the ACL engine through its br_acl_* calls and compares the results mainly as text, so
 * expected values read like the ACLs themselves. Lists are built by adding entries or by loading
 * files, descriptors and memory, then looked up, edited, merged, printed and saved. An owning
 * pointer frees each list even when a fatal assertion leaves a test early. Tests that touch the
 * disk work under a temporary root, and captured log messages at level 3 are compared with the
 * exact text expected or with none. Error outputs start at -1, so a stored 0 differs from a value
 * never written.
 */
#include "engine/br_acl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "library/hf_fd.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

struct AclOwner {
    void operator()(br_acl *acl) const { br_acl_destroy(acl); }
};
using Acl = std::unique_ptr<br_acl, AclOwner>;

// The ACL as one line: items with their level names, joined by ", ".
std::string text_of(const br_acl *acl) {
    // Starts as null so that a failed conversion gives an empty string instead of reading an unset
    // pointer. The check is a non-fatal EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    char *raw = nullptr;
    EXPECT_TRUE(br_acl_to_string(acl, &raw, false, true));
    std::string text = raw != nullptr ? raw : "";
    free(raw);
    return text;
}

// One explicit entry: action 1 allows and 0 denies, while level is a bit mask, so 3 prints as
// (SD).
struct Entry {
    const char *key;
    int action;
    int level;
};

// Builds a list with the given default and then its entries. A rejected add, such as a repeated
// key, fails the running test but still returns the list built so far.
Acl make(int wildcard, int wildcard_level, const std::vector<Entry> &entries) {
    Acl acl(br_acl_create(wildcard, wildcard_level));
    for (const Entry &e : entries) EXPECT_TRUE(br_acl_add(acl.get(), e.key, e.action, e.level));
    return acl;
}

// Levels are sums of the bits 1 (S), 2 (D) and 4 (U), so 6 is named (DU). The index is the level
// itself; 0, 8 and -1 lie outside the range 1 to 7 and share the name (?).
TEST(AclLevels, Names) {
    const char *expected[] = {"(?)", "(S)", "(D)", "(SD)", "(U)", "(SU)", "(DU)", "(SDU)", "(?)"};
    for (int level = 0; level <= 8; ++level) {
        EXPECT_STREQ(br_acl_level_name(level), expected[level]) << level;
    }
    EXPECT_STREQ(br_acl_level_name(-1), "(?)");
}

// A case sets either expected or message and leaves the other null; the test branches on expected.
// The content is a std::string so that it can hold NUL bytes, which needs an explicit length:
// "US\0:allow" is 2 + 1 + 6 = 9 bytes.
struct LoadCase {
    const char *name;
    std::string content;
    const char *expected;  // to_string with level names (level 2, default allow); NULL: refused
    const char *message;   // error message of a refused file, with "%s" for the path
};

// Accepted files show the normal form: keys in upper case, allowed entries before denied ones, and
// the default last. One final line break is optional, but a second one leaves an empty line and
// refuses the whole file, even when earlier lines were good. Entries take the level passed to the
// loader, since the file form carries none.
TEST(AclLoad, FileForms) {
    const LoadCase cases[] = {
        {"entries around a comment", "US:allow\n# CN:deny\ncn:DENY", "US:allow(D), CN:deny(D), *:allow(D)",
         nullptr},
        {"a hash anywhere makes a comment", "US:deny # not this\nFR:deny\n", "FR:deny(D), *:allow(D)",
         nullptr},
        {"final line break ends the last line", "CN:deny\nRU:deny\n",
         "CN:deny(D), RU:deny(D), *:allow(D)", nullptr},
        {"CR LF line ends", "CN:deny\r\n*:deny\r\n", "CN:deny(D), *:deny(D)", nullptr},
        {"white space around key and action", "  de :  Allow \t\n", "DE:allow(D), *:allow(D)",
         nullptr},
        {"repeated line adds nothing", "CN:deny\nRU:deny\ncn:Deny\nCN:deny\n",
         "CN:deny(D), RU:deny(D), *:allow(D)", nullptr},
        {"default from the file", "*:deny\nUS:allow", "US:allow(D), *:deny(D)", nullptr},
        {"last default line wins", "*:deny\n*:allow", "*:allow(D)", nullptr},
        {"key named both ways", "NL:deny\nNL:allow", "NL:allow(D), NL:deny(D), *:allow(D)", nullptr},
        {"empty file", "", nullptr, "Invalid syntax in control files: [%s]?"},
        {"only a line break", "\n", nullptr, "Invalid syntax in control files: [%s]?"},
        {"empty line between entries", "CN:deny\n\nRU:deny\n", nullptr,
         "Invalid syntax in control files: [%s]?"},
        {"two line breaks at the end", "CN:deny\n\n", nullptr,
         "Invalid syntax in control files: [%s]?"},
        {"line without colon", "CN:deny\nRU deny\n", nullptr,
         "Invalid syntax in control files: [%s]?"},
        {"unknown action", "CN:deny\nRU: block \n", nullptr,
         "Invalid entry in ACL control file [%s]: [RU:block]"},
        {"empty action", "CN:\n", nullptr, "Invalid entry in ACL control file [%s]: [CN:]"},
        // A key is kept up to its first NUL, so a line holding one would load as another entry.
        {"NUL inside a key", std::string("CN:deny\nRU\0 X:deny\n", 19), nullptr,
         "Invalid syntax in control files: [%s]?"},
        {"NUL before the colon", std::string("US\0:allow", 9), nullptr,
         "Invalid syntax in control files: [%s]?"},
        {"NUL inside the action", std::string("CN:deny\0\n", 9), nullptr,
         "Invalid syntax in control files: [%s]?"},
        {"NUL inside a comment", std::string("# a\0b\nCN:deny", 13), "CN:deny(D), *:allow(D)",
         nullptr},
    };
    TempRoot root;
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the same path, so nothing of the previous case's content may remain.
        const std::string path = root.write("/etc/quorvane/control/country_auth.acl", c.content);
        LogCapture log;
        int error = -1;
        Acl acl(br_acl_load_file_ex(path.c_str(), BR_ACL_ALLOW, ACL_LEVEL_DOMAIN, &error));
        if (c.expected != nullptr) {
            // A fatal failure here returns from the whole test, so later cases do not run; going
            // on would pass a null list to text_of.
            ASSERT_NE(acl, nullptr) << log.dump();
            EXPECT_EQ(error, 0);
            EXPECT_EQ(text_of(acl.get()), c.expected);
            EXPECT_TRUE(log.at(3).empty()) << log.dump();
            continue;
        }
        EXPECT_EQ(acl, nullptr);
        EXPECT_EQ(error, 1);
        std::string message = c.message;
        message.replace(message.find("%s"), 2, path);
        // Comparing the whole vector also proves that a refused file logs exactly one message, not
        // one for each bad line.
        EXPECT_EQ(log.messages(3), std::vector<std::string>{message}) << log.dump();
    }
}

// The same bytes must give the same list from a descriptor and from memory. The "*:deny" line
// overrides the allow default passed in, while the level passed in applies to the default too,
// hence "*:deny(U)".
TEST(AclLoad, DescriptorAndTextReadTheSameForm) {
    TempRoot root;
    const std::string content = "us:allow\n*:deny\n";
    const std::string path = root.write("/etc/quorvane/control/country_auth.acl", content);
    hf_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    int error = -1;
    Acl from_fd(br_acl_load_fd(fd.get(), path.c_str(), BR_ACL_ALLOW, ACL_LEVEL_USER, &error));
    ASSERT_NE(from_fd, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(text_of(from_fd.get()), "US:allow(U), *:deny(U)");
    Acl from_text(br_acl_load_text(content.data(), content.size(), "inline", BR_ACL_ALLOW,
                                   ACL_LEVEL_USER, &error));
    ASSERT_NE(from_text, nullptr);
    EXPECT_EQ(text_of(from_text.get()), "US:allow(U), *:deny(U)");

    // A descriptor of a directory is no ACL file and no error.
    hf_unique_fd dir(open(root.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Earlier loads left 0 here, so without this reset the check below would pass even if the call
    // stored nothing.
    error = -1;
    EXPECT_EQ(br_acl_load_fd(dir.get(), "dir", BR_ACL_ALLOW, ACL_LEVEL_USER, &error), nullptr);
    EXPECT_EQ(error, 0);
}

// A missing path and a directory both give a null list with error 0 and no level 3 message.
// Callers must therefore read error to tell an absent file from a refused one, which gives 1.
TEST(AclLoad, WhatIsNoFileIsNoError) {
    TempRoot root;
    root.mkdirs("/etc/quorvane/control/country_auth.acl");
    LogCapture log;
    for (const std::string &path : {root.path("/etc/quorvane/control/missing.acl"),
                                   root.path("/etc/quorvane/control/country_auth.acl")}) {
        int error = -1;
        EXPECT_EQ(br_acl_load_file_ex(path.c_str(), BR_ACL_ALLOW, 1, &error), nullptr);
        EXPECT_EQ(error, 0) << path;
    }
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
    // load_dir joins directory and name with one '/'.
    root.write("/etc/quorvane/control/other.acl", "CN:deny");
    Acl acl(br_acl_load_dir("other.acl", root.path("/etc/quorvane/control").c_str(), 0, 1));
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(text_of(acl.get()), "CN:deny(S), *:deny(S)");
}

TEST(AclCheck, AllowWinsThenDenyThenDefault) {
    // The length 24 stops just before the last line break (8 + 9 + 7), so the final entry must
    // load without one.
    Acl acl(br_acl_load_text("NL:deny\nnl:allow\nCN:deny\n", 24, "t", BR_ACL_ALLOW, 1, nullptr));
    ASSERT_NE(acl, nullptr);
    // A key that matches an entry reports that entry's level and defaulted 0. A key without an
    // entry, the empty one included, gets the default's answer with defaulted 1 and level 0. NL
    // stands in both lists and is allowed.
    struct {
        const char *key;
        int answer;
        int defaulted;
        int level;
    } const cases[] = {
        {"NL", 1, 0, 1}, {"cn", 0, 0, 1}, {"Cn", 0, 0, 1}, {"US", 1, 1, 0}, {"", 1, 1, 0},
    };
    for (const auto &c : cases) {
        int defaulted = -1;
        EXPECT_EQ(br_acl_check_ex(acl.get(), c.key, &defaulted), c.answer) << c.key;
        EXPECT_EQ(defaulted, c.defaulted) << c.key;
        EXPECT_EQ(br_acl_check_level(acl.get(), c.key), c.level) << c.key;
    }
    LogCapture log;
    // A null list or key gives -1, distinct from deny (0) and allow (1), so a caller that tests
    // for non-zero would take this failure as an allow.
    EXPECT_EQ(br_acl_check_ex(nullptr, "US", nullptr), -1);
    EXPECT_EQ(br_acl_check_ex(acl.get(), nullptr, nullptr), -1);
    EXPECT_EQ(br_acl_check_level(acl.get(), nullptr), -1);
}

TEST(AclEdit, AddRemoveAndSimplify) {
    Acl acl(br_acl_create(BR_ACL_DENY, 1));
    EXPECT_TRUE(br_acl_add(acl.get(), "us", BR_ACL_ALLOW, 1));
    EXPECT_TRUE(br_acl_add(acl.get(), "cn", BR_ACL_DENY, 3));
    // Adding "*" makes no entry but replaces the default, here raising its level from 1 to 2.
    EXPECT_TRUE(br_acl_add(acl.get(), "*", BR_ACL_DENY, 2));
    {
        LogCapture log;
        // Each of these six calls must fail, log one message in this order, and leave the list
        // unchanged. A key cannot be added to the opposite list or twice to the same one, unlike
        // in a loaded file, where NL may stand in both and repeats are skipped. Action 2 and the
        // levels 8 and 0 are out of range.
        EXPECT_FALSE(br_acl_add(acl.get(), "Us", BR_ACL_DENY, 1));
        EXPECT_FALSE(br_acl_add(acl.get(), "US", BR_ACL_ALLOW, 1));
        EXPECT_FALSE(br_acl_remove(acl.get(), "US", BR_ACL_DENY));
        EXPECT_FALSE(br_acl_add(acl.get(), "FR", 2, 1));
        EXPECT_FALSE(br_acl_add(acl.get(), "FR", BR_ACL_DENY, 8));
        EXPECT_FALSE(br_acl_add(acl.get(), "FR", BR_ACL_DENY, 0));
        EXPECT_EQ(log.messages(3),
                  (std::vector<std::string>{
                      "Cannot add key [US] to DENY because it already exists in ALLOW",
                      "Failed to store [US] in target ALLOW acl", "Failed to remove [US] from acl",
                      "Invalid argument", "Invalid argument", "Invalid argument"}));
    }
    EXPECT_EQ(text_of(acl.get()), "US:allow(S), CN:deny(SD), *:deny(D)");
    // Copied before simplifying, so that the CN entry still present in the copy proves the two
    // lists share no entries.
    Acl copy(br_acl_copy(acl.get()));
    // Simplifying compares actions and not levels: CN:deny(SD) goes because the default denies,
    // although the default's level is D.
    EXPECT_TRUE(br_acl_simplify(acl.get()));
    EXPECT_EQ(text_of(acl.get()), "US:allow(S), *:deny(D)");
    EXPECT_EQ(text_of(copy.get()), "US:allow(S), CN:deny(SD), *:deny(D)");
    EXPECT_TRUE(br_acl_remove(copy.get(), "us", BR_ACL_ALLOW));
    // Turning the default to allow reverses what is redundant: DE now repeats it and is dropped,
    // while the CN denial has to stay.
    EXPECT_TRUE(br_acl_add(copy.get(), "*", BR_ACL_ALLOW, 4));
    EXPECT_TRUE(br_acl_add(copy.get(), "de", BR_ACL_ALLOW, 4));
    EXPECT_TRUE(br_acl_simplify(copy.get()));
    EXPECT_EQ(text_of(copy.get()), "CN:deny(SD), *:allow(U)");
}

// Owns both lists, so a case can be moved but not copied; the loop over the cases has to take them
// by reference.
struct MergeCase {
    const char *name;
    Acl target;
    Acl source;
    bool simplify;
    const char *expected;
};

// The merge changes the target, and a denial on either side wins. When both sides give a key the
// same action, their levels are or-ed: 1 and 2 make 3 (SD), 1 and 4 make 5 (SU). The default's
// level is not joined: a source that denies by default hands over its own level, so deny(S) with
// deny(D) gives deny(D), while a source that allows by default leaves the target's default as it
// was.
TEST(AclMerge, DenialsStandAllowsNeverLiftThem) {
    MergeCase cases[] = {
        {"a denial moves an allowed key", make(0, 1, {{"DE", 1, 1}}), make(1, 1, {{"DE", 0, 2}}),
         false, "DE:deny(D), *:deny(S)"},
        {"an allow does not lift a denial", make(1, 1, {{"FR", 0, 1}}),
         make(1, 4, {{"FR", 1, 4}}), false, "FR:deny(S), *:allow(S)"},
        {"an allow added before the default turns to deny", make(1, 1, {}),
         make(0, 2, {{"IT", 1, 2}}), false, "IT:allow(D), *:deny(D)"},
        {"both deny by default: only keys both allow stay", make(0, 1, {{"ES", 1, 1}, {"BE", 1, 1}}),
         make(0, 2, {{"BE", 1, 2}, {"PT", 1, 2}}), false, "BE:allow(SD), *:deny(D)"},
        {"denials of two levels join", make(1, 1, {{"CN", 0, 1}}), make(1, 4, {{"CN", 0, 4}}),
         false, "CN:deny(SU), *:allow(S)"},
        {"a denial by default is made explicit", make(0, 1, {}), make(1, 2, {{"RU", 0, 2}}), false,
         "RU:deny(D), *:deny(S)"},
        {"simplifying drops what repeats the default", make(1, 1, {{"US", 1, 1}, {"CN", 0, 1}}),
         make(0, 2, {{"US", 1, 2}}), true, "US:allow(SD), *:deny(D)"},
    };
    for (MergeCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_TRUE(br_acl_merge(c.target.get(), c.source.get(), c.simplify));
        EXPECT_EQ(text_of(c.target.get()), c.expected);
        EXPECT_TRUE(log.at(3).empty()) << log.dump();
    }
}

TEST(AclPrint, StringJsonDumpAndFile) {
    Acl acl = make(0, 1, {{"US", 1, 1}, {"CN", 0, 3}});
    char *raw = nullptr;
    ASSERT_TRUE(br_acl_to_string(acl.get(), &raw, false, true));
    EXPECT_STREQ(raw, "US:allow(S), CN:deny(SD), *:deny(S)");
    free(raw);
    // With the two flags swapped, items are separated by line breaks and carry no level names,
    // which is the form the loader reads. No break follows the last item.
    ASSERT_TRUE(br_acl_to_string(acl.get(), &raw, true, false));
    EXPECT_STREQ(raw, "US:allow\nCN:deny\n*:deny");
    free(raw);

    // JSON stores levels as numbers, so CN's SD is 3. The node and the string printed from it are
    // separate allocations, and each is released here.
    hf_json_node *json = br_acl_to_json(nullptr, acl.get());
    ASSERT_NE(json, nullptr);
    char *printed = hf_json_to_string_ex(json, false, nullptr);
    EXPECT_STREQ(printed,
                 R"({"allowed":{"US":1},"denied":{"CN":3},"wildcard_level":1,"*":"deny"})");
    free(printed);
    hf_json_destroy_node(json);

    // An unset default: an empty last item, and no "*" member.
    Acl unset = make(BR_ACL_UNSET, 2, {{"a\"b", 0, 2}});
    EXPECT_EQ(text_of(unset.get()), "A\"B:deny(D), ");
    // Capture starts after text_of, so the one message expected below belongs to the JSON
    // conversion.
    LogCapture log;
    json = br_acl_to_json(nullptr, unset.get());
    ASSERT_NE(json, nullptr);
    printed = hf_json_to_string_ex(json, false, nullptr);
    EXPECT_STREQ(printed, R"({"allowed":{},"denied":{"A\"B":2},"wildcard_level":2})");
    free(printed);
    hf_json_destroy_node(json);
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Detected invalid wildcard: -1?"});

    char *dumped = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&dumped, &size);
    // The default is printed below the last entry of the deny column. With two allowed keys it
    // shares DE's row; with one, as in the second dump, it gets a row whose allow side is blank.
    // The temporary list lives until the call's full statement ends.
    br_acl_dump(out, make(0, 1, {{"US", 1, 1}, {"DE", 1, 2}, {"CN", 0, 3}}).get());
    br_acl_dump(out, acl.get());
    // The stream must be closed before dumped is read, because open_memstream sets the buffer
    // pointer and size on flush or close.
    fclose(out);
    EXPECT_STREQ(dumped,
                 "    [ALLOW]              [DENY]\n"
                 "        US(S)                CN(SD)\n"
                 "        DE(D)                 *(S)\n"
                 "    [ALLOW]              [DENY]\n"
                 "        US(S)                CN(SD)\n"
                 "                        *(S)\n");
    free(dumped);
}

TEST(AclPrint, SavedFileLoadsBack) {
    TempRoot root;
    const std::string path = root.write("/etc/quorvane/control/country_auth.acl", "old", 0640);
    // Both entries and the default use level 1 because the saved text drops levels; the final
    // comparison holds only if they match the level given to the reload.
    Acl acl = make(0, 1, {{"US", 1, 1}, {"CN", 0, 1}});
    // Without the overwrite flag an existing file makes the save fail and keeps its content.
    EXPECT_FALSE(br_acl_save_file(acl.get(), path.c_str(), false));
    EXPECT_EQ(root.read("/etc/quorvane/control/country_auth.acl"), "old");
    ASSERT_TRUE(br_acl_save_file(acl.get(), path.c_str(), true));
    EXPECT_EQ(root.read("/etc/quorvane/control/country_auth.acl"), "US:allow\nCN:deny\n*:deny");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions; replacing the content must
    // keep the 0640 the file had before.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Loads with an allow default, the opposite of the saved one, so equality shows that the
    // "*:deny" line was written and read back.
    Acl back(br_acl_load_file_ex(path.c_str(), BR_ACL_ALLOW, 1, nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(text_of(back.get()), text_of(acl.get()));
}

}  // namespace
