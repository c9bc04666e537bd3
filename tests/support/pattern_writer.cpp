#include "tests/support/pattern_writer.h"

#include <cstdio>
#include <stdexcept>

#include "library/hf_fd.h"
#include "library/tiny_rex.h"
#include "library/tiny_rex_storage.h"

namespace qvtest {

void write_pattern_file(const std::string &path, std::initializer_list<const char *> patterns) {
    hf_unique_file stream(fopen(path.c_str(), "w+be"));
    if (!stream || !trs_set_header(stream.get())) {
        throw std::runtime_error("cannot write the pattern file " + path);
    }
    for (const char *pattern : patterns) {
        TRex *exp = trex_compile_ex(pattern, 0);
        const bool stored = exp != nullptr && trs_store(stream.get(), exp);
        trex_destroy(exp);
        if (!stored) throw std::runtime_error(std::string("cannot store the pattern ") + pattern);
    }
    if (fflush(stream.get()) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace qvtest
