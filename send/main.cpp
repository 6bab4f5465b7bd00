// quillmast-send: one message from the command line, over the window's exchange and socket.

#include "attachments.h"
#include "command_line.h"
#include "connection_setup.h"
#include "console.h"
#include "dry_run.h"
#include "exchange/commands.h"
#include "exchange/message.h"
#include "file_body.h"
#include "standard_descriptors.h"
#include "text_part.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

int usageError(const std::string &error) {
    std::fprintf(stderr, "quillmast-send: %s\n%s", error.c_str(), cli::usageText().c_str());
    return EX_USAGE;
}

// What --help and --version print; an output that cannot take it is an error like any other.
int printOrFail(const std::string &text) {
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "quillmast-send: cannot write to standard output: %s\n",
                     std::strerror(errno));
        return EX_IOERR;
    }
    return EX_OK;
}

} // namespace

int main(int argc, char **argv) {
    // Before anything opens a file or a socket, which would otherwise take a closed one's place.
    if (!process::openStandardDescriptors())
        return EX_OSERR;
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    const cli::CommandLine commandLine = cli::parseCommandLine(arguments);
    if (commandLine.request == cli::Request::Help)
        return printOrFail(cli::usageText());
    if (commandLine.request == cli::Request::Version)
        return printOrFail(std::string(cli::versionText) + "\n");
    if (!commandLine.error.empty())
        return usageError(commandLine.error);
    const cli::Options &options = commandLine.options;

    // On the command line the fields cannot change while the exchange runs, so each is
    // checked before anything connects.
    for (const auto &[field, text] :
         {std::pair{exchange::Field::From, &options.from},
          std::pair{exchange::Field::To, &options.to}, std::pair{exchange::Field::Cc, &options.cc},
          std::pair{exchange::Field::Bcc, &options.bcc},
          std::pair{exchange::Field::Subject, &options.subject},
          std::pair{exchange::Field::ReplyTo, &options.replyTo}}) {
        if (const std::string problem = exchange::fieldProblem(field, *text); !problem.empty()) {
            std::fprintf(stderr, "quillmast-send: %s\n", problem.c_str());
            return EX_DATAERR;
        }
    }
    for (const exchange::HeaderField &header : options.headers) {
        if (const std::string problem = exchange::headerProblem(header.name, header.value);
            !problem.empty()) {
            std::fprintf(stderr, "quillmast-send: %s\n", problem.c_str());
            return EX_DATAERR;
        }
    }

    // The body is looked at, and a stream copied, before anything connects: no wait for a
    // reply stands still while a large body is read.
    // A message made elsewhere is read as a body file is, "-" being standard input.
    const std::optional<std::string> bodyFile =
        options.data ? (*options.data == "-" ? std::nullopt : options.data) : options.bodyFile;
    std::unique_ptr<cli::FileBody> fileBody;
    if (!options.body) {
        const std::string name = bodyFile ? *bodyFile : "standard input";
        const int file = bodyFile ? open(bodyFile->c_str(), O_RDONLY | O_CLOEXEC)
                                  : fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (file < 0) {
            std::fprintf(stderr, "quillmast-send: cannot open %s: %s\n", name.c_str(),
                         std::strerror(errno));
            return bodyFile ? EX_NOINPUT : EX_IOERR;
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
        } catch (const cli::InputUnreadable &error) {
            // A file named on the command line is an input like any other (sysexits.h); standard
            // input that cannot be read is the system's fault, a closed one among them.
            std::fprintf(stderr, "quillmast-send: %s\n", error.what());
            return bodyFile ? EX_NOINPUT : EX_IOERR;
        } catch (const exchange::BodyError &error) {
            std::fprintf(stderr, "quillmast-send: %s\n", error.what());
            return EX_IOERR;
        }
        if (options.bodyCharset)
            fileBody->setCharset(*options.bodyCharset);
        if (options.data) {
            if (const std::string problem = exchange::preparedMessageProblem(fileBody->facts());
                !problem.empty()) {
                std::fprintf(stderr, "quillmast-send: %s\n", problem.c_str());
                return EX_DATAERR;
            }
        }
    }
    std::unique_ptr<exchange::BodySource> body;
    if (fileBody)
        body = std::move(fileBody);
    else
        body =
            std::make_unique<cli::StringBody>(*options.body, options.bodyCharset.value_or("UTF-8"));
    // A message made elsewhere says its own charsets.
    if (const std::string problem = cli::bodyCharsetProblem(options, body->facts());
        !options.data && !problem.empty()) {
        std::fprintf(stderr, "quillmast-send: %s\n", problem.c_str());
        return EX_DATAERR;
    }

    // The password is read before anything connects: a file that cannot be read stops the run
    // here. A file holds it on its first line; the option and the environment come after it.
    std::optional<std::string> password;
    if (options.authPasswordFile) {
        std::FILE *file = std::fopen(options.authPasswordFile->c_str(), "re");
        if (file == nullptr) {
            std::fprintf(stderr, "quillmast-send: cannot open %s: %s\n",
                         options.authPasswordFile->c_str(), std::strerror(errno));
            return EX_NOINPUT;
        }
        std::string line;
        int c = 0;
        while ((c = std::fgetc(file)) != EOF && c != '\n')
            line += static_cast<char>(c);
        const bool failed = std::ferror(file) != 0;
        const int error = errno;
        std::fclose(file);
        if (failed) {
            // A directory opens, and fails only when read.
            std::fprintf(stderr, "quillmast-send: cannot read %s: %s\n",
                         options.authPasswordFile->c_str(), std::strerror(error));
            return EX_NOINPUT;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        password = std::move(line);
    } else if (options.authPassword) {
        password = options.authPassword;
    } else if (const char *fromEnvironment = std::getenv("QUILLMAST_PASSWORD")) {
        password = fromEnvironment;
    }

    // A reader of the log that goes away must not kill the exchange halfway.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);

    // The files are opened and looked at before anything connects, as the body is.
    std::vector<exchange::Attachment> attachments;
    try {
        attachments = cli::openAttachments(options.attach, options.maxSize);
        if (!options.attachUu.empty())
            body = cli::withUuBlocks(std::move(body), options.attachUu, options.maxSize);
    } catch (const cli::FileRefused &error) {
        std::fprintf(stderr, "quillmast-send: %s\n", error.what());
        return error.status();
    }
    // A dry run sets up what a real run does, and so refuses what it would.
    cli::ConnectionSetup setup;
    int status = cli::setUpConnection(options, setup);
    if (status == EX_OK && options.dryRun)
        status = cli::dryRun(options, *body, std::move(attachments), stdout);
    else if (status == EX_OK)
        status =
            cli::runExchange(options, setup, *body, std::move(password), std::move(attachments));
    // A server text that cannot be used is a usage error like any other: the log says what is
    // wrong with it, and the usage says how to write it.
    if (status == EX_USAGE)
        std::fputs(cli::usageText().c_str(), stderr);
    return status;
}
