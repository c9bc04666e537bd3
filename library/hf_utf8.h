// Look-alike folding: a UTF-8 text reduced to the ASCII characters its letters, digits and signs
// look like, so that a search value and a log line are compared on what a reader sees.
//
// The fold knows 857 characters (accented Latin letters, Greek and Cyrillic capitals, letters with
// hooks, bars and dots, the full-width forms of '!' to 'z'), each replaced by one ASCII byte.
// Every other byte passes through unchanged, malformed UTF-8 and four-byte characters included,
// so the result is never longer than the text.
//
// The text is untrusted (log lines, command-line values); only its own bytes up to its
// terminating NUL are read. The result is a new heap string the caller frees. Failures are error
// lines of hf_utf_to_ascii and a false result, with nothing stored.
#pragma once

// Stores the folded copy of `text` at `out` and returns true.
bool hf_utf_to_ascii(const char *text, char **out);
