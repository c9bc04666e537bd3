/*
 * Wraps the mail composer for two jobs: pointing a mailer at an installed template, and sending a
 * finished mail to the administrator. A template name is checked before it is joined to the
 * template directory. A mail to the administrator first reads both addresses from the control
 * files, then sets them on the caller's mailer and as bind data, and sends.
 */
#include "common/qv_mailer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_rfc.h"
#include "library/hf_root.h"
#include "library/hf_stringutils.h"

namespace {

// The trimmed content of a regular file, or NULL.
char *trimmed_contents(const std::string &path) {
    if (!hf_file_exists_ex(path.c_str(), HF_FTYPE_REG)) return nullptr;
    char *text = hf_file_get_contents_ex(path.c_str(), nullptr);
    if (text != nullptr) hf_trim(&text);
    return text;
}

}  // namespace

bool qv_valid_template_name(const char *name) {
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // An empty name fails here too, since its first character is the terminating NUL.
    if (name == nullptr || !alnum(*name)) return false;
    size_t length = 0;
    for (const char *p = name; *p != '\0'; ++p) {
        // The length is counted before the character is judged, so 255 characters pass and the
        // 256th ends the check with false.
        if (++length > 255 || (!alnum(*p) && *p != '_' && *p != '-' && *p != '.')) return false;
    }
    return true;
}

bool qv_mailer_set_template_file(hf_mailer *mailer, const char *name) {
    if (mailer == nullptr || name == nullptr || *name == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!qv_valid_template_name(name)) {
        HF_LOG_ERROR("Invalid template name [%s]", name);
        return false;
    }
    const std::string path = hf_root_path("/etc/quorvane/email/template/") + name;
    return hf_mailer_set_template_ex(mailer, hf_mailer_source::TEMPLATE_FILE, path.c_str(), true);
}

bool qv_admin_addresses(std::string *admin, std::string *sender) {
    if (admin == nullptr || sender == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_malloc<char> admin_text(
        trimmed_contents(hf_root_path("/etc/quorvane/control/admin_email")));
    // Both outputs are still untouched at this return. A file that is empty after trimming does
    // not end here: it gives an empty administrator address and true.
    if (!admin_text) return false;
    hf_unique_malloc<char> sender_text(
        trimmed_contents(hf_root_path("/etc/quorvane/control/qv_sender_address")));
    const bool own_sender = sender_text && sender_text.get()[0] != '\0' &&
                            sender_text.get()[0] != '-' &&
                            hf_valid_email_address(sender_text.get());
    *admin = admin_text.get();
    *sender = own_sender ? sender_text.get() : admin_text.get();
    return true;
}

bool qv_mailer_send_to_admin(hf_mailer *mailer) {
    if (mailer == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    std::string admin;
    std::string from;
    if (!qv_admin_addresses(&admin, &from)) return false;
    // The chain stops at the first step that fails, so nothing is sent unless both addresses and
    // both bindings were accepted; settings made before the failure stay on the mailer.
    return hf_mailer_set_sender(mailer, from.c_str(), true) &&
           hf_mailer_add_recipient(mailer, admin.c_str(), true) &&
           hf_mailer_add_bind_data(mailer, "{{SENDER}}", from.c_str(), true) &&
           hf_mailer_add_bind_data(mailer, "{{RECIPIENT}}", admin.c_str(), true) &&
           hf_mailer_send(mailer);
}
