#pragma once

// The message text that follows DATA: a header (RFC 5322 §3.6, RFC 2045, RFC 2047), the
// body in its transfer encoding, dot-stuffed (RFC 5321 §4.5.2), and the end-of-data line.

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
TransferEncoding chooseTransferEncoding(std::string_view body, bool eightBitAllowed);
/// Whether the body goes out as 8bit where the server takes 8BITMIME, which the MAIL command
/// declares (RFC 6152): chooseTransferEncoding(body, true) == EightBit, without the look at
/// line lengths that an ASCII body does not need.
bool isEightBitBody(std::string_view body);

/// The text with every line end (CR LF, a bare LF, a bare CR) made CR LF.
std::string normaliseLineEnds(std::string_view text);

/// Quoted-printable (RFC 2045 §6.7) of text whose lines end in CR LF: those stay hard line
/// breaks; soft breaks keep every encoded line within 76 characters.
std::string quotedPrintable(std::string_view text);

/// One more "." in front of every line that starts with "." (RFC 5321 §4.5.2); lines end in
/// CR LF.
std::string dotStuff(std::string_view text);

/// The SUBJECT header line with its CR LF: as typed when it is printable ASCII, folded at
/// blanks to stay within 78 characters a line where it can; otherwise RFC 2047 encoded-words
/// in UTF-8.
std::string subjectHeader(std::string_view subject);

/// A date-time as RFC 5322 §3.3 writes it: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string rfc5322Date(const std::tm &local, long utcOffsetSeconds);
/// The moment in the local time zone, written as rfc5322Date does.
std::string localDate(std::time_t moment);

struct MessageFields {
    std::string_view from;
    std::string_view to;
    std::string_view subject;
    std::string_view body;
    /// The Date header's text.
    std::string_view date;
    /// The Message-ID without its angle brackets: unique part "@" domain.
    std::string_view messageId;
    /// Whether the MAIL command declared BODY=8BITMIME.
    bool eightBitAllowed = false;
};

/// The body as it goes on the wire, written a part at a time: every line end (CR LF, a bare
/// LF, a bare CR) made CR LF, each line in the transfer encoding and, when stuffing,
/// dot-stuffed (RFC 5321 §4.5.2). The body's text must outlive the encoder, unchanged.
class BodyEncoder {
public:
    BodyEncoder(std::string_view body, TransferEncoding encoding, bool stuff);

    /// Appends the body's next part to out: whole lines, with their line ends, until out
    /// holds `until` octets or more, and at least one line. A quoted-printable line that
    /// reaches `until` stops at a soft break instead. Between two parts nothing of the
    /// encoding's state carries over but the place in the text, so the parts joined are the
    /// body written at once. Returns whether the whole body has been written.
    bool write(std::string &out, std::size_t until);

private:
    void takeLine();

    std::string_view text_;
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
/// line. The first piece is meant to hold an eighth of the piece size, so that the server can
/// start reading early; each next one twice the one before, up to the piece size. Every piece
/// but the last holds at least what it is meant to and ends with a line end of the text on
/// the wire: it goes past by at most its last line (a 7bit or 8bit line holds at most 998
/// octets and its stuffed dot, a quoted-printable one 77). The fields' texts must outlive the
/// writer, unchanged.
class MessageWriter {
public:
    static constexpr std::size_t defaultPieceSize = 256 * 1024;

    explicit MessageWriter(const MessageFields &fields, std::size_t pieceSize = defaultPieceSize);

    /// The encoding chosen for the body, as Content-Transfer-Encoding names it.
    TransferEncoding encoding() const { return encoding_; }
    /// Whether the last piece has been given out.
    bool done() const { return stage_ == Stage::Done; }
    /// Replaces piece with the next piece; leaves it empty once done. The piece keeps its
    /// buffer from call to call, so one string serves a whole message.
    void next(std::string &piece);

private:
    enum class Stage { Header, Body, Done };

    void appendHeaderLines(std::string &out) const;

    MessageFields fields_;
    TransferEncoding encoding_;
    std::size_t pieceSize_;
    std::size_t nextSize_; // What the next piece is meant to hold.
    Stage stage_ = Stage::Header;
    BodyEncoder body_;
};

/// The whole message text, from the X-Mailer line to the end-of-data line "." CR LF: the
/// pieces of a MessageWriter joined. The fields hold no CR, LF or NUL (see fieldProblem).
std::string composeMessage(const MessageFields &fields);

} // namespace exchange
