/*
 * Feeds argument lists to the mailer's option parser and checks what it leaves in the global
 * qv_mailer_opts. Parsing fills that shared structure, the tests read it afterwards, and the
 * fixture releases it when a test ends. Template files are created under a temporary root
 * beforehand.
 */
#include "tools/quorvane-mailer/qv_mailer_options.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"

namespace {

using qvtest::TempRoot;

// The strings die on return while the tests read the options later, so what the parser keeps of a
// binding must be its own copy. The closing null is not counted in argc, as in main.
bool parse(std::initializer_list<std::string> words) {
    std::vector<std::string> storage(words);
    std::vector<char *> argv;
    for (std::string &w : storage) argv.push_back(w.data());
    argv.push_back(nullptr);
    return parse_mailer_options(static_cast<int>(storage.size()), argv.data());
}

std::map<std::string, std::string> bindings() {
    std::map<std::string, std::string> out;
    // A null map and an empty one look alike in the result, so tests that care check the pointer
    // themselves.
    if (qv_mailer_opts.bind_map == nullptr) return out;
    for (uint32_t i = 0; i < hf_map_count(qv_mailer_opts.bind_map); ++i) {
        const char *key = nullptr;
        void *value = nullptr;
        hf_map_index(qv_mailer_opts.bind_map, i, &key, &value);
        out[key] = static_cast<const char *>(value);
    }
    return out;
}

class MailerOptions : public testing::Test {
protected:
    // Runs even after a failed ASSERT, so the global options do not reach the next test.
    void TearDown() override { mailer_options_cleanup(); }
    // Must stay declared before the two paths, which are initialised from it.
    TempRoot root;
    const std::string templates = root.mkdirs("/etc/quorvane/email/template");
    const std::string custom = root.mkdirs("/custom");
};

TEST_F(MailerOptions, BindingsArePiecesOfKeyAndValue) {
    root.write("/etc/quorvane/email/template/notice", "Subject: x\n\nbody\n");
    using Map = std::map<std::string, std::string>;
    // Pieces end at ";" and the key at the first ":", so "NOTE:a:b" gives NOTE the value "a:b". A
    // piece without ":" is dropped, the first of two equal keys wins, and "EMPTY:" stores an empty
    // value.
    struct Case {
        std::string bind;
        Map expected;
    } cases[] = {
        {"NAME:joe;NOTE:a:b;junk", {{"NAME", "joe"}, {"NOTE", "a:b"}}},
        {"K:first;K:second", {{"K", "first"}}},
        {"{{USER}}:a b;;EMPTY:", {{"{{USER}}", "a b"}, {"EMPTY", ""}}},
        {"junk", {}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(parse({"quorvane-mailer", "-f", "notice", "-b", c.bind})) << c.bind;
        ASSERT_NE(qv_mailer_opts.bind_map, nullptr) << c.bind;
        EXPECT_EQ(bindings(), c.expected) << c.bind;
    }
    // Parsing again without -b must leave null, not the map of the previous run.
    ASSERT_TRUE(parse({"quorvane-mailer", "-f", "notice"}));
    EXPECT_EQ(qv_mailer_opts.bind_map, nullptr);
}

TEST_F(MailerOptions, TemplatePathJoinsDirectoryAndFile) {
    root.write("/etc/quorvane/email/template/notice", "x");
    root.write("/custom/other", "x");
    struct Case {
        std::vector<std::string> args;
        std::string path;
    } cases[] = {
        {{"-f", "notice"}, templates + "/notice"},
        {{"-f", "other", "-d", custom}, custom + "/other"},
        {{"-f", "other", "-d", custom + "/"}, custom + "/other"},
    };
    // A directory with or without a final slash must give the same path, with a single slash
    // before the file name.
    for (const Case &c : cases) {
        std::vector<std::string> words{"quorvane-mailer"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ASSERT_TRUE(parse_mailer_options(static_cast<int>(words.size()), argv.data()));
        EXPECT_EQ(qv_mailer_opts.template_path, c.path);
    }
}

}  // namespace
