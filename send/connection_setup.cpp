#include "connection_setup.h"

#include "exchange/server_text.h"
#include "socket/tls_configuration.h"

#include <sysexits.h>

#include <cstdio>
#include <cstdlib>

namespace cli {

int setUpConnection(const Options &options, ConnectionSetup &setup) {
    const exchange::ServerAddress server = exchange::parseServerText(options.server);
    if (options.tls.value_or(server.tls) != exchange::TlsMode::None) {
        try {
            setup.tls = net::tlsConfiguration(
                {!options.tlsNoVerify, options.tlsCaPath, options.tlsCert, options.tlsKey});
        } catch (const net::TlsSetupError &error) {
            std::fprintf(stderr, "quillmast-send: %s\n", error.what());
            return EX_CONFIG;
        }
    }
    setup.proxy = {options.proxy, "--proxy", {}};
    if (!options.noProxy) {
        setup.proxy.lookup = std::getenv;
    }
    // --proxy was checked with the command line: a problem here is the environment's.
    if (const exchange::ProxyChoice proxy = exchange::chooseProxy(setup.proxy, server.host);
        !proxy.problem.empty()) {
        std::fprintf(stderr, "quillmast-send: %s\n", proxy.problem.c_str());
        return EX_CONFIG;
    }
    if (!options.authUser.empty() || !server.user.empty()) {
        try {
            setup.login = std::make_unique<sasl::GsaslLogin>();
        } catch (const exchange::LoginError &error) {
            std::fprintf(stderr, "quillmast-send: %s\n", error.what());
            return EX_SOFTWARE;
        }
        // GNU SASL's build decides which mechanisms the login speaks: a name it lacks is
        // refused here, not after the connection, TLS and EHLO.
        if (const std::string problem = mechanismProblem(options, setup.login->mechanisms());
            !problem.empty()) {
            std::fprintf(stderr, "quillmast-send: %s\n", problem.c_str());
            return EX_USAGE;
        }
    }
    return EX_OK;
}

} // namespace cli
