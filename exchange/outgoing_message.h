#pragma once

// The message text as it goes out after DATA: the fields, the headers of the user's own and the
// attachments, taken from the controls when the text is composed, and the writer that reads the
// body's and each file's source as the pieces go out.

#include "exchange/message.h"
#include "exchange/ports.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace exchange {

/// Raised when a field, a header or an attachment cannot go into the message; what() says why.
class FieldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What the MAIL command declares of the message before it is composed (RFC 6152, RFC 1870).
struct MessageOutline {
    /// Whether the message goes as 8bit where the server takes 8BITMIME.
    bool eightBit = false;
    /// Its length, the generated header aside: the body's, and each attachment's in base64.
    std::uint64_t size = 0;
    bool hasAttachments = false;
    /// Why a message made elsewhere cannot go as it is; empty when it can, and for a message
    /// that the exchange composes.
    std::string problem;
};

/// Looks at the body and the attachments as they stand now.
MessageOutline outlineMessage(Controls &controls);

/// The facts of what the header of a message made elsewhere holds, from its start to its first
/// empty line (RFC 5322 §2.1), given in parts split anywhere. Line ends of every kind count, as
/// the writer reads them.
class PreparedHeaderScanner {
public:
    void add(std::string_view part);
    /// Whether the empty line that ends the header has been read.
    bool ended() const { return ended_; }
    const PreparedHeader &header() const { return header_; }

private:
    void endName();

    PreparedHeader header_;
    bool ended_ = false;
    bool atLineStart_ = true;
    bool afterCarriageReturn_ = false;
    // The line so far is a field name: no blank started it and no ":" has ended it.
    bool inName_ = true;
    std::string name_;
};

/// Reads the header of a message made elsewhere from the start of its source, and leaves the
/// source at its start. Raises BodyError when it cannot be read.
PreparedHeader lookAtPreparedHeader(BodySource &body, std::uint64_t size);

/// A boundary that the body does not hold (RFC 2046 §5.1.1): "=_" and the unique text, with a
/// number after it when the body holds that; only a body in 7bit or 8bit is read for it, since
/// quoted-printable cannot hold "=_". Reads the body from its start and leaves it there. Raises
/// BodyError when it cannot be read, and FieldError when the body holds every one tried.
std::string chooseBoundary(BodySource &body, const BodyFacts &facts, TransferEncoding encoding,
                           std::string_view unique);

class OutgoingMessage {
public:
    /// Takes the fields, the headers and the attachments from the controls as they stand now,
    /// and looks at the body and at each file. `unique` makes the Message-ID with `domain`, and
    /// the boundary. Raises FieldError when one of them cannot go into the message, and
    /// BodyError when the body cannot be read.
    OutgoingMessage(Controls &controls, std::string date, std::string_view unique,
                    std::string_view domain, bool eightBitAllowed,
                    std::size_t pieceSize = MessageWriter::defaultPieceSize);
    // The writer views the texts below.
    OutgoingMessage(const OutgoingMessage &) = delete;
    OutgoingMessage &operator=(const OutgoingMessage &) = delete;

    /// Whether the last piece has been given out.
    bool done() const { return writer_->done(); }
    /// Replaces piece with the next piece of the message text, reading the sources as the
    /// writer asks for them; leaves it empty once done. Raises BodyError.
    void next(std::string &piece);

private:
    std::string from_;
    std::string to_;
    std::string cc_;
    std::string replyTo_;
    std::string subject_;
    std::string date_;
    std::string messageId_;
    std::string boundary_;
    std::string charset_;
    std::vector<HeaderField> headers_;
    std::vector<OwnHeader> ownHeaders_;
    std::vector<Attachment> attachments_;
    std::vector<AttachmentPart> parts_;
    BodySource &body_;
    std::optional<MessageWriter> writer_;
};

} // namespace exchange
