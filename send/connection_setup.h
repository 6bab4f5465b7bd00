#pragma once

// What a run of quillmast-send sets up before it connects: the TLS configuration, the proxy and
// the login. A dry run sets up the same and uses none of it, so that it refuses what a real run
// would, with the same status and reason.

#include "command_line.h"
#include "exchange/proxy_text.h"
#include "sasl/gsasl_login.h"

#include <QSslConfiguration>

#include <memory>
#include <optional>

namespace cli {

struct ConnectionSetup {
    /// The configuration of a connection that has TLS; nothing for plain SMTP.
    std::optional<QSslConfiguration> tls;
    /// Where the exchange takes its proxy from, for the server of each connection.
    exchange::ProxySetting proxy;
    /// GNU SASL, when someone logs in.
    std::unique_ptr<sasl::GsaslLogin> login;
};

/// Sets up what `options` ask for into `setup`, each part checked as it is made. Returns 0
/// (EX_OK), or the exit status of what cannot be used (sysexits.h), its reason written to
/// standard error.
int setUpConnection(const Options &options, ConnectionSetup &setup);

} // namespace cli
