/*
 * Builds a mail message from a template and hands it to a local sendmail program through a pipe.
 * Callers create a mailer, give it a template, bindings, a sender, recipients and extra headers
 * through setters that check their input, and then ask for the send. The send checks those parts
 * again, renders the template into the mailer's body and calls the transport through the mailer's
 * function pointers. The transport starts sendmail with the addresses as arguments, writes the
 * body and the extra headers to its input, closes the pipe and waits for the exit status. The
 * mailer owns what it stores: a setter either copies its argument or, with the copy flag off,
 * adopts the caller's allocation, which is later released with free.
 */
#include "library/hf_mailer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_rfc.h"
#include "library/hf_root.h"
#include "library/hf_spawn.h"
#include "library/hf_stringutils.h"


namespace {

// The order is the order of preference, since sendmail_path returns the first one that fits.
constexpr const char *kSendmailPaths[] = {"/usr/bin/sendmail", "/usr/sbin/sendmail",
                                          "/opt/zimbra/common/sbin/sendmail"};
// Each character carries four random bits, so 35 of them give 140 bits.
constexpr size_t kMessageIdLength = 35;

// The first known sendmail below the installation root that is an executable regular file;
// empty when there is none.
std::string sendmail_path() {
    for (const char *path : kSendmailPaths) {
        std::string full = hf_root_path(path);
        if (hf_file_executable(full.c_str())) return full;
    }
    return {};
}

// An address that may go on sendmail's command line: valid, and never taken for an option.
bool acceptable_address(const char *address) {
    if (!hf_valid_email_address(address)) return false;
    if (address[0] == '-') {
        HF_LOG_DEBUG("address [%s] may not begin with '-'", address);
        return false;
    }
    return true;
}

// A NULL list passes, as there is no entry to fail. Callers that need at least one entry, such as
// hf_mailer_send for the recipients, test for NULL themselves.
bool all_acceptable(const hf_list *list, bool (*check)(const char *)) {
    for (const hf_list *entry = list; entry != nullptr; entry = entry->next) {
        if (entry->data == nullptr || !check(static_cast<const char *>(entry->data))) return false;
    }
    return true;
}

// Replaces *slot by `value` (a copy, or the caller's allocation itself).
bool store_string(char **slot, const char *value, bool copy) {
    // The copy is made before the old string is freed, so running out of memory leaves the slot as
    // it was. An adopted string must come from malloc, because the slot is later released with
    // free.
    char *stored = copy ? strdup(value) : const_cast<char *>(value);
    if (stored == nullptr) {
        HF_REPORT_ENOMEM();
        return false;
    }
    free(*slot);
    *slot = stored;
    return true;
}

// Appends a string (copied, or adopted) to a list of strings.
bool append_string(hf_list **list, const char *text, bool copy) {
    // The size counts the terminating NUL, since the entries are read back as C strings.
    if (hf_append_list_entry(list, text, strlen(text) + 1, copy) < 0) {
        HF_REPORT_ENOMEM();
        return false;
    }
    return true;
}

// Replaces *slot by `list` (entry by entry copied, or adopted whole).
bool replace_list(hf_list **slot, hf_list *list, bool copy) {
    // The copy grows in a list of its own and replaces the old one only when complete. A failure
    // half-way frees the partial copy and leaves the slot untouched.
    hf_list *stored = nullptr;
    if (copy) {
        for (const hf_list *entry = list; entry != nullptr; entry = entry->next) {
            if (!append_string(&stored, static_cast<const char *>(entry->data), true)) {
                hf_destroy_list(&stored, free);
                return false;
            }
        }
    } else {
        stored = list;
    }
    hf_destroy_list(slot, free);
    *slot = stored;
    return true;
}

// The line end of the first line: CR LF or LF.
std::string_view line_end_of(std::string_view text) {
    const size_t lf = text.find('\n');
    // The first line decides for the whole message. The test for lf > 0 keeps a text that begins
    // with LF from being read before its start.
    return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

// Where the empty line that ends the headers starts; npos when the text has none (then every
// line counts as a header line).
size_t empty_line_of(std::string_view text) {
    const std::string_view eol = line_end_of(text);
    // The position is that of the line end closing the last header line, so the text before it has
    // no line end of its own: in "A: b", LF, LF, "Hi" it is 4. In a text whose first line ends in
    // CR LF, only CR LF CR LF counts.
    return text.find(std::string(eol) + std::string(eol));
}

// Appends the host name in brackets to the subject line of the template. A template without a
// "Subject: " line that ends in a line break gives false, and the rendering fails with it.
bool add_server_identification(char **text) {
    char host[256] = {};
    // gethostname need not terminate a name it had to cut, so the last byte is kept out of its
    // reach and set to NUL afterwards.
    if (gethostname(host, sizeof host - 1) != 0) {
        HF_LOG_ERRNO(errno);
        return false;
    }
    host[sizeof host - 1] = '\0';
    const std::string_view view(*text);
    const size_t subject = view.find("Subject: ");
    if (subject == std::string_view::npos) return false;
    size_t end = view.find('\n', subject);
    if (end == std::string_view::npos) return false;
    // Stepping back over the CR puts the addition inside the line: "Subject: Hi" CR LF becomes
    // "Subject: Hi (host)" CR LF.
    if (end > subject && view[end - 1] == '\r') --end;
    std::string result(view.substr(0, end));
    result += " (";
    result += host;
    result += ")";
    result += view.substr(end);
    return store_string(text, result.c_str(), true);
}

// Replaces every binding's placeholder, in binding order. A value with a line break may not
// land in the headers, where it would start header lines of its own.
bool apply_bindings(char **text, hf_hashmap *bindings) {
    // A mailer without bindings is a normal case and leaves the text as it is.
    if (bindings == nullptr) return true;
    hf_map_iterator *iterator = hf_map_iterator_start_ex(bindings, 0);
    if (iterator == nullptr) return false;
    const char *placeholder = nullptr;
    void *value = nullptr;
    bool done = true;
    while (done && hf_map_iterator_next(iterator, &placeholder, &value)) {
        const char *replacement = static_cast<const char *>(value);
        if (replacement != nullptr && strpbrk(replacement, "\r\n") != nullptr) {
            // The view is taken anew for each binding, because the replacement before it may have
            // moved the text and shifted the end of the headers.
            const std::string_view view(*text);
            const size_t found = view.find(placeholder);
            // Looking at the first occurrence is enough: if that one stands after the headers, all
            // later ones do too. In a text without an empty line the limit is npos, so a value
            // with a line break is refused wherever its placeholder stands.
            if (found != std::string_view::npos && found < empty_line_of(view)) {
                HF_LOG_ERROR("Value for %s holds a line break and stands in the headers",
                             placeholder);
                done = false;
                break;
            }
        }
        // The next binding works on the text this one leaves, so a placeholder inside an inserted
        // value can itself be replaced by a later binding.
        done = hf_str_replace(text, placeholder, replacement);
    }
    hf_map_iterator_end(iterator);
    return done;
}

// Runs after the bindings, so a {{DATE}} that arrived inside a bound value is filled too, and a
// binding of that very name takes effect first.
bool fill_date(char **text) {
    const time_t now = time(nullptr);
    struct tm local {};
    char date[49] = {};
    if (localtime_r(&now, &local) == nullptr ||
        strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &local) == 0) {
        return false;
    }
    return hf_str_replace(text, "{{DATE}}", date);
}

// Fills {{MESSAGEID}} with random characters followed by the configured domain.
bool fill_message_id(char **text) {
    static constexpr char kDigits[] = "abcdef0123456789";
    unsigned char random[kMessageIdLength];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until the buffer is full.
    while (got < sizeof random) {
        const ssize_t n = getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            HF_LOG_ERRNO(errno);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    std::string id;
    // The low four bits pick one of 16 digits, each equally likely because 256 is a multiple of
    // 16. A byte of 0x26 gives index 6, which is '0'.
    for (unsigned char byte : random) id += kDigits[byte & 0x0f];
    id += "@" QV_MESSAGE_ID_DOMAIN;
    return hf_str_replace(text, "{{MESSAGEID}}", id.c_str());
}

// Builds mailer->body from the template.
bool render(hf_mailer *mailer) {
    // The old body goes first, so after a failed rendering the body is NULL and an earlier message
    // can't be sent in its place.
    free(mailer->body);
    mailer->body = nullptr;
    char *text = nullptr;
    if (mailer->source_type == hf_mailer_source::TEMPLATE_STRING) {
        text = strdup(mailer->source);
        if (text == nullptr) HF_REPORT_ENOMEM();
    } else {
        // A template file is read at each rendering, so changes made to it between two sends take
        // effect.
        text = hf_file_get_contents_ex(mailer->source, nullptr);
    }
    // The steps replace `text` through its address as they go.
    const bool rendered = text != nullptr && *text != '\0' &&
                          (!mailer->server_identification || add_server_identification(&text)) &&
                          apply_bindings(&text, mailer->bind_data) && fill_date(&text) &&
                          fill_message_id(&text);
    // The steps swap the buffer as they go, so `text` is the one allocation left to free here,
    // whichever step failed.
    if (!rendered) {
        free(text);
        return false;
    }
    mailer->body = text;
    return true;
}

bool write_text(int fd, std::string_view text) {
    return text.empty() || hf_write(fd, text.data(), text.size());
}

// Writes the rendered message with the extra headers after the template's own.
bool write_email_body(int fd, const hf_mailer *mailer) {
    if (mailer->body == nullptr || mailer->body[0] == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const std::string_view text(mailer->body);
    // A text of a single unterminated line has no header block to extend and is written as it
    // stands, without the extra headers.
    if (text.find('\n') == std::string_view::npos) return write_text(fd, text);
    const std::string_view eol = line_end_of(text);
    const size_t empty = empty_line_of(text);
    // Skips both line ends of the empty line. For "A: b", LF, LF, "Hi" the empty line is at 4 and
    // the rest starts at 6; with CR LF it starts at 8.
    const size_t rest = empty == std::string_view::npos ? 0 : empty + 2 * eol.size();
    if (empty != std::string_view::npos && !write_text(fd, text.substr(0, empty))) return false;
    // The header block was written without its last line end, so each extra header is preceded by
    // one. After the loop, one line end closes the last header and the second makes the empty
    // line.
    for (const hf_list *entry = mailer->headers; entry != nullptr; entry = entry->next) {
        if (!write_text(fd, eol) || !write_text(fd, static_cast<const char *>(entry->data))) {
            return false;
        }
    }
    return write_text(fd, eol) && write_text(fd, eol) && write_text(fd, text.substr(rest));
}

// Ignores SIGPIPE while it lives, so a sendmail that stops reading gives EPIPE.
class ignore_sigpipe {
public:
    // The disposition belongs to the whole process, not to one thread, so the object should live
    // only as long as the writing does.
    ignore_sigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old_);
    }
    ~ignore_sigpipe() { sigaction(SIGPIPE, &old_, nullptr); }
    ignore_sigpipe(const ignore_sigpipe &) = delete;
    ignore_sigpipe &operator=(const ignore_sigpipe &) = delete;

private:
    struct sigaction old_ {};
};

}  // namespace

hf_mailer *hf_mailer_create(hf_mailer_type type) {
    if (type != hf_mailer_type::SENDMAIL) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    // The memory is zeroed and no constructor runs, so the members must be plain data. The setters
    // and hf_mailer_destroy rely on unset pointers being NULL.
    auto *mailer = static_cast<hf_mailer *>(HF_CALLOC(1, sizeof(hf_mailer)));
    if (mailer == nullptr) return nullptr;
    hf_mailer_set_mailer(mailer, type);
    mailer->server_identification = true;
    return mailer;
}

hf_mailer *hf_mailer_create_default() { return hf_mailer_create(hf_mailer_type::SENDMAIL); }

// Frees adopted strings, lists and maps as well as copied ones, so a caller must not free what it
// handed over with the copy flag off.
void hf_mailer_destroy(hf_mailer *mailer) {
    if (mailer == nullptr) return;
    free(mailer->source);
    hf_map_destroy(mailer->bind_data);
    free(mailer->sender);
    hf_destroy_list(&mailer->recipients, free);
    free(mailer->subject);
    hf_destroy_list(&mailer->headers, free);
    free(mailer->body);
    free(mailer);
}

bool hf_mailer_set_mailer(hf_mailer *mailer, hf_mailer_type type) {
    if (mailer == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    mailer->mailer_type = type;
    if (type != hf_mailer_type::SENDMAIL) return false;
    // hf_mailer_send reaches the transport only through these two pointers, so another transport
    // would have to set both.
    mailer->send = __sendmail_send;
    mailer->available = __sendmail_available;
    return true;
}

bool hf_mailer_set_template_ex(hf_mailer *mailer, hf_mailer_source type, const char *source,
                               bool copy) {
    // With the copy flag off, the mailer owns `source` only once true is returned; after false it
    // is still the caller's.
    if (mailer == nullptr || source == nullptr || *source == '\0' ||
        (type != hf_mailer_source::TEMPLATE_STRING && type != hf_mailer_source::TEMPLATE_FILE)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (type == hf_mailer_source::TEMPLATE_FILE && !hf_file_exists_ex(source, HF_FTYPE_REG)) {
        return false;
    }
    // The type is changed only after the source is stored, so a failed copy leaves the former
    // source and type matching.
    if (!store_string(&mailer->source, source, copy)) return false;
    mailer->source_type = type;
    return true;
}

bool hf_mailer_set_bind_data(hf_mailer *mailer, hf_hashmap *map, bool copy) {
    // An empty map is refused; hf_mailer_clear_bind_data is the way to have no bindings.
    if (mailer == nullptr || map == nullptr || hf_map_count(map) == 0) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // A copy is made before the old map is destroyed, so a failure keeps the former bindings.
    hf_hashmap *stored = copy ? hf_map_copy_ex(map, 0, 0) : map;
    if (stored == nullptr) return false;
    hf_map_destroy(mailer->bind_data);
    mailer->bind_data = stored;
    return true;
}

bool hf_mailer_add_bind_data(hf_mailer *mailer, const char *placeholder, const char *value,
                             bool copy) {
    if (mailer == nullptr || placeholder == nullptr || *placeholder == '\0' || value == nullptr ||
        *value == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The map is created with the first binding, since a new mailer has none.
    if (mailer->bind_data == nullptr) {
        mailer->bind_data = hf_map_create(0, 0);
        if (mailer->bind_data == nullptr) return false;
    }
    void *data = const_cast<char *>(value);
    const size_t size = strlen(value) + 1;
    // Binding a placeholder again replaces its value instead of adding a second entry.
    if (hf_map_fetch(mailer->bind_data, placeholder, nullptr)) {
        return hf_map_update_ex(mailer->bind_data, placeholder, data, size, copy, nullptr);
    }
    return hf_map_store_ex(mailer->bind_data, placeholder, data, size, copy, nullptr);
}

bool hf_mailer_clear_bind_data(hf_mailer *mailer) {
    if (mailer == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_map_destroy(mailer->bind_data);
    // NULL stands for no bindings: apply_bindings then does nothing, and hf_mailer_add_bind_data
    // starts a new map.
    mailer->bind_data = nullptr;
    return true;
}

bool hf_mailer_set_sender(hf_mailer *mailer, const char *address, bool copy) {
    if (mailer == nullptr || address == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The address is checked before it is stored, so a refused one leaves the former sender in
    // place and, if it was to be adopted, still belongs to the caller.
    return acceptable_address(address) && store_string(&mailer->sender, address, copy);
}

bool hf_mailer_add_recipient(hf_mailer *mailer, const char *address, bool copy) {
    if (mailer == nullptr || address == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return acceptable_address(address) && append_string(&mailer->recipients, address, copy);
}

bool hf_mailer_set_recipients(hf_mailer *mailer, hf_list *list, bool copy) {
    if (mailer == nullptr || list == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The whole list is checked before anything is replaced, so one bad address keeps all the
    // former recipients.
    return all_acceptable(list, acceptable_address) &&
           replace_list(&mailer->recipients, list, copy);
}

bool hf_mailer_clear_recipients(hf_mailer *mailer) {
    if (mailer == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_destroy_list(&mailer->recipients, free);
    return true;
}

bool hf_mailer_add_header(hf_mailer *mailer, const char *header, bool copy) {
    if (mailer == nullptr || header == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The check guarantees a single line, which write_email_body relies on when it puts a line end
    // before each header.
    return __is_header(header) && append_string(&mailer->headers, header, copy);
}

bool hf_mailer_set_headers(hf_mailer *mailer, hf_list *list, bool copy) {
    if (mailer == nullptr || list == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    return all_acceptable(list, __is_header) && replace_list(&mailer->headers, list, copy);
}

bool hf_mailer_clear_headers(hf_mailer *mailer) {
    if (mailer == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_destroy_list(&mailer->headers, free);
    return true;
}

bool hf_mailer_set_server_identification(hf_mailer *mailer, bool on) {
    if (mailer == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // On by default. It has to be off for a template without a subject line, since rendering fails
    // there otherwise.
    mailer->server_identification = on;
    return true;
}

bool hf_mailer_send(hf_mailer *mailer) {
    if (mailer == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (mailer->available == nullptr || mailer->send == nullptr || !mailer->available()) {
        return false;
    }
    if (mailer->source_type == hf_mailer_source::UNKNOWN || mailer->source == nullptr ||
        mailer->source[0] == '\0') {
        return false;
    }
    // The file was there when the template was set, but it may have been removed since.
    if (mailer->source_type == hf_mailer_source::TEMPLATE_FILE &&
        !hf_file_exists_ex(mailer->source, HF_FTYPE_REG)) {
        return false;
    }
    // The setters checked these already, but an adopted string or list can still be changed
    // through the caller's own pointer. The header list may be NULL; the sender and the recipients
    // may not.
    if (mailer->sender == nullptr || !acceptable_address(mailer->sender) ||
        mailer->recipients == nullptr || !all_acceptable(mailer->recipients, acceptable_address) ||
        !all_acceptable(mailer->headers, __is_header)) {
        return false;
    }
    // The transport reads the finished message from the mailer's body, so rendering must come
    // first.
    if (!render(mailer)) return false;
    return mailer->send(mailer);
}

// The search runs at each call, so a sendmail installed or removed while the process runs is
// noticed.
bool __sendmail_available() { return !sendmail_path().empty(); }

bool __sendmail_send(hf_mailer *mailer) {
    if (mailer == nullptr || mailer->sender == nullptr || mailer->recipients == nullptr ||
        mailer->sender[0] == '-' || !all_acceptable(mailer->recipients, acceptable_address)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // All recipients go into one argument, joined by commas.
    hf_unique_malloc<char> recipients(hf_list_join(mailer->recipients, ","));
    if (!recipients) {
        HF_REPORT_ENOMEM();
        return false;
    }
    const std::string path = sendmail_path();
    // This string is for the log messages only. The program is started from the argument array
    // below, so no shell ever splits or interprets the addresses.
    const std::string command =
        (path.empty() ? std::string("sendmail") : path) + " -oi -f " + mailer->sender + " " +
        recipients.get();
    if (path.empty()) {
        HF_LOG_ERROR("Failed to run mailer command [%s]: %s", command.c_str(), strerror(ENOENT));
        return false;
    }

    int ends[2] = {-1, -1};
    // Close-on-exec keeps the child from inheriting the write end. With a copy of it open in
    // sendmail itself, the end of its input would never come.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        HF_LOG_ERROR("Failed to run mailer command [%s]: %s", command.c_str(), strerror(errno));
        return false;
    }
    hf_unique_fd read_end(ends[0]);
    hf_unique_fd write_end(ends[1]);
    // "-oi": a line holding only "." is message text, not the end of the message.
    const char *argv[] = {path.c_str(), "-oi", "-f", mailer->sender, recipients.get(), nullptr};
    hf_spawn_options options;
    options.input = read_end.get();
    hf_spawned child;
    if (!hf_spawn(path.c_str(), const_cast<char *const *>(argv), options, &child)) {
        HF_LOG_ERROR("Failed to run mailer command [%s]: %s", command.c_str(), strerror(errno));
        return false;
    }
    // The child now has the only read end. If it exits early, writing fails with EPIPE instead of
    // blocking on a full pipe that nobody reads.
    read_end.reset();

    bool written;
    {
        // Set up only after the child is started, because an ignored signal stays ignored across
        // exec and sendmail would inherit that.
        ignore_sigpipe guard;
        written = write_email_body(write_end.get(), mailer);
        // Closing the write end tells sendmail that the message is complete. It must come before
        // the wait, or both processes would wait for each other.
        write_end.reset();
    }
    // The child is waited for even when writing failed, so it doesn't stay behind as a zombie and
    // its own exit status is reported first.
    const int wait_status = hf_spawn_wait(&child);
    if (wait_status < 0) {
        HF_LOG_ERROR("Failed to wait for mailer command: %s", strerror(errno));
        return false;
    }
    if (WIFSIGNALED(wait_status)) {
        // Reported the way a shell does it: a child killed by signal 9 gives 137.
        HF_LOG_ERROR("Failed to execute mailer command (%d)", 128 + WTERMSIG(wait_status));
        return false;
    }
    if (WEXITSTATUS(wait_status) != 0) {
        HF_LOG_ERROR("Failed to execute mailer command (%d)", WEXITSTATUS(wait_status));
        return false;
    }
    // An exit status of 0 is not enough: sendmail may have accepted a message that was cut short
    // by a failed write.
    return written;
}

bool __is_header(const char *text) {
    if (text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    HF_LOG_DEBUG("checking whether [%s] is a header", text);
    const std::string_view view(text);
    const std::string_view line = view.substr(0, view.find_first_of("\r\n"));
    if (line.size() != view.size()) {
        // An extra header is one line: a line break would let it start lines of its own.
        HF_LOG_DEBUG("header may not hold a line break");
        return false;
    }
    if (line.size() < 2) {
        HF_LOG_DEBUG("invalid length for a header");
        return false;
    }
    // A line that begins with whitespace would continue the header line before it.
    if (isspace(static_cast<unsigned char>(line[0]))) {
        HF_LOG_DEBUG("header may not start with whitespace");
        return false;
    }
    // Set once a blank follows the name; from then on only more blanks or the colon may come.
    // "Subject : x" passes, while "My Header: x" fails at the H.
    bool after_name = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        // The first colon decides, so the value after it is not checked beyond the ban on line
        // breaks. In "X-Tag: a" it is found at index 5; a colon at index 0 means an empty name and
        // gives false.
        if (c == ':') return i > 0;
        if (c == ' ' || c == '\t') {
            after_name = true;
            continue;
        }
        // Blanks are handled above, so the name may hold the characters from 33 to 126, the
        // printable ASCII range without the space.
        if (c < 32 || c >= 127) {
            HF_LOG_DEBUG("field name contains invalid characters at index %d", static_cast<int>(i));
            return false;
        }
        if (after_name) {
            HF_LOG_DEBUG("invalid field name");
            return false;
        }
    }
    // The line ended without a colon, so it has no field name.
    return false;
}

void hf_mailer_dump(FILE *stream, const hf_mailer *mailer) {
    if (stream == nullptr || mailer == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return;
    }
    // Passing NULL for %s is undefined, so unset strings are printed as a fixed word.
    const auto text = [](const char *s) { return s != nullptr ? s : "(null)"; };
    const char *mailer_type = mailer->mailer_type == hf_mailer_type::SENDMAIL ? "SENDMAIL"
                                                                               : "UNKNOWN";
    const char *source_type = "UNKNOWN";
    if (mailer->source_type == hf_mailer_source::TEMPLATE_STRING) source_type = "TEMPLATE_STRING";
    if (mailer->source_type == hf_mailer_source::TEMPLATE_FILE) source_type = "TEMPLATE_FILE";
    fprintf(stream, "============ DUMPING HF_MAILER ============\n");
    fprintf(stream, "MAILER TYPE: %s\n", mailer_type);
    fprintf(stream, "SOURCE TYPE: %s\n", source_type);
    fprintf(stream, "SOURCE: %s%s\n",
            mailer->source_type == hf_mailer_source::TEMPLATE_STRING ? "\n" : "",
            text(mailer->source));
    fprintf(stream, "BIND DATA:\n");
    // Tells whether a binding was printed, so a missing map and an empty one both show NONE.
    bool any = false;
    if (mailer->bind_data != nullptr) {
        hf_map_iterator *iterator = hf_map_iterator_start_ex(mailer->bind_data, 0);
        const char *key = nullptr;
        void *value = nullptr;
        while (iterator != nullptr && hf_map_iterator_next(iterator, &key, &value)) {
            fprintf(stream, "    %s : %s\n", key, text(static_cast<const char *>(value)));
            any = true;
        }
        hf_map_iterator_end(iterator);
    }
    if (!any) fprintf(stream, "    NONE\n");
    fprintf(stream, "SENDER: %s\n", text(mailer->sender));
    const auto list = [stream](const char *title, const hf_list *entries) {
        fprintf(stream, "%s\n", title);
        if (entries == nullptr) fprintf(stream, "    NONE\n");
        for (const hf_list *entry = entries; entry != nullptr; entry = entry->next) {
            fprintf(stream, "    %s\n", static_cast<const char *>(entry->data));
        }
    };
    list("RECIPIENTS", mailer->recipients);
    fprintf(stream, "SUBJECT: %s\n", text(mailer->subject));
    list("HEADERS", mailer->headers);
    // The body is empty until a send has rendered it, and afterwards it shows the last rendered
    // message without the extra headers.
    fprintf(stream, "BODY: %s\n", mailer->body != nullptr ? mailer->body : "");
    // The closing line has the width of the title line, 43 characters.
    fprintf(stream, "%s\n", std::string(43, '=').c_str());
}
