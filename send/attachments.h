#pragma once

// The files that go with the message from the command line: --attach, each a part of its own,
// and --attach-uu, each UU-encoded after the body. Each is opened and looked at before anything
// connects, and read as the message goes out.

#include "exchange/ports.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

/// Raised when a file named on the command line cannot go with the message; what() says why.
class FileRefused : public std::runtime_error {
public:
    FileRefused(const std::string &reason, int status)
        : std::runtime_error(reason)
        , status_(status) {}

    /// The exit status to leave with (sysexits.h).
    int status() const { return status_; }

private:
    int status_;
};

/// Each --attach file, opened and measured (a stream copied, up to `maxSize` octets), named by
/// the last part of its path and typed by Qt's QMimeDatabase from its name and contents. Raises
/// FileRefused.
std::vector<exchange::Attachment> openAttachments(const std::vector<std::string> &paths,
                                                  std::uint64_t maxSize);

/// The body with each --attach-uu file after it, UU-encoded as it is read; the body itself
/// when there are none. Raises FileRefused.
std::unique_ptr<exchange::BodySource> withUuBlocks(std::unique_ptr<exchange::BodySource> body,
                                                   const std::vector<std::string> &paths,
                                                   std::uint64_t maxSize);

} // namespace cli
