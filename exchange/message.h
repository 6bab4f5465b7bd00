#pragma once

// The message text that follows DATA: a header (RFC 5322 §3.6, RFC 2045, RFC 2047), the
// body in its transfer encoding, dot-stuffed (RFC 5321 §4.5.2), and the end-of-data line.

#include "exchange/body_scan.h"

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace exchange {

enum class TransferEncoding { SevenBit, EightBit, QuotedPrintable };

/// The name that goes into Content-Transfer-Encoding.
const char *describe(TransferEncoding encoding);

/// 7bit for ASCII text with no line over 998 octets; 8bit for other text with no such line
/// when the server takes 8BITMIME; quoted-printable otherwise, and for any NUL, which
/// neither 7bit nor 8bit data may hold (RFC 2045 §2.7, §2.8). Line ends of every kind count.
TransferEncoding chooseTransferEncoding(const BodyFacts &facts, bool eightBitAllowed);
/// Whether the body goes out as 8bit where the server takes 8BITMIME, which the MAIL command
/// declares (RFC 6152): chooseTransferEncoding(facts, true) == EightBit.
bool isEightBit(const BodyFacts &facts);
/// Whether a body with these facts may go out in the encoding.
bool fits(const BodyFacts &facts, TransferEncoding encoding);

/// The moment in the local time zone, as RFC 5322 §3.3 writes a date-time:
/// "Mon, 02 Jan 2006 15:04:05 -0700".
std::string localDate(std::time_t moment);

struct MessageFields {
    std::string_view from;
    std::string_view to;
    std::string_view subject;
    /// The Date header's text.
    std::string_view date;
    /// The Message-ID without its angle brackets: unique part "@" domain.
    std::string_view messageId;
    /// Whether the MAIL command declared BODY=8BITMIME.
    bool eightBitAllowed = false;
    /// The charset of the body's text, for Content-Type (RFC 2046 §4.1.2).
    std::string_view charset = "UTF-8";
    /// The Cc list as typed; no CC header when it is empty. Bcc recipients are in no header.
    std::string_view cc = {};
};

/// The body as it goes on the wire, written a part at a time: every line end (CR LF, a bare
/// LF, a bare CR) made CR LF, each line in the transfer encoding and, when stuffing,
/// dot-stuffed (RFC 5321 §4.5.2). The body is fed to it in parts split anywhere, even between
/// the CR and the LF of a line end.
class BodyEncoder {
public:
    BodyEncoder(TransferEncoding encoding, bool stuff);

    /// Gives the encoder the body's next part; `last` when nothing follows it. The part must
    /// stay valid, unchanged, until needsPart() asks for the next one.
    void feed(std::string_view part, bool last);
    /// Whether write can go on only once it is fed the next part.
    bool needsPart() const;

    /// Appends the body's next part to out: whole lines, with their line ends, until out
    /// holds `until` octets or more, and at least one line, or until the part fed runs out.
    /// A quoted-printable line that reaches `until` stops at a soft break instead. Between two
    /// calls nothing of the encoding's state carries over but the place in the text, so the
    /// outputs joined are the body written at once. Returns whether the whole body has been
    /// written.
    bool write(std::string &out, std::size_t until);

private:
    // False when the part runs out before the line ends; what it held of the line waits in
    // carried_.
    bool takeLine();

    std::string_view text_; // The part being written.
    bool lastPart_ = false;
    // The start of a line that began in an earlier part.
    std::string carried_;
    bool lineIsCarried_ = false;
    // The part before ended with a CR: an LF that starts this one belongs to that line end.
    bool skipLineFeed_ = false;
    TransferEncoding encoding_;
    bool stuff_;
    std::size_t start_ = 0; // Where the line after the current one starts.
    // The next LF at start_ or after, or the end of the text.
    std::size_t lineFeed_ = std::string_view::npos;
    // The next CR at start_ or after; npos when none was found yet.
    std::size_t carriageReturn_ = std::string_view::npos;
    // While no CR is known: there is none from start_ to here.
    std::size_t noCarriageReturnBefore_ = 0;
    std::string_view line_;
    bool lastLine_ = false;  // No line end follows the current line.
    bool inLine_ = false;    // The current line is not written out yet.
    std::size_t offset_ = 0; // How much of the current line is written.
    std::size_t column_ = 0; // Where the quoted-printable line being written stands.
    bool done_ = false;
};

/// The message text in pieces, so that each piece can be sent while the next is composed:
/// the header and the start of the body, then the body, the last piece with the end-of-data
/// line. The body is fed to the writer part by part as it is read, and goes out as its facts,
/// found before, describe it: those choose its encoding and bound its length. The first piece is
/// meant to hold an eighth of the piece size, so that the server can start reading early; each
/// next one twice the one before, up to the piece size. Every piece but the last holds at least
/// what it is meant to and ends with a line end of the text on the wire: it goes past by at most
/// its last line (a 7bit or 8bit line holds at most 998 octets and its stuffed dot, a
/// quoted-printable one 77). The fields' texts must outlive the writer, unchanged.
class MessageWriter {
public:
    static constexpr std::size_t defaultPieceSize = 256 * 1024;

    MessageWriter(const MessageFields &fields, const BodyFacts &facts,
                  std::size_t pieceSize = defaultPieceSize);

    /// The encoding chosen for the body, as Content-Transfer-Encoding names it.
    TransferEncoding encoding() const { return encoding_; }
    /// Whether the last piece has been given out.
    bool done() const { return stage_ == Stage::Done; }
    /// Whether next can go on only once it is fed the body's next part.
    bool needsBody() const { return stage_ == Stage::Body && body_.needsPart(); }
    /// Gives the writer the body's next part, empty when the body has ended. The part must stay
    /// valid, unchanged, until needsBody() asks for the next one. Of a body that has grown since
    /// it was looked at, only as much as was looked at is taken. Raises BodyError, before
    /// anything of the part is written, when the body has changed since: it ended before its
    /// length, or the part does not fit the encoding that the facts chose.
    void feed(std::string_view part);
    /// Replaces piece with the next piece and returns true; leaves it empty once done. Returns
    /// false when the body ran out before the piece was full: once fed, a call with the same
    /// string goes on with the piece. The piece keeps its buffer from call to call, so one
    /// string serves a whole message.
    bool next(std::string &piece);

private:
    enum class Stage { Header, Body, Done };

    void appendHeaderLines(std::string &out) const;

    MessageFields fields_;
    BodyFacts facts_;
    TransferEncoding encoding_;
    // What the writer has been fed so far, looked at again: what goes out must be what the
    // header declares.
    BodyScanner fedSoFar_;
    bool pieceOpen_ = false;
    std::size_t pieceSize_;
    std::size_t nextSize_; // What the next piece is meant to hold.
    Stage stage_ = Stage::Header;
    BodyEncoder body_;
};

} // namespace exchange
