/*
 * Checks the two printed forms of a red flags record, a text listing and a JSON object. Records
 * are either newly created, standing for a host where nothing was found, or filled by a helper
 * with known values. The listing is captured in memory and compared as a whole. The JSON form is
 * turned into text, parsed back and then queried by path, so the checks see what a reader of the
 * output would get.
 */
#include "tools/quorvane-red-flags/qn_red_flags_report.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "tools/quorvane-red-flags/qn_network_errors.h"
#include "tools/quorvane-red-flags/qn_utils.h"

namespace {

// Gives a record back through its own free function, together with what filled() has attached to
// it; the tests free none of those strings or lists themselves.
struct flags_deleter {
    void operator()(red_flags *flags) const { free_red_flags(flags); }
};
using unique_flags = std::unique_ptr<red_flags, flags_deleter>;
// Destroys a tree from its root, so child nodes fetched from it must not be used once the owner
// has gone.
struct json_deleter {
    void operator()(hf_json_node *node) const { hf_json_destroy_node(node); }
};
using unique_json = std::unique_ptr<hf_json_node, json_deleter>;

// Returns the listing as a string by letting the dump write to a memory stream.
std::string dump(const red_flags *flags) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buffer, &size);
    dump_red_flags(stream, flags);
    // The buffer and its size are only dependable once the stream is flushed or closed, so this
    // must come before the string is built. The buffer then belongs to the caller and is freed
    // below.
    fclose(stream);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

// Parses the compact JSON text of the record back.
unique_json json_of(const red_flags *flags) {
    unique_json built(convert_red_flags_to_json(flags));
    EXPECT_NE(built, nullptr);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded first
    // and null is returned for the caller to check.
    if (built == nullptr) return nullptr;
    char *text = hf_json_to_string_ex(built.get(), false, nullptr);
    // The filled record holds texts with line breaks, so a raw newline here would mean either
    // spread-out output or a break that was not escaped.
    EXPECT_EQ(strchr(text, '\n'), nullptr);
    // The parsed tree is the one returned; the tree it was made from is destroyed when this
    // function ends.
    unique_json parsed(hf_json_parse_string(text));
    free(text);
    return parsed;
}

// Collects the names in the order the iterator meets them, so comparing the result with a list
// also checks the order of the members.
std::vector<std::string> member_names(hf_json_node *object) {
    std::vector<std::string> names;
    hf_json_iterator *it = hf_json_iterator_start(object);
    hf_json_node *child = nullptr;
    while (hf_json_iterator_next(it, &child)) names.emplace_back(child->name);
    hf_json_iterator_end(it);
    return names;
}

std::string string_at(hf_json_node *root, const char *path) {
    char *value = nullptr;
    // The marker differs from "none", the text expected for an unset value, so a lost member
    // cannot pass for an unset one.
    if (!hf_json_get_value_string(root, path, &value)) return "(missing)";
    std::string out = value;
    // The value is handed over to the caller, so it is copied and then freed.
    free(value);
    return out;
}

bool bool_at(hf_json_node *root, const char *path) {
    bool value = false;
    // Without this check an absent member would read as false and satisfy an EXPECT_FALSE in the
    // calling test.
    EXPECT_TRUE(hf_json_get_value_bool(root, path, &value)) << path;
    return value;
}

// Reads an array as texts in element order. A missing array is recorded as a failure and gives an
// empty vector, so an expected empty list still needs the array to exist.
std::vector<std::string> strings_at(hf_json_node *root, const char *path) {
    std::vector<std::string> out;
    hf_json_node *array = hf_json_get_node_ex(root, path, nullptr);
    EXPECT_NE(array, nullptr) << path;
    if (array == nullptr) return out;
    EXPECT_EQ(array->type, HF_JSON_ARRAY) << path;
    for (uint32_t i = 0; i < hf_json_num_children(array); ++i) {
        char *value = nullptr;
        // The null path addresses the element itself, not a member below it.
        EXPECT_TRUE(hf_json_get_value_string(hf_json_node_index(array, i), nullptr, &value));
        out.emplace_back(value != nullptr ? value : "");
        free(value);
    }
    return out;
}

// A record with every flag set and every list filled; texts from outside hold a quote, a
// backslash and line breaks.
unique_flags filled() {
    unique_flags flags(create_red_flags());
    red_flags &f = *flags;
    f.resolver_number_red_flag = true;
    // No separate flag is set for free resolvers, yet both forms are expected to report one, so it
    // has to be worked out from what is filled in here.
    prepend_text_to_list("8.8.8.8", &f.free_resolvers_list);
    prepend_text_to_list("192.0.2.53", &f.resolver_not_responding_list);
    // Left false although an address and a PTR name follow, which shows that both are reported
    // whatever the flag says.
    f.outbound_ip_no_ptr_red_flag = false;
    f.outbound_ip = strdup("203.0.113.7");
    f.outbound_ptr = strdup("mail.example.net");
    f.ipv6_stack_red_flag = true;
    f.uptime_red_flag = true;
    // Entries must be reported in the order they were appended: 200 comes before 7, so the list is
    // not sorted by value.
    append_number_to_list(200, &f.uptime_args);
    append_number_to_list(7, &f.uptime_args);
    f.disk_space_red_flag = true;
    // The sequence 900, 1000, 90 is in neither numeric nor alphabetical order, so sorting of
    // either kind would be noticed.
    for (uint64_t n : {900, 1000, 90}) append_number_to_list(n, &f.disk_space_args);
    // The error record is created from a directory entry. Only the name is filled in, the rest
    // stays zeroed, and that name becomes the interface name in both reports.
    dirent entry{};
    strcpy(entry.d_name, "eth0");
    network_errors *eth0 = create_network_errors(&entry);
    // Counters are given as text. The listing prints them as they are, in the order added, while
    // the JSON form must turn them into numbers.
    add_network_error(eth0, "rx_errors", "3");
    add_network_error(eth0, "rx_crc_errors", "12");
    hf_prepend_list_entry(&f.network_errors_list, eth0, sizeof *eth0, false);
    f.distribution_eol_red_flag = true;
    append_text_to_list("cloud864", &f.distribution_eol_args);
    f.high_memory_swap_red_flag = true;
    f.high_disk_utilization_red_flag = true;
    f.quorvane_enabled_red_flag = true;
    append_text_to_list("rfc_mail_from", &f.quorvane_recommended_rules_disabled_list);
    append_text_to_list("4", &f.quorvane_recommended_qbl_disabled_list);
    append_text_to_list("bl.example", &f.quorvane_recommended_rbl_disabled_list);
    // The text after the newline is made to look like a line of its own, to check that one entry
    // cannot produce two lines in the listing.
    append_text_to_list("evil\"zone\\\nFake line", &f.quorvane_unresponsive_rbls_list);
    f.quorvane_log_red_flag = true;
    append_text_to_list("health_checker_red_flags_quorvane_log_rotation_error", &f.quorvane_log_args);
    f.quorvane_cagefs_excluded_red_flag = true;
    f.pop3_enabled_red_flag = true;
    f.hostname_fqdn_red_flag = true;
    // Two control characters at the end let the tests see that they are replaced one by one in the
    // listing and kept in JSON.
    f.hostname = strdup("host\r\n");
    return flags;
}

TEST(ListForm, NothingFound) {
    unique_flags flags(create_red_flags());
    // Argument headings are printed even when their lists are empty, and unset texts appear as
    // [NONE]. Single resolvers and network errors have no heading, so nothing at all is printed
    // for them here.
    EXPECT_EQ(dump(flags.get()),
              "Dumping red flags\n"
              "-----------------\n"
              "Uptime Red Flag : [NO]\n"
              "The uptime arguments are:\n"
              "Disk Space Red Flag : [NO]\n"
              "The disk space arguments are:\n"
              "IPv6 stack red flag : [NO]\n"
              "Outbound IP No PTR Red Flag : [NO]\n"
              "Outbound IP: [NONE]\n"
              "Outbound PTR: [NONE]\n"
              "Resolver number red flag : [NO]\n"
              "Free resolvers red flag : [NO]\n"
              "Distribution EOL red flag : [NO]\n"
              "The distribution eol arguments are:\n"
              "High memory swap red flag : [NO]\n"
              "High disk utilization red flag : [NO]\n"
              "Quorvane Enabled red flag : [NO]\n"
              "The following recommended rules are not enabled\n"
              "The following recommended qbl are not enabled\n"
              "The following recommended rbls are not enabled\n"
              "The following recommended rbls are unresponsive\n"
              "Quorvane Log red flag : [NO]\n"
              "The quorvane log arguments are:\n"
              "Quorvane CageFS excluded red flag : [NO]\n"
              "Quorvane Hooks red flag : [NO]\n"
              "POP3 Enabled Red Flag : [NO]\n"
              "Hostname FQDN Red Flag : [NO]\n"
              "Hostname: [NONE]\n");
}

TEST(ListForm, EverythingFound) {
    unique_flags flags = filled();
    EXPECT_EQ(dump(flags.get()),
              "Dumping red flags\n"
              "-----------------\n"
              "Uptime Red Flag : [YES]\n"
              "The uptime arguments are:\n"
              "+ [200]\n"
              "+ [7]\n"
              "Disk Space Red Flag : [YES]\n"
              "The disk space arguments are:\n"
              "+ [900]\n"
              "+ [1000]\n"
              "+ [90]\n"
              "IPv6 stack red flag : [YES]\n"
              "Outbound IP No PTR Red Flag : [NO]\n"
              "Outbound IP: [203.0.113.7]\n"
              "Outbound PTR: [mail.example.net]\n"
              "Resolver number red flag : [YES]\n"
              "Free resolvers red flag : [YES]\n"
              "Resolver [8.8.8.8] is free\n"
              "Resolver [192.0.2.53] is not responding\n"
              "Detected network errors in [eth0]\n"
              " + [rx_errors] : [3]\n"
              " + [rx_crc_errors] : [12]\n"
              "Distribution EOL red flag : [YES]\n"
              "The distribution eol arguments are:\n"
              "+ [cloud864]\n"
              "High memory swap red flag : [YES]\n"
              "High disk utilization red flag : [YES]\n"
              "Quorvane Enabled red flag : [YES]\n"
              "The following recommended rules are not enabled\n"
              "+ [rfc_mail_from]\n"
              "The following recommended qbl are not enabled\n"
              "+ [4]\n"
              "The following recommended rbls are not enabled\n"
              "+ [bl.example]\n"
              "The following recommended rbls are unresponsive\n"
              "+ [evil\"zone\\?Fake line]\n"
              "Quorvane Log red flag : [YES]\n"
              "The quorvane log arguments are:\n"
              "+ [health_checker_red_flags_quorvane_log_rotation_error]\n"
              "Quorvane CageFS excluded red flag : [YES]\n"
              "Quorvane Hooks red flag : [NO]\n"
              "POP3 Enabled Red Flag : [YES]\n"
              "Hostname FQDN Red Flag : [YES]\n"
              "Hostname: [host??]\n");
}

// Uses the same filled record as the listing test, but here texts must survive unchanged, since
// JSON can escape what the listing has to replace.
TEST(JsonForm, MembersInOrderWithTheirValues) {
    unique_flags flags = filled();
    unique_json json = json_of(flags.get());
    ASSERT_NE(json, nullptr);
    // All 35 members that a filled record produces. The comparison covers order too, so a new
    // member has to be entered at its place here.
    const std::vector<std::string> all = {
        "uptime_red_flag",
        "uptime_args",
        "disk_space_red_flag",
        "disk_space_args",
        "ipv6_stack_red_flag",
        "outbound_ip_no_ptr_red_flag",
        "outbound_ip",
        "outbound_ptr",
        "resolver_number_red_flag",
        "free_resolvers_red_flag",
        "free_resolvers_list",
        "resolver_not_responding_red_flag",
        "resolver_not_responding_list",
        "network_errors_red_flag",
        "network_errors_list",
        "distribution_eol_red_flag",
        "distribution_eol_args",
        "high_memory_swap_red_flag",
        "high_disk_utilization_red_flag",
        "quorvane_enabled_red_flag",
        "quorvane_recommended_rules_disabled_red_flag",
        "quorvane_recommended_rules_disabled_list",
        "quorvane_recommended_qbl_disabled_red_flag",
        "quorvane_recommended_qbl_disabled_list",
        "quorvane_recommended_rbl_disabled_red_flag",
        "quorvane_recommended_rbl_disabled_list",
        "quorvane_unresponsive_rbls_red_flag",
        "quorvane_unresponsive_rbls_list",
        "quorvane_log_red_flag",
        "quorvane_log_args",
        "quorvane_cagefs_excluded_red_flag",
        "quorvane_hooks_red_flag",
        "pop3_enabled_red_flag",
        "hostname_fqdn_red_flag",
        "hostname",
    };
    EXPECT_EQ(member_names(json.get()), all);
    // The elements are read as strings, so the numbers 200 and 7 are compared as text, in the
    // order they were appended.
    EXPECT_EQ(strings_at(json.get(), "uptime_args"), (std::vector<std::string>{"200", "7"}));
    EXPECT_EQ(strings_at(json.get(), "disk_space_args"),
              (std::vector<std::string>{"900", "1000", "90"}));
    EXPECT_EQ(string_at(json.get(), "outbound_ip"), "203.0.113.7");
    EXPECT_EQ(string_at(json.get(), "outbound_ptr"), "mail.example.net");
    EXPECT_TRUE(bool_at(json.get(), "free_resolvers_red_flag"));
    EXPECT_EQ(strings_at(json.get(), "resolver_not_responding_list"),
              std::vector<std::string>{"192.0.2.53"});
    // The filled record does not set this flag, so a false value is also checked among the many
    // true ones.
    EXPECT_FALSE(bool_at(json.get(), "quorvane_hooks_red_flag"));
    // Texts from outside come back as they were.
    EXPECT_EQ(strings_at(json.get(), "quorvane_unresponsive_rbls_list"),
              std::vector<std::string>{"evil\"zone\\\nFake line"});
    EXPECT_EQ(string_at(json.get(), "hostname"), "host\r\n");
    // Counters are numbers, one member per counter under the interface.
    int32_t crc = 0;
    // The path goes through the list and the interface name to the counter. The type is checked
    // separately from the value because the counter was added as the text "12".
    EXPECT_EQ(hf_json_get_node_type(json.get(), "network_errors_list/eth0/rx_crc_errors"),
              HF_JSON_NUMBER);
    EXPECT_TRUE(hf_json_get_value_int(json.get(), "network_errors_list/eth0/rx_crc_errors", &crc));
    EXPECT_EQ(crc, 12);
}

TEST(JsonForm, NothingFound) {
    unique_flags flags(create_red_flags());
    unique_json json = json_of(flags.get());
    ASSERT_NE(json, nullptr);
    const std::vector<std::string> names = member_names(json.get());
    // The 35 members of a filled record less the three argument lists that are left out when
    // empty.
    EXPECT_EQ(names.size(), 32u);
    for (const char *absent : {"uptime_args", "disk_space_args", "quorvane_log_args"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
    }
    // JSON writes an unset text as lower case "none", while the listing prints [NONE].
    EXPECT_EQ(string_at(json.get(), "outbound_ip"), "none");
    EXPECT_EQ(string_at(json.get(), "hostname"), "none");
    // Unlike the three lists above, this one stays in the output as an empty array.
    EXPECT_EQ(strings_at(json.get(), "distribution_eol_args"), std::vector<std::string>{});
    EXPECT_FALSE(bool_at(json.get(), "network_errors_red_flag"));
    // This member is an object keyed by interface name, not an array, and it must be present even
    // with no entries.
    EXPECT_EQ(hf_json_get_node_type(json.get(), "network_errors_list"), HF_JSON_OBJECT);
    // Picks the flags by their suffix, so a flag added later is checked without a change here;
    // bool_at also fails if one cannot be read as a boolean.
    for (const std::string &name : names) {
        if (name.ends_with("_red_flag")) {
            EXPECT_FALSE(bool_at(json.get(), name.c_str())) << name;
        }
    }
}

}  // namespace
