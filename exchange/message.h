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

/// The whole message text, from the X-Mailer line to the end-of-data line "." CR LF. The
/// fields hold no CR, LF or NUL (see fieldProblem).
std::string composeMessage(const MessageFields &fields);

} // namespace exchange
