#include "engine/quorvane.h"

#include "engine/quorvane-file.h"
#include "library/hf_root.h"

bool quorvane_enabled() {
    return hf_file_to_int(hf_root_path("/etc/quorvane/control/").c_str(), "enabled") == 1;
}
