// Environment lookup that copies the value into a caller-owned heap string.
#pragma once

// On success frees the string *out held, stores a new heap copy of the variable's value there and
// returns true; on every failure *out is left as it was.
bool __getenv(const char *name, char **out);

// A limit that the environment variable `name` may lower but never raise: `limit`, or the
// positive whole number the variable holds when it is smaller. Read with secure_getenv, so a
// set-user-ID program keeps `limit`; a value that is not such a number is ignored. Tests use it
// to meet a limit without waiting or writing that long.
long long hf_limit_lowered_by_env(const char *name, long long limit);
