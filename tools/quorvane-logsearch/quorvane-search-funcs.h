// Value checks of the log search's command line: dates, unsigned and signed integers.
//
// The texts come from the command line and are untrusted; they are only matched. Each check
// answers true or false; a failure to build its pattern is an error line and false.
#pragma once

// A date written "YYYY-mm-dd" that names a real calendar day (2024-02-30 does not).
bool is_datestring(const char *text);
// Decimal digits only.
bool is_unsigned(const char *text);
// Decimal digits with an optional leading '-'.
bool is_signed(const char *text);
