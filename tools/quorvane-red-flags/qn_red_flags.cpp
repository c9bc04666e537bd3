/*
 * Gathers warning signs about the host and the product into one red_flags record. create_red_flags
 * gives a zeroed record, the retrieve_* functions fill their own fields independently of one
 * another, and free_red_flags releases it. Several checks are split into a part that measures and
 * a part that judges given numbers, such as retrieve_uptime and check_uptime. Where a flag has
 * details, they go into a list of heap texts beside it. The checks of the product's files run in a
 * child process when this process holds root, and their results return as tagged records.
 */
#include "tools/quorvane-red-flags/qn_red_flags.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/qv_home_owner.h"
#include "engine/quorvane-default-rules.h"
#include "engine/quorvane.h"
#include "library/hf_clibs.h"
#include "library/hf_dns.h"
#include "library/hf_file.h"
#include "library/hf_rfc.h"
#include "library/hf_root.h"
#include "library/hf_stringutils.h"
#include "tools/quorvane-red-flags/qn_network_errors.h"
#include "tools/quorvane-red-flags/qn_utils.h"

#if !defined(QV_DISTRIBUTION_LABEL) || !defined(QV_MYIP_NAME) || !defined(QV_MYIP_RESOLVER) || \
    !defined(QV_RESOLVER_PROBE_NAME)
#error "the build settings of the red-flags report are missing (root CMakeLists.txt)"
#endif

namespace {

constexpr uint64_t kDay = 86400;
// 180 days are 15552000 seconds. The comparison is strict, so an uptime of exactly that length
// raises nothing.
constexpr uint64_t kUptimeLimit = 180 * kDay;
constexpr uint64_t kDiskLimit = 90;
constexpr double kSarLimit = 80.0;
// The day number is appended to "sa0" in the file name, so this cannot exceed 9 without changing
// how the name is built.
constexpr int kSarDays = 7;
constexpr time_t kLogAge = 7 * 86400;
// Output kept from the outside programs that print more than one line.
constexpr size_t kSarOutput = 1 << 20;
constexpr size_t kNetstatOutput = 4 << 20;
constexpr size_t kCageFsLine = 512;

constexpr const char kEtc[] = "/etc/quorvane";
constexpr const char kLogDir[] = "/var/log/quorvane";
constexpr const char kServiceAccount[] = "quorvane";

// Compared as text with what inet_ntop prints, so an entry must be in plain dotted form without
// leading zeros. The table holds IPv4 addresses only, so an IPv6 resolver never matches.
const char *const kPublicResolvers[] = {
    "8.8.8.8",        "8.8.4.4",        "76.76.2.0",       "76.76.10.0",      "9.9.9.9",
    "149.112.112.112", "208.67.222.222", "208.67.220.220",  "1.1.1.1",         "1.0.0.1",
    "185.228.168.9",  "185.228.169.9",  "76.76.19.19",     "76.223.122.150",  "94.140.14.14",
    "94.140.15.15",   "84.200.69.80",   "84.200.70.40",    "8.26.56.26",      "8.20.247.20",
    "205.171.3.65",   "205.171.2.65",   "149.112.121.10",  "149.112.122.10",  "195.46.39.39",
    "195.46.39.40",   "159.89.120.99",  "134.195.4.2",     "216.146.35.35",   "216.146.36.36",
    "77.88.8.8",      "77.88.8.1",      "74.82.42.42",     "64.6.64.6",       "64.6.65.6",
    "80.80.80.80",    "80.80.81.81",    "94.130.180.225",  "78.47.64.161",
};

struct eol_entry {
    const char *label;
    time_t end_of_life;
};
// Labels are matched whole, so "centos6" and "centos664" are separate entries. Times are seconds
// since the epoch, and a label that is absent here raises no flag.
const eol_entry kEndOfLife[] = {
    {"alma864", 1896268800},   {"alma964", 2082758400},    {"centos6", 1606704000},
    {"centos664", 1606704000}, {"centos764", 1719705600},  {"centos864", 1640995200},
    {"centos964", 1735708800}, {"cloud6", 1606704000},     {"cloud664", 1606704000},
    {"cloud764", 1719705600},  {"cloud864", 1640995200},   {"cloud964", 1735708800},
    {"focal64", 1746144000},   {"rocky964", 1735708800},   {"focal64", 1746144000},
    {"bionic64", 1680345600},  {"jammy64", 1715836800},    {"buster64", 1719715200},
    {"bullseye64", 1775203200}, {"jessie64", 1593475200},  {"jessie", 1593475200},
    {"stretch64", 1656585600}, {"bookworm64", 1864339200}, {"xenial64", 1714224000},
    {"xenial", 1617254400},    {"trusty", 1554076800},     {"trusty64", 1651334400},
    {"noble64", 1896105600},
};

// How long the checks of the product's files in the service account's child may take: a few DNS
// questions per available block list, each bounded by the resolver's time-outs, take far less.
constexpr unsigned kProductSeconds = 600;

// These codes are returned by check_quorvane_log and checked again in take_product_fields. A new
// code must be added to the list there as well, or the records from the child process are refused
// as a whole.
constexpr const char kLogDirectoryError[] =
    "health_checker_red_flags_quorvane_log_directory_exist_error";
constexpr const char kLogFileError[] = "health_checker_red_flags_quorvane_log_file_exist_error";
constexpr const char kLogEmptyError[] = "health_checker_red_flags_quorvane_log_file_empty_error";
constexpr const char kLogLineError[] = "health_checker_red_flags_quorvane_log_line_error";
constexpr const char kLogTimestampError[] =
    "health_checker_red_flags_quorvane_log_timestamp_error";
constexpr const char kLogRotationError[] = "health_checker_red_flags_quorvane_log_rotation_error";

// Frees a list of heap texts when the scope ends, which covers the early returns in the functions
// that read files into lists. It has no copy protection: a copy would free the same list twice.
struct list_owner {
    hf_list *list = nullptr;
    ~list_owner() { hf_destroy_list(&list, free); }
};

struct dir_closer {
    void operator()(DIR *dir) const { closedir(dir); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

void free_network_errors_entry(void *record) {
    free_network_errors(static_cast<network_errors *>(record));
}

bool is_dots(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Splits at runs of blanks and yields no empty fields. The results are views into the caller's
// text and are valid only while that buffer lives.
std::vector<std::string_view> columns(std::string_view line) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t start = line.find_first_not_of(" \t\r\v\f", pos);
        if (start == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t\r\v\f", start);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(start, end - start));
        pos = end;
    }
    return out;
}

// Accepts a text only when the whole of it is a finite number: "12.5" passes, while "12.5%", "nan"
// and an empty text fail and leave *value alone. The copy is needed because strtof reads up to a
// NUL, which a view does not have.
bool number_of(std::string_view text, float *value) {
    const std::string copy(text);
    char *end = nullptr;
    const float parsed = strtof(copy.c_str(), &end);
    if (end == copy.c_str() || *end != '\0' || !std::isfinite(parsed)) return false;
    *value = parsed;
    return true;
}

// The value of one day's sar report: the swap use of the first average line, or the largest
// %util of the devices' average lines (the column named by the average heading, else the last).
bool sar_day_value(std::string_view output, int statistic, float *value) {
    constexpr size_t kSwapColumn = 3;
    bool found = false;
    size_t util_column = 0;
    while (!output.empty()) {
        const size_t newline = output.find('\n');
        const std::vector<std::string_view> fields = columns(output.substr(0, newline));
        output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
        if (fields.empty() || fields[0] != "Average:") continue;
        float number = 0;
        if (statistic == SAR_SWAP) {
            // In "Average: 1000 200 16.67" field 3 is 16.67. The heading line also begins with
            // "Average:", but its field 3 is a word, so number_of refuses it and the search goes
            // on.
            if (fields.size() > kSwapColumn && number_of(fields[kSwapColumn], &number)) {
                *value = number;
                return true;
            }
            continue;
        }
        bool heading = false;
        // Starts at 1 because field 0 is "Average:". That leaves 0 free to mean that no %util
        // heading was seen yet.
        for (size_t i = 1; i < fields.size(); ++i) {
            if (fields[i] == "%util") {
                util_column = i;
                heading = true;
            }
        }
        if (heading) continue;
        const size_t column = util_column != 0 ? util_column : fields.size() - 1;
        // Keeps the busiest device: lines with 12.0, 85.5 and 40.0 give 85.5. The found test comes
        // first because *value holds nothing of this report until one number was taken.
        if (column < fields.size() && number_of(fields[column], &number) &&
            (!found || number > *value)) {
            *value = number;
            found = true;
        }
    }
    return found;
}

// The what-is-my-address query and the PTR name of the answer.
void find_outbound_ip(red_flags *flags) {
    // Without dig, or with an answer that is not an IPv4 address, the function returns before any
    // field is set, so a failed query is not reported as a missing PTR name.
    const std::string dig = find_program("dig");
    if (dig.empty()) return;
    const std::string server = std::string("@") + QV_MYIP_RESOLVER;
    const char *const argv[] = {dig.c_str(), "+short", QV_MYIP_NAME, server.c_str(), nullptr};
    hf_unique_malloc<char> line(get_stdout_from_command(argv));
    if (line == nullptr) return;
    char *text = line.get();
    hf_trim_ex(text, HF_TRIM_LEFT | HF_TRIM_RIGHT);
    if (hf_is_ip(text) != AF_INET) {
        HF_LOG_DEBUG("no IPv4 address from [%s]", dig.c_str());
        return;
    }
    flags->outbound_ip = strdup(text);
    if (flags->outbound_ip == nullptr) {
        HF_REPORT_ENOMEM();
        return;
    }
    char **names = nullptr;
    // A failed lookup and an empty answer are treated alike: both raise the no-PTR flag. The
    // address stays in the record, so the report can still show it.
    if (hf_lookup_reverse_dns(&names, flags->outbound_ip, 0, 1) != 0 || names == nullptr ||
        names[0] == nullptr) {
        hf_dns_destroy_names(names);
        flags->outbound_ip_no_ptr_red_flag = true;
        return;
    }
    flags->outbound_ptr = strdup(names[0]);
    if (flags->outbound_ptr == nullptr) HF_REPORT_ENOMEM();
    hf_dns_destroy_names(names);
}

// True when the product file exists (whatever it is), false when it does not.
bool product_file_exists(const char *dir, const std::string &name) {
    struct stat st {};
    const std::string path = hf_root_path(dir) + "/" + name;
    // lstat makes a dangling symbolic link count as existing. Errors other than ENOENT and
    // ENOTDIR, such as a denied search, also count as existing, so the caller takes a file for
    // absent only when that is certain.
    return lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// True when one of the files in the directory holds a line that is the service account's name.
bool cagefs_lists_service_account(DIR *dir) {
    while (const dirent *entry = readdir(dir)) {
        if (is_dots(entry->d_name)) continue;
        // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses symbolic links.
        // The type is checked on the open descriptor, so the file examined is the file read.
        hf_unique_fd fd(openat(dirfd(dir), entry->d_name,
                               O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        char line[kCageFsLine + 1] = {};
        while (hf_readline(fd.get(), line, kCageFsLine)) {
            char *text = line;
            hf_trim_ex(text, HF_TRIM_LEFT | HF_TRIM_RIGHT);
            if (strcmp(text, kServiceAccount) == 0) return true;
            // Clears what a longer line left behind before the next, perhaps shorter, one is read
            // into the same buffer.
            memset(line, 0, sizeof line);
        }
    }
    return false;
}

// The checks over the product's own files, which the service account writes: the switch, the
// recommended lists, the available block lists and the message log.
void read_product_files(red_flags *flags) {
    if (!quorvane_enabled()) flags->quorvane_enabled_red_flag = true;
    find_disabled_recommended_settings("rules", &flags->quorvane_recommended_rules_disabled_list);
    find_disabled_recommended_settings("qbl", &flags->quorvane_recommended_qbl_disabled_list);
    find_disabled_recommended_settings("rbl", &flags->quorvane_recommended_rbl_disabled_list);
    find_unresponsive_rbls(&flags->quorvane_unresponsive_rbls_list);
    if (const char *code = check_quorvane_log()) {
        flags->quorvane_log_red_flag = true;
        append_text_to_list(code, &flags->quorvane_log_args);
    }
}

// The fields read_product_files fills, as records of a tag, a text and a NUL: the switch flag
// ('E', empty text), the entries of the lists in order, the log's error code ('L').
struct product_list {
    char tag;
    hf_list *red_flags::*list;
};
constexpr product_list kProductLists[] = {
    {'r', &red_flags::quorvane_recommended_rules_disabled_list},
    {'q', &red_flags::quorvane_recommended_qbl_disabled_list},
    {'b', &red_flags::quorvane_recommended_rbl_disabled_list},
    {'u', &red_flags::quorvane_unresponsive_rbls_list},
    {'L', &red_flags::quorvane_log_args},
};

// Hands each field of `flags` to `emit` as one record: its tag, then its text.
bool send_product_fields(const red_flags &flags, const qv_text_sink &emit) {
    if (flags.quorvane_enabled_red_flag && !emit("E")) return false;
    for (const product_list &field : kProductLists) {
        for (const hf_list *entry = flags.*field.list; entry != nullptr; entry = entry->next) {
            // An entry "abc" of the rules list travels as "rabc". The log flag has no record of
            // its own, since the receiver sets it when an 'L' record arrives. A false from emit
            // stops the sending at once.
            if (!emit(field.tag + std::string(static_cast<const char *>(entry->data)))) {
                return false;
            }
        }
    }
    return true;
}

struct flags_deleter {
    void operator()(red_flags *record) const { free_red_flags(record); }
};

// Fills the fields of `flags` from the records send_product_fields made; false, leaving `flags`
// as it was, when they are not such. A log error code must be one of the codes there are.
bool take_product_fields(const std::vector<std::string> &records, red_flags *flags) {
    // Everything is built in a scratch record first. One bad record makes the function return
    // false, and the scratch is freed with whatever it had collected, so flags is untouched.
    std::unique_ptr<red_flags, flags_deleter> taken(create_red_flags());
    if (!taken) return false;
    for (const std::string &record : records) {
        if (record.empty()) return false;
        const char tag = record[0];
        const std::string text = record.substr(1);
        // An 'E' followed by text falls through to the table, which has no such tag, and is
        // therefore refused.
        if (tag == 'E' && text.empty()) {
            taken->quorvane_enabled_red_flag = true;
            continue;
        }
        const product_list *field = nullptr;
        for (const product_list &candidate : kProductLists) {
            if (candidate.tag == tag) field = &candidate;
        }
        if (field == nullptr) return false;
        if (tag == 'L') {
            bool known = false;
            for (const char *code : {kLogDirectoryError, kLogFileError, kLogEmptyError,
                                     kLogLineError, kLogTimestampError, kLogRotationError}) {
                known = known || text == code;
            }
            if (!known) return false;
            taken->quorvane_log_red_flag = true;
        }
        // Appending keeps the order in which the records were sent, so the lists come out as the
        // child process built them.
        if (!append_text_to_list(text.c_str(), &(taken.get()->*field->list))) return false;
    }
    flags->quorvane_enabled_red_flag = taken->quorvane_enabled_red_flag;
    flags->quorvane_log_red_flag = taken->quorvane_log_red_flag;
    for (const product_list &field : kProductLists) {
        // The swap moves the new lists into flags and the former ones into the scratch record,
        // whose deleter then frees them. Nothing is copied, so this step cannot fail halfway.
        std::swap(flags->*field.list, taken.get()->*field.list);
    }
    return true;
}

// read_product_files in a child that became the service account for good, so that nothing the
// account wrote is parsed by a process that could be root again; the fields come back as
// records over a pipe, in bounded time (the account may stop its own processes). A failure is
// logged and leaves the fields as they are.
void read_product_files_as_service_account(red_flags *flags) {
    std::vector<std::string> records;
    // The lambda works on a record of its own because memory changed in the child is not seen
    // here; only what it emits comes back in records.
    const bool read = qv_read_as_service_account(
        kProductSeconds,
        [](const qv_text_sink &emit) {
            std::unique_ptr<red_flags, flags_deleter> mine(create_red_flags());
            if (!mine) return false;
            read_product_files(mine.get());
            return send_product_fields(*mine, emit);
        },
        &records);
    if (!read) {
        HF_LOG_ERROR("The checks of the product's files failed");
        return;
    }
    if (!take_product_fields(records, flags)) {
        HF_LOG_ERROR("The checks of the product's files sent what they never send");
    }
}

}  // namespace

// The record starts as zero bytes and no constructor runs, so the checks rely on null lists and
// cleared flags. Release it with free_red_flags, not delete.
red_flags *create_red_flags() {
    return static_cast<red_flags *>(HF_CALLOC(1, sizeof(red_flags)));
}

void free_red_flags(red_flags *flags) {
    if (flags == nullptr) return;
    // The lists whose entries are plain heap texts. A new text list must be added here to be
    // released; the network list is apart because its entries own further memory.
    hf_list **text_lists[] = {
        &flags->free_resolvers_list,
        &flags->resolver_not_responding_list,
        &flags->uptime_args,
        &flags->disk_space_args,
        &flags->distribution_eol_args,
        &flags->quorvane_recommended_rules_disabled_list,
        &flags->quorvane_recommended_qbl_disabled_list,
        &flags->quorvane_recommended_rbl_disabled_list,
        &flags->quorvane_unresponsive_rbls_list,
        &flags->quorvane_log_args,
    };
    for (hf_list **list : text_lists) hf_destroy_list(list, free);
    hf_destroy_list(&flags->network_errors_list, free_network_errors_entry);
    free(flags->outbound_ip);
    free(flags->outbound_ptr);
    free(flags->hostname);
    free(flags);
}

// Meant for one call per record: the address and its name are stored over the old pointers without
// freeing them.
void retrieve_outbound_ip(red_flags *flags) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    find_outbound_ip(flags);
    // The IPv6 stack is a setting of its own, whatever the outbound address looks like.
    const std::string path = hf_root_path("/sys/module/ipv6/parameters/disable");
    hf_unique_malloc<char> disable(__get_first_line_in_file(path.c_str()));
    // A '0' in this module parameter means that IPv6 is not disabled, which is what raises the
    // flag. When the file cannot be read, the flag stays as it was.
    if (disable != nullptr && disable.get()[0] == '0') flags->ipv6_stack_red_flag = true;
}

void check_uptime(red_flags *flags, uint64_t seconds) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    if (seconds <= kUptimeLimit) return;
    flags->uptime_red_flag = true;
    append_number_to_list(seconds / kDay, &flags->uptime_args);
    append_number_to_list((seconds % kDay) / 1440, &flags->uptime_args);
}

void retrieve_uptime(red_flags *flags) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        HF_LOG_ERROR("Failed to get the system information: %s", strerror(errno));
        return;
    }
    // The kernel's value is signed. A negative one becomes 0 here, since the cast alone would turn
    // it into a huge uptime.
    check_uptime(flags, info.uptime > 0 ? static_cast<uint64_t>(info.uptime) : 0);
}

void check_disk_space(red_flags *flags, const struct statvfs &fs) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    const uint64_t fragment = fs.f_frsize;
    // Block counts are in units of f_frsize; the shift turns bytes into KiB.
    const uint64_t total = (static_cast<uint64_t>(fs.f_blocks) * fragment) >> 10;
    const uint64_t free_space = (static_cast<uint64_t>(fs.f_bfree) * fragment) >> 10;
    const uint64_t available = (static_cast<uint64_t>(fs.f_bavail) * fragment) >> 10;
    // Guards the unsigned subtraction below, which would wrap around if a file system reported
    // more free than total space.
    if (free_space > total) return;
    const uint64_t used = total - free_space;
    // Counts only the space ordinary users can fill, leaving out the blocks reserved for root, so
    // the percentage can reach 100 while root still has room.
    const uint64_t size = used + available;
    if (size == 0) return;
    // Rounds up: 891 used of 1000 gives (89100 + 999) / 1000 = 90 and is flagged, while 890 gives
    // 89 and is not. The zero test above must come first because size is the divisor.
    const uint64_t percent = (used * 100 + size - 1) / size;
    if (percent < kDiskLimit) return;
    flags->disk_space_red_flag = true;
    append_number_to_list(used, &flags->disk_space_args);
    append_number_to_list(size, &flags->disk_space_args);
    append_number_to_list(percent, &flags->disk_space_args);
}

void retrieve_disk_space(red_flags *flags) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    struct statvfs fs {};
    const std::string root = hf_root_path("/");
    if (statvfs(root.c_str(), &fs) != 0) {
        HF_LOG_ERROR("Failed to get the file system information of [%s]: %s", root.c_str(),
                     strerror(errno));
        return;
    }
    check_disk_space(flags, fs);
}

void retrieve_resolvers(red_flags *flags) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    // Loads the system's resolver configuration into _res, which the code below reads directly.
    if (res_init() != 0) {
        HF_LOG_ERROR("Failed to initialise the resolver");
        return;
    }
    const int count = _res.nscount;
    if (count <= 1) flags->resolver_number_red_flag = true;
    // nsaddr_list has room for MAXNS servers, so the index is bounded by that as well as by the
    // count.
    for (int i = 0; i < count && i < MAXNS; ++i) {
        sockaddr_storage server{};
        socklen_t length = 0;
        char text[HF_IP_TEXT_SIZE] = {};
        if (_res.nsaddr_list[i].sin_family == AF_INET) {
            memcpy(&server, &_res.nsaddr_list[i], sizeof(sockaddr_in));
            length = sizeof(sockaddr_in);
            inet_ntop(AF_INET, &_res.nsaddr_list[i].sin_addr, text, sizeof text);
        } else if (const sockaddr_in6 *v6 = _res._u._ext.nsaddrs[i]) {
            memcpy(&server, v6, sizeof(sockaddr_in6));
            length = sizeof(sockaddr_in6);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        for (const char *resolver : kPublicResolvers) {
            if (strcmp(text, resolver) == 0) {
                prepend_text_to_list(text, &flags->free_resolvers_list);
                break;
            }
        }
        // The server is asked directly for the probe name, and a result other than 1 puts it on
        // the list. One server can be on both lists. Prepending means the lists run opposite to
        // the configured order.
        if (lookup_dns_at(QV_RESOLVER_PROBE_NAME, reinterpret_cast<sockaddr *>(&server), length) !=
            1) {
            prepend_text_to_list(text, &flags->resolver_not_responding_list);
        }
    }
}

void retrieve_network_errors(red_flags *flags) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    const std::string base = hf_root_path("/sys/class/net");
    unique_dir interfaces(opendir(base.c_str()));
    if (interfaces == nullptr) {
        HF_LOG_DEBUG("cannot open [%s]: %s", base.c_str(), strerror(errno));
        return;
    }
    while (const dirent *interface = readdir(interfaces.get())) {
        struct stat st {};
        // Interfaces appear in this directory as symbolic links; a plain file such as
        // bonding_masters is no interface and is skipped.
        if (is_dots(interface->d_name) ||
            fstatat(dirfd(interfaces.get()), interface->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            continue;
        }
        const std::string statistics = base + "/" + interface->d_name + "/statistics";
        unique_dir counters(opendir(statistics.c_str()));
        if (counters == nullptr) continue;
        network_errors *record = nullptr;
        while (const dirent *counter = readdir(counters.get())) {
            if (strstr(counter->d_name, "errors") == nullptr ||
                fstatat(dirfd(counters.get()), counter->d_name, &st, 0) != 0 ||
                !S_ISREG(st.st_mode)) {
                continue;
            }
            const std::string path = statistics + "/" + counter->d_name;
            hf_unique_malloc<char> value(__get_first_line_in_file(path.c_str()));
            if (value == nullptr) continue;
            char *text = value.get();
            hf_trim_ex(text, HF_TRIM_LEFT | HF_TRIM_RIGHT);
            // Drops counters that stand at zero. An empty text gets past this test but is then
            // refused by all_digits.
            if (text[0] == '0') continue;
            if (!all_digits(text)) {
                HF_LOG_DEBUG("counter [%s] holds no number", path.c_str());
                continue;
            }
            // The record is made at the first non-zero counter, so an interface without errors
            // never enters the list.
            if (record == nullptr && (record = create_network_errors(interface)) == nullptr) break;
            add_network_error(record, counter->d_name, text);
        }
        // On success the list owns the record and free_red_flags releases it; on failure it still
        // belongs to this function and is freed here.
        if (record != nullptr &&
            hf_prepend_list_entry(&flags->network_errors_list, record, sizeof *record, false) < 0) {
            free_network_errors(record);
        }
    }
}

void check_distribution_eol(red_flags *flags, const char *label, time_t now) {
    if (flags == nullptr || label == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    for (const eol_entry &entry : kEndOfLife) {
        if (strcmp(entry.label, label) != 0) continue;
        // The end second itself counts as past: "trusty" is flagged from 1554076800 on, but not at
        // 1554076799.
        if (now >= entry.end_of_life) {
            flags->distribution_eol_red_flag = true;
            append_text_to_list(label, &flags->distribution_eol_args);
        }
        return;
    }
}

void retrieve_distribution_eol(red_flags *flags) {
    check_distribution_eol(flags, QV_DISTRIBUTION_LABEL, time(nullptr));
}

bool detect_high_sar_stat(int statistic) {
    const char *option = statistic == SAR_SWAP ? "-S" : statistic == SAR_DISK ? "-d" : nullptr;
    if (option == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!hf_file_exists_ex(hf_root_path("/var/log/sa").c_str(), HF_FTYPE_DIR)) return false;
    const std::string sar = find_program("sar");
    if (sar.empty()) return false;
    double sum = 0;
    int days = 0;
    // Reads sa01 to sa07 in order and stops at the first day without a usable value, so a gap at
    // sa03 leaves two days in the average and a missing sa01 leaves none. Values of 70, 90 and 86
    // average 82 and reach the limit of 80. The test of days also prevents a division by zero.
    for (int day = 1; day <= kSarDays; ++day) {
        const std::string data = hf_root_path("/var/log/sa/sa0" + std::to_string(day));
        const char *const argv[] = {sar.c_str(), option, "-f", data.c_str(), nullptr};
        std::string output;
        float value = 0;
        if (!get_output_from_command(argv, kSarOutput, output) ||
            !sar_day_value(output, statistic, &value)) {
            break;
        }
        sum += value;
        ++days;
    }
    return days > 0 && sum / days >= kSarLimit;
}

void retrieve_sar_stats(red_flags *flags) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    flags->high_memory_swap_red_flag = detect_high_sar_stat(SAR_SWAP);
    flags->high_disk_utilization_red_flag = detect_high_sar_stat(SAR_DISK);
}

// Reports the entries of control/NAME.default that the enabled list lacks. For "rules" that list
// is control/rules.enabled, but for "rbl" it is rbl.enabled, outside the control directory.
// Without a default list there is nothing to compare and *out stays as it is.
void find_disabled_recommended_settings(const char *name, hf_list **out) {
    if (name == nullptr || *name == '\0' || out == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    const std::string kind(name);
    list_owner defaults;
    if (!__get_lines_in_file(kEtc, ("control/" + kind + ".default").c_str(), &defaults.list) ||
        defaults.list == nullptr) {
        return;
    }
    const std::string enabled_name = kind == "rbl" ? "rbl.enabled" : "control/" + kind + ".enabled";
    list_owner enabled;
    bool have_enabled = __get_lines_in_file(kEtc, enabled_name.c_str(), &enabled.list);
    // Without rules.enabled the engine runs its built-in default set.
    if (!have_enabled && kind == "rules" && !product_file_exists(kEtc, enabled_name)) {
        enabled.list = qv_default_rule_list();
        have_enabled = enabled.list != nullptr;
    }
    for (const hf_list *entry = defaults.list; entry != nullptr; entry = entry->next) {
        const char *recommended = static_cast<const char *>(entry->data);
        if (*recommended == '\0') continue;
        // With no enabled list the entries are reported in file order; otherwise the missing ones
        // are prepended and come out reversed.
        if (!have_enabled) {
            append_text_to_list(recommended, out);
        } else if (!hf_list_contains_string(enabled.list, recommended, false)) {
            prepend_text_to_list(recommended, out);
        }
    }
}

bool __is_rbl_responsive(const char *zone) {
    if (zone == nullptr || *zone == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    std::string name = std::string("2.0.0.127.") + zone;
    if (lookup_dns(name.c_str()) != 1) return false;
    // Turns "2.0.0.127." into "1.0.0.127." in place, as only the first character differs.
    name[0] = '1';
    return lookup_dns(name.c_str()) == 0;
}

void find_unresponsive_rbls(hf_list **out) {
    if (out == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    list_owner lines;
    if (!__get_lines_in_file(kEtc, "rbl.available", &lines.list)) return;
    for (const hf_list *entry = lines.list; entry != nullptr; entry = entry->next) {
        const std::string_view line(static_cast<const char *>(entry->data));
        // Only the text before the first blank is the zone. A line without a blank is taken whole,
        // since find_first_of then gives npos; an empty line, or one starting with a blank, gives
        // an empty zone and is skipped.
        const std::string zone(line.substr(0, line.find_first_of(" \t")));
        if (!zone.empty() && !__is_rbl_responsive(zone.c_str())) {
            prepend_text_to_list(zone.c_str(), out);
        }
    }
}

// Returns the code of the first problem met, or NULL when there is none. The tests go from
// directory to file, first line, timestamp and age, each needing the one before. The codes are
// constants and must not be freed.
const char *check_quorvane_log() {
    if (!hf_file_exists_ex(hf_root_path(kLogDir).c_str(), HF_FTYPE_DIR)) return kLogDirectoryError;
    hf_unique_fd log = open_product_file(kLogDir, "qvlog");
    struct stat st {};
    if (!log || fstat(log.get(), &st) != 0) return kLogFileError;
    hf_unique_malloc<char> line(__get_first_line_in_fd(log.get()));
    if (line == nullptr) return kLogEmptyError;
    hf_unique_malloc<char> stamp(__get_timestamp_from_log_line(line.get()));
    if (stamp == nullptr) return kLogLineError;
    struct tm when {};
    if (strptime(stamp.get(), "%Y-%Om-%d %H:%M:%S", &when) == nullptr) return kLogTimestampError;
    // Lets mktime work out whether daylight saving time applied; the zero from the initialisation
    // would claim that it did not.
    when.tm_isdst = -1;
    const time_t written = mktime(&when);
    if (written == static_cast<time_t>(-1)) return kLogTimestampError;
    // Compares the first line's time with the file's last change, not with the present. A log
    // spanning more than 604800 seconds counts as not rotated, while an old log that is no longer
    // written does not raise this code.
    if (st.st_mtime - written > kLogAge) return kLogRotationError;
    return nullptr;
}

void check_cagefs_exclusion(red_flags *flags) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    const std::string path = hf_root_path("/etc/cagefs/exclude");
    if (!hf_file_exists_ex(path.c_str(), HF_FTYPE_DIR)) return;
    unique_dir dir(opendir(path.c_str()));
    if (dir == nullptr) {
        HF_LOG_ERROR("Failed to open directory [%s]: %s", path.c_str(), strerror(errno));
        return;
    }
    // The flag is raised when no readable file names the service account. A host without the
    // exclude directory has already returned above, unflagged.
    if (!cagefs_lists_service_account(dir.get())) flags->quorvane_cagefs_excluded_red_flag = true;
}

void retrieve_quorvane(red_flags *flags) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    // The product's files are the service account's to write; CageFS's exclude lists are the
    // system's, and stay with the report's own account.
    if (hf_holds_root()) {
        read_product_files_as_service_account(flags);
    } else {
        read_product_files(flags);
    }
    check_cagefs_exclusion(flags);
}

void retrieve_pop3_enabled(red_flags *flags) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    const std::string netstat = find_program("netstat");
    if (netstat.empty()) return;
    const char *const argv[] = {netstat.c_str(), "-an", nullptr};
    std::string output;
    if (!get_output_from_command(argv, kNetstatOutput, output)) return;
    // The space after the port ends the match, so ":1100 " is not taken for port 110.
    if (output.find(":110 ") != std::string::npos) flags->pop3_enabled_red_flag = true;
}

void retrieve_hostname_fqdn(red_flags *flags) {
    if (flags == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    char name[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it
    // was cut off.
    if (gethostname(name, sizeof name - 1) != 0) {
        HF_LOG_ERROR("Failed to get the host name: %s", strerror(errno));
        return;
    }
    // The name is kept whether or not it passes the domain test, so the report can show it beside
    // the flag. The old pointer is overwritten, so call this once per record.
    flags->hostname = strdup(name);
    if (flags->hostname == nullptr) {
        HF_REPORT_ENOMEM();
        return;
    }
    if (!hf_valid_domain(name)) flags->hostname_fqdn_red_flag = true;
}
