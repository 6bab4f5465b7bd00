#include "send/command_line.h"
#include "send/exit_status.h"

#include <gtest/gtest.h>

#include <sysexits.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using cli::Request;
using std::chrono::milliseconds;

struct Expected {
    std::string from = "a@example.com";
    std::string to = "b@example.org";
    std::string subject;
    std::string server = "localhost";
    std::optional<std::string> body;
    std::optional<std::string> bodyFile;
    std::optional<std::string> bodyCharset;
    std::optional<milliseconds> timeout;
    std::uint64_t maxSize = std::uint64_t{1} << 30;
    std::optional<std::string> proxy;
    bool noProxy = false;
    std::string replyTo;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> attach;
    std::vector<std::string> attachUu;
    std::optional<std::string> data;
    bool dryRun = false;
};

struct Case {
    const char *name;
    std::vector<std::string> arguments;
    Request request = Request::Send;
    std::string error; ///< A part of the error text; empty when the line is fine.
    Expected options = {};
};

std::vector<std::string> minimal(std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"--from", "a@example.com", "--to", "b@example.org"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

Expected with(void (*change)(Expected &)) {
    Expected expected;
    change(expected);
    return expected;
}

const std::vector<Case> cases = {
    {"defaults", minimal(), Request::Send, "", {}},
    {"every option",
     {"--server", "mx.example.net:2525", "--subject", "Hi", "--to", "b@example.org", "--body",
      "Hello", "--from", "a@example.com", "--timeout", "30"},
     Request::Send,
     "",
     with([](Expected &e) {
         e.server = "mx.example.net:2525";
         e.subject = "Hi";
         e.body = "Hello";
         e.timeout = milliseconds(30000);
     })},
    {"values after =",
     {"--from=a@example.com", "--to=b@example.org", "--subject=x=y", "--body-file=/tmp/b"},
     Request::Send,
     "",
     with([](Expected &e) {
         e.subject = "x=y";
         e.bodyFile = "/tmp/b";
     })},
    {"empty values kept",
     {"--from", "", "--to", "", "--subject=", "--body", ""},
     Request::Send,
     "",
     with([](Expected &e) {
         e.from = "";
         e.to = "";
         e.body = "";
     })},
    {"value that looks like an option", minimal({"--body", "--to"}), Request::Send, "",
     with([](Expected &e) { e.body = "--to"; })},
    {"control characters passed on", minimal({"--subject", "a\rb"}), Request::Send, "",
     with([](Expected &e) { e.subject = "a\rb"; })},
    {"IPv6 server", minimal({"--server", "[::1]:2525"}), Request::Send, "",
     with([](Expected &e) { e.server = "[::1]:2525"; })},
    {"fractional timeout", minimal({"--timeout", "0.25"}), Request::Send, "",
     with([](Expected &e) { e.timeout = milliseconds(250); })},
    {"longest timeout", minimal({"--timeout=86400"}), Request::Send, "",
     with([](Expected &e) { e.timeout = milliseconds(86400000); })},
    {"help", {"--help"}, Request::Help, "", {}},
    {"error before help", {"--bogus", "--help"}, Request::Send, "unknown option --bogus", {}},
    {"help after options", minimal({"--help"}), Request::Help, "", {}},
    {"version", {"--version"}, Request::Version, "", {}},
    {"nothing", {}, Request::Send, "--from is required", {}},
    {"no recipient", {"--from", "a@example.com"}, Request::Send, "--to is required", {}},
    {"no sender", {"--to", "b@example.org"}, Request::Send, "--from is required", {}},
    {"missing value", minimal({"--subject"}), Request::Send, "missing value after '--subject'", {}},
    {"value given to a switch",
     minimal({"--tls=yes"}),
     Request::Send,
     "unexpected value after '--tls'",
     {}},
    {"unknown option",
     minimal({"--reply-to-all", "c@example.org"}),
     Request::Send,
     "unknown option --reply-to-all",
     {}},
    {"not UTF-8", minimal({"--subject", "caf\xE9"}), Request::Send, "argument 6 is not UTF-8", {}},
    {"unknown short option", minimal({"-f", "x"}), Request::Send, "unknown option -f", {}},
    {"short help", {"-h"}, Request::Help, "", {}},
    {"short version", {"-V"}, Request::Version, "", {}},
    {"switches given twice, long and short",
     minimal({"-q", "--quiet"}),
     Request::Send,
     "--quiet is given more than once",
     {}},
    {"end of options",
     minimal({"--", "--subject"}),
     Request::Send,
     "unexpected argument \"--subject\"",
     {}},
    {"stray argument", minimal({"b@example.org"}), Request::Send, "unexpected argument", {}},
    {"given twice",
     minimal({"--from", "c@example.org"}),
     Request::Send,
     "--from is given more than once",
     {}},
    {"lists that repeat", minimal({"--to", "c@example.org; d@example.org", "--to=e@example.org"}),
     Request::Send, "", with([](Expected &e) {
         e.to = "b@example.org, c@example.org; d@example.org, e@example.org";
     })},
    {"body and body file",
     minimal({"--body", "x", "--body-file", "y"}),
     Request::Send,
     "cannot be used together",
     {}},
    // swaks's forms of --body: "-" is standard input, "@FILE" a body file.
    {"body from standard input", minimal({"--body", "-"}), Request::Send, "", {}},
    {"body file standard input", minimal({"--body-file=-"}), Request::Send, "", {}},
    {"body from a file", minimal({"--body", "@/tmp/b"}), Request::Send, "",
     with([](Expected &e) { e.bodyFile = "/tmp/b"; })},
    {"body from the file of standard input", minimal({"--body", "@-"}), Request::Send, "", {}},
    {"body that only starts with a dash", minimal({"--body", "-x"}), Request::Send, "",
     with([](Expected &e) { e.body = "-x"; })},
    {"body from a file without its name",
     minimal({"--body", "@"}),
     Request::Send,
     "--body @FILE needs a file name after \"@\"",
     {}},
    {"body from a file and a body file",
     minimal({"--body", "@a", "--body-file", "b"}),
     Request::Send,
     "cannot be used together",
     {}},
    {"body from standard input and a body file",
     minimal({"--body", "-", "--body-file", "b"}),
     Request::Send,
     "cannot be used together",
     {}},
    // swaks's no limit: the exchange has none.
    {"zero timeout",
     minimal({"--timeout", "0"}),
     Request::Send,
     "--timeout 0, which swaks takes for no limit, is not offered",
     {}},
    {"zero timeout with a unit",
     minimal({"--timeout", "0.000m"}),
     Request::Send,
     "--timeout 0, which swaks takes for no limit, is not offered",
     {}},
    {"negative timeout", minimal({"--timeout", "-1"}), Request::Send, "--timeout takes", {}},
    {"timeout in seconds with their unit", minimal({"--timeout", "5s"}), Request::Send, "",
     with([](Expected &e) { e.timeout = milliseconds(5000); })},
    {"timeout in minutes", minimal({"--timeout", "3m"}), Request::Send, "",
     with([](Expected &e) { e.timeout = milliseconds(180000); })},
    {"timeout in hours", minimal({"--timeout=1h"}), Request::Send, "",
     with([](Expected &e) { e.timeout = milliseconds(3600000); })},
    {"timeout of a fraction of a minute", minimal({"--timeout", "0.001m"}), Request::Send, "",
     with([](Expected &e) { e.timeout = milliseconds(60); })},
    {"longest timeout in hours", minimal({"--timeout", "24h"}), Request::Send, "",
     with([](Expected &e) { e.timeout = milliseconds(86400000); })},
    {"timeout too long", minimal({"--timeout", "86401"}), Request::Send, "--timeout takes", {}},
    {"timeout too long in hours",
     minimal({"--timeout", "25h"}),
     Request::Send,
     "--timeout takes",
     {}},
    {"timeout unit alone", minimal({"--timeout", "m"}), Request::Send, "--timeout takes", {}},
    {"timeout unit in capitals",
     minimal({"--timeout", "5M"}),
     Request::Send,
     "--timeout takes",
     {}},
    {"timeout of two units", minimal({"--timeout", "5ms"}), Request::Send, "--timeout takes", {}},
    {"timeout unit before the number",
     minimal({"--timeout", "s5"}),
     Request::Send,
     "--timeout takes",
     {}},
    {"timeout too precise", minimal({"--timeout", "0.0001"}), Request::Send, "--timeout takes", {}},
    {"timeout bare point", minimal({"--timeout", "1."}), Request::Send, "--timeout takes", {}},
    {"timeout empty", minimal({"--timeout="}), Request::Send, "--timeout takes", {}},
    {"size in octets", minimal({"--max-size", "1000"}), Request::Send, "",
     with([](Expected &e) { e.maxSize = 1000; })},
    {"size in KiB", minimal({"--max-size", "1K"}), Request::Send, "",
     with([](Expected &e) { e.maxSize = 1024; })},
    {"size in MiB", minimal({"--max-size=3m"}), Request::Send, "",
     with([](Expected &e) { e.maxSize = 3 * 1024 * 1024; })},
    {"size in GiB", minimal({"--max-size", "2G"}), Request::Send, "",
     with([](Expected &e) { e.maxSize = std::uint64_t{2} << 30; })},
    {"size zero: only an empty body", minimal({"--max-size", "0"}), Request::Send, "",
     with([](Expected &e) { e.maxSize = 0; })},
    {"largest size with its unit", minimal({"--max-size", "17179869183G"}), Request::Send, "",
     with([](Expected &e) { e.maxSize = std::uint64_t{17179869183} << 30; })},
    {"size empty", minimal({"--max-size="}), Request::Send, "--max-size takes", {}},
    {"size unit alone", minimal({"--max-size", "K"}), Request::Send, "--max-size takes", {}},
    {"size with a fraction",
     minimal({"--max-size", "1.5M"}),
     Request::Send,
     "--max-size takes",
     {}},
    {"negative size", minimal({"--max-size", "-1"}), Request::Send, "--max-size takes", {}},
    {"size in TiB", minimal({"--max-size", "1T"}), Request::Send, "--max-size takes", {}},
    {"size with a long unit",
     minimal({"--max-size", "1KB"}),
     Request::Send,
     "--max-size takes",
     {}},
    {"size in hexadecimal", minimal({"--max-size", "0x10"}), Request::Send, "--max-size takes", {}},
    {"size with a blank", minimal({"--max-size", " 1"}), Request::Send, "--max-size takes", {}},
    {"size past 64 bits",
     minimal({"--max-size", "18446744073709551616"}),
     Request::Send,
     "--max-size takes",
     {}},
    {"headers, files and a dry run",
     minimal({"--header", "X-Tag:  a: b ", "--header=Subject:", "--header", "X-Bare:\tc\rd",
              "--reply-to", "r@example.org", "--attach", "a.pdf", "--attach=b", "--attach-uu",
              "c.bin", "--dry-run"}),
     Request::Send, "", with([](Expected &e) {
         e.headers = {{"X-Tag", "a: b "}, {"Subject", ""}, {"X-Bare", "c\rd"}};
         e.replyTo = "r@example.org";
         e.attach = {"a.pdf", "b"};
         e.attachUu = {"c.bin"};
         e.dryRun = true;
     })},
    {"a message made elsewhere", minimal({"--data", "-", "--bcc", "c@example.org"}), Request::Send,
     "", with([](Expected &e) { e.data = "-"; })},
    {"header without a colon",
     minimal({"--header", "X-Tag"}),
     Request::Send,
     "--header takes \"Name: value\", not \"X-Tag\"",
     {}},
    {"header name with a blank",
     minimal({"--header", "X Tag: v"}),
     Request::Send,
     "--header: the header name \"X Tag\" holds a character that is not printable ASCII",
     {}},
    {"header without a name",
     minimal({"--header", ": v"}),
     Request::Send,
     "--header: a header needs a name",
     {}},
    {"MIME structure header",
     minimal({"--header", "Content-Type: text/html"}),
     Request::Send,
     "--header: the Content-Type header is this program's own",
     {}},
    {"reply-to twice",
     minimal({"--reply-to", "a@x.org", "--reply-to", "b@x.org"}),
     Request::Send,
     "--reply-to is given more than once",
     {}},
    {"data and subject",
     minimal({"--data", "m.eml", "--subject", "s"}),
     Request::Send,
     "--data sends a message as it is: it cannot be used with --subject",
     {}},
    {"data and body file",
     minimal({"--data", "m.eml", "--body-file", "b"}),
     Request::Send,
     "--data sends a message as it is: it cannot be used with --body-file",
     {}},
    {"data and attachment",
     minimal({"--data", "m.eml", "--attach", "a"}),
     Request::Send,
     "--data sends a message as it is: it cannot be used with --attach",
     {}},
    {"data and header",
     minimal({"--data", "m.eml", "--header", "X-A: b"}),
     Request::Send,
     "--data sends a message as it is: it cannot be used with --header",
     {}},
    {"data without a file", minimal({"--data="}), Request::Send, "--data needs a file", {}},
    {"size past 64 bits with its unit",
     minimal({"--max-size", "17179869184G"}),
     Request::Send,
     "--max-size takes",
     {}},
    {"body charset", minimal({"--body-charset", "ISO-8859-1"}), Request::Send, "",
     with([](Expected &e) { e.bodyCharset = "ISO-8859-1"; })},
    {"body charset of every allowed character", minimal({"--body-charset=aZ09!#$%&'+-^_`{}~"}),
     Request::Send, "", with([](Expected &e) { e.bodyCharset = "aZ09!#$%&'+-^_`{}~"; })},
    {"body charset of 40 characters", minimal({"--body-charset", std::string(40, 'x')}),
     Request::Send, "", with([](Expected &e) { e.bodyCharset = std::string(40, 'x'); })},
    // The name goes into the Content-Type line: nothing but a name may.
    {"body charset empty", minimal({"--body-charset="}), Request::Send, "--body-charset takes", {}},
    {"body charset of 41 characters",
     minimal({"--body-charset", std::string(41, 'x')}),
     Request::Send,
     "--body-charset takes",
     {}},
    {"body charset with a line end",
     minimal({"--body-charset", "UTF-8\r\nBcc: e@example.net"}),
     Request::Send,
     "--body-charset takes",
     {}},
    {"body charset with a parameter",
     minimal({"--body-charset", "UTF-8; format=flowed"}),
     Request::Send,
     "--body-charset takes",
     {}},
    // Two or four octets a character: its line ends are not the octets CR LF.
    {"body charset of wide characters",
     minimal({"--body-charset", "utf-16le"}),
     Request::Send,
     "--body-charset utf-16le names a charset of two or four octets a character",
     {}},
    {"body charset of wide characters, without its hyphen",
     minimal({"--body-charset", "UTF16"}),
     Request::Send,
     "--body-charset UTF16 names a charset of two or four octets a character",
     {}},
    {"body charset quoted",
     minimal({"--body-charset", "\"UTF-8\""}),
     Request::Send,
     "--body-charset takes",
     {}},
    {"proxy", minimal({"--proxy", "socks5h://alice:s3cret@proxy.example"}), Request::Send, "",
     with([](Expected &e) { e.proxy = "socks5h://alice:s3cret@proxy.example"; })},
    {"no proxy", minimal({"--no-proxy"}), Request::Send, "",
     with([](Expected &e) { e.noProxy = true; })},
    {"proxy and no proxy",
     minimal({"--proxy", "socks5://proxy.example", "--no-proxy"}),
     Request::Send,
     "--proxy and --no-proxy cannot be used together",
     {}},
    {"proxy that cannot be used, without its password",
     minimal({"--proxy", "ftp://alice:s3cret@proxy.example"}),
     Request::Send,
     "--proxy names an unknown scheme \"ftp\" (socks5, socks5h or http)",
     {}},
    {"proxy empty", minimal({"--proxy="}), Request::Send, "--proxy is empty", {}},
    // Either names the password: neither comes before the other.
    {"password file and password",
     minimal({"--auth-user", "alice", "--auth-password-file", "p", "--auth-password", "s3cret"}),
     Request::Send,
     "--auth-password and --auth-password-file cannot be used together",
     {}},
    {"auth list",
     minimal({"--auth-user", "alice", "--auth", "PLAIN,LOGIN"}),
     Request::Send,
     "--auth takes one mechanism, not a list (\"PLAIN,LOGIN\")",
     {}},
};

TEST(CommandLine, Table) {
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        const cli::CommandLine parsed = cli::parseCommandLine(row.arguments);
        EXPECT_EQ(parsed.request, row.request);
        if (row.request != Request::Send)
            continue;
        if (!row.error.empty()) {
            EXPECT_NE(parsed.error.find(row.error), std::string::npos) << parsed.error;
            EXPECT_EQ(parsed.error.find("s3cret"), std::string::npos) << parsed.error;
            continue;
        }
        EXPECT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.options.from, row.options.from);
        EXPECT_EQ(parsed.options.to, row.options.to);
        EXPECT_EQ(parsed.options.subject, row.options.subject);
        EXPECT_EQ(parsed.options.server, row.options.server);
        EXPECT_EQ(parsed.options.body, row.options.body);
        EXPECT_EQ(parsed.options.bodyFile, row.options.bodyFile);
        EXPECT_EQ(parsed.options.bodyCharset, row.options.bodyCharset);
        EXPECT_EQ(parsed.options.timeout, row.options.timeout);
        EXPECT_EQ(parsed.options.maxSize, row.options.maxSize);
        EXPECT_EQ(parsed.options.proxy, row.options.proxy);
        EXPECT_EQ(parsed.options.noProxy, row.options.noProxy);
        EXPECT_EQ(parsed.options.replyTo, row.options.replyTo);
        std::vector<std::pair<std::string, std::string>> headers;
        for (const exchange::HeaderField &header : parsed.options.headers)
            headers.emplace_back(header.name, header.value);
        EXPECT_EQ(headers, row.options.headers);
        EXPECT_EQ(parsed.options.attach, row.options.attach);
        EXPECT_EQ(parsed.options.attachUu, row.options.attachUu);
        EXPECT_EQ(parsed.options.data, row.options.data);
        EXPECT_EQ(parsed.options.dryRun, row.options.dryRun);
    }
}

// A body goes out only with a label that says what it is.
TEST(CommandLine, BodyCharsetProblem) {
    const std::string latin1 = "caf\xE9";
    const std::string utf8 = "caf\xC3\xA9";
    const std::string notUtf8 = "the body is not UTF-8: name the charset it is in with "
                                "--body-charset";
    const std::string utf8Named = "the body is not UTF-8, the charset --body-charset names";
    const std::string asciiNamed =
        "the body holds octets that are not ASCII, the charset --body-charset names";
    const struct {
        std::optional<std::string> charset;
        std::string body;
        std::string problem;
    } cases[] = {
        {std::nullopt, "plain", ""},     {std::nullopt, utf8, ""},
        {std::nullopt, latin1, notUtf8}, {std::nullopt, "\xE2\x82", notUtf8},
        {"ISO-8859-1", latin1, ""},      {"ISO-8859-1", utf8, ""},
        {"windows-1252", latin1, ""},    {"UTF-8", utf8, ""},
        {"UTF-8", latin1, utf8Named},    {"utf8", latin1, utf8Named},
        {"US-ASCII", "plain", ""},       {"us-ascii", utf8, asciiNamed},
        {"ASCII", latin1, asciiNamed},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.charset.value_or("no charset") + ": " + row.body);
        cli::Options options;
        options.bodyCharset = row.charset;
        EXPECT_EQ(cli::bodyCharsetProblem(options, exchange::bodyFacts(row.body)), row.problem);
    }
}

TEST(ExitStatus, FollowsSysexits) {
    using exchange::Outcome;
    const std::vector<std::pair<Outcome, int>> table = {
        {Outcome::Complete, 0},          {Outcome::BadServerText, EX_USAGE},
        {Outcome::FieldRefused, 65},     {Outcome::HostNotFound, 68},
        {Outcome::PermanentFailure, 69}, {Outcome::TemporaryFailure, 75},
        {Outcome::ProtocolError, 76},    {Outcome::BodyUnreadable, 74},
        {Outcome::PartlyComplete, 67},   {Outcome::Untrusted, 76},
        {Outcome::LoginFailed, 77},      {Outcome::MaybeTaken, 1},
    };
    for (const auto &[outcome, status] : table)
        EXPECT_EQ(cli::exitStatusFor(outcome), status) << static_cast<int>(outcome);
}

} // namespace
