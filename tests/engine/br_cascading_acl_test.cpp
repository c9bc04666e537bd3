/*
 * Writes access lists into a temporary directory tree, merges them into one cascade and checks the
 * result, either as JSON text or by looking up single keys. The files of the system, domain and
 * user levels go through br_cacl_load() in one call, or are loaded one at a time and joined with
 * br_cacl_collate(). json_of() turns a cascade into text, so the merge table can hold its expected
 * results as literals.
 */
#include "engine/br_cascading_acl.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "library/hf_safe.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// unique_ptr skips the deleter for a null pointer, so a failed load held in a Cacl needs no
// handling of its own.
struct CaclOwner {
    void operator()(br_cacl *cacl) const { br_cacl_destroy(cacl); }
};
using Cacl = std::unique_ptr<br_cacl, CaclOwner>;

// The directories are written as seen inside the test root, and root.path() maps them to real
// ones. The descriptor test spells the domain file out again as a relative path, so a change of
// kName or kDomain has to be made there too.
constexpr const char *kName = "country_auth.acl";
constexpr const char *kSystem = "/etc/quorvane/control";
constexpr const char *kDomain = "/home/alice/quorvane/control";
constexpr const char *kUser = "/home/alice/quorvane/users/bob/control";

// The cascade printed as one JSON object: its "value" and "meta" nodes.
std::string json_of(const br_cacl *cacl) {
    hf_json_node *root = hf_json_create_node_object_ex(nullptr, nullptr, nullptr);
    EXPECT_NE(br_cacl_to_json(root, cacl), nullptr);
    char *text = hf_json_to_string_ex(root, false, nullptr);
    // A null text becomes an empty string, which equals no expected JSON, so a failed print shows
    // up as a mismatch and not as a crash.
    std::string out = text != nullptr ? text : "";
    free(text);
    hf_json_destroy_node(root);
    return out;
}

struct CascadeCase {
    const char *name;
    const char *system;  // file contents; NULL: no file at that level
    const char *domain;
    const char *user;
    bool simplify;
    const char *json;
};

TEST(CascadingAcl, ThreeLevelsMergeAndPrint) {
    // The number after a key adds up the levels behind its entry: 1 system, 2 domain, 4 user. CN
    // denied by system and domain gives 1 + 2 = 3. DE allowed by system and user gives 1 + 4 = 5,
    // while US and FR, each missing from one of those two denying levels, drop out. An empty line
    // inside a file discards that whole level, so neither RU nor US of the broken row appears; a
    // final line break or a repeated key does no harm.
    const CascadeCase cases[] = {
        {"no file anywhere: the caller's default", nullptr, nullptr, nullptr, true,
         R"({"value":{"allowed":{},"denied":{},"wildcard_level":2,"*":"allow"},)"
         R"("meta":{"loaded_sys":false,"loaded_dom":false,"loaded_usr":false}})"},
        {"each level adds denials", "CN:deny\n", "RU:deny\ncn:deny\n", "KP:deny\n", false,
         R"({"value":{"allowed":{},"denied":{"CN":3,"RU":2,"KP":4},"wildcard_level":2,)"
         R"("*":"allow"},"meta":{"loaded_sys":true,"loaded_dom":true,"loaded_usr":true}})"},
        {"a lower level cannot lift a denial", "CN:deny\nUS:allow\n", "CN:allow\nUS:allow\n",
         "*:allow\nUS:allow\n", false,
         R"({"value":{"allowed":{"US":7},"denied":{"CN":1},"wildcard_level":2,"*":"allow"},)"
         R"("meta":{"loaded_sys":true,"loaded_dom":true,"loaded_usr":true}})"},
        {"a level that denies by default narrows the allowed keys", "*:deny\nUS:allow\nDE:allow\n",
         nullptr, "*:deny\nDE:allow\nFR:allow\n", false,
         R"({"value":{"allowed":{"DE":5},"denied":{},"wildcard_level":4,"*":"deny"},)"
         R"("meta":{"loaded_sys":true,"loaded_dom":false,"loaded_usr":true}})"},
        {"simplified: denials folded into the default", "CN:deny\n", "*:deny\nUS:allow\n", nullptr,
         true,
         R"({"value":{"allowed":{"US":2},"denied":{},"wildcard_level":2,"*":"deny"},)"
         R"("meta":{"loaded_sys":true,"loaded_dom":true,"loaded_usr":false}})"},
        {"a broken level is left out, the others count", "CN:deny\n", "RU:deny\n\nUS:deny\n",
         "KP:deny\n", false,
         R"({"value":{"allowed":{},"denied":{"CN":1,"KP":4},"wildcard_level":2,"*":"allow"},)"
         R"("meta":{"loaded_sys":true,"loaded_dom":false,"loaded_usr":true}})"},
        {"a final line break keeps the level", "CN:deny\n", "RU:deny\nRU:deny\n", nullptr, false,
         R"({"value":{"allowed":{},"denied":{"CN":1,"RU":2},"wildcard_level":2,"*":"allow"},)"
         R"("meta":{"loaded_sys":true,"loaded_dom":true,"loaded_usr":false}})"},
    };
    for (const CascadeCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        const std::pair<const char *, const char *> levels[] = {
            {kSystem, c.system}, {kDomain, c.domain}, {kUser, c.user}};
        for (const auto &[dir, content] : levels) {
            // The directory is made even for a level without a file, so those rows test a missing
            // file and not a missing directory.
            root.mkdirs(dir);
            if (content != nullptr) root.write(std::string(dir) + "/" + kName, content);
        }
        LogCapture log;
        Cacl cacl(br_cacl_load(kName, root.path(kSystem).c_str(), root.path(kDomain).c_str(),
                               root.path(kUser).c_str(), BR_ACL_ALLOW, ACL_LEVEL_DOMAIN,
                               c.simplify));
        ASSERT_NE(cacl, nullptr) << log.dump();
        EXPECT_EQ(json_of(cacl.get()), c.json);
        // The copy has its own owner and is destroyed before the source, so it must be possible to
        // release the two separately.
        Cacl copy(br_cacl_copy(cacl.get()));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(json_of(copy.get()), c.json);
    }
}

TEST(CascadingAcl, SimplifiedDenialsStillAnswerDeny) {
    TempRoot root;
    root.write(std::string(kSystem) + "/" + kName, "CN:deny\nRU:deny\n");
    root.write(std::string(kDomain) + "/" + kName, "*:deny\nUS:allow\n");
    Cacl cacl(br_cacl_load(kName, root.path(kSystem).c_str(), root.path(kDomain).c_str(), nullptr,
                           BR_ACL_ALLOW, ACL_LEVEL_DOMAIN, true));
    ASSERT_NE(cacl, nullptr);
    EXPECT_EQ(hf_map_count(cacl->acl->denied), 0u);
    for (const char *key : {"CN", "ru", "NL"}) {
        // Reset for each key, so that a 1 left by the previous lookup cannot pass for this one.
        int defaulted = 0;
        EXPECT_EQ(br_acl_check_ex(cacl->acl, key, &defaulted), BR_ACL_DENY) << key;
        EXPECT_EQ(defaulted, 1) << key;
    }
    EXPECT_EQ(br_acl_check_ex(cacl->acl, "us", nullptr), BR_ACL_ALLOW);
}

// A user's file is opened by the caller without following links, read from the descriptor and
// joined to the system level.
TEST(CascadingAcl, UserFileFromAnOpenDescriptor) {
    TempRoot root;
    root.write(std::string(kSystem) + "/" + kName, "CN:deny\n");
    root.write(std::string(kDomain) + "/" + kName, "RU:deny\n");
    hf_unique_fd fd = hf_open_below(root.path("/home/alice").c_str(),
                                    "quorvane/control/country_auth.acl", O_RDONLY, 0, getuid());
    ASSERT_TRUE(fd);
    br_acl *system = br_acl_load_dir(kName, root.path(kSystem).c_str(), BR_ACL_ALLOW, 1);
    br_acl *domain = br_acl_load_fd(fd.get(), kName, BR_ACL_ALLOW, 2, nullptr);
    ASSERT_NE(system, nullptr);
    ASSERT_NE(domain, nullptr);
    // Simplifying drops denials that the default already covers. Here the default allows, so CN
    // and RU must both survive it and still answer deny.
    Cacl cacl(br_cacl_collate(system, domain, nullptr, BR_ACL_ALLOW, 2, true));
    ASSERT_NE(cacl, nullptr);
    EXPECT_EQ(cacl->loaded, BR_CACL_LOADED_SYSTEM | BR_CACL_LOADED_DOMAIN);
    EXPECT_EQ(br_acl_check_ex(cacl->acl, "cn", nullptr), BR_ACL_DENY);
    EXPECT_EQ(br_acl_check_ex(cacl->acl, "ru", nullptr), BR_ACL_DENY);
    EXPECT_EQ(br_acl_check_ex(cacl->acl, "nl", nullptr), BR_ACL_ALLOW);

}

TEST(CascadingAcl, MetaAloneWithoutParent) {
    Cacl cacl(br_cacl_create(BR_ACL_DENY, 1));
    cacl->loaded = BR_CACL_LOADED_USER;
    // Without a parent the returned node is the bare meta object, which the test then has to
    // destroy itself.
    hf_json_node *meta = br_cacl_to_json(nullptr, cacl.get());
    ASSERT_NE(meta, nullptr);
    char *text = hf_json_to_string_ex(meta, false, nullptr);
    EXPECT_STREQ(text, R"({"loaded_sys":false,"loaded_dom":false,"loaded_usr":true})");
    free(text);
    hf_json_destroy_node(meta);
}

}  // namespace
