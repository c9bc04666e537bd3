// Engine start-up and shutdown: the rule hook table and the rule registry that every program
// which runs checks builds once at start and releases at the end.
//
// quorvane_init fills the process-wide `rule_hook_table` (hfspamrule.h) with the engine's hooks
// (quorvane-spam-hooks.h) in slot order, the HELO white-list slot left empty, the DNS option
// byte 1, log_recipient_message (quorvane-log.h) in the recipient log slot and no rejection-text
// provider (rules then use their own messages); then it builds the registry `rule_list` with
// create_rule_list. A program that needs its own recipient log hook or rejection texts replaces
// those two slots afterwards, before it judges the first request. Calling it again replaces the
// registry (the old one is released).
//
// The registry belongs to the process until quorvane_destroy_rules releases every descriptor and
// leaves `rule_list` NULL. Both globals are only written here (the system has no threads).
//
// Failures: "no rules loaded.. engine cannot be initialized" (error line) when the registry
// cannot be built; the result is then false and `rule_list` NULL.
#pragma once

// Installs the hook table and builds the rule registry; false when no rule could be registered.
bool quorvane_init();
// Releases the rule registry; `rule_list` is NULL afterwards.
void quorvane_destroy_rules();
