// The domain protection database: which hosting user's settings apply to a recipient's domain.
//
// A protected domain is registered with the absolute path of the home directory of the hosting
// user who owns it. The registrations live in two files of the product's database directory
// "/etc/quorvane/db/" (below the installation root):
// - "domain_list.db", a Berkeley DB B-tree: key the lower-case domain, value the home path, both
//   stored with their terminating NUL. One entry per domain; registering a domain again replaces
//   its home. The daemon looks every recipient's domain up here.
// - "domain_list", its plain-text mirror and the durable source from which the daemon rebuilds
//   the database at start: one list line "<domain>:<home>" per domain, the domain in lower case
//   and the home as it was given (a home such as /home/JaneDoe keeps its letters, so a rebuild
//   restores it unchanged). It is edited by the list functions of quorvane-file.h, which replace
//   it whole, so readers of the text need no lock.
// A home that holds ':', CR or LF cannot be written as a mirror line and is refused, like a
// domain that holds one of them.
//
// Locking: writers (protectDomain, unprotectDomain) hold the whole-file write lock of
// ".domain_list.lock" in the same directory from before they open the database until after the
// mirror edit, so the database and the mirror never disagree and two writers never lose each
// other's change. Readers (isDomainProtected, unprotectHome's walk, dumpStatus, and the tools
// through qv_domain_read_lock) hold the shared lock of the same file while the database is open,
// so a lookup never meets a half-written database. The readers' lock adds no failure: when the
// lock file is missing or cannot be used, they read without it.
//
// Untrusted input: domains and homes come from the command line and the mirror; the stored bytes
// are read with their lengths. Ownership and failures are said per function; every failure is
// logged once where it happens.
#pragma once

#include <string>
#include <unordered_map>

// Holds the readers' shared lock on the database for its life (see Locking above).
class qv_domain_read_lock {
public:
    qv_domain_read_lock();
    ~qv_domain_read_lock();
    qv_domain_read_lock(const qv_domain_read_lock &) = delete;
    qv_domain_read_lock &operator=(const qv_domain_read_lock &) = delete;
    // False when the database is read without the lock.
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

// The answers of isDomainProtected for one request (one SMTP stage of the daemon). While one lives
// in the process, each distinct domain (in any letter case) is looked up in the database once and
// its answer, a home or none, is given again for it: the database is opened and locked once per
// distinct domain of the request. The readers' lock is taken and released around each of those
// look-ups as without the object, never held from one to the next, so what the request waits for
// between them (DNS answers) never keeps the writers waiting. A second one made while one lives
// takes over until it goes. The domains come from the request; one entry is kept per distinct
// domain asked.
class qv_domain_answers {
public:
    qv_domain_answers();
    ~qv_domain_answers();
    qv_domain_answers(const qv_domain_answers &) = delete;
    qv_domain_answers &operator=(const qv_domain_answers &) = delete;

    // The answer kept for the lower-case domain into *home ("" for none); false when none is kept.
    bool find(const std::string &domain, std::string *home) const;
    void keep(const std::string &domain, const std::string &home);

private:
    // Lower-case domain -> its home, or "" for none.
    std::unordered_map<std::string, std::string> homes_;
    qv_domain_answers *outer_;
};

// The home registered for the domain (looked up in lower case), as a new string the caller
// frees; NULL when the domain is NULL or empty (EINVAL logged), the database cannot be opened,
// there is no entry, the stored value is empty, or the stored path is not an existing directory
// (a removed home no longer protects its domains). While a qv_domain_answers lives, the answer
// kept for the domain, if any.
char *isDomainProtected(const char *domain);

// Registers the lower-cased domain with the home; with `update_list` also writes the mirror line
// (replacing the domain's old line), else only the database. NULL on success, else a constant
// text: the system's text for EINVAL (an empty argument, or ':', CR or LF in one), "Error saving
// protection status: database file is locked by another process. Please try again later", "Error
// saving protection status: the domain database could not be opened. Please check your mail log
// for further details", "Error saving protection status: please check your mail log for further
// details" (the database write failed), or the text of the mirror edit (hf_del_entry,
// hf_add_entry_ex) that failed.
const char *protectDomain(const char *domain, const char *home, bool update_list);

// Removes the domain from the database and the mirror. NULL on success, also when it was not
// registered; else a constant text: "Invalid use of function unprotectDomain!" (empty argument),
// "Failed to remove domain protection: database file is locked by another process. Please try
// again later", "Failed to remove domain protection! Please check your mail log for further
// details", the system's text for ENOMEM, or the text of the mirror edit that failed.
const char *unprotectDomain(const char *domain);

// Removes every domain whose stored home equals `home` exactly (the home itself need not exist
// any more). NULL when all removals succeeded or nothing was stored; else a new string the
// caller frees: the texts of the failed removals, each followed by a line feed, "Invalid use of
// function unprotectHome!" for an empty argument, or "Failed to remove domain protection: the
// domain database could not be read. Please check your mail log for further details" when the
// database exists but cannot be opened or walked to its end (nothing is removed then).
char *unprotectHome(const char *home);

// Prints every entry as "%s: %s\n" (domain, home) on standard output in the database's key
// order, skipping entries with an empty key or value; control characters of both are printed as
// '?'. False when the database exists but cannot be walked, or the output fails.
bool dumpStatus();

// Rebuilds the database from the mirror: domainListLineToDb for every line. False when the
// mirror is missing or cannot be read.
bool loadDomainList();
// One mirror line: split at ':'; exactly two parts are registered in the database only
// (protectDomain without the mirror); any other line is passed over.
void domainListLineToDb(const char *line);
// The mirror's comparator: 0 when the part of `line` before its first ':' equals `domain`
// exactly (case-sensitive); -1 for a line without ':' or an empty argument; non-zero otherwise.
int domainCmp(const char *line, const char *domain);
