/*
 * Carries 31 daily records from an old-style statistics file into a counter file, and prints files
 * of either kind. For a conversion, cf_main parses the options into owned strings, checks the
 * source, opens the target, and hands both descriptors to a loop that reads one day from each side
 * and writes the target's day back before moving on. That loop does not check the files
 * themselves, so the size test and open_target must come first. For a dump, df_main picks the
 * routine by file size and then by the counter file test, and both routines print their common
 * fields through dump_day.
 */
#include "tools/quorvane-stats-converter/quorvane-stats-converter-funcs.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/quorvane-log.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"

namespace {

// Must agree with the source size check: 5 header bytes + 31 x 24 record bytes = 749.
constexpr int kDays = 31;
// One leading byte plus the 4-byte sent date, so day 0 starts at offset 5.
constexpr int32_t kOldHeaderSize = 5;
// The account whose processes keep the counter files, and their mode.
constexpr const char *kServiceAccount = "quorvane";
constexpr mode_t kCounterFileMode = 0640;

void cf_usage(const char *program) {
    printf("Usage: %s [-s <source stat file>] [-t <target stat file>] [-c]\n"
           "\t-s <source stat file> - The file to retrieve values from\n"
           "\t  which are to be added to the target stat file.\n\n"
           "\t-t <target stat file> - The stat file to update. The values\n"
           "\t  from the source stat file are added to this file.\n",
           program);
}

void df_usage(const char *program) { printf("Usage: %s -f <filename>\n", program); }

// Falls back to an empty string, so the usage texts never pass a null pointer to %s.
const char *program_name(int argc, char **argv) {
    return argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
}

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

// Reads old-style day `day` of the open file.
bool read_old_day(int fd, int day, cf_old_record &record) {
    // The seek is absolute, so days can be read in any order. Day 30 starts at 5 + 24 x 30 = 725
    // and ends at 749, the end of a valid file; a larger day would lie past it.
    if (!hf_seek(fd, kOldHeaderSize + static_cast<int32_t>(sizeof record) * day, SEEK_SET)) {
        HF_LOG_ERROR("Failed to seek through source file for day: %d", day);
        return false;
    }
    if (!hf_read_exact(fd, &record, sizeof record)) {
        HF_LOG_ERROR("Failed to read in source record for day: %d", day);
        return false;
    }
    return true;
}

// The u32 sent date at offset 1 of either kind of file.
bool read_sent_date(int fd, uint32_t &sent) {
    // Seeks for itself, so the caller need not have read the first byte. The four bytes go
    // straight into the integer, in the machine's own byte order.
    return hf_seek(fd, 1, SEEK_SET) && hf_read_exact(fd, &sent, sizeof sent);
}

// Prints only the first four fields, the ones both dump routines show; the rate limit counters are
// left to the caller.
void dump_day(int day, const cf_old_record &r) {
    HF_LOG_INFO("Day %d:", day);
    HF_LOG_INFO("\tTimestamp: %u", r.timestamp);
    HF_LOG_INFO("\tHAM: %u", r.ham);
    HF_LOG_INFO("\tSPAM: %u", r.spam);
    HF_LOG_INFO("\tEXEMPT: %u", r.exempt);
}

// Returns an exit status, not a boolean: 0 is success. Days are printed as they are read, so a
// failure on day 12 comes after days 0 to 11 are already out.
int dump_old_file(int fd) {
    HF_LOG_INFO("Old-style stat file detected.");
    uint32_t sent = 0;
    if (!read_sent_date(fd, sent)) {
        HF_LOG_ERROR("Failed to read sent date");
        return 1;
    }
    HF_LOG_INFO("Sent date: %u", sent);
    for (int day = 0; day < kDays; ++day) {
        cf_old_record record{};
        if (!read_old_day(fd, day, record)) return 1;
        dump_day(day, record);
    }
    return 0;
}

int dump_counter_file(int fd) {
    HF_LOG_INFO("New-style stat file detected.");
    uint8_t version = 0;
    if (!hf_seek(fd, 0, SEEK_SET) || !hf_read_exact(fd, &version, sizeof version)) {
        HF_LOG_ERROR("Failed to read version");
        return 1;
    }
    uint32_t sent = 0;
    if (!read_sent_date(fd, sent)) {
        HF_LOG_ERROR("Failed to read sent_date");
        return 1;
    }
    HF_LOG_INFO("Version: %u", version);
    HF_LOG_INFO("Sent date: %u", sent);
    for (int day = 0; day < kDays; ++day) {
        // The record is heap memory owned by this pointer, so each pass of the loop frees its own,
        // on the early return too.
        hf_unique_malloc<counter_record> record(ql_read_counter_day(fd, day));
        if (record == nullptr) {
            HF_LOG_ERROR("Failed to read target record for day: %d", day);
            return 1;
        }
        // Repacks the counter record in the old layout to share dump_day. The two zeros fill the
        // rate limit fields, which dump_day does not print; the real values follow below.
        dump_day(day, {record->timestamp, record->ham, record->spam, record->exempt, 0, 0});
        HF_LOG_INFO("\tIP RATELIMIT: %u", record->ip_ratelimit);
        HF_LOG_INFO("\tUSER RATELIMIT: %u", record->user_ratelimit);
    }
    return 0;
}

// Opens the target read-write under its lock, created when missing, and makes sure it is a
// counter file: an empty one is initialised, any other must already be valid. A link at the
// target's name is refused: the counter files live in directories others write (the service
// account's log directory, a hosting user's logs/), where a link would name the file to write.
hf_unique_fd open_target(const char *path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The mode
    // counts only when the file is created here.
    hf_unique_fd fd(
        hf_open_ex(path, true, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kCounterFileMode));
    if (!fd) {
        HF_LOG_ERROR("Failed to open new stats file: %s", strerror(errno));
        return {};
    }
    // Size 0 covers both a file just created and an empty one that was already there. Each failure
    // below returns an empty descriptor, which cf_main takes as a reason to stop before
    // converting.
    if (hf_filesize(fd.get()) == 0) {
        if (!ql_initialise_stat_file(fd.get())) {
            HF_LOG_ERROR("Failed to initialise the stat file");
            return {};
        }
    } else if (!__valid_counter_file(fd.get())) {
        HF_LOG_ERROR("New stat file not a valid counter file");
        return {};
    }
    return fd;
}

}  // namespace

// The fields of args must be null or heap strings on entry, because a repeated option frees the
// earlier value. After a false return they may already hold strings, so the caller frees them in
// either case.
bool __cf_get_args(int argc, char **argv, cf_args *args) {
    if (argv == nullptr || args == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const char *program = program_name(argc, argv);
    // With glibc, 0 restarts the scan completely, so parsing does not depend on an earlier getopt
    // run in the same process.
    optind = 0;
    int opt = 0;
    while ((opt = getopt(argc, argv, "s:t:")) != -1) {
        // getopt returns '?' for an unknown letter and for a missing argument; both end up with no
        // slot and take the error path.
        char **slot = opt == 's' ? &args->source : opt == 't' ? &args->target : nullptr;
        if (slot == nullptr) {
            HF_LOG_ERROR("Unknown option.");
            cf_usage(program);
            return false;
        }
        // The last use of an option wins: "-s a -s b" leaves b. If strdup fails the slot is null,
        // which the caller can still free.
        free(*slot);
        *slot = strdup(optarg);
        if (*slot == nullptr) {
            HF_REPORT_ENOMEM();
            return false;
        }
    }
    // An empty argument counts as missing. The source is tested first, so with both absent only
    // its message appears.
    const char *missing = empty(args->source)   ? "You must specify a source file."
                          : empty(args->target) ? "You must specify a target file."
                                                : nullptr;
    if (missing != nullptr) {
        HF_LOG_ERROR("%s", missing);
        cf_usage(program);
        return false;
    }
    return true;
}

bool cf_valid_source_stats_file(int fd, const char *path) {
    if (hf_filesize(fd) != CF_OLD_STATS_FILE_SIZE) {
        HF_LOG_ERROR("Source stats file is not valid: %s", path != nullptr ? path : "");
        return false;
    }
    return true;
}

bool __cf_add_source_stats_to_target_stats(int source, int target, int day) {
    cf_old_record old{};
    // Both records are read before anything is written, so a failed read leaves this target day
    // untouched.
    if (!read_old_day(source, day, old)) return false;
    hf_unique_malloc<counter_record> record(ql_read_counter_day(target, day));
    if (record == nullptr) {
        HF_LOG_ERROR("Failed to read target record for day: %d", day);
        return false;
    }
    // A day the old file never used does not wipe out a day the target already counts.
    if (old.timestamp == 0 && record->timestamp != 0) {
        HF_LOG_DEBUG("source day %d is empty, kept target stats", day);
        return true;
    }
    // The values replace the target's, they are not summed: source ham 5 over target ham 7 gives
    // 5. Fields not assigned here survive because the whole record was read first and is written
    // back whole.
    record->timestamp = old.timestamp;
    record->ham = old.ham;
    record->spam = old.spam;
    record->exempt = old.exempt;
    record->ip_ratelimit = old.ip_ratelimit;
    record->user_ratelimit = old.user_ratelimit;
    if (!ql_write_counter_day(target, day, record.get())) {
        HF_LOG_ERROR("Failed to write updated record to target file");
        return false;
    }
    return true;
}

// Stops at the first day that fails, without undoing earlier ones. source_path is used only in the
// message.
bool __cf_convert_stats(int source, int target, const char *source_path) {
    for (int day = 0; day < kDays; ++day) {
        if (!__cf_add_source_stats_to_target_stats(source, target, day)) {
            HF_LOG_ERROR("Failed to add source stats to target stats for day: %d", day);
            HF_LOG_ERROR("Failed to convert stats for file %s", source_path);
            return false;
        }
        HF_LOG_DEBUG("added source stats for day %d", day);
    }
    return true;
}

int cf_main(int argc, char **argv) {
    if (!hf_open_std_fds()) return 1;
    hf_set_log_callback(hf_log_to_stdout);
    // Both files belong to the service account, whose processes keep the counter files: started
    // by root, the converter becomes that account for good before it reads or writes anything, so
    // that it parses the account's files without root, reaches through the account's links only
    // what the account could itself, and makes counter files that the account can update.
    if (!hf_give_up_root(kServiceAccount)) return 1;
    cf_args args{};
    // Captures args by reference, so it frees whatever parsing has stored by the time it is
    // called. It runs last because the messages below still use both strings.
    const auto release = [&args]() {
        free(args.source);
        free(args.target);
    };
    if (!__cf_get_args(argc, argv, &args)) {
        release();
        return 1;
    }
    HF_LOG_DEBUG("Source file [%s]", args.source);
    HF_LOG_DEBUG("Target file [%s]", args.target);
    // Stays 1 on every path except a complete conversion.
    int status = 1;
    if (!hf_file_exists_ex(args.source, HF_FTYPE_REG)) {
        HF_LOG_ERROR("The source file does not exist.");
    } else if (strcmp(args.source, args.target) == 0) {
        HF_LOG_ERROR("Source and target file may not be the same");
    } else {
        // Clears group and other write bits from new files; 0640 has neither, so a new target
        // keeps that mode in full.
        umask(022);
        hf_unique_fd source(hf_open_ex(args.source, false, O_RDONLY | O_CLOEXEC, 0));
        if (!source) HF_LOG_ERROR("Failed to open stat file: %s", strerror(errno));
        hf_unique_fd target;
        // The source is checked before the target is opened, so a bad source never creates or
        // initialises a target file. A failed open also lands here and logs this second message.
        if (!source || !cf_valid_source_stats_file(source.get(), args.source)) {
            HF_LOG_ERROR("The source stats file is not valid.");
        } else if (!(target = open_target(args.target))) {
            HF_LOG_ERROR("The target stats file could not be opened.");
        } else if (__cf_convert_stats(source.get(), target.get(), args.source)) {
            HF_LOG_INFO("Done! Converted stats. Source [%s] Target [%s].", args.source,
                        args.target);
            status = 0;
        }
    }
    release();
    return status;
}

int df_main(int argc, char **argv) {
    if (argv == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return 1;
    }
    const char *program = program_name(argc, argv);
    const char *file = nullptr;
    optind = 0;
    int opt = 0;
    while ((opt = getopt(argc, argv, "f:")) != -1) {
        if (opt != 'f') {
            HF_LOG_ERROR("Unknown option.");
            df_usage(program);
            return 1;
        }
        // Points into argv and is not owned, so unlike the converter's arguments it needs no free.
        file = optarg;
    }
    if (empty(file)) {
        HF_LOG_ERROR("You must specify a file to read.");
        df_usage(program);
        return 1;
    }
    hf_unique_fd fd(hf_open_ex(file, false, O_RDONLY | O_CLOEXEC, 0));
    if (!fd) {
        HF_LOG_ERROR("Failed to open file: %s", strerror(errno));
        return 1;
    }
    // The size test comes first, so a 749-byte file is dumped as old-style without trying the
    // counter file test.
    if (hf_filesize(fd.get()) == CF_OLD_STATS_FILE_SIZE) return dump_old_file(fd.get());
    if (__valid_counter_file(fd.get())) return dump_counter_file(fd.get());
    HF_LOG_ERROR("Invalid stat file: %s", file);
    return 1;
}
