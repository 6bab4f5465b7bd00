#!/usr/bin/python3
"""Self-tests of the TLS test peers: the certificate kit and submission_server.py, checked with
clients that are not ours (Python's smtplib and ssl, GNU SASL's gsasl).

Usage: peers_test.py [--list | CLASS...]
CTest runs each class as a test of its own (--list names them). Each class makes its own
certificate kit and servers in a temporary directory; servers listen on loopback ports the
system chooses and are stopped at the end of each case. Every wait is bounded.
"""

import base64
import json
import os
import select
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
sys.path.insert(0, TESTING)
import certificate_kit as kit  # noqa: E402
import secret_forms  # noqa: E402
import submission_server  # noqa: E402

SERVER = os.path.join(TESTING, "submission_server.py")
LIMIT = 20  # seconds for a server to start, a client to finish, a reply to come
USER = "alice"
PASSWORD = "s3cret=,pass"


class Peers(unittest.TestCase):
    """Makes a certificate kit for the class, and starts servers that stop with the case."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.TemporaryDirectory(prefix="quillmast-peers-")
        cls.certs = kit.write_kit(os.path.join(cls.workdir.name, "certs"))

    @classmethod
    def tearDownClass(cls):
        cls.workdir.cleanup()

    def start(self, *arguments, host="127.0.0.1"):
        """Starts submission_server.py; returns its port, its transcript and its mail folder."""
        directory = tempfile.mkdtemp(dir=self.workdir.name)
        log, mail = os.path.join(directory, "log"), os.path.join(directory, "mail")
        server = subprocess.Popen(
            [sys.executable, SERVER, "--host", host, "--log", log, "--save-dir", mail,
             "--lifetime", "120", *arguments],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.addCleanup(self._stop, server)
        ready, _, _ = select.select([server.stdout], [], [], LIMIT)
        self.assertTrue(ready, "the server did not start")
        port = int(server.stdout.readline())
        return port, log, mail

    def _stop(self, server):
        server.terminate()
        try:
            _, errors = server.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            _, errors = server.communicate()
        self.assertNotIn(b"Traceback", errors, errors.decode(errors="replace"))

    def cert(self, name):
        return self.certs[name]

    def tls(self, *names):
        """The server options that present the named certificate and key."""
        return ["--cert", self.cert(names[0]), "--key", self.cert(names[1])]

    def client_context(self, cert=None, key=None):
        context = ssl.create_default_context(cafile=self.cert(kit.CA))
        if cert:
            context.load_cert_chain(self.cert(cert), self.cert(key))
        return context

    def starttls(self, port, context=None):
        client = smtplib.SMTP("localhost", port, timeout=LIMIT)
        self.addCleanup(client.close)
        client.starttls(context=context or self.client_context())
        client.ehlo()
        return client


def read_log(path):
    with open(path, "rb") as log:
        return log.read().splitlines()


def wait_for_record(path, prefix):
    """The first transcript line that starts with prefix, once the server has written it."""
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        found = [line for line in read_log(path) if line.startswith(prefix)]
        if found:
            return found[0]
        time.sleep(0.02)
    raise AssertionError(f"no {prefix!r} in the transcript")


def verdicts(log):
    """The codes of the replies that end a login, in order."""
    return [line[3:6] for line in log if line[:6] in (b"S: 235", b"S: 535", b"S: 501")]


class CertificateKit(Peers):
    def test_files_have_the_documented_names(self):
        names = {
            "ca.pem", "server.pem", "server.key", "untrusted.pem", "untrusted.key",
            "other-ca.pem", "wrong-name.pem", "wrong-name.key", "expired.pem", "expired.key",
            "client-ca.pem", "client.pem", "client.key", "client-mismatched.key",
        }
        self.assertEqual(set(self.certs), names)
        self.assertEqual(set(os.listdir(os.path.dirname(self.cert(kit.CA)))), names)

    def test_client_key_matches_its_certificate_and_the_other_does_not(self):
        for key, matches in ((kit.CLIENT_KEY, True), (kit.CLIENT_MISMATCHED_KEY, False)):
            with self.subTest(key=key):
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                load = lambda: context.load_cert_chain(self.cert(kit.CLIENT_CERT), self.cert(key))
                if matches:
                    load()
                else:
                    self.assertRaisesRegex(ssl.SSLError, "KEY_VALUES_MISMATCH", load)


class Certificates(Peers):
    # (certificate, key, address the server listens on, name the client checks,
    #  OpenSSL's verification error or None)
    CASES = [
        (kit.SERVER_CERT, kit.SERVER_KEY, "127.0.0.1", "localhost", None),
        (kit.SERVER_CERT, kit.SERVER_KEY, "127.0.0.1", "127.0.0.1", None),
        (kit.SERVER_CERT, kit.SERVER_KEY, "::1", "::1", None),
        (kit.UNTRUSTED_CERT, kit.UNTRUSTED_KEY, "127.0.0.1", "localhost",
         "unable to get local issuer certificate"),
        (kit.WRONG_NAME_CERT, kit.WRONG_NAME_KEY, "127.0.0.1", "localhost", "Hostname mismatch"),
        (kit.WRONG_NAME_CERT, kit.WRONG_NAME_KEY, "127.0.0.1", kit.WRONG_NAME, None),
        (kit.EXPIRED_CERT, kit.EXPIRED_KEY, "127.0.0.1", "localhost", "certificate has expired"),
    ]

    def test_each_certificate_verifies_as_meant(self):
        for cert, key, address, name, error in self.CASES:
            with self.subTest(cert=cert, name=name):
                port, _, _ = self.start("--tls", "on-connect", *self.tls(cert, key), host=address)
                with socket.create_connection((address, port), timeout=LIMIT) as raw:
                    wrap = lambda: self.client_context().wrap_socket(raw, server_hostname=name)
                    if error:
                        with self.assertRaises(ssl.SSLCertVerificationError) as caught:
                            wrap()
                        self.assertIn(error, caught.exception.verify_message)
                        continue
                    with wrap() as secure:
                        self.assertTrue(secure.recv(1024).startswith(b"220 "))


def xoauth2(user, token):
    return f"user={user}\x01auth=Bearer {token}\x01\x01"


def oauthbearer(user, token):
    # RFC 7628 §3.1, with the host and port pairs its examples carry.
    return f"n,a={user},\x01host=localhost\x01port=587\x01auth=Bearer {token}\x01\x01"


def smtplib_login(port, ca, mechanism, user, password):
    """A login by smtplib over STARTTLS; the code of its last reply."""
    with smtplib.SMTP("localhost", port, timeout=LIMIT) as client:
        client.starttls(context=ssl.create_default_context(cafile=ca))
        client.ehlo()
        client.user, client.password = user, password
        builders = {"XOAUTH2": xoauth2, "OAUTHBEARER": oauthbearer}
        if mechanism in builders:
            first = builders[mechanism](user, password)
            # The answer to the error challenge: %x01 for OAUTHBEARER, empty for XOAUTH2.
            after = "\x01" if mechanism == "OAUTHBEARER" else ""
            answer = lambda challenge=None: first if challenge is None else after
        else:
            answer = getattr(client, "auth_" + mechanism.lower().replace("-", "_"))
        try:
            return client.auth(mechanism, answer)[0]
        except smtplib.SMTPAuthenticationError as refused:
            return refused.smtp_code


def gsasl_login(port, ca, mechanism, user, password):
    """A login by GNU SASL's command-line client over STARTTLS; 235 or 535."""
    completed = subprocess.run(
        ["gsasl", "--smtp", "--connect", f"127.0.0.1:{port}", "--hostname", "localhost",
         "--starttls", "--x509-ca-file", ca, "--no-cb", "--mechanism", mechanism,
         "--authentication-id", user, "--password", password, "--quiet"],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=LIMIT,
    )
    return 235 if completed.returncode == 0 else 535


class Logins(Peers):
    CLIENTS = [
        ("PLAIN", smtplib_login),
        ("LOGIN", smtplib_login),
        ("CRAM-MD5", smtplib_login),
        ("SCRAM-SHA-256", gsasl_login),
        ("OAUTHBEARER", smtplib_login),
        ("XOAUTH2", smtplib_login),
    ]
    CREDENTIALS = [(USER, PASSWORD, 235), (USER, PASSWORD + "x", 535), ("bob", PASSWORD, 535)]

    def test_each_mechanism_takes_the_right_password_only(self):
        port, log, _ = self.start(
            "--tls", "starttls-required", *self.tls(kit.SERVER_CERT, kit.SERVER_KEY),
            "--user", USER, "--password", PASSWORD, "--auth-required",
        )
        for mechanism, login in self.CLIENTS:
            for user, password, code in self.CREDENTIALS:
                with self.subTest(mechanism=mechanism, user=user, password=password):
                    before = len(read_log(log))
                    self.assertEqual(login(port, self.cert(kit.CA), mechanism, user, password),
                                     code)
                    # The server's own verdict, whatever the client made of it.
                    self.assertEqual(verdicts(read_log(log)[before:]), [str(code).encode()])

    def test_scram_replays_the_exchange_of_rfc_7677(self):
        scram = submission_server.ScramSha256(
            "user", "pencil", salt=base64.b64decode("W22ZaJ0SNY7soEsUEjb6gQ=="),
            server_nonce="%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0",
        )
        nonce = "rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0"
        self.assertEqual(
            scram.first(b"n,,n=user,r=rOprNGfwEbeRWgbNEkqO"),
            f"r={nonce},s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096".encode(),
        )
        proof = "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ="
        self.assertEqual(
            scram.final(f"c=biws,r={nonce},p={proof}".encode()),
            b"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=",
        )

    def test_gnu_sasl_refuses_a_wrong_scram_server_signature(self):
        port, log, _ = self.start(
            "--tls", "starttls", *self.tls(kit.SERVER_CERT, kit.SERVER_KEY),
            "--user", USER, "--password", PASSWORD, "--scram-signature", "wrong",
        )
        result = gsasl_login(port, self.cert(kit.CA), "SCRAM-SHA-256", USER, PASSWORD)
        self.assertEqual(result, 535)
        challenges = [base64.b64decode(line[7:]) for line in read_log(log)
                      if line.startswith(b"S: 334 ")]
        # The client got as far as the server-final message, and would not accept it.
        self.assertTrue(challenges[-1].startswith(b"v="), challenges)
        self.assertNotIn(b"235", verdicts(read_log(log)))


class Policy(Peers):
    PLAIN_LOGIN = "AUTH PLAIN " + base64.b64encode(f"\0{USER}\0{PASSWORD}".encode()).decode()
    ALL = " ".join(sorted(submission_server.MECHANISMS))
    LOGINS = ["--user", USER, "--password", PASSWORD]
    # (server options, STARTTLS first, AUTH list in the EHLO reply, [(command, reply code)])
    CASES = [
        (["--tls", "starttls-required", *LOGINS], False, None,
         [("MAIL FROM:<a@example.com>", 530), (PLAIN_LOGIN, 530)]),
        (["--tls", "starttls", *LOGINS], False, None,
         [(PLAIN_LOGIN, 538), ("MAIL FROM:<a@example.com>", 250)]),
        (["--tls", "starttls", "--auth-in-clear", *LOGINS], False, ALL, [(PLAIN_LOGIN, 235)]),
        (["--tls", "starttls", "--auth-required", *LOGINS], True, ALL,
         [("MAIL FROM:<a@example.com>", 530), (PLAIN_LOGIN, 235),
          ("MAIL FROM:<a@example.com>", 250)]),
        (["--tls", "starttls", "--mechanisms", "PLAIN,SCRAM-SHA-256", *LOGINS], True,
         "PLAIN SCRAM-SHA-256", [("AUTH LOGIN", 504), (PLAIN_LOGIN, 235)]),
        (["--tls", "starttls"], True, None, [(PLAIN_LOGIN, 504)]),
    ]

    def test_what_each_server_offers_and_refuses(self):
        for options, secure, offered, dialogue in self.CASES:
            with self.subTest(options=options, secure=secure):
                port, _, _ = self.start(*options, *self.tls(kit.SERVER_CERT, kit.SERVER_KEY))
                with smtplib.SMTP("localhost", port, timeout=LIMIT) as client:
                    client.ehlo()
                    self.assertTrue(client.has_extn("starttls"))
                    if secure:
                        client.starttls(context=self.client_context())
                        client.ehlo()
                    self.assertEqual(client.esmtp_features.get("auth", "").strip() or None,
                                     offered)
                    for command, code in dialogue:
                        self.assertEqual(client.docmd(command)[0], code, command)


def send_one(client):
    client.sendmail("a@example.com", ["b@example.org"], b"Subject: hello\r\n\r\nhi\r\n")


def saved(mail):
    with open(os.path.join(mail, "1.json"), encoding="utf-8") as facts:
        return json.load(facts)


class ImplicitTls(Peers):
    def test_a_login_and_a_message_over_tls_from_the_first_octet(self):
        port, log, mail = self.start(
            "--tls", "on-connect", *self.tls(kit.SERVER_CERT, kit.SERVER_KEY),
            "--user", USER, "--password", PASSWORD, "--auth-required",
        )
        context = self.client_context()
        with smtplib.SMTP_SSL("localhost", port, context=context, timeout=LIMIT) as client:
            client.ehlo()
            self.assertFalse(client.has_extn("starttls"))
            client.login(USER, PASSWORD)
            send_one(client)
        self.assertEqual(saved(mail)["tls"], "TLSv1.3")
        self.assertEqual(saved(mail)["auth_user"], USER)
        self.assertTrue(read_log(log)[1].startswith(b"* tls TLSv1.3 "), read_log(log)[:2])


class ClientCertificates(Peers):
    # (client certificate, its key, accepted)
    CASES = [
        (None, None, False),
        (kit.CLIENT_CERT, kit.CLIENT_KEY, True),
        # Signed by the server CA, not by the client CA.
        (kit.SERVER_CERT, kit.SERVER_KEY, False),
    ]

    def test_only_a_certificate_from_the_client_ca_is_taken(self):
        for cert, key, accepted in self.CASES:
            with self.subTest(cert=cert):
                port, log, mail = self.start(
                    "--tls", "starttls", *self.tls(kit.SERVER_CERT, kit.SERVER_KEY),
                    "--client-ca", self.cert(kit.CLIENT_CA),
                )
                context = self.client_context(cert, key)
                if accepted:
                    send_one(self.starttls(port, context))
                    tls = [line for line in read_log(log) if line.startswith(b"* tls ")]
                    self.assertTrue(tls[0].endswith(b" client CN=quillmast-client"), tls)
                    self.assertEqual(saved(mail)["tls"], "TLSv1.3")
                    continue
                # Under TLS 1.3 the client learns of the refusal at its first read.
                refusals = (ssl.SSLError, smtplib.SMTPServerDisconnected, ConnectionError)
                with self.assertRaises(refusals):
                    send_one(self.starttls(port, context))
                wait_for_record(log, b"* tls failed: ")
                self.assertFalse(os.listdir(mail))


def read_until(connection, wanted, deadline):
    data = b""
    while not data.endswith(wanted):
        connection.settimeout(max(0.01, deadline - time.monotonic()))
        more = connection.recv(4096)
        if not more:
            break
        data += more
    return data


class StartTlsAnswers(Peers):
    def test_inject_sends_a_line_after_the_220_then_completes_the_handshake(self):
        port, log, mail = self.start(
            "--tls", "starttls", *self.tls(kit.SERVER_CERT, kit.SERVER_KEY),
            "--starttls-answer", "inject",
        )
        deadline = time.monotonic() + LIMIT
        with socket.create_connection(("127.0.0.1", port), timeout=LIMIT) as raw:
            read_until(raw, b"\r\n", deadline)
            raw.sendall(b"EHLO client.example\r\n")
            read_until(raw, b"250 HELP\r\n", deadline)
            raw.sendall(b"STARTTLS\r\n")
            # Both lines come before the client has sent a single octet of the handshake.
            self.assertEqual(read_until(raw, b"250 injected\r\n", deadline),
                             b"220 Ready to start TLS\r\n250 injected\r\n")
            with self.client_context().wrap_socket(raw, server_hostname="localhost") as secure:
                secure.sendall(b"EHLO client.example\r\n")
                reply = read_until(secure, b"250 HELP\r\n", deadline)
                self.assertTrue(reply.startswith(b"250-quillmast-test.example\r\n"), reply)
        self.assertIn(b"S: 250 injected", read_log(log))

    def test_refuse_answers_454_and_the_dialogue_goes_on_in_the_clear(self):
        port, log, mail = self.start(
            "--tls", "starttls", *self.tls(kit.SERVER_CERT, kit.SERVER_KEY),
            "--starttls-answer", "refuse",
        )
        with smtplib.SMTP("localhost", port, timeout=LIMIT) as client:
            client.ehlo()
            self.assertEqual(client.docmd("STARTTLS")[0], 454)
            send_one(client)
        self.assertIsNone(saved(mail)["tls"])
        self.assertFalse(any(line.startswith(b"* tls") for line in read_log(log)))


class SecretForms(unittest.TestCase):
    def test_a_secret_is_found_in_base64_at_every_offset(self):
        secret = PASSWORD.encode()
        forms = secret_forms.forms(secret)
        for before in range(6):
            for after in range(4):
                with self.subTest(before=before, after=after):
                    encoded = base64.b64encode(b"\xff" * before + secret + b"\x01" * after)
                    self.assertTrue(any(form in encoded for form in forms), encoded)
                    # One octet changed in the middle, so every form must differ.
                    other = base64.b64encode(b"\xff" * before + b"s3cret=;pass" + b"\x01" * after)
                    self.assertFalse(any(form in other for form in forms), other)


def main():
    if sys.argv[1:] == ["--list"]:
        loader = unittest.TestLoader()
        classes = [name for name, value in sorted(globals().items())
                   if isinstance(value, type) and issubclass(value, unittest.TestCase)
                   and loader.getTestCaseNames(value)]
        print(";".join(classes))
        return
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
