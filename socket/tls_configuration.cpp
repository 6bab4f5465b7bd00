/*
 * Builds a QSslConfiguration from TlsOptions or throws TlsSetupError. Trusted certificates are
 * settled first, then the check of the peer, then the client certificate. All of it goes into a
 * local object returned at the end, so a failure leaves no half-made configuration behind. Files
 * and SSL_CERT_FILE are read on each call.
 */
#include "tls_configuration.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace net {

namespace {

// The words in what go into the message, as in "cannot read the CA file /x/ca.pem: ...".
QByteArray readFile(const std::string &path, const char *what) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        throw TlsSetupError("cannot read the " + std::string(what) + " " + path + ": " +
                            file.errorString().toStdString());
    return file.readAll();
}

QList<QSslCertificate> certificatesOf(const std::string &path, const char *what) {
    const QList<QSslCertificate> certificates =
        QSslCertificate::fromData(readFile(path, what), QSsl::Pem);
    // fromData gives an empty list for content it cannot parse. Raising here reports the wrong
    // file at setup instead of as a failed handshake later.
    if (certificates.isEmpty())
        throw TlsSetupError("the " + std::string(what) + " " + path + " holds no PEM certificate");
    return certificates;
}

// Qt finds a key that does not belong to its certificate only in the handshake, after the
// connection is made; OpenSSL says so at once.
bool keyBelongsToCertificate(const QByteArray &certificatePem, const QByteArray &keyPem) {
    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
    // The BIO reads the array's memory without copying it, so both arrays must outlive the BIOs;
    // as the caller's arguments they do.
    Bio certificateBio(BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size())),
                       &BIO_free);
    Bio keyBio(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())), &BIO_free);
    if (!certificateBio || !keyBio)
        return false;
    // Reads only the first certificate of the file, so the client's own must stand before any
    // intermediates.
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr), &X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // False covers a certificate or key OpenSSL cannot read as well as a pair that does not match.
    return certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
}

} // namespace

QSslConfiguration tlsConfiguration(const TlsOptions &options) {
    if (!QSslSocket::supportsSsl())
        throw TlsSetupError("TLS is not available: Qt has no TLS backend");
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // A CA file given in the options wins, and SSL_CERT_FILE is then not looked at. With neither,
    // Qt's default certificates stay untouched.
    if (!options.caFile.empty()) {
        configuration.setCaCertificates(certificatesOf(options.caFile, "CA file"));
    } else if (const char *bundle = std::getenv("SSL_CERT_FILE");
               bundle != nullptr && *bundle != '\0') {
        // OpenSSL's own tools read SSL_CERT_FILE; Qt's backend does not, so it is added here.
        // Certificates set by hand stop Qt from finding the system's as it needs them, so the
        // system's are set with them.
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() +
                                        certificatesOf(bundle, "SSL_CERT_FILE bundle"));
    }
    // VerifyNone still encrypts, but the connection goes on whatever certificate the server shows.
    configuration.setPeerVerifyMode(options.verify ? QSslSocket::VerifyPeer
                                                   : QSslSocket::VerifyNone);
    // True when exactly one of the two is empty.
    if (options.certFile.empty() != options.keyFile.empty())
        throw TlsSetupError("a client certificate needs both --tls-cert and --tls-key");
    if (!options.certFile.empty()) {
        const QByteArray certificatePem = readFile(options.certFile, "client certificate");
        const QByteArray keyPem = readFile(options.keyFile, "client key");
        const QList<QSslCertificate> chain = QSslCertificate::fromData(certificatePem, QSsl::Pem);
        if (chain.isEmpty())
            throw TlsSetupError("the client certificate " + options.certFile +
                                " holds no PEM certificate");
        // QSslKey must be told the algorithm and is null when the key does not fit it, so RSA is
        // tried first and EC second.
        QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
        if (key.isNull())
            throw TlsSetupError("the client key " + options.keyFile + " holds no PEM private key");
        if (!keyBelongsToCertificate(certificatePem, keyPem))
            throw TlsSetupError("the client key " + options.keyFile +
                                " does not belong to the certificate " + options.certFile);
        // The whole chain is set, so intermediates in the file are sent along with the client's
        // own certificate.
        configuration.setLocalCertificateChain(chain);
        configuration.setPrivateKey(key);
    }
    return configuration;
}

} // namespace net
