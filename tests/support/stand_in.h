// Stand-ins for outside programs that this machine lacks or that a test must watch: a shell
// script at a fixed path that records every call (real and effective user, its own path, its
// arguments) in a directory of its own, then runs the shell text the test gives it.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

struct StandInCall {
    std::string real_uid;
    std::string effective_uid;
    std::string path;               // $0: the path the script was run by
    std::vector<std::string> args;  // $1 ...
};

// The fields of NUL-separated text (a record, /proc/<pid>/environ).
std::vector<std::string> split_nul(const std::string &raw);

class StandIn {
public:
    // Behaviour that keeps what the call gets on its standard input (see inputs()).
    static constexpr const char *kRecordInput = "cat > \"$out/input.$(/bin/date +%s%N).$$\"";

    // Writes the script at `path` (an absolute path; its directories are made) and records its
    // calls under `record_dir` (made when missing). `behaviour` is shell text run after the
    // call is recorded; it sees the record directory as $out. `prologue`, when given, runs
    // before the call is recorded, while the shell has not yet started any command: the only
    // place to see the process state it was started with (the shell clears its signal mask
    // around the first command it starts).
    StandIn(const std::string &path, const std::string &behaviour, const std::string &record_dir,
            const std::string &prologue = "");

    const std::string &path() const { return path_; }
    const std::string &record_dir() const { return out_; }
    // Every call so far, oldest first.
    std::vector<StandInCall> calls() const;
    void forget() const;
    // What the calls with kRecordInput got on standard input, oldest first.
    std::vector<std::string> inputs() const;

private:
    std::string path_;
    std::string out_;
};

}  // namespace qvtest
