// The AUTH-stage check country_auth: fires when the client's country is denied authenticated
// sending by the country access list.
//
// The country is the state's; when it has none it is looked up from the client IP in the country
// database (/etc/quorvane/db/GeoLite2-Country.mmdb) and kept in the state. An unknown country
// ("**", none) gives no hit. The access list is "country_auth.acl" of the administrator's
// "control" directory (system level) merged with the one of the "control" directory of the level
// being checked (domain level; none without a level), default allow, simplified after each merge
// (br_cascading_acl.h). A hosting user's file is opened without following a link and only as a
// regular file of that user (a planted link, hard link or named pipe counts as no file); a
// malformed file at one level leaves that level out. The server's own country, the trimmed
// content of /etc/quorvane/control/default_server_country, is always allowed.
//
// A rule function: true when the rule fires. A NULL state is refused with the text for EINVAL.
// Every failure (no list, an unreadable server country, a failed lookup) gives no hit, with a
// debug line; everything built for the check is released before it returns.
#pragma once

#include "engine/smtp_state.h"

// The access list's name, and the server's country, in a level's "control" directory.
inline constexpr char QV_COUNTRY_AUTH_ACL[] = "country_auth.acl";
inline constexpr char QV_DEFAULT_SERVER_COUNTRY[] = "default_server_country";

bool rule_country_auth(smtp_state *state);
