// quorvane-logsearch: searches the message logs and their rotated generations, newest first,
// by time window, session, transaction, addresses, client, result and headers, optionally
// completing each line with the end-of-data and SpamAssassin lines of its session.
//
// Started by root, it works as the service account for good (the logs are that account's and
// the hosting users'); started by another account, it works as that account.
//
// Every result line and every message goes to standard output, in the order they arise. Exit
// status 0 when the search ran to its end or to its limit, 1 when the command line is refused,
// no log can be read, the search expressions cannot be built or standard output fails.
#include <sys/stat.h>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_list.h"
#include "tools/quorvane-logsearch/quorvane-log-pack.h"
#include "tools/quorvane-logsearch/quorvane-rex.h"
#include "tools/quorvane-logsearch/quorvane-search-options.h"

namespace {

constexpr const char *kServiceAccount = "quorvane";

bool set(const char *text) { return text != nullptr && *text != '\0'; }

// Whether folding can change the text: only texts with UTF-8 continuation bytes hold a
// look-alike.
bool may_fold(const char *text, size_t length) {
    unsigned char seen = 0;
    for (size_t i = 0; i < length; ++i) seen |= static_cast<unsigned char>(text[i]);
    if ((seen & 0x80) == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) return true;
    }
    return false;
}

// True when every expression chosen by `wanted` matches the folded line.
template <typename Wanted>
bool line_matches(hf_list *expressions, const char *line, Wanted wanted) {
    hf_unique_malloc<char> folded;
    const char *text = line;
    if (may_fold(line, strlen(line))) {
        char *copy = nullptr;
        if (qvls_fold_text(line, &copy)) {
            folded.reset(copy);
            text = copy;
        } else {
            hf_log_error("main", __FILE_NAME__, __LINE__,
                         "Out of memory generating UTF8 compatible log line");
        }
    }
    for (hf_list *entry = expressions; entry != nullptr; entry = entry->next) {
        auto *rex = static_cast<search_rex *>(entry->data);
        if (wanted(rex->mode) && !qvls_match_rex(rex, text)) return false;
    }
    return true;
}

// What the first look at a line as it lies in the file needs.
struct first_look {
    const search_options *options;
    hf_list *expressions;
    uint32_t mode;
    bool timed;
    log_line_clock clock;
};

// The time filter, and the first match as far as it can be decided without copying the line:
// a line that lacks what an expression of the search mode needs is passed over, unless
// folding could still give it that.
bool look_at(const char *text, size_t length, void *context) {
    auto *look = static_cast<first_look *>(context);
    if (look->timed) {
        time_t when = 0;
        if (length < 19 || !log_line_time(text, &look->clock, &when) ||
            when < look->options->begin || when > look->options->end) {
            return false;
        }
    }
    if (look->expressions == nullptr || may_fold(text, length)) return true;
    for (hf_list *entry = look->expressions; entry != nullptr; entry = entry->next) {
        const auto *rex = static_cast<const search_rex *>(entry->data);
        if (rex->mode == look->mode && !qvls_rex_may_match(rex, text, length)) return false;
    }
    return true;
}

// Filters, joins and prints the lines of the packs, newest first, up to the limit. False when
// standard output fails (the reader has gone away).
bool search(hf_list *packs, hf_list *expressions, const search_options *options) {
    const auto mode = static_cast<uint32_t>(options->search_mode);
    first_look look{options, expressions, mode, options->begin != 0 && options->end != 0, {}};
    uint32_t printed = 0;
    for (hf_list *entry = packs; entry != nullptr; entry = entry->next) {
        auto *pack = static_cast<log_pack *>(entry->data);
        for (char *read; (read = get_next_line_if(pack, look_at, &look)) != nullptr;) {
            hf_unique_malloc<char> owner(read);
            if (!line_matches(expressions, read, [mode](uint32_t m) { return m == mode; })) {
                continue;
            }
            if (options->extended != 0) {
                char *line = owner.release();
                const bool joined = fetch_extended(pack, &line) && fetch_sa(pack, &line);
                owner.reset(line);
                if (!joined) continue;
                if (!line_matches(expressions, line, [mode](uint32_t m) { return m != mode; })) {
                    continue;
                }
            }
            char *line = owner.get();
            line[strcspn(line, "\r")] = '\0';
            line[strcspn(line, "\n")] = '\0';
            // A log in a hosting user's directory may hold anything: no control character
            // reaches the administrator's terminal (the engine writes none).
            for (char *p = line; *p != '\0'; ++p) {
                if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) *p = '?';
            }
            if (fputs(line, stdout) < 0 || fputc('\n', stdout) == EOF) return false;
            if (options->limit != 0 && ++printed >= options->limit) return true;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    umask(022);
    if (!hf_open_std_fds()) return 1;
    signal(SIGPIPE, SIG_IGN);
    hf_set_log_callback(hf_log_to_stdout);
    // The logs are written by the daemon's children, which parse what remote senders send, and
    // the users' copies lie in the users' own trees: started by root, as the panel starts it, the
    // search becomes the service account for good before it reads any. That account reads them
    // all: the global log directory is its own, the users' logs/ directories are in its group.
    if (!hf_give_up_root(kServiceAccount)) return 1;
    setlocale(LC_ALL, "C.UTF-8");

    search_options *options = qvls_load_options(argc, argv);
    if (options == nullptr) {
        qvls_usage(argv[0]);
        return 1;
    }
    // Whole local days, from the start of the start date to the midnight that ends the end
    // date (both included), shifted back by the offset.
    if (set(options->start_date)) options->begin -= options->offset;
    if (set(options->end_date)) {
        options->end = datestring_to_day_end(options->end_date) - options->offset;
    }

    hf_list *packs = load_logs_to_search(options);
    if (packs == nullptr) {
        puts("No results found");
        qvls_free_options(options);
        return 1;
    }
    uint8_t error = 0;
    hf_list *expressions = options_to_regexes(options, &error);
    if (error != 0) {
        hf_destroy_list(&packs, destroy_log_pack);
        qvls_free_options(options);
        return 1;
    }
    const bool written = search(packs, expressions, options) && fflush(stdout) == 0;
    hf_destroy_list(&expressions, qvls_destroy_rex);
    hf_destroy_list(&packs, destroy_log_pack);
    qvls_free_options(options);
    return written ? 0 : 1;
}
