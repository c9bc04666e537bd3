// A sendmail stand-in for tests that send mail: a shell script at a fixed path below a test root
// (by default the real sendmail path) that records its arguments (NUL-separated, its own path
// first) and its standard input, then behaves as the test asks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "library/hf_mailer.h"
#include "tests/support/qv_test.h"

namespace qvtest {

class RecordingSendmail {
public:
    // Takes the whole message and succeeds.
    static constexpr const char *kTakes = "cat > \"$out/stdin\"; exit 0";

    // `behaviour` is the shell text run after the arguments are recorded ($out is the record
    // directory).
    explicit RecordingSendmail(const TempRoot &root, const std::string &behaviour = kTakes,
                               const std::string &at = "/usr/sbin/sendmail");

    bool ran() const;
    std::vector<std::string> args() const;
    std::string input() const;
    // Forgets the last run.
    void forget() const;

private:
    std::string out_;
};

// This machine's name, which the mail composer puts in the headers it writes.
std::string host_name();

struct MailerDeleter {
    void operator()(hf_mailer *mailer) const { hf_mailer_destroy(mailer); }
};
using unique_mailer = std::unique_ptr<hf_mailer, MailerDeleter>;

}  // namespace qvtest
