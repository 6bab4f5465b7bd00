// quillmast-bench-sink: an SMTP server for the benchmarks that takes every message and keeps
// none, reading in large blocks so that the time a sender waits is the sender's own.
//
// Usage: quillmast-bench-sink [--no-chunking] ADDRESS PORT
// ADDRESS is a loopback address (127.0.0.0/8 or ::1); PORT 0 takes a free port. The port it
// listens on is printed on standard output, one line. --no-chunking leaves CHUNKING out of the
// EHLO reply and refuses BDAT, for a server that offers PIPELINING alone. A process serves each
// connection; SIGTERM ends the server and, through PR_SET_PDEATHSIG, the connections still open.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// A command line may be this long with its CR LF (RFC 5321 §4.5.3.1.4 allows 512, the
// extensions' parameters more); a longer one ends the connection, so nothing here grows.
constexpr std::size_t lineLimit = 4096;
constexpr std::size_t blockSize = 1024 * 1024;
constexpr std::string_view ehloReply = "250-sink.localhost\r\n"
                                       "250-PIPELINING\r\n"
                                       "250-8BITMIME\r\n"
                                       "250-CHUNKING\r\n"
                                       "250 SIZE\r\n";
constexpr std::string_view ehloReplyWithoutChunking = "250-sink.localhost\r\n"
                                                      "250-PIPELINING\r\n"
                                                      "250-8BITMIME\r\n"
                                                      "250 SIZE\r\n";

volatile sig_atomic_t stopping = 0;
bool chunking = true;

void stop(int) {
    stopping = 1;
}

class Connection {
public:
    explicit Connection(int socket)
        : socket_(socket) {}

    void serve() {
        reply("220 sink.localhost ESMTP\r\n");
        std::size_t start = 0, end = 0;
        for (;;) {
            start += take(input_ + start, end - start);
            if (!flush() || closing_)
                return;
            // What is left is part of a command line, at most a line end and a dot of the
            // message text: it moves to the front and the next block is read after it.
            std::memmove(input_, input_ + start, end - start);
            end -= start;
            start = 0;
            const ssize_t got = read(socket_, input_ + end, sizeof input_ - end);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;
            end += static_cast<std::size_t>(got);
        }
    }

private:
    enum class Mode { Commands, Text, Chunk };

    // Takes what it can of the octets and returns how many; the rest waits for more.
    std::size_t take(const char *octets, std::size_t size) {
        std::size_t taken = 0;
        while (taken < size && !closing_) {
            const std::size_t step = takeOne(octets + taken, size - taken);
            if (step == 0)
                break;
            taken += step;
        }
        return taken;
    }

    std::size_t takeOne(const char *octets, std::size_t size) {
        switch (mode_) {
        case Mode::Commands:
            return takeCommand(octets, size);
        case Mode::Text:
            return takeText(octets, size);
        case Mode::Chunk:
            return takeChunk(octets, size);
        }
        return 0;
    }

    std::size_t takeCommand(const char *octets, std::size_t size) {
        const auto *lf = static_cast<const char *>(std::memchr(octets, '\n', size));
        if (lf == nullptr) {
            if (size >= lineLimit) {
                reply("500 5.5.2 Line too long\r\n");
                closing_ = true;
            }
            return 0;
        }
        const auto length = static_cast<std::size_t>(lf - octets) + 1;
        if (length > lineLimit) {
            reply("500 5.5.2 Line too long\r\n");
            closing_ = true;
            return 0;
        }
        command(std::string_view(octets, length));
        return length;
    }

    void command(std::string_view line) {
        char verb[5] = {};
        for (std::size_t i = 0; i < 4 && i < line.size(); ++i)
            verb[i] = static_cast<char>(line[i] & ~0x20);
        const std::string_view name(verb);
        if (name == "EHLO") {
            reply(chunking ? ehloReply : ehloReplyWithoutChunking);
        } else if (name == "HELO" || name == "MAIL" || name == "RCPT" || name == "RSET" ||
                   name == "NOOP") {
            reply("250 2.0.0 Ok\r\n");
        } else if (name == "DATA") {
            reply("354 End data with <CR><LF>.<CR><LF>\r\n");
            mode_ = Mode::Text;
            // The text starts at a line's start: a "." line right away ends it.
            lastTwo_[0] = '\r';
            lastTwo_[1] = '\n';
        } else if (name == "BDAT" && chunking) {
            // RFC 3030 §4: "BDAT" SP chunk-size [SP "LAST"].
            const std::string arguments(line.substr(4));
            char *after = nullptr;
            errno = 0;
            if (arguments.size() > 1 && arguments[0] == ' ' &&
                std::isdigit(static_cast<unsigned char>(arguments[1])))
                chunkLeft_ = std::strtoull(arguments.c_str() + 1, &after, 10);
            if (after == nullptr || errno != 0) {
                reply("501 5.5.4 BDAT needs a size\r\n");
                return;
            }
            mode_ = chunkLeft_ > 0 ? Mode::Chunk : Mode::Commands;
            if (chunkLeft_ == 0)
                reply("250 2.0.0 Ok: chunk taken\r\n");
        } else if (name == "QUIT") {
            reply("221 2.0.0 Bye\r\n");
            closing_ = true;
        } else {
            reply("502 5.5.2 Command not recognised\r\n");
        }
    }

    // The text ends at "\r\n.\r\n", where the first line end may be the one before the text.
    // Dots are rare in text, so the search goes from dot to dot.
    std::size_t takeText(const char *octets, std::size_t size) {
        std::size_t from = 0;
        while (const auto *dot =
                   static_cast<const char *>(std::memchr(octets + from, '.', size - from))) {
            const auto at = static_cast<std::size_t>(dot - octets);
            if (size - at < 3) {
                // The line end after the dot is still to come.
                keepLastTwo(octets, at);
                return at;
            }
            const bool atLineStart = at >= 2   ? octets[at - 2] == '\r' && octets[at - 1] == '\n'
                                     : at == 1 ? lastTwo_[1] == '\r' && octets[0] == '\n'
                                               : lastTwo_[0] == '\r' && lastTwo_[1] == '\n';
            if (atLineStart && dot[1] == '\r' && dot[2] == '\n') {
                reply("250 2.0.0 Ok: queued\r\n");
                mode_ = Mode::Commands;
                return at + 3;
            }
            from = at + 1;
        }
        keepLastTwo(octets, size);
        return size;
    }

    // Notes the last two octets of the text taken so far, once `size` more are taken.
    void keepLastTwo(const char *octets, std::size_t size) {
        if (size >= 2) {
            lastTwo_[0] = octets[size - 2];
            lastTwo_[1] = octets[size - 1];
        } else if (size == 1) {
            lastTwo_[0] = lastTwo_[1];
            lastTwo_[1] = octets[0];
        }
    }

    // RFC 3030 §2: a chunk is exactly the octets BDAT names, whatever they hold.
    std::size_t takeChunk(const char *, std::size_t size) {
        const std::size_t taken = size < chunkLeft_ ? size : static_cast<std::size_t>(chunkLeft_);
        chunkLeft_ -= taken;
        if (chunkLeft_ == 0) {
            reply("250 2.0.0 Ok: chunk taken\r\n");
            mode_ = Mode::Commands;
        }
        return taken;
    }

    void reply(std::string_view text) {
        if (sizeof output_ - outputSize_ < text.size() && !flush()) {
            closing_ = true;
            return;
        }
        std::memcpy(output_ + outputSize_, text.data(), text.size());
        outputSize_ += text.size();
    }

    bool flush() {
        std::size_t sent = 0;
        while (sent < outputSize_) {
            const ssize_t wrote = write(socket_, output_ + sent, outputSize_ - sent);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                return false;
            sent += static_cast<std::size_t>(wrote);
        }
        outputSize_ = 0;
        return true;
    }

    int socket_;
    Mode mode_ = Mode::Commands;
    char lastTwo_[2] = {};
    unsigned long long chunkLeft_ = 0;
    bool closing_ = false;
    std::size_t outputSize_ = 0;
    char output_[16 * 1024];
    char input_[blockSize];
};

bool isLoopback(const sockaddr *address) {
    if (address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
    return false;
}

int listenOn(const char *host, const char *port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr) {
        std::fprintf(stderr, "quillmast-bench-sink: not an address and port: %s %s\n", host, port);
        return -1;
    }
    int listener = -1;
    if (!isLoopback(found->ai_addr)) {
        std::fprintf(stderr, "quillmast-bench-sink: %s is not a loopback address\n", host);
    } else {
        listener = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
            bind(listener, found->ai_addr, found->ai_addrlen) != 0 || listen(listener, 256) != 0) {
            std::fprintf(stderr, "quillmast-bench-sink: cannot listen on %s %s: %s\n", host, port,
                         std::strerror(errno));
            if (listener >= 0)
                close(listener);
            listener = -1;
        }
    }
    freeaddrinfo(found);
    return listener;
}

int boundPort(int listener) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--no-chunking") {
        chunking = false;
        --argc;
        ++argv;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: quillmast-bench-sink [--no-chunking] ADDRESS PORT\n");
        return 64;
    }
    const int listener = listenOn(argv[1], argv[2]);
    if (listener < 0)
        return 1;
    std::printf("%d\n", boundPort(listener));
    std::fflush(stdout);

    // Without SA_RESTART, SIGTERM breaks the wait in accept().
    struct sigaction onTerm {};
    onTerm.sa_handler = stop;
    sigaction(SIGTERM, &onTerm, nullptr);
    // Ended connections need no waiting for.
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    const pid_t server = getpid();
    while (!stopping) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::fprintf(stderr, "quillmast-bench-sink: accept: %s\n", std::strerror(errno));
            return 1;
        }
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGTERM, SIG_DFL);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != server)
                _exit(0);
            close(listener);
            // The read block is more than a stack should hold.
            auto *serving = new Connection(connection);
            serving->serve();
            _exit(0);
        }
        close(connection);
    }
    close(listener);
    return 0;
}
