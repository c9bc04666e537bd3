#include "tests/support/stand_in.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/qv_test.h"

namespace qvtest {

namespace {

void make_dirs(const std::string &path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                throw std::runtime_error("mkdir " + part + ": " + strerror(errno));
            }
        }
    }
}

// The names of the records of one kind ("call." or "input."), oldest first.
std::vector<std::string> record_names(const std::string &dir, const std::string &kind = "call.") {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.starts_with(kind) && !name.ends_with(".part")) names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::vector<std::string> split_nul(const std::string &raw) {
    std::vector<std::string> fields;
    for (size_t start = 0; start < raw.size();) {
        const size_t end = raw.find('\0', start);
        fields.push_back(raw.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fields;
}

StandIn::StandIn(const std::string &path, const std::string &behaviour,
                 const std::string &record_dir, const std::string &prologue)
    : path_(path), out_(record_dir) {
    make_dirs(out_);
    make_dirs(path.substr(0, path.rfind('/')));
    // The record name sorts by time; absolute program paths, as a caller may pass no PATH.
    write_file(path,
               "#!/bin/sh\nout='" + out_ + "'\n" + prologue +
                   "\nrec=\"$out/call.$(/bin/date +%s%N).$$\"\n"
                   "printf '%s\\0' \"$(/usr/bin/id -ru)\" \"$(/usr/bin/id -u)\" \"$0\" \"$@\" "
                   "> \"$rec.part\" && /bin/mv \"$rec.part\" \"$rec\"\n" +
                   behaviour + "\n",
               0755);
}

std::vector<StandInCall> StandIn::calls() const {
    std::vector<StandInCall> calls;
    for (const std::string &name : record_names(out_)) {
        const std::vector<std::string> fields = split_nul(read_file(out_ + "/" + name));
        if (fields.size() < 3) continue;
        calls.push_back({fields[0], fields[1], fields[2],
                         std::vector<std::string>(fields.begin() + 3, fields.end())});
    }
    return calls;
}

std::vector<std::string> StandIn::inputs() const {
    std::vector<std::string> inputs;
    for (const std::string &name : record_names(out_, "input.")) {
        inputs.push_back(read_file(out_ + "/" + name));
    }
    return inputs;
}

void StandIn::forget() const {
    for (const std::string &name : record_names(out_)) unlink((out_ + "/" + name).c_str());
}

}  // namespace qvtest
