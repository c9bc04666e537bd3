// quorvane-rejections: sets, removes or checks the custom rejection text of a rule.
//
//     quorvane-rejections -n <rule_name> -m <message_to_set> -a | -n <rule_name> -r | -i
//
// A custom text is the file named after the rule in "/etc/quorvane/rejections/" (below the
// installation root), holding the raw text the daemon sends instead of the rule's own message
// (qvd-funcs.h describes the format). -a stores the text of -m exactly as given (an empty text
// removes the rule's file), -r removes the file, -i reads the file of every registered rule. The
// rule must be one the engine registers. The daemon reads these files at every rejection without a
// lock, so a text is written to a temporary file beside the target and renamed over it: the daemon
// sees the old text or the new one, never a part.
//
// Runs as the service account, started by root or by that account; started by root, it becomes
// that account for good (user and group) before it reads anything, so that what it writes is the
// account's and nothing it reads can give root back. Prints nothing on success.
// Exit status 0 on success; 1 for a refused caller, a failed user switch, an empty or invalid
// command line, or an engine that cannot start; 255 when the operation fails (its message on
// standard error). The program sets no log sink: library messages are dropped.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/qvd-funcs.h"
#include "engine/hfspamrule.h"
#include "engine/quorvane.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_list.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"

namespace {

enum rejection_operation : uint8_t {
    OP_NONE = 0,
    OP_ADD = 1,
    OP_REMOVE = 2,
    OP_CHECK = 3,
};

struct rejection_options {
    char *rule;
    uint8_t position;  // 1-based place of rule in the registry; 0 when it is not registered
    uint8_t operation;
    char *message;
};

struct options_deleter {
    void operator()(rejection_options *options) const {
        if (options == nullptr) return;
        free(options->rule);
        free(options->message);
        free(options);
    }
};
using unique_options = std::unique_ptr<rejection_options, options_deleter>;

void usage(const char *program) {
    printf("%s\n\n", std::string(59, '=').c_str());
    printf("Usage: %s [options]\n", program);
    printf("\t-n <rule_name>\n");
    printf("\t-m <message_to_set>\n");
    printf("\t-a (add the message)\n");
    printf("\t-r (remove the rule message)\n");
    printf("\t-i (initialize the cache from file set)\n");
}

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

std::string rejection_dir() { return hf_root_path(QVD_REJECTIONS_DIR); }

// The path of a rule's file, or "" when it cannot be built.
std::string generate_rejection_path(const char *rule) {
    if (empty(rule)) {
        syslog(LOG_ERR, "Invalid parameter to function generate_rejection_path");
        return {};
    }
    try {
        return rejection_dir() + "/" + rule;
    } catch (const std::bad_alloc &) {
        fputs("out of memory allocating rejection path", stderr);
        return {};
    }
}

// The 1-based place of the rule named exactly `name` in the registry, 0 when there is none.
uint8_t rule_position(const char *name) {
    unsigned position = 0;
    for (const hf_list *entry = rule_list; entry != nullptr; entry = entry->next) {
        ++position;
        const auto *rule = static_cast<const spam_rule *>(entry->data);
        if (rule != nullptr && rule->name != nullptr && strcmp(rule->name, name) == 0) {
            return static_cast<uint8_t>(position);
        }
    }
    return 0;
}

// Takes an option's text into a field that must not be set yet.
bool take_once(char *&field, const char *text) {
    if (field != nullptr) return false;
    field = strdup(text);
    return field != nullptr;
}

// The options of the command line, or NULL when it is invalid.
unique_options parse_options(int argc, char **argv) {
    unique_options options(static_cast<rejection_options *>(calloc(1, sizeof(rejection_options))));
    if (options == nullptr) {
        syslog(LOG_ERR, "out of memory allocating options structure");
        return nullptr;
    }
    int c;
    while ((c = getopt(argc, argv, "n:m:ari")) != -1) {
        switch (c) {
        case 'n':
            if (!take_once(options->rule, optarg)) return nullptr;
            break;
        case 'm':
            if (!take_once(options->message, optarg)) return nullptr;
            break;
        case 'a':
        case 'r':
        case 'i':
            if (options->operation != OP_NONE) return nullptr;
            options->operation = c == 'a' ? OP_ADD : c == 'r' ? OP_REMOVE : OP_CHECK;
            break;
        default:
            // getopt has reported the letter; it changes nothing.
            break;
        }
    }
    const bool names_a_rule = options->operation == OP_ADD || options->operation == OP_REMOVE;
    if (names_a_rule && !empty(options->rule)) {
        options->position = rule_position(options->rule);
    }
    return options;
}

// True when the options can run; otherwise the first complaint goes to standard error.
bool validate(const rejection_options &options) {
    const char *complaint = nullptr;
    const bool named = !empty(options.rule);
    if (options.operation == OP_NONE) {
        complaint = "Unknown operation\n";
    } else if (options.operation != OP_CHECK && !named) {
        complaint = "Add or Remove must specify the rule name\n";
    } else if (options.operation == OP_ADD && options.message == nullptr) {
        complaint = "Add operation must specify the message flag\n";
    } else if (options.operation != OP_CHECK && options.position == 0) {
        fprintf(stderr, "unknown rule [%s]\n", options.rule);
        return false;
    }
    if (complaint != nullptr) {
        fputs(complaint, stderr);
        return false;
    }
    return true;
}

bool rejection_dir_exists() {
    const std::string dir = rejection_dir();
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "Fatal error: persistent storage path %s does not exist!\n", dir.c_str());
        return false;
    }
    return true;
}

int remove_rejection(const char *rule) {
    if (!rejection_dir_exists()) return -1;
    const std::string path = generate_rejection_path(rule);
    if (path.empty()) return -1;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        fprintf(stderr, "error unlinking custom rejection [%s]: %s\n", path.c_str(),
                strerror(errno));
        return -1;
    }
    return 0;
}

int add_rejection(const char *rule, const char *message) {
    if (*message == '\0') return remove_rejection(rule);
    const std::string path = generate_rejection_path(rule);
    if (path.empty()) return -1;
    hf_atomic_file file;
    if (!file.open(path.c_str(), 0666 & ~hf_current_umask())) {
        fprintf(stderr, "error opening control file [%s] for writing\n", path.c_str());
        return -1;
    }
    if (!file.write(message, strlen(message)) || !file.commit()) {
        fputs("error writing data to control file\n", stderr);
        return -1;
    }
    return 0;
}

int check_rejections() {
    if (!rejection_dir_exists()) return -1;
    for (const hf_list *entry = rule_list; entry != nullptr; entry = entry->next) {
        const auto *rule = static_cast<const spam_rule *>(entry->data);
        if (rule == nullptr || empty(rule->name)) continue;
        const std::string path = generate_rejection_path(rule->name);
        if (path.empty()) return -1;
        if (!hf_file_exists_ex(path.c_str(), HF_FTYPE_REG)) continue;
        hf_unique_malloc<char> text(hf_file_get_contents_ex(path.c_str(), nullptr));
        if (text == nullptr) {
            fputs("Out of memory reading custom rejection message\n", stderr);
            return -1;
        }
    }
    return 0;
}

int run(const rejection_options &options) {
    switch (options.operation) {
    case OP_ADD:
        return add_rejection(options.rule, options.message);
    case OP_REMOVE:
        return remove_rejection(options.rule);
    default:
        return check_rejections();
    }
}

}  // namespace

int main(int argc, char **argv) {
    hf_open_std_fds();
    const uid_t caller = getuid();
    const uid_t service = hf_service_uid();
    if (caller != 0 && (service == static_cast<uid_t>(-1) || caller != service)) return 1;
    if (!hf_set_run_as("quorvane") || !hf_give_up_root("quorvane")) return 1;
    if (argc < 2) {
        usage(argv[0]);
        return 1;
    }
    umask(022);
    if (!quorvane_init()) {
        fputs("Failed to initialize Quorvane engine!\n", stderr);
        return 1;
    }
    unique_options options = parse_options(argc, argv);
    if (options == nullptr) {
        usage(argv[0]);
        quorvane_destroy_rules();
        return 1;
    }
    if (!validate(*options)) {
        usage(argv[0]);
        quorvane_destroy_rules();
        return 1;
    }
    const int result = run(*options);
    options.reset();
    quorvane_destroy_rules();
    return result & 0xFF;
}
