#include "exchange/commands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <string>

namespace exchange {

namespace {

constexpr std::string_view lineEnd = "\r\n";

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

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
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

} // namespace

std::string ehloCommand(std::string_view domain) {
    return command("EHLO ", domain);
}
std::string heloCommand(std::string_view domain) {
    return command("HELO ", domain);
}

std::string mailCommand(std::string_view sender, bool body8BitMime) {
    std::string argument;
    argument.append("<").append(sender).append(">");
    if (body8BitMime) {
        argument.append(" BODY=8BITMIME");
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
    const char *name = "";
    switch (field) {
    case Field::From:
        name = "sender";
        break;
    case Field::To:
        name = "recipient";
        break;
    case Field::Subject:
        name = "subject";
        break;
    case Field::Data:
        name = "message";
        break;
    case Field::Server:
        name = "server";
        break;
    }
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return std::string("the ") + name + " field holds a CR, LF or NUL character";
    }
    // RFC 5321 §4.5.3.1.3: a path is at most 256 octets, its angle brackets included. A longer
    // address would also give a FROM or TO header line over RFC 5322's 998 octets.
    constexpr std::size_t maxAddressOctets = 254;
    if ((field == Field::From || field == Field::To) && text.size() > maxAddressOctets) {
        return std::string("the ") + name + " field is over " + std::to_string(maxAddressOctets) +
               " octets";
    }
    return {};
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

bool announces8BitMime(const Reply &ehloReply) {
    return announcesExtension(ehloReply, "8BITMIME");
}

bool announcesStartTls(const Reply &ehloReply) {
    return announcesExtension(ehloReply, "STARTTLS");
}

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

} // namespace exchange
