#pragma once

// The message text that follows DATA: a header (RFC 5322 §3.6, RFC 2045, RFC 2047), the
// body in its transfer encoding, dot-stuffed (RFC 5321 §4.5.2), and the end-of-data line. With
// attachments the message is multipart/mixed (RFC 2046 §5.1.3): the body is its first part,
// each file a part of its own in base64 (RFC 2045 §6.8). A message made elsewhere goes as it
// is, with only the Date and Message-ID that it lacks.

#include "exchange/body_scan.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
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

/// A file as the message carries it.
struct AttachmentPart {
    /// The name the recipient's program saves it under, UTF-8 (see attachmentProblem).
    std::string_view name;
    /// "type/subtype", as given.
    std::string_view contentType;
    /// Its length as it was looked at: what the message carries of it.
    std::uint64_t size = 0;
};

/// A header field of the user's own (see headerProblem).
struct OwnHeader {
    std::string_view name;
    std::string_view value;
};

/// What the header of a message made elsewhere already holds, of what the writer would add.
struct PreparedHeader {
    bool hasDate = false;
    bool hasMessageId = false;
};

/// Why a header field of the user's own cannot go into the message: a name that is not
/// printable ASCII without ":" (RFC 5322 §2.2), a MIME structure header (MIME-Version,
/// Content-Type, Content-Transfer-Encoding), which the writer alone writes, or a value with a CR,
/// LF or NUL, which would end the line and let the rest pass for a header of its own. Empty when
/// it can go. headerNameProblem judges the name alone.
std::string headerNameProblem(std::string_view name);
std::string headerProblem(std::string_view name, std::string_view value);

/// Why an attachment cannot go into the message: a name that is empty, not UTF-8 or holds a
/// control character (C0, DEL, C1), or a content type that is not "type/subtype" of RFC 2045
/// tokens. Empty when it can go.
std::string attachmentProblem(std::string_view name, std::string_view contentType);

/// Why a message made elsewhere cannot go as it is: a NUL, or a line over 998 octets (RFC 5322
/// §2.1, §2.1.1), which only a transfer encoding could carry. Empty when it can go.
std::string preparedMessageProblem(const BodyFacts &facts);

/// The length of a file of `size` octets in base64 lines of 76 characters (RFC 2045 §6.8),
/// their line ends included.
std::uint64_t base64Size(std::uint64_t size);

/// Finds a text in a text that is given part by part, split anywhere.
class TextSearch {
public:
    explicit TextSearch(std::string_view text)
        : text_(text) {}

    void add(std::string_view part);
    bool found() const { return found_; }

private:
    std::string text_;
    // The end of what was added, as long as the text less one octet: a find may start there.
    std::string tail_;
    bool found_ = false;
};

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
    /// The Cc list as typed; no CC header when it names nobody. Bcc recipients are in no header.
    std::string_view cc = {};
    /// The Reply-To list as typed; no Reply-To header when it names nobody.
    std::string_view replyTo = {};
    /// Header fields of the user's own, in order. Each replaces the generated header of the
    /// same name, however spelt (RFC 5322 §1.2.2); the others follow the generated ones. None may
    /// have a problem (see headerProblem).
    std::span<const OwnHeader> headers = {};
    /// The files after the body; none: a message of one text part.
    std::span<const AttachmentPart> attachments = {};
    /// The multipart boundary (RFC 2046 §5.1.1), when there are attachments: at most 70
    /// characters, none of them in base64 lines, and a text that the body does not hold.
    std::string_view boundary = {};
    /// Set when the body is a whole message made elsewhere: it goes as it is after the Date and
    /// the Message-ID that it lacks, and the fields above but those two go nowhere.
    std::optional<PreparedHeader> prepared = {};
    /// The charset of the body's text, for Content-Type (RFC 2046 §4.1.2).
    std::string_view charset = "UTF-8";
    /// The text goes in BDAT chunks (RFC 3030): counted, not dot-stuffed, and with no
    /// end-of-data line.
    bool chunked = false;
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
    /// Once the whole body is written: whether it ended with a line end, so that its last line
    /// is empty.
    bool endedWithLineEnd() const { return done_ && line_.empty(); }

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

/// A file in base64 (RFC 2045 §6.8), written a line of 76 characters at a time as it is fed in
/// parts split anywhere. Every line but the last ends with CR LF.
class Base64Encoder {
public:
    /// Gives the encoder the file's next part; `last` when nothing follows it. The part must
    /// stay valid, unchanged, until needsPart() asks for the next one.
    void feed(std::string_view part, bool last);
    bool needsPart() const { return !done_ && !last_ && at_ >= text_.size(); }
    /// Appends whole lines to out until it holds `until` octets or more, or until the part fed
    /// runs out. Returns whether the whole file has been written.
    bool write(std::string &out, std::size_t until);

private:
    static constexpr std::size_t lineOctets = 57;

    std::string_view text_;
    std::size_t at_ = 0;
    bool last_ = false;
    // The start of a line that began in an earlier part.
    unsigned char carried_[lineOctets] = {};
    std::size_t carriedCount_ = 0;
    bool done_ = false;
};

/// The message text in pieces, so that each piece can be sent while the next is composed:
/// the header and the start of the body, then the body, the last piece with the end-of-data
/// line. The body is fed to the writer part by part as it is read, and goes out as its facts,
/// found before, describe it: those choose its encoding and bound its length. Each attachment
/// follows in the same way, its length as it was looked at bounding it. The first piece is
/// meant to hold an eighth of the piece size, so that the server can start reading early; each
/// next one twice the one before, up to the piece size. Every piece but the last holds at least
/// what it is meant to and ends with a line end of the text on the wire: it goes past by at most
/// its last line (a 7bit or 8bit line holds at most 998 octets and its stuffed dot, a
/// quoted-printable one 77, a base64 one 78), and the delimiter and header of the part that
/// starts after it. The fields' texts must outlive the writer, unchanged.
class MessageWriter {
public:
    static constexpr std::size_t defaultPieceSize = 256 * 1024;

    MessageWriter(const MessageFields &fields, const BodyFacts &facts,
                  std::size_t pieceSize = defaultPieceSize);

    /// The encoding chosen for the body, as Content-Transfer-Encoding names it.
    TransferEncoding encoding() const { return encoding_; }
    /// Whether the last piece has been given out.
    bool done() const { return stage_ == Stage::Done; }
    /// Whether next can go on only once it is fed the next part of the body or an attachment.
    bool needsPart() const {
        return (stage_ == Stage::Body && body_.needsPart()) ||
               (stage_ == Stage::Attachment && attachment_.needsPart());
    }
    /// Whether next can go on only once it is fed the body's next part.
    bool needsBody() const { return stage_ == Stage::Body && body_.needsPart(); }
    /// Whose part next waits for: 0 for the body, n for the n-th attachment.
    std::size_t source() const { return stage_ == Stage::Attachment ? attachmentIndex_ + 1 : 0; }
    /// Gives the writer the next part of the body or the attachment that source() names, empty
    /// when it has ended. The part must stay valid, unchanged, until needsPart() asks for the next
    /// one. Of a body or a file that has grown since it was looked at, only as much as was
    /// looked at is taken. Raises BodyError, before anything of the part is written, when it has
    /// changed since: it ended before its length, or a part of the body does not fit the
    /// encoding that the facts chose or holds the multipart boundary.
    void feed(std::string_view part);
    /// Replaces piece with the next piece and returns true; leaves it empty once done. Returns
    /// false when the body ran out before the piece was full: once fed, a call with the same
    /// string goes on with the piece. The piece keeps its buffer from call to call, so one
    /// string serves a whole message.
    bool next(std::string &piece);

private:
    enum class Stage { Header, Body, Attachment, Done };

    void appendHeaderLines(std::string &out) const;
    // Writes each own header of that name in place of the generated one; false when there is
    // none.
    bool appendOwnHeaders(std::string &out, std::string_view name) const;
    // What follows the body or an attachment: the next part's delimiter and header, or the
    // close delimiter and the end-of-data line.
    void appendAfterPart(std::string &out);
    void feedAttachment(std::string_view part);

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
    // With attachments, the body is searched for the boundary as it is fed.
    TextSearch boundarySearch_;
    std::size_t attachmentIndex_ = 0;
    std::uint64_t attachmentFed_ = 0;
    Base64Encoder attachment_;
};

} // namespace exchange
