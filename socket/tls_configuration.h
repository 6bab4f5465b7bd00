#pragma once

// How the socket sets up TLS: which certificates it trusts, whether it checks the server's at
// all, and the client certificate it shows where a server asks for one.

#include <QSslConfiguration>

#include <stdexcept>
#include <string>

namespace net {

struct TlsOptions {
    /// Check the server's certificate: its chain and its name.
    bool verify = true;
    /// A PEM bundle to trust instead of the system's certificates; empty: the system's, with
    /// those of SSL_CERT_FILE.
    std::string caFile;
    /// A client certificate and its private key, PEM; both or neither.
    std::string certFile;
    std::string keyFile;
};

/// Raised when the options cannot make a configuration; what() says why, naming the file.
class TlsSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The configuration for the options: TLS 1.2 at least, the trusted certificates, the client
/// certificate after checking that the key belongs to it. Raises TlsSetupError.
QSslConfiguration tlsConfiguration(const TlsOptions &options);

} // namespace net
