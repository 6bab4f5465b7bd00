// quillmast-send: one message from the command line, over the window's exchange and socket.

#include "command_line.h"
#include "console.h"
#include "exchange/commands.h"
#include "file_body.h"
#include "standard_descriptors.h"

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
#include <utility>
#include <vector>

namespace {

int usageError(const std::string &error) {
    std::fprintf(stderr, "quillmast-send: %s\n%s", error.c_str(), cli::usageText().c_str());
    return EX_USAGE;
}

} // namespace

int main(int argc, char **argv) {
    // Before anything opens a file or a socket, which would otherwise take a closed one's place.
    if (!process::openStandardDescriptors())
        return EX_OSERR;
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

    // A field that cannot be sent is refused before anything is read or connected: the exchange
    // would refuse it too, but only once the server had greeted.
    for (const auto &[field, text] : {std::pair{exchange::Field::From, &options.from},
                                      std::pair{exchange::Field::To, &options.to},
                                      std::pair{exchange::Field::Subject, &options.subject}}) {
        if (const std::string problem = exchange::fieldProblem(field, *text); !problem.empty()) {
            std::fprintf(stderr, "quillmast-send: %s\n", problem.c_str());
            return EX_DATAERR;
        }
    }

    // The body is looked at, and a stream copied, before anything connects: no wait for a
    // reply stands still while a large body is read.
    std::unique_ptr<cli::FileBody> fileBody;
    if (!options.body) {
        const std::string name = options.bodyFile ? *options.bodyFile : "standard input";
        const int file = options.bodyFile ? open(options.bodyFile->c_str(), O_RDONLY | O_CLOEXEC)
                                          : fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (file < 0) {
            std::fprintf(stderr, "quillmast-send: cannot open %s: %s\n", name.c_str(),
                         std::strerror(errno));
            return options.bodyFile ? EX_NOINPUT : EX_IOERR;
        }
        struct stat status {};
        try {
            if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
                fileBody = cli::FileBody::look(file, name);
            } else {
                // A pipe or a device can be read only once.
                fileBody = cli::FileBody::spool(file, name, options.maxSize);
            }
        } catch (const cli::BodyTooLarge &error) {
            std::fprintf(stderr, "quillmast-send: %s\n", error.what());
            return EX_DATAERR;
        } catch (const exchange::BodyError &error) {
            std::fprintf(stderr, "quillmast-send: %s\n", error.what());
            return EX_IOERR;
        }
        if (options.bodyCharset)
            fileBody->setCharset(*options.bodyCharset);
    }
    const exchange::BodyFacts facts =
        fileBody ? fileBody->facts() : exchange::bodyFacts(*options.body);
    if (const std::string problem = cli::bodyCharsetProblem(options, facts); !problem.empty()) {
        std::fprintf(stderr, "quillmast-send: %s\n", problem.c_str());
        return EX_DATAERR;
    }

    // A reader of the log that goes away must not kill the exchange halfway.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    const int status = cli::runExchange(options, fileBody.get());
    // A server text that cannot be used is a usage error like any other: the log says what is
    // wrong with it, and the usage says how to write it.
    if (status == EX_USAGE)
        std::fputs(cli::usageText().c_str(), stderr);
    return status;
}
