// quorvane-qbl-check: is an IPv4 address listed in the block maps of /var/cache/qbl/?
//
//     quorvane-qbl-check -i <ip> [-l <comma separated lists>] [-d]
//
// Prints the names of the lists that hold the address, in the order given, joined by "," and
// ended by a newline, and exits 1; exits 0 without output when no list holds it (also when the
// lookup itself fails); exits 255 after the usage for a command-line error. List names are file
// names in the map directory: only names of digits are looked up, any other is skipped. The
// program registers no log callback, so library messages are dropped; -d describes the lookup on
// standard error. The maps are the service account's, downloaded from mirrors: started by root,
// the check becomes that account for good before it reads them.
#include <getopt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "blockmaps/lookup.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_list.h"
#include "library/hf_rfc.h"
#include "library/hf_root.h"
#include "library/hf_stringutils.h"

struct qbl_check_options {
    uint8_t debug;
    char *ip;     // owned
    char *lists;  // owned: comma-separated list names, blanks removed
};

namespace {

constexpr char kDefaultLists[] = "4,5,23,35,36,37,38,40,41,42,43,44";
constexpr int kListed = 1;
constexpr int kUsage = 255;

void usage(const char *program) {
    printf("Usage: %s -i <ip> [-l <lists>] -[d]\n", program);
    printf("\t-i <ip address to lookup>\n");
    printf("\t-l <comma separated list of qbl to lookup> -- exclude to lookup all lists\n");
    printf("\t-d RUN IN DEBUG MODE\n");
}

}  // namespace

void free_qbl_check_options(qbl_check_options *options) {
    if (options == nullptr) return;
    free(options->ip);
    free(options->lists);
    free(options);
}

// The options of the command line, or NULL after printing the reason on standard error.
qbl_check_options *parse_qbl_check_options(int argc, char **argv) {
    if (argc < 2) return nullptr;
    auto *options = static_cast<qbl_check_options *>(calloc(1, sizeof(qbl_check_options)));
    if (options == nullptr) {
        fputs("Error allocing memory for options structure\n", stderr);
        return nullptr;
    }
    hf_unique_malloc<char> lists;
    for (int c; (c = getopt(argc, argv, "i:l:d")) != -1;) {
        switch (c) {
        case 'i':
            free(options->ip);
            options->ip = strdup(optarg);
            if (options->ip == nullptr) {
                fprintf(stderr, "Error copying ip address argument: %s\n", strerror(errno));
                free_qbl_check_options(options);
                return nullptr;
            }
            break;
        case 'l':
            lists.reset(strdup(optarg));
            if (!lists) {
                fprintf(stderr, "Error copying list string argument: %s\n", strerror(errno));
                free_qbl_check_options(options);
                return nullptr;
            }
            break;
        case 'd':
            options->debug = 1;
            break;
        default:
            fprintf(stderr, "Unknown argument %c\n", optopt);
            free_qbl_check_options(options);
            return nullptr;
        }
    }
    if (options->ip == nullptr) {
        fputs("Missing required argument -i\n", stderr);
        free_qbl_check_options(options);
        return nullptr;
    }
    if (hf_is_ip(options->ip) != AF_INET) {
        fprintf(stderr, "Invalid IPv4 address %s\n", options->ip);
        free_qbl_check_options(options);
        return nullptr;
    }
    if (!lists) {
        lists.reset(strdup(kDefaultLists));
        if (!lists) {
            fputs("Error allocating memory for default list string\n", stderr);
            free_qbl_check_options(options);
            return nullptr;
        }
    }
    options->lists = lists.release();
    hf_strip_whitespace(&options->lists);
    return options;
}

int main(int argc, char **argv) {
    umask(022);
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "quorvane-qbl-check";
    std::unique_ptr<qbl_check_options, decltype(&free_qbl_check_options)> options(
        parse_qbl_check_options(argc, argv), free_qbl_check_options);
    if (!options) {
        usage(program);
        return kUsage;
    }
    if (!hf_give_up_root("quorvane")) {
        // No lookup is made.
        fprintf(stderr, "Failed to give up root for quorvane: %s\n", strerror(errno));
        return 0;
    }
    const std::string dir = hf_root_path(QBL_MAP_DIR);
    if (options->debug != 0) {
        fputs("options parsed\n", stderr);
        fprintf(stderr, "looking up ip address [%s]\n", options->ip);
        fprintf(stderr, "against QBL lists [%s]\n", options->lists);
        fprintf(stderr, "files located in [%s]\n", dir.c_str());
    }
    hf_list *names = hf_list_split(options->lists, ",");
    if (names == nullptr) {
        fputs("Failed to split QBL list string\n", stderr);
        return kUsage;
    }
    hf_list *hits = nullptr;
    const bool listed = lookupMaps(dir.c_str(), names, options->ip, &hits);
    hf_destroy_list(&names, free);
    if (!listed) {
        hf_destroy_list(&hits, free);
        return 0;
    }
    hf_unique_malloc<char> joined(hf_list_join(hits, ","));
    hf_destroy_list(&hits, free);
    printf("%s\n", joined ? joined.get() : "");
    return kListed;
}
