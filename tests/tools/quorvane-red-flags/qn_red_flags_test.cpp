/*
 * Runs the red flag collectors and their check functions against planted input and compares the
 * flags and argument lists they leave in a red_flags record. Most tests walk a table of cases:
 * each case gets a fresh record, the collector fills it, and the helpers turn its C lists and
 * strings into C++ values that can be compared. A TempRoot is never passed to a collector, so it
 * has to exist, with its files written, before the collector runs. Tests that need name lookups,
 * sockets or a host name run their body inside QV_RUN_WITH_DNS, where cases share one DNS server
 * and must clear what the case before left.
 */
#include "tools/quorvane-red-flags/qn_red_flags.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/common_libs.h"
#include "library/hf_fd.h"
#include "tests/support/dns_server.h"
#include "tests/support/qv_test.h"
#include "tools/quorvane-red-flags/qn_network_errors.h"
#include "tools/quorvane-red-flags/qn_utils.h"

namespace {

using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::LogCapture;
using qvtest::TempRoot;
using Texts = std::vector<std::string>;

// Lets unique_ptr release a record through free_red_flags instead of delete, so it is also
// released when an ASSERT leaves a test early.
struct flags_deleter {
    void operator()(red_flags *flags) const { free_red_flags(flags); }
};
using unique_flags = std::unique_ptr<red_flags, flags_deleter>;

// The caller owns the returned record. In collect(x)->flag the record lives only to the end of
// that full expression, so a flag can be read this way, but a list or string pointer must not be
// kept from it.
unique_flags collect(void (*collector)(red_flags *)) {
    unique_flags flags(create_red_flags());
    collector(flags.get());
    return flags;
}

// Copies the strings in list order, so comparisons with the result check order too. A null list
// gives an empty vector; every node must hold a NUL-terminated string.
Texts texts(const hf_list *list) {
    Texts out;
    for (; list != nullptr; list = list->next) out.emplace_back(static_cast<const char *>(list->data));
    return out;
}

// EXPECT_EQ on two char pointers would compare addresses, so both sides go through here to compare
// contents. A null becomes "(null)", which lets an expected null match an actual one without being
// read as a string.
std::string text(const char *value) { return value != nullptr ? value : "(null)"; }

// Puts the real program `name` (from /usr/bin or /usr/sbin) below the root.
void link_program(const TempRoot &root, const char *name) {
    // The first directory with an executable wins, but the link always goes to /usr/bin below the
    // root. symlink fails on an existing name, so a caller that links the same program again must
    // remove the old link first.
    for (const char *dir : {"/usr/bin/", "/usr/sbin/"}) {
        const std::string real = std::string(dir) + name;
        if (access(real.c_str(), X_OK) == 0) {
            root.mkdirs("/usr/bin");
            ASSERT_EQ(symlink(real.c_str(), root.path(std::string("/usr/bin/") + name).c_str()), 0);
            return;
        }
    }
    // A failure here, or in the ASSERT above, returns from this helper only; the calling test
    // carries on.
    FAIL() << name << " is not installed (scripts/install-deps installs it)";
}

// Inside the DNS sandbox only: rewrites the sandbox's resolv.conf, the removed temporary file
// that covers the real one there (so it has no link left), with `content`.
void use_resolv_conf(const std::string &content) {
    // Opened without O_TRUNC or O_CREAT on purpose: nothing may change before the checks below
    // have shown which file this is.
    hf_unique_fd fd(open("/etc/resolv.conf", O_WRONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_TRUE(fd);
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    // A link count of 0 marks the removed temporary file. An ordinary /etc/resolv.conf has at
    // least one link, so the helper stops here before the truncation could empty it.
    ASSERT_EQ(st.st_nlink, 0u) << "not the DNS sandbox's resolv.conf";
    // Without this, content shorter than the last case's would leave the tail of the old text
    // behind it.
    ASSERT_EQ(ftruncate(fd.get(), 0), 0);
    ASSERT_EQ(write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

TEST(Collectors, NullRecordIsRefusedByEveryCollector) {
    // The table is kept by hand, so a new collector is covered only once it is added here.
    void (*const collectors[])(red_flags *) = {
        retrieve_outbound_ip, retrieve_uptime,       retrieve_disk_space, retrieve_resolvers,
        retrieve_network_errors, retrieve_distribution_eol, retrieve_sar_stats,
        retrieve_quorvane,    retrieve_pop3_enabled, retrieve_hostname_fqdn,
    };
    for (auto collector : collectors) {
        // A new capture for each collector keeps the count of exactly one message from including
        // those of earlier collectors.
        LogCapture log;
        collector(nullptr);
        EXPECT_EQ(log.at(3).size(), 1u) << log.dump();
        EXPECT_TRUE(log.contains("Invalid argument")) << log.dump();
    }
}

TEST(Collectors, UptimeOver180Days) {
    constexpr uint64_t kDay = 86400;
    struct Case {
        uint64_t seconds;
        bool flag;
        Texts args;
    };
    // The limit is strict: exactly 180 days raises nothing, one second more does. Without a flag
    // the argument list must stay empty.
    const Case cases[] = {
        {0, false, {}},
        {180 * kDay, false, {}},
        {180 * kDay + 1, true, {"180", "0"}},
        {200 * kDay + 3 * 3600 + 59, true, {"200", "7"}},
        {200 * kDay + kDay - 1, true, {"200", "59"}},
    };
    for (const Case &c : cases) {
        unique_flags flags(create_red_flags());
        check_uptime(flags.get(), c.seconds);
        EXPECT_EQ(flags->uptime_red_flag, c.flag) << c.seconds;
        EXPECT_EQ(texts(flags->uptime_args), c.args) << c.seconds;
    }
}

TEST(Collectors, DiskSpaceFrom90Percent) {
    struct Case {
        const char *name;
        unsigned long fragment;
        fsblkcnt_t blocks, free, available;
        bool flag;
        Texts args;
    };
    // The arguments are used KiB, used plus available KiB, and the percentage rounded up. For the
    // reserved blocks: 1000 - 200 = 800 used, 800 + 50 = 850 in all, times 4 KiB gives 3200 and
    // 3400, and 94.1 percent becomes 95. With 110 free, 890 of 1000 is exactly 89 and stays below
    // the limit. The last two cases cover a total of zero, where a division would fail, and 10 -
    // 20 blocks, which would wrap in unsigned arithmetic.
    const Case cases[] = {
        // used 900 KiB of 1000: exactly 90 percent.
        {"at 90 percent", 1024, 1000, 100, 100, true, {"900", "1000", "90"}},
        // 891 of 1000 is 89.1 percent, shown rounded up as 90.
        {"rounded up to 90", 1024, 1000, 109, 109, true, {"891", "1000", "90"}},
        {"at 89 percent", 1024, 1000, 110, 110, false, {}},
        // Blocks reserved for root count as neither used nor available.
        {"reserved blocks", 4096, 1000, 200, 50, true, {"3200", "3400", "95"}},
        {"empty file system", 4096, 0, 0, 0, false, {}},
        {"more free than total", 4096, 10, 20, 20, false, {}},
    };
    for (const Case &c : cases) {
        // Filled by hand, so the test needs no real file system of a given fullness; the braces
        // zero the fields that are not set.
        struct statvfs fs {};
        fs.f_frsize = c.fragment;
        fs.f_blocks = c.blocks;
        fs.f_bfree = c.free;
        fs.f_bavail = c.available;
        unique_flags flags(create_red_flags());
        check_disk_space(flags.get(), fs);
        EXPECT_EQ(flags->disk_space_red_flag, c.flag) << c.name;
        EXPECT_EQ(texts(flags->disk_space_args), c.args) << c.name;
    }
}

TEST(Collectors, DistributionEndOfLife) {
    struct Case {
        const char *label;
        time_t now;
        bool flag;
    };
    // The end-of-life second itself counts as over, the second before it does not. focal64 and
    // noble64 share one time and differ in result, so the label decides, and a label that is not
    // known raises no flag however late it is.
    const Case cases[] = {
        {"cloud864", 1640995200, true},
        {"cloud864", 1640995199, false},
        {"focal64", 1746144000, true},
        {"noble64", 1746144000, false},
        {"jessie", 1593475200, true},
        {"unknown64", 2000000000, false},
    };
    for (const Case &c : cases) {
        unique_flags flags(create_red_flags());
        // The time is an argument, so the result does not depend on the clock of the machine that
        // runs the test.
        check_distribution_eol(flags.get(), c.label, c.now);
        EXPECT_EQ(flags->distribution_eol_red_flag, c.flag) << c.label << " " << c.now;
        EXPECT_EQ(texts(flags->distribution_eol_args), c.flag ? Texts{c.label} : Texts{});
    }
}

// Stand-in for sar: prints the report of one option (-S, -r or -d) from a text data file, in
// which each report follows a line "[option]", as sar prints it from its binary data file.
constexpr const char kSar[] = R"(#!/bin/sh
[ "$2" = -f ] && [ -r "$3" ] || { echo "Cannot open $3: No such file or directory" >&2; exit 2; }
sed -n "/^\[$1\]\$/,/^\[/{/^\[/!p}" "$3"
)";

// One day of sar data: the swap use, a memory report that always looks full, and the %util of
// each disk.
std::string sar_day(const std::string &swap, const std::vector<std::string> &utils) {
    // The figures go in as text, unchecked, so a case can also plant "nan" or "-". The section
    // headers must stay alone on their lines, since the sar script finds a report by matching the
    // whole line.
    std::string day =
        "[-S]\n"
        "00:00:01    kbswpfree kbswpused  %swpused  kbswpcad   %swpcad\n"
        "00:10:01         1000      9000     " + swap + "        0      0.00\n"
        "Average:         1000      9000     " + swap + "        0      0.00\n"
        "[-r]\n"
        "00:00:01    kbmemfree   kbavail kbmemused  %memused\n"
        "Average:          100       200     99000     99.00\n"
        "[-d]\n"
        "00:00:01          DEV       tps     rkB/s     wkB/s   areq-sz    aqu-sz     await     %util\n"
        "Average:          DEV       tps     rkB/s     wkB/s   areq-sz    aqu-sz     await     %util\n";
    int n = 0;
    for (const std::string &util : utils) {
        // The number makes each device name distinct: dev8-0, dev8-16, dev8-32. The load goes in
        // the last column, under %util.
        day += "Average:       dev8-" + std::to_string(16 * n++) +
               "      1.00      0.64      9.71     19.94      0.00      0.83     " + util + "\n";
    }
    return day;
}

TEST(Collectors, SwapAndDiskLoadFromTheWeeksSarData) {
    struct Case {
        const char *name;
        bool sar;
        std::map<int, std::string> days;  // day of the month -> data; no entry 0: no directory
        bool swap;
        bool disk;
    };
    // The disks are at 20 percent at most, while the memory report in the same data says 99, so a
    // disk flag could only come from reading the wrong report.
    const std::string low = sar_day("10.00", {"5.00", "20.00"});
    // In the three-day case swap averages 81.7 and the busiest disks 89.7; averaging all six disk
    // figures would give 58.7 and raise no flag. 80.00 and 79.90 average 79.95, which must not be
    // rounded up to the limit. Seven days of 79 stay below it, while counting day 8 would give 653
    // / 8 = 81.6. Data for day 2 alone raises nothing, high as it is, because day 1 is missing.
    const Case cases[] = {
        {"no data directory", true, {{0, ""}}, false, false},
        {"no sar", false, {{1, sar_day("95.00", {"99.00"})}}, false, false},
        {"no data for day 1", true, {{2, sar_day("95.00", {"99.00"})}}, false, false},
        // Swap averages (85 + 90 + 70) / 3; disks average the busiest device of each day
        // (95, 75, 99), whatever the others do.
        {"three days high",
         true,
         {{1, sar_day("85.00", {"12.00", "95.00"})},
          {2, sar_day("90.00", {"70.00", "75.00"})},
          {3, sar_day("70.00", {"99.00", "1.00"})}},
         true,
         true},
        // A full memory report never makes the disks look busy.
        {"quiet disks, full memory", true, {{1, low}, {2, low}}, false, false},
        {"exactly 80", true, {{1, sar_day("80.00", {"80.00"})}}, true, true},
        {"just under 80",
         true,
         {{1, sar_day("80.00", {"80.00"})}, {2, sar_day("79.90", {"79.90"})}},
         false,
         false},
        // Only the first seven days count.
        {"day 8 ignored",
         true,
         {{1, sar_day("79.00", {"79.00"})}, {2, sar_day("79.00", {"79.00"})},
          {3, sar_day("79.00", {"79.00"})}, {4, sar_day("79.00", {"79.00"})},
          {5, sar_day("79.00", {"79.00"})}, {6, sar_day("79.00", {"79.00"})},
          {7, sar_day("79.00", {"79.00"})}, {8, sar_day("100.00", {"100.00"})}},
         false,
         false},
        // Values that are no numbers give no day at all.
        {"garbage", true, {{1, sar_day("nan", {"inf", "-"})}}, false, false},
        {"no average lines", true, {{1, "[-S]\nLinux 6.1\n[-d]\n\n"}}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        // The script needs its execute permission to be run. Without this file the root has no sar
        // at all, which is the "no sar" case.
        if (c.sar) root.write("/usr/bin/sar", kSar, 0755);
        for (const auto &[day, data] : c.days) {
            if (day == 0) continue;
            // The day has two digits in the file name, so day 1 becomes sa01.
            root.write("/var/log/sa/sa" + std::string(day < 10 ? "0" : "") + std::to_string(day),
                       data);
        }
        unique_flags flags = collect(retrieve_sar_stats);
        EXPECT_EQ(flags->high_memory_swap_red_flag, c.swap);
        EXPECT_EQ(flags->high_disk_utilization_red_flag, c.disk);
    }
}

// Run as root, retrieve_quorvane reads the product's files as the service account.
class Product : public testing::Test {
protected:
    // Opens the root before each test body, so that the service account can reach the files
    // planted in it.
    void SetUp() override { root.open_up(); }

    TempRoot root;
    // Initialized through root, so it must stay declared after it. Links in the tests point to
    // this file, which only its owner may read; its text turning up in a result would show that a
    // link was followed.
    std::string secret = root.write("/root-only", "topsecret\n", 0600);

    // Calls the search directly, without a record. The strings are copied before the list and its
    // data are freed, so the result stays valid.
    Texts disabled(const char *kind) {
        hf_list *list = nullptr;
        find_disabled_recommended_settings(kind, &list);
        Texts out = texts(list);
        hf_destroy_list(&list, free);
        return out;
    }
};

TEST_F(Product, OnOffSwitch) {
    // The three states build on one root in order: no file, a file with "1", then an empty file. A
    // missing and an empty file both count as switched off, and the flag is raised when the
    // product is off.
    EXPECT_TRUE(collect(retrieve_quorvane)->quorvane_enabled_red_flag);
    root.write("/etc/quorvane/control/enabled", "1\n");
    EXPECT_FALSE(collect(retrieve_quorvane)->quorvane_enabled_red_flag);
    root.write("/etc/quorvane/control/enabled", "");
    EXPECT_TRUE(collect(retrieve_quorvane)->quorvane_enabled_red_flag);
}

TEST_F(Product, RecommendedSettingsNotEnabled) {
    struct Case {
        const char *name;
        const char *kind;
        std::map<std::string, std::string> files;  // below /etc/quorvane; "->" plants a link
        Texts expected;
    };
    // Order is part of the result: with no readable enabled list the names come in file order,
    // otherwise newest first, so 4, 36, 17 comes back as 17, 36, 4. In "whole names only" the
    // enabled 41 must not count as 4. Rules without an enabled file fall back to a built-in set
    // that has valid_ptr and require_helo but not rfc_mail_from. For rbl the enabled list is read
    // one directory higher, and the one in control is ignored.
    const Case cases[] = {
        {"one of two enabled", "qbl",
         {{"control/qbl.default", "4\n36\n"}, {"control/qbl.enabled", "36\n"}}, {"4"}},
        {"whole names only", "qbl",
         {{"control/qbl.default", "4\n36\n"}, {"control/qbl.enabled", "41\n36\n"}}, {"4"}},
        {"no enabled list: all, in file order", "qbl",
         {{"control/qbl.default", "4\n36\n\n"}}, {"4", "36"}},
        {"empty enabled list: all, newest first", "qbl",
         {{"control/qbl.default", "4\n36\n17"}, {"control/qbl.enabled", ""}}, {"17", "36", "4"}},
        {"no rules.enabled: the built-in default set", "rules",
         {{"control/rules.default", "valid_ptr\nrfc_mail_from\nrequire_helo\n"}},
         {"rfc_mail_from"}},
        {"rules.enabled", "rules",
         {{"control/rules.default", "valid_ptr\nrfc_mail_from\nrequire_helo\n"},
          {"control/rules.enabled", "valid_ptr\n"}},
         {"require_helo", "rfc_mail_from"}},
        {"names compare with case", "rules",
         {{"control/rules.default", "valid_ptr\n"}, {"control/rules.enabled", "VALID_PTR\n"}},
         {"valid_ptr"}},
        {"block lists enabled in the configuration directory", "rbl",
         {{"control/rbl.default", "zen.example\nbl.example\n"},
          {"rbl.enabled", "zen.example\n"},
          {"control/rbl.enabled", "bl.example\n"}},
         {"bl.example"}},
        {"no recommended list", "qbl", {{"control/qbl.enabled", "4\n"}}, {}},
        {"linked recommended list", "rules", {{"control/rules.default", "->"}}, {}},
        {"linked enabled list counts as unreadable", "qbl",
         {{"control/qbl.default", "4\n36\n"}, {"control/qbl.enabled", "->"}}, {"4", "36"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot fresh;
        // symlink does not create parent directories, so they have to exist before a link is
        // planted.
        fresh.mkdirs("/etc/quorvane/control");
        for (const auto &[file, content] : c.files) {
            if (content == "->") {
                // The link leads to a file that exists and has content, so only the refusal of
                // links can give the expected result, not a missing target.
                ASSERT_EQ(symlink(secret.c_str(), fresh.path("/etc/quorvane/" + file).c_str()), 0);
            } else {
                fresh.write("/etc/quorvane/" + file, content);
            }
        }
        EXPECT_EQ(disabled(c.kind), c.expected);
    }
}

TEST_F(Product, RecommendedListsFillTheRecord) {
    root.write("/etc/quorvane/control/rules.default", "valid_ptr\nrfc_mail_from\n");
    root.write("/etc/quorvane/control/qbl.default", "4\n");
    root.write("/etc/quorvane/control/rbl.default", "zen.example\n");
    root.write("/etc/quorvane/rbl.enabled", "zen.example\n");
    unique_flags flags = collect(retrieve_quorvane);
    // Each list takes a different path: the rules fall back to the built-in set, qbl has no
    // enabled list so its one entry is reported, and the only rbl entry is enabled, which leaves
    // nothing.
    EXPECT_EQ(texts(flags->quorvane_recommended_rules_disabled_list), Texts{"rfc_mail_from"});
    EXPECT_EQ(texts(flags->quorvane_recommended_qbl_disabled_list), Texts{"4"});
    EXPECT_EQ(texts(flags->quorvane_recommended_rbl_disabled_list), Texts{});
}

TEST_F(Product, MessageLogRotation) {
    // The local time of the log line below, so the two must be changed together. tm_year counts
    // from 1900 and tm_mon from 0, so 2 is March; tm_isdst -1 lets mktime work out daylight saving
    // time itself.
    const time_t stamp = [] {
        struct tm when {};
        when.tm_year = 2024 - 1900;
        when.tm_mon = 2;
        when.tm_mday = 1;
        when.tm_hour = 10;
        when.tm_isdst = -1;
        return mktime(&when);
    }();
    const char *const line = "2024-03-01 10:00:00 host quorvane[7]: PASS\n";
    struct Case {
        const char *name;
        const char *content;  // nullptr: no qvlog; "->": a link
        time_t age;           // modification time minus the first line's time
        const char *code;
    };
    // Age is measured from the first line to the file's modification time, and exactly seven days
    // is still accepted. "one blank" has a valid time stamp but too few fields, so it gets the
    // line error; "no time stamp" has enough blanks and fails on the stamp instead.
    const Case cases[] = {
        {"fresh", line, 3600, nullptr},
        {"exactly seven days", line, 7 * 86400, nullptr},
        {"eight days", line, 8 * 86400, "health_checker_red_flags_quorvane_log_rotation_error"},
        {"no file", nullptr, 0, "health_checker_red_flags_quorvane_log_file_exist_error"},
        {"linked file", "->", 0, "health_checker_red_flags_quorvane_log_file_exist_error"},
        {"empty file", "", 0, "health_checker_red_flags_quorvane_log_file_empty_error"},
        {"one blank", "2024-03-01 10:00:00\n", 0,
         "health_checker_red_flags_quorvane_log_line_error"},
        {"no time stamp", "PASS from somewhere else\n", 0,
         "health_checker_red_flags_quorvane_log_timestamp_error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot fresh;
        fresh.open_up();
        const std::string qvlog = fresh.mkdirs("/var/log/quorvane") + "/qvlog";
        if (c.content != nullptr && std::string(c.content) == "->") {
            // The target holds a valid line, so the error comes from the file being a link and not
            // from its content.
            ASSERT_EQ(symlink(fresh.write("/elsewhere", line).c_str(), qvlog.c_str()), 0);
        } else if (c.content != nullptr) {
            fresh.write("/var/log/quorvane/qvlog", c.content);
            // Set after the write, which would otherwise leave the current time as the
            // modification time.
            const timespec times[2] = {{stamp + c.age, 0}, {stamp + c.age, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, qvlog.c_str(), times, 0), 0);
        }
        // The check is called directly and then through the collector, which must raise the flag
        // and store the same code as its only argument.
        EXPECT_EQ(text(check_quorvane_log()), text(c.code));
        unique_flags flags = collect(retrieve_quorvane);
        EXPECT_EQ(flags->quorvane_log_red_flag, c.code != nullptr);
        EXPECT_EQ(texts(flags->quorvane_log_args), c.code != nullptr ? Texts{c.code} : Texts{});
    }
    // The last case's tree is gone here and the fixture's root never had /var/log/quorvane, so the
    // missing directory is reported rather than a missing file.
    EXPECT_EQ(text(check_quorvane_log()),
              "health_checker_red_flags_quorvane_log_directory_exist_error");
}

TEST_F(Product, CageFsExclusion) {
    struct Case {
        const char *name;
        std::map<std::string, std::string> files;  // below /etc/cagefs/exclude
        bool directory;
        bool flag;
    };
    // A missing directory means there is nothing to exclude from, so no flag; an existing but
    // empty one does raise it. Blanks around the name are ignored, but quorvane2 and the commented
    // line are no match.
    const Case cases[] = {
        {"no CageFS", {}, false, false},
        {"listed", {{"mailman", "mailman\n"}, {"quorvane", "  quorvane \n"}}, true, false},
        {"not listed", {{"mailman", "mailman\nquorvane2\n# quorvane\n"}}, true, true},
        {"empty directory", {}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot fresh;
        if (c.directory) fresh.mkdirs("/etc/cagefs/exclude");
        for (const auto &[file, content] : c.files) fresh.write("/etc/cagefs/exclude/" + file, content);
        EXPECT_EQ(collect(retrieve_quorvane)->quorvane_cagefs_excluded_red_flag, c.flag);
    }
}

TEST_F(Product, UnresponsiveBlockLists) {
    // Blank lines and any text after the name, behind a space or a tab, must not become part of a
    // list name.
    root.write("/etc/quorvane/rbl.available",
               "good.example.test Good list\n\ndead.example.test\nall.example.test\tlists all\n"
               "   \nlate.example.test\n");
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        dns.add("2.0.0.127.good.example.test", DnsRecord::a("127.0.0.2"));
        dns.add("2.0.0.127.all.example.test", DnsRecord::a("127.0.0.2"));
        dns.add("1.0.0.127.all.example.test", DnsRecord::a("127.0.0.2"));
        dns.add("2.0.0.127.late.example.test", DnsRecord::a("127.0.0.2"));
        dns.fail("1.0.0.127.late.example.test", ns_r_servfail);
        EXPECT_TRUE(__is_rbl_responsive("good.example.test"));
        unique_flags flags = collect(retrieve_quorvane);
        // Newest first, the reverse of the order in rbl.available.
        EXPECT_EQ(texts(flags->quorvane_unresponsive_rbls_list),
                  (Texts{"late.example.test", "all.example.test", "dead.example.test"}));
    });
    // No list of available block lists: nothing to ask.
    remove(root.path("/etc/quorvane/rbl.available").c_str());
    EXPECT_EQ(collect(retrieve_quorvane)->quorvane_unresponsive_rbls_list, nullptr);
}

TEST(Collectors, NetworkErrorCounters) {
    TempRoot root;
    // Builds one interface the way sysfs lays it out: the data below devices, and a link to it in
    // /sys/class/net. Passing false only makes sense with no counters, because writing one creates
    // its directory anyway.
    const auto device = [&](const std::string &name, const std::map<std::string, std::string> &counters,
                            bool statistics = true) {
        const std::string dir = root.mkdirs("/sys/devices/virtual/net/" + name);
        if (statistics) root.mkdirs("/sys/devices/virtual/net/" + name + "/statistics");
        for (const auto &[counter, value] : counters) {
            root.write("/sys/devices/virtual/net/" + name + "/statistics/" + counter, value);
        }
        root.mkdirs("/sys/class/net");
        // The target is relative to /sys/class/net, where ../../ is /sys, so the link stays inside
        // the temporary root. An absolute target would lead to the real /sys.
        ASSERT_EQ(symlink(("../../devices/virtual/net/" + name).c_str(),
                          root.path("/sys/class/net/" + name).c_str()),
                  0);
    };
    // Only rx_errors and rx_crc_errors may be reported: tx_errors is zero and rx_packets is no
    // error counter. The blanks around 12 must be trimmed.
    device("eth0", {{"rx_errors", "3\n"}, {"tx_errors", "0\n"}, {"rx_packets", "100\n"},
                    {"rx_crc_errors", " 12 \n"}});
    device("lo", {{"rx_errors", "0\n"}, {"tx_errors", "0\n"}});
    device("eth1", {}, false);
    // Neither value is a plain number, so the interface must be missing from the result rather
    // than show a 5 cut from the text.
    device("eth2", {{"rx_errors", "5; reboot\n"}, {"tx_errors", "-1\n"}});
    device("eth3", {{"tx_errors", "7\n"}});
    // A counter that is a FIFO must not hang the check.
    ASSERT_EQ(mkfifo(root.path("/sys/devices/virtual/net/eth3/statistics/rx_fifo_errors").c_str(),
                     0644),
              0);
    // A plain file between the interface links, which must not be taken for an interface.
    root.write("/sys/class/net/bonding_masters", "eth9\n");

    unique_flags flags = collect(retrieve_network_errors);
    // Maps make the comparison independent of the order in which interfaces and counters were
    // read.
    std::map<std::string, std::map<std::string, std::string>> found;
    for (const hf_list *entry = flags->network_errors_list; entry != nullptr; entry = entry->next) {
        const auto *record = static_cast<const network_errors *>(entry->data);
        // This creates the entry even when the record has no counters, so an interface reported
        // without errors would show up as a difference.
        auto &counters = found[record->interface];
        for (const hash_pair_t *pair = record->counters->first; pair != nullptr; pair = pair->next) {
            counters[pair->key] = static_cast<const char *>(pair->value);
        }
    }
    const std::map<std::string, std::map<std::string, std::string>> expected = {
        {"eth0", {{"rx_errors", "3"}, {"rx_crc_errors", "12"}}},
        {"eth3", {{"tx_errors", "7"}}},
    };
    EXPECT_EQ(found, expected);

    // No /sys/class/net at all: nothing, quietly.
    TempRoot empty;
    EXPECT_EQ(collect(retrieve_network_errors)->network_errors_list, nullptr);
}

TEST(Collectors, OutboundAddressAndItsName) {
    TempRoot root;
    QV_RUN_WITH_DNS([&root](DnsServer &dns) {
        struct Case {
            const char *name;
            bool dig;
            std::vector<DnsRecord> answer;  // of the what-is-my-address name
            bool ptr;
            const char *ipv6_disable;
            const char *ip;
            const char *name_found;
            bool no_ptr_flag;
            bool ipv6_flag;
        };
        // The missing-name flag needs an address: where none is found, because of an alias, a
        // missing dig or no answer, it stays off. The IPv6 flag is raised only when the disable
        // file exists and says 0; with 1 or no file it is off.
        const Case cases[] = {
            {"address with a name", true, {DnsRecord::a("203.0.113.7")}, true, "0\n",
             "203.0.113.7", "mail.example.net", false, true},
            {"address without a name", true, {DnsRecord::a("203.0.113.7")}, false, "0\n",
             "203.0.113.7", nullptr, true, true},
            {"IPv6 switched off", true, {DnsRecord::a("203.0.113.7")}, false, "1\n",
             "203.0.113.7", nullptr, true, false},
            {"an alias instead of an address", true, {DnsRecord::cname("evil.example.test")}, true,
             "0\n", nullptr, nullptr, false, true},
            {"no dig", false, {DnsRecord::a("203.0.113.7")}, true, "0\n", nullptr, nullptr, false,
             true},
            {"no IPv6 module", true, {}, true, nullptr, nullptr, nullptr, false, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // The server is shared by the cases, so old answers go first. That also drops the
            // resolver's own address, which is why it is added again for each case.
            dns.clear();
            dns.add(QV_MYIP_RESOLVER, DnsRecord::a("127.0.0.1"));
            for (const DnsRecord &record : c.answer) dns.add(QV_MYIP_NAME, record);
            if (c.ptr) dns.add("7.113.0.203.in-addr.arpa", DnsRecord::ptr("Mail.Example.Net"));
            // The root is shared as well: a link left here would make the "no dig" case find the
            // program, and would make link_program fail.
            remove(root.path("/usr/bin/dig").c_str());
            if (c.dig) link_program(root, "dig");
            remove(root.path("/sys/module/ipv6/parameters/disable").c_str());
            if (c.ipv6_disable != nullptr) {
                root.write("/sys/module/ipv6/parameters/disable", c.ipv6_disable);
            }
            unique_flags flags = collect(retrieve_outbound_ip);
            EXPECT_EQ(text(flags->outbound_ip), text(c.ip));
            EXPECT_EQ(text(flags->outbound_ptr), text(c.name_found));
            EXPECT_EQ(flags->outbound_ip_no_ptr_red_flag, c.no_ptr_flag);
            EXPECT_EQ(flags->ipv6_stack_red_flag, c.ipv6_flag);
        }
    });
}

TEST(Collectors, NameServers) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        // 8.8.8.8 is a public resolver: give the private network that address and a server.
        const char *const ip[] = {"/usr/sbin/ip", "addr", "add", "8.8.8.8/32", "dev", "lo", nullptr};
        int status = -1;
        // The result says whether the program could be run, and status holds its exit code; both
        // must be good before an address can be relied on.
        ASSERT_TRUE(execute_program_ex(ip[0], const_cast<char *const *>(ip), nullptr, nullptr, 0,
                                       &status));
        ASSERT_EQ(status, 0);
        // Must come after the address is added, since a server cannot bind to an address the
        // network does not have. It keeps its answer while the other server is cleared for each
        // case.
        DnsServer google(53, "8.8.8.8");
        google.add(QV_RESOLVER_PROBE_NAME, DnsRecord::a("198.41.0.4"));
        struct Case {
            const char *name;
            const char *servers;
            bool local_answers;
            bool number_flag;
            Texts free_list;
            Texts silent;
        };
        const Case cases[] = {
            {"one local server", "nameserver 127.0.0.1\n", true, true, {}, {}},
            {"one local server that fails", "nameserver 127.0.0.1\n", false, true, {},
             {"127.0.0.1"}},
            {"one public server", "nameserver 8.8.8.8\n", true, true, {"8.8.8.8"}, {}},
            {"three servers",
             "nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 1.1.1.1\n", true, false,
             {"1.1.1.1"}, {"1.1.1.1", "127.0.0.2"}},
            {"IPv6 server", "nameserver ::1\nnameserver 8.8.8.8\n", true, false, {"8.8.8.8"},
             {"::1"}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // One attempt of one second keeps the wait for the silent servers short.
            use_resolv_conf(std::string(c.servers) + "options timeout:1 attempts:1\n");
            dns.clear();
            if (c.local_answers) dns.add(QV_RESOLVER_PROBE_NAME, DnsRecord::a("198.41.0.4"));
            unique_flags flags = collect(retrieve_resolvers);
            EXPECT_EQ(flags->resolver_number_red_flag, c.number_flag);
            EXPECT_EQ(texts(flags->free_resolvers_list), c.free_list);
            EXPECT_EQ(texts(flags->resolver_not_responding_list), c.silent);
        }
        // The process's resolver still asks the configured servers afterwards.
        dns.add("after.example.test", DnsRecord::a("192.0.2.9"));
        use_resolv_conf("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
        unique_flags flags = collect(retrieve_resolvers);
        EXPECT_EQ(lookup_dns("after.example.test"), 1);
    });
}

TEST(Collectors, Pop3Listener) {
    TempRoot root;
    QV_RUN_WITH_DNS([&root](DnsServer &) {
        const auto listen_on = [](uint16_t port) {
            hf_unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile
            // in a lambda that returns the socket.
            EXPECT_EQ(bind(sock.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            EXPECT_EQ(listen(sock.get(), 1), 0);
            return sock;
        };
        // No netstat: no check.
        hf_unique_fd pop3 = listen_on(110);
        // The listener is already there, so the missing program alone keeps the flag off.
        EXPECT_FALSE(collect(retrieve_pop3_enabled)->pop3_enabled_red_flag);
        link_program(root, "netstat");
        EXPECT_TRUE(collect(retrieve_pop3_enabled)->pop3_enabled_red_flag);
        // Closes the listener on port 110, so that only the next one is left to be found.
        pop3.reset();
        // 1100 begins with 110, so a search for the bare digits would wrongly report POP3.
        hf_unique_fd other = listen_on(1100);
        EXPECT_FALSE(collect(retrieve_pop3_enabled)->pop3_enabled_red_flag);
    });
}

TEST(Collectors, HostName) {
    QV_RUN_WITH_DNS([](DnsServer &) {
        struct Case {
            const char *name;
            bool flag;
        };
        // The names fail for different reasons: no domain part, an underscore, and an address in
        // place of a name.
        const Case cases[] = {
            {"mail.example.com", false},
            {"qvtest", true},
            {"bad_name.example.com", true},
            {"192.0.2.1", true},
        };
        for (const Case &c : cases) {
            // This changes the name for the whole UTS namespace, so it must stay inside the
            // sandbox.
            ASSERT_EQ(sethostname(c.name, strlen(c.name)), 0);
            unique_flags flags = collect(retrieve_hostname_fqdn);
            // The name is recorded whether or not it raises the flag.
            EXPECT_EQ(text(flags->hostname), c.name);
            EXPECT_EQ(flags->hostname_fqdn_red_flag, c.flag) << c.name;
        }
    });
}

}  // namespace
