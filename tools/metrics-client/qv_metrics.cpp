/*
 * Gathers facts about the installation as text, compares them with an earlier set and turns them
 * into a form body. qv_metric_load calls the getters of a table in order and fills a map, which
 * qv_metric_different and qv_metric_build_postdata then walk through its linked pairs. The control
 * panel's version takes a longer way: its text comes from a file or from a launched printer, and a
 * regular expression cuts the version out of it. Strings pass from function to function as
 * malloc'd memory that the receiver frees.
 */
#include "tools/metrics-client/qv_metrics.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/quorvane.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_pipe.h"
#include "library/hf_root.h"
#include "library/hf_stringutils.h"

namespace {

// The version of this client's metric set.
constexpr char kClientVersion[] = "2";
constexpr char kVersionPattern[] = "(\\d+\\.\\d+\\.\\d+(?:\\.\\d+)?)";

// The getters below return heap copies even of constants, because qv_metric_load frees what a
// getter gives it.
char *copy_of(const char *text) {
    char *copy = strdup(text);
    if (copy == nullptr) HF_REPORT_ENOMEM();
    return copy;
}

char *get_client_version() { return copy_of(kClientVersion); }
char *get_product_version() { return copy_of(QV_VERSION); }
char *get_product_tier() { return copy_of(QV_EDITION_TIER); }
char *get_operating_system() { return copy_of(QV_DISTRIBUTION_LABEL); }
char *get_architecture() { return copy_of("x86_64"); }
char *get_mail_transfer_agent() { return copy_of("EXIM"); }
char *get_web_panel() { return copy_of("CPANEL"); }
char *get_web_panel_tier() { return copy_of("Unknown"); }
char *get_product_enabled() { return copy_of(quorvane_enabled() ? "1" : "0"); }

// Reads the first line the launcher writes; the line (or NULL) goes to *data.
void read_first_line(int fd, void *data) {
    // The target must hold NULL on entry, since getline then allocates the buffer itself.
    auto *line = static_cast<char **>(data);
    FILE *in = fdopen(fd, "r");
    if (in == nullptr) {
        HF_LOG_ERROR("failed to open read side of pipe: %s", strerror(errno));
        // After a failed fdopen no stream owns the descriptor, so it is closed here; otherwise
        // fclose does it.
        close(fd);
        return;
    }
    size_t size = 0;
    errno = 0;
    // End of input also gives -1, but without ferror, so a printer that writes nothing leaves NULL
    // and no log line. The buffer is freed because getline may have allocated it even then.
    if (getline(line, &size, in) < 0) {
        if (ferror(in)) HF_LOG_ERROR("failed to read from pipe: %s", strerror(errno));
        free(*line);
        *line = nullptr;
    }
    fclose(in);
}

// The panel's version text: its version file, else the printer's first line.
char *panel_version_text() {
    const std::string file = hf_root_path(QV_PANEL_VERSION_FILE);
    // A regular version file settles the matter: the launcher is not tried after it, even when the
    // file is empty.
    if (hf_file_exists_ex(file.c_str(), HF_FTYPE_REG)) {
        return hf_file_get_contents_ex(file.c_str(), nullptr);
    }
    char *line = nullptr;
    const std::string launcher = hf_root_path(QV_SECURE_LAUNCHER);
    // The outcome is judged by the line alone, which stays NULL unless read_first_line stored one.
    hf_pipe(launcher.c_str(), QV_PANEL_VERSION_PRINTER, read_first_line, nullptr, &line);
    return line;
}

// strchr also finds the terminating NUL of its string, so '\0' has to be ruled out first.
bool needs_encoding(char c) { return c != '\0' && strchr(" #@.,/:;><%&=+", c) != nullptr; }

}  // namespace

const qv_metric metric_table[] = {
    {"pm_client_version", "PMCLIENTVERSION", get_client_version},
    {"quorvane_version", "QVVER", get_product_version},
    {"quorvane_tier", "QVTIER", get_product_tier},
    {"operating_system", "OS", get_operating_system},
    {"architecture", "ARCH", get_architecture},
    {"mail_transfer_agent", "MTA", get_mail_transfer_agent},
    {"web_panel", "PANEL", get_web_panel},
    {"web_panel_tier", "PANELTIER", get_web_panel_tier},
    {"web_panel_version", "PANELVER", qv_metric_panel_version},
    {"quorvane_enabled", "QVENABLED", get_product_enabled},
};
// Must be computed here, where the array's bound is known; the header declares the table without
// one. A row added above is counted without further change.
const size_t metric_table_size = sizeof metric_table / sizeof metric_table[0];

// All or nothing: one getter without a value, or one failed store, destroys the map. A panel whose
// version cannot be read therefore fails the whole load.
hf_hashmap *qv_metric_load(const qv_metric *table, size_t count) {
    if (table == nullptr || count == 0) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    hf_hashmap *map = hf_map_create(0, 0);
    if (map == nullptr) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        hf_unique_malloc<char> value(table[i].get != nullptr ? table[i].get() : nullptr);
        if (!value) {
            HF_LOG_ERROR("failed to load %s metric", table[i].name != nullptr ? table[i].name : "");
            hf_map_destroy(map);
            return nullptr;
        }
        // Trimming comes before strlen, so the stored size fits the trimmed text. The extra byte
        // stores the NUL, which the strcmp in qv_metric_different relies on.
        hf_trim_in_place(value.get());
        if (table[i].key == nullptr ||
            !hf_map_store_ex(map, table[i].key, value.get(), strlen(value.get()) + 1, true,
                             nullptr)) {
            HF_LOG_ERROR("failed to store metric");
            hf_map_destroy(map);
            return nullptr;
        }
    }
    return map;
}

bool qv_metric_different(const hf_hashmap *live, const hf_hashmap *cache) {
    if (live == nullptr || cache == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The cache drives the comparison, so an empty cache gives false whatever the live map holds.
    for (const hash_pair_t *pair = cache->first; pair != nullptr; pair = pair->next) {
        void *value = nullptr;
        if (!hf_map_fetch(live, pair->key, &value)) return true;
        const char *cached = static_cast<const char *>(pair->value);
        // Two NULL values count as equal, and NULL against a string as different; neither may
        // reach strcmp.
        if (value == nullptr || cached == nullptr) {
            if (value != cached) return true;
            continue;
        }
        if (strcmp(static_cast<const char *>(value), cached) != 0) return true;
    }
    return false;
}

// Works byte by byte: "a b&c" becomes "a%20b%26c", and bytes above 127 pass unchanged.
char *qv_metric_encode(const char *text) {
    if (text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    std::string encoded;
    try {
        for (const char *p = text; *p != '\0'; ++p) {
            if (needs_encoding(*p)) {
                char hex[4];
                // The cast keeps the value within 0 to 255, so '%', two digits and the NUL fill
                // the four bytes exactly.
                snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(*p));
                encoded += hex;
            } else {
                encoded += *p;
            }
        }
    } catch (const std::bad_alloc &) {
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    return copy_of(encoded.c_str());
}

// For QVVER "1.2.3" and ARCH "x86_64" the body is "QVVER=1%2E2%2E3&ARCH=x86_64".
char *qv_metric_build_postdata(const hf_hashmap *live) {
    if (live == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    char *body = nullptr;
    for (const hash_pair_t *pair = live->first; pair != nullptr; pair = pair->next) {
        hf_unique_malloc<char> key(qv_metric_encode(pair->key));
        // A NULL value is posted as an empty one, "KEY=".
        hf_unique_malloc<char> value(
            qv_metric_encode(pair->value != nullptr ? static_cast<const char *>(pair->value) : ""));
        // body is NULL only before the first pair, which keeps a leading '&' out.
        if (!key || !value ||
            (body != nullptr && !hf_strcat(&body, "&")) || !hf_strcat(&body, key.get()) ||
            !hf_strcat(&body, "=") || !hf_strcat(&body, value.get())) {
            free(body);
            return nullptr;
        }
    }
    return body;
}

qv_metric *qv_metric_create() {
    auto *metric = static_cast<qv_metric *>(HF_CALLOC(1, sizeof(qv_metric)));
    return metric;
}

// Only for descriptors whose strings are malloc'd or NULL: the rows of metric_table point to
// literals and must not come here.
void qv_metric_destroy(qv_metric *metric) {
    if (metric == nullptr) return;
    free(const_cast<char *>(metric->name));
    free(const_cast<char *>(metric->key));
    free(metric);
}

char *qv_metric_extract_version(const char *text) {
    if (text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kVersionPattern),
                                     PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        HF_LOG_ERROR("failed to compile regex: %s", reinterpret_cast<const char *>(message));
        return nullptr;
    }
    pcre2_match_data *match = pcre2_match_data_create_from_pattern(code, nullptr);
    if (match == nullptr) {
        pcre2_code_free(code);
        HF_REPORT_ENOMEM();
        return nullptr;
    }
    char *version = nullptr;
    const int found = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text), strlen(text), 0, 0,
                                  match, nullptr);
    // No match is an ordinary result: "110.0" comes back as it stands. Other negative codes are
    // failures and leave version NULL.
    if (found == PCRE2_ERROR_NOMATCH) {
        version = copy_of(text);
    } else if (found < 0) {
        HF_LOG_ERROR("failed to execute regex");
    } else {
        PCRE2_UCHAR *group = nullptr;
        PCRE2_SIZE length = 0;
        if (pcre2_substring_get_bynumber(match, 1, &group, &length) == 0) {
            // PCRE2's substring needs its own free function, so callers get a malloc'd copy that
            // plain free accepts.
            version = strndup(reinterpret_cast<const char *>(group), length);
            if (version == nullptr) HF_REPORT_ENOMEM();
            pcre2_substring_free(group);
        } else {
            HF_LOG_ERROR("failed to execute regex");
        }
    }
    pcre2_match_data_free(match);
    pcre2_code_free(code);
    return version;
}

char *qv_metric_panel_version() {
    hf_unique_malloc<char> text(panel_version_text());
    if (!text || *text == '\0') return nullptr;
    return qv_metric_extract_version(text.get());
}
