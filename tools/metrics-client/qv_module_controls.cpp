/*
 * Runs the two module tools as child processes and hands back their raw wait status, or writes the
 * switch file that turns the product off.
 */
#include "tools/metrics-client/qv_module_controls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"
#include "library/hf_spawn.h"

namespace {

// The wait status of the tool at `path`, as system(3) gives it: 127 as exit status when it
// cannot be started, -1 when it cannot be waited for.
int run_tool(const char *path, const char *missing) {
    const std::string tool = hf_root_path(path);
    if (!hf_file_executable(tool.c_str())) {
        printf("%s", missing);
        fflush(stdout);
        // This 1 is a bare number, not an encoded exit: a tool that ends with exit status 1 yields
        // 256.
        return 1;
    }
    // argv points into tool, which has to live until the spawn is done.
    char *argv[] = {const_cast<char *>(tool.c_str()), nullptr};
    hf_spawned child;
    if (!hf_spawn(tool.c_str(), argv, hf_spawn_options{}, &child)) {
        HF_LOG_ERROR("Failed to start %s: %s", tool.c_str(), strerror(errno));
        // An exit status sits in the high byte of a wait status, so 127 << 8, or 32512, decodes to
        // 127.
        return 127 << 8;
    }
    const int status = hf_spawn_wait(&child);
    if (status < 0) {
        HF_LOG_ERROR("Failed to wait for %s: %s", tool.c_str(), strerror(errno));
        return -1;
    }
    return status;
}

}  // namespace

int run_activate_module() {
    return run_tool(QV_ACTIVATE_MODULE,
                    "Initialization tool is missing. Please try re-installing the Quorvane "
                    "package to repair");
}

int run_deactivate_module() {
    return run_tool(QV_DEACTIVATE_MODULE,
                    "Missing deactivation tool. Please try re-installing the Quorvane package to "
                    "repair");
}

int disable_plugin() {
    const std::string path = hf_root_path(QV_ENABLED_FILE);
    // The length 1 leaves out the NUL, so the file holds just the digit.
    return hf_replace_file(path.c_str(), "0", 1, 0644) ? 0 : 1;
}
