/*
 * Leaves the decision to qv_connection_map_listed and supplies just the map's path.
 */
#include "engine/rule_check_connection_tarn_noptr.h"

#include "engine/rule_client.h"

bool rule_check_connection_tarn_noptr(smtp_state *state) {
    return qv_connection_map_listed(RULE_SITE, state, "/var/cache/qbl/37");
}
