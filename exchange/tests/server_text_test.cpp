#include "exchange/server_text.h"

#include <gtest/gtest.h>

namespace exchange {
namespace {

struct ServerTextCase {
    const char *text;
    const char *host;
    const char *port;
    const char *problem;
};

const ServerTextCase cases[] = {
    {"mx.example.test", "mx.example.test", "25", ""},
    {"mx.example.test:2525", "mx.example.test", "2525", ""},
    {"mx.example.test:", "mx.example.test", "", ""},
    {"mx.example.test:25:26", "mx.example.test", "25:26", ""},
    {":2525", "", "2525", ""},
    {"127.0.0.1:2525", "127.0.0.1", "2525", ""},
    {"[::1]:2525", "::1", "2525", ""},
    {"[::1]", "::1", "25", ""},
    {"[::1]:", "::1", "", ""},
    {"[fe80::1%eth0]:25", "fe80::1%eth0", "25", ""},
    {"[]:25", "", "25", ""},
    {"::1", "", ":1", ""},
    {"", "", "", "the server text is empty"},
    {"[::1", "", "", "the server text has \"[\" without \"]\""},
    {"[::1]2525", "", "", "the server text has more than a port after \"]\""},
};

TEST(ServerText, SplitsHostAndPort) {
    for (const ServerTextCase &row : cases) {
        SCOPED_TRACE(row.text);
        const ServerAddress server = parseServerText(row.text);
        EXPECT_EQ(server.host, row.host);
        EXPECT_EQ(server.port, row.port);
        EXPECT_EQ(server.problem, row.problem);
    }
}

} // namespace
} // namespace exchange
