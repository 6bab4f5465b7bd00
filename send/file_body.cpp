#include "file_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace cli {

namespace {

// Each part stays in the processor's cache while it is looked at and encoded.
constexpr std::size_t partSize = 64 * 1024;

std::string reason(const std::string &what, const std::string &name) {
    return "cannot " + what + " " + name + ": " + std::strerror(errno);
}

// A file that no other process can open and that goes when its descriptor closes; -1 with errno
// set when none can be made.
int unlinkedTemporaryFile() {
    const char *directory = std::getenv("TMPDIR");
    const std::string base = directory != nullptr && *directory != '\0' ? directory : "/tmp";
    const int file = open(base.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (file >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return file;
    }
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string name = base + "/quillmast-body-XXXXXX";
    const int named = mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) {
        unlink(name.c_str());
    }
    return named;
}

bool writeAll(int descriptor, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = write(descriptor, data, size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

} // namespace

FileBody::FileBody(int descriptor, std::string name, off_t start)
    : descriptor_(descriptor)
    , name_(std::move(name))
    , start_(start)
    , part_(new char[partSize]) {}

FileBody::~FileBody() {
    close(descriptor_);
}

std::unique_ptr<FileBody> FileBody::look(int descriptor, std::string name) {
    const off_t start = lseek(descriptor, 0, SEEK_CUR);
    std::unique_ptr<FileBody> body(
        new FileBody(descriptor, std::move(name), start < 0 ? 0 : start));
    exchange::BodyScanner scanner;
    try {
        for (std::string_view part = body->next(); !part.empty(); part = body->next()) {
            scanner.add(part);
        }
    } catch (const exchange::BodyError &error) {
        throw InputUnreadable(error.what());
    }
    body->facts_ = scanner.facts();
    body->rewind();
    return body;
}

std::unique_ptr<FileBody> FileBody::measure(int descriptor, std::string name) {
    const off_t start = lseek(descriptor, 0, SEEK_CUR);
    struct stat status {};
    const bool found = fstat(descriptor, &status) == 0;
    const int error = errno;
    std::unique_ptr<FileBody> body(
        new FileBody(descriptor, std::move(name), start < 0 ? 0 : start));
    if (!found) {
        errno = error;
        throw InputUnreadable(reason("look at", body->name_));
    }
    body->facts_.size =
        static_cast<std::uint64_t>(std::max<off_t>(0, status.st_size - body->start_));
    return body;
}

std::unique_ptr<FileBody> FileBody::spool(int descriptor, std::string name, std::uint64_t maxSize) {
    struct Stream {
        int descriptor;
        ~Stream() { close(descriptor); }
    } const stream{descriptor};
    const int copy = unlinkedTemporaryFile();
    if (copy < 0) {
        throw exchange::BodyError(reason("make a temporary file for", name));
    }
    std::unique_ptr<FileBody> body(new FileBody(copy, std::move(name), 0));
    const std::string &shownName = body->name_;
    exchange::BodyScanner scanner;
    char *const buffer = body->part_.get();
    while (true) {
        const ssize_t count = read(stream.descriptor, buffer, partSize);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw InputUnreadable(reason("read", shownName));
        }
        if (count == 0) {
            break;
        }
        const std::string_view part(buffer, static_cast<std::size_t>(count));
        if (scanner.facts().size + part.size() > maxSize) {
            throw BodyTooLarge(shownName + " is larger than the limit of " +
                               std::to_string(maxSize) + " octets (--max-size)");
        }
        scanner.add(part);
        if (!writeAll(copy, part.data(), part.size())) {
            throw exchange::BodyError(reason("write the temporary copy of", shownName));
        }
    }
    body->facts_ = scanner.facts();
    return body;
}

std::string_view FileBody::next() {
    while (true) {
        const ssize_t count = pread(descriptor_, part_.get(), partSize, start_ + offset_);
        if (count >= 0) {
            offset_ += count;
            return {part_.get(), static_cast<std::size_t>(count)};
        }
        if (errno != EINTR) {
            throw exchange::BodyError(reason("read", name_));
        }
    }
}

} // namespace cli
