#include "engine/quorvane.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/qv_test.h"

namespace {

using qvtest::TempRoot;

TEST(MasterSwitch, OnExactlyForTheValueOne) {
    TempRoot root;
    const std::string file = "/etc/quorvane/control/enabled";
    EXPECT_FALSE(quorvane_enabled());  // no control directory at all
    root.mkdirs("/etc/quorvane/control");
    EXPECT_FALSE(quorvane_enabled());  // no file

    struct Case {
        const char *content;
        bool on;
    };
    const Case cases[] = {
        {"1", true},   {"1\n", true}, {"1 and more", true}, {"01", true},     {" 1", true},
        {"2", false},  {"", false},   {"on", false},        {"-1", false},    {"11", false},
        {"4294967297", false},  // out of range, not narrowed to 1
    };
    for (const Case &c : cases) {
        root.write(file, c.content);
        EXPECT_EQ(quorvane_enabled(), c.on) << "[" << c.content << "]";
    }
    ASSERT_EQ(unlink(root.path(file).c_str()), 0);
    root.mkdirs(file);
    EXPECT_FALSE(quorvane_enabled());  // a directory
}

}  // namespace
