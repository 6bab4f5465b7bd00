// quillmast-bench-sink: an SMTP server for the benchmarks that takes every message and keeps
// none, reading in large blocks so that the time a sender waits is the sender's own.
//
// Usage: quillmast-bench-sink [--no-chunking] ADDRESS PORT
// ADDRESS is an IPv4 loopback address (127.0.0.0/8); PORT 0 takes a free port. The port it
// listens on is printed on standard output, one line. --no-chunking leaves CHUNKING out of the
// reply to EHLO, for senders measured with PIPELINING alone. A process serves each connection;
// SIGTERM ends the server and, through PR_SET_PDEATHSIG, the connections still open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Whether the reply to EHLO offers CHUNKING (RFC 3030).
bool offersChunking = true;

// A command line may be this long with its CR LF (RFC 5321 §4.5.3.1.4 allows 512, the
// extensions' parameters more); a longer one ends the connection, so nothing here grows.
constexpr std::size_t lineLimit = 4096;
// A process serves one connection, so one block will do.
char input[1024 * 1024];

bool sendAll(int socket, std::string &output) {
    for (std::size_t sent = 0; sent < output.size();) {
        const ssize_t wrote = write(socket, output.data() + sent, output.size() - sent);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        sent += static_cast<std::size_t>(wrote);
    }
    output.clear();
    return true;
}

void serve(int socket) {
    enum class Mode { Commands, Text, Chunk } mode = Mode::Commands;
    unsigned long long chunkLeft = 0;
    std::string output = "220 sink.localhost ESMTP\r\n";
    bool closing = false;
    // input[start, end) waits to be taken. In the message text, the two octets before `start`
    // are still there: the line end of DATA at first, then the text's last two.
    std::size_t start = 0, end = 0;
    for (;;) {
        bool hungry = false; // what is left cannot be taken before more comes
        while (!closing && !hungry && start < end && output.size() < 64 * 1024) {
            const char *const next = input + start;
            const char *const last = input + end;
            if (mode == Mode::Chunk) {
                // RFC 3030 §2: a chunk is exactly the octets BDAT names, whatever they hold.
                const auto taken = std::min<unsigned long long>(chunkLeft, end - start);
                start += taken;
                chunkLeft -= taken;
                if (chunkLeft == 0) {
                    output += "250 2.0.0 Chunk taken\r\n";
                    mode = Mode::Commands;
                }
            } else if (mode == Mode::Text) {
                // RFC 5321 §4.1.1.4: the text ends at CR LF "." CR LF. Dots are rare in text,
                // so the search goes from dot to dot.
                const char *dot = next;
                while ((dot = static_cast<const char *>(std::memchr(dot, '.', last - dot))) &&
                       last - dot >= 3 &&
                       !(dot[-2] == '\r' && dot[-1] == '\n' && dot[1] == '\r' && dot[2] == '\n'))
                    ++dot;
                if (dot == nullptr || last - dot < 3) {
                    // The text goes on, or the dot's line end is still to come.
                    start = dot == nullptr ? end : static_cast<std::size_t>(dot - input);
                    hungry = true;
                    continue;
                }
                start = static_cast<std::size_t>(dot + 3 - input);
                output += "250 2.0.0 Ok: queued\r\n";
                mode = Mode::Commands;
            } else {
                const auto *lf = static_cast<const char *>(
                    std::memchr(next, '\n', std::min(end - start, lineLimit)));
                if (lf == nullptr) {
                    if (end - start >= lineLimit) {
                        output += "500 5.5.2 Line too long\r\n";
                        closing = true;
                    }
                    hungry = true;
                    continue;
                }
                start += static_cast<std::size_t>(lf + 1 - next);
                std::string verb(next, std::min<std::size_t>(4, lf - next));
                for (char &c : verb)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (verb == "EHLO") {
                    output += offersChunking ? "250-sink.localhost\r\n250-PIPELINING\r\n"
                                               "250-8BITMIME\r\n250-CHUNKING\r\n250 SIZE\r\n"
                                             : "250-sink.localhost\r\n250-PIPELINING\r\n"
                                               "250-8BITMIME\r\n250 SIZE\r\n";
                } else if (verb == "HELO" || verb == "MAIL" || verb == "RCPT" || verb == "RSET" ||
                           verb == "NOOP") {
                    output += "250 2.0.0 Ok\r\n";
                } else if (verb == "DATA") {
                    output += "354 End data with <CR><LF>.<CR><LF>\r\n";
                    mode = Mode::Text;
                } else if (verb == "BDAT") {
                    // RFC 3030 §4: "BDAT" SP chunk-size [SP "LAST"]; the line end stops strtoull.
                    const bool sized = lf - next > 5 && next[4] == ' ' &&
                                       std::isdigit(static_cast<unsigned char>(next[5]));
                    chunkLeft = sized ? std::strtoull(next + 5, nullptr, 10) : 0;
                    if (!sized)
                        output += "501 5.5.4 BDAT needs a size\r\n";
                    else if (chunkLeft == 0)
                        output += "250 2.0.0 Chunk taken\r\n";
                    else
                        mode = Mode::Chunk;
                } else if (verb == "QUIT") {
                    output += "221 2.0.0 Bye\r\n";
                    closing = true;
                } else {
                    output += "502 5.5.2 Command not recognised\r\n";
                }
            }
        }
        if (!sendAll(socket, output) || closing)
            return;
        if (start < end && !hungry)
            continue; // more to take, now that the replies are out
        const std::size_t kept = std::min<std::size_t>(start, 2);
        std::memmove(input, input + start - kept, end - start + kept);
        end = end - start + kept;
        start = kept;
        const ssize_t got = read(socket, input + end, sizeof input - end);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        end += static_cast<std::size_t>(got);
    }
}

// The listening process holds nothing to put away: it ends at once, whatever it is waiting for.
void stop(int) {
    _exit(0);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--no-chunking") {
        offersChunking = false;
        --argc;
        ++argv;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    char *after = nullptr;
    const long port = argc == 3 ? std::strtol(argv[2], &after, 10) : -1;
    if (argc != 3 || inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 || *after != '\0' ||
        port < 0 || port > 65535 || (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "usage: quillmast-bench-sink [--no-chunking] 127.x.y.z PORT\n");
        return 64;
    }
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    socklen_t length = sizeof address;
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 256) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("quillmast-bench-sink");
        return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    signal(SIGTERM, stop);
    // Ended connections need no waiting for.
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    const pid_t server = getpid();
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::perror("quillmast-bench-sink");
            return 1;
        }
        if (fork() == 0) {
            signal(SIGTERM, SIG_DFL);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() == server)
                serve(connection);
            _exit(0);
        }
        close(connection);
    }
}
