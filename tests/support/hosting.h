// Hosting users' homes laid out as a hosting server has them, for the tests of everything that
// reaches into a user's tree (run_in_child_as of qv_test.h runs a body as any account).
//
// A home belongs to its user and has the mode the server gives homes: 0711 on most hosting
// servers (others may pass through, not list it), 0751 or 0755 on some. The user's quorvane/
// tree is what the panel and the list manager make: quorvane/ and quorvane/control/ of mode 0755
// and the user's; lists and control files of mode 0644 and the user's; quorvane/logs/ of mode
// 0770, the user's, in the service account's group, so that the daemon's children (the service
// account) write the user's copies of the logs and counters there.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace qvtest {

// Lays out the installed tree below the root with scripts/layout, the one definition of it that
// the README's table describes and scripts/try uses: every directory of the system with the
// owner and mode that the accounts running the programs there need. With `programs`, installs
// the built programs as well (copies, the client and the launcher set-user-ID root), with the
// files the repository ships beside them. The root is opened up for other accounts first. Throws
// std::runtime_error when the script fails.
void lay_out_installed_tree(const TempRoot &root, bool programs = false);
// One run of scripts/layout over the root, as the administrator runs it again (as root), with
// its status and output, for a test of the script itself.
ProgramRun run_layout(const TempRoot &root, bool programs = false);

// The modes hosting servers give homes.
inline constexpr mode_t kHostingHomeModes[] = {0711, 0751, 0755};

struct HostingUser {
    std::string home;  // the home's full path
    uid_t uid = 0;
    gid_t gid = 0;

    // The full path of `name` in the user's tree ("quorvane/" + name).
    std::string path(const std::string &name) const { return home + "/quorvane/" + name; }
    // Writes `name` in the user's tree as the user would: mode 0644, the user's, with any missing
    // directory on the way made like quorvane/control/.
    std::string write(const std::string &name, const std::string &content) const;
};

// Makes the home "/home/<name>" below the root with `home_mode` and the user's tree as described
// above, all owned by `uid` (and its group in the account database, or the group `uid` for a user
// the database does not know). The root is opened up for other accounts.
HostingUser make_hosting_user(const TempRoot &root, const std::string &name, uid_t uid,
                              mode_t home_mode);

// Logs whose rotation takes its time: the administrator keeps a year of them (control/logdays
// 366), the user's logs/qvlog holds a day of mail ("a day of mail\n") as the daemon's children
// (the service account) write it, and the user has kept 299 older generations (qvlog.1 to
// qvlog.299) of her own. Throws std::runtime_error when a file cannot be written.
void keep_a_year_of_logs(const TempRoot &root, const HostingUser &user);

// The account database with the hosting users in it, for programs that check a home against it:
// copies of the machine's /etc/passwd and /etc/group, written as "passwd" and "group" in the
// existing directory `dir`, with a line for each user (named after the last component of its
// home, with that home and /bin/sh) and for each of their groups the machine lacks. The result
// mounts the copies over the real files in a mount sandbox (run_in_mount_sandbox); the library
// reads those files itself, whatever the installation root. The copies are rewritten in place,
// so a later call with more users reaches a sandbox made before it.
std::vector<SandboxMount> account_database(const std::string &dir,
                                           const std::vector<HostingUser> &users);

// A process of a hosting user holding whole-file write locks (fcntl, as any program of the user
// may take) on files of the user's tree for as long as the object lives, the way a user holds up
// whoever waits for them. The files must exist. The constructor returns once every lock is held.
class UserLockHolder {
public:
    UserLockHolder(uid_t uid, gid_t gid, const std::vector<std::string> &paths);
    ~UserLockHolder();
    UserLockHolder(const UserLockHolder &) = delete;
    UserLockHolder &operator=(const UserLockHolder &) = delete;
    // False when a lock could not be taken.
    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool holding_ = false;
};

// The bytes this process has read so far through read calls (rchar of /proc/self/io): what a read
// of a file costs, as a count.
unsigned long long bytes_read_so_far();

// Replaces the pause of bounded lock waits (hf_lock_set_pause) while it lives: each pause is
// counted and adds its length to a total, without waiting.
class CountedLockPauses {
public:
    CountedLockPauses();
    ~CountedLockPauses();
    CountedLockPauses(const CountedLockPauses &) = delete;
    CountedLockPauses &operator=(const CountedLockPauses &) = delete;
    long count() const;
    long total_ms() const;
    void reset();
};

}  // namespace qvtest
