// Owners for descriptors, FILE streams and malloc'd memory, so that no early return leaks one.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

// A move-only file descriptor; closes in its destructor. -1 means none.
class hf_unique_fd {
public:
    hf_unique_fd() = default;
    explicit hf_unique_fd(int fd) : fd_(fd) {}
    hf_unique_fd(hf_unique_fd &&other) noexcept : fd_(other.release()) {}
    hf_unique_fd &operator=(hf_unique_fd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    hf_unique_fd(const hf_unique_fd &) = delete;
    hf_unique_fd &operator=(const hf_unique_fd &) = delete;
    ~hf_unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct hf_file_closer {
    void operator()(FILE *f) const {
        if (f != nullptr) fclose(f);
    }
};
using hf_unique_file = std::unique_ptr<FILE, hf_file_closer>;

struct hf_free_deleter {
    void operator()(void *p) const { free(p); }
};
// Memory from malloc/calloc/strdup, released with free.
template <typename T>
using hf_unique_malloc = std::unique_ptr<T, hf_free_deleter>;
