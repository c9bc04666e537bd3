// quorvane-local-domain-check: tells scripts and the control panel whether an e-mail address
// belongs to a domain this server hosts, that is, whether its domain is a line of the panel's
// /etc/localdomains (compared without letter case).
//
//     quorvane-local-domain-check <address>
//
// It answers through its exit status only: 0 the address is valid and its domain is local; 1 the
// address is no valid e-mail address, or its domain is not local (also when the list is
// missing); 2 not exactly one argument, after the usage line on standard output. The address
// comes from the caller and is only checked and compared. No log sink is set, so the library's
// log lines are dropped.
#include <sys/stat.h>
#include <cstdio>

#include "common/is_local_domain.h"
#include "library/hf_file.h"
#include "library/hf_rfc.h"

int main(int argc, char **argv) {
    umask(022);
    // The list opened later must not land on a closed standard descriptor.
    if (!hf_open_std_fds()) return 1;
    if (argc != 2) {
        printf("Usage: %s [user@domain.tld]\n",
               argc > 0 ? argv[0] : "quorvane-local-domain-check");
        return 2;
    }
    if (!hf_valid_email_address(argv[1])) return 1;
    return is_local_domain(argv[1]) ? 0 : 1;
}
