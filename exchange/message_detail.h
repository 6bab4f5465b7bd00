#pragma once

// The message writer's building blocks, for the tests that check each of them alone; the
// exchange itself uses only message.h.

#include "exchange/message.h"

#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace exchange::detail {

/// chooseTransferEncoding and isEightBit of a body given whole.
TransferEncoding chooseTransferEncoding(std::string_view body, bool eightBitAllowed);
bool isEightBitBody(std::string_view body);

/// The text with every line end (CR LF, a bare LF, a bare CR) made CR LF.
std::string normaliseLineEnds(std::string_view text);

/// Quoted-printable (RFC 2045 §6.7) of text whose lines end in CR LF: those stay hard line
/// breaks; soft breaks keep every encoded line within 76 characters.
std::string quotedPrintable(std::string_view text);

/// One more "." in front of every line that starts with "." (RFC 5321 §4.5.2); lines end in
/// CR LF.
std::string dotStuff(std::string_view text);

/// The SUBJECT header line with its CR LF: as typed when it is printable ASCII without "=?",
/// folded at blanks to stay within 78 characters a line where it can; otherwise RFC 2047
/// encoded-words in UTF-8.
std::string subjectHeader(std::string_view subject);

/// An address header (FROM, TO, CC, Reply-To) with its CR LF: prefix, then the list's mailboxes
/// separated by commas, whatever separated them as typed. A mailbox is as typed unless its
/// display name is not printable ASCII or holds "=?": that name goes in RFC 2047 encoded-words
/// in UTF-8. Lines fold between words to stay within 78 characters where they can.
std::string addressHeader(std::string_view prefix, std::string_view list);

/// A header line of the user's own with its CR LF, as the SUBJECT line is written: "Name: value"
/// as typed when the value is printable ASCII, folded at blanks where it can; otherwise RFC 2047
/// encoded-words in UTF-8.
std::string headerLine(std::string_view name, std::string_view value);

/// The Content-Disposition header of an attachment, with its CR LF: the name as a quoted string
/// when it is printable ASCII and the line stays within 78 characters; otherwise in RFC 2231's
/// extended form, UTF-8 percent-encoded, in numbered sections on lines of their own when one line
/// would not hold it.
std::string contentDisposition(std::string_view name);

/// A date-time as RFC 5322 §3.3 writes it: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string rfc5322Date(const std::tm &local, long utcOffsetSeconds);

/// The whole message text, from the X-Mailer line to the end-of-data line "." CR LF: the
/// pieces of a MessageWriter fed the body and each attachment at once, joined. The fields hold no
/// CR, LF or NUL (see fieldProblem); `files` are the octets of fields.attachments, whose sizes
/// they match.
std::string composeMessage(const MessageFields &fields, std::string_view body,
                           std::span<const std::string_view> files = {});

} // namespace exchange::detail
