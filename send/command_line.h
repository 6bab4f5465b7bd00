#pragma once

// The command line of quillmast-send, read without touching the world: no files, no sockets.

#include "exchange/ports.h"
#include "exchange/server_text.h"

#include "exchange/body_scan.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct Options {
    std::string from;
    /// The To, Cc and Bcc lists, each option's lists joined with ", ".
    std::string to;
    std::string cc;
    std::string bcc;
    std::string subject;
    /// --reply-to: the Reply-To list.
    std::string replyTo;
    /// --header "Name: value", in order; each name is one that a header may have.
    std::vector<exchange::HeaderField> headers;
    /// --attach: files that go as parts of their own; --attach-uu: files UU-encoded after the
    /// body.
    std::vector<std::string> attach;
    std::vector<std::string> attachUu;
    /// --data: a whole message made elsewhere, a file or "-" for standard input.
    std::optional<std::string> data;
    /// Prints the envelope and the message text instead of sending them.
    bool dryRun = false;
    std::string server = "localhost";
    /// The body's text; without it and without a body file the body is read from standard
    /// input ("--body -", "--body-file -").
    std::optional<std::string> body;
    /// --body-file FILE, or --body @FILE as swaks writes it.
    std::optional<std::string> bodyFile;
    /// The charset the body is in, for a body that is not UTF-8.
    std::optional<std::string> bodyCharset;
    /// Replaces every limit on the wait for a reply.
    std::optional<std::chrono::milliseconds> timeout;
    /// The most octets a body read from a stream may hold.
    std::uint64_t maxSize = std::uint64_t{1} << 30;

    /// --tls, --tls-optional, --tls-on-connect: replaces what the server text's scheme says.
    std::optional<exchange::TlsMode> tls;
    bool tlsNoVerify = false;
    std::string tlsCaPath;
    std::string tlsCert;
    std::string tlsKey;

    /// Who logs in; empty: the server text's user part, if any.
    std::string authUser;
    /// The SASL mechanism; empty: the strongest both sides speak.
    std::string auth;
    std::optional<std::string> authPassword;
    std::optional<std::string> authPasswordFile;
    bool allowPlaintextLogin = false;

    /// --proxy: the proxy URL, checked; without it the environment's ALL_PROXY, unless
    /// --no-proxy.
    std::optional<std::string> proxy;
    bool noProxy = false;

    /// No transcript on standard output; errors still go to standard error.
    bool quiet = false;
    /// The transcript shows the message text as one line with its length.
    bool suppressData = false;
    /// One command at a time even where the server offers PIPELINING.
    bool noPipelining = false;
    /// DATA even where the server offers CHUNKING.
    bool noChunking = false;
};

enum class Request { Send, Help, Version };

struct CommandLine {
    Request request = Request::Send;
    Options options;
    /// Why the command line is unusable; empty when it is fine.
    std::string error;
};

/// Reads the arguments that follow the program name, with Qt's QCommandLineParser. Options
/// take their value as the next argument or after "=" ("--from a@b.example",
/// "--from=a@b.example"); each may be given once, but for the lists (--to, --cc, --bcc) and
/// --header, --attach and --attach-uu.
CommandLine parseCommandLine(const std::vector<std::string> &arguments);

/// Why a body with these facts cannot go out with the charset the options give (UTF-8 unless
/// --body-charset names another): a label must say what the text is. Empty when it can.
std::string bodyCharsetProblem(const Options &options, const exchange::BodyFacts &facts);

/// Why --auth cannot be used with a login that speaks `mechanisms`: it names none of them.
/// Empty when it can, or when --auth is not given.
std::string mechanismProblem(const Options &options, const std::vector<std::string> &mechanisms);

/// The usage text that --help prints and a usage error shows.
std::string usageText();

inline constexpr std::string_view versionText = "quillmast-send 1.00";

} // namespace cli
