#!/usr/bin/python3
"""Certificates for the TLS tests, made fresh at run time (Debian's python3-cryptography).

Usage: certificate_kit.py DIR
writes the files below into DIR (made if missing) and prints their names, one a line.
From Python: `certificate_kit.write_kit(directory)` returns {name: path}.

  ca.pem                 the CA the tests trust
  server.pem/.key        localhost, 127.0.0.1 and ::1, signed by ca.pem: verifies
  untrusted.pem/.key     the same names, signed by other-ca.pem: not trusted
  other-ca.pem           that other CA
  wrong-name.pem/.key    other.example only, signed by ca.pem: the name does not match
  expired.pem/.key       the same names as server.pem, signed by ca.pem, expired yesterday
  client-ca.pem          the CA a server checks client certificates against
  client.pem/.key        a client certificate signed by client-ca.pem
  client-mismatched.key  a key that does not belong to client.pem

Every file is PEM; keys are unencrypted PKCS #8. The client's keys are RSA, the kind most
clients are given; the rest are EC P-256, which is quick to make.
"""

import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

SERVER_NAMES = ("localhost", "127.0.0.1", "::1")
WRONG_NAME = "other.example"

CA = "ca.pem"
SERVER_CERT, SERVER_KEY = "server.pem", "server.key"
UNTRUSTED_CERT, UNTRUSTED_KEY = "untrusted.pem", "untrusted.key"
OTHER_CA = "other-ca.pem"
WRONG_NAME_CERT, WRONG_NAME_KEY = "wrong-name.pem", "wrong-name.key"
EXPIRED_CERT, EXPIRED_KEY = "expired.pem", "expired.key"
CLIENT_CA = "client-ca.pem"
CLIENT_CERT, CLIENT_KEY = "client.pem", "client.key"
CLIENT_MISMATCHED_KEY = "client-mismatched.key"

# A valid certificate starts an hour back, so a clock a little behind still accepts it.
EARLIER = datetime.timedelta(hours=1)
LIFETIME = datetime.timedelta(days=30)


def _ec_key():
    return ec.generate_private_key(ec.SECP256R1())


def _rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _name(common_name):
    return x509.Name(
        [
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Quillmast tests"),
            x509.NameAttribute(NameOID.COMMON_NAME, common_name),
        ]
    )


def _alt_name(name):
    try:
        return x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        return x509.DNSName(name)


class _Authority:
    def __init__(self, common_name, now):
        self.key = _ec_key()
        self.name = _name(common_name)
        public = self.key.public_key()
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(self.name)
            .issuer_name(self.name)
            .public_key(public)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - EARLIER)
            .not_valid_after(now + LIFETIME)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(
                x509.KeyUsage(
                    digital_signature=False,
                    content_commitment=False,
                    key_encipherment=False,
                    data_encipherment=False,
                    key_agreement=False,
                    key_cert_sign=True,
                    crl_sign=True,
                    encipher_only=False,
                    decipher_only=False,
                ),
                critical=True,
            )
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
            .sign(self.key, hashes.SHA256())
        )

    def issue(self, key, common_name, names, usage, not_before, not_after):
        public = key.public_key()
        builder = (
            x509.CertificateBuilder()
            .subject_name(_name(common_name))
            .issuer_name(self.name)
            .public_key(public)
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before)
            .not_valid_after(not_after)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(
                x509.KeyUsage(
                    digital_signature=True,
                    content_commitment=False,
                    key_encipherment=isinstance(key, rsa.RSAPrivateKey),
                    data_encipherment=False,
                    key_agreement=False,
                    key_cert_sign=False,
                    crl_sign=False,
                    encipher_only=False,
                    decipher_only=False,
                ),
                critical=True,
            )
            .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
            .add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()),
                critical=False,
            )
        )
        if names:
            builder = builder.add_extension(
                x509.SubjectAlternativeName([_alt_name(n) for n in names]), critical=False
            )
        return builder.sign(self.key, hashes.SHA256())


def _cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _key_pem(key):
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )


def write_kit(directory):
    """Makes every certificate and key in `directory`; returns {file name: path}."""
    os.makedirs(directory, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    valid = (now - EARLIER, now + LIFETIME)
    expired = (now - 2 * LIFETIME, now - datetime.timedelta(days=1))
    server_auth = ExtendedKeyUsageOID.SERVER_AUTH
    client_auth = ExtendedKeyUsageOID.CLIENT_AUTH

    ca = _Authority("Quillmast Test CA", now)
    other_ca = _Authority("Quillmast Other CA", now)
    client_ca = _Authority("Quillmast Client CA", now)
    files = {CA: _cert_pem(ca.cert), OTHER_CA: _cert_pem(other_ca.cert),
             CLIENT_CA: _cert_pem(client_ca.cert)}

    servers = [
        (SERVER_CERT, SERVER_KEY, ca, SERVER_NAMES, valid),
        (UNTRUSTED_CERT, UNTRUSTED_KEY, other_ca, SERVER_NAMES, valid),
        (WRONG_NAME_CERT, WRONG_NAME_KEY, ca, (WRONG_NAME,), valid),
        (EXPIRED_CERT, EXPIRED_KEY, ca, SERVER_NAMES, expired),
    ]
    for cert_name, key_name, authority, names, (start, end) in servers:
        key = _ec_key()
        cert = authority.issue(key, names[0], names, server_auth, start, end)
        files[cert_name], files[key_name] = _cert_pem(cert), _key_pem(key)

    client_key = _rsa_key()
    client_cert = client_ca.issue(client_key, "quillmast-client", (), client_auth, *valid)
    files[CLIENT_CERT], files[CLIENT_KEY] = _cert_pem(client_cert), _key_pem(client_key)
    files[CLIENT_MISMATCHED_KEY] = _key_pem(_rsa_key())

    paths = {}
    for name, data in files.items():
        path = os.path.join(directory, name)
        # Keys readable by their owner only, as a client expects of a private key.
        mode = 0o600 if name.endswith(".key") else 0o644
        descriptor = os.open(path + ".part", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(descriptor, "wb") as out:
            out.write(data)
        os.replace(path + ".part", path)
        paths[name] = path
    return paths


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    for name in write_kit(sys.argv[1]):
        print(name)


if __name__ == "__main__":
    main()
