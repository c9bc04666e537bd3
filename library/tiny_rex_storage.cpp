#include "library/tiny_rex_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"

static_assert(std::endian::native == std::endian::little,
              "compiled-pattern files hold little-endian integers written in host order");

namespace {

enum class trs_read {
    record,  // a record was read
    end,     // the end of the file
    skip,    // a bad record whose bytes were all consumed: the next record follows it
    stop,    // the file cannot be read on in step
};

void __trs_clear(TRex *exp) {
    free(exp->nodes);
    exp->nodes = nullptr;
    exp->nallocated = 0;
}

// The node indices the matcher follows from a node: its next, the left of the nodes whose left
// names a node, and the right of an alternative.
int __trs_children(const trex_node &node, int32_t out[3]) {
    int count = 0;
    switch (node.type) {
    case OP_OR:
        out[count++] = node.right;
        [[fallthrough]];
    case OP_GREEDY:
    case OP_EXPR:
    case OP_EXPR_NOCAPTURE:
    case OP_CLASS:
    case OP_NONMATCH_CLASS:
        out[count++] = node.left;
        break;
    default:
        break;
    }
    out[count++] = node.next;
    return count;
}

// The first node found on a path that leads back to itself; -1 when the array has no cycle, -2
// when memory runs out.
int32_t __trs_find_cycle(const trex_node *nodes, int32_t count) {
    enum : unsigned char { unseen, on_path, done };
    struct frame {
        int32_t node;
        int child;
    };
    hf_unique_malloc<unsigned char> state(static_cast<unsigned char *>(calloc(count, 1)));
    hf_unique_malloc<frame> stack(static_cast<frame *>(calloc(count, sizeof(frame))));
    if (!state || !stack) {
        HF_REPORT_ENOMEM();
        return -2;
    }
    for (int32_t root = 0; root < count; ++root) {
        if (state.get()[root] != unseen) continue;
        int depth = 0;
        stack.get()[depth++] = {root, 0};
        state.get()[root] = on_path;
        while (depth > 0) {
            frame &top = stack.get()[depth - 1];
            int32_t children[3];
            const int n = __trs_children(nodes[top.node], children);
            if (top.child == n) {
                state.get()[top.node] = done;
                --depth;
                continue;
            }
            const int32_t child = children[top.child++];
            if (child < 0 || child >= count) continue;  // left to the node check
            if (state.get()[child] == on_path) return child;
            if (state.get()[child] == unseen) {
                state.get()[child] = on_path;
                stack.get()[depth++] = {child, 0};
            }
        }
    }
    return -1;
}

trs_read __trs_read_record(FILE *stream, TRex *exp) {
    if (stream == nullptr || exp == nullptr || feof(stream)) {
        HF_LOG_ERRNO(EINVAL);
        return trs_read::stop;
    }
    int32_t count = 0;
    errno = 0;
    const size_t got = fread(&count, 1, sizeof(count), stream);
    if (got < sizeof(count)) {
        __trs_clear(exp);
        if (!feof(stream)) {
            HF_LOG_ERROR("Error reading node block size: %s", strerror(errno));
            HF_LOG_ERROR("nallocated is %d", count);
            HF_LOG_ERROR("bytes read is %d", static_cast<int>(got));
            return trs_read::stop;
        }
        HF_LOG_DEBUG("end of file. terminating");
        return trs_read::end;
    }
    HF_LOG_DEBUG("read nallocated value of %d", count);
    if (count == 0) {
        __trs_clear(exp);
        HF_LOG_ERROR("node count size of zero read: invalid regex");
        return trs_read::skip;
    }
    if (count > TRS_MAX_NODES || count < 0) {
        // The bytes after a count out of bounds cannot be trusted to be a next record.
        __trs_clear(exp);
        HF_LOG_ERROR("block size %lld exceeds sane boundaries",
                     static_cast<long long>(count) * static_cast<long long>(sizeof(trex_node)));
        return trs_read::stop;
    }
    __trs_clear(exp);
    hf_unique_malloc<trex_node> nodes(
        static_cast<trex_node *>(malloc(static_cast<size_t>(count) * sizeof(trex_node))));
    if (!nodes) {
        HF_REPORT_ENOMEM();
        return trs_read::stop;
    }
    // One read for the whole node array; the first node it could not read is the one reported.
    const size_t read = fread(nodes.get(), sizeof(trex_node), static_cast<size_t>(count), stream);
    if (read != static_cast<size_t>(count)) {
        HF_LOG_ERROR("short read when attempting to read node #%d", static_cast<int>(read));
        return trs_read::stop;
    }
    const int32_t loop = __trs_find_cycle(nodes.get(), count);
    if (loop == -2) return trs_read::stop;
    if (loop >= 0) {
        HF_LOG_ERROR("node #%d leads back to itself: invalid regex", loop);
        return trs_read::skip;
    }
    exp->nodes = nodes.release();
    exp->nallocated = count;
    // A record whose indices leave it is reported once here and skipped. Other damage is left
    // to the matcher's node check, which fails only the damaged node, once a match.
    if (!trex_check_indices(exp)) {
        __trs_clear(exp);
        return trs_read::skip;
    }
    return trs_read::record;
}

}  // namespace

bool trs_valid_file(FILE *stream) {
    if (stream == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (fseek(stream, 0, SEEK_SET) != 0) {
        HF_LOG_ERROR("failed to rewind file position: %s", strerror(errno));
        return false;
    }
    int32_t signature = 0;
    errno = 0;
    if (fread(&signature, 1, sizeof(signature), stream) < sizeof(signature)) {
        HF_LOG_ERROR("failed to read header bit: %s", strerror(errno));
        return false;
    }
    return signature == TRS_SIGNATURE;
}

bool trs_next(FILE *stream, TRex *exp) { return __trs_read_record(stream, exp) == trs_read::record; }

bool trs_set_header(FILE *stream) {
    if (stream == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (fseek(stream, 0, SEEK_SET) != 0) {
        HF_LOG_ERROR("failed to rewind file position: %s", strerror(errno));
        return false;
    }
    if (fflush(stream) != 0) {
        HF_LOG_ERROR("failed to flush STDIO buffers: %s", strerror(errno));
        return false;
    }
    if (ftruncate(fileno(stream), 0) != 0) {
        HF_LOG_ERROR("failed to truncate file: %s", strerror(errno));
        return false;
    }
    const int32_t signature = TRS_SIGNATURE;
    if (fwrite(&signature, sizeof(signature), 1, stream) != 1) {
        HF_LOG_ERROR("failed to write header: %s", strerror(errno));
        return false;
    }
    return true;
}

bool trs_store(FILE *stream, const TRex *exp) {
    if (stream == nullptr || exp == nullptr || exp->nsize <= 0 || exp->nodes == nullptr ||
        exp->nsize > exp->nallocated) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (exp->nsize > TRS_MAX_NODES) {
        HF_LOG_ERROR("allocation %d size exceeds maximum sane boundaries", exp->nsize);
        return false;
    }
    HF_LOG_DEBUG("writing out nsize %d for node block size", exp->nsize);
    if (fwrite(&exp->nsize, sizeof(exp->nsize), 1, stream) != 1) {
        HF_LOG_ERROR("Error writing node block size: %s", strerror(errno));
        return false;
    }
    for (int32_t i = 0; i < exp->nsize; ++i) {
        if (fwrite(&exp->nodes[i], sizeof(trex_node), 1, stream) != 1) {
            HF_LOG_ERROR("Error writing node #%d: %s", i, strerror(errno));
            return false;
        }
    }
    return true;
}

struct trs_pattern_file::record {
    TRex *exp;                       // a record that can be matched, or NULL
    std::vector<hf_log_line> lines;  // what reading it wrote to the log
};

struct trs_pattern_file::answer {
    std::string text;
    bool matched;
    std::vector<hf_log_line> lines;  // what the match wrote to the log
};

namespace {

// The most answers a kept file remembers: the texts of a request are a client's few PTR names.
constexpr size_t kKeptAnswers = 64;

}  // namespace

trs_pattern_file::trs_pattern_file(const char *path, bool keep) : path_(path), keep_(keep) {
    exists_ = hf_file_exists_ex(path, HF_FTYPE_REG);
    if (!exists_) return;
    // The lines of opening the file are written again at every match of a kept file.
    std::optional<hf_log_recording> recording;
    if (keep_) recording.emplace();
    file_ = fopen(path, "rbe");
    struct stat st {};
    if (keep_ && (file_ == nullptr || fstat(fileno(file_), &st) != 0 || st.st_size > TRS_KEEP_LIMIT)) {
        keep_ = false;
    }
    valid_ = trs_valid_file(file_);
    if (!valid_) {
        hf_log_error("compiled_regex_match", __FILE_NAME__, __LINE__,
                     "file [%s] is not a valid harrowfield generated regex file", path);
    }
    if (recording) {
        open_lines_ = recording->take();
        recording.reset();
        // A file too large to keep writes its lines once, for its one match.
        if (!keep_) hf_log_replay(open_lines_);
    }
}

trs_pattern_file::~trs_pattern_file() {
    for (record &r : records_) trex_destroy(r.exp);
    trex_destroy(scratch_);
    if (file_ != nullptr) fclose(file_);
}

bool trs_pattern_file::match(const char *text) {
    if (text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!keep_) return pass(text);
    for (const answer &a : answers_) {
        if (a.text == text) {
            hf_log_replay(a.lines);
            return a.matched;
        }
    }
    bool matched = false;
    std::vector<hf_log_line> lines;
    {
        hf_log_recording recording;
        hf_log_replay(open_lines_);
        matched = pass(text);
        lines = recording.take();
    }
    hf_log_replay(lines);
    if (answers_.size() < kKeptAnswers) answers_.push_back({text, matched, std::move(lines)});
    return matched;
}

// Tries the records in file order, those already read first, then reads on until one matches or
// the file ends. Only a kept file writes again the lines of the records it has read before.
bool trs_pattern_file::pass(const char *text) {
    if (!valid_) return false;
    for (const record &r : records_) {
        hf_log_replay(r.lines);
        if (r.exp != nullptr && trex_match(r.exp, text)) return true;
    }
    while (!finished_) {
        if (feof(file_)) {
            finished_ = true;
            break;
        }
        TRex *exp = keep_ ? nullptr : scratch_;
        if (exp == nullptr) {
            exp = static_cast<TRex *>(HF_CALLOC(1, sizeof(TRex)));
            if (exp == nullptr) {
                finished_ = true;
                break;
            }
            if (!keep_) scratch_ = exp;
        } else {
            free(exp->nodes);
            memset(exp, 0, sizeof(TRex));
        }
        trs_read read;
        if (keep_) {
            std::vector<hf_log_line> lines;
            {
                hf_log_recording recording;
                read = __trs_read_record(file_, exp);
                lines = recording.take();
            }
            hf_log_replay(lines);
            if (read != trs_read::record) {
                trex_destroy(exp);
                exp = nullptr;
            }
            records_.push_back({exp, std::move(lines)});
        } else {
            read = __trs_read_record(file_, exp);
        }
        if (read == trs_read::record && trex_match(exp, text)) return true;
        if (read == trs_read::stop || ferror(file_)) finished_ = true;
    }
    return false;
}

bool compiled_regex_match(const char *path, const char *text) {
    if (path == nullptr || path[0] == '\0' || text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    trs_pattern_file file(path, false);
    return file.exists() && file.match(text);
}
