#include "common/is_local_domain.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

TEST(LocalDomains, DomainAfterTheFirstAtSignIsALineOfThePanelsList) {
    TempRoot root;
    root.write("/etc/localdomains",
               "example.com\n  Indented.Example\n#hidden.example\n\nwin.example\r\nother.test");
    struct Case {
        const char *address;
        bool local;
    };
    const Case cases[] = {
        {"user@example.com", true},
        {"USER@EXAMPLE.COM", true},
        {"user@indented.example", true},    // leading blanks of a line are skipped
        {"user@win.example", true},         // a CR before the line break is no part of the line
        {"user@other.test", true},          // the last line needs no line break
        {"user@hidden.example", false},     // a comment line
        {"user@#hidden.example", false},
        {"user@sub.example.com", false},
        {"user@example.com.evil.test", false},
        {"user@xample.com", false},
        {"example.com", false},             // no at sign
        {"user@", false},
        {"a@example.com@evil.test", false},  // the domain starts after the first at sign
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(is_local_domain(c.address), c.local) << c.address;
        EXPECT_TRUE(log.at(3).empty()) << log.dump();
    }
}

TEST(LocalDomains, WithoutTheListEveryDomainIsRemote) {
    TempRoot root;
    EXPECT_FALSE(is_local_domain("user@example.com"));
    // A directory, a link or a named pipe in its place is no list and never waited on.
    root.mkdirs("/etc/localdomains");
    EXPECT_FALSE(is_local_domain("user@example.com"));
    rmdir(root.path("/etc/localdomains").c_str());
    const std::string elsewhere = root.write("/elsewhere", "example.com\n");
    ASSERT_EQ(symlink(elsewhere.c_str(), root.path("/etc/localdomains").c_str()), 0);
    EXPECT_FALSE(is_local_domain("user@example.com"));
    unlink(root.path("/etc/localdomains").c_str());
    ASSERT_EQ(mkfifo(root.path("/etc/localdomains").c_str(), 0644), 0);
    EXPECT_FALSE(is_local_domain("user@example.com"));
}

TEST(LocalDomains, NoAddressIsRefused) {
    for (const char *address : {static_cast<const char *>(nullptr), ""}) {
        LogCapture log;
        EXPECT_FALSE(is_local_domain(address));
        EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"}) << log.dump();
    }
}

}  // namespace
