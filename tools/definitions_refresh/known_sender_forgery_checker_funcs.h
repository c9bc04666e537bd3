// The check of a known sender forgery definitions file before it is installed: every line must
// parse as a definition. The definitions updater runs it quietly on each downloaded file; the
// talkative form reports what the file holds.
//
// The file is untrusted (downloaded); it is parsed by the engine's own reader, so what passes
// here is exactly what the engine will use. Results are booleans; the talkative form reports
// through the info and error log calls.
#pragma once

// True when the file loads and no line of it is unparseable. Without `quiet`, logs the domains
// and networks it holds and the number of bad lines.
bool ksf_checker_check_file(const char *path, bool quiet);
