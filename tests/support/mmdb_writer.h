// Builds country databases in the MaxMind DB format for tests and benchmarks, with MaxMind's own
// writer (Debian's libmaxmind-db-writer-perl), run as a child process.
//
// Every network gets a record holding a continent ({"continent": {"code": "EU"}}) and, when it has
// a code, {"country": {"iso_code": <code>}}. The tree is an IPv6 one, so IPv4 networks and
// addresses are looked up as usual and IPv6 ones work too; reserved networks (documentation,
// private) are kept.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct CountryNetwork {
    std::string network;                  // "192.0.2.0/24", "2001:db8::/32"
    std::optional<std::string> iso_code;  // none: a record with a continent only
};

// How "iso_code" is stored: as the string it is, or (a value of the wrong type for a country
// reader) as the unsigned 32-bit number the code's digits spell.
enum class IsoCodeType { kString, kUint32 };

// Writes the database to `path`; throws std::runtime_error when the writer fails.
void write_country_db(const std::string &path, const std::vector<CountryNetwork> &networks,
                      IsoCodeType type = IsoCodeType::kString);

}  // namespace qvtest
