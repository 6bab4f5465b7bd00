// quillmast-send: one message from the command line, over the window's exchange and socket.

#include "body_buffer.h"
#include "command_line.h"
#include "console.h"
#include "file_body.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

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

    // The body is held once, here, and the exchange reads it where it lies; a regular file is
    // read as the message goes out instead.
    cli::BodyBuffer buffer;
    std::string_view body;
    std::unique_ptr<cli::FileBody> fileBody;
    if (options.body) {
        body = *options.body;
    } else if (options.bodyFile) {
        const int file = open(options.bodyFile->c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            std::fprintf(stderr, "quillmast-send: cannot open %s: %s\n", options.bodyFile->c_str(),
                         std::strerror(errno));
            return EX_NOINPUT;
        }
        struct stat status {};
        if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
            // Looked at from now on, while Qt starts and the server is greeted.
            fileBody = std::make_unique<cli::FileBody>(file, *options.bodyFile);
        } else {
            // A pipe or a device can be read only once.
            const bool done = buffer.readAll(file);
            const int error = errno;
            close(file);
            if (!done) {
                std::fprintf(stderr, "quillmast-send: cannot read %s: %s\n",
                             options.bodyFile->c_str(), std::strerror(error));
                return EX_IOERR;
            }
            body = buffer.view();
        }
    } else if (buffer.readAll(STDIN_FILENO)) {
        body = buffer.view();
    } else {
        std::fprintf(stderr, "quillmast-send: cannot read standard input: %s\n",
                     std::strerror(errno));
        return EX_IOERR;
    }

    // A reader of the log that goes away must not kill the exchange halfway.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    const int status = cli::runExchange(options, body, fileBody.get());
    // A server text that cannot be used is a usage error like any other: the log says what is
    // wrong with it, and the usage says how to write it.
    if (status == EX_USAGE)
        std::fputs(cli::usageText().c_str(), stderr);
    return status;
}
