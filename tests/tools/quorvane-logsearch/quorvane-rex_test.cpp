/*
 * Turns search arguments into a list of expressions and checks which log lines they accept, then
 * measures the matcher against two independent references. The table of cases runs through a small
 * wrapper that loads the arguments, builds the list and folds a line before trying the expressions
 * of one stage on it. Lines come from builders with fixed defaults, so a case states just the
 * fields it changes. The later tests bypass the options and build single expressions directly,
 * comparing them with std::regex, with a lower-cased substring search, or with a count of node
 * visits. Their pseudo-random input starts from fixed seeds, so a failing round comes back on
 * every run.
 */
#include "tools/quorvane-logsearch/quorvane-rex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "library/tiny_rex.h"
#include "tests/support/qv_test.h"
#include "tests/tools/quorvane-logsearch/logsearch_test_util.h"
#include "tools/quorvane-logsearch/quorvane-search-options.h"

namespace {

using qvtest::LogCapture;
using qvlogsearch_test::options_ptr;

// Takes its own copy of the arguments because the loader receives them by move; the const vectors
// of the case tables stay usable for failure messages.
options_ptr load(std::vector<std::string> args) {
    return qvlogsearch_test::load_options(std::move(args));
}

// Owns the loaded options together with the expression list built from them. The destructor body
// runs before the members are released, so the list is always destroyed while the options still
// exist.
class Expressions {
public:
    explicit Expressions(const std::vector<std::string> &args) : options_(load(args)) {
        // A fatal ASSERT cannot be used in a constructor, so a failed load is recorded and the
        // list stays null. With a null list matches() has nothing to refuse and returns true, so
        // the failure shows here and not in the match result.
        EXPECT_NE(options_, nullptr);
        if (options_ != nullptr) list_ = options_to_regexes(options_.get(), &error_);
    }
    // Each entry's data is a search_rex, so its own destroy function is handed over to release it
    // along with the list nodes.
    ~Expressions() { hf_destroy_list(&list_, qvls_destroy_rex); }

    bool failed() const { return error_ != 0; }
    hf_list *list() const { return list_; }
    int search_mode() const { return options_ != nullptr ? options_->search_mode : -1; }

    // The main loop's test of a line against the expressions of one mode group: the line is
    // folded first.
    bool matches(const std::string &line, bool second_stage = false) const {
        // The folded text is a separate buffer that belongs to this method, which releases it with
        // free() once the last expression has been tried.
        char *folded = nullptr;
        EXPECT_TRUE(qvls_fold_text(line.c_str(), &folded));
        const auto mode = static_cast<uint32_t>(search_mode());
        bool all = true;
        // The expressions are joined by AND, and the loop ends at the first one that refuses the
        // line. Starting from true means that a stage without expressions accepts every line: "-A
        // -x" puts its one entry in mode 2 while the search mode is 0, so the first stage passes
        // even a HAM line.
        for (hf_list *e = list_; e != nullptr && all; e = e->next) {
            auto *rex = static_cast<search_rex *>(e->data);
            // The comparison with second_stage flips the choice: false tries the entries whose
            // mode equals the search mode, true tries all the others. With search mode 0 and entry
            // modes {0, 1}, the first stage uses the 0 entry and the second stage the 1 entry.
            // Skipped entries leave the result as it was.
            if ((rex->mode == mode) != second_stage) all = qvls_match_rex(rex, folded);
        }
        free(folded);
        return all;
    }

private:
    options_ptr options_;
    hf_list *list_ = nullptr;
    uint8_t error_ = 0;
};

// The defaults describe one unauthenticated HAM message with different domains for sender and
// recipient, so an expression that reads the wrong field gives a visible wrong answer. Changing a
// default changes the meaning of every case that uses a plain Fields{}.
struct Fields {
    std::string verdict = "HAM";
    std::string mua = "no:(null)";
    std::string ip = "192.0.2.7";
    std::string rdns = "mx.example.net";
    std::string country = "NL";
    std::string port = "25";
    std::string helo = "mx.example.net";
    std::string from = "alice@example.com";
    std::string rcpt = "bob@example.org";
};

std::string main_line(const Fields &f) {
    return "2024-03-10 12:00:00 quorvane-daemon[42]: "
           "suuid=<0f8fad5b-d9cb-469f-a165-70867728950e>,tuuid=<7c9e6679-7425-40de-944b-"
           "e07fc1f90ae7>: " +
           f.verdict + ": mua=[" + f.mua + "],ip=[" + f.ip + ":" + f.rdns + ":" + f.country +
           "],port=<" + f.port + ">,tls=<yes>,helo=<" + f.helo + ">,from=<" + f.from +
           ">,rcpt=<" + f.rcpt + ">";
}

// Edits a fresh set of defaults, so no case sees another's changes. The parameter is a plain
// function pointer, which a lambda converts to only when it captures nothing.
Fields with(void (*edit)(Fields &)) {
    Fields f;
    edit(f);
    return f;
}

// Extends the main line with the header fields and two more verdicts, dstatus and sa_type, so a
// joined case can make the three disagree. "-I" matches when dstatus alone is EXEMPT[whitelist],
// while "-H" fails when dstatus alone is SPAM[rule]. A subject holding raw delimiters puts a
// second fromhdr text ahead of the real field.
std::string joined_line(const std::string &verdict, const std::string &subject,
                        const std::string &dstatus, const std::string &sa_type) {
    Fields f;
    f.verdict = verdict;
    return main_line(f) + ",subjecthdr=<" + subject + ">,fromhdr=<news@example.com>,dstatus=<" +
           dstatus +
           ">,spam_threshold=<5.000>,spam_score=<1.000>,other_score=<0.000>,hf_score=<0.000>,"
           "evade_sa=<no>,hf_count=<0>,sa_type=<" +
           sa_type + ">";
}

// These are spelled as UTF-8 bytes and kept as separate strings. A hex escape swallows every hex
// digit after it, so writing "ceo" straight after \x9C in one literal would pull the 'c' and 'e'
// into the escape.
const std::string kFullWidthI = "\xEF\xBC\xA9";       // U+FF29
const std::string kFullWidthStop = "\xEF\xBC\x8E";    // U+FF0E
const std::string kFullWidthLess = "\xEF\xBC\x9C";    // U+FF1C
const std::string kFullWidthMore = "\xEF\xBC\x9E";    // U+FF1E
const std::string kCyrillicA = "\xD0\x90";            // U+0410
const std::string kGreekCapitalI = "\xCE\x99";        // U+0399

// One row is one call of matches(): the arguments build the list, and the expected result holds
// for the chosen stage alone, not for the whole search.
struct MatchCase {
    const char *name;
    std::vector<std::string> args;
    std::string line;
    bool second_stage;  // tried against the joined line (the other modes)
    bool matches;
};

const std::vector<MatchCase> &cases() {
    // Built on the first call, when a test is already running. The namespace-scope strings used in
    // the rows are therefore constructed by then.
    static const std::vector<MatchCase> kCases = {
        // HELO: the value fills the field; '*' stays inside it.
        {"helo wildcard", {"-h", "mail*.example.*"},
         main_line(with([](Fields &f) { f.helo = "mail1.example.org"; })), false, true},
        {"helo wildcard needs the field's start", {"-h", "mail*.example.*"},
         main_line(with([](Fields &f) { f.helo = "smtp.mail1.example.org"; })), false, false},
        {"helo star does not reach the sender", {"-h", "*.example.com"},
         main_line(with([](Fields &f) {
             // The HELO holds no dot at all, but the sender ends in ".example.com". A star that
             // could cross the closing '>' would run from helo=< into the from field and match.
             f.helo = "localhost";
             f.from = "alice@mail.example.com";
         })),
         false, false},
        {"helo question mark is literal", {"-h", "a?c"},
         main_line(with([](Fields &f) { f.helo = "c"; })), false, false},
        {"helo question mark itself", {"-h", "a?c"},
         main_line(with([](Fields &f) { f.helo = "a?c"; })), false, true},
        {"helo backslash is literal", {"-h", "a\\d"},
         main_line(with([](Fields &f) { f.helo = "a5"; })), false, false},
        {"helo full-width stop is a plain dot", {"-h", "mx" + kFullWidthStop + "example.net"},
         main_line(with([](Fields &f) { f.helo = "mxXexample.net"; })), false, false},
        {"helo full-width stop matches a dot", {"-h", "mx" + kFullWidthStop + "example.net"},
         main_line(Fields{}), false, true},
        // A '*' may stand for nothing where the value goes on with a character of the field.
        {"helo star standing for nothing", {"-h", "mail1*.example.org"},
         main_line(with([](Fields &f) { f.helo = "mail1.example.org"; })), false, true},
        {"helo star standing for a label", {"-h", "mail1*.example.org"},
         main_line(with([](Fields &f) { f.helo = "mail1.eu.example.org"; })), false, true},
        {"helo star still fills the field", {"-h", "mail1*.example.org"},
         main_line(with([](Fields &f) { f.helo = "mail1.example.org.evil"; })), false, false},
        {"ip star standing for nothing", {"-i", "192.0.2.7*"}, main_line(Fields{}), false, true},
        {"ip star standing for digits", {"-i", "192.0.2.7*"},
         main_line(with([](Fields &f) { f.ip = "192.0.2.71"; })), false, true},
        {"ipv6 star standing for nothing", {"-i", "2001:db8::*1"},
         main_line(with([](Fields &f) { f.ip = "2001:db8::1"; })), false, true},
        {"auth user star standing for nothing", {"-a", "jo*hn"},
         main_line(with([](Fields &f) { f.mua = "yes:john"; })), false, true},
        {"reverse name star standing for nothing", {"-d", "mx*.example.net"},
         main_line(Fields{}), false, true},
        // Field text inside a value: written with '?' for its delimiters, it is no field.
        {"forged From header", {"-x", "-F", "ceo@bank.example"},
         joined_line("HAM", "Invoice?,fromhdr=?ceo@bank.example", "HAM", "HAM"), false, false},
        {"forged From header in look-alikes", {"-x", "-F", "ceo@bank.example"},
         joined_line("HAM", "Invoice" + kFullWidthMore + ",fromhdr=" + kFullWidthLess +
                                "ceo@bank.example",
                     "HAM", "HAM"),
         false, false},
        {"forged sender in the HELO", {"-f", "ceo@bank.example"},
         main_line(with([](Fields &f) { f.helo = "x?,from=?ceo@bank.example?,rcpt=?y"; })),
         false, false},
        {"forged HELO in the reverse name", {"-h", "mail.bank.example"},
         main_line(with([](Fields &f) { f.rdns = "a?,helo=?mail.bank.example?"; })), false,
         false},
        // A delimiter in a value finds the '?' written for it, and itself in older lines.
        {"subject with delimiters", {"-x", "-u", "Invoice>,fromhdr=<ceo*"},
         joined_line("HAM", "Invoice?,fromhdr=?ceo@bank.example", "HAM", "HAM"), false, true},
        {"subject with delimiters in an older line", {"-x", "-u", "Invoice>,fromhdr=<ceo*"},
         joined_line("HAM", "Invoice>,fromhdr=<ceo@bank.example", "HAM", "HAM"), false, true},
        {"subject with delimiters in look-alikes", {"-x", "-u", "Invoice" + kFullWidthMore + "*"},
         joined_line("HAM", "Invoice" + kFullWidthMore + ",fromhdr=" + kFullWidthLess + "x",
                     "HAM", "HAM"),
         false, true},
        {"subject with brackets", {"-x", "-u", "[SPAM] *"},
         joined_line("HAM", "[SPAM] offer", "HAM", "HAM"), false, true},
        {"auth user with a bracket", {"-a", "u]x"},
         main_line(with([](Fields &f) { f.mua = "yes:u?x"; })), false, true},
        {"auth user with a bracket in an older line", {"-a", "u]x"},
         main_line(with([](Fields &f) { f.mua = "yes:u]x"; })), false, true},
        {"a delimiter is not any character", {"-a", "u]x"},
         main_line(with([](Fields &f) { f.mua = "yes:u-x"; })), false, false},
        // Sender and recipient.
        {"sender exact", {"-f", "alice@example.com"}, main_line(Fields{}), false, true},
        {"sender in upper case", {"-f", "ALICE@example.COM"}, main_line(Fields{}), false, true},
        {"sender is not the recipient", {"-f", "bob@example.org"}, main_line(Fields{}), false,
         false},
        {"sender wildcard domain", {"-f", "*@example.com"}, main_line(Fields{}), false, true},
        {"sender written with a look-alike", {"-f", "alice@example.com"},
         main_line(with([](Fields &f) { f.from = "\xD0\x90lice@example.com"; })), false, true},
        {"sender look-alike in the value", {"-f", "*@example.com"},
         main_line(with([](Fields &f) { f.from = "alice@ex\xD0\xB0mple.com"; })), false, false},
        {"recipient wildcard", {"-r", "*@example.org"}, main_line(Fields{}), false, true},
        {"recipient other domain", {"-r", "*@example.com"}, main_line(Fields{}), false, false},
        // Authenticated user and MUA.
        {"auth user with a blank", {"-a", "john doe"},
         main_line(with([](Fields &f) { f.mua = "yes:john   doe"; })), false, true},
        {"auth user needs mua yes", {"-a", "john*"},
         main_line(with([](Fields &f) { f.mua = "no:john"; })), false, false},
        {"auth user star stays inside", {"-a", "*NL"},
         main_line(with([](Fields &f) { f.mua = "yes:john"; })), false, false},
        {"mua yes", {"-m"}, main_line(with([](Fields &f) { f.mua = "yes:john"; })), false, true},
        {"mua no", {"-M"}, main_line(with([](Fields &f) { f.mua = "yes:john"; })), false, false},
        // Client address, port, reverse name, country.
        {"ip exact", {"-i", "192.0.2.7"}, main_line(Fields{}), false, true},
        {"ip exact is not a longer one", {"-i", "192.0.2.7"},
         main_line(with([](Fields &f) { f.ip = "192.0.2.70"; })), false, false},
        {"ipv6 exact", {"-i", "2001:db8::1"},
         main_line(with([](Fields &f) { f.ip = "2001:db8::1"; })), false, true},
        {"ipv6 exact is not a longer one", {"-i", "2001:db8::1"},
         main_line(with([](Fields &f) { f.ip = "2001:db8::1:5"; })), false, false},
        {"ipv6 wildcard", {"-i", "2001:db8::*"},
         main_line(with([](Fields &f) { f.ip = "2001:db8::1:5"; })), false, true},
        {"ip wildcard", {"-i", "192.0.*"}, main_line(Fields{}), false, true},
        {"ip wildcard does not reach the reverse name", {"-i", "*.net"}, main_line(Fields{}),
         false, false},
        {"port", {"-p", "25"}, main_line(Fields{}), false, true},
        {"port 25 is not 250", {"-p", "25"},
         main_line(with([](Fields &f) { f.port = "250"; })), false, false},
        {"reverse name", {"-d", "mx.example.net"}, main_line(Fields{}), false, true},
        {"reverse name of an ipv6 client", {"-d", "mx.example.net"},
         main_line(with([](Fields &f) { f.ip = "2001:db8::1"; })), false, true},
        {"reverse name wildcard", {"-d", "*.example.net"}, main_line(Fields{}), false, true},
        {"reverse name star stays inside", {"-d", "*.example.net"},
         main_line(with([](Fields &f) {
             // The sender has a ':' followed by text ending in ".example.net", much like the start
             // of a reverse name after an address. A star or a separator search that left the ip
             // brackets would find it there.
             f.rdns = "(null)";
             f.from = "a:b@x.example.net";
         })),
         false, false},
        {"reverse name is not the country", {"-d", "NL"}, main_line(Fields{}), false, false},
        {"reverse name is not a part of the address", {"-d", "db8"},
         main_line(with([](Fields &f) { f.ip = "2001:db8::1"; })), false, false},
        {"country in lower case", {"-c", "nl"}, main_line(Fields{}), false, true},
        {"country", {"-c", "DE"}, main_line(Fields{}), false, false},
        // Lines written before reverse names lost their ':': the country is the last part.
        {"country after a name with a colon", {"-c", "NL"},
         main_line(with([](Fields &f) { f.rdns = "mx:DE"; })), false, true},
        {"country inside a name with a colon", {"-c", "DE"},
         main_line(with([](Fields &f) { f.rdns = "mx:DE"; })), false, false},
        // Bounces and UUIDs.
        {"bounce", {"-E"}, main_line(with([](Fields &f) { f.from = ""; })), false, true},
        {"bounce is not (null)", {"-E"}, main_line(with([](Fields &f) { f.from = "(null)"; })),
         false, false},
        {"transaction uuid", {"-T", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"}, main_line(Fields{}),
         false, true},
        {"session uuid", {"-S", "0f8fad5b-d9cb-469f-a165-70867728950e"}, main_line(Fields{}),
         false, true},
        {"session uuid ignores -m", {"-S", "0f8fad5b-d9cb-469f-a165-70867728950e", "-m"},
         main_line(Fields{}), false, true},
        // Result kinds without joins: the verdict of the main-log line.
        {"spam", {"-A"}, main_line(with([](Fields &f) { f.verdict = "SPAM[rbl]"; })), false, true},
        {"spam needs a reason", {"-A"}, main_line(with([](Fields &f) { f.verdict = "SPAM"; })),
         false, false},
        {"spam or ham", {"-A", "-H"}, main_line(Fields{}), false, true},
        {"quarantine", {"-Q"}, main_line(Fields{}), false, false},
        {"rate limit", {"-R"}, main_line(with([](Fields &f) { f.verdict = "RATELIMIT[ip]"; })),
         false, true},
        {"exempt", {"-I"}, main_line(with([](Fields &f) { f.verdict = "EXEMPT[list]"; })), false,
         true},
        // Result kinds with joins, against the joined line.
        {"joined exempt by the data verdict", {"-I", "-x"},
         joined_line("HAM", "x", "EXEMPT[whitelist]", "HAM"), true, true},
        {"joined quarantine by the SpamAssassin verdict", {"-Q", "-x"},
         joined_line("HAM", "x", "HAM", "QUARANTINE[score]"), true, true},
        {"joined ham everywhere", {"-H", "-x"}, joined_line("HAM", "x", "HAM", "HAM"), true,
         true},
        {"joined ham but data spam", {"-H", "-x"}, joined_line("HAM", "x", "SPAM[rule]", "HAM"),
         true, false},
        {"joined result filter is not tried first", {"-A", "-x"}, main_line(Fields{}), false,
         true},
        // Headers.
        {"subject typed with a full-width letter", {"-x", "-u", kFullWidthI + "nvoice*"},
         joined_line("HAM", kGreekCapitalI + "nvoice 42", "HAM", "HAM"), false, true},
        {"subject with blanks", {"-x", "-u", "your  invoice"},
         joined_line("HAM", "Your   invoice", "HAM", "HAM"), false, true},
        {"subject of a main-log search is tried second", {"-x", "-u", "Invoice", "-r", "*@*"},
         joined_line("HAM", "Invoice", "HAM", "HAM"), true, true},
        {"From header", {"-x", "-F", "*@example.com"}, joined_line("HAM", "x", "HAM", "HAM"),
         false, true},
    };
    return kCases;
}

TEST(SearchExpressions, Matches) {
    for (const MatchCase &c : cases()) {
        Expressions e(c.args);
        // Stops at a list that could not be built, since its empty result would accept every line.
        // Wrong matches below are only recorded, so one run reports all of them.
        ASSERT_FALSE(e.failed()) << c.name;
        EXPECT_EQ(e.matches(c.line, c.second_stage), c.matches) << c.name << "\n" << c.line;
    }
}

// Checks the order of the list as well as the mode of each entry, because the modes decide which
// stage tries an expression.
TEST(SearchExpressions, ListAndModes) {
    struct ModeCase {
        std::vector<std::string> args;
        std::vector<uint32_t> modes;
        int search_mode;
    };
    // "-A" alone gets mode 0, but mode 2 once "-x" is present. Header filters get mode 1, and the
    // search mode is 1 when they are the only filters besides a result kind; adding "-c NL" brings
    // it back to 0, which moves the header filter to the second stage. "-S" with "-m" leaves a
    // single entry, as the session filter displaces the other.
    const ModeCase cases[] = {
        {{}, {}, 0},
        {{"-S", "0f8fad5b-d9cb-469f-a165-70867728950e", "-m"}, {0}, 0},
        {{"-h", "x", "-f", "a@b.c", "-r", "*@*", "-a", "u", "-m", "-i", "1.2.3.4", "-p", "25",
          "-d", "h", "-A", "-c", "NL"},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0},
        {{"-A", "-x"}, {2}, 0},
        {{"-u", "s", "-F", "f", "-x", "-A"}, {2, 1, 1}, 1},
        {{"-u", "s", "-x", "-c", "NL"}, {0, 1}, 0},
    };
    for (const ModeCase &c : cases) {
        Expressions e(c.args);
        std::vector<uint32_t> modes;
        // A search without filters gives a null list, so the loop body never runs and the vector
        // stays empty, as the first row expects.
        for (hf_list *entry = e.list(); entry != nullptr; entry = entry->next) {
            modes.push_back(static_cast<search_rex *>(entry->data)->mode);
        }
        EXPECT_EQ(modes, c.modes) << testing::PrintToString(c.args);
        EXPECT_EQ(e.search_mode(), c.search_mode) << testing::PrintToString(c.args);
    }
}

// A value that keeps a character outside ASCII after folding cannot become a pattern.
TEST(SearchExpressions, ValueWithoutLookAlikeFails) {
    // The capture has to exist before the expressions are built, since the message is logged
    // during construction.
    LogCapture log(false);
    Expressions e({"-x", "-u", "\xE5\x8F\x91\xE7\xA5\xA8"});
    // The error flag is what shows the failure: a null list alone would look the same as a search
    // without filters.
    EXPECT_TRUE(e.failed());
    EXPECT_EQ(e.list(), nullptr);
    EXPECT_TRUE(log.contains("Failed to compile regular expression"));
}

TEST(SearchExpressions, ArgumentErrors) {
    LogCapture log(false);
    uint8_t error = 0;
    EXPECT_EQ(options_to_regexes(nullptr, &error), nullptr);
    EXPECT_EQ(qvls_create_rex(0, "", "x", nullptr), nullptr);
    EXPECT_EQ(qvls_create_rex(0, "a=<%s>", nullptr, nullptr), nullptr);
    // The whole vector is compared, so the three calls must log these messages in this order, one
    // each.
    EXPECT_EQ(log.messages(3),
              (std::vector<std::string>{"Programmer error: NULL options argument",
                                        "Programmer Error: Empty or Null base regular expression "
                                        "argument",
                                        "Programmer Error: NULL pattern argument value"}));
    // The escape drops blanks at both ends, turns the inner run of two blanks into one \s+, puts a
    // backslash before '.', '?' and the backslash itself, and replaces '*' with the text given as
    // second argument. The result is the caller's to free.
    char *pattern = qvls_regex_escape("  a.b*c  d?e\\f ", ".*");
    EXPECT_STREQ(pattern, "a\\.b.*c\\s+d\\?e\\\\f");
    free(pattern);
}

// A wildcard value in a delimited field finds exactly what a backtracking engine finds with
// '*' as any run of the field's characters (none included) and a delimiter matching itself or
// '?', whatever the case of letters. Values and fields are drawn from the characters that make
// the runs hard: letters the value goes on with, blanks, '?' and delimiters. A '*' directly
// before the field's own closing delimiter looks only for the '?' that the engine writes, and
// is left out here.
TEST(SearchExpressions, FieldWildcardsAgreeWithABacktrackingSearch) {
    // The base is the expression with %s where the value goes, so its brackets are escaped, while
    // prefix and suffix are the literal text around the field. Both suffixes hold more fields with
    // delimiters, which gives a run that escapes its field something to match by mistake.
    const struct {
        const char *base;
        const char *field_class;
        char closing;
        const char *prefix;
        const char *suffix;
    } fields[] = {
        {"helo=<%s>", "[^>]", '>', ",tls=<yes>,helo=<", ">,from=<a@b.c>,rcpt=<b@c.d>"},
        {"mua=\\[yes:%s\\]", "[^\\]]", ']', ": HAM: mua=[yes:", "],ip=[192.0.2.7:mx:NL]"},
    };
    // A linear congruential generator on unsigned arithmetic, where wrapping is well defined. The
    // low bits of such a generator repeat quickly, so the result is taken from bit 16 upwards
    // before it is reduced to 0..range-1.
    unsigned seed = 11;
    auto next = [&seed](unsigned range) {
        seed = seed * 1103515245 + 12345;
        return ((seed >> 16) & 0x7fff) % range;
    };
    auto draw = [&next](const char *alphabet, size_t length) {
        std::string text;
        for (size_t i = 0; i < length; ++i) text.push_back(alphabet[next(strlen(alphabet))]);
        return text;
    };
    for (const auto &f : fields) {
        int matched = 0;
        for (int round = 0; round < 1500; ++round) {
            // One to seven characters, so front() and back() below always have something to read.
            // The star stands twice in the alphabet of twelve, which makes it one draw in six.
            std::string value = draw("aAb.?<>[] **", 1 + next(7));
            // Values as the option loader and the escaping leave them.
            const bool usable =
                value.find("**") == std::string::npos && value.find("  ") == std::string::npos &&
                value.front() != ' ' && value.back() != ' ' &&
                value.find(std::string("*") + f.closing) == std::string::npos;
            if (!usable) continue;
            // Zero to eleven characters, so empty fields occur too. The closing delimiter may be
            // drawn as well, giving lines in which the field seems to end early.
            const std::string field = draw("aAbB.?<>[] ", next(12));
            const std::string line = "2024-03-10 12:00:00 q[1]: suuid=<s>,tuuid=<t>" +
                                     std::string(f.prefix) + field + f.suffix;
            std::string reference = f.base;
            std::string inner;
            // Translates the value independently of the code under test. For the helo field "a*b
            // c>" becomes a[^>]*b\s+c[?\>], which the base then wraps as helo=<...>.
            for (char c : value) {
                if (c == '*') {
                    inner += std::string(f.field_class) + "*";
                } else if (c == ' ') {
                    inner += "\\s+";
                } else if (strchr("<>[]", c) != nullptr) {
                    inner += std::string("[?\\") + c + "]";
                } else {
                    // Letters must stay bare: in ECMAScript syntax an escaped 'b' is a word
                    // boundary and not the letter, and 'b' is in the alphabet.
                    if (!isalnum(static_cast<unsigned char>(c))) inner.push_back('\\');
                    inner.push_back(c);
                }
            }
            reference.replace(reference.find("%s"), 2, inner);
            const bool expected = std::regex_search(
                line, std::regex(reference, std::regex::ECMAScript | std::regex::icase));
            search_rex *rex = qvls_create_rex(0, f.base, value.c_str(), f.field_class);
            ASSERT_NE(rex, nullptr) << value;
            // The line goes in unfolded, with mixed-case letters in both value and field, so the
            // matcher itself has to ignore case just as the icase reference does.
            EXPECT_EQ(qvls_match_rex(rex, line.c_str()), expected)
                << "value [" << value << "] field [" << field << "]";
            qvls_destroy_rex(rex);
            // Counts the reference's hits for the check after the loop. If nearly every round were
            // a miss, a matcher that refused everything would pass almost unnoticed.
            matched += expected ? 1 : 0;
        }
        // The draw is not all misses.
        EXPECT_GT(matched, 20) << f.base;
    }
}

// A field wildcard costs node visits in proportion to the field's length and the number of its
// stars: twice the field, about twice the visits; the engine's budget is far away.
TEST(SearchExpressions, FieldWildcardCostGrowsLinearly) {
    // Returns the node visits of one match attempt. The field is a run of 'a' plus one last
    // character, so a value ending in 'b' matches only when that last character is 'b'.
    auto visits = [](const std::string &value, size_t length, char last) {
        const std::string line = "2024-03-10 12:00:00 q[1]: suuid=<s>,tuuid=<t>: HAM: helo=<" +
                                 std::string(length, 'a') + last + ">,from=<a@b.c>";
        search_rex *rex = qvls_create_rex(0, "helo=<%s>", value.c_str(), "[^>]");
        EXPECT_NE(rex, nullptr);
        // The counter keeps running across calls, so only the difference counts. It is read after
        // the expression is created, which keeps the cost of building it out of the result.
        const uint64_t before = trex_visits();
        const bool matched = qvls_match_rex(rex, line.c_str());
        const uint64_t spent = trex_visits() - before;
        qvls_destroy_rex(rex);
        EXPECT_EQ(matched, last == 'b') << value << " " << length;
        return spent;
    };
    // On a field of nothing but 'a', every star can end at almost any position, and an engine that
    // tried each split in turn would face a vast number of them before giving up.
    const std::string ten_stars = "a*a*a*a*a*a*a*a*a*a*b";
    // Covers both outcomes: 'a' makes the search exhaust the field and fail, 'b' lets it succeed
    // at the very end.
    for (char last : {'a', 'b'}) {
        const uint64_t short_field = visits(ten_stars, 400, last);
        const uint64_t long_field = visits(ten_stars, 800, last);
        // Doubling the field may cost up to two and a half times the visits, which leaves room for
        // fixed overhead; quadratic growth would come to about four times and fail. The absolute
        // limit after it catches a cost that is linear but far too high.
        EXPECT_LT(long_field, short_field * 5 / 2) << last;
        EXPECT_LT(long_field, 250000u) << last;
    }
}

// The pieces of a field wildcard break the text every match contains but do not lose it: the
// quick test still refuses lines.
TEST(SearchExpressions, LiteralAroundAWildcard) {
    // Each row gives the literal expected in the expression, in lower case and including the fixed
    // text of the field around the value. In the last row it stops after 'a', because the position
    // of '<' may hold either '<' or '?' and so is not fixed text.
    const struct {
        std::vector<std::string> args;
        const char *literal;
    } cases[] = {
        {{"-h", "mail1*.example.org"}, "example.org>"},
        {{"-i", "192.0.2.7*"}, "ip=[192.0.2.7"},
        {{"-x", "-u", "a<b*"}, "subjecthdr=<a"},
    };
    for (const auto &c : cases) {
        Expressions e(c.args);
        // The first entry is read directly, so the list must not be empty. The expression stays
        // owned by the wrapper and is valid only while that lives.
        ASSERT_NE(e.list(), nullptr);
        const auto *rex = static_cast<const search_rex *>(e.list()->data);
        ASSERT_NE(rex->literal, nullptr) << c.literal;
        EXPECT_STREQ(rex->literal->lower, c.literal);
    }
}

// The quick test never refuses a text that holds the expression's literal, wherever it lies
// and however its letters are cased, and refuses every text that does not.
TEST(SearchExpressions, QuickTestAgreesWithAPlainSearch) {
    // The last literal is longer than the skip table's largest step.
    const std::string values[] = {"accounts@billing-example.com", "a",
                                  "x" + std::string(300, 'y') + "z"};
    unsigned seed = 7;
    auto next = [&seed] {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) & 0x7fff;
    };
    for (const std::string &value : values) {
        search_rex *rex = qvls_create_rex(0, "from=<%s>,rcpt=", value.c_str(), nullptr);
        ASSERT_NE(rex, nullptr);
        ASSERT_NE(rex->literal, nullptr);
        // The literal is read back from the expression instead of being rebuilt here, so the test
        // holds whichever part of the text was chosen.
        const std::string literal = rex->literal->lower;
        for (int round = 0; round < 400; ++round) {
            std::string text;
            const size_t length = next() % 700;
            for (size_t i = 0; i < length; ++i) text.push_back("abcxyz=<>,@.-ABCXYZ"[next() % 19]);
            // Even rounds plant the literal with about half of its letters in upper case; odd
            // rounds keep the random text, whose characters also occur in the values and so
            // produce partial matches.
            if (round % 2 == 0) {
                std::string copy = literal;
                for (char &c : copy) {
                    if (next() % 2 != 0) c = static_cast<char>(toupper(c));
                }
                // An empty text needs its own position, as the remainder by a size of zero is
                // undefined. The literal is then the entire text; otherwise it lands at the front
                // or inside, with at least one character after it.
                text.insert(text.empty() ? 0 : next() % text.size(), copy);
            }
            std::string lower = text;
            for (char &c : lower) c = static_cast<char>(tolower(c));
            // The expected answer is computed from the text and not from the round's parity, so it
            // stays right even if random text happens to contain the literal.
            EXPECT_EQ(qvls_rex_may_match(rex, text.data(), text.size()),
                      lower.find(literal) != std::string::npos)
                << text;
        }
        qvls_destroy_rex(rex);
    }
}

}  // namespace
