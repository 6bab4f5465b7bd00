#pragma once

// Sends arbitrary sender, recipient, subject and body texts through exchange::Form1 to a
// server that accepts everything, and checks the message text it sends after DATA.
//
// The input: its first octet's bit 0 says whether the server announces 8BITMIME, and its other
// bits, when not all 0, that the exchange reads the body in parts of that many octets; the rest
// is the sender, recipient, subject and body, separated by 0xFF (which never occurs in UTF-8)
// and made well-formed UTF-8 as the window's texts always are.

#include <string>
#include <string_view>

namespace fuzzing {

struct SentFields {
    std::string_view from;
    std::string_view to;
    std::string_view subject;
    std::string_view body;
};

/// Returns a description of the first property that failed, or an empty text.
std::string checkMessageText(std::string_view input);

/// Checks one message text as it went on the wire, from its first header line to "." CR LF:
/// CR LF line ends only, no line over 998 octets, no "." line before the end, the header
/// lines in their order, and the fields and the body given back once the dot-stuffing and
/// the transfer encoding are undone. eightBitDeclared: whether MAIL carried BODY=8BITMIME.
std::string checkSentMessage(std::string_view message, const SentFields &fields,
                             bool eightBitDeclared);

} // namespace fuzzing
