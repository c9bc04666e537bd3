/*
 * Checks the mode and the clock first, so a run that is not due reads no list and no interface.
 * The lists file then yields one chain of list names that every address lookup shares, while each
 * lookup fills a chain of hits of its own. Those chains stay with their address until the listing
 * is formatted. A single flag, set as soon as one lookup finds something, decides both whether a
 * mail is due and which template it uses. Small owner types release the C lists and handles on
 * every early return.
 */
#include "tools/quorvane-update/server_ip_qbl_report.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockmaps/lookup.h"
#include "blockmaps/qbl_lists.h"
#include "common/qv_mailer.h"
#include "library/hf_clibs.h"
#include "library/hf_dns.h"
#include "library/hf_file.h"
#include "library/hf_fd.h"
#include "library/hf_list.h"
#include "library/hf_mailer.h"
#include "library/hf_rfc.h"
#include "library/hf_root.h"

namespace {

// The function report_mode() below hides this type name, so the mode is passed around as an int.
enum report_mode {
    kNever = 1,        // "0"
    kListed = 2,       // "1": every run, mail when listed
    kLateAlways = 3,   // "2": from 17:00, mail always
    kLateListed = 4,   // "3" and everything else: from 17:00, mail when listed
};

// The list that is looked up but never shown.
constexpr std::string_view kHiddenList = "35";

struct display_name {
    const char *number;
    const char *name;
};
constexpr display_name kDisplayNames[] = {
    {"4", "UCEPROTECT-1"}, {"5", "UCEPROTECT-2"},    {"23", "SORBS-DUL"},
    {"35", "MIPSpace-all"}, {"36", "TARN-Dyna"},     {"37", "TARN-NOPTR"},
    {"38", "TARN-Spam"},   {"40", "MIPSpace-worst"}, {"41", "MIPSpace-poor"},
    {"42", "MIPSpace-pros"},
};

// Owns a chain and the data of its nodes, which go through free(). A move leaves null in the
// source and copying is deleted, so no two holders free the same nodes, even when a vector
// relocates its elements.
struct list_holder {
    hf_list *list = nullptr;
    list_holder() = default;
    list_holder(list_holder &&other) noexcept : list(std::exchange(other.list, nullptr)) {}
    list_holder(const list_holder &) = delete;
    ~list_holder() { hf_destroy_list(&list, free); }
};

struct address_hits {
    std::string address;
    list_holder hits;  // names of the lists that hold the address, in list order
};

struct mailer_deleter {
    void operator()(hf_mailer *mailer) const { hf_mailer_destroy(mailer); }
};

struct ifaddrs_deleter {
    void operator()(ifaddrs *list) const { freeifaddrs(list); }
};

int report_mode() {
    hf_unique_malloc<char> text(
        hf_file_get_contents_ex(hf_root_path(QBL_REPORT_MODE_FILE).c_str(), nullptr));
    // A control file that cannot be read counts as mode "3", not as "0".
    if (!text) return kLateListed;
    std::string_view mode(text.get());
    // The cast is needed because isspace is undefined for negative char values other than EOF.
    const auto blank = [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; };
    while (!mode.empty() && blank(mode.front())) mode.remove_prefix(1);
    while (!mode.empty() && blank(mode.back())) mode.remove_suffix(1);
    // The whole trimmed text must match: " 2\n" is mode "2", but "22" or an empty file falls
    // through to the last return.
    if (mode == "0") return kNever;
    if (mode == "1") return kListed;
    if (mode == "2") return kLateAlways;
    return kLateListed;
}

bool late_afternoon() {
    const time_t now = time(nullptr);
    struct tm local {};
    // True from 17:00:00 to 23:59:59 and false again from midnight; a failed conversion counts as
    // too early.
    return localtime_r(&now, &local) != nullptr && local.tm_hour > 16;
}

// The routable IPv4 addresses of the interfaces, each once, in interface order. False when the
// interfaces cannot be read.
bool server_addresses(std::vector<std::string> *addresses) {
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) return false;
    const std::unique_ptr<ifaddrs, ifaddrs_deleter> interfaces(raw);
    for (const ifaddrs *i = raw; i != nullptr; i = i->ifa_next) {
        // getifaddrs may return an entry without an address, so the null test must come before the
        // family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[HF_IP_TEXT_SIZE];
        const auto *address = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
        if (hf_inet_ntop(AF_INET, &address->sin_addr, text) == nullptr) continue;
        if (hf_is_unroutable_ip(text)) continue;
        if (std::find(addresses->begin(), addresses->end(), text) == addresses->end()) {
            addresses->emplace_back(text);
        }
    }
    return true;
}

const char *list_display_name(std::string_view number) {
    for (const display_name &entry : kDisplayNames) {
        if (number == entry.number) return entry.name;
    }
    return nullptr;
}

// One line per address: the address right-aligned in 15 columns, then "Not Listed" or the shown
// lists that hold it.
std::string listing(const std::vector<address_hits> &results) {
    std::string text;
    for (const address_hits &result : results) {
        char head[64];
        // At most 4 + 15 + 3 = 22 characters for an IPv4 text, well within the buffer.
        snprintf(head, sizeof head, "    %15s : ", result.address.c_str());
        text += head;
        if (result.hits.list == nullptr) {
            text += "Not Listed\n";
            continue;
        }
        bool first = true;
        for (const hf_list *hit = result.hits.list; hit != nullptr; hit = hit->next) {
            const std::string_view number(static_cast<const char *>(hit->data));
            const char *name = list_display_name(number);
            // A skipped hit leaves `first` alone, so no stray comma appears: hits 4, 35, 5 give
            // "UCEPROTECT-1 (4), UCEPROTECT-2 (5)".
            if (number == kHiddenList || name == nullptr) continue;
            text.append(first ? "" : ", ").append(name).append(" (").append(number).append(")");
            first = false;
        }
        text += "\n";
    }
    return text;
}

}  // namespace

void report_server_ip_on_qbl_list() {
    const int mode = report_mode();
    if (mode == kNever) return;
    if ((mode == kLateAlways || mode == kLateListed) && !late_afternoon()) return;

    list_holder names;
    if (qbl_read_entries(hf_root_path(QBL_LISTS_FILE).c_str(), &names.list) != 0 ||
        names.list == nullptr) {
        return;
    }
    std::vector<std::string> addresses;
    if (!server_addresses(&addresses) || addresses.empty()) return;

    const std::string map_dir = hf_root_path(QBL_MAP_DIR);
    std::vector<address_hits> results;
    bool listed = false;
    for (const std::string &address : addresses) {
        address_hits result{address, {}};
        lookupMaps(map_dir.c_str(), names.list, address.c_str(), &result.hits.list);
        // Must be read before the move below, which empties result.hits. Hits on lists that are
        // never shown count here too.
        listed = listed || result.hits.list != nullptr;
        results.push_back(std::move(result));
    }
    // Past this point either something is listed or the mode is "2", which also mails when nothing
    // is.
    if (!listed && mode != kLateAlways) return;

    const std::unique_ptr<hf_mailer, mailer_deleter> mailer(hf_mailer_create_default());
    if (!mailer) {
        HF_REPORT_ENOMEM();
        return;
    }
    if (!qv_mailer_set_template_file(
            mailer.get(), listed ? QBL_REPORT_LISTED_TEMPLATE : QBL_REPORT_NOT_LISTED_TEMPLATE)) {
        return;
    }
    const std::string text = listing(results);
    if (text.empty() || !hf_mailer_add_bind_data(mailer.get(), "{{RESULT}}", text.c_str(), true)) {
        return;
    }
    qv_mailer_send_to_admin(mailer.get());
}
