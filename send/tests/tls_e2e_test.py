#!/usr/bin/python3
"""quillmast-send end to end with TLS and logins: the submission test server on loopback
(testing/submission_server.py, with the certificates of testing/certificate_kit.py) and the
scripted server must see exactly what each case allows, the message must arrive only where
it should, and the exit status and the log must say why.

Usage: tls_e2e_test.py --sender PATH (--list | CASE...)
Each case makes its own certificates and starts its own server in a temporary directory, so
cases run in parallel. Every wait is bounded. A case that cannot run here (no IPv6 loopback)
is skipped, and the exit status is then 4 unless another case failed.

In every case neither the password nor any base64 form of it may appear in the sender's
output, its standard error, the messages saved, or the server's records, except in the lines
the client sent; and the client sends it only with a mechanism that carries it.
"""

import json
import os
import re
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "..", "testing")
sys.path[0:0] = [HERE, PEERS]
import certificate_kit  # noqa: E402
import scripted_server as scripted  # noqa: E402
import secret_forms  # noqa: E402
from e2e_test import (  # noqa: E402
    EX_OK, EX_PROTOCOL, EX_TEMPFAIL, EX_UNAVAILABLE, FROM, SENDER_LIMIT, TO, Skipped, check,
    bytes_if_present, run_cases, start_peer, stop_process, wait_for)

EX_NOPERM, EX_CONFIG = 77, 78
SERVER_LIFETIME = "120"  # seconds, so a server left behind does not stay for long

USER = "alice"
PASSWORD = "Quartz-tulip-4417!"
# A bearer token is the password of OAUTHBEARER and XOAUTH2: only RFC 6750's characters.
TOKEN = "ya29.Quartz-tulip_4417~"
OTHER_PASSWORD = "Plover.wrong-2208~"  # a wrong one, and one that must not be used
SECRETS = (PASSWORD, TOKEN, OTHER_PASSWORD)
BODY = "Hello over TLS.\n.\nBye."
# The mechanisms whose client messages carry the password itself; the others prove that
# the client knows it without sending it (RFC 2195, RFC 5802).
CARRY_THE_PASSWORD = {"PLAIN", "LOGIN", "OAUTHBEARER", "XOAUTH2"}
MECHANISMS = ["SCRAM-SHA-256", "CRAM-MD5", "PLAIN", "LOGIN", "OAUTHBEARER", "XOAUTH2"]

NO_AUTH = "no AUTH"  # Case.auth: the server got no AUTH command


# ---------------------------------------------------------------- the servers


class SubmissionServer:
    """testing/submission_server.py in a process of its own, with its transcript."""

    def __init__(self, directory, options, host):
        self.log = os.path.join(directory, "server.log")
        self.saved = os.path.join(directory, "mail")
        port_file = os.path.join(directory, "port")
        self.process, self.port = start_peer(
            [os.path.join(PEERS, "submission_server.py"), "--host", host, "--port-file",
             port_file, "--save-dir", self.saved, "--log", self.log, "--lifetime",
             SERVER_LIFETIME, *options], port_file, "the submission server")

    def stop(self):
        stop_process(self.process)

    def records(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def settle(self):
        """Waits until the server has seen the end of every connection it took."""
        def settled():
            records = self.records()
            opened = sum(r.startswith(b"* connection from ") for r in records)
            return opened == records.count(b"* closed")
        wait_for(settled, "the server to see the connection end")

    def client_lines(self):
        return [r[3:] for r in self.records() if r.startswith(b"C: ")]

    def other_records(self):
        return [r for r in self.records() if not r.startswith(b"C: ")]

    def connections(self):
        return sum(r.startswith(b"* connection from ") for r in self.records())

    def saved_files(self):
        if not os.path.isdir(self.saved):
            return {}
        return {name: bytes_if_present(os.path.join(self.saved, name))
                for name in sorted(os.listdir(self.saved))}


class ScriptedPeer:
    """The scripted server: an SMTP server that offers neither STARTTLS nor AUTH."""

    def __init__(self):
        self.server = scripted.ScriptedServer()
        self.server.__enter__()
        self.port = self.server.port

    def stop(self):
        self.server.__exit__(None, None, None)

    def settle(self):
        self.stop()  # it serves one connection; the thread ends with it

    def client_lines(self):
        return [c.encode() for c in self.server.commands] + self.server.messages

    def other_records(self):
        return []

    def connections(self):
        return int(bool(self.server.commands))

    def saved_files(self):
        return {str(n): m for n, m in enumerate(self.server.messages, 1)}


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


# ---------------------------------------------------------------- the cases


def peer(tls="starttls-required", cert="server", login=True, auth_required=True, extra=(),
         password=PASSWORD):
    """The submission server's options; "{kit}" stands for the certificates' directory."""
    options = ["--tls", tls]
    if tls != "off":
        options += ["--cert", f"{{kit}}/{cert}.pem", "--key", f"{{kit}}/{cert}.key"]
    if login:
        options += ["--user", USER, "--password", password]
        if auth_required:
            options.append("--auth-required")
    return [*options, *extra]


SCRIPTED = "scripted"
CA = ["--tls-ca-path", "{kit}/ca.pem"]
SUBMISSION = "submission://alice@localhost:{port}"


class Case:
    def __init__(self, name, server, text, args=(), status=EX_OK, end=r"Sending Complete!",
                 tls_line="verified", delivered=True, auth_user=USER, auth=None,
                 password="environment", given=PASSWORD, environment=None, host="127.0.0.1",
                 after=None, connects=True, stderr=None, server_log=None):
        self.name = name
        self.server = server  # the submission server's options, or SCRIPTED
        self.text = text  # the server text; "{port}" stands for the server's port
        self.args = list(args)  # more for the sender; "{kit}" as in peer()
        self.status = status
        self.end = end  # a regular expression for the last line of the log
        self.tls_line = tls_line  # "verified", "not verified", or None for no "TLS: " line
        self.delivered = delivered  # whether the server saved the message
        self.tls = tls_line is not None  # whether the message went over TLS
        self.auth_user = auth_user  # who the server says logged in
        self.auth = auth  # the mechanism of the AUTH the server got, NO_AUTH, None for any
        self.password = password  # where the sender finds it: environment, file, option, None
        self.given = given  # the password given there
        self.environment = environment or {}
        self.host = host  # where the server listens
        # (start of a line the client sent, the commands that must follow it and no more)
        self.after = after
        self.connects = connects  # whether the sender connects at all
        self.stderr = stderr  # a regular expression for standard error; None: it is empty
        self.server_log = server_log  # a regular expression the server's records must match


def text_cases():
    """Each kind of server text reaches the server in its own way and logs in."""
    return [
        # The strongest mechanism that the server offers, when --auth names none.
        Case("text/submission", peer(), SUBMISSION, CA, auth="SCRAM-SHA-256"),
        Case("text/submission-user-percent-encoded",
             peer(login=False, extra=["--user", "alice@example.org", "--password", PASSWORD]),
             "submission://alice%40example.org@localhost:{port}", CA,
             auth_user="alice@example.org"),
        Case("text/submissions", peer(tls="on-connect"), "submissions://alice@localhost:{port}",
             CA, server_log=rb"\* tls TLSv1\.[23] "),
        Case("text/smtp-tls", peer(tls="starttls"), "smtp://localhost:{port}",
             ["--tls", "--auth-user", USER, *CA]),
        Case("text/smtp-tls-optional", peer(tls="starttls", login=False),
             "smtp://localhost:{port}", ["--tls-optional", *CA], auth_user=None, auth=NO_AUTH),
        Case("text/bare-host-tls-on-connect", peer(tls="on-connect"), "localhost:{port}",
             ["--tls-on-connect", "--auth-user", USER, *CA]),
    ]


def certificate_cases():
    untrusted = r"Sending Failed! \(the certificate of {host} is not trusted: {reason}\)"
    chain = r"the chain is not trusted \([^\n]+\)"
    refused = dict(status=EX_PROTOCOL, tls_line=None, delivered=False, after=("STARTTLS", []),
                   server_log=rb"\* tls failed")
    cases = [
        Case("cert/ca-path-address", peer(), "submission://alice@127.0.0.1:{port}", CA),
        Case("cert/ca-path-ipv6", peer(), "submission://alice@[::1]:{port}", CA, host="::1"),
        Case("cert/ssl-cert-file", peer(), SUBMISSION,
             environment={"SSL_CERT_FILE": "{kit}/ca.pem"}),
        # Neither: the system's store does not know the test CA.
        Case("cert/not-in-the-system-store", peer(), SUBMISSION,
             end=untrusted.format(host="localhost", reason=chain), **refused),
        Case("cert/untrusted", peer(cert="untrusted"), SUBMISSION, CA,
             end=untrusted.format(host="localhost", reason=chain), **refused),
        Case("cert/wrong-name", peer(cert="wrong-name"), SUBMISSION, CA,
             end=untrusted.format(host="localhost",
                                  reason=r"its name does not match \(it is for other\.example\)"),
             **refused),
        Case("cert/wrong-address", peer(cert="wrong-name"),
             "submission://alice@127.0.0.1:{port}", CA,
             end=untrusted.format(host=r"127\.0\.0\.1",
                                  reason=r"its name does not match \(it is for other\.example\)"),
             **refused),
        Case("cert/expired", peer(cert="expired"), SUBMISSION, CA,
             end=untrusted.format(host="localhost",
                                  reason=r"the chain is not trusted \([^\n]*expired[^\n]*\)"),
             **refused),
        Case("cert/no-verify", peer(cert="untrusted"), SUBMISSION, ["--tls-no-verify"],
             tls_line="not verified"),
    ]
    client_ca = ["--client-ca", "{kit}/client-ca.pem"]
    client_cert = ["--tls-cert", "{kit}/client.pem"]
    # Under TLS 1.3 the client hears the server's refusal only after its own side of the
    # handshake has ended: by then it may have said EHLO, over TLS.
    alert = r"Sending Failed! \(the TLS handshake failed: [^\n]*certificate required[^\n]*\)"
    no_certificate = dict(status=EX_PROTOCOL, end=alert, delivered=False)
    cases += [
        Case("cert/client-certificate", peer(extra=client_ca), SUBMISSION,
             [*CA, *client_cert, "--tls-key", "{kit}/client.key"],
             server_log=rb"\* tls TLSv1\.[23] \S+ client CN=quillmast-client"),
        Case("cert/client-key-mismatched", peer(extra=client_ca), SUBMISSION,
             [*CA, *client_cert, "--tls-key", "{kit}/client-mismatched.key"], status=EX_CONFIG,
             end=None, tls_line=None, delivered=False, connects=False,
             stderr=r"quillmast-send: the client key \S+ does not belong to the certificate "
                    r"\S+\n"),
        Case("cert/client-certificate-missing", peer(extra=client_ca), SUBMISSION, CA,
             after=("STARTTLS", []), server_log=rb"\* tls failed: [^\n]*CERTIFICATE",
             **no_certificate),
        # The event loop, not aiosmtpd, makes this handshake: the server records nothing.
        Case("cert/client-certificate-missing-tls-on-connect",
             peer(tls="on-connect", extra=client_ca), "submissions://alice@localhost:{port}", CA,
             **no_certificate),
    ]
    return cases


def starttls_cases():
    in_the_clear = dict(tls_line=None, auth_user=None, auth=NO_AUTH)
    not_offered = dict(status=EX_UNAVAILABLE,
                       end=r"Sending Failed! \(the server does not offer STARTTLS\)",
                       tls_line=None, delivered=False, after=("EHLO", ["QUIT"]))
    return [
        Case("starttls/not-offered", peer(tls="off"), SUBMISSION, **not_offered),
        Case("starttls/not-offered-scripted", SCRIPTED, "127.0.0.1:{port}", ["--tls"],
             **not_offered),
        Case("starttls/not-offered-optional", peer(tls="off", login=False),
             "localhost:{port}", ["--tls-optional"], **in_the_clear),
        # What the server sent with its 220 is not read as replies after the handshake.
        Case("starttls/injected", peer(extra=["--starttls-answer", "inject"]), SUBMISSION, CA,
             status=EX_PROTOCOL, tls_line=None, delivered=False, after=("STARTTLS", []),
             end=r"Sending Failed! \(the server sent more after its reply to STARTTLS, before "
                 r"TLS began\)"),
        Case("starttls/refused", peer(extra=["--starttls-answer", "refuse"]), SUBMISSION, CA,
             status=EX_TEMPFAIL, end=r"Sending Failed! \(the server refused STARTTLS \(454\)\)",
             tls_line=None, delivered=False, after=("STARTTLS", ["QUIT"])),
        Case("starttls/refused-optional",
             peer(tls="starttls", login=False, extra=["--starttls-answer", "refuse"]),
             "localhost:{port}", ["--tls-optional", *CA], **in_the_clear),
    ]


def login_cases():
    refused = r"Sending Failed! \(the server refused the login \(535\)\)"
    cases = []
    for mechanism in MECHANISMS:
        named = ["--auth", mechanism]
        password = TOKEN if mechanism in ("OAUTHBEARER", "XOAUTH2") else PASSWORD
        server = peer(password=password)
        cases += [
            Case(f"login/{mechanism}", server, SUBMISSION, [*CA, *named], given=password,
                 auth=mechanism),
            Case(f"login/{mechanism}-wrong-password", server, SUBMISSION, [*CA, *named],
                 given=OTHER_PASSWORD, status=EX_NOPERM, end=refused, delivered=False,
                 auth=mechanism),
        ]
    # Unless --auth names one, the strongest that the server offers; the OAuth ones only when
    # named.
    for offered, chosen in (("LOGIN,PLAIN,CRAM-MD5", "CRAM-MD5"), ("LOGIN,PLAIN", "PLAIN"),
                            ("XOAUTH2,OAUTHBEARER,LOGIN", "LOGIN")):
        cases.append(Case(f"login/strongest-of-{offered.replace(',', '-')}",
                          peer(extra=["--mechanisms", offered]), SUBMISSION, CA, auth=chosen))
    cases += [
        Case("login/named-in-lower-case", peer(), SUBMISSION, [*CA, "--auth", "cram-md5"],
             auth="CRAM-MD5"),
        # Not a bearer token: refused before anything of it goes out.
        Case("login/OAUTHBEARER-password-not-a-token", peer(), SUBMISSION,
             [*CA, "--auth", "OAUTHBEARER"], status=EX_NOPERM, delivered=False, auth=NO_AUTH,
             end=r"Sending Failed! \(the bearer token is empty or holds a character that a "
                 r"token cannot have \(RFC 6750 §2\.1\)\)",
             after=("EHLO", ["QUIT"])),
        Case("login/scram-signature-wrong", peer(extra=["--scram-signature", "wrong"]),
             SUBMISSION, CA, status=EX_NOPERM, delivered=False, auth="SCRAM-SHA-256",
             end=r"Sending Failed! \(the server's SCRAM-SHA-256 signature is wrong: it has not "
                 r"proved that it knows the password\)",
             after=("*", [])),
    ]
    clear = peer(tls="off", extra=["--auth-in-clear"])
    in_the_clear = r"Sending Failed! \(the password would go in the clear: the connection has no " \
                   r"TLS\)"
    refused_in_the_clear = dict(status=EX_NOPERM, end=in_the_clear, tls_line=None,
                                delivered=False, auth=NO_AUTH, after=("EHLO", ["QUIT"]))
    cases += [
        Case("login/in-the-clear", clear, "smtp://alice@localhost:{port}",
             **refused_in_the_clear),
        Case("login/in-the-clear-tls-optional", clear, "smtp://alice@localhost:{port}",
             ["--tls-optional"], **refused_in_the_clear),
        Case("login/in-the-clear-allowed", clear, "smtp://alice@localhost:{port}",
             ["--allow-plaintext-login", "--auth", "PLAIN"], tls_line=None, auth="PLAIN"),
    ]
    return cases


def password_cases():
    """Where the password comes from. The environment is where most other cases give it."""
    # A wrong password in the environment shows the file and the option come first.
    wrong_in_environment = {"QUILLMAST_PASSWORD": OTHER_PASSWORD}
    no_password = dict(status=EX_NOPERM, end=r"Failed! \(no password given\)", tls_line=None,
                       delivered=False, connects=False)
    return [
        Case("password/file", peer(), SUBMISSION, CA, password="file",
             environment=wrong_in_environment),
        Case("password/file-crlf", peer(), SUBMISSION, CA, password="file-crlf"),
        Case("password/option", peer(), SUBMISSION, CA, password="option",
             environment=wrong_in_environment),
        # Started in a session of its own, the sender has no terminal to ask on.
        Case("password/none-and-no-terminal", peer(), SUBMISSION, CA, password=None,
             **no_password),
        Case("password/empty-file", peer(), SUBMISSION, CA, password="file", given="",
             **no_password),
    ]


def all_cases():
    cases = (text_cases() + certificate_cases() + starttls_cases() + login_cases() +
             password_cases())
    table = {case.name: case for case in cases}
    check(len(table) == len(cases), "two cases of the same name")
    return table


# ---------------------------------------------------------------- running a case


def password_arguments(case, directory):
    """The sender's arguments and environment for the case's password."""
    environment = {}
    if case.password == "environment":
        environment["QUILLMAST_PASSWORD"] = case.given
        return [], environment
    if case.password == "option":
        return ["--auth-password", case.given], environment
    if case.password in ("file", "file-crlf"):
        path = os.path.join(directory, "password")
        end = "\r\n" if case.password == "file-crlf" else "\n"
        with open(path, "w", encoding="utf-8") as f:
            # Only the first line is the password.
            f.write(case.given + end + OTHER_PASSWORD + end)
        return ["--auth-password-file", path], environment
    return [], environment


def run_sender(sender, arguments, environment):
    # Whatever the caller's environment holds of passwords and CA bundles stays out.
    env = {name: value for name, value in os.environ.items()
           if name not in ("QUILLMAST_PASSWORD", "SSL_CERT_FILE", "SSL_CERT_DIR")}
    env.update(environment)
    completed = subprocess.run(
        [sender, "--from", FROM, "--to", TO, "--subject", "TLS", "--body", BODY,
         "--timeout", "10", *arguments],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=SENDER_LIMIT,
        env=env,
        # No controlling terminal: the sender cannot ask for a password, and never waits for
        # one.
        start_new_session=True,
    )
    return completed.returncode, completed.stdout, completed.stderr


def run_case(context, case):
    if case.host == "::1" and not ipv6_loopback():
        raise Skipped("no IPv6 loopback here")
    kit = os.path.join(context.directory, "kit")
    certificate_kit.write_kit(kit)

    def fill(text):
        return text.replace("{kit}", kit)

    if case.server == SCRIPTED:
        server = ScriptedPeer()
    else:
        server = SubmissionServer(context.directory,
                                  [fill(option) for option in case.server], case.host)
    try:
        password_args, environment = password_arguments(case, context.directory)
        environment.update({name: fill(value) for name, value in case.environment.items()})
        arguments = ["--server", case.text.replace("{port}", str(server.port)),
                     *[fill(a) for a in case.args], *password_args]
        status, log, errors = run_sender(context.sender, arguments, environment)
        if case.connects:
            server.settle()
    finally:
        server.stop()
    text = log.decode("utf-8", "replace")
    check_secrets(case, server, log, errors)

    check(status == case.status,
          f"exit status {status}, expected {case.status}; log tail {text[-400:]!r} {errors!r}")
    if case.stderr is None:
        # A run that failed says why on standard error too: the log's last line.
        last = text.rstrip("\n").rsplit("\n", 1)[-1] + "\n" if status != 0 and log else ""
        check(errors.decode("utf-8", "replace") == last, f"standard error {errors!r}")
    else:
        check(re.fullmatch(case.stderr, errors.decode("utf-8", "replace")),
              f"standard error {errors!r}")
    if case.end is None:
        check(log == b"", f"log {text!r}")
    else:
        check(re.search(r"(?:\A|\n)(" + case.end + r")\n\Z", text), f"log end {text[-400:]!r}")

    tls_lines = re.findall(r"(?m)^TLS: [^\r\n]*", text)
    if case.tls_line is None:
        check(not tls_lines, f"TLS lines {tls_lines}")
    else:
        verdict = ("certificate verified" if case.tls_line == "verified"
                   else "certificate NOT verified (any certificate is accepted)")
        pattern = r"TLS: TLSv1\.[23], \S+, [^\r\n]+, " + re.escape(verdict)
        check(len(tls_lines) == 1 and re.fullmatch(pattern, tls_lines[0]),
              f"TLS lines {tls_lines}")

    if not case.connects:
        check(not text.startswith("Connecting to"), f"log {text[:200]!r}")
        check(server.connections() == 0, "the server saw a connection")
    check_delivery(case, server)
    check_commands(case, server)
    if case.server_log is not None:
        check(re.search(case.server_log, b"\n".join(server.other_records())),
              f"the server's records lack {case.server_log!r}: {server.other_records()}")


def check_secrets(case, server, log, errors):
    """The passwords of the case appear only where the client sent one in a login that
    carries it; the other is the server's, or one the sender must not have used."""
    client_lines = server.client_lines()
    mechanisms = [line.split(b" ")[1].upper().decode() for line in client_lines
                  if line.upper().startswith(b"AUTH ") and b" " in line]
    sent_in_a_login = case.given if mechanisms and mechanisms[0] in CARRY_THE_PASSWORD else None
    for secret in SECRETS:
        forms = secret_forms.forms(secret)
        places = {"the log": log, "standard error": errors,
                  "the server's own records": b"\n".join(server.other_records())}
        for name, data in server.saved_files().items():
            places["saved " + name] = data
        if secret != sent_in_a_login:
            places["what the client sent"] = b"\n".join(client_lines)
        for place, data in places.items():
            for form in forms:
                check(form not in data, f"{place} holds the password {secret!r} as {form!r}")
    if sent_in_a_login:
        # Where the password does go, the forms find it: the check above can see it.
        sent = b"\n".join(client_lines)
        check(any(form in sent for form in secret_forms.forms(sent_in_a_login)),
              f"the password is not found in the {mechanisms[0]} login")


def check_delivery(case, server):
    saved = server.saved_files()
    if not case.delivered:
        check(not saved, f"the server saved {sorted(saved)}")
        return
    check(sorted(saved) == ["1.eml", "1.json"], f"the server saved {sorted(saved)}")
    facts = json.loads(saved["1.json"])
    check(facts["mail_from"] == FROM and facts["rcpt_tos"] == [TO], f"envelope {facts}")
    if case.tls:
        check(re.fullmatch(r"TLSv1\.[23]", facts["tls"] or ""), f"tls {facts['tls']!r}")
    else:
        check(facts["tls"] is None, f"tls {facts['tls']!r}")
    check(facts["auth_user"] == case.auth_user, f"auth_user {facts['auth_user']!r}")
    check(saved["1.eml"].endswith(b"\r\n\r\nHello over TLS.\r\n.\r\nBye.\r\n\r\n"),
          f"message text {saved['1.eml'][-80:]!r}")


def check_commands(case, server):
    lines = server.client_lines()
    auths = [line for line in lines if line.upper().startswith(b"AUTH ")]
    if case.auth == NO_AUTH:
        check(not auths, f"the server got {auths}")
    elif case.auth is not None:
        check(len(auths) == 1 and auths[0].split(b" ")[1] == case.auth.encode(),
              f"the server got {auths}, expected AUTH {case.auth}")
    if case.after is not None:
        start, following = case.after
        found = [i for i, line in enumerate(lines) if line.startswith(start.encode())]
        check(found, f"the server never got {start}: {lines}")
        rest = [line.split(b" ")[0].upper().decode("ascii", "replace")
                for line in lines[found[-1] + 1:]]
        check(rest == following, f"after {start} the server got {rest}, expected {following}")


# ---------------------------------------------------------------- the command line


def main():
    cases = {name: (lambda context, case=case: run_case(context, case))
             for name, case in all_cases().items()}
    return run_cases(__doc__, cases, "quillmast-send-tls-e2e-")


if __name__ == "__main__":
    sys.exit(main())
