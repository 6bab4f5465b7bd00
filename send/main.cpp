// quillmast-send: one message from the command line, over the window's exchange and socket.

#include "command_line.h"
#include "console.h"

#include <QCoreApplication>

#include <sys/stat.h>
#include <sysexits.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

/// Reads the stream to its end; false on a read error.
bool readAll(std::FILE *in, std::string &out) {
    struct stat status {};
    if (fstat(fileno(in), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        // A file of known size is read straight into a buffer of that size: a body of many
        // megabytes is held once, not grown and copied.
        out.resize(static_cast<std::size_t>(status.st_size));
        out.resize(std::fread(out.data(), 1, out.size(), in));
    }
    char chunk[65536];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        out.append(chunk, count);
    return std::ferror(in) == 0;
}

int usageError(const std::string &error) {
    std::fprintf(stderr, "quillmast-send: %s\n%s", error.c_str(), cli::usageText().c_str());
    return EX_USAGE;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    const cli::CommandLine commandLine = cli::parseCommandLine(arguments);
    if (commandLine.request == cli::Request::Help) {
        std::fputs(cli::usageText().c_str(), stdout);
        return EX_OK;
    }
    if (commandLine.request == cli::Request::Version) {
        std::printf("%.*s\n", int(cli::versionText.size()), cli::versionText.data());
        return EX_OK;
    }
    if (!commandLine.error.empty())
        return usageError(commandLine.error);
    const cli::Options &options = commandLine.options;

    std::string body;
    if (options.body) {
        body = *options.body;
    } else if (options.bodyFile) {
        std::FILE *file = std::fopen(options.bodyFile->c_str(), "rb");
        if (file == nullptr) {
            std::fprintf(stderr, "quillmast-send: cannot open %s: %s\n", options.bodyFile->c_str(),
                         std::strerror(errno));
            return EX_NOINPUT;
        }
        const bool read = readAll(file, body);
        const int error = errno;
        std::fclose(file);
        if (!read) {
            std::fprintf(stderr, "quillmast-send: cannot read %s: %s\n", options.bodyFile->c_str(),
                         std::strerror(error));
            return EX_IOERR;
        }
    } else if (!readAll(stdin, body)) {
        std::fprintf(stderr, "quillmast-send: cannot read standard input: %s\n",
                     std::strerror(errno));
        return EX_IOERR;
    }

    // A reader of the log that goes away must not kill the exchange halfway.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    return cli::runExchange(options, std::move(body));
}
