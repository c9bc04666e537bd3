// The product's master switch, and engine start-up and shutdown.
//
// The switch is the control file "/etc/quorvane/control/enabled" below the installation root:
// the product is on exactly when that file is a regular file whose decimal value (read as strtol
// reads it, so text after the number is ignored) is 1. It is read anew at every call; a missing,
// unreadable or malformed file, a value outside the range of a 32-bit int, or a file of another
// type (a directory, a link) reads as "off", logged at debug level only.
//
// quorvane_init runs once per process before any check: it fills the rule hook table with the
// engine's hooks (hfspamrule.h: the HELO whitelist slot and the rejection-text provider stay
// empty; programs that need their own replace those slots afterwards) and builds the rule
// registry `rule_list`, which the process owns until quorvane_destroy_rules. The system has no
// threads.
#pragma once

// True when the product is switched on.
bool quorvane_enabled();

// Fills the rule hook table with the engine's hooks, as quorvane_init does.
void quorvane_install_hooks();
// Installs the hook table and builds the registry. False (error "no rules loaded.. engine cannot
// be initialized") when no registry could be built.
bool quorvane_init();
// Frees the registry (destroy_rule on every entry) and leaves rule_list empty.
void quorvane_destroy_rules();
