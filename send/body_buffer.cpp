#include "body_buffer.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace cli {

namespace {

// Linux backs memory with pages of 2 MiB where it is asked to and has them. A body of 20 MiB
// in pages of 4 KiB takes some 5000 page faults, which cost more than the read itself (about
// 20 ms against 4 ms on the machine the benchmark ran on).
constexpr std::size_t largePage = std::size_t{2} << 20;
constexpr std::size_t firstCapacity = std::size_t{64} << 10;

std::size_t roundUp(std::size_t size, std::size_t unit) {
    return (size + unit - 1) / unit * unit;
}

} // namespace

void BodyBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    char *memory = nullptr;
    if (capacity >= largePage) {
        capacity = roundUp(capacity, largePage);
        memory = static_cast<char *>(std::aligned_alloc(largePage, capacity));
#ifdef MADV_HUGEPAGE
        // Only advice: without large pages the memory works the same, in small ones.
        if (memory != nullptr) {
            madvise(memory, capacity, MADV_HUGEPAGE);
        }
#endif
    } else {
        memory = static_cast<char *>(std::malloc(capacity));
    }
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    if (size_ > 0) {
        std::memcpy(memory, data_.get(), size_);
    }
    data_.reset(memory);
    capacity_ = capacity;
}

bool BodyBuffer::readAll(int descriptor) {
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        // A file of known size is read into memory of that size, and one octet more so that
        // its end shows without growing the buffer.
        reserve(size_ + static_cast<std::size_t>(status.st_size) + 1);
    }
    while (true) {
        if (size_ == capacity_) {
            reserve(std::max(firstCapacity, 2 * capacity_));
        }
        const ssize_t count = read(descriptor, data_.get() + size_, capacity_ - size_);
        if (count == 0) {
            return true;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        size_ += static_cast<std::size_t>(count);
    }
}

} // namespace cli
