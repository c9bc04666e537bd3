// Environment lookup that copies the value into a caller-owned heap string.
#pragma once

// On success frees the string *out held, stores a new heap copy of the variable's value there and
// returns true; on every failure *out is left as it was.
bool __getenv(const char *name, char **out);
