/*
 * Checks how a log search command line turns into an options structure or a rejection. Most of it
 * is driven by a table: the arguments of a row go through the loader while the log is captured,
 * and both the logged errors and the returned pointer are compared with the row. An accepted line
 * yields a structure and logs no error, while a rejected one yields null and leaves its reasons in
 * the log. The remaining tests read the stored fields and call the value checks directly. A
 * capture has to exist before the call whose messages it collects.
 */
#include "tools/quorvane-logsearch/quorvane-search-options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/tools/quorvane-logsearch/logsearch_test_util.h"
#include "tools/quorvane-logsearch/quorvane-log-pack.h"
#include "tools/quorvane-logsearch/quorvane-search-funcs.h"

namespace {

using qvtest::LogCapture;
using qvlogsearch_test::kZone;
using qvlogsearch_test::options_ptr;
using qvlogsearch_test::ZoneScope;

// Callers pass the options alone, without a program name. A rejected command line gives null, so a
// test must check the pointer before it reads a field.
options_ptr load(std::vector<std::string> args) {
    return qvlogsearch_test::load_options(std::move(args));
}

// The two constants differ in letter case alone, and rows with either one are accepted, so hex
// digits may be in both cases.
constexpr const char *kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char *kUpperUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// These texts are matched whole, so a changed word or full stop in the tool's message fails the
// rows that use it.
const std::string kSenderForm =
    "Sender argument must be an email in the form u@d, but may contain '*' wild cards";
const std::string kIpForm =
    "IP Address argument must be a valid IPv4 or IPv6 address, but may contain '*' wild cards";
const std::string kWildcards =
    "When using wildcards for searching, you may not have consecutive '*' characters in a row.";
const std::string kSessionOnly =
    "If searching by session UUID, you may not specify other search filters";
const std::string kStartForm = "Start Date must be in format YYYY-mm-dd";

// The errors vector carries the verdict as well as the texts: when it is empty the loader must
// return options, otherwise it must return null.
struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> errors;  // none: the command line is accepted
    int search_mode;                  // checked when accepted and not -1
};

const OptionCase kCases[] = {
    {"nothing at all", {}, {}, 0},
    {"session uuid in upper case", {"-S", kUpperUuid}, {}, 0},
    {"session uuid with another filter", {"-S", kUuid, "-f", "a@example.com"}, {kSessionOnly}, -1},
    {"session uuid with a date", {"-S", kUuid, "-s", "2024-03-10"}, {kSessionOnly}, -1},
    {"session uuid with -x, a limit and -m", {"-S", kUuid, "-x", "-l", "5", "-m"}, {}, 0},
    {"session and transaction uuid", {"-S", kUuid, "-T", kUuid}, {kSessionOnly}, -1},
    {"transaction uuid with a result filter",
     {"-T", kUuid, "-A"},
     {"If searching by Transaction UUID, you may not specify other search filters"},
     -1},
    {"malformed session uuid",
     {"-S", "0f8fad5b-d9cb-469f-a165"},
     {"Session UUID must be in valid UUID format"},
     -1},
    {"empty sender",
     {"-f", ""},
     {"If searching by From, you may not specify an empty value. To search for bounce messages, "
      "use flag -E",
      kSenderForm},
     -1},
    {"empty sender after a valid one",
     {"-f", "a@example.com", "-f", ""},
     {"If searching by From, you may not specify an empty value. To search for bounce messages, "
      "use flag -E"},
     -1},
    {"blank start date",
     {"-s", "   "},
     {"If searching by Start Date, you may not specify an empty value. Must be in form YYYY-mm-dd",
      kStartForm},
     -1},
    {"empty HELO", {"-h", ""}, {"If searching by HELO, you may not specify an empty value."}, -1},
    {"empty directory",
     {"-D", ""},
     {"If searching by Search Directory, you may not specify an empty value."},
     -1},
    {"HELO with two stars", {"-h", "mail**"}, {kWildcards}, -1},
    {"HELO with stars apart", {"-h", "mail*.example.*"}, {}, 0},
    {"subject with two stars", {"-x", "-u", "a**b"}, {kWildcards}, -1},
    {"From header with two stars", {"-x", "-F", "a**b"}, {kWildcards}, -1},
    {"wildcard error stops reading", {"-h", "a**", "-s", "bad"}, {kWildcards}, -1},
    {"sender of wildcards", {"-f", "*@*"}, {}, 0},
    {"sender with a wildcard domain", {"-f", "info@*"}, {}, 0},
    {"sender without @", {"-f", "*"}, {kSenderForm}, -1},
    {"recipient without @",
     {"-r", "bob"},
     {"Recipient argument must be an email in the form u@d, but may contain '*' wild cards"},
     -1},
    {"impossible day", {"-s", "2024-02-30"}, {kStartForm}, -1},
    {"short month", {"-s", "2024-3-1"}, {kStartForm}, -1},
    {"impossible month", {"-e", "2024-13-01"}, {"End Date must be in format YYYY-mm-dd"}, -1},
    {"every marked error in one run",
     {"-S", "nope", "-s", "2024-02-30", "-b", "x"},
     {"Session UUID must be in valid UUID format", kStartForm,
      "If searching by timestamp, the value must be a valid integer"},
     -1},
    {"dates in the wrong order",
     {"-s", "2024-03-11", "-e", "2024-03-10"},
     {"End date may not be earlier than start date"},
     -1},
    {"the same day twice", {"-s", "2024-03-10", "-e", "2024-03-10"}, {}, 0},
    {"-m twice", {"-m", "-m"}, {"You may only specify ONE of -m or -M"}, -1},
    {"-m and -M", {"-m", "-M"}, {"You may only specify ONE of -m or -M"}, -1},
    {"three-letter country",
     {"-c", "usa"},
     {"Country argument must be a 2 letter country code"},
     -1},
    {"two-letter country", {"-c", "US"}, {}, 0},
    {"port not a number", {"-p", "smtp"}, {"Port must be an integer value"}, -1},
    {"port", {"-p", "25"}, {}, 0},
    {"subject reads the data log", {"-u", "Invoice", "-x"}, {}, 1},
    {"subject with a result filter", {"-u", "Invoice", "-x", "-A"}, {}, 1},
    {"From header reads the data log", {"-F", "*@example.com", "-x"}, {}, 1},
    {"subject with a recipient", {"-u", "Invoice", "-x", "-r", "b@example.org"}, {}, 0},
    {"subject with -m", {"-u", "Invoice", "-x", "-m"}, {}, 0},
    {"subject without -x",
     {"-u", "Invoice"},
     {"If searching by subject or from header, you must specify extended results mode (-x)"},
     -1},
    {"negative limit",
     {"-l", "-5", "-s", "bad"},
     {"-l limit argument must be an unsigned integer value only"},
     -1},
    {"negative begin", {"-b", "-5"}, {}, 0},
    {"offset not a number",
     {"-o", "+5"},
     {"If searching by offset, the value must be a valid signed integer"},
     -1},
    {"sender and bounce",
     {"-f", "a@example.com", "-E"},
     {"If searching by sender, you may not also filter by bounce message"},
     -1},
    {"IP with a wildcard", {"-i", "10.0.*"}, {}, 0},
    {"IPv6 with a wildcard", {"-i", "2001:db8::*"}, {}, 0},
    {"IP starting with a dot", {"-i", ".10.0.1"}, {kIpForm}, -1},
    {"IP of a lone star", {"-i", "*"}, {kIpForm}, -1},
    {"IP with two dots", {"-i", "1..2"}, {kIpForm}, -1},
    {"IP with two stars", {"-i", "1.2.**"}, {kIpForm}, -1},
    {"IP with a prefix length", {"-i", "1.2.3.4/24"}, {kIpForm}, -1},
    {"unknown option", {"-q"}, {"invalid option ?"}, -1},
    {"option without its argument", {"-f"}, {"invalid option ?"}, -1},
};

TEST(SearchOptions, CommandLines) {
    // The zone is set once around the whole table, so rows with dates do not depend on the setting
    // of the machine.
    ZoneScope zone(kZone);
    for (const OptionCase &c : kCases) {
        // A new capture for each row keeps the messages of one command line out of the comparison
        // for the next.
        LogCapture log(false);
        options_ptr options = load(c.args);
        // Comparing whole vectors checks number, order and text of the errors together, so an
        // additional message fails the row too.
        EXPECT_EQ(log.messages(3), c.errors) << c.name;
        EXPECT_EQ(options != nullptr, c.errors.empty()) << c.name;
        // The null test must come first, since rejected rows have no structure to read. Mode 1 is
        // expected when a subject or From header is given with -x; adding a recipient or -m to the
        // subject brings it back to 0, while a result filter such as -A leaves it at 1.
        if (options != nullptr && c.search_mode >= 0) {
            EXPECT_EQ(options->search_mode, c.search_mode) << c.name;
        }
    }
}

// Reading reports under the loader's name, the combination checks under their own.
TEST(SearchOptions, MessagesNameTheirFunction) {
    // One capture spans both calls, so the first line belongs to the unknown option and the second
    // to the clash of -m and -M.
    LogCapture log(false);
    EXPECT_EQ(load({"-q"}), nullptr);
    EXPECT_EQ(load({"-m", "-M"}), nullptr);
    // Unlike the bare texts compared in the table, these lines also carry the level and the
    // function name.
    const std::vector<std::string> lines = log.at(3);
    // This has to be an ASSERT, because the checks below index the vector and would read past its
    // end if a line were absent.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" ERROR qvls_load_options(): invalid option ?"), std::string::npos);
    EXPECT_NE(lines[1].find(" ERROR valid_options(): You may only specify ONE"), std::string::npos);
}

TEST(SearchOptions, StoredValues) {
    ZoneScope zone(kZone);
    LogCapture log(false);

    // One date alone searches that day: the other date is copied.
    for (const char *option : {"-s", "-e"}) {
        // The loop gives the date through -s and then through -e, and the results must be
        // identical whichever one was used.
        options_ptr o = load({option, "2024-03-10"});
        ASSERT_NE(o, nullptr);
        EXPECT_STREQ(o->start_date, "2024-03-10");
        EXPECT_STREQ(o->end_date, "2024-03-10");
        EXPECT_EQ(o->begin, datestring_to_time("2024-03-10"));
        // The end time is not moved to the close of the day: it equals begin, so code that reads
        // these fields has to widen a single day itself.
        EXPECT_EQ(o->end, o->begin);
    }

    // One long command line covers several rules: blanks around the HELO value are trimmed, and of
    // two -D options the later one wins.
    options_ptr o = load({"-h", "  mx.example  ", "-R", "-A", "-H", "-l", "4294967297", "-b",
                          "-5", "-z", "4294967301", "-o", "3600", "-M", "-x", "-D", "/srv/logs",
                          "-D", "/srv/other"});
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->helo, "mx.example");
    EXPECT_STREQ(o->dir, "/srv/other");
    std::vector<intptr_t> kinds;
    // The kind is stored in the data pointer itself as a number, so it is cast back and must not
    // be dereferenced. The vector comparison also fixes the order of the entries.
    for (hf_list *e = o->types; e != nullptr; e = e->next) {
        kinds.push_back(reinterpret_cast<intptr_t>(e->data));
    }
    EXPECT_EQ(kinds, (std::vector<intptr_t>{SEARCH_KIND_RATELIMIT, SEARCH_KIND_SPAM,
                                            SEARCH_KIND_HAM}));
    EXPECT_EQ(o->limit, 1u);  // cut to 32 bits
    EXPECT_EQ(o->begin, -5);
    // The given 4294967301 is 2^32 + 5, and its low 32 bits are 5. The offset of 3600 is kept in
    // its own field and is not added to begin or end.
    EXPECT_EQ(o->end, 5);
    EXPECT_EQ(o->offset, 3600);
    EXPECT_EQ(o->mua, 2);
    EXPECT_EQ(o->extended, 1);
    // A filter that was not given stays null and does not become an empty string.
    EXPECT_EQ(o->sender, nullptr);
}

// A text is put to all three checks, so a row also shows which of them must refuse it.
struct ValueCase {
    const char *text;
    bool datestring;
    bool unsigned_number;
    bool signed_number;
};

// The date check holds in summer and in winter alike.
TEST(SearchFuncs, ValueChecks) {
    // The date form needs full width and a real day: 2024 is a leap year and has a 29 February,
    // 2023 does not, and a trailing space is refused. For numbers a leading minus passes the
    // signed check only, a plus passes neither, and leading zeros are allowed.
    const ValueCase cases[] = {
        {"2024-01-15", true, false, false},  {"2024-07-15", true, false, false},
        {"2024-03-31", true, false, false},  {"2024-10-27", true, false, false},
        {"2024-02-29", true, false, false},  {"2023-02-29", false, false, false},
        {"2024-00-10", false, false, false}, {"2024-1-15", false, false, false},
        {"2024-01-15 ", false, false, false}, {"", false, false, false},
        {"42", false, true, true},           {"-42", false, false, true},
        {"+42", false, false, false},        {"4 2", false, false, false},
        {"--4", false, false, false},        {"007", false, true, true},
    };
    // The expected values are the same for both zones, so a date check that went wrong around a
    // clock change in one of them would show up here.
    for (const char *zone : {kZone, "UTC"}) {
        ZoneScope scope(zone);
        for (const ValueCase &c : cases) {
            EXPECT_EQ(is_datestring(c.text), c.datestring) << zone << " " << c.text;
            EXPECT_EQ(is_unsigned(c.text), c.unsigned_number) << c.text;
            EXPECT_EQ(is_signed(c.text), c.signed_number) << c.text;
        }
    }
    // Null must give a plain false in all three checks, as the empty string does in the table.
    EXPECT_FALSE(is_datestring(nullptr));
    EXPECT_FALSE(is_unsigned(nullptr));
    EXPECT_FALSE(is_signed(nullptr));
}

TEST(SearchOptions, ValueHelpers) {
    LogCapture log(false);
    // Null passes the wildcard check but fails the email check below, so the two treat an absent
    // value differently.
    EXPECT_TRUE(valid_wildcards(nullptr));
    EXPECT_TRUE(valid_wildcards("a*b*c"));
    EXPECT_FALSE(valid_wildcards("a**"));
    EXPECT_TRUE(valid_uuid(kUpperUuid));
    EXPECT_FALSE(valid_uuid(""));
    // One digit too many is refused, and so is the next text, which has the right length but ends
    // in "g", not a hex digit.
    EXPECT_FALSE(valid_uuid("0f8fad5b-d9cb-469f-a165-70867728950e0"));
    EXPECT_FALSE(valid_uuid("0f8fad5b-d9cb-469f-a165-70867728950g"));
    // A star may stand for either side of the address, but the @ itself has to be there, which is
    // why a lone star fails.
    EXPECT_TRUE(valid_email("*@example.com"));
    EXPECT_TRUE(valid_email("bob@*"));
    EXPECT_FALSE(valid_email("*"));
    EXPECT_FALSE(valid_email(nullptr));
}

}  // namespace
