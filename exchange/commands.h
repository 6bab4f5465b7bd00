#pragma once

// The commands of the dialogue as they go on the wire (RFC 5321 §4.1.1), and the checks on
// the texts they carry.

#include "exchange/ports.h"
#include "exchange/reply_reader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace exchange {

/// What a step of the dialogue sends.
enum class Command { None, Ehlo, Helo, StartTls, Auth, Mail, Rcpt, Data, MessageText, Quit };

std::string ehloCommand(std::string_view domain);
std::string heloCommand(std::string_view domain);
/// "MAIL FROM: <" + sender + ">", with " BODY=8BITMIME" (RFC 6152) when the body goes out
/// as 8bit, and " SMTPUTF8" (RFC 6531 §3.4) when an address of the envelope needs it.
std::string mailCommand(std::string_view sender, bool body8BitMime, bool smtpUtf8 = false);
std::string rcptCommand(std::string_view recipient);
std::string dataCommand();
std::string quitCommand();
/// "STARTTLS" (RFC 3207 §4).
std::string startTlsCommand();
/// "AUTH " + mechanism, with its initial response when one is given (RFC 4954 §4).
std::string authCommand(std::string_view mechanism, std::string_view initialResponse);
/// Whether "AUTH mechanism initialResponse" fits the 512 octets of a command line (RFC 4954
/// §4); a response that does not goes after an empty challenge instead.
bool initialResponseFits(std::string_view mechanism, std::string_view initialResponse);
/// A client's line in a SASL exchange: a response to a challenge, or "*" to cancel.
std::string saslResponseLine(std::string_view response);

/// Why the field's text cannot be sent: a CR or LF would end the command or header line that
/// carries it and let the rest pass for a command of its own; a NUL cuts it short on many
/// servers. The From and To fields must also give an address (see envelopeAddress). Empty when
/// the text can be sent.
std::string fieldProblem(Field field, std::string_view text);

/// What the envelope takes from the From or To field.
struct EnvelopeAddress {
    /// The address for MAIL or RCPT, without its angle brackets; empty for the null
    /// reverse-path.
    std::string address;
    /// Why the field gives no address, naming the field; empty when it gives one.
    std::string problem;
    /// Whether the address holds UTF-8 characters, which only SMTPUTF8 carries (RFC 6531).
    bool international = false;
};

/// Reads the From or To field as a mailbox of RFC 5322 §3.4: an address alone
/// ("a@b.example"), or in angle brackets, after a display name or not ("Alice Example
/// <a@b.example>"); blanks around it are left out. The address must be a Mailbox of RFC 5321
/// §4.1.2: a local part, dot-atom or quoted string, "@", and a domain name or an IPv4 or IPv6
/// address literal; UTF-8 characters count as RFC 6531 §3.3 has them, and mark the address
/// as one that only SMTPUTF8 carries. The display name is a phrase of words, quoted strings and
/// dots (RFC 5322 §3.2.5, §4.1); it may hold UTF-8 letters. No control character (C0, DEL, C1) is
/// taken anywhere. An empty sender field, or "<>", is the null reverse-path (RFC 5321 §4.1.1.2); an
/// empty recipient is refused.
EnvelopeAddress envelopeAddress(Field field, std::string_view text);

/// The addresses of a To, Cc or Bcc field: separated by commas or semicolons outside quoted
/// strings and angle brackets ("\"Example, Alice\" <a@b.example>" is one), each trimmed,
/// empty ones left out. Each is a mailbox as envelopeAddress reads it.
std::vector<std::string> splitAddressList(std::string_view text);

/// RFC 5321 §4.5.3.1.3: a path is at most 256 octets, its angle brackets included; a field's
/// mailbox, its display name with it, is held to that.
inline constexpr std::size_t maxAddressOctets = 254;

/// A mailbox as envelopeAddress reads it, in its two parts: for "Alice Example
/// <a@b.example>", the display name "Alice Example" and "<a@b.example>"; a bare address has no
/// display name. Blanks around either part are left out.
struct MailboxParts {
    std::string_view displayName;
    std::string_view address;
};
MailboxParts mailboxParts(std::string_view mailbox);

/// The domain that EHLO and HELO announce (RFC 5321 §4.1.4): the host name when it is fully
/// qualified, otherwise the address literal of the local end ("[127.0.0.1]", "[IPv6:::1]").
std::string ehloDomain(std::string_view hostName, std::string_view localAddress);

/// What a server offers in its reply to EHLO: the first line greets, each further line names one
/// extension and its parameters (RFC 5321 §4.1.1.1). A server that answered HELO offers nothing,
/// and so does one that has not answered EHLO again since TLS began (RFC 3207 §4.2).
struct ServerOffers {
    bool eightBitMime = false; ///< RFC 6152
    /// The largest message the server takes (RFC 1870 §4); 0 when it names none.
    std::uint64_t sizeLimit = 0;
    bool chunking = false;   ///< RFC 3030 §2
    bool pipelining = false; ///< RFC 2920 §3
    bool smtpUtf8 = false;   ///< RFC 6531 §3.2
    bool startTls = false;   ///< RFC 3207 §4
    /// The SASL mechanisms (RFC 4954 §3), upper-case, in the server's order; the "AUTH=" form of
    /// servers older than the RFC counts too.
    std::vector<std::string> authMechanisms;
};

ServerOffers offersOf(const Reply &ehloReply);

/// "BDAT " + size, with " LAST" for the last chunk (RFC 3030 §2).
std::string bdatCommand(std::uint64_t size, bool last);

/// The mechanism to log in with: `wanted` when the user names one and the server offers it,
/// otherwise the first of `ours` (strongest first) that the server offers, leaving out those
/// that only a user who names them gets. Empty when there is none.
std::string chooseMechanism(const std::vector<std::string> &ours,
                            const std::vector<std::string> &offered, std::string_view wanted);

} // namespace exchange
