/*
 * Loads a definitions file into a list of domain sets and turns the reader's count of bad lines
 * into a pass or fail. Both modes reach the same verdict: the quiet one returns it at once, the
 * other first walks the list and logs each set. Null or blank entries met on that walk are logged
 * and skipped without changing the result.
 */
#include "tools/definitions_refresh/known_sender_forgery_checker_funcs.h"

#include <arpa/inet.h>

#include <memory>

#include "known_sender_forgery/known_sender_forgery_funcs.h"
#include "library/hf_clibs.h"
#include "library/hf_list.h"

namespace {

// Lets the smart pointer free the whole loaded list on each return path, so the reporting code
// only borrows from it.
struct sets_deleter {
    void operator()(ksf_domain_ip_sets *sets) const { ksf_destroy_domain_ip_sets(sets); }
};

// Logs one definition and its networks.
void report_set(const ksf_domain_ip_set *set) {
    if (set == nullptr) {
        HF_LOG_ERROR("Blank domain/ips struct?");
        return;
    }
    if (set->domain == nullptr || *set->domain == '\0') {
        HF_LOG_ERROR("Domain is blank?");
        return;
    }
    HF_LOG_INFO("Found domain [%s] with %d CIDR(s).", set->domain, hf_list_count(set->ranges));
    for (const hf_list *r = set->ranges; r != nullptr; r = r->next) {
        const auto *range = static_cast<const ksf_ip_range *>(r->data);
        if (range == nullptr) {
            HF_LOG_ERROR("NULL ip range struct?");
            continue;
        }
        // The range holds its address in host byte order while inet_ntop expects network order;
        // without htonl the octets would print reversed on a little-endian machine.
        const struct in_addr address {htonl(range->address)};
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
            HF_LOG_ERROR("Failed to convert IP to a string");
            continue;
        }
        HF_LOG_INFO("\tCIDR: %s/%d", text, static_cast<int>(range->prefix));
    }
}

}  // namespace

bool ksf_checker_check_file(const char *path, bool quiet) {
    const std::unique_ptr<ksf_domain_ip_sets, sets_deleter> sets(ksf_load_list(path));
    if (!sets) {
        if (!quiet) HF_LOG_INFO("There was a critical error loading the list.");
        return false;
    }
    // A file that loads with no definitions in it passes too, since only unparseable lines count.
    if (quiet) return sets->unparseable == 0;

    const int count = hf_list_count(sets->sets);
    if (count > 0) {
        HF_LOG_INFO("Found %d domain(s) listed in the file.", count);
    } else {
        HF_LOG_INFO("No domains found.");
    }
    for (const hf_list *s = sets->sets; s != nullptr; s = s->next) {
        report_set(static_cast<const ksf_domain_ip_set *>(s->data));
    }
    if (sets->unparseable > 0) {
        HF_LOG_INFO("Found %d invalid KSF entries.", sets->unparseable);
        return false;
    }
    return true;
}
