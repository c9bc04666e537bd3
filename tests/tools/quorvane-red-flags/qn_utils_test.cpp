/*
 * Checks the helper functions by calling them on small tables of inputs and comparing the results.
 * Cases that touch files or programs build them below a TempRoot, and the helpers find that root
 * without being passed it, so the object must be alive before the call. A LogCapture holds the log
 * lines written while it exists, which is why it is created just before the calls whose error
 * lines, at level 3, are counted. Helpers that return heap strings or lists go through small
 * adapters that copy the content into C++ strings, so that failed comparisons print readable
 * values.
 */
#include "tools/quorvane-red-flags/qn_utils.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/dns_server.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::DnsAnswer;
using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::LogCapture;
using qvtest::TempRoot;

// Copies each entry, so the result stays valid after the list is destroyed. The list is neither
// changed nor freed, and a null list gives an empty vector.
std::vector<std::string> texts(const hf_list *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) out.emplace_back(static_cast<const char *>(list->data));
    return out;
}

// Takes ownership of the heap string and frees it. A null result becomes the text "(null)", which
// lets the tables below expect a missing result with an ordinary string; free accepts the null
// pointer.
std::string take(char *text) {
    std::string out = text != nullptr ? text : "(null)";
    free(text);
    return out;
}

// The three directories are filled from last to first in search order, so each new file has to
// displace the previous answer: /usr/local/bin comes before /usr/bin, and that before /usr/sbin.
TEST(FindProgram, FirstExecutableInTheFixedPathBelowTheRoot) {
    TempRoot root;
    root.write("/usr/sbin/tool", "#!/bin/sh\n", 0755);
    EXPECT_EQ(find_program("tool"), root.path("/usr/sbin/tool"));
    // An earlier directory of the fixed path wins.
    root.write("/usr/bin/tool", "#!/bin/sh\n", 0755);
    EXPECT_EQ(find_program("tool"), root.path("/usr/bin/tool"));
    root.write("/usr/local/bin/tool", "#!/bin/sh\n", 0755);
    EXPECT_EQ(find_program("tool"), root.path("/usr/local/bin/tool"));

    // Not executable, a directory, not there, or a name that is a path: none.
    root.write("/usr/bin/plain", "data\n", 0644);
    root.mkdirs("/usr/bin/folder");
    EXPECT_EQ(find_program("plain"), "");
    EXPECT_EQ(find_program("folder"), "");
    EXPECT_EQ(find_program("absent"), "");
    // Created after the three plain misses, so the two lines counted below belong to the name with
    // a slash and the empty name, which are reported as errors.
    LogCapture log;
    EXPECT_EQ(find_program("../bin/tool"), "");
    EXPECT_EQ(find_program(""), "");
    EXPECT_EQ(log.at(3).size(), 2u);
}

TEST(Commands, FirstLineOfWhatTheProgramPrints) {
    TempRoot root;
    const std::string lines = root.write("/usr/bin/lines", "#!/bin/sh\nprintf 'one\\ntwo\\n'\n", 0755);
    const std::string nothing = root.write("/usr/bin/nothing", "#!/bin/sh\n", 0755);
    // Prints a line and then exits with 3: the output must be dropped and null returned, because a
    // failed program's partial output does not count.
    const std::string fails = root.write("/usr/bin/fails", "#!/bin/sh\necho partial\nexit 3\n", 0755);
    const std::string echo = root.write("/usr/bin/echo1", "#!/bin/sh\nprintf '%s\\n' \"$1\"\n", 0755);
    // Prints 3000 lines of 40 characters and a newline, then "last", about 120 KB. That is more
    // than a default Linux pipe buffers, so a caller that waited for the exit before reading would
    // hang.
    const std::string flood = root.write("/usr/bin/flood",
                                         "#!/bin/sh\ni=0\nwhile [ $i -lt 3000 ]; do\n"
                                         "echo 'a line of forty characters to fill pipes'\n"
                                         "i=$((i+1))\ndone\necho last\n",
                                         0755);
    struct Case {
        std::vector<const char *> argv;
        const char *first;
    };
    const Case cases[] = {
        {{lines.c_str()}, "one\n"},
        {{nothing.c_str()}, "(null)"},
        {{fails.c_str()}, "(null)"},
        // No shell sees the argument: it arrives as it was given.
        {{echo.c_str(), "$(touch /nonexistent); `id`"}, "$(touch /nonexistent); `id`\n"},
        {{flood.c_str()}, "a line of forty characters to fill pipes\n"},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv = c.argv;
        // The helper gets no count, so the argument array has to end with a null pointer, as for
        // the exec functions.
        argv.push_back(nullptr);
        EXPECT_EQ(take(get_stdout_from_command(argv.data())), c.first) << c.argv[0];
    }

    // The whole output of a program that prints more than a pipe holds.
    const char *const argv[] = {flood.c_str(), nullptr};
    std::string output;
    ASSERT_TRUE(get_output_from_command(argv, 1 << 20, output));
    // 3000 lines of 41 bytes plus the 5 bytes of "last" and its newline make 123005, well below
    // the limit of 1048576, so nothing may be cut.
    EXPECT_EQ(output.size(), 3000u * 41 + 5);
    EXPECT_TRUE(output.ends_with("\nlast\n"));
    // A limit keeps the first bytes only.
    ASSERT_TRUE(get_output_from_command(argv, 10, output));
    EXPECT_EQ(output, "a line of ");
}

// Gives each test a fresh root with a control directory and a file of mode 0600. The root is
// declared first because the initializers of the other two members use it.
class ProductFiles : public testing::Test {
protected:
    TempRoot root;
    std::string control = root.mkdirs("/etc/quorvane/control");
    std::string secret = root.write("/root-only", "topsecret\n", 0600);

    // Reads a file named relative to /etc/quorvane and frees the list after copying it. The output
    // vector is overwritten even when the read fails, so an empty one proves that this call
    // delivered nothing.
    bool lines(const char *name, std::vector<std::string> *out) {
        hf_list *list = nullptr;
        const bool read = __get_lines_in_file("/etc/quorvane", name, &list);
        *out = texts(list);
        hf_destroy_list(&list, free);
        return read;
    }
};

TEST_F(ProductFiles, LinesAreSplitAndTrimmed) {
    // Covers blanks at both ends, a carriage return before the newline, a blank line, which is
    // kept as an empty entry, and a last line without a newline.
    root.write("/etc/quorvane/control/rules.default", "  valid_ptr \r\n\nrequire_helo\t\nlast");
    std::vector<std::string> got;
    ASSERT_TRUE(lines("control/rules.default", &got));
    EXPECT_EQ(got, (std::vector<std::string>{"valid_ptr", "", "require_helo", "last"}));
    root.write("/etc/quorvane/control/empty", "");
    ASSERT_TRUE(lines("control/empty", &got));
    EXPECT_TRUE(got.empty());
    // Missing: false, and no error line.
    LogCapture log;
    EXPECT_FALSE(lines("control/absent", &got));
    // Here the directory is missing as well, which counts as absent just like a missing file.
    EXPECT_FALSE(lines("missing/absent", &got));
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
}

TEST_F(ProductFiles, PlantedFilesAreRefused) {
    const uid_t nobody = qvtest::uid_of("nobody");
    // An owner of -1 tells chown to leave the owner unchanged, so without this check the case of
    // the foreign owner could test an ordinary file.
    ASSERT_NE(nobody, static_cast<uid_t>(-1));
    const std::string target = control + "/rules.default";
    struct Case {
        const char *name;
        std::function<void()> plant;
    };
    // Each entry puts one kind of object at the same path. Opening a FIFO for reading normally
    // blocks until a writer appears, so that case also shows that the reader does not wait for
    // one.
    const Case cases[] = {
        {"symbolic link to a root-only file",
         [&] { ASSERT_EQ(symlink(secret.c_str(), target.c_str()), 0); }},
        {"hard link to a root-only file",
         [&] { ASSERT_EQ(link(secret.c_str(), target.c_str()), 0); }},
        {"file of another account",
         [&] {
             root.write("/etc/quorvane/control/rules.default", "topsecret\n");
             ASSERT_EQ(chown(target.c_str(), nobody, nobody), 0);
         }},
        {"FIFO (must not hang)", [&] { ASSERT_EQ(mkfifo(target.c_str(), 0644), 0); }},
        {"directory", [&] { ASSERT_EQ(mkdir(target.c_str(), 0755), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        LogCapture log;
        std::vector<std::string> got;
        EXPECT_FALSE(lines("control/rules.default", &got));
        EXPECT_TRUE(got.empty());
        // Unlike a missing file, which is passed over silently, a refused one must leave exactly
        // one error line.
        EXPECT_EQ(log.at(3).size(), 1u) << log.dump();
        // The next entry needs the name to be free, since symlink, link, mkfifo and mkdir fail on
        // an existing one. remove also deletes an empty directory, and for a link it deletes only
        // the link, so the secret file survives.
        remove(target.c_str());
    }

    // A linked directory on the way is refused as well.
    root.write("/elsewhere/rules.default", "topsecret\n");
    // The real directory is moved aside to free its name for the link. The file behind the link is
    // a regular one, so the linked directory is what has to cause the refusal.
    ASSERT_EQ(rename(control.c_str(), (control + ".old").c_str()), 0);
    ASSERT_EQ(symlink(root.path("/elsewhere").c_str(), control.c_str()), 0);
    std::vector<std::string> got;
    EXPECT_FALSE(lines("control/rules.default", &got));
}

// Columns count from 0 and are separated by runs of blanks or tabs; leading blanks create no empty
// column. The "Average:" line has columns 0 to 3, so asking for 4 gives null.
TEST(Columns, ColumnsAndTimestamps) {
    struct Case {
        const char *line;
        int n;
        const char *column;
    };
    const Case cases[] = {
        {"Average:      2097148         0     91.50", 0, "Average:"},
        {"Average:      2097148         0     91.50", 3, "91.50"},
        {"Average:      2097148         0     91.50", 4, "(null)"},
        {"  lead\ttab  ", 0, "lead"},
        {"  lead\ttab  ", 1, "tab"},
        {"", 0, "(null)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(take(__get_column_in_line(c.line, c.n)), c.column) << c.line << " " << c.n;
    }
    struct Stamp {
        const char *line;
        const char *stamp;
    };
    // The stamp is the first two words with the space between them, and it is returned only when
    // more text follows: a line that ends right after the time gives null.
    const Stamp stamps[] = {
        {"2024-03-01 10:11:12 host qvd[1]: PASS", "2024-03-01 10:11:12"},
        {"2024-03-01 10:11:12", "(null)"},
        {"one two", "(null)"},
        {"", "(null)"},
    };
    for (const Stamp &s : stamps) {
        EXPECT_EQ(take(__get_timestamp_from_log_line(s.line)), s.stamp) << s.line;
    }
}

TEST(Subnets, PrefixBitsDecide) {
    unsigned char v4[4];
    unsigned char v6[16];
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.130", v4), 1);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", v6), 1);
    struct Case {
        const void *address;
        const char *network;
        int prefix;
        int family;
        bool in;
    };
    // The last byte, 130, is 10000010 in binary. With 25 prefix bits its top bit counts, so it
    // matches 128 but not 0. A prefix of 0 compares nothing and matches any network. 2001:db8 and
    // 2001:db9 differ just in bit 32, the last one a /32 compares.
    const Case cases[] = {
        {v4, "192.0.2.0", 24, AF_INET, true},
        {v4, "192.0.2.128", 25, AF_INET, true},
        {v4, "192.0.2.0", 25, AF_INET, false},
        {v4, "10.0.0.0", 0, AF_INET, true},
        {v4, "192.0.2.130", 32, AF_INET, true},
        {v6, "2001:db8::", 32, AF_INET6, true},
        {v6, "2001:db9::", 32, AF_INET6, false},
        {v6, "2001:db8::1", 128, AF_INET6, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ip_in_subnet(c.address, c.network, c.prefix, c.family), c.in)
            << c.network << "/" << c.prefix;
    }
    LogCapture log;
    // Each of these four calls must return false and log one error: a prefix above 32 for IPv4,
    // one above 128 for IPv6, an unsupported family, and a network that does not parse.
    EXPECT_FALSE(ip_in_subnet(v4, "192.0.2.0", 33, AF_INET));
    EXPECT_FALSE(ip_in_subnet(v6, "2001:db8::", 129, AF_INET6));
    EXPECT_FALSE(ip_in_subnet(v4, "192.0.2.0", 24, 3));
    EXPECT_FALSE(ip_in_subnet(v4, "not an address", 24, AF_INET));
    EXPECT_EQ(log.at(3).size(), 4u);
}

TEST(JsonLists, NonEmptyStringsInOrder) {
    hf_list *list = nullptr;
    // The list is later destroyed with free, so its entries have to be heap copies of these
    // literals. The empty text must not reach the array.
    for (const char *text : {"a", "", "b\"\n"}) append_text_to_list(text, &list);
    hf_json_node *root = hf_json_create_node_object_ex(nullptr, nullptr, nullptr);
    ASSERT_TRUE(add_json_string_list("items", list, root));
    // A null list still adds its member, as an empty array, so readers of the JSON find the key in
    // either case.
    ASSERT_TRUE(add_json_string_list("none", nullptr, root));
    char *text = hf_json_to_string_ex(root, false, nullptr);
    EXPECT_STREQ(text, R"({"items":["a","b\"\n"],"none":[]})");
    free(text);
    hf_json_destroy_node(root);
    hf_destroy_list(&list, free);
}

TEST(Dns, AnswersOfTheSystemResolverAndOfOneServer) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        dns.add("found.example.test", DnsRecord::a("192.0.2.1"));
        dns.add_empty("empty.example.test");
        dns.fail("servfail.example.test", ns_r_servfail);
        DnsAnswer silent;
        silent.silent = true;
        dns.set("silent.example.test", silent);
        struct Case {
            const char *name;
            int result;
        };
        // 1 means the name has an address and 0 that it does not exist. -1 covers what settles
        // neither: a name without address records, a server failure and no reply at all. The nx
        // name is deliberately not registered above.
        const Case cases[] = {
            {"found.example.test", 1},
            {"nx.example.test", 0},
            {"empty.example.test", -1},
            {"servfail.example.test", -1},
            {"silent.example.test", -1},
        };
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(53);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto *address = reinterpret_cast<const sockaddr *>(&server);
        for (const Case &c : cases) {
            EXPECT_EQ(lookup_dns(c.name), c.result) << c.name;
            EXPECT_EQ(lookup_dns_at(c.name, address, sizeof server), c.result) << c.name;
        }
        // A server that does not listen.
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        // The address pointer still refers to the changed structure, now 127.0.0.2. The name does
        // exist on the test server, so a result of 1 would show that the given address was
        // ignored.
        EXPECT_EQ(lookup_dns_at("found.example.test", address, sizeof server), -1);
        LogCapture log;
        // An empty name is an error of the caller: it gives -1 like a failed lookup, and one error
        // line as well.
        EXPECT_EQ(lookup_dns(""), -1);
        EXPECT_EQ(log.at(3).size(), 1u);
    });
}

}  // namespace
