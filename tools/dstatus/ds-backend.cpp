/*
 * Parses an argument vector into one heap record, or into a complaint and the usage text on
 * standard error. The getopt loop in load_options only gathers facts: the first home and domain,
 * how many operations were asked for, and whether a letter was bad or an allocation failed. The
 * verdict falls after the loop, so -h may stand before or after its operation. The record reaches
 * the caller only with dstatus_parse::ok; on the other results it is freed here and *options stays
 * untouched.
 */
#include "tools/dstatus/ds-backend.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"
#include "library/hf_rfc.h"
#include "library/hf_stringutils.h"

namespace {

constexpr const char kOptionString[] = "h:a:d:q:rD";

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

// The first non-empty argument of an option is kept.
bool keep_first(char **slot, const char *argument) {
    // True means only that no allocation failed; a repeated or empty argument is passed over and
    // still gives true.
    if (*slot != nullptr || empty(argument)) return true;
    *slot = strdup(argument);
    if (*slot == nullptr) HF_REPORT_ENOMEM();
    return *slot != nullptr;
}

}  // namespace

void dstatus_usage() {
    fprintf(stderr, "Usage: %s <options>\n\n", "quorvane-dstatus");
    fputs("Where options are:\n", stderr);
    fputs("    -h <path>    *home* path argument - required for 'add' and 'remove' operations\n", stderr);
    fputs("    -a <domain>  request to *add* a domain for protection. Requires -h as well\n", stderr);
    fputs("    -d <domain>  request to *delete* a domain from protection stack\n", stderr);
    fputs("    -q <domain>  request to *query* a domain to see if it is protected or not\n", stderr);
    fputs("    -r           request to remove all domains associated with the given home path\n", stderr);
    fputs("    -D           request to *dump* every protected domain with its home path\n", stderr);
    fputs("\n", stderr);
}

void dstatus_options_destroy(dstatus_options *options) {
    if (options == nullptr) return;
    free(options->home);
    free(options->domain);
    free(options);
}

dstatus_parse load_options(int argc, char **argv, dstatus_options **options) {
    if (argc < 1 || argv == nullptr || options == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return dstatus_parse::failed;
    }
    // The zero fill matters: keep_first takes a null slot as free, and dstatus_options_destroy can
    // free a half-filled record.
    auto *record = static_cast<dstatus_options *>(calloc(1, sizeof(dstatus_options)));
    if (record == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        fprintf(stderr, "Error occurred loading options: %s\n", strerror(ENOMEM));
        return dstatus_parse::failed;
    }
    // Counts operation letters, repeats and empty arguments included, so "-a x -a x" gives 2 and
    // is refused.
    int operations = 0;
    bool bad = false;
    bool memory = true;
    int letter;
    opterr = 1;
    // getopt keeps its position in a global; 1 makes the scan start at the first argument.
    optind = 1;
    while ((letter = getopt(argc, argv, kOptionString)) != -1) {
        uint8_t operation = DS_OP_NONE;
        switch (letter) {
        // keep_first stands left of && so that it still runs after an earlier failure, while
        // memory stays false once it was false.
        case 'h': memory = keep_first(&record->home, optarg) && memory; continue;
        case 'a': operation = DS_OP_ADD; break;
        case 'd': operation = DS_OP_DELETE; break;
        case 'q': operation = DS_OP_QUERY; break;
        case 'r': operation = DS_OP_REMOVE_HOME; break;
        case 'D': operation = DS_OP_DUMP; break;
        default:
            // getopt has said what is wrong with an option that lacks its argument.
            if (optopt == ':' || strchr(kOptionString, optopt) == nullptr) {
                // The colon has its own test because strchr would find it in kOptionString,
                // although it is no option letter.
                fprintf(stderr, "Unrecognized option: -%c\n", optopt);
            }
            bad = true;
            continue;
        }
        ++operations;
        if (operation == DS_OP_REMOVE_HOME || operation == DS_OP_DUMP) {
            record->operation = operation;
        } else if (record->domain == nullptr && !empty(optarg)) {
            // Operation and domain are set together. With -a "" the operation stays DS_OP_NONE
            // while the count is 1, so the complaint is about the domain, not about a missing -h.
            record->operation = operation;
            memory = keep_first(&record->domain, optarg) && memory;
        }
    }
    if (!memory) {
        fprintf(stderr, "Error occurred loading options: %s\n", strerror(ENOMEM));
        dstatus_options_destroy(record);
        return dstatus_parse::failed;
    }
    const bool add_without_home = record->operation == DS_OP_ADD && record->home == nullptr;
    const bool remove_without_home =
        record->operation == DS_OP_REMOVE_HOME && record->home == nullptr;
    bool usage = true;
    if (operations != 1) {
        fputs("You must specify one and only one operation.\n", stderr);
        if (add_without_home) fputs("Add operations require that you specify the -h flag as well\n", stderr);
        if (remove_without_home) fputs("Remove operations require that you specify the -h flag as well\n", stderr);
    } else if (add_without_home) {
        fputs("Add operations require that you specify the -h flag as well\n", stderr);
    } else if (remove_without_home) {
        fputs("Remove operations require that you specify the -h flag as well\n", stderr);
    } else if (bad) {
        // the usage alone
    } else if (record->operation != DS_OP_REMOVE_HOME && record->operation != DS_OP_DUMP &&
               (record->domain == nullptr || !hf_valid_domain(record->domain))) {
        fputs("Invalid domain argument\n", stderr);
    } else {
        usage = false;
    }
    if (usage) {
        dstatus_usage();
        dstatus_options_destroy(record);
        return dstatus_parse::usage;
    }
    // Null here for -r and -D: a domain option beside them would have raised the count to 2.
    if (record->domain != nullptr) hf_lower(record->domain);
    *options = record;
    return dstatus_parse::ok;
}

