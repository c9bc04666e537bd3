// The installation root. Every absolute path the system uses is formed here, by putting the
// root in front of it. The root is QUORVANE_ROOT, read with secure_getenv (a set-user-ID program
// ignores it), and empty by default, which is the real file system.
#pragma once

#include <string>
#include <string_view>

// The root as set now ("" when unset); read anew at each call.
std::string_view hf_install_root();

// `path` (absolute, such as "/etc/quorvane/control/enabled") below the installation root.
std::string hf_root_path(std::string_view path);
