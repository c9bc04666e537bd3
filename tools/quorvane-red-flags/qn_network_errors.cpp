/*
 * Keeps the non-zero error counters of one network interface and renders them as text or JSON. The
 * collector creates a record from a directory entry, adds counters one by one, and later hands the
 * record to the printing functions, which only read it. Both walk the map's linked pairs, so text
 * and JSON list the counters in the same order.
 */
#include "tools/quorvane-red-flags/qn_network_errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"
#include "tools/quorvane-red-flags/qn_utils.h"

network_errors *create_network_errors(const struct dirent *entry) {
    if (entry == nullptr || entry->d_name[0] == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    auto *record = static_cast<network_errors *>(HF_CALLOC(1, sizeof(network_errors)));
    if (record == nullptr) return nullptr;
    record->interface = strdup(entry->d_name);
    record->counters = hf_map_create(0, 0);
    // The two allocations are checked together. The zeroed record lets free_network_errors release
    // whichever half exists, and the strdup failure is reported here because strdup logs nothing
    // itself.
    if (record->interface == nullptr || record->counters == nullptr) {
        if (record->interface == nullptr) HF_REPORT_ENOMEM();
        free_network_errors(record);
        return nullptr;
    }
    return record;
}

void free_network_errors(network_errors *record) {
    if (record == nullptr) return;
    free(record->interface);
    if (record->counters != nullptr) hf_map_destroy(record->counters);
    free(record);
}

bool add_network_error(network_errors *record, const char *counter, const char *value) {
    if (record == nullptr || counter == nullptr || value == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The size includes the NUL, so "42" is stored as three bytes and the printing code can read
    // the value as a C string.
    return hf_map_store_ex(record->counters, counter, value, strlen(value) + 1, true, nullptr);
}

void dump_network_errors(FILE *out, const network_errors *record) {
    if (out == nullptr || record == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    fprintf(out, "Detected network errors in [%s]\n", printable_text(record->interface).c_str());
    for (const hash_pair_t *pair = record->counters->first; pair != nullptr; pair = pair->next) {
        fprintf(out, " + [%s] : [%s]\n", printable_text(pair->key).c_str(),
                printable_text(static_cast<const char *>(pair->value)).c_str());
    }
}

hf_json_node *convert_network_errors_to_json(const network_errors *record) {
    if (record == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    hf_json_node *object = hf_json_create_node_object_ex(nullptr, record->interface, nullptr);
    if (object == nullptr) return nullptr;
    for (const hash_pair_t *pair = record->counters->first; pair != nullptr; pair = pair->next) {
        // The value goes in as the text of a number, so it must be numeric already. One refused
        // counter drops the whole object, so a caller never gets a partial one.
        if (hf_json_create_node(object, pair->key, pair->value, HF_JSON_NUMBER) == nullptr) {
            hf_json_destroy_node(object);
            return nullptr;
        }
    }
    return object;
}
