// The UnQLite key/value interface for C++ code (the amalgamation's header has no C linkage
// block of its own).
#pragma once

extern "C" {
#include <unqlite.h>
}
