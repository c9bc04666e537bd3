/*
 * Turns program output, file contents and DNS answers into strings, lists and result codes for the
 * report. find_program yields a path that can serve as argv[0] for get_output_from_command, whose
 * result get_stdout_from_command narrows to one line. Product files pass through open_product_file
 * before __get_lines_in_file splits them, while __get_first_line_in_file opens its path directly.
 * Both DNS lookups share build_query and answer_result and differ in who sends the query and
 * waits. The code keeps no state of its own between calls; lookup_dns_at takes its time-out and
 * attempts from the resolver's _res.
 */
#include "tools/quorvane-red-flags/qn_utils.h"

#include <arpa/nameser.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <resolv.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/common_libs.h"
#include "library/hf_clibs.h"
#include "library/hf_dns.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"

namespace {

// First lines of files and of program output are read into buffers of these sizes.
constexpr size_t kFileLine = 512;
constexpr size_t kCommandLine = 1024;
constexpr int kQuerySize = 512;
// The largest length a DNS message can have over TCP, to which res_send may switch when a UDP
// answer is truncated.
constexpr int kAnswerSize = 65535;

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

// White space in the C locale's sense.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the caller's text, so it must not outlive that text; text of nothing
// but white space gives an empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The view needs no terminator, since strndup adds one; it also stops at a NUL inside the view, so
// the copy can be shorter than text.size().
char *copy_of(std::string_view text) {
    char *copy = strndup(text.data(), text.size());
    if (copy == nullptr) HF_REPORT_ENOMEM();
    return copy;
}

// CLOCK_MONOTONIC is not moved when the wall clock is set, so a deadline computed from it stays
// valid.
long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// An A query (class IN) for `name` into `query`: its length, or -1.
int build_query(const char *name, unsigned char (&query)[kQuerySize]) {
    if (empty(name)) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    const int length = res_mkquery(ns_o_query, name, ns_c_in, ns_t_a, nullptr, 0, nullptr, query,
                                   kQuerySize);
    if (length < 0) HF_LOG_ERROR("Failed to build a query for [%s]", name);
    return length;
}

// 1 for an answer with response code 0 and records, 0 for another response code, -1 for an
// unparsable or empty answer.
int answer_result(const char *name, const unsigned char *answer, int length) {
    ns_msg message;
    if (ns_initparse(answer, length, &message) < 0) {
        HF_LOG_DEBUG("unparsable answer for [%s]", name);
        return -1;
    }
    // The response code is tested before the record count: a name that does not exist gives 0,
    // while a successful answer without records gives -1.
    if (ns_msg_getflag(message, ns_f_rcode) != ns_r_noerror) return 0;
    return ns_msg_count(message, ns_s_an) > 0 ? 1 : -1;
}

}  // namespace

std::string find_program(const char *name) {
    // A slash is refused so that the name stays a single component and cannot lead out of the
    // directory it is appended to.
    if (empty(name) || strchr(name, '/') != nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return {};
    }
    std::string_view dirs(QN_FIXED_PATH);
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        // With "/usr/local/bin:/usr/bin" the colon is at 14, so dir is the first 14 characters and
        // the rest starts at 15. For the last directory colon is npos, substr takes everything,
        // and the emptied view ends the loop.
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        std::string path = hf_root_path(dir);
        path.append("/").append(name);
        if (hf_file_executable(path.c_str())) return path;
    }
    HF_LOG_DEBUG("no program [%s] in [%s]", name, QN_FIXED_PATH);
    return {};
}

bool get_output_from_command(const char *const argv[], size_t limit, std::string &output) {
    if (argv == nullptr || empty(argv[0]) || limit == 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // One zero byte more than the limit passed on, so the text stays terminated even when the
    // output fills the whole limit.
    std::string buffer(limit + 1, '\0');
    int status = 0;
    if (!execute_program_ex(argv[0], const_cast<char *const *>(argv), nullptr, buffer.data(),
                            limit, &status)) {
        return false;
    }
    if (status != 0) {
        HF_LOG_DEBUG("[%s] exited with %d", argv[0], status);
        return false;
    }
    // Drops the unused zero bytes; output holding a NUL byte is cut there. The caller's string is
    // replaced only here, after every check, so a failure leaves it as it was.
    buffer.resize(strnlen(buffer.data(), limit));
    output = std::move(buffer);
    return true;
}

char *get_stdout_from_command(const char *const argv[]) {
    std::string output;
    if (!get_output_from_command(argv, kCommandLine - 1, output)) return nullptr;
    const size_t newline = output.find('\n');
    // The newline itself is kept: "a\nb" becomes "a\n", and output starting with a newline gives
    // "\n" rather than NULL. A first line longer than the limit comes back without one.
    if (newline != std::string::npos) output.resize(newline + 1);
    if (output.empty()) return nullptr;
    return copy_of(output);
}

char *__get_first_line_in_fd(int fd) {
    char line[kFileLine] = {};
    // The last byte of the zeroed array is withheld from hf_readline, so copy_of finds a
    // terminator even after a line of full length.
    if (!hf_readline(fd, line, sizeof line - 1)) return nullptr;
    return copy_of(line);
}

char *__get_first_line_in_file(const char *path) {
    if (empty(path)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The type is
    // then checked with fstat on the open descriptor, so the file checked is the file read.
    hf_unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        HF_LOG_DEBUG("no regular file [%s]", path);
        return nullptr;
    }
    return __get_first_line_in_fd(fd.get());
}

hf_unique_fd open_product_file(const char *dir, const char *name) {
    if (empty(dir) || *dir != '/' || empty(name)) {
        HF_LOG_ERRNO(EINVAL);
        return {};
    }
    const std::string base = hf_root_path(dir);
    const std::string path = base + "/" + name;
    struct stat st {};
    // Separates a file that is merely absent, which is normal, from one that is refused. lstat
    // does not follow a link in the last component, so a dangling link counts as present and goes
    // on to hf_open_below, as does a path that fails with another error.
    if (lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        HF_LOG_DEBUG("file %s does not exist", path.c_str());
        return {};
    }
    // Root (or the account running the report) and the service account may own it.
    return hf_open_below(base.c_str(), name, O_RDONLY, 0, 0);
}

bool __get_lines_in_file(const char *dir, const char *name, hf_list **lines) {
    if (lines == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_unique_fd fd = open_product_file(dir, name);
    if (!fd) return false;
    size_t length = 0;
    hf_unique_malloc<char> contents(hf_fd_get_contents_ex(fd.get(), &length));
    if (contents == nullptr) {
        HF_LOG_ERROR("Failed to read [%s/%s]: %s", dir, name, strerror(errno));
        return false;
    }
    // The list is built locally and handed over only when complete, so *lines is untouched on
    // failure. On success *lines is overwritten, not extended.
    hf_list *result = nullptr;
    std::string_view rest(contents.get(), length);
    // "a\n\n b\n" gives "a", "" and "b": a newline at the very end leaves rest empty and adds no
    // further entry.
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        const std::string_view line = trimmed(rest.substr(0, newline));
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        // The view is not terminated, so a string is made of it; the size passed below includes
        // its NUL.
        const std::string entry(line);
        if (hf_append_list_entry(&result, entry.c_str(), entry.size() + 1, true) < 0) {
            hf_destroy_list(&result, free);
            return false;
        }
    }
    *lines = result;
    return true;
}

// Each round skips white space, measures one run of text and either copies it or steps past it.
// For " a  bc" and n = 1, "a" is column 0 and "bc" is returned; n = 2 finds nothing left and gives
// NULL.
char *__get_column_in_line(const char *line, int n) {
    if (line == nullptr || n < 0) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    std::string_view rest(line);
    for (int column = 0;; ++column) {
        while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) return nullptr;
        size_t end = 0;
        while (end < rest.size() && !is_space(rest[end])) ++end;
        if (column == n) return copy_of(rest.substr(0, end));
        rest.remove_prefix(end);
    }
}

char *__get_timestamp_from_log_line(const char *line) {
    if (line == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // Every blank counts here, unlike in __get_column_in_line, where runs are merged: "Mon 10:00
    // host" gives "Mon 10:00", but "a  b" gives "a " because the two blanks are adjacent.
    const char *first = strpbrk(line, " \t");
    const char *second = first != nullptr ? strpbrk(first + 1, " \t") : nullptr;
    if (second == nullptr) return nullptr;
    return copy_of(std::string_view(line, static_cast<size_t>(second - line)));
}

int lookup_dns(const char *name) {
    unsigned char query[kQuerySize];
    const int query_length = build_query(name, query);
    if (query_length < 0) return -1;
    std::vector<unsigned char> answer(kAnswerSize);
    // res_send does its own waiting and repeating with the configured servers, so no loop is
    // needed here.
    const int answer_length = res_send(query, query_length, answer.data(), kAnswerSize);
    if (answer_length < 0) {
        HF_LOG_DEBUG("no answer for [%s]", name);
        return -1;
    }
    return answer_result(name, answer.data(), answer_length);
}

int lookup_dns_at(const char *name, const struct sockaddr *server, socklen_t length) {
    if (server == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    unsigned char query[kQuerySize];
    const int query_length = build_query(name, query);
    if (query_length < 0) return -1;
    // Connecting the datagram socket makes the kernel deliver only datagrams from this server's
    // address and port, and lets an unreachable port show up as an error of send or recv.
    hf_unique_fd sock(socket(server->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock || connect(sock.get(), server, length) != 0) {
        HF_LOG_DEBUG("cannot reach a name server for [%s]: %s", name, strerror(errno));
        return -1;
    }
    // retrans is in seconds. With retrans 5 and retry 2 the wait is 5000 ms per attempt, about 10
    // seconds at most; the lower bound of 1 ensures at least one attempt with a real wait.
    const int wait_ms = std::max(_res.retrans, 1) * 1000;
    std::vector<unsigned char> answer(kAnswerSize);
    for (int attempt = 0; attempt < std::max(_res.retry, 1); ++attempt) {
        if (send(sock.get(), query, static_cast<size_t>(query_length), 0) != query_length) {
            return -1;
        }
        // The deadline is fixed once per attempt, so interrupted calls and unrelated datagrams
        // cannot prolong it: one arriving after 1200 of 5000 ms leaves 3800 ms.
        const long long deadline = monotonic_ms() + wait_ms;
        for (long long left = wait_ms; left > 0; left = deadline - monotonic_ms()) {
            pollfd waiting{sock.get(), POLLIN, 0};
            const int ready = poll(&waiting, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            // A time-out or poll error ends this attempt only; the outer loop then sends the same
            // query again, with the same ID.
            if (ready <= 0) break;
            const ssize_t n = recv(sock.get(), answer.data(), answer.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                HF_LOG_DEBUG("no answer for [%s]: %s", name, strerror(errno));
                return -1;
            }
            // Only the answer to this query counts: same ID, response bit set. As the system
            // resolver does, a server that fails, refuses or cannot serve the query gave no answer.
            if (n < HFIXEDSZ || memcmp(answer.data(), query, 2) != 0 || (answer[2] & 0x80) == 0) {
                continue;
            }
            const int rcode = answer[3] & 0x0F;
            // Leaves the inner loop for the next attempt without waiting out the deadline. Other
            // codes, such as that of a name that does not exist, are real answers and go to
            // answer_result.
            if (rcode == ns_r_servfail || rcode == ns_r_notimpl || rcode == ns_r_refused) break;
            return answer_result(name, answer.data(), static_cast<int>(n));
        }
    }
    HF_LOG_DEBUG("no answer for [%s]", name);
    return -1;
}

bool add_json_string_list(const char *name, const hf_list *list, hf_json_node *parent) {
    if (empty(name) || parent == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The array is created without a parent and attached last, so a failure can destroy it without
    // leaving a partial array in the report. A NULL list, or one of empty strings only, still adds
    // an empty array.
    hf_json_node *array = hf_json_create_node_array_ex(nullptr, name, nullptr);
    if (array == nullptr) return false;
    for (; list != nullptr; list = list->next) {
        const char *text = static_cast<const char *>(list->data);
        if (empty(text)) continue;
        if (hf_json_create_node_string_ex(array, nullptr, text) == nullptr) {
            hf_json_destroy_node(array);
            return false;
        }
    }
    if (!hf_json_add_node(parent, array)) {
        hf_json_destroy_node(array);
        return false;
    }
    return true;
}

bool append_number_to_list(uint64_t number, hf_list **list) {
    const std::string text = std::to_string(number);
    // The size counts the terminating NUL, so the stored entry is a complete C string; the same
    // holds for the two text functions below.
    return hf_append_list_entry(list, text.c_str(), text.size() + 1, true) > 0;
}

bool append_text_to_list(const char *text, hf_list **list) {
    if (text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return hf_append_list_entry(list, text, strlen(text) + 1, true) > 0;
}

bool prepend_text_to_list(const char *text, hf_list **list) {
    if (text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return hf_prepend_list_entry(list, text, strlen(text) + 1, true) > 0;
}

bool ip_in_subnet(const void *address, const char *network, int prefix, int family) {
    const bool valid = address != nullptr && !empty(network) && prefix >= 0 &&
                       ((family == AF_INET && prefix <= 32) || (family == AF_INET6 && prefix <= 128));
    // Sixteen bytes hold an address of either family; IPv4 fills the first four.
    unsigned char net[16] = {};
    if (!valid || hf_inet_pton(family, network, net) != 1) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const auto *bytes = static_cast<const unsigned char *>(address);
    const int whole = prefix / 8;
    if (memcmp(bytes, net, static_cast<size_t>(whole)) != 0) return false;
    const int bits = prefix % 8;
    // Needed before the partial byte is read: with prefix 32 whole is 4, and bytes[4] lies past an
    // IPv4 address. Prefix 0 also ends here and matches every address.
    if (bits == 0) return true;
    // Keeps the top bits of the partial byte. Prefix 20 gives whole 2, bits 4 and mask 0xF0, so a
    // third byte of 31 (0x1F) matches a network byte of 16 (0x10), while 32 (0x20) does not.
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    return (bytes[whole] & mask) == (net[whole] & mask);
}

std::string printable_text(const char *text) {
    std::string out(text != nullptr ? text : "");
    for (char &c : out) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20;
        // the cast leaves UTF-8 text intact. Tabs and newlines are replaced, so "a\tb" becomes
        // "a?b" and the result stays on one line.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return out;
}
