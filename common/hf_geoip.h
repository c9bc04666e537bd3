// Country lookup: the two-letter ISO code of an IP address from a country database in the
// MaxMind DB format.
//
// The database is opened (memory-mapped), asked once and closed at every call, so a database
// replaced by the updaters is used from the next call on. The file comes from outside: the value
// found at "country" / "iso_code" counts only when it is a UTF-8 string, and its bytes are copied
// exactly as long as the database says.
//
// The result is a new heap string the caller frees: the code, or "**" when the country cannot be
// told (an address that is not routable, a missing or damaged database, no entry, no code).
// Failures of the lookup are error lines; NULL only for a NULL or empty argument (the text for
// EINVAL) or when not even "**" can be allocated (the text for ENOMEM).
#pragma once

// Where the daemon and the tools find the database, below the installation root.
inline constexpr char HF_GEOIP_DATABASE[] = "/etc/quorvane/db/GeoLite2-Country.mmdb";

// The country marker for "unknown".
inline constexpr char HF_GEOIP_UNKNOWN[] = "**";

char *hf_get_country_code(const char *database, const char *ip);
// The lookup itself, for a routable address; the errors are logged under this name.
char *__hf_get_country_code(const char *database, const char *ip);
