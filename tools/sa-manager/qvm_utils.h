// The installed SpamAssassin as the rule-channel manager sees it: where its files are, which
// version it is, whether that version carries rule channels the way the manager switches them,
// and the name of its versioned rule directory.
//
// The version comes from the first line that "spamassassin -V" prints (its last word); that
// output is outside data, only cut and parsed as numbers. Every function logs its own failure
// once and returns NULL or false. Strings returned are new heap strings the caller frees.
#pragma once

// The fixed path `path` below the installation root, as a new string; the single place where
// the manager's fixed paths get their prefix.
char *build_spamassassin_resource_path(const char *path);

// The installed version text ("3.4.6"), or NULL.
char *get_spamassassin_version();

// True for version 3.3.1 and later.
bool is_spamassassin_version_supported();

// The name of the versioned rule directory of a version text, "%d.%03d%03d/" of its first three
// numbers ("3.4.6" gives "3.004006/"), or NULL when the text is no such version.
char *spamassassin_version_directory(const char *version);
// The same for the installed version.
char *__get_spamassassin_version_directory();
