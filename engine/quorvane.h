// The product's master switch: the control file "/etc/quorvane/control/enabled" below the
// installation root. The product is on exactly when that file is a regular file whose decimal
// value (read as strtol reads it, so text after the number is ignored) is 1. The file is read
// anew at every call; nothing is cached.
//
// Failures: a missing, unreadable or malformed file, a value outside the range of a 32-bit int,
// or a file of another type (a directory, a link) reads as "off", logged at debug level only.
#pragma once

// True when the product is switched on.
bool quorvane_enabled();
