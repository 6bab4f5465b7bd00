#!/usr/bin/python3
"""A submission server for the TLS and login tests, on Debian's python3-aiosmtpd.

The tests start it as a process and stop it with SIGTERM:

  submission_server.py [--port-file FILE] [--save-dir DIR] [--log FILE]
      [--tls off|starttls|starttls-required|on-connect --cert PEM --key PEM]
      [--client-ca PEM] [--starttls-answer ready|inject|refuse]
      [--user USER --password PASSWORD] [--mechanisms NAME,...] [--auth-required]
      [--auth-in-clear] [--scram-signature right|wrong] [--host 127.0.0.1] [--lifetime SECONDS]

For example, a submission server on 587's terms, whose port a test reads from standard output:

  /usr/bin/python3 testing/submission_server.py --tls starttls-required \
      --cert KIT/server.pem --key KIT/server.key --user alice --password s3cret \
      --auth-required --save-dir DIR/mail --log DIR/log

It listens on --host (a loopback address) on a port the system chooses and, once it accepts
connections, writes that port to --port-file, or prints it on standard output without one.
It runs until SIGTERM or SIGINT, or until --lifetime seconds have passed.

TLS: `starttls` offers STARTTLS (RFC 3207), `starttls-required` refuses everything but EHLO,
NOOP, STARTTLS and QUIT before it (530), `on-connect` speaks TLS from the first octet
(RFC 8314 §3). The server presents --cert and --key; with --client-ca it asks for a client
certificate and ends the handshake, with TLS's alert, unless one signed by that CA comes. --starttls-answer
`inject` answers STARTTLS with its 220 and, in the same write, "250 injected" before the
handshake, as an attacker on the path would; `refuse` answers 454 and stays in the clear.

Logins (RFC 4954) with --user and --password: PLAIN and LOGIN (aiosmtpd's own), CRAM-MD5
(RFC 2195), SCRAM-SHA-256 (RFC 7677; the server-final message goes out as a 334 challenge,
and with `--scram-signature wrong` it carries a signature the client must reject), OAUTHBEARER
(RFC 7628) and XOAUTH2, whose bearer token is the password. --mechanisms advertises only the
ones named. AUTH is offered and taken only under TLS unless --auth-in-clear; --auth-required
refuses MAIL before a login (530). SCRAM takes the password as its UTF-8 octets, which is what
SASLprep makes of printable ASCII.

Each message accepted is saved in --save-dir as testing/smtp_server.py does (N.eml, N.json);
N.json also records "tls" (the protocol version, or null) and "auth_user" (or null). Without
--save-dir messages are accepted and dropped.

--log receives a transcript, one record a line, written as it happens: "C: " and a line the
client sent (as received, decrypted once TLS is up, without its CR LF), "S: " and a line the
server sent, "* " and an event: "* connection from ADDRESS PORT", "* tls VERSION CIPHER"
(with " client CN=NAME" for a client certificate), "* tls failed: REASON", "* closed". Logins
are recorded as sent, so the log holds what the client disclosed. A reply is recorded before
it is sent, so a client that has read it finds it there; "* tls failed" and "* closed" may come
after the client has seen the end, and are worth waiting for.
"""

import argparse
import asyncio
import asyncio.sslproto
import base64
import binascii
import hashlib
import hmac
import json
import logging
import os
import secrets
import ssl
import sys
import time
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, auth_mechanism, syntax

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_server import SavingHandler, announce_port, serve_until_stopped  # noqa: E402

MECHANISMS = ("PLAIN", "LOGIN", "CRAM-MD5", "SCRAM-SHA-256", "OAUTHBEARER", "XOAUTH2")
INJECTED = b"250 injected"
HOSTNAME = "quillmast-test.example"
# A partial line longer than this is recorded as it stands, so the transcript stays bounded.
LONGEST_RECORDED_LINE = 1024 * 1024


class Transcript:
    """The --log file, shared by every connection; each record goes out in one write."""

    def __init__(self, path):
        self.out = open(path, "ab", buffering=0) if path else None

    def record(self, kind, text):
        if self.out is None:
            return
        if isinstance(text, str):
            text = text.encode("utf-8", "backslashreplace")
        self.out.write(kind + b" " + text + b"\n")


class ScramSha256:
    """The server side of one SCRAM-SHA-256 login (RFC 5802 §5, RFC 7677).

    first() takes the client-first-message and returns the server-first-message; final()
    takes the client-final-message and returns the server-final-message when the proof is
    right, None when it is not. A message that breaks the syntax raises ValueError. The
    salt, iteration count and server nonce are given only to replay a known exchange.
    """

    def __init__(self, user, password, salt=None, iterations=4096, server_nonce=None):
        self.user = user
        self.password = password
        self.salt = salt if salt is not None else secrets.token_bytes(16)
        self.iterations = iterations
        self.server_nonce = server_nonce or secrets.token_urlsafe(18)
        self.user_matches = False

    def first(self, client_first):
        text = client_first.decode("utf-8")
        cb_flag, authzid, bare = _fields(text, 3)
        # Without a -PLUS mechanism offered, "p=" (channel binding in use) cannot be right
        # (RFC 5802 §6); "y" says the client could bind but thinks the server cannot.
        if cb_flag not in ("n", "y"):
            raise ValueError("channel binding was not offered")
        if authzid and not authzid.startswith("a="):
            raise ValueError("bad authorization identity")
        name, rest = _fields(bare, 2)
        nonce = rest.split(",")[0]
        if not name.startswith("n=") or not nonce.startswith("r=") or len(nonce) < 3:
            raise ValueError("the first message wants n= and r=")
        self.user_matches = _sasl_name(name[2:]) == self.user
        self.gs2_header = f"{cb_flag},{authzid},"
        self.client_first_bare = bare
        self.nonce = nonce[2:] + self.server_nonce
        salt = base64.b64encode(self.salt).decode("ascii")
        self.server_first = f"r={self.nonce},s={salt},i={self.iterations}"
        return self.server_first.encode("ascii")

    def final(self, client_final):
        text = client_final.decode("utf-8")
        without_proof, found, proof = text.rpartition(",p=")
        if not found:
            raise ValueError("the final message has no proof")
        binding, rest = _fields(without_proof, 2)
        nonce = rest.split(",")[0]
        if binding != "c=" + base64.b64encode(self.gs2_header.encode()).decode("ascii"):
            raise ValueError("c= does not repeat the GS2 header")
        if nonce != "r=" + self.nonce:
            raise ValueError("r= is not the nonce")
        try:
            proof = base64.b64decode(proof, validate=True)
        except binascii.Error as error:
            raise ValueError("the proof is not base64") from error
        salted = hashlib.pbkdf2_hmac(
            "sha256", self.password.encode("utf-8"), self.salt, self.iterations
        )
        client_key = _hmac(salted, b"Client Key")
        stored_key = hashlib.sha256(client_key).digest()
        message = ",".join((self.client_first_bare, self.server_first, without_proof))
        client_signature = _hmac(stored_key, message.encode("utf-8"))
        if len(proof) != len(client_signature):
            return None
        claimed_key = bytes(a ^ b for a, b in zip(proof, client_signature))
        if not self.user_matches or not hmac.compare_digest(
            hashlib.sha256(claimed_key).digest(), stored_key
        ):
            return None
        signature = _hmac(_hmac(salted, b"Server Key"), message.encode("utf-8"))
        return b"v=" + base64.b64encode(signature)


def _hmac(key, text):
    return hmac.new(key, text, hashlib.sha256).digest()


def _fields(text, count):
    """The first count - 1 comma-separated fields of text, and the rest."""
    parts = text.split(",", count - 1)
    if len(parts) != count:
        raise ValueError("too few attributes")
    return parts


def _sasl_name(text):
    """A saslname decoded: "=2C" is ",", "=3D" is "=", no other "=" (RFC 5802 §5.1)."""
    if text.replace("=2C", "").replace("=3D", "").count("="):
        raise ValueError("bad saslname")
    return text.replace("=2C", ",").replace("=3D", "=")


def oauthbearer_fields(message):
    """The authorization identity and key/value pairs of an OAUTHBEARER client response
    (RFC 7628 §3.1: gs2-header, then %x01, each key=value ended by %x01, and a last %x01)."""
    header, found, rest = message.decode("utf-8").partition("\x01")
    if not found or not rest.endswith("\x01"):
        raise ValueError("not ended by %x01")
    cb_flag, authzid, after = _fields(header, 3)
    if cb_flag not in ("n", "y") or after or (authzid and not authzid.startswith("a=")):
        raise ValueError("bad GS2 header")
    return _sasl_name(authzid[2:]) if authzid else None, _pairs(rest[:-1])


def xoauth2_fields(message):
    """The key/value pairs of an XOAUTH2 client response: user=..., auth=..., each ended by
    %x01, and a last %x01."""
    text = message.decode("utf-8")
    if not text.endswith("\x01"):
        raise ValueError("not ended by %x01")
    return _pairs(text[:-1])


def _pairs(text):
    if text and not text.endswith("\x01"):
        raise ValueError("a pair not ended by %x01")
    pairs = {}
    for pair in text.split("\x01")[:-1]:
        key, found, value = pair.partition("=")
        if not found or not key.isalpha():
            raise ValueError("bad key/value pair")
        pairs[key] = value
    return pairs


def _bearer_token(pairs):
    scheme, _, token = pairs.get("auth", "").partition(" ")
    if scheme.lower() != "bearer" or not token:
        raise ValueError("auth= wants a bearer token")
    return token


def _refused():
    return AuthResult(success=False, handled=False)


def _malformed(error):
    return AuthResult(success=False, handled=False, message=f"501 5.5.2 {error}")


# The reply was already sent (the client cancelled with "*", or sent bad base64).
HANDLED = AuthResult(success=False, handled=True)


async def _first_response(server, args):
    """The client's first SASL message: the initial response on the AUTH line ("=" is an
    empty one, RFC 4954 §4), or the answer to an empty challenge."""
    if len(args) == 1:
        return await server.challenge_auth("")
    if args[1] == "=":
        return b""
    try:
        return base64.b64decode(args[1], validate=True)
    except binascii.Error:
        await server.push("501 5.5.2 Can't decode base64")
        return MISSING


class SubmissionHandler(SavingHandler):
    """Saves messages and checks logins. The auth_ methods are aiosmtpd's hooks for the
    mechanisms it lacks; PLAIN and LOGIN come to authenticate()."""

    def __init__(self, save_dir, transcript, user, password, scram_signature):
        super().__init__(save_dir)
        self.transcript = transcript
        self.user = user
        self.password = password
        self.scram_signature = scram_signature

    def facts(self, session, envelope):
        facts = super().facts(session, envelope)
        facts["tls"] = session.tls_version
        facts["auth_user"] = session.auth_data
        return facts

    async def handle_DATA(self, server, session, envelope):
        if self.save_dir is None:
            return "250 OK message accepted"
        return await super().handle_DATA(server, session, envelope)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        # aiosmtpd lists AUTH even with no mechanism left to offer.
        return [line for line in responses if line != "250-AUTH "]

    async def handle_exception(self, error):
        reason = error.__cause__ or error
        if type(error).__name__ == "TLSSetupException":
            self.transcript.record(b"*", f"tls failed: {reason}")
        else:
            self.transcript.record(b"*", f"error: {type(reason).__name__}: {reason}")
        return f"500 Error: ({type(error).__name__}) {error}"

    def _accept(self, user):
        return AuthResult(success=True, auth_data=self.user) if user == self.user else _refused()

    def _password_is(self, candidate):
        return hmac.compare_digest(candidate, self.password.encode("utf-8"))

    def authenticate(self, server, session, envelope, mechanism, login_password):
        if not self._password_is(login_password.password):
            return _refused()
        return self._accept(login_password.login.decode("utf-8", "replace"))

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM_MD5(self, server, args):
        if len(args) > 1:
            return _malformed("CRAM-MD5 has no initial response")
        # RFC 2195 §2: a unique challenge in the form of a message identifier.
        challenge = f"<{secrets.randbelow(10**12)}.{int(time.time())}@{HOSTNAME}>".encode()
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return HANDLED
        user, found, digest = answer.rpartition(b" ")
        if not found:
            return _malformed("CRAM-MD5 wants a user and a digest")
        expected = hmac.new(self.password.encode("utf-8"), challenge, hashlib.md5).hexdigest()
        if not hmac.compare_digest(digest, expected.encode("ascii")):
            return _refused()
        return self._accept(user.decode("utf-8", "replace"))

    @auth_mechanism("SCRAM-SHA-256")
    async def auth_SCRAM_SHA_256(self, server, args):
        scram = ScramSha256(self.user, self.password)
        try:
            client_first = await _first_response(server, args)
            if client_first is MISSING:
                return HANDLED
            client_final = await server.challenge_auth(scram.first(client_first))
            if client_final is MISSING:
                return HANDLED
            server_final = scram.final(client_final)
        except ValueError as error:
            return _malformed(error)
        if server_final is None:
            return _refused()
        if self.scram_signature == "wrong":
            signature = bytearray(base64.b64decode(server_final[2:]))
            signature[0] ^= 1
            server_final = b"v=" + base64.b64encode(signature)
        # SASL's additional data with success goes out as a 334 challenge, which the client
        # answers with an empty line before the 235 (RFC 4954 §4).
        answer = await server.challenge_auth(server_final)
        if answer is MISSING:
            return HANDLED
        if answer:
            return _malformed("the server-final message wants an empty answer")
        return AuthResult(success=True, auth_data=self.user)

    @auth_mechanism("OAUTHBEARER")
    async def auth_OAUTHBEARER(self, server, args):
        response = await _first_response(server, args)
        if response is MISSING:
            return HANDLED
        try:
            authzid, pairs = oauthbearer_fields(response)
            token = _bearer_token(pairs)
        except ValueError as error:
            return _malformed(error)
        if authzid in (None, self.user) and hmac.compare_digest(token, self.password):
            return AuthResult(success=True, auth_data=self.user)
        # RFC 7628 §3.2.2: the error goes out as a challenge, the client answers it with a
        # single %x01, and only then does the server end the login.
        error = json.dumps({"status": "invalid_token", "scope": "mail"}).encode()
        return await self._refuse_after_error(server, error, b"\x01")

    @auth_mechanism("XOAUTH2")
    async def auth_XOAUTH2(self, server, args):
        response = await _first_response(server, args)
        if response is MISSING:
            return HANDLED
        try:
            pairs = xoauth2_fields(response)
            token = _bearer_token(pairs)
        except ValueError as error:
            return _malformed(error)
        if pairs.get("user") == self.user and hmac.compare_digest(token, self.password):
            return AuthResult(success=True, auth_data=self.user)
        # As OAUTHBEARER, but the client answers the error with an empty line.
        error = json.dumps({"status": "401", "schemes": "bearer", "scope": "mail"}).encode()
        return await self._refuse_after_error(server, error, b"")

    async def _refuse_after_error(self, server, error, expected_answer):
        answer = await server.challenge_auth(error)
        if answer is MISSING:
            return HANDLED
        if answer != expected_answer:
            return _malformed(f"the error challenge wants {expected_answer!r} as its answer")
        return _refused()


class SubmissionSMTP(SMTP):
    """aiosmtpd's server with a transcript, TLS on connect, and the STARTTLS answers."""

    def __init__(self, handler, transcript, starttls_answer, **options):
        super().__init__(handler, **options)
        self.transcript = transcript
        self.starttls_answer = starttls_answer
        self.inject_after_reply = False
        self.received = b""
        self.closed = False

    def _create_session(self):
        session = super()._create_session()
        session.tls_version = None
        return session

    def connection_made(self, transport):
        # Called again by the TLS layer once a STARTTLS handshake is done.
        upgraded = self.transport is not None
        super().connection_made(transport)
        if not upgraded:
            address, port = transport.get_extra_info("peername")[:2]
            self.transcript.record(b"*", f"connection from {address} {port}")
        ssl_object = transport.get_extra_info("ssl_object")
        if ssl_object is None:
            return
        self.session.tls_version = ssl_object.version()
        event = f"tls {ssl_object.version()} {ssl_object.cipher()[0]}"
        client = ssl_object.getpeercert()
        if client:
            names = [value for rdn in client["subject"] for key, value in rdn
                     if key == "commonName"]
            event += " client CN=" + ",".join(names)
        self.transcript.record(b"*", event)

    def data_received(self, data):
        self.received += data
        *lines, self.received = self.received.split(b"\r\n")
        if len(self.received) > LONGEST_RECORDED_LINE:
            lines.append(self.received)
            self.received = b""
        for line in lines:
            self.transcript.record(b"C:", line)
        super().data_received(data)

    def connection_lost(self, error):
        if not self.closed:
            self.closed = True
            if self.received:
                self.transcript.record(b"C:", self.received)
            self.transcript.record(b"*", "closed")
        super().connection_lost(error)

    async def push(self, status):
        reply = status.encode("ascii") if isinstance(status, str) else status
        self.transcript.record(b"S:", reply)
        if not self.inject_after_reply:
            await super().push(status)
            return
        self.inject_after_reply = False
        self.transcript.record(b"S:", INJECTED)
        # One write, so the injected line reaches the client with the 220 before any
        # handshake can begin.
        self._writer.write(reply + b"\r\n" + INJECTED + b"\r\n")
        await self._writer.drain()

    @syntax("STARTTLS", when="tls_context")
    async def smtp_STARTTLS(self, arg):
        if self.starttls_answer == "refuse" and not arg:
            await self.push("454 4.7.0 TLS not available due to temporary reason")
            return
        self.inject_after_reply = self.starttls_answer == "inject" and not arg
        await super().smtp_STARTTLS(arg)


class AlertingSSLProtocol(asyncio.sslproto.SSLProtocol):
    """asyncio's TLS layer, which sends the alert of a failed handshake before it drops the
    connection. asyncio drops it with what is still unsent, alert and all; a server on OpenSSL
    sends it (RFC 8446 §6.2), and under TLS 1.3 that alert is all a client refused for its
    certificate is told: its own side of the handshake has ended by then."""

    def _on_handshake_complete(self, handshake_exc):
        if handshake_exc is not None:
            alert = self._outgoing.read()
            if alert:
                self._transport.write(alert)
        super()._on_handshake_complete(handshake_exc)


def tls_context(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(args.client_ca)
    return context


async def serve(args):
    transcript = Transcript(args.log)
    handler = SubmissionHandler(
        args.save_dir, transcript, args.user, args.password, args.scram_signature
    )
    context = tls_context(args) if args.tls != "off" else None
    offered = set(args.mechanisms) if args.user is not None else set()
    options = dict(
        enable_SMTPUTF8=False,
        decode_data=False,
        data_size_limit=args.size_limit,
        hostname=HOSTNAME,
        auth_required=args.auth_required,
        # On a connection that is TLS from its start aiosmtpd does not know it is; the
        # whole connection is encrypted, so AUTH may come at any time.
        auth_require_tls=not (args.auth_in_clear or args.tls == "on-connect"),
        auth_exclude_mechanism=set(MECHANISMS) - offered,
        authenticator=handler.authenticate,
        timeout=args.lifetime,
    )
    if args.tls in ("starttls", "starttls-required"):
        options.update(tls_context=context, require_starttls=args.tls == "starttls-required")
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SubmissionSMTP(handler, transcript, args.starttls_answer, **options),
        host=args.host,
        port=0,
        ssl=context if args.tls == "on-connect" else None,
    )
    announce_port(server, args.port_file)
    await serve_until_stopped(server, args.lifetime)


def parse_arguments(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port-file")
    parser.add_argument("--save-dir")
    parser.add_argument("--log")
    parser.add_argument("--size-limit", type=int, default=64 * 1024 * 1024)
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument(
        "--tls", choices=("off", "starttls", "starttls-required", "on-connect"), default="off"
    )
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--starttls-answer", choices=("ready", "inject", "refuse"), default="ready")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument(
        "--mechanisms",
        type=lambda text: [name.strip().upper() for name in text.split(",") if name.strip()],
        default=list(MECHANISMS),
    )
    parser.add_argument("--auth-required", action="store_true")
    parser.add_argument("--auth-in-clear", action="store_true")
    parser.add_argument("--scram-signature", choices=("right", "wrong"), default="right")
    args = parser.parse_args(argv)
    if args.tls != "off" and not (args.cert and args.key):
        parser.error("--tls wants --cert and --key")
    if (args.user is None) != (args.password is None):
        parser.error("--user and --password go together")
    if args.auth_required and args.user is None:
        parser.error("--auth-required wants --user and --password")
    unknown = set(args.mechanisms) - set(MECHANISMS)
    if unknown:
        parser.error("unknown mechanisms: " + ", ".join(sorted(unknown)))
    return args


def main():
    args = parse_arguments()
    # Both STARTTLS (in aiosmtpd) and TLS on connect (in the event loop) make theirs here.
    asyncio.sslproto.SSLProtocol = AlertingSSLProtocol
    if args.save_dir:
        os.makedirs(args.save_dir, exist_ok=True)
    # aiosmtpd warns on every connection about choices made here on purpose: AUTH on a
    # connection that is TLS from its start, and a required client certificate.
    warnings.filterwarnings("ignore", module="aiosmtpd")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
