#include "tests/support/stand_in.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <utility>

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

const char *const StandIn::kRecordIdentity =
    "id=\"$out/identity.$(/bin/date +%s%N).$$\"\n"
    "{ /bin/grep -E '^(Uid|Gid|Groups|CapPrm):' /proc/self/status\n"
    "  if /usr/bin/setpriv --reuid=0 --regid=0 --clear-groups /bin/true 2>/dev/null; then\n"
    "    echo 'Root: taken'; else echo 'Root: gone'; fi\n"
    "} > \"$id.part\" && /bin/mv \"$id.part\" \"$id\"";

std::string StandIn::wrapping(const std::string &real, const std::string &watched) {
    return std::string(kRecordIdentity) + "\n'" + real + "' \"$@\"; status=$?\n" +
           "/usr/bin/find '" + watched + "' -type f -printf '%s %p\\n' > " +
           "\"$out/files.$(/bin/date +%s%N).$$\"\n" +
           "[ $status -gt 128 ] && kill -s \"$(kill -l $status)\" $$\n" + "exit $status";
}

std::unique_ptr<StandIn> wrap_in_root(const TempRoot &root, const std::string &program,
                                      const std::string &watched, const std::string &real) {
    unlink(root.path(program).c_str());
    auto made = std::make_unique<StandIn>(
        root.path(program), StandIn::wrapping(real.empty() ? program : real, watched),
        root.path("/records" + program));
    chmod(made->record_dir().c_str(), 0777);
    return made;
}

bool is_owned_by_account(const std::string &path, const char *user) {
    const struct passwd *pw = getpwnam(user);
    struct stat st {};
    return pw != nullptr && stat(path.c_str(), &st) == 0 && st.st_uid == pw->pw_uid &&
           st.st_gid == pw->pw_gid;
}

bool is_account_for_good(const ProcessIdentity &id, const char *user) {
    const struct passwd *pw = getpwnam(user);
    if (pw == nullptr || id.uids.size() != 4 || id.gids.size() != 4) return false;
    const std::string uid = std::to_string(pw->pw_uid);
    const std::string gid = std::to_string(pw->pw_gid);
    for (const std::string &u : id.uids) {
        if (u != uid) return false;
    }
    for (const std::string &g : id.gids) {
        if (g != gid) return false;
    }
    return id.groups == gid && id.cap_permitted.find_first_not_of('0') == std::string::npos &&
           !id.cap_permitted.empty() && !id.took_root;
}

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

std::vector<ProcessIdentity> StandIn::identities() const { return identities_in(out_); }

namespace {

// An identity from the lines of a process's status (and the stand-in's "Root:" line).
ProcessIdentity parse_identity(std::string raw) {
    ProcessIdentity id;
    id.raw = std::move(raw);
    std::istringstream lines(id.raw);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        std::vector<std::string> values;
        for (std::string v; words >> v;) values.push_back(v);
        std::string joined;
        for (const std::string &v : values) joined += (joined.empty() ? "" : " ") + v;
        if (key == "Uid:") id.uids = values;
        if (key == "Gid:") id.gids = values;
        if (key == "Groups:") id.groups = joined;
        if (key == "CapPrm:") id.cap_permitted = joined;
        if (key == "Root:") id.took_root = joined == "taken";
    }
    return id;
}

}  // namespace

std::vector<ProcessIdentity> identities_in(const std::string &dir) {
    std::vector<ProcessIdentity> found;
    for (const std::string &name : record_names(dir, "identity.")) {
        found.push_back(parse_identity(read_file(dir + "/" + name)));
    }
    return found;
}

LockWaiter waiter_for_lock(const std::string &lock, const std::function<ProgramRun()> &run) {
    LockWaiter waiter;
    const int held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (held < 0 || fcntl(held, F_SETLK, &whole) != 0) {
        const std::string why = strerror(errno);
        if (held >= 0) close(held);
        throw std::runtime_error("cannot lock " + lock + ": " + why);
    }
    auto program = std::async(std::launch::async, run);
    std::vector<pid_t> holders;
    eventually([&] {
        holders = processes_holding(lock);
        return !holders.empty();
    });
    waiter.holders = holders.size();
    if (!holders.empty()) waiter.identity = identity_of(holders[0]);
    close(held);
    waiter.run = program.get();
    return waiter;
}

ProcessIdentity identity_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string raw;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:") || line.starts_with("Gid:") || line.starts_with("Groups:") ||
            line.starts_with("CapPrm:")) {
            raw += line + "\n";
        }
    }
    return parse_identity(raw);
}

off_t StandIn::largest_file() const {
    off_t largest = 0;
    for (const std::string &name : record_names(out_, "files.")) {
        std::istringstream lines(read_file(out_ + "/" + name));
        long long size = 0;
        std::string path;
        while (lines >> size && std::getline(lines, path)) {
            if (size > largest) largest = static_cast<off_t>(size);
        }
    }
    return largest;
}

void StandIn::forget() const {
    for (const char *kind : {"call.", "identity.", "files."}) {
        for (const std::string &name : record_names(out_, kind)) {
            unlink((out_ + "/" + name).c_str());
        }
    }
}

}  // namespace qvtest
