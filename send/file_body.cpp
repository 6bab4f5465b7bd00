#include "file_body.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

namespace cli {

namespace {

// Each part stays in the processor's cache while it is encoded: larger reads were slower.
constexpr std::size_t partSize = 64 * 1024;

// A large file is looked at in stretches at the same time, each on a thread of its own: the
// copying out of the page cache is what the look spends its time on, and one core alone does
// not reach the memory's speed. Below a stretch of this size a thread costs more than it saves.
constexpr off_t leastStretch = off_t{4} << 20;
constexpr unsigned mostStretches = 4;

} // namespace

FileBody::FileBody(int descriptor, std::string name)
    : descriptor_(descriptor)
    , name_(std::move(name))
    , part_(new char[partSize])
    , looking_([this] { look(); }) {}

FileBody::~FileBody() {
    stop_ = true;
    if (looking_.joinable()) {
        looking_.join();
    }
    close(descriptor_);
}

std::size_t FileBody::readAt(char *into, std::size_t size, off_t offset) const {
    while (true) {
        const ssize_t count = pread(descriptor_, into, size, offset);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            throw exchange::BodyError("cannot read " + name_ + ": " + std::strerror(errno));
        }
    }
}

exchange::BodyScanner FileBody::lookAt(off_t from, off_t to) const {
    std::vector<char> buffer(partSize);
    exchange::BodyScanner scanner;
    for (off_t offset = from; offset < to && !stop_;) {
        const auto wanted = static_cast<std::size_t>(std::min<off_t>(to - offset, partSize));
        const std::size_t count = readAt(buffer.data(), wanted, offset);
        if (count == 0) {
            break;
        }
        scanner.add(std::string_view(buffer.data(), count));
        offset += static_cast<off_t>(count);
    }
    return scanner;
}

void FileBody::look() {
    try {
        struct stat status {};
        const off_t size = fstat(descriptor_, &status) == 0 ? status.st_size : 0;
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const auto stretches = static_cast<unsigned>(
            std::clamp<off_t>(size / leastStretch, 1, std::min(cores, mostStretches)));
        const off_t stretch = size / stretches;
        // The last stretch reads to the end, however long the file has grown since fstat.
        const auto end = [&](unsigned i) {
            return i + 1 == stretches ? std::numeric_limits<off_t>::max() : (i + 1) * stretch;
        };
        std::vector<exchange::BodyScanner> found(stretches);
        std::vector<std::exception_ptr> errors(stretches);
        std::vector<std::thread> helpers;
        for (unsigned i = 1; i < stretches; ++i) {
            helpers.emplace_back([&, i] {
                try {
                    found[i] = lookAt(i * stretch, end(i));
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
        }
        try {
            found[0] = lookAt(0, end(0));
        } catch (...) {
            errors[0] = std::current_exception();
        }
        for (std::thread &helper : helpers) {
            helper.join();
        }
        for (unsigned i = 0; i < stretches; ++i) {
            if (errors[i]) {
                std::rethrow_exception(errors[i]);
            }
            if (i > 0) {
                found[0].append(found[i]);
            }
        }
        facts_ = found[0].facts();
    } catch (const exchange::BodyError &error) {
        lookError_ = error.what();
    } catch (const std::exception &error) {
        // No thread to run the look on, or no memory for it.
        lookError_ = "cannot look at " + name_ + ": " + error.what();
    }
}

exchange::BodyFacts FileBody::facts() {
    if (!looked_) {
        looking_.join();
        looked_ = true;
    }
    if (!lookError_.empty()) {
        throw exchange::BodyError(lookError_);
    }
    return facts_;
}

void FileBody::rewind() {
    offset_ = 0;
}

std::string_view FileBody::next() {
    // The look has its own buffer, but shares the descriptor: reads at an offset of their own
    // do not disturb each other.
    const std::size_t count = readAt(part_.get(), partSize, offset_);
    offset_ += static_cast<off_t>(count);
    return {part_.get(), count};
}

} // namespace cli
