// quorvane-metrics-client: posts the installation's usage metrics (qv_metrics.h) to the maker's
// metrics endpoint over HTTPS, checking the server's certificate, when they differ from the ones
// last posted successfully, which it keeps in a cache map file. Takes no arguments; the periodic
// updater runs it on every run.
//
// Exit status 0 when the metrics equal the cache, or the post was answered with status 200 (even
// when the cache could then not be saved); 1 when curl is missing, a metric cannot be loaded, the
// body cannot be built, the transfer fails or the answer has another status. The cache is
// replaced whole (temporary file and rename) only after a 200 answer, so a failed post is tried
// again on the next run. Everything is logged to syslog. Started by root (also with root kept
// behind the service account), it becomes the service account for good before anything else;
// the periodic updater starts it as that account for good already. The panel's version, which
// needs root, comes through the privileged launcher, which the service account may run.
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/common_libs.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_hashmap.h"
#include "library/hf_root.h"
#include "tools/metrics-client/qv_metrics.h"

namespace {

constexpr char kCurl[] = "/usr/bin/curl";
// Quiet, without any curl configuration file; the server's certificate is always verified.
constexpr char kCurlOptions[] = "-q -s";
constexpr char kMetricsUrl[] = "https://" QV_METRICS_HOST "/store/metrics.php";

struct map_deleter {
    void operator()(hf_hashmap *map) const { hf_map_destroy(map); }
};
using unique_map = std::unique_ptr<hf_hashmap, map_deleter>;

}  // namespace

int main() {
    umask(022);
    if (!hf_open_std_fds()) return 1;
    openlog("quorvane-metrics-client", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);
    if (!hf_give_up_root("quorvane")) return 1;

    const std::string curl = hf_root_path(kCurl);
    if (!hf_file_executable(curl.c_str())) {
        HF_LOG_ERROR("required %s binary is missing or not executable", curl.c_str());
        return 1;
    }
    unique_map live(qv_metric_load(metric_table, metric_table_size));
    if (!live) {
        HF_LOG_ERROR("failed to load metrics from server");
        return 1;
    }
    const std::string cache_path = hf_root_path(QV_METRICS_CACHE);
    if (hf_file_exists_ex(cache_path.c_str(), HF_FTYPE_REG)) {
        unique_map cache(hf_map_load(cache_path.c_str()));
        if (cache && !qv_metric_different(live.get(), cache.get())) {
            HF_LOG_DEBUG("no difference between the live and cache metrics");
            return 0;
        }
    }
    hf_unique_malloc<char> body(qv_metric_build_postdata(live.get()));
    if (!body) {
        HF_LOG_DEBUG("failed to build POST data string");
        return 1;
    }
    HF_LOG_DEBUG("generated metrics POST data: %s", body.get());

    char *answer = nullptr;
    int status = 0;
    const bool sent =
        remote_url_fetch(curl.c_str(), body.get(), kCurlOptions, kMetricsUrl, &answer, &status);
    hf_unique_malloc<char> response(answer);
    if (!sent) {
        HF_LOG_ERROR("failed to transmit POST data to metrics server");
        return 1;
    }
    if (status != 200) {
        HF_LOG_ERROR("received %d response from metrics server: %s", status,
                     response ? response.get() : "");
        return 1;
    }
    if (!hf_map_save(live.get(), cache_path.c_str(), true)) {
        HF_LOG_ERROR("failed to save metrics to cache");
    }
    HF_LOG_INFO("metrics posted");
    return 0;
}
