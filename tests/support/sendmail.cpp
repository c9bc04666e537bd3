#include "tests/support/sendmail.h"

#include <unistd.h>

namespace qvtest {

RecordingSendmail::RecordingSendmail(const TempRoot &root, const std::string &behaviour,
                                     const std::string &at)
    : out_(root.mkdirs("/record" + at)) {
    root.write(at,
               "#!/bin/sh\nout='" + out_ + "'\nprintf '%s\\0' \"$0\" \"$@\" > \"$out/args\"\n" +
                   behaviour + "\n",
               0755);
}

bool RecordingSendmail::ran() const { return access((out_ + "/args").c_str(), F_OK) == 0; }

std::vector<std::string> RecordingSendmail::args() const {
    std::vector<std::string> args;
    const std::string raw = read_file(out_ + "/args");
    for (size_t start = 0; start < raw.size();) {
        const size_t end = raw.find('\0', start);
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string RecordingSendmail::input() const { return read_file(out_ + "/stdin"); }

void RecordingSendmail::forget() const {
    unlink((out_ + "/args").c_str());
    unlink((out_ + "/stdin").c_str());
}

std::string host_name() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

}  // namespace qvtest
