/*
 * Turns the command line into a checked search_options record and prints the usage text.
 * qvls_load_options hands each letter from getopt to read_option, which stores texts through one
 * table of fields and treats numbers and flags in a switch. A failed option lets reading go on, so
 * later faults are logged too, while a refused one ends it at once. Only when reading found no
 * fault does valid_options compare the options with one another, fill in a missing date and choose
 * the search mode. The caller gets the record only on success and releases it with
 * qvls_free_options.
 */
#include "tools/quorvane-logsearch/quorvane-search-options.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "library/hf_clibs.h"
#include "library/hf_rfc.h"
#include "library/hf_stringutils.h"
#include "library/tiny_rex.h"
#include "tools/quorvane-logsearch/quorvane-log-pack.h"
#include "tools/quorvane-logsearch/quorvane-search-funcs.h"

namespace {

// Reading reports under the loader's name, whichever helper finds the fault.
#define LOADER_ERROR(...) hf_log_error("qvls_load_options", __FILE_NAME__, __LINE__, __VA_ARGS__)

// A colon means that the letter takes a value. Case matters: -i takes an IP address while -I is a
// flag. A letter listed in kTextOptions needs its colon here, or getopt supplies no value and the
// option is reported as empty.
constexpr const char *kOptionString = "D:S:T:h:f:r:a:b:z:i:p:d:s:e:l:o:c:u:F:xmMAQHIRE";

// What reading an option decided.
enum class verdict { ok, failed, refused };

// Ties an option letter to the string member that keeps its value. The pointer to member lets one
// piece of code read, replace and free these fields.
struct text_option {
    char letter;
    char *search_options::*field;
    const char *name;  // the name in messages
};

// Reading and freeing both go through this table, so a string member listed here is released
// without further code. Such a member must be null or heap memory.
constexpr text_option kTextOptions[] = {
    {'D', &search_options::dir, "Search Directory"},
    {'S', &search_options::session_uuid, "Session UUID"},
    {'T', &search_options::transaction_uuid, "Transaction UUID"},
    {'h', &search_options::helo, "HELO"},
    {'f', &search_options::sender, "From"},
    {'r', &search_options::recipient, "Recipient"},
    {'a', &search_options::auth_user, "Auth User"},
    {'i', &search_options::ip, "IP Address"},
    {'p', &search_options::port, "Port"},
    {'d', &search_options::rdns, "Reverse DNS"},
    {'s', &search_options::start_date, "Start Date"},
    {'e', &search_options::end_date, "End Date"},
    {'c', &search_options::country, "Country"},
    {'u', &search_options::subject, "Subject"},
    {'F', &search_options::header_from, "From Header"},
};

// Null sends read_option on to its switch, which handles the numbers, the flags and unknown
// letters.
const text_option *find_text_option(int letter) {
    for (const text_option &option : kTextOptions) {
        if (option.letter == letter) return &option;
    }
    return nullptr;
}

// The IP value of -i: letters, digits, '.', ':' and '*' only; no '.' first or after another
// '.', no "**", and at least one letter or digit.
bool valid_ip_search(const char *text) {
    if (text == nullptr || *text == '\0') return false;
    bool alnum = false;
    for (const char *p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (isalnum(c)) {
            alnum = true;
            continue;
        }
        if (c == '.') {
            // The test for the start comes first because there is no character before it to read.
            // "10..1" is refused at its second dot.
            if (p == text || p[-1] == '.') return false;
            continue;
        }
        if (c == '*') {
            // Looking one character ahead stays inside the text: after the last character comes
            // the terminating zero.
            if (p[1] == '*') return false;
            continue;
        }
        if (c != ':') return false;
    }
    // Wildcards and punctuation alone, such as "*" or "*.*", name no part of an address and are
    // refused. "192.168.*" and "fe80::*" pass, since a colon may repeat.
    return alnum;
}

// The check of -S -T -f -r -i -s -e; true for the other options. A failing check logs its
// message.
bool check_value(int letter, const char *value) {
    // The checks called here answer false for null, and read_text_option relies on that when it
    // passes a field that was never set.
    switch (letter) {
    case 'S':
        if (valid_uuid(value)) return true;
        LOADER_ERROR("Session UUID must be in valid UUID format");
        return false;
    case 'T':
        if (valid_uuid(value)) return true;
        LOADER_ERROR("Transaction UUID must be in valid UUID format");
        return false;
    case 'f':
        if (valid_email(value)) return true;
        LOADER_ERROR("Sender argument must be an email in the form u@d, but may contain '*' "
                     "wild cards");
        return false;
    case 'r':
        if (valid_email(value)) return true;
        LOADER_ERROR("Recipient argument must be an email in the form u@d, but may contain '*' "
                     "wild cards");
        return false;
    case 'i':
        if (valid_ip_search(value)) return true;
        LOADER_ERROR("IP Address argument must be a valid IPv4 or IPv6 address, but may "
                     "contain '*' wild cards");
        return false;
    case 's':
        if (is_datestring(value)) return true;
        LOADER_ERROR("Start Date must be in format YYYY-mm-dd");
        return false;
    case 'e':
        if (is_datestring(value)) return true;
        LOADER_ERROR("End Date must be in format YYYY-mm-dd");
        return false;
    default:
        return true;
    }
}

// These values have no format of their own, so a run of "**" is the one thing they are checked
// for. The -i check refuses such a run itself.
bool takes_wildcards(int letter) {
    return letter == 'h' || letter == 'a' || letter == 'd' || letter == 'u' || letter == 'F';
}

// The value of a checked decimal text, cut to a signed 32-bit number.
int64_t signed_value(const char *text) {
    const bool negative = text[0] == '-';
    uint64_t magnitude = strtoull(negative ? text + 1 : text, nullptr, 10);
    // Negating in unsigned arithmetic avoids signed overflow. For "-5" the magnitude 5 becomes
    // 2^64 - 5, whose low 32 bits are 0xFFFFFFFB, and these read as -5 once they are taken as
    // signed.
    if (negative) magnitude = 0 - magnitude;
    return static_cast<int32_t>(static_cast<uint32_t>(magnitude));
}

verdict read_text_option(search_options *options, const text_option &option, const char *arg) {
    char *&field = options->*option.field;
    bool empty = arg == nullptr || *arg == '\0';
    if (!empty) {
        char *copy = strdup(arg);
        if (copy == nullptr) {
            LOADER_ERROR("Out of memory copying %s argument", option.name);
            return verdict::refused;
        }
        // When an option is repeated the later value replaces the earlier one, which is freed
        // here. On first use the field is null and free does nothing.
        free(field);
        field = copy;
        hf_trim(&field);
        // Tested again because an argument of blanks passes the first test and is empty only after
        // trimming.
        empty = *field == '\0';
    }
    if (empty) {
        const char *suffix = "";
        if (option.letter == 's' || option.letter == 'e') suffix = " Must be in form YYYY-mm-dd";
        if (option.letter == 'f') suffix = " To search for bounce messages, use flag -E";
        LOADER_ERROR("If searching by %s, you may not specify an empty value.%s", option.name,
                     suffix);
        // Called only for the format message it may log; its result is dropped because the option
        // fails either way. After an empty argument the field is untouched, so it is null or holds
        // the value of an earlier use. The letters are those that check_value has a check for.
        if (strchr("STfrise", option.letter) != nullptr) check_value(option.letter, field);
        return verdict::failed;
    }
    if (takes_wildcards(option.letter)) {
        if (!valid_wildcards(field)) {
            LOADER_ERROR("When using wildcards for searching, you may not have consecutive '*' "
                         "characters in a row.");
            return verdict::refused;
        }
        return verdict::ok;
    }
    if (!check_value(option.letter, field)) return verdict::failed;
    // The text is converted only once its check has passed. -s writes the same member as -b, and
    // -e the same as -z, so the later one on the command line wins, unless valid_options then
    // fills in a missing date.
    if (option.letter == 's') options->begin = datestring_to_time(field);
    if (option.letter == 'e') options->end = datestring_to_time(field);
    return verdict::ok;
}

verdict read_option(search_options *options, int letter, const char *arg, int *mua_count) {
    if (const text_option *option = find_text_option(letter)) {
        return read_text_option(options, *option, arg);
    }
    switch (letter) {
    case 'b':
    case 'z':
        // Null and empty text are refused here too, so signed_value is given at least one digit.
        if (!is_signed(arg)) {
            LOADER_ERROR("If searching by timestamp, the value must be a valid integer");
            return verdict::failed;
        }
        (letter == 'b' ? options->begin : options->end) = signed_value(arg);
        return verdict::ok;
    case 'o':
        if (!is_signed(arg)) {
            LOADER_ERROR("If searching by offset, the value must be a valid signed integer");
            return verdict::failed;
        }
        options->offset = signed_value(arg);
        return verdict::ok;
    case 'l':
        // A bad limit stops the reading at once, whereas a bad timestamp or offset lets the
        // remaining options be checked first.
        if (!is_unsigned(arg)) {
            LOADER_ERROR("-l limit argument must be an unsigned integer value only");
            return verdict::refused;
        }
        options->limit = static_cast<uint32_t>(strtoull(arg, nullptr, 10));
        return verdict::ok;
    case 'x':
        options->extended = 1;
        return verdict::ok;
    case 'm':
    case 'M':
        options->mua = letter == 'm' ? 1 : 2;
        // The uses are counted because a second letter overwrites mua and leaves no trace of the
        // first. Giving -m twice also counts as two and is refused by valid_options.
        ++*mua_count;
        return verdict::ok;
    case 'E':
        options->bounce = 1;
        return verdict::ok;
    case 'A':
    case 'Q':
    case 'H':
    case 'I':
    case 'R': {
        // Maps each flag to its kind; the name serves only the error message. The flags stack, as
        // each use appends one entry: -A -Q leaves two entries, and so does -A -A, because
        // duplicates are not looked for.
        static constexpr struct {
            char letter;
            search_kind kind;
            const char *name;
        } kKinds[] = {{'A', SEARCH_KIND_SPAM, "SPAM"},
                      {'Q', SEARCH_KIND_QUARANTINE, "QUARANTINE"},
                      {'H', SEARCH_KIND_HAM, "HAM"},
                      {'I', SEARCH_KIND_EXEMPT, "DISABLED"},
                      {'R', SEARCH_KIND_RATELIMIT, "Rate Limited"}};
        for (const auto &kind : kKinds) {
            if (kind.letter != letter) continue;
            // The entry holds the kind itself, not a pointer to it.
            void *data = reinterpret_cast<void *>(static_cast<intptr_t>(kind.kind));
            if (hf_append_list_entry(&options->types, data, sizeof(int32_t), false) < 0) {
                LOADER_ERROR("Out of memory adding type filter for %s", kind.name);
                return verdict::refused;
            }
        }
        return verdict::ok;
    }
    default:
        // getopt returns '?' for an unknown letter or a missing value, and that ends up here, so
        // either one stops the loading.
        LOADER_ERROR("invalid option %c", letter);
        return verdict::refused;
    }
}

bool set_date(char **date, time_t *when, const char *from, const char *message) {
    *date = strdup(from);
    if (*date == nullptr) {
        // The function name is passed by hand so that the error is reported under valid_options,
        // the check this helper works for.
        hf_log_error("valid_options", __FILE_NAME__, __LINE__, "%s", message);
        return false;
    }
    *when = datestring_to_time(*date);
    return true;
}

bool set(const char *text) { return text != nullptr && *text != '\0'; }

// The checks of the whole command line, after reading.
bool valid_options(search_options *options, int mua_count) {
    if (mua_count > 1) {
        HF_LOG_ERROR("You may only specify ONE of -m or -M");
        return false;
    }
    // A single date stands for both ends of the range: -s 2024-03-05 alone sets the end date to
    // the same day, and end to the time of that day. Once this has run both dates are present, so
    // the opposite case below is skipped.
    if (options->start_date != nullptr && options->end_date == nullptr &&
        !set_date(&options->end_date, &options->end, options->start_date,
                  "Out of memory copying end date value")) {
        return false;
    }
    if (options->end_date != nullptr && options->start_date == nullptr &&
        !set_date(&options->start_date, &options->begin, options->end_date,
                  "Out of memory copying start date value")) {
        return false;
    }
    // -D, -b, -z, -l, -o, -x, -m and -M are not counted, so they may accompany a UUID. Dates are
    // counted, which makes -s together with -S an error.
    const bool other_filters =
        set(options->helo) || set(options->sender) || set(options->recipient) ||
        set(options->auth_user) || set(options->ip) || set(options->port) ||
        set(options->rdns) || set(options->start_date) || set(options->end_date) ||
        options->types != nullptr || options->bounce != 0 || set(options->country) ||
        set(options->subject) || set(options->header_from);
    if (set(options->session_uuid) && (set(options->transaction_uuid) || other_filters)) {
        HF_LOG_ERROR("If searching by session UUID, you may not specify other search filters");
        return false;
    }
    if (set(options->transaction_uuid) && (set(options->session_uuid) || other_filters)) {
        HF_LOG_ERROR("If searching by Transaction UUID, you may not specify other search "
                     "filters");
        return false;
    }
    if (options->sender != nullptr && options->bounce != 0) {
        HF_LOG_ERROR("If searching by sender, you may not also filter by bounce message");
        return false;
    }
    // The times are worked out again from the texts because -b and -z may have overwritten begin
    // and end. Equal dates pass, as they must for a date that was filled in above.
    if (options->start_date != nullptr && options->end_date != nullptr &&
        datestring_to_time(options->start_date) > datestring_to_time(options->end_date)) {
        HF_LOG_ERROR("End date may not be earlier than start date");
        return false;
    }
    if (options->port != nullptr && !is_unsigned(options->port)) {
        HF_LOG_ERROR("Port must be an integer value");
        return false;
    }
    if (options->country != nullptr && strlen(options->country) != 2) {
        HF_LOG_ERROR("Country argument must be a 2 letter country code");
        return false;
    }
    // Both filters look at end-of-data fields and not at the main log, so they are accepted only
    // when extended results join the two.
    if ((options->subject != nullptr || options->header_from != nullptr) &&
        options->extended == 0) {
        HF_LOG_ERROR("If searching by subject or from header, you must specify extended results "
                     "mode (-x)");
        return false;
    }
    // Dates and result types are left out on purpose of the mode choice below: they do not make a
    // search depend on main-log fields. The UUIDs, -m, -M and -E do.
    const bool main_log_filters =
        options->session_uuid != nullptr || options->transaction_uuid != nullptr ||
        options->helo != nullptr || options->sender != nullptr || options->recipient != nullptr ||
        options->auth_user != nullptr || options->ip != nullptr || options->port != nullptr ||
        options->rdns != nullptr || options->country != nullptr || mua_count > 0 ||
        options->bounce != 0;
    // Mode 1 means that the only field filters are on end-of-data fields. With -x, a subject alone
    // gives 1, and a subject together with -p 25 gives 0.
    options->search_mode =
        (options->subject != nullptr || options->header_from != nullptr) && !main_log_filters ? 1
                                                                                               : 0;
    return true;
}

}  // namespace

// Null counts as valid, and single wildcards may appear in several places: "a*b*c" passes while
// "a**b" does not.
bool valid_wildcards(const char *text) {
    return text == nullptr || strstr(text, "**") == nullptr;
}

bool valid_uuid(const char *text) {
    if (text == nullptr || *text == '\0') return false;
    TRex *exp = trex_compile_ex(
        "^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$", 0);
    if (exp == nullptr) {
        HF_LOG_ERROR("Programmer error: UUID Format regex is invalid");
        return false;
    }
    // The result is kept in a variable because the pattern has to be destroyed before returning.
    const bool valid = trex_match(exp, text);
    trex_destroy(exp);
    return valid;
}

bool valid_email(const char *text) {
    if (text == nullptr || *text == '\0') return false;
    char *copy = strdup(text);
    if (copy == nullptr) {
        HF_LOG_ERROR("%s", strerror(ENOMEM));
        return false;
    }
    // A wildcard may stand for a whole local part or a whole domain.
    const bool replaced = hf_str_replace(&copy, "*", "a.a");
    const bool valid = replaced && hf_valid_email_address(copy);
    free(copy);
    return valid;
}

search_options *qvls_load_options(int argc, char **argv) {
    // Zero-filled memory is the starting state the rest depends on: null strings, no type list,
    // flags off. The deleter releases a partly filled record on each early return. The memory
    // comes from calloc because qvls_free_options ends with free.
    std::unique_ptr<search_options, void (*)(search_options *)> options(
        static_cast<search_options *>(calloc(1, sizeof(search_options))), qvls_free_options);
    if (!options) {
        LOADER_ERROR("Out of memory allocating search options structure");
        return nullptr;
    }
    bool failed = false;
    int mua_count = 0;
    optind = 0;  // a fresh scan from the first argument
    // The letter stays an int so that the -1 that ends the scan cannot be confused with a
    // character.
    for (int letter; (letter = getopt(argc, argv, kOptionString)) != -1;) {
        const verdict v = read_option(options.get(), letter, optarg, &mua_count);
        if (v == verdict::refused) return nullptr;
        // Remembered and not returned at once, so one run can report several bad values.
        if (v == verdict::failed) failed = true;
    }
    // The cross checks are skipped after a failed option, since they would judge values already
    // known to be bad.
    if (failed || !valid_options(options.get(), mua_count)) return nullptr;
    return options.release();
}

void qvls_free_options(search_options *options) {
    if (options == nullptr) return;
    // Also runs on records that were only partly read; members never set are null, which free
    // accepts.
    for (const text_option &option : kTextOptions) free(options->*option.field);
    // No destructor is passed for the entries because each one is a kind stored in the pointer
    // itself and owns no memory.
    hf_destroy_list(&options->types, nullptr);
    free(options);
}

void qvls_usage(const char *program) {
    struct line {
        const char *option;
        const char *description;
    };
    // The column is 23 wide to fit the longest option text, "-D [log path to search]", which keeps
    // the descriptions aligned.
    auto print = [](const line &l) { printf("\t%-23s\t%s\n", l.option, l.description); };
    static constexpr line kFilters[] = {
        {"-D [log path to search]", "Optional log directory to search in."},
        {"-S [session uuid]", "Search by session uuid. May not be used with other search options."},
        {"-T [transaction uuid]",
         "Search by transaction uuid. May not be used with other search options."},
        {"-h [helo argument]", "Search by HELO arguments.  * wildcards are permitted."},
        {"-f [sender address]",
         "Search by sender email address.  * wildcards are permitted but must specify '@'."},
        {"-r [recipient address]",
         "Search by recipient email address. * wildcards are permitted but must specify '@'."},
        {"-a [auth user]", "Search by authenticated user id. * wildcards are permitted."},
        {"-i [ip address]", "Search by IP address. * wildcards are permitted."},
        {"-p [port number]", "Search by port number (eg: 25, 587, 465)."},
        {"-d [reverse dns name]", "Search by reverse dns hostname. * wildcards are permitted."},
        {"-s [start date]",
         "Limit results to be newer or equal to this date. YYYY-mm-dd format required."},
        {"-e [end date]",
         "Limit results to be older or equal to this date. YYYY-mm-dd format required."},
    };
    static constexpr line kMua[] = {
        {"-m", "Only return results where 'mua' is 'yes'"},
        {"-M", "Only return results where 'mua' is 'no'"},
        {"-l", "Limit maximum number of results (newest to oldest)."},
        {"-E", "Search for Bounce messages."},
    };
    static constexpr line kResults[] = {
        {"-A", "Filter to include SPAM results."},
        {"-Q", "Filter to include QUARANTINE results."},
        {"-H", "Filter to include HAM results."},
        {"-I", "Filter to include disabled (EXEMPT) results."},
        {"-R", "Filter to include Rate Limited results."},
        {"-c [Country Code]", "Search by Country Code. Must be the 2 letter ISO country code."},
        {"-u [Subject]", "Search by subject. * wildcards are permitted."},
        {"-F [Header From]",
         "Search by 'from' address given in message headers. * wildcards are permitted."},
        {"-x",
         "Return Extended results (consolidation of main log, data log, and SpamAssassin "
         "results)"},
    };
    // The options are split into three tables because explanatory paragraphs are printed between
    // the groups. These texts are separate from kOptionString and kTextOptions, so a change to an
    // option has to be carried over here by hand.
    printf("Usage: %s [search options]\n", program);
    for (const line &l : kFilters) print(l);
    printf("\n\tMUA status filtering: if neither of these are specified, then results will be "
           "shown for both states.\n\n");
    for (const line &l : kMua) print(l);
    printf("\n\tProcessing Result Filtering: These can be stacked as multiples.\n\tIf NONE of "
           "these are specified then all result types will be shown.\n\n");
    for (const line &l : kResults) print(l);
}
