#include "command_line.h"

#include "exchange/message.h"
#include "exchange/proxy_text.h"
#include "exchange/url_text.h"
#include "exchange/utf8.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <string_view>

namespace cli {

namespace {

enum class Option {
    From,
    To,
    Cc,
    Bcc,
    Subject,
    ReplyTo,
    Header,
    Attach,
    AttachUu,
    Data,
    DryRun,
    Server,
    Body,
    BodyFile,
    BodyCharset,
    Timeout,
    MaxSize,
    Tls,
    TlsOptional,
    TlsOnConnect,
    TlsNoVerify,
    TlsCaPath,
    TlsCert,
    TlsKey,
    AuthUser,
    Auth,
    AuthPassword,
    AuthPasswordFile,
    AllowPlaintextLogin,
    Proxy,
    NoProxy,
    Quiet,
    SuppressData,
    NoPipelining,
    NoChunking,
    Help,
    Version,
};

struct OptionName {
    Option option;
    /// The long name without its dashes, then the short letter if there is one.
    QStringList names;
    /// Whether the option takes a value; a switch does not.
    bool takesValue = true;
    /// Whether it may be given more than once: each gives more of a list.
    bool repeats = false;
};

constexpr std::size_t optionCount = 37;

// The long names are swaks's where swaks has an option of the same meaning; the short
// letters follow the GNU and curl habits (-h help, -V version, -q quiet). --proxy is curl's:
// swaks's writes a PROXY protocol header instead.
const std::array<OptionName, optionCount> &optionNames() {
    static const std::array<OptionName, optionCount> names = {{
        {Option::From, {"from"}},
        {Option::To, {"to"}, true, true},
        {Option::Cc, {"cc"}, true, true},
        {Option::Bcc, {"bcc"}, true, true},
        {Option::Subject, {"subject"}},
        {Option::ReplyTo, {"reply-to"}},
        {Option::Header, {"header"}, true, true},
        {Option::Attach, {"attach"}, true, true},
        {Option::AttachUu, {"attach-uu"}, true, true},
        {Option::Data, {"data"}},
        {Option::DryRun, {"dry-run"}, false},
        {Option::Server, {"server"}},
        {Option::Body, {"body"}},
        {Option::BodyFile, {"body-file"}},
        {Option::BodyCharset, {"body-charset"}},
        {Option::Timeout, {"timeout"}},
        {Option::MaxSize, {"max-size"}},
        {Option::Tls, {"tls"}, false},
        {Option::TlsOptional, {"tls-optional"}, false},
        {Option::TlsOnConnect, {"tls-on-connect"}, false},
        {Option::TlsNoVerify, {"tls-no-verify"}, false},
        {Option::TlsCaPath, {"tls-ca-path"}},
        {Option::TlsCert, {"tls-cert"}},
        {Option::TlsKey, {"tls-key"}},
        {Option::AuthUser, {"auth-user"}},
        {Option::Auth, {"auth"}},
        {Option::AuthPassword, {"auth-password"}},
        {Option::AuthPasswordFile, {"auth-password-file"}},
        {Option::AllowPlaintextLogin, {"allow-plaintext-login"}, false},
        {Option::Proxy, {"proxy"}},
        {Option::NoProxy, {"no-proxy"}, false},
        {Option::Quiet, {"quiet", "q"}, false},
        {Option::SuppressData, {"suppress-data"}, false},
        {Option::NoPipelining, {"no-pipelining"}, false},
        {Option::NoChunking, {"no-chunking"}, false},
        {Option::Help, {"help", "h"}, false},
        {Option::Version, {"version", "V"}, false},
    }};
    return names;
}

std::string dashed(const QString &name) {
    return (name.size() == 1 ? "-" : "--") + name.toStdString();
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

// UTF-16, UTF-32 and UCS-2 and -4, in any byte order: two or four octets a character, so
// that a line end is no CR LF, and an octet 0x0A may stand inside a character.
bool isWideCharset(std::string_view name) {
    for (const std::string_view wide :
         {"UTF-16", "UTF16", "UTF-32", "UTF32", "UCS-2", "UCS2", "UCS-4", "UCS4", "ISO-10646-UCS-",
          "csUnicode", "csUCS4", "csUTF16", "csUTF32", "UNICODE-1-1"}) {
        if (exchange::startsWithIgnoringCase(name, wide)) {
            return true;
        }
    }
    return false;
}

bool namesCharset(std::string_view name, std::initializer_list<std::string_view> aliases) {
    return std::any_of(aliases.begin(), aliases.end(), [name](std::string_view alias) {
        return exchange::equalsIgnoringCase(name, alias);
    });
}

constexpr long long maxTimeoutMs = 86400LL * 1000;

/// A time as swaks's --timeout takes it, in milliseconds: seconds, or a number with s, m or h
/// after it; the number with up to three decimals. Nothing when the text is not that.
std::optional<std::chrono::milliseconds> parseTime(std::string_view text) {
    long long secondsPerUnit = 1;
    if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
        secondsPerUnit = text.back() == 'h' ? 3600 : text.back() == 'm' ? 60 : 1;
        text.remove_suffix(1);
    }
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
    // Thousandths of the unit, which are milliseconds when the unit is the second.
    long long thousandths = std::stoll(std::string(whole)) * 1000;
    long long scale = 100;
    for (char digit : fraction) {
        thousandths += (digit - '0') * scale;
        scale /= 10;
    }
    return std::chrono::milliseconds(thousandths * secondsPerUnit);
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

/// "Name: value" as --header takes it: the name up to the first ":", the value after it without
/// the blanks that lead it (RFC 5322 §2.2).
std::string addHeader(Options &options, const std::string &text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return "--header takes \"Name: value\", not \"" + text + "\"";
    }
    exchange::HeaderField header{text.substr(0, colon), text.substr(colon + 1)};
    header.value.erase(0, header.value.find_first_not_of(" \t"));
    if (std::string problem = exchange::headerNameProblem(header.name); !problem.empty()) {
        return "--header: " + problem;
    }
    options.headers.push_back(std::move(header));
    return {};
}

/// `value` is the option's value, a list option's values joined with ", "; `each` its values
/// one by one.
std::string setOption(Options &options, Option option, const std::string &value,
                      const std::vector<std::string> &each) {
    switch (option) {
    case Option::From:
        options.from = value;
        return {};
    case Option::To:
        options.to = value;
        return {};
    case Option::Cc:
        options.cc = value;
        return {};
    case Option::Bcc:
        options.bcc = value;
        return {};
    case Option::Subject:
        options.subject = value;
        return {};
    case Option::ReplyTo:
        options.replyTo = value;
        return {};
    case Option::Header:
        for (const std::string &one : each) {
            if (std::string error = addHeader(options, one); !error.empty())
                return error;
        }
        return {};
    case Option::Attach:
        options.attach = each;
        return {};
    case Option::AttachUu:
        options.attachUu = each;
        return {};
    case Option::Data:
        options.data = value;
        return value.empty() ? "--data needs a file, or \"-\" for standard input" : std::string();
    case Option::DryRun:
        options.dryRun = true;
        return {};
    case Option::Server:
        options.server = value;
        return {};
    case Option::Body:
        // swaks's forms: "-" leaves the body to standard input, "@FILE" names a body file.
        if (value == "-")
            return {};
        if (value.starts_with('@')) {
            if (value.size() == 1)
                return "--body @FILE needs a file name after \"@\"";
            return setOption(options, Option::BodyFile, value.substr(1), each);
        }
        options.body = value;
        return {};
    case Option::BodyFile:
        // "-" is standard input, as for --data.
        if (value != "-")
            options.bodyFile = value;
        return {};
    case Option::BodyCharset:
        if (!isCharsetName(value))
            return "--body-charset takes a charset name (RFC 2978: letters, digits and "
                   "!#$%&'+-^_`{}~, at most 40), not \"" +
                   value + "\"";
        if (isWideCharset(value))
            return "--body-charset " + value +
                   " names a charset of two or four octets a character, whose line ends are "
                   "not the octets CR LF that a text part needs (RFC 2046 §4.1.1)";
        options.bodyCharset = value;
        return {};
    case Option::Timeout:
        options.timeout = parseTime(value);
        // Every wait for a reply has a limit here: the exchange's timers know no "never".
        if (options.timeout && options.timeout->count() == 0)
            return "--timeout 0, which swaks takes for no limit, is not offered: every wait for "
                   "a reply has one, at most " +
                   std::to_string(maxTimeoutMs / 1000) + " seconds";
        if (!options.timeout || options.timeout->count() > maxTimeoutMs)
            return "--timeout takes seconds from 0.001 to " + std::to_string(maxTimeoutMs / 1000) +
                   ", or a number with s, m or h (30s, 5m, 1h), not \"" + value + "\"";
        return {};
    case Option::MaxSize:
        if (const auto size = parseSize(value)) {
            options.maxSize = *size;
            return {};
        }
        return "--max-size takes a number of octets, with K, M or G for KiB, MiB or GiB, not \"" +
               value + "\"";
    case Option::Tls:
        options.tls = exchange::TlsMode::Required;
        return {};
    case Option::TlsOptional:
        options.tls = exchange::TlsMode::Optional;
        return {};
    case Option::TlsOnConnect:
        options.tls = exchange::TlsMode::OnConnect;
        return {};
    case Option::TlsNoVerify:
        options.tlsNoVerify = true;
        return {};
    case Option::TlsCaPath:
        options.tlsCaPath = value;
        return {};
    case Option::TlsCert:
        options.tlsCert = value;
        return {};
    case Option::TlsKey:
        options.tlsKey = value;
        return {};
    case Option::AuthUser:
        options.authUser = value;
        return value.empty() ? "--auth-user needs a user name" : std::string();
    case Option::Auth:
        options.auth = value;
        if (value.empty())
            return "--auth needs a mechanism name";
        // swaks tries each of a list in turn until one logs in; here a refused login ends the
        // exchange, so a list would mean less than it says.
        if (value.find(',') != std::string::npos)
            return "--auth takes one mechanism, not a list (\"" + value +
                   "\"): this program does not try one after another as swaks does";
        return {};
    case Option::AuthPassword:
        options.authPassword = value;
        return {};
    case Option::AuthPasswordFile:
        options.authPasswordFile = value;
        return {};
    case Option::AllowPlaintextLogin:
        options.allowPlaintextLogin = true;
        return {};
    case Option::Proxy:
        options.proxy = value;
        // The problem never quotes the URL, which may hold a password.
        return exchange::parseProxyText(value, "--proxy").problem;
    case Option::NoProxy:
        options.noProxy = true;
        return {};
    case Option::Quiet:
        options.quiet = true;
        return {};
    case Option::SuppressData:
        options.suppressData = true;
        return {};
    case Option::NoPipelining:
        options.noPipelining = true;
        return {};
    case Option::NoChunking:
        options.noChunking = true;
        return {};
    case Option::Help:
    case Option::Version:
        return {};
    }
    return {};
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string> &arguments) {
    CommandLine result;
    auto fail = [&result](std::string error) {
        result.error = std::move(error);
        return result;
    };

    // Qt reads the arguments as UTF-8 and would put U+FFFD in place of any other octets,
    // silently changing an address or a body.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view rest = arguments[i];
        while (!rest.empty()) {
            const exchange::utf8::Sequence sequence = exchange::utf8::firstSequence(rest);
            if (sequence.form != exchange::utf8::Form::WellFormed)
                return fail("argument " + std::to_string(i + 1) +
                            " is not UTF-8 (a body in another charset goes in --body-file)");
            rest.remove_prefix(sequence.length);
        }
    }

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    for (const OptionName &entry : optionNames()) {
        QCommandLineOption option(entry.names);
        if (entry.takesValue)
            option.setValueName(QStringLiteral("VALUE"));
        parser.addOption(option);
    }
    QStringList line{QStringLiteral("quillmast-send")};
    for (const std::string &argument : arguments)
        line << QString::fromStdString(argument);
    if (!parser.parse(line)) {
        if (!parser.unknownOptionNames().isEmpty())
            return fail("unknown option " + dashed(parser.unknownOptionNames().front()));
        // Qt's own text: "Missing value after '--subject'."
        std::string error = parser.errorText().toStdString();
        if (!error.empty() && error.back() == '.')
            error.pop_back();
        if (!error.empty() && error.front() >= 'A' && error.front() <= 'Z')
            error.front() = static_cast<char>(error.front() - 'A' + 'a');
        return fail(error);
    }
    const auto given = [&parser](Option option) {
        return parser.isSet(optionNames()[static_cast<std::size_t>(option)].names.front());
    };
    if (given(Option::Help)) {
        result.request = Request::Help;
        return result;
    }
    if (given(Option::Version)) {
        result.request = Request::Version;
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail("unexpected argument \"" + parser.positionalArguments().front().toStdString() +
                    "\"");
    const QStringList found = parser.optionNames();
    for (const OptionName &entry : optionNames()) {
        const QString &name = entry.names.front();
        if (!parser.isSet(name))
            continue;
        // Each names one thing; a second one would silently win over the first.
        const auto times = std::count_if(found.begin(), found.end(), [&entry](const QString &one) {
            return entry.names.contains(one);
        });
        if (times > 1 && !entry.repeats)
            return fail(dashed(name) + " is given more than once");
        std::string value;
        std::vector<std::string> each;
        if (entry.repeats) {
            for (const QString &one : parser.values(name)) {
                value += (value.empty() ? "" : ", ") + one.toStdString();
                each.push_back(one.toStdString());
            }
        } else if (entry.takesValue) {
            value = parser.value(name).toStdString();
        }
        if (std::string error = setOption(result.options, entry.option, value, each);
            !error.empty())
            return fail(std::move(error));
    }

    if (!given(Option::From))
        return fail("--from is required");
    if (!given(Option::To))
        return fail("--to is required");
    if (given(Option::Body) && given(Option::BodyFile))
        return fail("--body and --body-file cannot be used together");
    if (result.options.data) {
        // A message made elsewhere goes as it is: nothing may add to it or change it.
        for (const Option other :
             {Option::Body, Option::BodyFile, Option::Subject, Option::Cc, Option::ReplyTo,
              Option::Header, Option::Attach, Option::AttachUu}) {
            if (given(other))
                return fail("--data sends a message as it is: it cannot be used with " +
                            dashed(optionNames()[static_cast<std::size_t>(other)].names.front()));
        }
    }
    if (int(given(Option::Tls)) + int(given(Option::TlsOptional)) +
            int(given(Option::TlsOnConnect)) >
        1)
        return fail("only one of --tls, --tls-optional and --tls-on-connect can be given");
    if (given(Option::TlsCert) != given(Option::TlsKey))
        return fail("--tls-cert and --tls-key go together");
    if (result.options.proxy && result.options.noProxy)
        return fail("--proxy and --no-proxy cannot be used together");
    if (result.options.authPassword && result.options.authPasswordFile)
        return fail("--auth-password and --auth-password-file cannot be used together");
    // Whoever logs in is named here or in the server text.
    const exchange::ServerAddress server = exchange::parseServerText(result.options.server);
    const bool someoneLogsIn = !result.options.authUser.empty() || !server.user.empty();
    if (!someoneLogsIn && (given(Option::Auth) || given(Option::AuthPassword) ||
                           given(Option::AuthPasswordFile) || given(Option::AllowPlaintextLogin)))
        return fail("a login needs a user: --auth-user USER, or USER@ in the server text");
    return result;
}

std::string bodyCharsetProblem(const Options &options, const exchange::BodyFacts &facts) {
    if (!options.bodyCharset) {
        return facts.notUtf8 ? "the body is not UTF-8: name the charset it is in with "
                               "--body-charset"
                             : std::string();
    }
    const std::string &charset = *options.bodyCharset;
    const bool utf8 = namesCharset(charset, {"UTF-8", "UTF8"});
    if (facts.notUtf8 && utf8)
        return "the body is not UTF-8, the charset --body-charset names";
    // A command line's text is UTF-8 (one that is not is refused), and nothing converts it.
    if (options.body && facts.nonAscii && !utf8)
        return "the text of --body is UTF-8, not " + charset +
               ", the charset --body-charset names: give a body in " + charset + " in a file";
    if (facts.nonAscii && namesCharset(charset, {"US-ASCII", "ASCII"}))
        return "the body holds octets that are not ASCII, the charset --body-charset names";
    return {};
}

std::string mechanismProblem(const Options &options, const std::vector<std::string> &mechanisms) {
    if (options.auth.empty() ||
        std::any_of(mechanisms.begin(), mechanisms.end(), [&options](const std::string &name) {
            return exchange::equalsIgnoringCase(name, options.auth);
        }))
        return {};
    std::string known;
    for (std::size_t i = 0; i < mechanisms.size(); ++i)
        known += (i == 0 ? "" : i + 1 == mechanisms.size() ? " or " : ", ") + mechanisms[i];
    return "--auth names \"" + options.auth + "\", a mechanism this program cannot log in with" +
           (known.empty() ? std::string() : "; it can with " + known);
}

std::string usageText() {
    return "Usage: quillmast-send --from ADDRESS --to LIST [--cc LIST] [--bcc LIST]\n"
           "                      [--subject TEXT] [--reply-to LIST] [--header \"NAME: "
           "VALUE\"]...\n"
           "                      [--server SERVER] [--body TEXT | --body-file FILE]\n"
           "                      [--body-charset NAME]\n"
           "                      [--attach FILE]... [--attach-uu FILE]...\n"
           "                      [--data FILE | --data -] [--dry-run]\n"
           "                      [--timeout TIME] [--max-size SIZE]\n"
           "                      [--tls | --tls-optional | --tls-on-connect] [--tls-no-verify]\n"
           "                      [--tls-ca-path FILE] [--tls-cert FILE --tls-key FILE]\n"
           "                      [--auth-user USER] [--auth TYPE] [--allow-plaintext-login]\n"
           "                      [--auth-password-file FILE | --auth-password PASSWORD]\n"
           "                      [--proxy URL | --no-proxy]\n"
           "                      [-q | --quiet] [--suppress-data]\n"
           "                      [--no-pipelining] [--no-chunking]\n"
           "       quillmast-send -h | --help | -V | --version\n"
           "\n"
           "Sends one message straight to an SMTP server and prints the dialogue\n"
           "as it happens. Without --body or --body-file, or with \"-\" for either, the body\n"
           "is read from standard input; --body @FILE reads it from FILE, as --body-file\n"
           "FILE does, so a body that is \"-\" or starts with \"@\" goes in a file or on\n"
           "standard input. The connection must be made within 3 seconds. --timeout replaces\n"
           "every limit on the wait for a reply (by default 5 minutes, 2 for DATA, 10 after\n"
           "the message text), not the 3 seconds of the connect: TIME is seconds (30, 0.25)\n"
           "or a number with s, m or h (30s, 5m, 1h), at most 24 hours; 0, which swaks\n"
           "takes for no limit, is refused. After a failure the connection is closed\n"
           "within a second.\n"
           "--from and --to take an address (a@b.example), or a name and the address in\n"
           "angle brackets (\"Alice Example <a@b.example>\"): MAIL and RCPT get the\n"
           "address, the header the whole text (a name in UTF-8 in RFC 2047 encoded-words).\n"
           "An address in UTF-8 needs a server that offers SMTPUTF8 (RFC 6531). An empty\n"
           "--from is the null reverse-path (MAIL FROM: <>). --to, --cc and --bcc take a\n"
           "list of such addresses separated by commas or semicolons, and may be repeated:\n"
           "one RCPT each, To then Cc then Bcc; the TO and CC headers carry their lists,\n"
           "separated by commas and folded between addresses, and no header names a Bcc\n"
           "recipient. A recipient the server refuses is left out and the others still\n"
           "get the message: the last line names who did not.\n"
           "A body from standard input or from a pipe is copied to a temporary file as it\n"
           "is read, up to --max-size octets (K, M or G for KiB, MiB, GiB; default 1G);\n"
           "a larger one is refused before connecting. A body file is sent as it was when\n"
           "it was read before connecting. The body is labelled UTF-8 unless --body-charset\n"
           "names the charset it is in (ISO-8859-1, say); a body that is not UTF-8 needs\n"
           "it, and without it is refused before connecting. --body's text is UTF-8, as\n"
           "every argument; UTF-16 and UTF-32, whose line ends are not CR LF, are refused.\n"
           "\n"
           "--attach FILE (may repeat) sends the file as an attachment: the message becomes\n"
           "multipart/mixed, the body its first part, each file a part of its own in base64\n"
           "with its content type and name. --attach-uu FILE (may repeat) puts the file\n"
           "UU-encoded (\"begin 664 NAME\" ... \"end\") in the body, after its text. Files are\n"
           "read as the message goes out; one that cannot be opened or read is refused\n"
           "before connecting, one that is cut short while it goes out ends the exchange.\n"
           "--header \"NAME: VALUE\" (may repeat) adds a header, or replaces the one of that\n"
           "name that the program writes (FROM, TO, CC, SUBJECT, Date, Message-ID, X-Mailer,\n"
           "Reply-To; names match in any case); MIME-Version, Content-Type and\n"
           "Content-Transfer-Encoding are the program's own. A value that is not ASCII goes\n"
           "in RFC 2047 encoded-words; in From, Sender, Reply-To, To, Cc and Bcc only its\n"
           "display names do, and it must be a list of mailboxes with ASCII addresses.\n"
           "--reply-to LIST writes a Reply-To header.\n"
           "--data FILE, or --data - for standard input, sends a message made elsewhere as it\n"
           "is: its line ends made CR LF, a Date and a Message-ID put before it when it has\n"
           "none; --from and --to (and --bcc) give the envelope only. It cannot be used with\n"
           "--body, --body-file, --subject, --cc, --reply-to, --header or the attachments.\n"
           "--dry-run connects to nobody: it prints the MAIL and RCPT commands, an empty\n"
           "line, and the message text as a server that offers 8BITMIME and SMTPUTF8 would\n"
           "receive it (before dot-stuffing, without the end-of-data line), all with CR LF\n"
           "line ends. It refuses first what a real run refuses before connecting (a server\n"
           "text, TLS files, a proxy or an --auth mechanism that cannot be used), with the\n"
           "same status and reason; it asks for no password.\n"
           "\n"
           "The transcript goes to standard output; -q leaves it out, and --suppress-data\n"
           "shows the message text as one line with its length. Where the server offers\n"
           "PIPELINING (RFC 2920), MAIL, every RCPT and DATA go without waiting for each\n"
           "other's replies, and QUIT with the end of the message text; --no-pipelining\n"
           "sends one command at a time. Where it offers CHUNKING (RFC 3030), the text goes\n"
           "in BDAT chunks, with PIPELINING in the same group, QUIT after the last;\n"
           "--no-chunking keeps DATA.\n"
           "The line that says why a run failed, and every usage or input error, go to\n"
           "standard error. Every field is checked before connecting.\n"
           "\n"
           "SERVER (default localhost):\n"
           "  HOST[:PORT]                        plain SMTP, port 25 unless given; an IPv6\n"
           "                                     address alone, or in brackets: [::1]:2525\n"
           "  smtp://HOST[:PORT]                 the same\n"
           "  submission://[USER@]HOST[:PORT]    STARTTLS required, port 587 by default\n"
           "  submissions://[USER@]HOST[:PORT]   TLS from the first octet, port 465\n"
           "USER (percent-encoded) logs in as that user; a password is never written there.\n"
           "\n"
           "TLS:\n"
           "  --tls              STARTTLS required: no message goes in the clear\n"
           "  --tls-optional     STARTTLS when the server offers it\n"
           "  --tls-on-connect   TLS from the first octet\n"
           "  --tls-ca-path FILE trust the certificates of this PEM file instead of the\n"
           "                     system's (SSL_CERT_FILE adds to the system's)\n"
           "  --tls-no-verify    accept any certificate (the log says so)\n"
           "  --tls-cert FILE, --tls-key FILE  a client certificate and its key (PEM)\n"
           "The server's certificate is checked against the host name or address of SERVER.\n"
           "\n"
           "Logins (after TLS): SCRAM-SHA-256, CRAM-MD5, PLAIN or LOGIN, the strongest the\n"
           "server offers; OAUTHBEARER and XOAUTH2 only when named by --auth, with the\n"
           "bearer token as the password. --auth names one mechanism: one this program\n"
           "cannot log in with, or a list, is a usage error before connecting.\n"
           "The password comes from --auth-password-file (its first line) or --auth-password\n"
           "(other users can see it in the process list), which cannot both be given; else\n"
           "from the environment variable QUILLMAST_PASSWORD; else from a prompt on the\n"
           "terminal. It never goes over a connection without TLS unless\n"
           "--allow-plaintext-login allows it, and never reaches the output.\n"
           "The dialogue shows each control character, and a CR that ends no line, as \"?\".\n"
           "\n"
           "Proxy:\n"
           "  --proxy URL   connect through a proxy, as curl's --proxy does:\n"
           "                socks5://[USER[:PASSWORD]@]HOST[:PORT]  SOCKS5, SERVER's name\n"
           "                                                        resolved here\n"
           "                socks5h://...  SOCKS5, the name resolved by the proxy\n"
           "                http://...     an HTTP proxy's CONNECT (also without a scheme)\n"
           "                Port 1080 unless given; the login percent-encoded (other users\n"
           "                can see it in the process list, but not the environment's).\n"
           "  --no-proxy    connect straight to the server, whatever the environment says\n"
           "Without either, the environment's all_proxy, or else ALL_PROXY, is the proxy.\n"
           "Unless --no-proxy, a server that the environment's no_proxy, or else NO_PROXY,\n"
           "names goes straight, even with --proxy, as with curl: host names and domains\n"
           "(example.org also names mx.example.org), addresses and ranges (10.0.0.0/8,\n"
           "fe80::/10), separated by commas; \"*\" alone names every server.\n"
           "An HTTP proxy gets the login with the first CONNECT, in Basic, as curl sends it.\n"
           "TLS runs through the proxy with the server, whose certificate is checked against\n"
           "SERVER's name. A proxy that fails ends the run: there is no connection without\n"
           "it. The log names the proxy (\"via HOST:PORT\"), never its login.\n"
           "\n"
           "Exit status (sysexits.h): 0 sent; 1 no reply after the whole message went out\n"
           "(the wait ran out, or the connection closed or failed): the server may have\n"
           "taken it, so a retry could deliver it twice; 64 usage error\n"
           "(a --header that is not NAME: VALUE, or an --auth mechanism this program cannot\n"
           "log in with, among them), or a server text or proxy URL that cannot be used; 65\n"
           "a field that cannot be sent (an address that is not one, a control character, a\n"
           "header value with a CR, LF or NUL, a file name no message may carry), a body\n"
           "over --max-size, a body not in its charset, or a --data message with a NUL or a\n"
           "line over 998 octets; 66 the body, --data, attached or password file missing,\n"
           "not allowed or unreadable (a directory, say); 67 sent, but the server refused\n"
           "some recipients; 68 host not found; 69 refused by the server for good, a message\n"
           "larger than it takes (SIZE), TLS required and not offered, an address that needs\n"
           "SMTPUTF8 or an 8-bit --data message where the server does not offer it; 70 the\n"
           "login library could not start; 71 descriptors 0, 1 and 2 closed and not to be\n"
           "opened on /dev/null; 74 standard input unreadable, a stream's copy not written,\n"
           "the body or an attached file unreadable or changed while it was sent, or the\n"
           "transcript or the help not written; 75 temporary failure, worth retrying; 76 the\n"
           "server broke the protocol, or TLS failed (a certificate not trusted); 77 no\n"
           "login: no password, none safe, or refused, by the server or the proxy; 78 the\n"
           "TLS files or the environment's proxy cannot be used.\n";
}

} // namespace cli
