/*
 * Turns an IP address into a heap-allocated country code. hf_get_country_code rejects empty
 * arguments and answers unroutable addresses itself; the rest go to __hf_get_country_code, where
 * any failed step falls back to unknown_country().
 */
#include "common/hf_geoip.h"

#include <maxminddb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"
#include "library/hf_rfc.h"

namespace {

char *unknown_country() {
    char *copy = strdup(HF_GEOIP_UNKNOWN);
    if (copy == nullptr) HF_REPORT_ENOMEM();
    return copy;
}

// Closes the database however the lookup ends.
struct mmdb_closer {
    MMDB_s *db;
    ~mmdb_closer() { MMDB_close(db); }
};

}  // namespace

char *__hf_get_country_code(const char *database, const char *ip) {
    MMDB_s db {};
    if (MMDB_open(database, MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) {
        HF_LOG_ERROR("Failed to open MMDB [%s]", database);
        return unknown_country();
    }
    // Declared only after a successful open, so MMDB_close never gets a handle that MMDB_open
    // failed to fill.
    mmdb_closer closer{&db};
    int gai_error = 0;
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result = MMDB_lookup_string(&db, ip, &gai_error, &mmdb_error);
    // An address merely absent from the database sets neither error code and shows only in
    // found_entry.
    if (gai_error != 0 || mmdb_error != MMDB_SUCCESS || !result.found_entry) {
        HF_LOG_ERROR("Failed to lookup ip string in MMDB");
        return unknown_country();
    }
    MMDB_entry_data_s value {};
    if (MMDB_get_value(&result.entry, &value, "country", "iso_code", nullptr) != MMDB_SUCCESS ||
        !value.has_data || value.type != MMDB_DATA_TYPE_UTF8_STRING) {
        HF_LOG_ERROR("Failed to retrieve value from lookup in MMDB");
        return unknown_country();
    }
    // The string lies in the mapped file without a terminator, so data_size bounds the copy, which
    // must be made before closer unmaps it.
    char *code = strndup(value.utf8_string, value.data_size);
    if (code == nullptr) {
        HF_REPORT_ENOMEM();
        return unknown_country();
    }
    return code;
}

char *hf_get_country_code(const char *database, const char *ip) {
    if (database == nullptr || *database == '\0' || ip == nullptr || *ip == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (hf_is_unroutable_ip(ip)) return unknown_country();
    return __hf_get_country_code(database, ip);
}
