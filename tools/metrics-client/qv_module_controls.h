// Switches of the product's module in the control panel, kept beside the metrics client for the
// panel's scripts: run the activation or deactivation tool, or switch the product off.
//
// The tools are started by their fixed paths below the installation root, by argument vector
// without a shell, through hf_spawn (hf_spawn.h): nothing of the caller's session is handed
// over, and what they print is copied to the caller's standard output and error; nothing of
// theirs is interpreted.
// Failures are reported through the results below.
#pragma once

// Files, below the installation root.
inline constexpr char QV_ACTIVATE_MODULE[] = "/usr/share/quorvane/bin/activate_module";
inline constexpr char QV_DEACTIVATE_MODULE[] = "/usr/share/quorvane/bin/deactivate_module";
inline constexpr char QV_ENABLED_FILE[] = "/etc/quorvane/control/enabled";

// Runs the activation tool when it is an executable file and returns its wait status as
// system(3) reports one (0 for success); otherwise prints "Initialization tool is missing.
// Please try re-installing the Quorvane package to repair" (no line end) and returns 1.
int run_activate_module();
// The same for the deactivation tool, printing "Missing deactivation tool. Please try
// re-installing the Quorvane package to repair".
int run_deactivate_module();
// Replaces the switch file with the single character "0" (mode 0644): 0, or 1 when it could not
// be written.
int disable_plugin();
