// What the replayer does to a recorded request before and after the engine's replay functions.
//
// __process_state completes the session state that the packet converter built from the
// command line, as the daemon would before its checks: a bounce sender becomes "bounce message"
// with the bounce flag, the client's kind (localhost, IPv6, routable) is set, a routable client's
// reverse names are looked up (the first becomes `rdns`, borrowed from the state's own `ptr_list`)
// and the administrator's level is the check context. The country is not looked up. False, with
// an error line, when the lookup answered without any name or memory ran out.
//
// add_hits_array adds to `parent` an array member `name` holding one JSON string per entry of
// `list` (heap strings, read only), in list order; an empty list gives an empty array. On failure
// the array is freed and `parent` is left as it was.
#pragma once

#include "engine/smtp_state.h"
#include "library/hf_json.h"
#include "library/hf_list.h"

bool __process_state(smtp_state *state);
bool add_hits_array(const char *name, const hf_list *list, hf_json_node *parent);
