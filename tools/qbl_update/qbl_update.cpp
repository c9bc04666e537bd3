// qbl_update: keeps the block maps current. For every list of the lists file it fetches the
// compressed map from the first mirror of the mirrors file that delivers it, tests it and, with
// -u, installs it over the live map in the output directory when it changed or the map is
// missing. Exit status 0 once the lists were processed, whatever the downloads gave; 1 for the
// usage, an unusable environment and missing or empty input files. Started by root (also with
// root kept behind the service account), it becomes the service account for good before anything
// else, so that nothing that handles what a mirror sent can take root back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_list.h"
#include "library/hf_root.h"
#include "library/hf_segv.h"
#include "tools/qbl_update/qbl_functions.h"

namespace {

[[noreturn]] void usage(const char *program) {
    if (program != nullptr) {
        printf("Usage: %s [-f listsfile] [-m mirrorfile] [-u] <outdir>\n", program);
    } else {
        printf("Usage: qbl_update [-f listsfile] [-m mirrorfile] [-u] <outdir>\n");
    }
    printf("--------------------------------------------------\n");
    exit(1);
}

// The retired list leaves no archive and no map behind.
void __cleanQbl(const qbl_options &options) {
    for (const std::string &path :
         {options.incoming_dir + "/" + QBL_RETIRED_LIST + ".bz2",
          options.output_dir + "/" + QBL_RETIRED_LIST}) {
        if (hf_file_exists_ex(path.c_str(), HF_FTYPE_REG)) unlink(path.c_str());
    }
}

struct list_holder {
    hf_list *list = nullptr;
    ~list_holder() { hf_destroy_list(&list, free); }
};

}  // namespace

int main(int argc, char **argv) {
    hf_open_std_fds();
    // Before the crash trap, whose directory the service account must be able to remove again.
    if (!hf_give_up_root("quorvane")) {
        fprintf(stderr, "Unable to become quorvane\n");
        return 1;
    }
    hf_trap_segfault(hf_root_path("/tmp/").c_str(), "qbl_update");

    qbl_options options;
    if (!handle_arguments(argc, argv, &options)) usage(argc > 0 ? argv[0] : nullptr);
    if (!valid_options(options)) {
        printf("environment not sane..\n");
        return 1;
    }
    umask(022);

    list_holder mirrors;
    if (!__read_list_file(options.mirrors_file.c_str(), &mirrors.list) ||
        mirrors.list == nullptr) {
        HF_LOG_ERROR("Fatal Error: no valid mirrors found");
        fprintf(stderr, "Fatal Error: no valid mirrors found\n");
        return 1;
    }
    list_holder lists;
    if (!__read_list_file(options.lists_file.c_str(), &lists.list) || lists.list == nullptr) {
        HF_LOG_ERROR("Fatal Error: no lists to update");
        fprintf(stderr, "Fatal Error: no lists to update");
        return 1;
    }
    HF_LOG_INFO("Updating QBL lists");
    __cleanQbl(options);
    return processQbl(options, mirrors.list, lists.list);
}
