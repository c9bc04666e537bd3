// Usage metrics of the installation: what is measured, the live values, the comparison with the
// values last posted, and the body of the post.
//
// A metric descriptor (qv_metric) names a metric, gives its post key and a getter that makes its
// value. metric_table lists the ten metrics in load order, which is also the order of the body:
// the metrics client's version, the product's version, edition tier and distribution label (build
// settings), the architecture, the mail server, the control panel, its tier and version, and
// whether the product is switched on.
//
// Ownership: a getter returns a new malloc'd string or NULL. qv_metric_load returns a new map
// (hf_map_destroy) from key to a copy of the trimmed value with its NUL, in table order;
// qv_metric_build_postdata returns a new malloc'd string. qv_metric_create returns a zeroed
// descriptor that qv_metric_destroy frees with both its strings.
//
// Untrusted input: the control panel's version text (its version file, or the output of the
// panel-version printer through the privileged launcher) and a cache map read back from disk.
// The body encodes each key and value on its own, so no value can add a field or change
// another's.
//
// Failures are logged once where they happen (bad arguments with the text for EINVAL, exhausted
// memory with the text for ENOMEM) and returned as NULL or false.
#pragma once

#include <cstddef>

#include "library/hf_hashmap.h"

using qv_metric_getter = char *(*)();

struct qv_metric {
    const char *name;  // used in messages
    const char *key;   // the post key
    qv_metric_getter get;
};

// The metrics in load and body order.
extern const qv_metric metric_table[];
extern const size_t metric_table_size;

// Files, below the installation root.
inline constexpr char QV_METRICS_CACHE[] = "/etc/quorvane/control/.metrics.cache";
inline constexpr char QV_PANEL_VERSION_FILE[] = "/usr/local/cpanel/version";
inline constexpr char QV_SECURE_LAUNCHER[] = "/usr/share/quorvane/bin/quorvane-secure";
// The printer's registered name, given to the launcher as it stands (the launcher, being
// set-user-ID, reads the real tree).
inline constexpr char QV_PANEL_VERSION_PRINTER[] = "/usr/share/quorvane/bin/quorvane-panel-version";

// Calls every getter of `table` in order and stores key -> trimmed value. NULL (after "failed to
// load %s metric" or "failed to store metric") when a value or a store fails.
hf_hashmap *qv_metric_load(const qv_metric *table, size_t count);
// True at the first pair of `cache` (in its order) whose key the live map lacks or whose value
// differs; false when every cache pair matches (keys only the live map has do not count).
bool qv_metric_different(const hf_hashmap *live, const hf_hashmap *cache);
// "KEY=value&KEY=value..." in the map's order, each key and value encoded on its own; NULL for
// an empty map.
char *qv_metric_build_postdata(const hf_hashmap *live);
// The encoded form of one key or value: ' ', '#', '@', '.', ',', '/', ':', ';', '>', '<' and the
// characters that carry meaning in a form body ('%', '&', '=', '+') become %XX; nothing else
// changes. NULL on allocation failure.
char *qv_metric_encode(const char *text);

qv_metric *qv_metric_create();
void qv_metric_destroy(qv_metric *metric);

// The control panel's version: the content of its version file when that is a regular file,
// else the first line the panel-version printer writes through the privileged launcher; from
// that text the first run of three or four dot-separated numbers, or the whole text when there
// is none. NULL when no text or an empty one was had, or the pattern fails.
char *qv_metric_panel_version();
// The version of a panel's version text as above (a new string), or NULL.
char *qv_metric_extract_version(const char *text);
