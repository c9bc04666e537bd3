/*
 * Strips trailing slashes from the root, so "/srv/q//" with "/etc" gives "/srv/q/etc", and treats
 * a root of "/" as none.
 */
#include "library/hf_root.h"

#include <cstdlib>

std::string_view hf_install_root() {
    const char *root = secure_getenv("QUORVANE_ROOT");
    if (root == nullptr) return {};
    std::string_view view(root);
    while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
    if (view == "/") return {};
    return view;
}

std::string hf_root_path(std::string_view path) {
    std::string full(hf_install_root());
    full.append(path);
    return full;
}
