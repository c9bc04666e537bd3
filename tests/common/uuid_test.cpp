/*
 * Checks that 1000 consecutive identifiers are lower-case hexadecimal in groups of 8-4-4-4-12 and
 * that none repeats.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

namespace {

TEST(Uuid, LowerCaseTextsThatDoNotRepeat) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        char *uuid = uuid_v1();
        ASSERT_NE(uuid, nullptr);
        const std::string text(uuid);
        // The caller owns the returned text, so it is copied before being freed.
        free(uuid);
        ASSERT_TRUE(std::regex_match(text, form)) << text;
        ASSERT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
}

}  // namespace
