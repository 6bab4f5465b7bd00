// quillmast-uuencode FILE: writes the uuencoded text of FILE to standard output block by block as
// it is made, so that its memory stays the same for a file of any size.

#include "uuencode.h"

#include "standard_descriptors.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <getopt.h>
#include <sysexits.h>
#include <unistd.h>

namespace {

constexpr std::string_view programName = "quillmast-uuencode";
constexpr std::string_view version = "quillmast-uuencode 1.00\n";
constexpr std::string_view usage =
    "Usage: quillmast-uuencode FILE\n"
    "Writes FILE as uuencoded text to standard output: a \"begin 664\" line with the name of\n"
    "FILE, a line for every 45 bytes of it, then a \"`\" line and an \"end\" line.\n"
    "The name is the part of FILE after its last \"/\" or \"\\\"; a name that holds a\n"
    "control character (C0, DEL, or C1 in UTF-8), or a FILE that ends in \"/\", is\n"
    "refused before anything is written.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "  --             take what follows as FILE even if it starts with \"-\"\n"
    "\n"
    "Exit status (sysexits.h): 0 written; 64 usage error; 65 a name the begin line\n"
    "cannot carry; 66 FILE missing, not a regular file, or unreadable; 71 out of\n"
    "memory, or standard descriptors that cannot be opened; 74 standard output\n"
    "cannot be written.\n";

/// Writes all of text; false, with errno set, when a write fails.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void complain(std::string_view message) {
    std::string line{programName};
    line += ": ";
    line += message;
    line += '\n';
    // Standard error is the last place to report to; a failure there goes unreported.
    writeAll(STDERR_FILENO, line);
}

int usageError(std::string_view message) {
    complain(message);
    writeAll(STDERR_FILENO, usage);
    return EX_USAGE;
}

int writeStandardOutput(std::string_view text) {
    if (writeAll(STDOUT_FILENO, text)) {
        return EX_OK;
    }
    complain("standard output: " + std::system_category().message(errno));
    return EX_IOERR;
}

} // namespace

int main(int argc, char **argv) {
    // Before anything opens a file or a socket, which would otherwise take a closed one's place.
    if (!process::openStandardDescriptors()) {
        return EX_OSERR;
    }
    // getopt_long, the parser of the GNU tools: "--" ends the options, and "+" keeps FILE and
    // what follows it out of the options, as POSIX asks.
    static const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, 'V'},
                                         {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int choice = 0; (choice = getopt_long(argc, argv, "+hV", longOptions, nullptr)) != -1;) {
        switch (choice) {
        case 'h':
            return writeStandardOutput(usage);
        case 'V':
            return writeStandardOutput(version);
        default: {
            // getopt_long sets optopt to the option it knows when a long one is given a value
            // it does not take, and to the letter of an unknown short one.
            const std::string given = argv[optind - 1];
            if (given.starts_with("--") && optopt != 0) {
                return usageError("option '" + given.substr(0, given.find('=')) +
                                  "' takes no value");
            }
            return usageError(
                "unknown option '" +
                (optopt != 0 ? "-" + std::string(1, static_cast<char>(optopt)) : given) + "'");
        }
        }
    }
    const std::vector<std::string> files(argv + optind, argv + argc);
    if (files.empty()) {
        return usageError("no FILE given");
    }
    if (files.size() > 1) {
        return usageError("one FILE at a time");
    }

    try {
        UUEncode::FileEncoder file(files.front());
        for (std::string_view block = file.next(); !block.empty(); block = file.next()) {
            if (const int status = writeStandardOutput(block); status != EX_OK) {
                return status;
            }
        }
    } catch (const UUEncode::NameError &error) {
        // The name is refused before anything is written, so no begin line of its making can
        // reach a decoder.
        complain(error.what());
        return EX_DATAERR;
    } catch (const UUEncode::FileError &error) {
        complain(error.what());
        return EX_NOINPUT;
    } catch (const std::bad_alloc &) {
        complain("out of memory");
        return EX_OSERR;
    }
    return EX_OK;
}
