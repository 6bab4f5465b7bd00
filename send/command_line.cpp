#include "command_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <string_view>

namespace cli {

namespace {

enum class Option { From, To, Subject, Server, Body, BodyFile, BodyCharset, Timeout, MaxSize };

struct OptionName {
    Option option;
    std::string_view name;
};

constexpr std::array<OptionName, 9> optionNames = {{
    {Option::From, "--from"},
    {Option::To, "--to"},
    {Option::Subject, "--subject"},
    {Option::Server, "--server"},
    {Option::Body, "--body"},
    {Option::BodyFile, "--body-file"},
    {Option::BodyCharset, "--body-charset"},
    {Option::Timeout, "--timeout"},
    {Option::MaxSize, "--max-size"},
}};

const OptionName *findOption(std::string_view name) {
    const auto found = std::find_if(optionNames.begin(), optionNames.end(),
                                    [name](const OptionName &entry) { return entry.name == name; });
    return found == optionNames.end() ? nullptr : &*found;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// RFC 2978 §2.3: a charset name is 1 to 40 of letters, digits and "!#$%&'+-^_`{}~"; nothing
// else, so that the Content-Type line carries nothing but the name.
bool isCharsetName(std::string_view name) {
    constexpr std::string_view others = "!#$%&'+-^_`{}~";
    return !name.empty() && name.size() <= 40 &&
           std::all_of(name.begin(), name.end(), [others](char c) {
               return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      others.find(c) != std::string_view::npos;
           });
}

bool namesCharset(std::string_view name, std::initializer_list<std::string_view> aliases) {
    return std::any_of(aliases.begin(), aliases.end(), [name](std::string_view alias) {
        return name.size() == alias.size() &&
               std::equal(name.begin(), name.end(), alias.begin(), [](char a, char b) {
                   const auto lower = [](char c) {
                       return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                   };
                   return lower(a) == lower(b);
               });
    });
}

constexpr long long maxTimeoutMs = 86400LL * 1000;

/// Seconds with up to three decimals, as milliseconds; nothing when the text is not that.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const bool wellFormed = !whole.empty() && whole.size() <= 5 &&
                            std::all_of(whole.begin(), whole.end(), isDigit) &&
                            (point == std::string_view::npos ||
                             (!fraction.empty() && fraction.size() <= 3 &&
                              std::all_of(fraction.begin(), fraction.end(), isDigit)));
    if (!wellFormed)
        return std::nullopt;
    long long ms = std::stoll(std::string(whole)) * 1000;
    long long scale = 100;
    for (char digit : fraction) {
        ms += (digit - '0') * scale;
        scale /= 10;
    }
    if (ms <= 0 || ms > maxTimeoutMs)
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

/// Octets, with K, M or G for binary multiples; nothing when the text is not that or the
/// number is too large to count.
std::optional<std::uint64_t> parseSize(std::string_view text) {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K':
        case 'k':
            unit = std::uint64_t{1} << 10;
            break;
        case 'M':
        case 'm':
            unit = std::uint64_t{1} << 20;
            break;
        case 'G':
        case 'g':
            unit = std::uint64_t{1} << 30;
            break;
        }
    }
    if (unit != 1)
        text.remove_suffix(1);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        number > std::numeric_limits<std::uint64_t>::max() / unit)
        return std::nullopt;
    return number * unit;
}

std::string setOption(Options &options, Option option, const std::string &value) {
    switch (option) {
    case Option::From:
        options.from = value;
        return {};
    case Option::To:
        options.to = value;
        return {};
    case Option::Subject:
        options.subject = value;
        return {};
    case Option::Server:
        options.server = value;
        return {};
    case Option::Body:
        options.body = value;
        return {};
    case Option::BodyFile:
        options.bodyFile = value;
        return {};
    case Option::BodyCharset:
        if (!isCharsetName(value))
            return "--body-charset takes a charset name (RFC 2978: letters, digits and "
                   "!#$%&'+-^_`{}~, at most 40), not \"" +
                   value + "\"";
        options.bodyCharset = value;
        return {};
    case Option::Timeout:
        options.timeout = parseSeconds(value);
        if (!options.timeout)
            return "--timeout takes a number of seconds from 0.001 to 86400, not \"" + value + "\"";
        return {};
    case Option::MaxSize:
        if (const auto size = parseSize(value)) {
            options.maxSize = *size;
            return {};
        }
        return "--max-size takes a number of octets, with K, M or G for KiB, MiB or GiB, not \"" +
               value + "\"";
    }
    return {};
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string> &arguments) {
    CommandLine result;
    std::vector<Option> seen;
    auto fail = [&result](std::string error) {
        result.error = std::move(error);
        return result;
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (argument == "--help") {
            result.request = Request::Help;
            return result;
        }
        if (argument == "--version") {
            result.request = Request::Version;
            return result;
        }
        if (argument.rfind("--", 0) != 0)
            return fail("unexpected argument \"" + argument + "\"");

        const auto equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const OptionName *entry = findOption(name);
        if (entry == nullptr)
            return fail("unknown option " + name);
        if (std::find(seen.begin(), seen.end(), entry->option) != seen.end())
            return fail(name + " is given more than once");
        seen.push_back(entry->option);

        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else {
            if (i + 1 == arguments.size())
                return fail(name + " needs a value");
            value = arguments[++i];
        }
        if (std::string error = setOption(result.options, entry->option, value); !error.empty())
            return fail(std::move(error));
    }

    auto given = [&seen](Option option) {
        return std::find(seen.begin(), seen.end(), option) != seen.end();
    };
    if (!given(Option::From))
        return fail("--from is required");
    if (!given(Option::To))
        return fail("--to is required");
    if (result.options.body && result.options.bodyFile)
        return fail("--body and --body-file cannot be used together");
    return result;
}

std::string bodyCharsetProblem(const Options &options, const exchange::BodyFacts &facts) {
    if (!options.bodyCharset) {
        return facts.notUtf8 ? "the body is not UTF-8: name the charset it is in with "
                               "--body-charset"
                             : std::string();
    }
    const std::string &charset = *options.bodyCharset;
    if (facts.notUtf8 && namesCharset(charset, {"UTF-8", "UTF8"}))
        return "the body is not UTF-8, the charset --body-charset names";
    if (facts.nonAscii && namesCharset(charset, {"US-ASCII", "ASCII"}))
        return "the body holds octets that are not ASCII, the charset --body-charset names";
    return {};
}

std::string usageText() {
    return "Usage: quillmast-send --from ADDRESS --to ADDRESS [--subject TEXT]\n"
           "                      [--server HOST[:PORT]] [--body TEXT | --body-file FILE]\n"
           "                      [--body-charset NAME] [--timeout SECONDS]\n"
           "                      [--max-size SIZE]\n"
           "\n"
           "Sends one plain-text message straight to an SMTP server and prints the dialogue\n"
           "as it happens. Without --body or --body-file the body is read from standard\n"
           "input. --server defaults to localhost, port 25 unless given; an IPv6 address\n"
           "goes in brackets: [::1]:2525. The connection must be made within 3 seconds.\n"
           "--timeout replaces every limit on the wait for a reply (by default 5 minutes, 2\n"
           "for DATA, 10 after the message text), not the 3 seconds of the connect. After a\n"
           "failure the connection is closed within a second.\n"
           "--from and --to take an address (a@b.example), or a name and the address in\n"
           "angle brackets (\"Alice Example <a@b.example>\"): MAIL and RCPT get the\n"
           "address, the header the whole text. Addresses are ASCII only. An empty --from\n"
           "is the null reverse-path (MAIL FROM: <>). A field that cannot be sent is\n"
           "refused before connecting.\n"
           "A body from standard input or from a pipe is copied to a temporary file as it\n"
           "is read, up to --max-size octets (K, M or G for KiB, MiB, GiB; default 1G);\n"
           "a larger one is refused before connecting. A body file is sent as it was when\n"
           "it was read before connecting. The body is labelled UTF-8 unless --body-charset\n"
           "names the charset it is in (ISO-8859-1, say); a body that is not UTF-8 needs\n"
           "it, and without it is refused before connecting.\n"
           "\n"
           "Exit status (sysexits.h): 0 sent; 64 usage error or bad server text; 65 a field\n"
           "that cannot be sent (an address that is not one, a control character), a body\n"
           "over --max-size, or one that is not in its charset; 66 body file not found or\n"
           "not allowed; 68 host not found; 69 refused by the server for good, or a body\n"
           "larger than it takes (SIZE); 74 body unreadable, or the body file changed while\n"
           "it was sent; 75 temporary failure, worth retrying; 76 the server broke the\n"
           "protocol.\n";
}

} // namespace cli
