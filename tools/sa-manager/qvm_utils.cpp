/*
 * Runs the installed spamassassin program with -V, cuts the version word out of its output, and
 * derives two answers from that text: whether the version is new enough, and the name of its rule
 * directory. Nothing is cached, so each question about the installed version starts the program
 * again. Strings pass between the functions as malloc memory, held in hf_unique_malloc where a
 * function needs them only for itself.
 */
#include "tools/sa-manager/qvm_utils.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/common_libs.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "library/hf_stringutils.h"

namespace {

constexpr const char *kSpamAssassin = "/usr/local/cpanel/3rdparty/bin/spamassassin";
constexpr size_t kVersionOutput = 512;

// The number at the start of `text` (digits only, at least one), or -1.
int leading_number(const char *text, const char *end) {
    int value = -1;
    const auto [next, error] = std::from_chars(text, end, value);
    // Text after the number is ignored, so "6-rc1" gives 6; a number too large for an int gives
    // -1.
    return error == std::errc() && next != text ? value : -1;
}

}  // namespace

char *build_spamassassin_resource_path(const char *path) {
    if (path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // The path string is a temporary that ends with this statement, hence the copy.
    char *copy = strdup(hf_root_path(path).c_str());
    if (copy == nullptr) HF_REPORT_ENOMEM();
    return copy;
}

char *get_spamassassin_version() {
    hf_unique_malloc<char> program(build_spamassassin_resource_path(kSpamAssassin));
    if (!program) return nullptr;
    if (!hf_file_exists_ex(program.get(), HF_FTYPE_REG)) {
        HF_LOG_ERROR("spamassassin is not installed");
        return nullptr;
    }
    // One zeroed byte more than the size passed below, so that output filling that size still ends
    // in a zero for the string searches.
    char output[kVersionOutput + 1] = {};
    char version_option[] = "-V";
    char *argv[] = {program.get(), version_option, nullptr};
    int status = 0;
    if (!execute_program_ex(program.get(), argv, nullptr, output, kVersionOutput, &status)) {
        HF_LOG_ERROR("Failed to execute spamassassin binary: %s", program.get());
        return nullptr;
    }
    char *end = strstr(output, "\r\n");
    if (end == nullptr) end = strchr(output, '\n');
    if (end == nullptr) {
        HF_LOG_ERROR("Failed to find newline character in spamassassin output");
        return nullptr;
    }
    *end = '\0';
    // Works only after the cut above: "SpamAssassin version 3.4.6" gives "3.4.6", while a later
    // line could hold the last space. A line without a space is taken whole.
    const char *word = strrchr(output, ' ');
    char *version = strdup(word != nullptr ? word + 1 : output);
    if (version == nullptr) HF_REPORT_ENOMEM();
    return version;
}

bool is_spamassassin_version_supported() {
    hf_unique_malloc<char> version(get_spamassassin_version());
    if (!version) {
        HF_LOG_ERROR("Failed to retrieve SpamAssassin version");
        return false;
    }
    // Up to three numbers, each after the next run of non-digits; the first that is not 3
    // decides, and 3.3 needs a patch number other than 0.
    const char *p = version.get();
    // "3.4.6" passes at its second number and "4.0.1" at its first; "3.3.1" needs all three. "3.3"
    // runs out of digits before the third and is refused.
    for (int position = 0; position < 3; ++position) {
        while (*p != '\0' && isdigit(static_cast<unsigned char>(*p)) == 0) ++p;
        if (*p == '\0') return false;
        char *end = nullptr;
        const long number = strtol(p, &end, 10);
        p = end;
        if (position == 2 ? number == 0 : number <= 2) {
            HF_LOG_DEBUG("SpamAssassin version [%s] is not supported", version.get());
            return false;
        }
        if (position == 2 || number >= 4) return true;
    }
    return false;
}

char *spamassassin_version_directory(const char *version) {
    if (version == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    const char *first = strchr(version, '.');
    const char *second = first != nullptr ? strchr(first + 1, '.') : nullptr;
    const char *end = version + strlen(version);
    const int major = first != nullptr ? leading_number(version, first) : -1;
    const int minor = second != nullptr ? leading_number(first + 1, second) : -1;
    const int patch = second != nullptr ? leading_number(second + 1, end) : -1;
    // Minor and patch must fit the three digits each has in the name; the major number is not
    // padded and has no upper limit. "3.10.2" becomes "3.010002/".
    if (major < 0 || minor < 0 || minor > 999 || patch < 0 || patch > 999) {
        HF_LOG_ERROR("Malformed version number detected: [%s]", version);
        return nullptr;
    }
    char *directory = nullptr;
    if (hf_asprintf(&directory, "%d.%03d%03d/", major, minor, patch) < 0) return nullptr;
    return directory;
}

char *__get_spamassassin_version_directory() {
    hf_unique_malloc<char> version(get_spamassassin_version());
    if (!version) {
        HF_LOG_ERROR("Failed to retrieve SpamAssassin version");
        return nullptr;
    }
    return spamassassin_version_directory(version.get());
}
