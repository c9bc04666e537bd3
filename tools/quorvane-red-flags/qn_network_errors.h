// The error counters of one network interface, as the red-flags report collects and prints them.
//
// A record holds the interface name and a map from the name of each error counter file (such as
// "rx_errors") to its value text, in the order the counters were found. The record owns the name
// and the map; free_network_errors releases both. The texts come from the kernel's statistics
// files and are printed with control characters neutralised; values reach the JSON output only
// when they are decimal numbers (the collector stores nothing else).
//
// Failures are logged once (an empty name with the text for EINVAL, allocation failures with the
// text for ENOMEM) and reported as NULL or false.
#pragma once

#include <dirent.h>

#include <cstdio>

#include "library/hf_hashmap.h"
#include "library/hf_json.h"

struct network_errors {
    char *interface;
    hf_hashmap *counters;
};

// A new record named after the directory entry, with an empty counter map.
network_errors *create_network_errors(const struct dirent *entry);
void free_network_errors(network_errors *record);
// Stores a copy of `value` under `counter`; false when it cannot be stored.
bool add_network_error(network_errors *record, const char *counter, const char *value);
// "Detected network errors in [%s]\n", then " + [%s] : [%s]\n" per counter.
void dump_network_errors(FILE *out, const network_errors *record);
// A new object named after the interface with one number member per counter; NULL on failure.
hf_json_node *convert_network_errors_to_json(const network_errors *record);
