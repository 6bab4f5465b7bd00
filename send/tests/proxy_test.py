#!/usr/bin/python3
"""quillmast-send through a proxy: Debian's microsocks (SOCKS5, with a login and without) and
the tests' own HTTP CONNECT proxy (testing/connect_proxy.py), in front of the tests' SMTP
servers on loopback.

Each proxy binds its outgoing connections to a loopback address of its own (microsocks to
127.0.0.7, the HTTP proxy to 127.0.0.8), and the server records the address each connection
came from: a message that came through the proxy says so, and one that went around it cannot
pass for it. A proxy that is dead, refuses the login or cannot reach the server must end the
run with a reason that says which, and the server behind it must see no connection. TLS runs
through the proxy with the server, whose certificate is checked against the server's name:
the HTTP proxy knows a name that the system does not, so a certificate that names only the
proxy's address must fail.

In every case neither the proxy's password nor the login's, in any form, may appear in the
sender's output or standard error, the messages saved or the servers' records.

Usage: proxy_test.py --sender PATH (--list | CASE...)
Each case starts its own servers and proxies, on ports the system chooses, in a temporary
directory of its own, so cases run in parallel. Every wait is bounded. Without microsocks a
case that needs it is skipped, and the exit status is then 4 unless another case failed.
"""

import json
import os
import re
import socket
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "..", "testing")
sys.path[0:0] = [HERE, PEERS]
import certificate_kit  # noqa: E402
import scripted_server as scripted  # noqa: E402
import secret_forms  # noqa: E402
from e2e_test import (  # noqa: E402
    EX_OK, EX_PROTOCOL, EX_TEMPFAIL, EX_USAGE, FROM, SENDER_LIMIT, TO, Failure, SilentListener,
    Skipped, check, bytes_if_present, run_cases, start_peer, stop_process, wait_for)

EX_NOPERM, EX_CONFIG = 77, 78
LIFETIME = "120"  # seconds, so a server or proxy left behind does not stay for long
MICROSOCKS = "/usr/bin/microsocks"

SOCKS_SOURCE = "127.0.0.7"
HTTP_SOURCE = "127.0.0.8"
PROXY_USER = "carol"
# ":" and "@" need percent-encoding in a URL: the sender must decode them.
PROXY_PASSWORD = "Heron:proxy@4417"
WRONG_PASSWORD = "Egret-wrong-2208"
SMTP_USER = "alice"
SMTP_PASSWORD = "Quartz-tulip-4417!"
SECRETS = (PROXY_PASSWORD, WRONG_PASSWORD, SMTP_PASSWORD)
PROXY_VARIABLES = ("all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")


def login_text(password):
    return PROXY_USER + ":" + urllib.parse.quote(password, safe="")


# ---------------------------------------------------------------- proxies


class Microsocks:
    """microsocks on 127.0.0.1, its outgoing connections from SOCKS_SOURCE."""

    def __init__(self, login):
        if not os.access(MICROSOCKS, os.X_OK):
            raise Skipped("microsocks is not installed")
        options = ["-u", PROXY_USER, "-P", PROXY_PASSWORD] if login else []
        for _attempt in range(5):
            # microsocks takes a port number, not 0: one the system just handed out.
            self.port = scripted.refused_port()
            self.process = subprocess.Popen(
                [MICROSOCKS, "-i", "127.0.0.1", "-p", str(self.port), "-b", SOCKS_SOURCE,
                 *options], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            try:
                if self._listening():
                    return
            except BaseException:
                # microsocks has no lifetime of its own: one left here would run on.
                self.stop()
                raise
            self.stop()
        raise Failure("microsocks did not start")

    def _listening(self):
        def up():
            if self.process.poll() is not None:
                return "gone"  # the port was taken in between
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return "up"
            except OSError:
                return None
        return wait_for(up, "microsocks to listen") == "up"

    def stop(self):
        stop_process(self.process)

    def records(self):
        return b""


class HttpProxy:
    """testing/connect_proxy.py, its outgoing connections from HTTP_SOURCE."""

    def __init__(self, directory, login, names):
        self.log = os.path.join(directory, "http-proxy.log")
        port_file = os.path.join(directory, "http-proxy.port")
        options = ["--user", PROXY_USER, "--password", PROXY_PASSWORD] if login else []
        for name in names:
            options += ["--name", name + "=127.0.0.1"]
        self.process, self.port = start_peer(
            [os.path.join(PEERS, "connect_proxy.py"), "--port-file", port_file, "--bind",
             HTTP_SOURCE, "--log", self.log, "--lifetime", LIFETIME, *options], port_file,
            "the HTTP proxy")

    def stop(self):
        stop_process(self.process)

    def records(self):
        return bytes_if_present(self.log) or b""


# ---------------------------------------------------------------- servers


class MailServer:
    """testing/smtp_server.py, or testing/submission_server.py with `options`: either saves
    each message with the address its connection came from."""

    def __init__(self, directory, options=None):
        self.saved = os.path.join(directory, "mail")
        self.log = os.path.join(directory, "server.log")
        port_file = os.path.join(directory, "server.port")
        if options is None:
            command = [os.path.join(PEERS, "smtp_server.py"), "--save-dir", self.saved]
        else:
            command = [os.path.join(PEERS, "submission_server.py"), "--save-dir", self.saved,
                       "--log", self.log, *options]
        self.process, self.port = start_peer(
            [*command, "--port-file", port_file, "--lifetime", LIFETIME], port_file,
            "the server")

    def stop(self):
        stop_process(self.process)

    def sources(self):
        """The address of each connection that delivered a message."""
        found = []
        for name in sorted(os.listdir(self.saved)) if os.path.isdir(self.saved) else []:
            if name.endswith(".json"):
                with open(os.path.join(self.saved, name), encoding="utf-8") as f:
                    found.append(json.load(f)["peer"])
        return found

    def delivered(self):
        return wait_for(self.sources, "the message to be saved")

    def records(self):
        saved = b""
        if os.path.isdir(self.saved):
            saved = b"\n".join(bytes_if_present(os.path.join(self.saved, n)) or b""
                               for n in sorted(os.listdir(self.saved)))
        return saved + (bytes_if_present(self.log) or b"")


class SilentServer(SilentListener):
    """A listener that must see no connection: behind a proxy that fails, nothing may come
    around it."""

    def records(self):
        return b""


# ---------------------------------------------------------------- the cases

# Server kinds: a server that saves the message, the submission server with TLS options, a
# listener that must see no connection, a port where nothing listens.
MAIL, SILENT, REFUSED = "mail", "silent", "refused"
SUBMISSION_LOGIN = ["--tls", "starttls-required", "--cert", "{kit}/server.pem", "--key",
                    "{kit}/server.key", "--user", SMTP_USER, "--password", SMTP_PASSWORD,
                    "--auth-required"]
CA = ["--tls-ca-path", "{kit}/ca.pem"]


class Case:
    def __init__(self, name, proxy=None, server=MAIL, text="localhost:{port}", args=(),
                 environment=None, status=EX_OK, via="", end=r"Sending Complete!",
                 source=None, stderr=None, socks=None, http=None, names=(), smtp_login=False):
        self.name = name
        self.proxy = proxy  # --proxy's URL, or None for no --proxy
        self.server = server  # MAIL, SILENT, REFUSED, or the submission server's options
        self.text = text  # --server
        self.args = list(args)
        self.environment = environment or {}
        self.status = status
        self.via = via  # what the first line names after the server: "via 127.0.0.1:{http}"
        self.end = end  # a regular expression for the log's last line; None: no log
        self.source = source  # where the delivering connection came from; None: no message
        self.stderr = stderr  # a regular expression for standard error; None: the log's end
        # The proxies to start: None, "open" or "login". The HTTP proxy resolves `names`.
        self.socks = socks
        self.http = http
        self.names = names
        self.smtp_login = smtp_login  # the sender gets the login's password


def delivery_cases():
    """A message through each kind of proxy, with a login and without."""
    cases = []
    for scheme, proxy, source in (("socks5", "socks", SOCKS_SOURCE),
                                  ("socks5h", "socks", SOCKS_SOURCE),
                                  ("http", "http", HTTP_SOURCE)):
        for login in ("open", "login"):
            url = f"{scheme}://" + ("{login}@" if login == "login" else "") + \
                f"127.0.0.1:{{{proxy}}}"
            cases.append(Case(f"deliver/{scheme}" + ("-login" if login == "login" else ""),
                              proxy=url, via=f"via 127.0.0.1:{{{proxy}}}", source=source,
                              **{proxy: login}))
    # curl's reading: a URL without a scheme names an HTTP proxy, on port 1080 by default.
    cases.append(Case("deliver/no-scheme", proxy="127.0.0.1:{http}", via="via 127.0.0.1:{http}",
                      source=HTTP_SOURCE, http="open"))
    return cases


def tls_cases():
    """TLS through the proxy: checked against the server's name, which only the HTTP proxy
    resolves, so a certificate that names the proxy's address (127.0.0.1) and not the server
    fails."""
    mismatch = (r"Sending Failed! \(the certificate of other\.example is not trusted: its name "
                r"does not match \(it is for [^\n]*127\.0\.0\.1[^\n]*\)\)")
    on_connect = ["--tls", "on-connect", "--key"]
    return [
        Case("tls/on-connect-by-the-servers-name", proxy="http://127.0.0.1:{http}",
             server=[*on_connect, "{kit}/wrong-name.key", "--cert", "{kit}/wrong-name.pem"],
             text="submissions://other.example:{port}", args=CA, via="via 127.0.0.1:{http}",
             source=HTTP_SOURCE, http="open", names=["other.example"]),
        Case("tls/on-connect-not-the-proxys-name", proxy="http://127.0.0.1:{http}",
             server=[*on_connect, "{kit}/server.key", "--cert", "{kit}/server.pem"],
             text="submissions://other.example:{port}", args=CA, via="via 127.0.0.1:{http}",
             status=EX_PROTOCOL, end=mismatch, http="open", names=["other.example"]),
        Case("tls/starttls-not-the-proxys-name", proxy="http://127.0.0.1:{http}",
             server=["--tls", "starttls-required", "--cert", "{kit}/server.pem", "--key",
                     "{kit}/server.key"],
             text="submission://other.example:{port}", args=CA, via="via 127.0.0.1:{http}",
             status=EX_PROTOCOL, end=mismatch, http="open", names=["other.example"]),
        # Both logins at once: the proxy's and the server's after STARTTLS.
        Case("tls/starttls-login-socks5h", proxy="socks5h://{login}@127.0.0.1:{socks}",
             server=SUBMISSION_LOGIN, text="submission://alice@localhost:{port}", args=CA,
             via="via 127.0.0.1:{socks}", source=SOCKS_SOURCE, socks="login",
             smtp_login=True),
    ]


def failure_cases():
    """A proxy that fails: the reason says which way, and nothing goes around it."""
    refused_login = r"Failed! \(the proxy refused the login\)"
    wants_login = r"Failed! \(the proxy wants a login\)"
    dead = r"Failed! \(the proxy refused the connection\)"
    unreachable = r"Failed! \(the proxy could not reach the server: connection refused\)"
    wrong = "{wrong}@127.0.0.1"
    return [
        Case("fault/dead-socks5-proxy", proxy="socks5://127.0.0.1:{dead}", server=SILENT,
             via="via 127.0.0.1:{dead}", status=EX_TEMPFAIL, end=dead),
        Case("fault/dead-http-proxy", proxy="http://127.0.0.1:{dead}", server=SILENT,
             via="via 127.0.0.1:{dead}", status=EX_TEMPFAIL, end=dead),
        Case("fault/socks5-wrong-login", proxy="socks5://" + wrong + ":{socks}", server=SILENT,
             via="via 127.0.0.1:{socks}", status=EX_NOPERM, end=refused_login, socks="login"),
        Case("fault/socks5-no-login", proxy="socks5h://127.0.0.1:{socks}", server=SILENT,
             via="via 127.0.0.1:{socks}", status=EX_NOPERM, end=wants_login, socks="login"),
        Case("fault/http-wrong-login", proxy="http://" + wrong + ":{http}", server=SILENT,
             via="via 127.0.0.1:{http}", status=EX_NOPERM, end=refused_login, http="login"),
        Case("fault/http-no-login", proxy="http://127.0.0.1:{http}", server=SILENT,
             via="via 127.0.0.1:{http}", status=EX_NOPERM, end=wants_login, http="login"),
        Case("fault/socks5-cannot-reach-the-server", proxy="socks5://127.0.0.1:{socks}",
             server=REFUSED, via="via 127.0.0.1:{socks}", status=EX_TEMPFAIL, end=unreachable,
             socks="open"),
        Case("fault/http-cannot-reach-the-server", proxy="http://127.0.0.1:{http}",
             server=REFUSED, via="via 127.0.0.1:{http}", status=EX_TEMPFAIL, end=unreachable,
             http="open"),
    ]


def environment_cases():
    """ALL_PROXY as curl reads it: all_proxy first, --proxy before both, --no-proxy ignores
    them; one that cannot be used stops the run before it connects. NO_PROXY names servers
    that go straight, around ALL_PROXY and --proxy alike."""
    unusable = {"ALL_PROXY": "ftp://" + login_text(PROXY_PASSWORD) + "@127.0.0.1:1"}
    dead = "socks5://127.0.0.1:{dead}"
    return [
        Case("environment/NO_PROXY", text="127.0.0.1:{port}",
             environment={"ALL_PROXY": dead, "NO_PROXY": "127.0.0.1"}, source="127.0.0.1"),
        Case("environment/no_proxy-before---proxy", proxy=dead,
             environment={"no_proxy": "example.org, localhost"}, source="127.0.0.1"),
        Case("environment/NO_PROXY-for-another-server",
             environment={"ALL_PROXY": "http://127.0.0.1:{http}",
                          "NO_PROXY": "127.0.0.0/8,localhost.example"},
             via="via 127.0.0.1:{http}", source=HTTP_SOURCE, http="open"),
        Case("environment/ALL_PROXY", environment={"ALL_PROXY": "socks5://{login}@127.0.0.1:"
                                                                "{socks}"},
             via="via 127.0.0.1:{socks}", source=SOCKS_SOURCE, socks="login"),
        Case("environment/all_proxy-before-ALL_PROXY",
             environment={"all_proxy": "http://127.0.0.1:{http}", "ALL_PROXY": dead},
             via="via 127.0.0.1:{http}", source=HTTP_SOURCE, http="open"),
        Case("environment/--proxy-before-ALL_PROXY", proxy="http://127.0.0.1:{http}",
             environment={"all_proxy": dead}, via="via 127.0.0.1:{http}", source=HTTP_SOURCE,
             http="open"),
        Case("environment/--no-proxy", args=["--no-proxy"], environment={"ALL_PROXY": dead},
             source="127.0.0.1"),
        Case("environment/unusable", environment=unusable, server=SILENT, status=EX_CONFIG,
             end=None, stderr=r'quillmast-send: ALL_PROXY names an unknown scheme "ftp" '
                              r'\(socks5, socks5h or http\)\n'),
        Case("environment/unusable-with---no-proxy", args=["--no-proxy"],
             environment=unusable, source="127.0.0.1"),
    ]


def usage_cases():
    usage = r"(?s)quillmast-send: {}\nUsage: quillmast-send .*"
    return [
        Case("usage/--proxy-unusable", proxy="ftp://" + login_text(PROXY_PASSWORD) + "@proxy",
             server=SILENT, status=EX_USAGE, end=None,
             stderr=usage.format(r'--proxy names an unknown scheme "ftp" \(socks5, socks5h or '
                                 r'http\)')),
        Case("usage/--proxy-and---no-proxy", proxy="socks5://127.0.0.1:1", args=["--no-proxy"],
             server=SILENT, status=EX_USAGE, end=None,
             stderr=usage.format("--proxy and --no-proxy cannot be used together")),
    ]


def all_cases():
    cases = {}
    for case in [*delivery_cases(), *tls_cases(), *failure_cases(), *environment_cases(),
                 *usage_cases()]:
        cases[case.name] = lambda context, case=case: run_case(context, case)
    cases["usage/help"] = help_text
    return cases


# ---------------------------------------------------------------- running a case


def run_sender(sender, arguments, environment):
    # The caller's proxies, passwords and CA bundles stay out; the case gives its own.
    env = {name: value for name, value in os.environ.items()
           if name not in (*PROXY_VARIABLES, "QUILLMAST_PASSWORD", "SSL_CERT_FILE")}
    env.update(environment)
    completed = subprocess.run(
        [sender, "--from", FROM, "--to", TO, "--subject", "Proxy", "--body", "Hello.",
         "--timeout", "10", *arguments],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=SENDER_LIMIT, env=env,
        start_new_session=True)
    return completed.returncode, completed.stdout, completed.stderr


def run_case(context, case):
    kit = os.path.join(context.directory, "kit")
    certificate_kit.write_kit(kit)
    running = []
    try:
        ports = {"dead": scripted.refused_port()}
        if case.socks:
            running.append(Microsocks(case.socks == "login"))
            ports["socks"] = running[-1].port
        if case.http:
            running.append(HttpProxy(context.directory, case.http == "login", case.names))
            ports["http"] = running[-1].port
        if case.server == MAIL:
            server = MailServer(context.directory)
        elif case.server == SILENT:
            server = SilentServer()
        elif case.server == REFUSED:
            server = None
            ports["port"] = scripted.refused_port()
        else:
            server = MailServer(context.directory, [o.replace("{kit}", kit) for o in case.server])
        if server is not None:
            running.append(server)
            ports["port"] = server.port

        def fill(text):
            return (text.replace("{kit}", kit).replace("{login}", login_text(PROXY_PASSWORD))
                    .replace("{wrong}", login_text(WRONG_PASSWORD)).format(**ports))

        arguments = ["--server", fill(case.text), *[fill(a) for a in case.args]]
        if case.proxy is not None:
            arguments += ["--proxy", fill(case.proxy)]
        environment = {name: fill(value) for name, value in case.environment.items()}
        if case.smtp_login:
            environment["QUILLMAST_PASSWORD"] = SMTP_PASSWORD
        status, log, errors = run_sender(context.sender, arguments, environment)
        text = log.decode("utf-8", "replace")
        check(status == case.status,
              f"exit status {status}, expected {case.status}; {text[-300:]!r} {errors!r}")

        if case.end is None:
            check(log == b"", f"log {text!r}")
        else:
            host = re.sub(r"^\w+://(\w+@)?", "", fill(case.text))
            first = f"Connecting to {host}{' ' if case.via else ''}{fill(case.via)}... "
            check(text.startswith(first), f"log start {text[:200]!r}, expected {first!r}")
            check(re.search(r"(?:\A|\n|\.\.\. )(" + case.end + r")\n\Z", text),
                  f"log end {text[-300:]!r}")
        if case.stderr is None:
            # A run that failed says why on standard error too: the end of the log.
            reason = re.search(r"(?:\A|\n|\.\.\. )([^\n]*)\n\Z", text)
            check(errors == b"" if status == EX_OK else
                  reason and errors.decode("utf-8", "replace").endswith(reason.group(1) + "\n"),
                  f"standard error {errors!r}")
        else:
            check(re.fullmatch(case.stderr, errors.decode("utf-8", "replace")),
                  f"standard error {errors!r}")

        if isinstance(server, SilentServer):
            check(not server.connected(), "the server behind the proxy saw a connection")
        elif server is not None:
            if case.source is None:
                check(server.sources() == [], f"a message was saved: {server.sources()}")
            else:
                sources = server.delivered()
                check(sources == [case.source],
                      f"the message came from {sources}, expected {case.source}")
        for one in running:
            if isinstance(one, HttpProxy) and status == EX_OK:
                # The login went with the first CONNECT: the proxy, which closes the connection
                # after a 407, never had to ask for it.
                check(b"* login refused" not in one.records(), "the proxy asked for the login")
        places = {"the log": log, "standard error": errors}
        for one in running:
            places[type(one).__name__ + "'s records"] = one.records()
        for secret in SECRETS:
            encoded = urllib.parse.quote(secret, safe="").encode()
            for form in [*secret_forms.forms(secret), encoded]:
                for place, data in places.items():
                    check(form not in data, f"{place} holds the password {secret!r} as {form!r}")
    finally:
        for one in reversed(running):
            one.stop()


def help_text(context):
    completed = subprocess.run([context.sender, "--help"], capture_output=True,
                               timeout=SENDER_LIMIT)
    text = completed.stdout.decode()
    check(completed.returncode == EX_OK and "[--proxy URL | --no-proxy]" in text and
          "socks5://" in text and "socks5h://" in text and "http://" in text and
          "ALL_PROXY" in text and "NO_PROXY" in text, f"--help: {text!r}")


def main():
    return run_cases(__doc__, all_cases(), "quillmast-send-proxy-")


if __name__ == "__main__":
    sys.exit(main())
