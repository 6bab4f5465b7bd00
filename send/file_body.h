#pragma once

// A body file read as the message goes out, the way other mail tools send a file: a body of
// many megabytes is never held whole, and what goes out is the file as it is then.

#include "exchange/ports.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

namespace cli {

class FileBody final : public exchange::BodySource {
public:
    /// Takes over the descriptor of a regular file and starts looking at its text at once, on a
    /// thread of its own, so that the look goes on while the program starts and greets the
    /// server. `name` names the file in reasons.
    FileBody(int descriptor, std::string name);
    ~FileBody() override;
    FileBody(const FileBody &) = delete;
    FileBody &operator=(const FileBody &) = delete;

    /// Waits for the look to end, once; later calls give what it found.
    exchange::BodyFacts facts() override;
    void rewind() override;
    std::string_view next() override;

private:
    void look();
    // Looks at [from, to), or to the end of the file when `to` is past it.
    exchange::BodyScanner lookAt(off_t from, off_t to) const;
    // Reads at most `size` octets at `offset`; raises BodyError on a read error.
    std::size_t readAt(char *into, std::size_t size, off_t offset) const;

    int descriptor_;
    std::string name_;
    std::unique_ptr<char[]> part_;
    off_t offset_ = 0;
    exchange::BodyFacts facts_;
    std::string lookError_;
    std::atomic<bool> stop_{false};
    bool looked_ = false;
    std::thread looking_; // Last: it starts once everything it uses is in place.
};

} // namespace cli
