#include "exchange/commands.h"

#include "exchange/url_text.h"
#include "exchange/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <string>

namespace exchange {

namespace {

constexpr std::string_view lineEnd = "\r\n";
constexpr std::size_t npos = std::string_view::npos;

std::string command(std::string_view verb, std::string_view argument) {
    std::string text;
    text.reserve(verb.size() + argument.size() + lineEnd.size());
    text.append(verb).append(argument).append(lineEnd);
    return text;
}

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isLetterOrDigit(char c) {
    return isLetter(c) || (c >= '0' && c <= '9');
}

// RFC 5321 §4.1.2: sub-domain = Let-dig [Ldh-str].
bool isSubDomain(std::string_view label) {
    if (label.empty() || label.size() > 63 || !isLetterOrDigit(label.front()) ||
        !isLetterOrDigit(label.back())) {
        return false;
    }
    for (const char c : label) {
        if (!isLetterOrDigit(c) && c != '-') {
            return false;
        }
    }
    return true;
}

bool hasLetter(std::string_view text) {
    for (const char c : text) {
        if (isLetter(c)) {
            return true;
        }
    }
    return false;
}

// At least two labels, the last with a letter so that a dotted IPv4 address does not pass.
bool isFullyQualified(std::string_view name) {
    if (name.size() > 253 || name.find('.') == std::string_view::npos) {
        return false;
    }
    std::string_view label;
    while (true) {
        const std::size_t dot = name.find('.');
        label = name.substr(0, dot);
        if (!isSubDomain(label)) {
            return false;
        }
        if (dot == std::string_view::npos) {
            break;
        }
        name.remove_prefix(dot + 1);
    }
    return hasLetter(label);
}

// Whether an EHLO reply names the extension: the first line greets; each further line names
// one extension and its parameters (RFC 5321 §4.1.1.1).
bool announcesExtension(const Reply &ehloReply, std::string_view keyword) {
    for (std::size_t i = 1; i < ehloReply.lines.size(); ++i) {
        const std::string_view line = ehloReply.lines[i];
        if (equalsIgnoringCase(line.substr(0, line.find(' ')), keyword)) {
            return true;
        }
    }
    return false;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// RFC 5322 §3.2.3 atext, which RFC 5321 §4.1.2 takes for its Atom.
bool isAtext(char c) {
    return isLetterOrDigit(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != npos;
}

bool isNonAscii(char c) {
    return static_cast<unsigned char>(c) >= 0x80;
}

// The length of the control character at the front of text: C0 and DEL, and C1 (U+0080 to
// U+009F) as UTF-8 writes it, 0xC2 and 0x80 to 0x9F; 0 when none is there.
std::size_t controlLength(std::string_view text) {
    const auto byte = [text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    if (byte(0) < 0x20 || byte(0) == 0x7F) {
        return 1;
    }
    return text.size() >= 2 && byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F ? 2 : 0;
}

// Where the quoted string that starts at text[at] ends, just past its closing quote; npos when
// it does not end. Inside: any character but a backslash or a quote, or a backslash and the
// character it quotes (RFC 5321 §4.1.2 QcontentSMTP, RFC 5322 §3.2.4).
std::size_t quotedStringEnd(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return npos;
}

// Where the "<" that opens the address is: the first one outside quoted strings of the display
// name; the text's size when there is none, npos when a quoted string does not end.
std::size_t addressOpen(std::string_view mailbox) {
    std::size_t open = 0;
    while (open < mailbox.size() && mailbox[open] != '<') {
        open = mailbox[open] == '"' ? quotedStringEnd(mailbox, open) : open + 1;
    }
    return open;
}

std::string_view trimmedBlanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// RFC 5321 §4.1.2: Dot-string = Atom *("." Atom).
bool isDotString(std::string_view text) {
    bool atomStarted = false;
    for (const char c : text) {
        if (c == '.') {
            if (!atomStarted) {
                return false;
            }
            atomStarted = false;
        } else if (isAtext(c)) {
            atomStarted = true;
        } else {
            return false;
        }
    }
    return atomStarted;
}

// RFC 5321 §4.1.2: Domain = sub-domain *("." sub-domain).
bool isDomain(std::string_view text) {
    while (true) {
        const std::size_t dot = text.find('.');
        if (!isSubDomain(text.substr(0, dot))) {
            return false;
        }
        if (dot == npos) {
            return true;
        }
        text.remove_prefix(dot + 1);
    }
}

// RFC 5321 §4.1.3: Snum 3("." Snum), each Snum 1*3DIGIT from 0 to 255.
bool isIpv4(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        if ((dot == npos) != (part == 3)) {
            return false;
        }
        const std::string_view number = text.substr(0, dot);
        if (number.empty() || number.size() > 3 ||
            !std::all_of(number.begin(), number.end(), isDigit)) {
            return false;
        }
        int value = 0;
        for (const char digit : number) {
            value = value * 10 + (digit - '0');
        }
        if (value > 255) {
            return false;
        }
        text.remove_prefix(dot == npos ? text.size() : dot + 1);
    }
    return true;
}

// The 16-bit groups of one side of "::" in an IPv6 address (RFC 5321 §4.1.3: IPv6-hex, an IPv4
// address last counting as two); -1 when the side is not that. `ipv4Allowed`: the side ends
// the address.
int ipv6Groups(std::string_view side, bool ipv4Allowed) {
    if (side.empty()) {
        return 0;
    }
    int groups = 0;
    while (true) {
        const std::size_t colon = side.find(':');
        const std::string_view group = side.substr(0, colon);
        if (colon == npos && ipv4Allowed && group.find('.') != npos) {
            return isIpv4(group) ? groups + 2 : -1;
        }
        if (group.empty() || group.size() > 4 ||
            !std::all_of(group.begin(), group.end(), isHexDigit)) {
            return -1;
        }
        ++groups;
        if (colon == npos) {
            return groups;
        }
        side.remove_prefix(colon + 1);
    }
}

// RFC 5321 §4.1.3 IPv6-addr: eight groups, or "::" for two or more groups of zeros and at most
// six others beside it.
bool isIpv6(std::string_view text) {
    const std::size_t gap = text.find("::");
    if (gap == npos) {
        return ipv6Groups(text, true) == 8;
    }
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != npos) {
        return false;
    }
    const int before = ipv6Groups(text.substr(0, gap), false);
    const int behind = ipv6Groups(after, true);
    return before >= 0 && behind >= 0 && before + behind <= 6;
}

// RFC 5321 §4.1.3: "[" and an IPv4 or IPv6 address "]". The general form with a tag of its own
// is left out: no tag but "IPv6" is registered for it.
bool isAddressLiteral(std::string_view text) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
        return false;
    }
    const std::string_view inside = text.substr(1, text.size() - 2);
    constexpr std::string_view ipv6Tag = "IPv6:";
    if (inside.size() > ipv6Tag.size() && startsWithIgnoringCase(inside, ipv6Tag)) {
        return isIpv6(inside.substr(ipv6Tag.size()));
    }
    return isIpv4(inside);
}

// RFC 5322 §3.2.5 phrase, with obs-phrase's dots (§4.1), as people write their names: words
// (atoms of atext, or quoted strings) between blanks. RFC 6532 §3.2 lets UTF-8 stand where
// atext and qtext do.
bool isPhrase(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == '"') {
            i = quotedStringEnd(text, i);
            if (i == npos) {
                return false;
            }
        } else if (isAtext(text[i]) || text[i] == '.' || isNonAscii(text[i])) {
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

const char *fieldName(Field field) {
    switch (field) {
    case Field::From:
        return "sender";
    case Field::To:
        return "recipient";
    case Field::Subject:
        return "subject";
    case Field::Data:
        return "message";
    case Field::Server:
        return "server";
    case Field::Cc:
        return "Cc";
    case Field::Bcc:
        return "Bcc";
    case Field::ReplyTo:
        return "Reply-To";
    }
    return "";
}

} // namespace

std::string ehloCommand(std::string_view domain) {
    return command("EHLO ", domain);
}
std::string heloCommand(std::string_view domain) {
    return command("HELO ", domain);
}

std::string mailCommand(std::string_view sender, bool body8BitMime, bool smtpUtf8) {
    std::string argument;
    argument.append("<").append(sender).append(">");
    if (body8BitMime) {
        argument.append(" BODY=8BITMIME");
    }
    if (smtpUtf8) {
        argument.append(" SMTPUTF8");
    }
    return command("MAIL FROM: ", argument);
}

std::string rcptCommand(std::string_view recipient) {
    std::string argument;
    argument.append("<").append(recipient).append(">");
    return command("RCPT TO: ", argument);
}

std::string startTlsCommand() {
    return command("STARTTLS", "");
}

std::string authCommand(std::string_view mechanism, std::string_view initialResponse) {
    std::string argument(mechanism);
    if (!initialResponse.empty()) {
        argument.append(" ").append(initialResponse);
    }
    return command("AUTH ", argument);
}

bool initialResponseFits(std::string_view mechanism, std::string_view initialResponse) {
    constexpr std::size_t commandLineOctets = 512;
    return authCommand(mechanism, initialResponse).size() <= commandLineOctets;
}

std::string saslResponseLine(std::string_view response) {
    return command(response, "");
}

std::string dataCommand() {
    return command("DATA", "");
}
std::string quitCommand() {
    return command("QUIT", "");
}

std::string fieldProblem(Field field, std::string_view text) {
    const std::string name = fieldName(field);
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return std::string("the ") + name + " field holds a CR, LF or NUL character";
    }
    const auto addressProblem = [&](std::string_view address) -> std::string {
        if (address.size() > maxAddressOctets) {
            return std::string("the ") + name + " field is over " +
                   std::to_string(maxAddressOctets) + " octets";
        }
        return envelopeAddress(field, address).problem;
    };
    switch (field) {
    case Field::From:
        return addressProblem(text);
    case Field::To:
    case Field::Cc:
    case Field::Bcc:
    case Field::ReplyTo: {
        const std::vector<std::string> addresses = splitAddressList(text);
        if (addresses.empty()) {
            // An empty list: a To field must name someone; Cc, Bcc and Reply-To may be empty.
            return field == Field::To ? addressProblem({}) : std::string();
        }
        // A list may be as long as it likes: its header folds between mailboxes, each of which
        // is far shorter than a line's 998 octets (RFC 5322 §2.1.1).
        for (const std::string &address : addresses) {
            if (std::string problem = addressProblem(address); !problem.empty()) {
                return problem;
            }
        }
        return {};
    }
    case Field::Subject:
    case Field::Data:
    case Field::Server:
        return {};
    }
    return {};
}

std::vector<std::string> splitAddressList(std::string_view text) {
    std::vector<std::string> addresses;
    const auto take = [&addresses](std::string_view item) {
        // Only blanks: a tab is a control character, which the address check refuses.
        item = trimmedBlanks(item);
        if (!item.empty()) {
            addresses.emplace_back(item);
        }
    };
    // RFC 5322 §3.4: a comma inside a quoted display name or inside the angle brackets of an
    // address separates nothing; a semicolon is taken as a comma, as users type lists.
    std::size_t start = 0;
    bool inBrackets = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' && !inBrackets) {
            const std::size_t end = quotedStringEnd(text, i);
            if (end == npos) {
                break;
            }
            i = end - 1;
        } else if (c == '<') {
            inBrackets = true;
        } else if (c == '>') {
            inBrackets = false;
        } else if ((c == ',' || c == ';') && !inBrackets) {
            take(text.substr(start, i - start));
            start = i + 1;
        }
    }
    take(text.substr(std::min(start, text.size())));
    return addresses;
}

EnvelopeAddress envelopeAddress(Field field, std::string_view text) {
    const std::string name = fieldName(field);
    const auto refused = [&name](const std::string &reason) {
        return EnvelopeAddress{{}, "the " + name + " " + reason};
    };
    // A tab, an escape or DEL would go out as typed, into the command and the header.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (controlLength(text.substr(i)) != 0) {
            return refused("field holds a control character");
        }
    }
    text = trimmedBlanks(text);
    const std::size_t open = addressOpen(text);
    if (open == npos) {
        return refused("field has a quoted string without its closing quote");
    }
    std::string_view address = text;
    if (open < text.size()) {
        if (text.back() != '>') {
            return refused("field has a \"<\" but does not end with \">\"");
        }
        if (!isPhrase(text.substr(0, open))) {
            return refused("field's display name is not a phrase of words and quoted strings "
                           "(RFC 5322 §3.2.5)");
        }
        address = text.substr(open + 1, text.size() - open - 2);
        // "<>" alone is the null reverse-path, as MAIL writes it.
        if (address.empty() && (open != 0 || field != Field::From)) {
            return refused("field has no address between \"<\" and \">\"");
        }
    } else if (!text.empty() && text.back() == '>') {
        return refused("field ends with \">\" but has no \"<\" before the address");
    }

    if (address.empty()) {
        // RFC 5321 §4.1.1.2: the null reverse-path, for a sender only.
        return field == Field::From ? EnvelopeAddress{} : refused("field is empty");
    }
    // RFC 6531 §3.3: with SMTPUTF8, UTF-8 characters count as atext in the local part, and as
    // letters of a domain's labels (U-labels). The checks below see each such octet as a
    // letter; the address keeps its own.
    const bool international = std::any_of(address.begin(), address.end(), isNonAscii);
    std::string shape;
    if (international) {
        for (std::size_t i = 0; i < address.size();) {
            const utf8::Sequence sequence = utf8::firstSequence(address.substr(i));
            if (sequence.form != utf8::Form::WellFormed) {
                return refused("address is not well-formed UTF-8");
            }
            // As many letters as octets, so that the length limits count what goes out.
            if (isNonAscii(address[i])) {
                shape.append(sequence.length, 'x');
            } else {
                shape += address[i];
            }
            i += sequence.length;
        }
    }
    const std::string_view original = address;
    if (international) {
        address = shape;
    }
    const std::size_t at = address.front() == '"' ? quotedStringEnd(address, 0) : address.find('@');
    if (at == npos || at >= address.size() || address[at] != '@') {
        return refused("address has no \"@\" after its local part (RFC 5321 §4.1.2)");
    }
    const std::string_view localPart = address.substr(0, at);
    if (!localPart.starts_with('"') && !isDotString(localPart)) {
        return refused("address's local part is neither a dot-atom nor a quoted string "
                       "(RFC 5321 §4.1.2)");
    }
    const std::string_view domain = address.substr(at + 1);
    if (!isDomain(domain) && !isAddressLiteral(domain)) {
        return refused("address's domain is neither a domain name nor an address literal "
                       "(RFC 5321 §4.1.2)");
    }
    return {std::string(original), {}, international};
}

MailboxParts mailboxParts(std::string_view mailbox) {
    mailbox = trimmedBlanks(mailbox);
    const std::size_t open = addressOpen(mailbox);
    if (open >= mailbox.size()) {
        return {{}, mailbox};
    }
    return {trimmedBlanks(mailbox.substr(0, open)), mailbox.substr(open)};
}

std::string ehloDomain(std::string_view hostName, std::string_view localAddress) {
    if (isFullyQualified(hostName)) {
        return std::string(hostName);
    }
    if (localAddress.empty()) {
        return hostName.empty() ? "localhost" : std::string(hostName);
    }
    // A zone ("%eth0") has no place in an address literal (RFC 5321 §4.1.3).
    const std::string_view address = localAddress.substr(0, localAddress.find('%'));
    if (address.find(':') != std::string_view::npos) {
        return "[IPv6:" + std::string(address) + "]";
    }
    return "[" + std::string(address) + "]";
}

std::string bdatCommand(std::uint64_t size, bool last) {
    return command("BDAT ", std::to_string(size) + (last ? " LAST" : ""));
}

std::string chooseMechanism(const std::vector<std::string> &ours,
                            const std::vector<std::string> &offered, std::string_view wanted) {
    const auto isOffered = [&offered](std::string_view name) {
        return std::any_of(offered.begin(), offered.end(), [name](const std::string &one) {
            return equalsIgnoringCase(one, name);
        });
    };
    if (!wanted.empty()) {
        for (const std::string &name : ours) {
            if (equalsIgnoringCase(name, wanted) && isOffered(name)) {
                return name;
            }
        }
        return {};
    }
    // A bearer token is no password: the OAuth mechanisms go only to a user who names them.
    constexpr std::array<std::string_view, 2> onlyWhenNamed = {"OAUTHBEARER", "XOAUTH2"};
    for (const std::string &name : ours) {
        if (isOffered(name) &&
            std::find(onlyWhenNamed.begin(), onlyWhenNamed.end(), name) == onlyWhenNamed.end()) {
            return name;
        }
    }
    return {};
}

namespace {

std::vector<std::string> announcedAuthMechanisms(const Reply &ehloReply) {
    std::vector<std::string> mechanisms;
    for (std::size_t i = 1; i < ehloReply.lines.size(); ++i) {
        std::string_view line = ehloReply.lines[i];
        const std::size_t keywordEnd = line.find_first_of(" =");
        if (keywordEnd == std::string_view::npos ||
            !equalsIgnoringCase(line.substr(0, keywordEnd), "AUTH")) {
            continue;
        }
        line.remove_prefix(keywordEnd + 1);
        while (!line.empty()) {
            const std::size_t blank = line.find(' ');
            std::string name(line.substr(0, blank));
            for (char &c : name) {
                c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            }
            if (!name.empty() &&
                std::find(mechanisms.begin(), mechanisms.end(), name) == mechanisms.end()) {
                mechanisms.push_back(std::move(name));
            }
            line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
        }
    }
    return mechanisms;
}

std::uint64_t announcedSizeLimit(const Reply &ehloReply) {
    for (std::size_t i = 1; i < ehloReply.lines.size(); ++i) {
        const std::string_view line = ehloReply.lines[i];
        const std::size_t blank = line.find(' ');
        if (!equalsIgnoringCase(line.substr(0, blank), "SIZE") || blank == std::string_view::npos) {
            continue;
        }
        // RFC 1870 §4: "SIZE" SP 1*DIGIT, 0 meaning no fixed limit. A number too long for any
        // message is no limit either.
        const std::string_view digits = line.substr(blank + 1);
        std::uint64_t limit = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), limit);
        return error == std::errc{} && end == digits.data() + digits.size() ? limit : 0;
    }
    return 0;
}

} // namespace

ServerOffers offersOf(const Reply &ehloReply) {
    ServerOffers offers;
    offers.eightBitMime = announcesExtension(ehloReply, "8BITMIME");
    offers.sizeLimit = announcedSizeLimit(ehloReply);
    offers.chunking = announcesExtension(ehloReply, "CHUNKING");
    offers.pipelining = announcesExtension(ehloReply, "PIPELINING");
    offers.smtpUtf8 = announcesExtension(ehloReply, "SMTPUTF8");
    offers.startTls = announcesExtension(ehloReply, "STARTTLS");
    offers.authMechanisms = announcedAuthMechanisms(ehloReply);
    return offers;
}

} // namespace exchange
