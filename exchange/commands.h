#pragma once

// The commands of the dialogue as they go on the wire (RFC 5321 §4.1.1), and the checks on
// the texts they carry.

#include "exchange/ports.h"
#include "exchange/reply_reader.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace exchange {

/// What a step of the dialogue sends.
enum class Command { None, Ehlo, Helo, Mail, Rcpt, Data, MessageText, Quit };

std::string ehloCommand(std::string_view domain);
std::string heloCommand(std::string_view domain);
/// "MAIL FROM: <" + sender + ">", with " BODY=8BITMIME" (RFC 6152) when the body goes out
/// as 8bit.
std::string mailCommand(std::string_view sender, bool body8BitMime);
std::string rcptCommand(std::string_view recipient);
std::string dataCommand();
std::string quitCommand();

/// Why the field's text cannot be sent: a CR or LF would end the command or header line that
/// carries it and let the rest pass for a command of its own; a NUL cuts it short on many
/// servers. Empty when the text can be sent.
std::string fieldProblem(Field field, std::string_view text);

/// The domain that EHLO and HELO announce (RFC 5321 §4.1.4): the host name when it is fully
/// qualified, otherwise the address literal of the local end ("[127.0.0.1]", "[IPv6:::1]").
std::string ehloDomain(std::string_view hostName, std::string_view localAddress);

/// Whether an EHLO reply announces the 8BITMIME extension (RFC 6152).
bool announces8BitMime(const Reply &ehloReply);

/// The largest message an EHLO reply says the server takes (RFC 1870 §4); 0 when it names
/// none.
std::uint64_t announcedSizeLimit(const Reply &ehloReply);

} // namespace exchange
