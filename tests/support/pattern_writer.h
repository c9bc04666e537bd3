// Writes compiled-pattern files (the reverse-name pattern files the definitions updater installs)
// for tests and benchmarks: the file header, then each pattern compiled case-insensitively by the
// system's own engine and stored as its node records.
#pragma once

#include <initializer_list>
#include <string>

namespace qvtest {

// Writes the file at `path` (replacing it); throws std::runtime_error when a pattern does not
// compile or the file cannot be written.
void write_pattern_file(const std::string &path, std::initializer_list<const char *> patterns);

}  // namespace qvtest
