// Hosting users' homes: which homes are trusted, and work in a home done with its owner's
// identity.
//
// The homes come from the domain protection files, which the service account writes, and from
// command lines. A root process that took such a path at its word could be made to work in any
// directory with root's rights. qv_check_home trusts a home only when it is a hosting user's own
// home: the path, made absolute-normal lexically (doubled '/', '.', '..' and a trailing '/'
// resolved without looking at the file system), names a real directory (not a symbolic link)
// whose owner is neither root, nor the service account, nor a system account (a user ID outside
// UID_MIN..UID_MAX of /etc/login.defs, by default 1000..60000), and it is the home the password
// database gives that owner (normalised the same way).
//
// qv_read_as_service_account reads the service account's files (the homes in the domain
// protection files, say) in a child that has become that account for good, so that nothing a
// hostile account wrote is parsed with root's rights; what the child found reaches the caller
// over a pipe, bounded in size and time.
//
// The administration tools run as root (or as the service account) and reach into hosting
// users' homes, which those users control. Rather than opening, editing or running
// anything there with the tool's privileges, qv_run_as_home_owner forks a child that first checks
// the home with qv_check_home, then drops for good to the home's owner (supplementary groups,
// group, then user, real, effective and saved), and only then does the caller's work. Whatever
// the work opens or starts has no more rights than the user already has. A process that is not
// privileged (neither its real nor its effective user is root) cannot switch and does the work
// with its own identity (the home is still checked).
//
// The user owns the child once it has switched and may stop or slow it down: the parent waits at
// most the given number of seconds and then kills it, so nothing the user does can hold the tool
// up for longer. Nor does the child keep anything of root's input or output, which a process the
// user may stop would hold for as long as the user likes, after the tool has ended too: before it
// switches, it closes every descriptor the tool's caller left open above the standard ones (those
// not closed on exec: every descriptor this system opens is), its standard input becomes
// /dev/null and its standard output and error pipes that the parent, which stays root, reads
// while it waits and copies to its own (hf_output_relay of hf_spawn.h: at most
// QV_PROGRAM_OUTPUT_MAX_BYTES of each, masked on a terminal, with a line for what was cut). Once
// the child has ended, what it or its programs left in the pipes is copied and no more, so a
// descendant that keeps them open holds nothing up; root's output then ends with the tool. A
// program the work starts (hf_spawn) is given the child's own output descriptors, so that no
// relay of the user's stands between it and root's.
//
// Untrusted input: the home paths and everything below them, and whatever the service account's
// files hold. Failures of a child are logged there (the log sink is inherited); the parent logs a
// child it could not start, wait for, or had to kill.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Exit statuses of the child beside those of the work, which must stay below 120.
inline constexpr int QV_HOME_MISSING = 120;   // the home does not exist
inline constexpr int QV_HOME_REFUSED = 121;   // not a hosting user's own home (logged)
inline constexpr int QV_HOME_NO_SWITCH = 122; // the child could not become the owner's

// The lexical normal form of an absolute path into *normal: no empty or "." components, each
// ".." taken off with the component before it (at "/" it stays "/"), no trailing '/' but for
// "/" itself. False for a path that is empty or relative.
bool qv_normalise_path(std::string_view path, std::string *normal);

enum class qv_home_verdict {
    trusted,  // a hosting user's own home
    missing,  // nothing at that path
    refused,  // anything else
};

// Checks `home` as described above. *normal receives the normalised path (the text as given
// when it is not absolute); for a trusted home, *status receives what lstat said of it. For a
// home that is refused or missing, *reason says why, in words that follow "the home [...] "
// (for example "belongs to root"). Any of the three may be NULL.
qv_home_verdict qv_check_home(const char *home, std::string *normal, struct stat *status,
                              std::string *reason);

// Takes the identity of the owner `uid` of a trusted home for good: its supplementary groups
// (none but `home_gid` when the password database does not know it), group and user, real,
// effective and saved, from a process that runs as root; the process is then not dumpable. A
// process without privileges keeps its own identity (true). One that keeps root only behind
// another effective user does not take it back: the switch fails. False, logged, when a step
// fails.
bool qv_become_home_owner(uid_t uid, gid_t home_gid);

// Receives one text (a home, say); false stops the reading (the pipe to the parent failed, or
// the text holds a NUL).
using qv_text_sink = std::function<bool(std::string_view text)>;

// The most bytes of texts (with a NUL after each) that the parent of
// qv_read_as_service_account takes; what comes after is passed over, with an error line.
inline constexpr size_t QV_READ_MAX_BYTES = 16u << 20;

// Runs `read` in a child that first becomes the service account for good (when the process
// holds root; otherwise the child keeps the caller's identity) and collects the texts it hands
// to its sink, in that order, into *texts. `read` returns false on a failure it has logged. The
// parent waits at most `timeout_seconds` for the child and kills it then. True when the child
// read everything and ended with success; the texts received whole are in *texts either way.
bool qv_read_as_service_account(unsigned timeout_seconds,
                                const std::function<bool(const qv_text_sink &)> &read,
                                std::vector<std::string> *texts);

// The home a work of qv_run_as_home_owner is given: the very directory that was checked.
struct qv_home {
    int fd;                   // the home, opened as a path (O_PATH) for *_at calls below it
    const std::string &path;  // its normal form
    struct stat status;       // as the check saw it, before the switch
};

// Runs `work` in a child with the identity of the owner of `home`, once qv_check_home trusts
// it; `work` receives the home that was checked and returns the child's exit status. What it
// opens below the home it opens below `fd` (or through `path`): never through the text as given,
// which may hold links and ".." the check passed over. What the child prints reaches this
// process's standard output and error as described above; `program` names it in the lines that
// say what was cut; `output_bound` is the bound of its output (hf_output_relay). The result is
// that exit status (QV_HOME_MISSING, QV_HOME_REFUSED or QV_HOME_NO_SWITCH when the work did not
// run), or -1 when the child could not be started, ended by a signal, or ran longer than
// `timeout_seconds` (and was killed).
int qv_run_as_home_owner(const char *home, unsigned timeout_seconds, const char *program,
                         const std::function<int(const qv_home &home)> &work,
                         unsigned long long output_bound = QV_PROGRAM_OUTPUT_MAX_BYTES);
