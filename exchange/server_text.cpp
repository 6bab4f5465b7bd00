#include "exchange/server_text.h"

namespace exchange {

namespace {

constexpr std::string_view defaultPort = "25";

} // namespace

ServerAddress parseServerText(std::string_view text) {
    ServerAddress server;
    if (text.empty()) {
        server.problem = "the server text is empty";
        return server;
    }
    std::string_view rest;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            server.problem = "the server text has \"[\" without \"]\"";
            return server;
        }
        server.host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            server.problem = "the server text has more than a port after \"]\"";
            server.host.clear();
            return server;
        }
    } else {
        const std::size_t colon = text.find(':');
        server.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    server.port = rest.empty() ? defaultPort : rest.substr(1);
    return server;
}

} // namespace exchange
