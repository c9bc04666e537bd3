/*
 * Turns command-line choices and a filled red-flags record into a finished report. The calls build
 * on each other: parse_red_flags_options settles mode and format, retrieve_red_flags passes one
 * record through the collector table, and write_red_flags renders that record and delivers the
 * text. Rendering is completed in memory before the output is touched, so a failed rendering
 * leaves the panel's file and standard output as they were. The list form and the JSON form walk
 * the record separately and only read it, so a new field has to be added to both to appear in
 * both.
 */
#include "tools/quorvane-red-flags/qn_red_flags_report.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_opt.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"
#include "tools/quorvane-red-flags/qn_network_errors.h"
#include "tools/quorvane-red-flags/qn_utils.h"

namespace {

// The panel's file: "red_flags_data" in the control directory of the configuration.
constexpr const char kConfigDir[] = "/etc/quorvane";
// Kept apart from kConfigDir because write_panel_file opens it as a step below the configuration
// directory, not as part of one joined path.
constexpr const char kControlDir[] = "control";
constexpr const char kPanelFile[] = "red_flags_data";
// Readable by every account, writable by the owner only.
constexpr mode_t kPanelFileMode = 0644;

// Lets unique_ptr release the option parser on each return path of parse_red_flags_options.
// unique_ptr skips the deleter for a null pointer, so a failed hf_opts_create needs no special
// case.
struct opts_deleter {
    void operator()(hf_opts *opts) const { hf_opts_destroy(opts); }
};
struct json_deleter {
    void operator()(hf_json_node *node) const { hf_json_destroy_node(node); }
};
using unique_json = std::unique_ptr<hf_json_node, json_deleter>;

const char *yes_no(bool flag) { return flag ? "YES" : "NO"; }

// Expects a list whose data are C strings; the network error records need dump_network_errors
// instead. A NULL list is the empty list and prints nothing, so the caller's heading then stands
// alone.
void dump_list(FILE *out, const hf_list *list) {
    for (; list != nullptr; list = list->next) {
        // The temporary string made by printable_text lives until the end of the full fprintf
        // expression, which is what makes c_str() valid here. Storing that pointer for later use
        // would leave it dangling.
        fprintf(out, "+ [%s]\n", printable_text(static_cast<const char *>(list->data)).c_str());
    }
}

// Only a NULL text selects the replacement word; an empty string counts as present and does not
// turn into "NONE".
std::string or_none(const char *text, const char *none) {
    return text != nullptr ? printable_text(text) : none;
}

// Builds the JSON object member by member; the first failure spoils the whole object.
class json_builder {
public:
    // A failed allocation leaves root_ null, the same state as a later failure, so the constructor
    // needs no error report of its own.
    json_builder() : root_(hf_json_create_node_object_ex(nullptr, nullptr, nullptr)) {}

    // root_ doubles as the error state: once it is null, each adding method does nothing and
    // release returns null. That is why convert_red_flags_to_json can chain its calls unchecked
    // and test only the end result.
    void flag(const char *name, bool value) {
        if (root_ && hf_json_create_node_bool_ex(root_.get(), name, value) == nullptr) root_.reset();
    }
    void text(const char *name, const char *value) {
        // A NULL value becomes the string "none", lower case here while the list form prints
        // "NONE"; the member is present either way.
        if (root_ &&
            hf_json_create_node_string_ex(root_.get(), name, value != nullptr ? value : "none") ==
                nullptr) {
            root_.reset();
        }
    }
    void list(const char *name, const hf_list *items) {
        if (root_ && !add_json_string_list(name, items, root_.get())) root_.reset();
    }
    // A flag that is true when the list is not empty, then the list.
    void flagged_list(const char *flag_name, const char *list_name, const hf_list *items) {
        // The flag is derived from the list rather than stored, so the two cannot disagree. An
        // empty list gives false and is still passed on to list.
        flag(flag_name, items != nullptr);
        list(list_name, items);
    }
    // With no records the flag is false and the member is an empty object; the loop does not run
    // and the builder stays valid.
    void network_errors_list(const hf_list *records) {
        flag("network_errors_red_flag", records != nullptr);
        if (!root_) return;
        // Created under root_, so it is not released separately: resetting root_ is the only
        // cleanup done for it.
        hf_json_node *object = hf_json_create_node_object_ex(root_.get(), "network_errors_list", nullptr);
        for (; object != nullptr && records != nullptr; records = records->next) {
            hf_json_node *record =
                convert_network_errors_to_json(static_cast<const network_errors *>(records->data));
            // A record that could not be attached still belongs to this function and is destroyed
            // here. After a successful add it belongs to the object and must not be freed.
            if (record == nullptr || !hf_json_add_node(object, record)) {
                hf_json_destroy_node(record);
                // Ends the loop and marks the failure for the test below it, which drops the whole
                // tree instead of sending a partial list of errors.
                object = nullptr;
            }
        }
        if (object == nullptr) root_.reset();
    }
    // Passes ownership to the caller and leaves the builder empty, so its destructor frees
    // nothing.
    hf_json_node *release() { return root_.release(); }

private:
    unique_json root_;
};

// The report in its form, in memory.
bool render(const red_flags *flags, uint8_t format, std::string &text) {
    // Anything other than the JSON value takes the list branch, RED_FLAGS_FORMAT_NONE included;
    // parse_red_flags_options is what rejects a missing format.
    if (format == RED_FLAGS_FORMAT_JSON) {
        unique_json json(convert_red_flags_to_json(flags));
        size_t size = 0;
        // A failed conversion and a failed serialisation both end as a null pointer, so one test
        // covers them. convert_red_flags_to_json has logged its own failure by then.
        hf_unique_malloc<char> compact(json ? hf_json_to_string_ex(json.get(), false, &size) : nullptr);
        if (compact == nullptr) return false;
        text.assign(compact.get(), size);
        return true;
    }
    char *buffer = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buffer, &size);
    if (stream == nullptr) {
        HF_LOG_ERROR("Failed to open a memory stream: %s", strerror(errno));
        return false;
    }
    dump_red_flags(stream, flags);
    const bool rendered = !ferror(stream) && fclose(stream) == 0;
    // The stream sets buffer and size when it is flushed or closed, so the copy has to come after
    // fclose. The buffer is malloc'd by open_memstream and stays the caller's to free.
    if (rendered) text.assign(buffer, size);
    free(buffer);
    return rendered;
}

bool write_panel_file(const std::string &text) {
    const std::string config = hf_root_path(kConfigDir);
    // The directory must already exist: it is opened, not created, and a failure ends the write
    // before a temporary file is made.
    hf_unique_fd control = hf_open_below(config.c_str(), kControlDir, O_RDONLY | O_DIRECTORY, 0, 0);
    if (!control) return false;
    hf_atomic_file file;
    // The chain stops at the first failure, so commit runs only after the full text was written
    // and a short write never replaces the previous report. Since locals are destroyed in reverse
    // order, file goes before the control descriptor is closed.
    return file.open_at(control.get(), kPanelFile, kPanelFileMode) &&
           file.write(text.data(), text.size()) && file.commit();
}

bool write_stdout(const std::string &text) {
    // fwrite may only fill the stdio buffer, so an error such as a full disk can first show up at
    // fflush. Without the flush the function could report success for output that was never
    // delivered.
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
        HF_LOG_ERROR("Failed to write the report: %s", strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

// Options are stored by field: print and file both write mode, list and json both write format.
// The zero fill must come first, because a field still at its NONE value (0) afterwards is how a
// missing choice is detected. For example, "-p -j" gives mode 1 and format 2, while "-p" alone
// leaves format 0 and fails.
bool parse_red_flags_options(red_flags_options *options, int argc, char **argv) {
    if (options == nullptr || argc < 1 || argv == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    *options = {};
    std::unique_ptr<hf_opts, opts_deleter> opts(hf_opts_create(nullptr, nullptr));
    if (opts == nullptr ||
        !hf_opts_add(opts.get(), "print", 'p', "Output to stdout",
                     HF_OPT_SWITCH_VALUE(RED_FLAGS_MODE_PRINT), red_flags_options, mode) ||
        !hf_opts_add(opts.get(), "file", 'f', "Output to preset file",
                     HF_OPT_SWITCH_VALUE(RED_FLAGS_MODE_FILE), red_flags_options, mode) ||
        !hf_opts_add(opts.get(), "list", 'l', "Output in list format",
                     HF_OPT_SWITCH_VALUE(RED_FLAGS_FORMAT_LIST), red_flags_options, format) ||
        !hf_opts_add(opts.get(), "json", 'j', "Output in json format",
                     HF_OPT_SWITCH_VALUE(RED_FLAGS_FORMAT_JSON), red_flags_options, format) ||
        !__hf_opts_add(opts.get(), "help", 'h', "Prints this usage", HF_OPT_HELP, 0)) {
        HF_LOG_ERROR("Failed to initialize options");
        return false;
    }
    if (!hf_opts_getopt_ex(opts.get(), options, nullptr, argc, argv)) {
        hf_opts_usage(opts.get(), argv[0], stdout);
        return false;
    }
    if (options->mode == RED_FLAGS_MODE_NONE) {
        fputs("Must specify exactly one output mode: -p or -f\n", stderr);
        hf_opts_usage(opts.get(), argv[0], stdout);
        return false;
    }
    if (options->format == RED_FLAGS_FORMAT_NONE) {
        fputs("Must specify exactly one output format: -l or -j\n", stderr);
        return false;
    }
    return true;
}

// Declared in the header without a size, so the closing nullptr is the only sign of the end; new
// collectors go before it.
void (*const red_flag_collectors[])(red_flags *) = {
    retrieve_outbound_ip,      retrieve_uptime,    retrieve_disk_space,
    retrieve_resolvers,        retrieve_network_errors, retrieve_distribution_eol,
    retrieve_sar_stats,        retrieve_quorvane,  retrieve_pop3_enabled,
    retrieve_hostname_fqdn,    nullptr,
};

// The check here logs a NULL record once; without it each collector in the table would log the
// same error.
void retrieve_red_flags(red_flags *flags) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    for (auto collector = red_flag_collectors; *collector != nullptr; ++collector) (*collector)(flags);
}

// Every heading and flag line is printed even when nothing was found. Resolvers that do not answer
// and network errors are the exception: they have no flag line and leave no trace when their lists
// are empty.
void dump_red_flags(FILE *out, const red_flags *flags) {
    if (out == nullptr || flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    fputs("Dumping red flags\n-----------------\n", out);
    fprintf(out, "Uptime Red Flag : [%s]\n", yes_no(flags->uptime_red_flag));
    fputs("The uptime arguments are:\n", out);
    dump_list(out, flags->uptime_args);
    fprintf(out, "Disk Space Red Flag : [%s]\n", yes_no(flags->disk_space_red_flag));
    fputs("The disk space arguments are:\n", out);
    dump_list(out, flags->disk_space_args);
    fprintf(out, "IPv6 stack red flag : [%s]\n", yes_no(flags->ipv6_stack_red_flag));
    fprintf(out, "Outbound IP No PTR Red Flag : [%s]\n", yes_no(flags->outbound_ip_no_ptr_red_flag));
    fprintf(out, "Outbound IP: [%s]\n", or_none(flags->outbound_ip, "NONE").c_str());
    fprintf(out, "Outbound PTR: [%s]\n", or_none(flags->outbound_ptr, "NONE").c_str());
    fprintf(out, "Resolver number red flag : [%s]\n", yes_no(flags->resolver_number_red_flag));
    // The record has no stored flag for free resolvers; a list with entries is the flag.
    fprintf(out, "Free resolvers red flag : [%s]\n", yes_no(flags->free_resolvers_list != nullptr));
    for (const hf_list *entry = flags->free_resolvers_list; entry != nullptr; entry = entry->next) {
        fprintf(out, "Resolver [%s] is free\n",
                printable_text(static_cast<const char *>(entry->data)).c_str());
    }
    for (const hf_list *entry = flags->resolver_not_responding_list; entry != nullptr;
         entry = entry->next) {
        fprintf(out, "Resolver [%s] is not responding\n",
                printable_text(static_cast<const char *>(entry->data)).c_str());
    }
    for (const hf_list *entry = flags->network_errors_list; entry != nullptr; entry = entry->next) {
        dump_network_errors(out, static_cast<const network_errors *>(entry->data));
    }
    fprintf(out, "Distribution EOL red flag : [%s]\n", yes_no(flags->distribution_eol_red_flag));
    fputs("The distribution eol arguments are:\n", out);
    dump_list(out, flags->distribution_eol_args);
    fprintf(out, "High memory swap red flag : [%s]\n", yes_no(flags->high_memory_swap_red_flag));
    fprintf(out, "High disk utilization red flag : [%s]\n",
            yes_no(flags->high_disk_utilization_red_flag));
    fprintf(out, "Quorvane Enabled red flag : [%s]\n", yes_no(flags->quorvane_enabled_red_flag));
    fputs("The following recommended rules are not enabled\n", out);
    dump_list(out, flags->quorvane_recommended_rules_disabled_list);
    fputs("The following recommended qbl are not enabled\n", out);
    dump_list(out, flags->quorvane_recommended_qbl_disabled_list);
    fputs("The following recommended rbls are not enabled\n", out);
    dump_list(out, flags->quorvane_recommended_rbl_disabled_list);
    fputs("The following recommended rbls are unresponsive\n", out);
    dump_list(out, flags->quorvane_unresponsive_rbls_list);
    fprintf(out, "Quorvane Log red flag : [%s]\n", yes_no(flags->quorvane_log_red_flag));
    fputs("The quorvane log arguments are:\n", out);
    dump_list(out, flags->quorvane_log_args);
    fprintf(out, "Quorvane CageFS excluded red flag : [%s]\n",
            yes_no(flags->quorvane_cagefs_excluded_red_flag));
    fprintf(out, "Quorvane Hooks red flag : [%s]\n", yes_no(flags->quorvane_hooks_red_flag));
    fprintf(out, "POP3 Enabled Red Flag : [%s]\n", yes_no(flags->pop3_enabled_red_flag));
    fprintf(out, "Hostname FQDN Red Flag : [%s]\n", yes_no(flags->hostname_fqdn_red_flag));
    fprintf(out, "Hostname: [%s]\n", or_none(flags->hostname, "NONE").c_str());
}

// Member names are what the panel reads, so renaming one changes the interface. The arguments of
// uptime, disk space and the log are left out unless their flag is set, which makes 32 members at
// least and 35 with all three. The end-of-life arguments are added regardless of their flag.
hf_json_node *convert_red_flags_to_json(const red_flags *flags) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    json_builder json;
    json.flag("uptime_red_flag", flags->uptime_red_flag);
    if (flags->uptime_red_flag) json.list("uptime_args", flags->uptime_args);
    json.flag("disk_space_red_flag", flags->disk_space_red_flag);
    if (flags->disk_space_red_flag) json.list("disk_space_args", flags->disk_space_args);
    json.flag("ipv6_stack_red_flag", flags->ipv6_stack_red_flag);
    json.flag("outbound_ip_no_ptr_red_flag", flags->outbound_ip_no_ptr_red_flag);
    json.text("outbound_ip", flags->outbound_ip);
    json.text("outbound_ptr", flags->outbound_ptr);
    json.flag("resolver_number_red_flag", flags->resolver_number_red_flag);
    json.flagged_list("free_resolvers_red_flag", "free_resolvers_list", flags->free_resolvers_list);
    json.flagged_list("resolver_not_responding_red_flag", "resolver_not_responding_list",
                      flags->resolver_not_responding_list);
    json.network_errors_list(flags->network_errors_list);
    json.flag("distribution_eol_red_flag", flags->distribution_eol_red_flag);
    json.list("distribution_eol_args", flags->distribution_eol_args);
    json.flag("high_memory_swap_red_flag", flags->high_memory_swap_red_flag);
    json.flag("high_disk_utilization_red_flag", flags->high_disk_utilization_red_flag);
    json.flag("quorvane_enabled_red_flag", flags->quorvane_enabled_red_flag);
    json.flagged_list("quorvane_recommended_rules_disabled_red_flag",
                      "quorvane_recommended_rules_disabled_list",
                      flags->quorvane_recommended_rules_disabled_list);
    json.flagged_list("quorvane_recommended_qbl_disabled_red_flag",
                      "quorvane_recommended_qbl_disabled_list",
                      flags->quorvane_recommended_qbl_disabled_list);
    json.flagged_list("quorvane_recommended_rbl_disabled_red_flag",
                      "quorvane_recommended_rbl_disabled_list",
                      flags->quorvane_recommended_rbl_disabled_list);
    json.flagged_list("quorvane_unresponsive_rbls_red_flag", "quorvane_unresponsive_rbls_list",
                      flags->quorvane_unresponsive_rbls_list);
    json.flag("quorvane_log_red_flag", flags->quorvane_log_red_flag);
    if (flags->quorvane_log_red_flag) json.list("quorvane_log_args", flags->quorvane_log_args);
    json.flag("quorvane_cagefs_excluded_red_flag", flags->quorvane_cagefs_excluded_red_flag);
    json.flag("quorvane_hooks_red_flag", flags->quorvane_hooks_red_flag);
    json.flag("pop3_enabled_red_flag", flags->pop3_enabled_red_flag);
    json.flag("hostname_fqdn_red_flag", flags->hostname_fqdn_red_flag);
    json.text("hostname", flags->hostname);
    // Null here means that some member could not be added, or that the root was never created; the
    // builder does not keep which one.
    hf_json_node *root = json.release();
    if (root == nullptr) HF_LOG_ERROR("Failed to build the red flags JSON object");
    return root;
}

bool write_red_flags(const red_flags *flags, const red_flags_options &options) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    std::string text;
    if (!render(flags, options.format, text)) return false;
    // Any mode other than the file mode goes to standard output. The text is sent exactly as
    // rendered, with no newline added after the JSON.
    return options.mode == RED_FLAGS_MODE_FILE ? write_panel_file(text) : write_stdout(text);
}
