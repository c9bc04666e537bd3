// quorvane-mailer: sends one notification mail to the administrator from a template file,
// filling its placeholders with the bindings given on the command line. Run by root or by the
// service account; started by root, it becomes the service account for good before it reads
// anything, so that the sendmail it starts cannot take root back (it needs root for nothing).
// Exit status 0 once the mail was handed over; 1 for any failure, a failed send included.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "library/hf_mailer.h"
#include "common/qv_mailer.h"
#include "tools/quorvane-mailer/qv_mailer_options.h"

namespace {

struct mailer_deleter {
    void operator()(hf_mailer *mailer) const { hf_mailer_destroy(mailer); }
};

}  // namespace

int main(int argc, char **argv) {
    umask(022);
    if (!hf_open_std_fds()) return 1;
    openlog("quorvane-mailer", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);

    if (!hf_set_run_as("quorvane") || !hf_give_up_root("quorvane")) {
        HF_LOG_ERROR("Failed to set run as user: quorvane");
        return 1;
    }
    if (!parse_mailer_options(argc, argv)) return 1;

    std::unique_ptr<hf_mailer, mailer_deleter> mailer(hf_mailer_create_default());
    if (!mailer) {
        HF_LOG_ERRNO(ENOMEM);
        return 1;
    }
    if (!hf_mailer_set_template_ex(mailer.get(), hf_mailer_source::TEMPLATE_FILE,
                                   qv_mailer_opts.template_path, true)) {
        return 1;
    }
    if (qv_mailer_opts.bind_map != nullptr &&
        !hf_mailer_set_bind_data(mailer.get(), qv_mailer_opts.bind_map, true)) {
        return 1;
    }
    // A script that sends a mail must see whether it went out.
    return qv_mailer_send_to_admin(mailer.get()) ? 0 : 1;
}
