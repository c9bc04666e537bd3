// quorvane-geoip: keeps the country database of the filtering engine current (-u, through the
// definitions updater, with a test of the installed file) and prints the country code of one
// address for the control panel (-i). Runs as the service account, for good when root starts it.
// Exit status 0 on success, also for a run that asks for nothing; 1 otherwise.
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>

#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "tools/geoip/geoip_funcs.h"

namespace {

geoip_options options;

void free_options() {
    free(options.ip_address);
    options.ip_address = nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    hf_open_std_fds();
    openlog("quorvane-geoip", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);

    if (!__check_prerequisites()) {
        HF_LOG_ERROR("Aborting, failed to meet prerequisites");
        return 1;
    }
    umask(022);
    if (atexit(free_options) != 0) {
        HF_LOG_ERROR("Failed to set up atexit function");
        return 1;
    }
    if (!parse_geoip_options(argc, argv, &options)) {
        HF_LOG_ERROR("Failed to parse command line arguments");
        return 1;
    }

    const geoip_settings settings = geoip_default_settings();
    if (options.update != 0 && !__fetch_update(settings)) {
        HF_LOG_ERROR("Failed to fetch update for [%s]", settings.installed_db.c_str());
        return 1;
    }
    if (options.ip_address != nullptr &&
        !print_country_code(settings.installed_db.c_str(), options.ip_address)) {
        HF_LOG_ERROR("Failed to print the country code for [%s]", options.ip_address);
        return 1;
    }
    return 0;
}
