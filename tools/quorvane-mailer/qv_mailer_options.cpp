/*
 * Turns the mailer's command line into the process-wide record qv_mailer_opts and leaves it ready
 * for sending. parse_mailer_options empties the record, lets the option parser write its strings
 * straight into it, fills in a default directory, joins directory and file into a path that must
 * be a regular file, and last splits the bindings into a map. What an unsuccessful parse has
 * already stored stays in the record, and mailer_options_cleanup releases it at the next parse or
 * at exit.
 */
#include "tools/quorvane-mailer/qv_mailer_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_list.h"
#include "library/hf_opt.h"
#include "library/hf_root.h"
#include "library/hf_stringutils.h"

mailer_options qv_mailer_opts;

namespace {

struct opts_deleter {
    void operator()(hf_opts *opts) const { hf_opts_destroy(opts); }
};

// Describes the options by the record field each one fills, so hf_opts_getopt_ex can store into a
// mailer_options directly. If one registration fails, the unique_ptr frees the half-built set and
// the caller gets NULL; otherwise release() passes ownership to the caller. HF_OPT_NOT_EMPTY on -d
// matters later, because the parse looks at the directory's last character.
hf_opts *build_options() {
    std::unique_ptr<hf_opts, opts_deleter> opts(hf_opts_create(nullptr, nullptr));
    if (!opts ||
        !hf_opts_add(opts.get(), "file", 'f', "The template file", HF_OPT_STRING | HF_OPT_REQUIRED,
                     mailer_options, file) ||
        !hf_opts_add(opts.get(), "directory", 'd', "The template directory",
                     HF_OPT_STRING | HF_OPT_NOT_EMPTY, mailer_options, directory) ||
        !hf_opts_add(opts.get(), "bind", 'b', "The bind data in JSON for template",
                     HF_OPT_STRING | HF_OPT_NOT_EMPTY, mailer_options, bind) ||
        !__hf_opts_add(opts.get(), "help", 'h', "Prints this usage", HF_OPT_HELP, 0)) {
        return nullptr;
    }
    return opts.release();
}

// Splits the -b text into bind_map: pieces separated by ';', each "key:value"; a piece without
// ':' is ignored and a key given twice keeps its first value.
bool parse_bindings(const char *bind) {
    hf_list *pieces = nullptr;
    if (!hf_list_from_string_by_char(&pieces, bind, strlen(bind), ';')) {
        // The list is destroyed here too, in case the split failed after some pieces were made.
        hf_destroy_list(&pieces, free);
        fprintf(stderr, "Error parsing data bindings\n");
        return false;
    }
    qv_mailer_opts.bind_map = hf_map_create(0, 0);
    bool ok = qv_mailer_opts.bind_map != nullptr;
    // "a:1;b:x:y;c;a:2" gives a = "1" and b = "x:y": only the first ':' splits, "c" has none, and
    // the second "a" is found in the map and skipped. A failed store clears ok, which ends the
    // loop.
    for (hf_list *piece = pieces; ok && piece != nullptr; piece = piece->next) {
        char *text = static_cast<char *>(piece->data);
        char *colon = strchr(text, ':');
        if (colon == nullptr) continue;
        *colon = '\0';
        const char *value = colon + 1;
        if (hf_map_fetch(qv_mailer_opts.bind_map, text, nullptr)) continue;
        // The length counts the NUL, so the stored value is a complete C string. The map needs its
        // own copy because value points into a piece that is freed below.
        ok = hf_map_store_ex(qv_mailer_opts.bind_map, text, value, strlen(value) + 1, true, nullptr);
    }
    hf_destroy_list(&pieces, free);
    if (!ok) fprintf(stderr, "Error parsing data bindings\n");
    return ok;
}

}  // namespace

void mailer_options_cleanup() {
    free(qv_mailer_opts.file);
    free(qv_mailer_opts.directory);
    free(qv_mailer_opts.template_path);
    free(qv_mailer_opts.bind);
    hf_map_destroy(qv_mailer_opts.bind_map);
    // The reset makes a second call harmless: the exit handler, or the next parse, finds null
    // pointers instead of freed ones.
    qv_mailer_opts = mailer_options{};
}

bool parse_mailer_options(int argc, char **argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    mailer_options_cleanup();
    static bool registered = false;
    if (!registered) {
        // Registered before the first allocation, so each later return, successful or not, can
        // leave its strings to the exit handler. The static flag keeps repeated parses from
        // registering it again.
        if (atexit(mailer_options_cleanup) != 0) {
            HF_LOG_ERROR("Failed to register atexit handler");
            return false;
        }
        registered = true;
    }
    std::unique_ptr<hf_opts, opts_deleter> opts(build_options());
    if (!opts) {
        HF_LOG_ERROR("Failed to initialize options");
        return false;
    }
    if (!hf_opts_getopt_ex(opts.get(), &qv_mailer_opts, nullptr, argc, argv)) return false;

    if (qv_mailer_opts.directory == nullptr) {
        qv_mailer_opts.directory = strdup(hf_root_path("/etc/quorvane/email/template/").c_str());
        if (qv_mailer_opts.directory == nullptr) {
            HF_REPORT_ENOMEM();
            return false;
        }
    }
    const char *dir = qv_mailer_opts.directory;
    // Needs a non-empty directory, which the default and HF_OPT_NOT_EMPTY provide. "/t/" and "/t"
    // with file "a.txt" both give "/t/a.txt".
    const bool slash = dir[strlen(dir) - 1] == '/';
    if (hf_asprintf(&qv_mailer_opts.template_path, "%s%s%s", dir, slash ? "" : "/",
                    qv_mailer_opts.file) < 0) {
        return false;
    }
    if (!hf_file_exists_ex(qv_mailer_opts.template_path, HF_FTYPE_REG)) {
        fprintf(stderr, "Cannot find template\n");
        hf_opts_usage(opts.get(), argv[0], stdout);
        return false;
    }
    return qv_mailer_opts.bind == nullptr || parse_bindings(qv_mailer_opts.bind);
}
