// Fresh UUIDs as text, for session and message identities and the UUID printer.
//
// uuid_v1 makes a UUID with the system's default generator (time-based where the machine offers
// it, random otherwise) and returns its 36-character lower-case text as a new heap string that the
// caller frees with free(). Failures are logged once through the error log and give NULL.
#pragma once

char *uuid_v1();
