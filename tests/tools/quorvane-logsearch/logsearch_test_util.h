// Helpers shared by the log search's tests: a fixed time zone, and search options read from a
// command line.
#pragma once

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tools/quorvane-logsearch/quorvane-search-options.h"

namespace qvlogsearch_test {

// A zone with daylight saving time: 2024-03-31 has 23 hours, 2024-10-27 has 25.
inline constexpr const char *kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets TZ for the life of the object.
class ZoneScope {
public:
    explicit ZoneScope(const char *zone = kZone) {
        if (const char *old = getenv("TZ")) {
            old_ = old;
            had_ = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ZoneScope(const ZoneScope &) = delete;
    ZoneScope &operator=(const ZoneScope &) = delete;

private:
    std::string old_;
    bool had_ = false;
};

struct options_deleter {
    void operator()(search_options *o) const { qvls_free_options(o); }
};
using options_ptr = std::unique_ptr<search_options, options_deleter>;

// The options of a command line (without the program name); NULL when it is refused.
inline options_ptr load_options(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvane-logsearch");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return options_ptr(qvls_load_options(static_cast<int>(args.size()), argv.data()));
}

}  // namespace qvlogsearch_test
