#!/usr/bin/python3
"""quillmast-send end to end: real SMTP servers on loopback (Debian's aiosmtpd, Postfix's
smtp-sink) must receive exactly what the user typed, and a scripted server's faults must give
the right log and exit status.

Usage: e2e_test.py --sender PATH --fixture PATH (--list | CASE...)
Each case starts its own servers on ports the system chooses, in a temporary directory of
its own, so cases run in parallel. Every wait is bounded.
"""

import argparse
import contextlib
import email
import email.header
import email.policy
import email.utils
import glob
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[0:0] = [HERE, os.path.join(HERE, "..", "..", "testing")]
import certificate_kit  # noqa: E402
import scripted_server as scripted  # noqa: E402

SMTP_SINK = "/usr/sbin/smtp-sink"
SENDER_LIMIT = 60  # seconds for one run of quillmast-send
WAIT_LIMIT = 20  # seconds for a server to come up or a message to appear
FROM = "sender@example.com"
TO = "recipient@example.org"

EX_OK, EX_USAGE, EX_DATAERR, EX_NOINPUT, EX_NOHOST, EX_IOERR = 0, 64, 65, 66, 68, 74
EX_UNAVAILABLE, EX_TEMPFAIL, EX_PROTOCOL = 69, 75, 76


SKIPPED = 4  # the exit status when a case was skipped and none failed


class Failure(Exception):
    pass


class Skipped(Exception):
    """A case that cannot run here: a peer or a feature of the machine is missing."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, what, limit=WAIT_LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise Failure("gave up waiting for " + what)


def run_sender(sender, arguments, stdin=b"", wrap=()):
    """Runs the sender with `stdin` as its standard input: octets, or a file to read from."""
    completed = subprocess.run(
        [*wrap, sender, *arguments],
        **({"input": stdin} if isinstance(stdin, bytes) else {"stdin": stdin}),
        capture_output=True,
        timeout=SENDER_LIMIT,
    )
    return completed.returncode, completed.stdout, completed.stderr


def stop_process(process):
    """Asks a server to stop, and makes it stop when it does not within 10 s."""
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def start_peer(arguments, port_file, what):
    """Starts a test peer, a Python program of testing/ with `arguments`, and waits until it has
    written the port it listens on to `port_file`: the process and the port. A peer that ends
    first, or does not say in time, is stopped, and the case fails."""
    process = subprocess.Popen(["/usr/bin/python3", *arguments], stdin=subprocess.DEVNULL)
    try:
        def port():
            check(process.poll() is None, f"{what} ended before it said its port")
            return text_when_written(port_file)
        return process, int(wait_for(port, f"{what}'s port"))
    except BaseException:
        stop_process(process)
        raise


class SilentListener:
    """A listener that never accepts, for runs that must not connect: a connection would wait
    in its backlog, where connected() finds it."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stop()

    def stop(self):
        self.listener.close()

    def connected(self):
        self.listener.setblocking(False)
        try:
            self.listener.accept()[0].close()
            return True
        except BlockingIOError:
            return False


def crlf(text):
    """The text with every line end (CR LF, LF, CR) made CR LF, as it goes on the wire."""
    return re.sub(rb"\r\n|\r|\n", b"\r\n", text)


# ---------------------------------------------------------------- servers that take mail


class Aiosmtpd:
    """testing/smtp_server.py: strict, saves each message as received."""

    name = "aiosmtpd"
    eight_bit_mime = True

    def __init__(self, fixture, directory, extra=()):
        self.saved = os.path.join(directory, "saved")
        port_file = os.path.join(directory, "port")
        self.process, self.port = start_peer(
            [fixture, "--port-file", port_file, "--save-dir", self.saved, "--lifetime", "300",
             *extra], port_file, "aiosmtpd")

    def stop(self):
        stop_process(self.process)

    def received(self):
        """The message text as received, dot-stuffing undone, and its envelope."""
        message = wait_for(lambda: bytes_if_present(os.path.join(self.saved, "1.eml")), "1.eml")
        # The fixture writes the envelope before it renames the message into place.
        with open(os.path.join(self.saved, "1.json"), encoding="utf-8") as f:
            envelope = json.load(f)
        return message, {
            "from": envelope["mail_from"],
            "to": envelope["rcpt_tos"],
            "8bitmime": "BODY=8BITMIME" in envelope["mail_options"],
            "smtputf8": "SMTPUTF8" in envelope["mail_options"],
        }


class SmtpSink:
    """Postfix's smtp-sink, dumping each message to a file; `plain` makes it speak SMTP
    without the service extensions, so EHLO is refused and HELO follows."""

    def __init__(self, directory, plain=False):
        self.plain = plain
        self.name = "smtp-sink" + (" -e" if plain else "")
        self.eight_bit_mime = not plain
        self.dumps = os.path.join(directory, "dumps")
        os.makedirs(self.dumps)
        # smtp-sink gives up root for this user, who must be able to write the dumps.
        os.chmod(directory, 0o777)
        os.chmod(self.dumps, 0o777)
        options = ["-u", "nobody"] if os.geteuid() == 0 else []
        if plain:
            options.append("-e")
        for _attempt in range(5):
            # smtp-sink takes a port number, not 0: pick one the system just handed out.
            self.port = scripted.refused_port()
            self.process = subprocess.Popen(
                [SMTP_SINK, *options, "-d", os.path.join(self.dumps, "message."),
                 f"127.0.0.1:{self.port}", "10"],
                stderr=subprocess.DEVNULL,
            )
            if self._wait_listening():
                return
            self.stop()
        raise Failure("smtp-sink did not start")

    def _wait_listening(self):
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False  # the port was taken in between
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.02)
        return False

    def stop(self):
        stop_process(self.process)

    def received(self):
        def complete_dump():
            files = glob.glob(os.path.join(self.dumps, "message.*"))
            if len(files) != 1:
                return None
            first = bytes_if_present(files[0])
            time.sleep(0.05)
            second = bytes_if_present(files[0])
            return second if first == second and second.endswith(b"\n\n") else None

        dump = wait_for(complete_dump, "smtp-sink's dump")
        return parse_sink_dump(dump)


def parse_sink_dump(dump):
    """smtp-sink's dump: its own records up to its three-line Received header, then the
    message with each line ended by LF, then an empty line."""
    lines = dump.split(b"\n")
    records = {}
    i = 0
    while not lines[i].startswith(b"Received:"):
        name, _, value = lines[i].partition(b": ")
        records.setdefault(name.decode(), []).append(value.decode("utf-8", "replace"))
        i += 1
    i += 1
    while lines[i].startswith(b"\t"):
        i += 1
    message_lines = lines[i:]
    check(message_lines[-2:] == [b"", b""], "smtp-sink's dump does not end with an empty line")
    message = b"".join(line + b"\r\n" for line in message_lines[:-2])
    mail_args = records["X-Mail-Args"][0]
    return message, {
        "from": re.match(r"<([^>]*)>", mail_args).group(1),
        "to": [re.match(r"<([^>]*)>", arg).group(1) for arg in records["X-Rcpt-Args"]],
        "8bitmime": "BODY=8BITMIME" in mail_args.upper(),
        "protocol": records["X-Client-Proto"][0],
        "helo": records.get("X-Helo-Args", [""])[0],
    }


def text_when_written(path):
    """The file's text once it is whole (it ends with a line end); None before, or while there
    is no such file."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        return text if text.endswith("\n") else None
    except FileNotFoundError:
        return None


def bytes_if_present(path):
    """The file's octets; None while there is no such file."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


# ---------------------------------------------------------------- what a message must be


def split_message(message):
    head, separator, body = message.partition(b"\r\n\r\n")
    check(separator, "the message has no blank line after its header")
    fields = []
    for line in head.split(b"\r\n"):
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1][1] += line  # RFC 5322 §2.2.3: unfolding removes only the CR LF
        else:
            name, colon, value = line.partition(b":")
            check(colon, f"header line without a colon: {line!r}")
            fields.append([name.decode("ascii").lower(), value.lstrip(b" ")])
    return {name: value.decode("ascii") for name, value in fields}, body


def decode_quoted_printable(data):
    """RFC 2045 §6.7, strictly: a line of at most 76 characters, "=" and two upper-case hex
    digits or a soft line break, no blank at the end of a line."""
    out = bytearray()
    lines = data.split(b"\r\n")
    for number, line in enumerate(lines):
        check(len(line) <= 76, f"quoted-printable line {number} is {len(line)} long")
        soft = line.endswith(b"=") and not line.endswith(b"==")
        if soft:
            line = line[:-1]
        else:
            check(not line.endswith((b" ", b"\t")), f"blank at the end of line {number}")
        i = 0
        while i < len(line):
            c = line[i]
            if c == ord("="):
                digits = line[i + 1 : i + 3]
                check(re.fullmatch(rb"[0-9A-F]{2}", digits), f"bad escape in line {number}")
                out.append(int(digits, 16))
                i += 3
                continue
            check(33 <= c <= 126 or c in (9, 32), f"unencoded byte {c} in line {number}")
            out.append(c)
            i += 1
        if not soft and number < len(lines) - 1:
            out += b"\r\n"
    return bytes(out)


def check_message(message, envelope, case, server):
    headers, wire_body = split_message(message)
    encoding = case.encoding(server.eight_bit_mime)
    check(headers.get("content-transfer-encoding") == encoding,
          f"encoding {headers.get('content-transfer-encoding')}, expected {encoding}")
    check(headers.get("content-type") == "text/plain; charset=UTF-8", "content type")
    check(headers.get("mime-version") == "1.0", "MIME-Version")
    check(headers.get("x-mailer") == "Tarnwick v0.1b ;)", "X-Mailer")
    check(headers.get("from") == FROM and headers.get("to") == TO, "FROM and TO")
    check(email.utils.parsedate_to_datetime(headers["date"]) is not None, "Date")
    check(re.fullmatch(r"<[^<>@\s]+@[^<>@\s]+>", headers["message-id"]), "Message-ID")
    subject = str(email.header.make_header(email.header.decode_header(headers["subject"])))
    check(subject == case.subject, f"subject {subject!r}, expected {case.subject!r}")

    if encoding == "quoted-printable":
        body = decode_quoted_printable(wire_body)
    else:
        for line in wire_body.split(b"\r\n"):
            check(len(line) <= 998, "a line over 998 octets")
            check(encoding == "8bit" or line.isascii(), "8-bit data in a 7bit body")
        body = wire_body
    # The message text ends with the body, CR LF and an empty line before the end-of-data
    # line; what the user typed is everything before that.
    expected = crlf(case.body) + b"\r\n\r\n"
    if body != expected:
        at = next((i for i, (a, b) in enumerate(zip(body, expected)) if a != b),
                  min(len(body), len(expected)))
        raise Failure(f"body differs at octet {at} (received {len(body)} octets, typed "
                      f"{len(expected)}): {body[at:at + 40]!r} against {expected[at:at + 40]!r}")

    check(envelope["from"] == FROM and envelope["to"] == [TO], f"envelope {envelope}")
    check(envelope["8bitmime"] == (encoding == "8bit"), "BODY=8BITMIME declared wrongly")


# ---------------------------------------------------------------- deliveries


class Body:
    def __init__(self, name, body, subject="Test", via="argument", long_lines=False):
        self.name = name
        self.body = body
        self.subject = subject
        self.via = via
        self.long_lines = long_lines

    def encoding(self, eight_bit_mime):
        if self.long_lines or b"\0" in self.body:
            return "quoted-printable"
        if self.body.isascii():
            return "7bit"
        return "8bit" if eight_bit_mime else "quoted-printable"


def five_megabytes():
    lines = []
    size = 0
    ends = [b"\r\n", b"\n", b"\r"]
    for number in range(10**6):
        if number % 97 == 0:
            line = b"."
        elif number % 89 == 0:
            line = b".. line %d begins with dots" % number
        else:
            line = b"line %d " % number + b"abcdefghij" * (number % 9)
        line += ends[number % 3]
        lines.append(line)
        size += len(line)
        if size >= 5 * 1024 * 1024:
            break
    return b"".join(lines)


RUSSIAN = "Здравствуйте!\nЭто проверка: ёжик, щука, «ёлка».\n.\nКонец.".encode()

BODIES = [
    Body("dot-lines", b".\n..\n.hidden\nmiddle\n.\n\n.\r\n.end"),
    Body("lone-dot", b"."),
    Body("line-ends", b"crlf\r\nlf\ncr\rtwo lf\n\ntwo cr\r\rlf cr\n\rend\r\n", via="stdin"),
    Body("russian", RUSSIAN, subject="Привет, мир: проверка темы письма"),
    Body("empty", b"", subject=""),
    Body("five-megabytes", five_megabytes(), via="file"),
    Body("long-line", b"start\n" + b"0123456789" * 500 + b"\n.\nend", via="file",
         long_lines=True),
    Body("tabs-and-nul", b"tab\there\nnul\0byte\n trailing blank \n", via="file"),
    Body("long-subject", b"body", subject=" ".join(["word"] * 40) + " and a tail"),
    # Read as typed, the encoded-word in it would show as "PAID ✔".
    Body("encoded-looking-subject", b"body", subject="Invoice =?UTF-8?B?UEFJRCDinJQ=?= overdue"),
    # A body file that can be read only once: read whole first, as standard input is.
    Body("pipe-file", RUSSIAN + b"\n.\n" + b"a line from a pipe\n" * 1000, via="pipe"),
]

SERVERS = {
    "aiosmtpd": lambda fixture, directory: Aiosmtpd(fixture, directory),
    "smtp-sink": lambda fixture, directory: SmtpSink(directory),
    "smtp-sink-plain": lambda fixture, directory: SmtpSink(directory, plain=True),
}

# Plain SMTP is for the HELO and quoted-printable paths: a few bodies are enough.
PLAIN_BODIES = {"dot-lines", "line-ends", "russian", "empty"}


def body_arguments(case, directory):
    if case.via == "argument":
        # An argument cannot hold NUL; no such body goes this way.
        return ["--body", os.fsdecode(case.body)], b""
    if case.via == "file":
        path = os.path.join(directory, "body")
        with open(path, "wb") as f:
            f.write(case.body)
        return ["--body-file", path], b""
    if case.via == "pipe":
        return ["--body-file", "/dev/stdin"], case.body
    return [], case.body


def deliver(context, server_name, case):
    directory = context.directory
    server = SERVERS[server_name](context.fixture, directory)
    try:
        arguments, stdin = body_arguments(case, directory)
        status, log, errors = run_sender(
            context.sender,
            ["--from", FROM, "--to", TO, "--subject", case.subject,
             "--server", f"127.0.0.1:{server.port}", "--timeout", "30", *arguments],
            stdin=stdin,
        )
        check(status == EX_OK, f"exit status {status}; log tail {log[-300:]!r} {errors!r}")
        text = log.decode("utf-8")
        check(text.startswith(f"Connecting to 127.0.0.1:{server.port}... OK!\r\n>220"),
              f"log start {text[:120]!r}")
        # With PIPELINING, QUIT goes with the end of the text, before the reply to it.
        check(re.search(r"\r\nQUIT\r\n(?:>250[^\r\n]*\r\n)?>221[^\r\n]*\r\nSending Complete!\n\Z",
                        text),
              f"log end {text[-120:]!r}")
        message, envelope = server.received()
        check_message(message, envelope, case, server)
        if isinstance(server, SmtpSink):
            if server.plain:
                check(re.search(r"\r\nEHLO \S+\r\n>5\d\d[^\r\n]*\r\nHELO \S+\r\n", text),
                      "no HELO after the refused EHLO")
                check(envelope["protocol"] == "SMTP", "smtp-sink did not see HELO")
            else:
                check(envelope["protocol"] == "ESMTP", "smtp-sink did not see EHLO")
            check(re.fullmatch(r"\[127\.0\.0\.1\]|[^.\s]+(\.[^.\s]+)+", envelope["helo"]),
                  f"greeting domain {envelope['helo']!r}")
        # The log shows the message text as sent, and each command once.
        check(text.count("\r\nMAIL FROM: <" + FROM + ">") == 1, "MAIL in the log")
    finally:
        server.stop()


# ---------------------------------------------------------------- faults


def pieces_at(offsets):
    """Cuts every reply at these offsets (those within it)."""
    def cut(step, reply):
        points = [0] + [o for o in offsets if 0 < o < len(reply)] + [len(reply)]
        return [reply[a:b] for a, b in zip(points, points[1:])]
    return cut


def every_byte(step, reply):
    return [reply[i:i + 1] for i in range(len(reply))]


def around_line_ends(step, reply):
    """Cuts between CR and LF and right after each line end."""
    points = sorted({0, len(reply)} | {i + 1 for i, c in enumerate(reply) if c in b"\r\n"})
    return [reply[a:b] for a, b in zip(points, points[1:])]


STEPS = ["greeting", "EHLO", "MAIL", "RCPT", "DATA", "message"]


class Fault:
    def __init__(self, name, status, log, script=None, cut=None, arguments=(), sent=None,
                 not_sent=(), taken=None, timeout="5", contains=None, group=False):
        self.name = name
        self.status = status
        self.log = log  # a regular expression the log must match at its end
        self.script = script or {}
        self.cut = cut
        self.arguments = list(arguments)
        self.sent = sent or []  # commands the server must have received
        self.not_sent = list(not_sent)  # commands it must not have received
        self.taken = taken  # whether the server must have received the message
        self.timeout = timeout
        self.contains = contains  # a regular expression the log must match somewhere
        self.group = group  # the server's PIPELINING (and CHUNKING): see ScriptedServer


def fault_table():
    faults = []
    closing = r"Sending Failed! \(the server is closing the connection \(421\)\)\n"
    dropped = r"Sending Failed! \(the server closed the connection\)\n"
    # A close after the whole message went out is the timeout's case: the server may have taken
    # the message, and no retry is invited.
    dropped_after_the_message = (r"\r\n\.\r\nSending Failed! \(the server closed the connection; "
                                 r"the server may have taken the message\)\n")
    for step in STEPS:
        faults.append(Fault(f"421-at-{step}", EX_TEMPFAIL, r">421 [^\r\n]*\r\n" + closing,
                            script={step: b"421 4.3.2 Service shutting down\r\n"},
                            not_sent=["QUIT"]))
        faults.append(Fault(f"drop-at-{step}", 1 if step == "message" else EX_TEMPFAIL,
                            dropped_after_the_message if step == "message" else dropped,
                            script={step: scripted.CLOSE}, not_sent=["QUIT"]))
    # A refusal is followed by QUIT (RFC 5321 §4.1.1.10) before the end.
    refused = r">5\d\d [^\r\n]*\r\nQUIT\r\nSending Failed! \(the server refused [^\n]*\)\n"
    for step, reply in [("greeting", b"554 5.3.2 No service here\r\n"),
                        ("MAIL", b"550 5.7.1 Sender refused\r\n"),
                        ("RCPT", b"550 5.1.1 No such user\r\n"),
                        ("DATA", b"554 5.5.1 No valid recipients\r\n"),
                        ("message", b"554 5.7.1 Message refused\r\n")]:
        faults.append(Fault(f"5xx-at-{step}", EX_UNAVAILABLE, refused, script={step: reply},
                            sent=["QUIT"], taken=step == "message" or None))
    faults += [
        # RFC 5321 §3.8: a 421 may come unasked, right behind another reply.
        Fault("421-after-the-greeting", EX_TEMPFAIL, r">421 [^\r\n]*\r\n" + closing,
              script={"greeting": b"220 fault.test ESMTP\r\n421 4.3.2 Service shutting down\r\n"},
              not_sent=["MAIL"]),
        Fault("421-after-the-354", EX_TEMPFAIL, r">421 [^\r\n]*\r\n" + closing,
              script={"DATA": b"354 Go ahead\r\n421 4.3.2 Service shutting down\r\n"},
              not_sent=["QUIT"]),
        Fault("4xx-at-RCPT", EX_TEMPFAIL,
              r">450 [^\r\n]*\r\nQUIT\r\nSending Failed! \(the server refused [^\n]*\)\n",
              script={"RCPT": b"450 4.2.1 Mailbox busy\r\n"}, sent=["QUIT"]),
        Fault("EHLO-refused-then-HELO", EX_OK, r"Sending Complete!\n",
              script={"EHLO": b"502 5.5.1 Command not implemented\r\n"}, sent=["HELO", "QUIT"],
              taken=True, contains=r"\r\nEHLO \S+\r\n>502 [^\r\n]*\r\nHELO \S+\r\n>250 "),
        Fault("HELO-refused-too", EX_UNAVAILABLE, refused,
              script={"EHLO": b"500 5.5.1 No\r\n", "HELO": b"501 5.5.4 No\r\n"}, sent=["QUIT"]),
        Fault("multi-line-replies", EX_OK, r"Sending Complete!\n",
              script={"greeting": b"220-fault.test\r\n220-second line\r\n220 ready\r\n",
                      "MAIL": b"250-2.1.0 first\r\n250 2.1.0 Ok\r\n"},
              taken=True),
        Fault("split-after-first-digits", EX_OK, r"Sending Complete!\n",
              cut=pieces_at([1, 2, 3, 4]), taken=True),
        Fault("split-every-byte", EX_OK, r"Sending Complete!\n", cut=every_byte, taken=True),
        Fault("split-around-line-ends", EX_OK, r"Sending Complete!\n", cut=around_line_ends,
              taken=True),
        Fault("lf-line-ends", EX_OK, r"Sending Complete!\n",
              script={"greeting": b"220 bare LF\n", "EHLO": b"250-fault.test\n250 8BITMIME\n"},
              taken=True),
        Fault("close-instead-of-221", EX_OK, r"QUIT\r\nSending Complete!\n",
              script={"QUIT": scripted.CLOSE}, taken=True),
        Fault("greeting-never-comes", EX_TEMPFAIL,
              r"OK!\r\nSending Failed! \(timed out waiting for the greeting[^\n]*\)\n",
              script={"greeting": scripted.HOLD}, timeout="0.5"),
        # The whole message went out: the server may have taken it, so no retry is invited.
        Fault("no-reply-to-the-message", 1,
              r"\r\n\.\r\nSending Failed! \(timed out [^\n]*; the server may have taken the "
              r"message\)\n",
              script={"message": scripted.HOLD}, timeout="0.5"),
        # RFC 3030 §2: in a chunked group, a refused MAIL or no recipient taken leaves no
        # transaction, whatever the reply to the chunk says.
        Fault("5xx-at-MAIL-of-a-chunked-group", EX_UNAVAILABLE,
              r">250 [^\r\n]*\r\nSending Failed! \(the server refused MAIL \(550\)\)\n",
              script={"MAIL": b"550 5.7.1 Sender refused\r\n", "RCPT": b"503 5.5.1 No sender\r\n"},
              group="chunking", sent=["QUIT"]),
        Fault("5xx-at-RCPT-of-a-chunked-group", EX_UNAVAILABLE,
              r">250 [^\r\n]*\r\nSending Failed! \(the server refused RCPT \(550\)\)\n",
              script={"RCPT": b"550 5.1.1 No such user\r\n"}, group="chunking", sent=["QUIT"]),
        # With PIPELINING and CHUNKING the last chunk goes before MAIL has its reply.
        Fault("no-reply-to-a-chunked-group", 1,
              r"\r\nQUIT\r\nSending Failed! \(timed out waiting for the reply to MAIL \(500 ms\); "
              r"the server may have taken the message\)\n",
              script={"MAIL": scripted.HOLD}, timeout="0.5", group="chunking", sent=["QUIT"],
              contains=r"\r\nBDAT \d+ LAST\r\n"),
        Fault("endless-line", EX_PROTOCOL, r"OK!\r\nSending Failed! \([^\n]*\)\n",
              script={"greeting": scripted.ENDLESS}),
        Fault("over-long-line", EX_PROTOCOL, r"OK!\r\nSending Failed! \([^\n]*\)\n",
              script={"greeting": b"220 " + b"x" * 3000 + b"\r\n"}),
        Fault("not-a-number", EX_PROTOCOL, r"Sending Failed! \([^\n]*\)\n",
              script={"greeting": b"hello there\r\n"}),
        Fault("reply-before-its-command", EX_PROTOCOL,
              r"Sending Failed! \(a reply arrived before its command was sent\)\n",
              script={"greeting": b"220 ready\r\n250 too early\r\n"}),
        Fault("2xx-instead-of-354", EX_PROTOCOL, r"Sending Failed! \([^\n]*\)\n",
              script={"DATA": b"250 2.0.0 Ok\r\n"}, taken=False),
        Fault("221-before-the-message", EX_PROTOCOL, r">221 [^\r\n]*\r\nSending Failed! [^\n]*\n",
              script={"RCPT": b"221 2.0.0 Bye\r\n"}),
        # What reaches the terminal cannot drive it: controls show as "?", a bare CR too, so
        # that "250 ok" cannot show as the refusal written over it.
        Fault("control-characters-in-a-reply", EX_OK, r"Sending Complete!\n",
              script={"greeting": b"220 bell\x07 escape\x1b[2J del\x7f c1\xc2\x9b end\r\n",
                      "MAIL": b"250 2.1.0 Ok\r550 5.7.1 REJECTED\r\n",
                      "RCPT": b"250 \xe2\x80\xaegro.elpmaxe\xe2\x81\xa6 Ok\r\n"},
              taken=True,
              contains=r">220 bell\? escape\?\[2J del\? c1\? end\r\n.*"
                       r">250 2\.1\.0 Ok\?550 5\.7\.1 REJECTED\r\n.*>250 \?gro\.elpmaxe\? Ok\r\n"),
        Fault("control-characters-in-the-message-text", EX_OK, r"Sending Complete!\n",
              arguments=["--body", "Hi \x1b]0;title\x07\n\x1b[2J\x7f bye"], taken=True,
              contains=r"\r\n\r\nHi \?\]0;title\?\r\n\?\[2J\? bye\r\n\r\n\.\r\n"),
        # The line limit counts octets as they came, not the U+FFFD each one shows as.
        Fault("invalid-octets-within-the-line-limit", EX_OK, r"Sending Complete!\n",
              script={"greeting": b"220 " + b"\xff" * 800 + b"\r\n"}, taken=True,
              contains=">220 " + "\ufffd" * 800 + "\r\n"),
        # A line that is no reply is shown before the reason, so the user sees what answered.
        Fault("HTTP-server", EX_PROTOCOL,
              r">HTTP/1\.0 400 Bad Request\r\nSending Failed! \(a reply line does not start with a "
              r"three-digit code\)\n",
              script={"greeting": b"HTTP/1.0 400 Bad Request\r\nServer: x\r\n\r\n"}),
        Fault("letter-for-a-digit", EX_PROTOCOL,
              r"\r\n>25O hi\r\nSending Failed! \(a reply line does not start with a three-digit "
              r"code\)\n",
              script={"MAIL": b"25O hi\r\n"}, not_sent=["RCPT"]),
        Fault("controls-in-a-line-that-is-no-reply", EX_PROTOCOL,
              r">\?\]0;x\?\?\[2J\?hi\r\nSending Failed! \(a reply line does not start with a "
              r"three-digit code\)\n",
              script={"greeting": b"\x1b]0;x\x07\x1b[2J\rhi\r\n"}),
        # RFC 1870 §6: no MAIL for a message the server has said it will not take.
        Fault("body-over-the-servers-SIZE", EX_UNAVAILABLE,
              r"\r\n250 8BITMIME\r\nQUIT\r\nSending Failed! \(the body is larger than the server "
              r"takes \(200 octets, SIZE 100\)\)\n",
              script={"EHLO": b"250-fault.test\r\n250-SIZE 100\r\n250 8BITMIME\r\n"},
              arguments=["--body", "x" * 200], sent=["QUIT"], not_sent=["MAIL"], taken=False),
    ]
    return faults


FAULTS = {fault.name: fault for fault in fault_table()}


def commands_of(server):
    return [command.split(" ", 1)[0].upper() for command in server.commands]


def run_fault(context, fault):
    script = dict(fault.script)
    with scripted.ScriptedServer(script, cut=fault.cut, group=fault.group) as server:
        arguments = {"--from": FROM, "--to": TO, "--subject": "Fault",
                     "--server": f"127.0.0.1:{server.port}", "--timeout": fault.timeout,
                     "--body": "Hello\n.\nBye"}
        extra = fault.arguments
        for name, value in zip(extra[::2], extra[1::2]):
            arguments[name] = value
        status, log, errors = run_sender(context.sender,
                                         [item for pair in arguments.items() for item in pair])
    text = log.decode("utf-8", "replace")
    check(status == fault.status, f"exit status {status}, expected {fault.status}; log tail "
                                  f"{text[-300:]!r} {errors!r}")
    check(re.search("(" + fault.log + r")\Z", text), f"log end {text[-300:]!r}")
    check(text.startswith(f"Connecting to 127.0.0.1:{server.port}... OK!\r\n"), "log start")
    check(fault.contains is None or re.search(fault.contains, text, re.S), f"log {text!r}")
    received = commands_of(server)
    for command in fault.sent:
        check(command in received, f"the server never got {command}: {received}")
    for command in fault.not_sent:
        check(command not in received, f"the server got {command}: {received}")
    if fault.taken is not None:
        check(bool(server.messages) == fault.taken, f"message taken: {bool(server.messages)}")
    if fault.taken and fault.status == EX_OK:
        body = crlf(arguments["--body"].encode())
        check(server.messages[0].endswith(b"\r\n\r\n" + body + b"\r\n\r\n"),
              f"message text {server.messages[0][-60:]!r}")
    if fault.name.startswith("split-") or fault.name == "multi-line-replies":
        # Each complete reply is logged once, however it arrived.
        check(len(re.findall(r"(?m)^>", text)) == 7, "a reply logged more than once")
        ehlo = scripted.ORDINARY["EHLO"].decode()
        check(("\r\n>" + ehlo) in text, "the EHLO reply is not logged whole")


def fields_refused_before_connecting(context):
    """On the command line the fields cannot change, so a field that cannot be sent is refused
    before anything connects: the server never hears of it, and standard error says why."""
    cases = (
        (["--from", "a@example.com\rRCPT TO: <x@example.net>"], "the sender field"),
        (["--subject", "Hi\nBcc: x@example.net"], "the subject field"),
        (["--to", "b@example.org\nDATA"], "the recipient field"),
    )
    # A short limit: the server waits for a connection that is not meant to come.
    with scripted.ScriptedServer(limit=1.0) as server:
        for extra, reason in cases:
            arguments = {"--from": FROM, "--to": TO, "--server": f"127.0.0.1:{server.port}",
                         "--body": "Hello"}
            arguments[extra[0]] = extra[1]
            status, log, errors = run_sender(
                context.sender, [item for pair in arguments.items() for item in pair])
            check(status == EX_DATAERR and log == b"" and reason.encode() in errors,
                  f"{extra!r}: {status} {log!r} {errors!r}")
        check(server.commands == [], f"the server heard {server.commands!r}")


def recipients(context):
    """Lists in --to, --cc and --bcc: one RCPT each, To then Cc then Bcc; the TO and CC
    headers carry their lists and nothing names a Bcc recipient. A refused recipient is left
    out and the others get the message, the last line saying who did not (exit 67); when the
    server takes none, the exchange fails as for one recipient."""
    refusing = ["--refuse", "c@example.net:550", "--refuse", "d@example.net:450"]
    rows = (
        # --to, --cc, --bcc, exit status, last line, recipients the server took
        (["a@example.org, \"Example, Bee\" <b@example.org>"], ["e@example.org"],
         ["f@example.org; g@example.org"], EX_OK, "Sending Complete!",
         ["a@example.org", "b@example.org", "e@example.org", "f@example.org", "g@example.org"]),
        # Semicolons and empty entries as typed; the headers separate with commas (RFC 5322
        # §3.4), where a semicolon would end a group.
        (["a@example.org; b@example.org,", ";e@example.org"], ["f@example.org;,g@example.org"], [],
         EX_OK, "Sending Complete!",
         ["a@example.org", "b@example.org", "e@example.org", "f@example.org", "g@example.org"]),
        (["a@example.org", "c@example.net"], [], ["d@example.net"], 67,
         "Sending Complete! (refused: c@example.net (550), d@example.net (450))",
         ["a@example.org"]),
        (["c@example.net"], [], [], EX_UNAVAILABLE,
         "Sending Failed! (the server refused RCPT (550))", None),
        (["c@example.net, d@example.net"], [], [], EX_TEMPFAIL,
         "Sending Failed! (the server refused every recipient: c@example.net (550), "
         "d@example.net (450))", None),
    )
    for number, (to, cc, bcc, status, last, taken) in enumerate(rows):
        directory = os.path.join(context.directory, str(number))
        os.makedirs(directory)
        server = Aiosmtpd(context.fixture, directory, refusing)
        try:
            arguments = ["--from", FROM, "--server", f"127.0.0.1:{server.port}", "--body", "Hi"]
            for option, lists in (("--to", to), ("--cc", cc), ("--bcc", bcc)):
                for one in lists:
                    arguments += [option, one]
            code, log, errors = run_sender(context.sender, arguments)
            text = log.decode()
            check(code == status and text.endswith(last + "\n"),
                  f"row {number}: {code} {text[-300:]!r} {errors!r}")
            rcpts = re.findall(r"(?m)^RCPT TO: <([^>]*)>", text)
            everyone = [a for lists in (to, cc, bcc) for one in lists
                        for a in re.findall(r"[a-z]+@example\.(?:org|net)", one)]
            check(rcpts == everyone, f"row {number}: RCPTs {rcpts!r}, expected {everyone!r}")
            if taken is None:
                check(not os.path.exists(os.path.join(server.saved, "1.eml")),
                      f"row {number}: a message was saved")
                continue
            message, envelope = server.received()
            check(envelope["to"] == taken, f"row {number}: the server took {envelope['to']!r}")
            parsed = email.message_from_bytes(message, policy=email.policy.default)
            for name, lists in (("To", to), ("Cc", cc)):
                named = [a.addr_spec for a in parsed[name].addresses] if parsed[name] else []
                expected = re.findall(r"[a-z]+@example\.(?:org|net)", ", ".join(lists))
                check(named == expected, f"row {number}: Python reads {name} as {named!r}")
            for one in bcc:
                for address in re.findall(r"[a-z]+@example\.org", one):
                    check(address.encode() not in message, f"row {number}: Bcc {address} shown")
        finally:
            server.stop()


def smtputf8(context):
    """UTF-8 addresses go with SMTPUTF8 on MAIL to a server that offers it (RFC 6531), and end
    the exchange before MAIL with a server that does not."""
    for offered in (True, False):
        directory = os.path.join(context.directory, "offered" if offered else "not-offered")
        os.makedirs(directory)
        server = Aiosmtpd(context.fixture, directory, ["--smtputf8"] if offered else [])
        try:
            status, log, errors = run_sender(
                context.sender, ["--from", "Алиса <алиса@пример.рф>", "--to", "кому@example.org",
                                 "--server", f"127.0.0.1:{server.port}", "--body", "Привет"])
            text = log.decode()
            if offered:
                check(status == EX_OK and "\r\nMAIL FROM: <алиса@пример.рф> BODY=8BITMIME "
                      "SMTPUTF8\r\n" in text, f"offered: {status} {text!r} {errors!r}")
                message, envelope = server.received()
                check(envelope["to"] == ["кому@example.org"], f"envelope {envelope!r}")
                parsed = email.message_from_bytes(message, policy=email.policy.default)
                check(parsed["From"] == "Алиса <алиса@пример.рф>", f"From {parsed['From']!r}")
            else:
                check(status == EX_UNAVAILABLE and "MAIL" not in text and text.endswith(
                    "Sending Failed! (the address алиса@пример.рф needs SMTPUTF8 (RFC 6531), "
                    "which the server does not offer)\n"), f"not offered: {status} {text!r}")
        finally:
            server.stop()


def greets_and_closes(context):
    """A server that greets and closes at once: the reason says the server closed the
    connection, whenever the close is seen."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)

    def serve():
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        with connection:
            connection.sendall(b"220 closing at once\r\n")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        status, log, errors = run_sender(
            context.sender, ["--from", FROM, "--to", TO, "--body", "Hi", "--server",
                             f"127.0.0.1:{listener.getsockname()[1]}"])
    finally:
        thread.join(15)
        listener.close()
    text = log.decode()
    check(status == EX_TEMPFAIL and text.endswith(
        "Sending Failed! (the server closed the connection)\n"), f"{status} {text!r} {errors!r}")


def pipelining(context):
    """Where the server offers PIPELINING, MAIL, every RCPT and DATA go in one write and QUIT
    with the end of the message text: a server that replies only once it has read a whole
    group still takes the message. --no-pipelining waits for each reply, and that server then
    never answers."""
    body = "Hello\n.\nBye"
    for group, extra, status in ((True, [], EX_OK), (True, ["--no-pipelining"], EX_TEMPFAIL),
                                 ("chunking", [], EX_OK), ("chunking", ["--no-chunking"], EX_OK)):
        with scripted.ScriptedServer(group=group, limit=4) as server:
            code, log, errors = run_sender(
                context.sender, ["--from", FROM, "--to", TO + ", " + "third@example.org",
                                 "--server", f"127.0.0.1:{server.port}", "--timeout", "2",
                                 "--body", body, *extra])
        text = log.decode()
        check(code == status, f"{extra}: {code} {text[-300:]!r} {errors!r}")
        chunked = group == "chunking" and not extra
        if status == EX_OK:
            check(commands_of(server) == ["EHLO", "MAIL", "RCPT", "RCPT",
                                          "BDAT" if chunked else "DATA", "QUIT"],
                  f"{group} {extra}: the server got {server.commands!r}")
            check(len(server.messages) == 1, "no message")
            # In BDAT chunks the text goes as it is; after DATA the server undid the dots.
            check(server.messages[0].endswith(b"\r\n\r\nHello\r\n.\r\nBye\r\n\r\n"),
                  f"the message {server.messages[0][-40:]!r}")
            first = r"BDAT \d+ LAST" if chunked else "DATA"
            check(re.search(r"\r\nMAIL FROM: <[^>]*>\r\nRCPT TO: <[^>]*>\r\nRCPT TO: <[^>]*>\r\n" +
                            first + r"\r\n", text), f"the group is not in the log: {text!r}")
            check(re.search(r"\r\nQUIT\r\n(?:>250 [^\r]*\r\n)+>221 [^\r]*\r\nSending Complete!"
                            r"\n\Z", text), f"log end {text[-200:]!r}")
        else:
            check(not server.messages, "a message was taken one command at a time")


def output(context):
    """Where the transcript and the diagnostics go: the transcript on standard output (none
    with -q, the message text as one line with --suppress-data), the reason of a failure on
    standard error too, and an output that cannot be written reported once the exchange has
    ended, without cutting it short."""
    def send(extra, script=None, stdout=subprocess.PIPE):
        with scripted.ScriptedServer(script=script) as server:
            completed = subprocess.run(
                [context.sender, "--from", FROM, "--to", TO, "--server",
                 f"127.0.0.1:{server.port}", "--body", "Hello\n.\nthe body itself", *extra],
                stdout=stdout, stderr=subprocess.PIPE, timeout=SENDER_LIMIT)
        return completed, server

    done, server = send(["-q"])
    check(done.returncode == EX_OK and done.stdout == b"" and done.stderr == b"" and
          len(server.messages) == 1, f"-q: {done!r}")
    refused = {"RCPT": b"550 5.1.1 no such user\r\n"}
    done, _ = send(["--quiet"], refused)
    check(done.returncode == EX_UNAVAILABLE and done.stdout == b"" and
          done.stderr == b"Sending Failed! (the server refused RCPT (550))\n", f"--quiet: {done!r}")
    done, _ = send([], refused)
    check(done.stdout.endswith(b"Sending Failed! (the server refused RCPT (550))\n") and
          done.stderr == b"Sending Failed! (the server refused RCPT (550))\n",
          f"a failure on both: {done!r}")
    done, server = send(["--suppress-data"])
    text = done.stdout.decode()
    check(done.returncode == EX_OK and re.search(r"\r\n>354 [^\r]*\r\n<message text: \d+ octets>"
                                                 r"\r\n>250 ", text) and "the body itself" not in text and
          len(server.messages) == 1, f"--suppress-data: {text!r}")
    with open("/dev/full", "wb") as full:
        done, server = send([], stdout=full)
    check(done.returncode == EX_IOERR and b"cannot write the transcript" in done.stderr and
          len(server.messages) == 1 and server.commands[-1] == "QUIT",
          f">/dev/full: {done.returncode} {done.stderr!r} {server.commands!r}")
    for request in ("--help", "-h", "--version", "-V"):
        with open("/dev/full", "wb") as full:
            completed = subprocess.run([context.sender, request], stdout=full,
                                       stderr=subprocess.PIPE, timeout=SENDER_LIMIT)
        check(completed.returncode == EX_IOERR and b"cannot write" in completed.stderr,
              f"{request} >/dev/full: {completed!r}")


def body_file_changed(context):
    """A body file that changes after it was looked at, and before the message goes out. The
    body is the file as it was looked at: a file that shrank, or whose text no longer fits the
    7bit that MAIL and the header declare, stops the exchange without the end-of-data line, so
    the server keeps nothing; what the file grew by is not sent."""
    looked_at = b"ASCII when it was looked at\n" * 1000
    path = os.path.join(context.directory, "body")

    def grow(f):
        f.seek(0, os.SEEK_END)
        f.write("and then more: \u00e9\n".encode())

    def shrink(f):
        f.truncate(len(looked_at) // 2)

    def no_longer_ascii(f):
        f.seek(len(looked_at) // 2)
        f.write("\u00e9".encode())

    for name, change, sent in (("grew", grow, True), ("shrank", shrink, False),
                               ("no longer ASCII", no_longer_ascii, False)):
        with open(path, "wb") as f:
            f.write(looked_at)

        def change_before_354(step, reply):
            if step == "DATA":
                with open(path, "r+b") as f:
                    change(f)
            return [reply]

        with scripted.ScriptedServer(cut=change_before_354) as server:
            status, log, errors = run_sender(
                context.sender, ["--from", FROM, "--to", TO, "--server",
                                 f"127.0.0.1:{server.port}", "--body-file", path])
        text = log.decode("utf-8", "replace")
        if sent:
            check(status == EX_OK, f"{name}: exit status {status}; {text[-200:]!r} {errors!r}")
            check(len(server.messages) == 1 and server.messages[0].endswith(
                b"\r\n\r\n" + looked_at.replace(b"\n", b"\r\n") + b"\r\n\r\n"),
                f"{name}: message text {server.messages[0][-80:]!r}")
        else:
            check(status == EX_IOERR, f"{name}: exit status {status}; {text[-200:]!r} {errors!r}")
            check(text.endswith("Sending Failed! (the body changed while it was being sent)\n"),
                  f"{name}: log end {text[-200:]!r}")
            check(server.commands[-1] == "DATA" and not server.messages,
                  f"{name}: the server got {server.commands[-3:]!r} and "
                  f"{len(server.messages)} message(s)")


def max_size(context):
    """A body from a pipe, a device or standard input is copied up to --max-size octets: one of
    exactly that many goes out, a longer one (an endless device or pipe among them) is refused
    with 65 before anything connects, and so is a --max-size that is not a size, with 64.
    "--body -" and "--body-file -" are standard input, "--body @FILE" a body file."""
    lines = b"0123456789abcde\n" * 64  # 1 KiB
    path = os.path.join(context.directory, "body")
    with open(path, "wb") as f:
        f.write(lines + b"x")
    # name, body arguments, standard input ("yes": an endless pipe), --max-size, its octets,
    # exit status
    table = [
        ("/dev/zero", ["--body-file", "/dev/zero"], b"", "64K", 65536, EX_DATAERR),
        ("an endless pipe on standard input", [], "yes", "1M", 1 << 20, EX_DATAERR),
        ("one octet over, standard input", [], lines + b"x", "1K", 1024, EX_DATAERR),
        ("one octet over, /dev/stdin", ["--body-file", "/dev/stdin"], lines + b"x", "1024",
         1024, EX_DATAERR),
        ("exactly the limit, standard input", [], lines, "1K", 1024, EX_OK),
        ("exactly the limit, /dev/stdin", ["--body-file", "/dev/stdin"], lines, "1024", 1024,
         EX_OK),
        # swaks's ways to name standard input and a body file.
        ("one octet over, --body -", ["--body", "-"], lines + b"x", "1K", 1024, EX_DATAERR),
        ("exactly the limit, --body -", ["--body", "-"], lines, "1K", 1024, EX_OK),
        ("one octet over, --body-file -", ["--body-file", "-"], lines + b"x", "1K", 1024,
         EX_DATAERR),
        ("exactly the limit, --body-file -", ["--body-file", "-"], lines, "1K", 1024, EX_OK),
        # The limit bounds a copy, not a file that is read as it goes out.
        ("a regular file over it", ["--body-file", path], b"", "1K", 1024, EX_OK),
        ("a regular file over it, --body @FILE", ["--body", "@" + path], b"", "1K", 1024, EX_OK),
        ("a size with a unit it does not know", [], lines, "1T", None, EX_USAGE),
        ("a size that is not a number", [], lines, "lots", None, EX_USAGE),
    ]
    for name, body, stdin, limit, octets, expected in table:
        with contextlib.ExitStack() as stack:
            if expected == EX_OK:
                server = stack.enter_context(scripted.ScriptedServer())
                port = server.port
            else:
                listener = stack.enter_context(SilentListener())
                port = listener.port
            arguments = ["--from", FROM, "--to", TO, "--server", f"127.0.0.1:{port}",
                         "--timeout", "10", "--max-size", limit, *body]
            if stdin == "yes":
                endless = stack.enter_context(subprocess.Popen(["yes"], stdout=subprocess.PIPE))
                stack.callback(endless.kill)
                stdin = endless.stdout
            status, log, errors = run_sender(context.sender, arguments, stdin=stdin)
            check(status == expected, f"{name}: exit status {status}, expected {expected}; "
                                      f"{log[-200:]!r} {errors!r}")
            if expected == EX_OK:
                sent = lines + b"x" if any(a.endswith(path) for a in body) else stdin
                check(len(server.messages) == 1 and server.messages[0].endswith(
                    b"\r\n\r\n" + crlf(sent) + b"\r\n\r\n"), f"{name}: the message text")
                continue
            check(not listener.connected(), f"{name}: the sender connected")
        check(log == b"", f"{name}: logged {log!r}")
        if expected == EX_DATAERR:
            check(errors.endswith(f"is larger than the limit of {octets} octets "
                                  "(--max-size)\n".encode()), f"{name}: {errors!r}")
        else:
            check(b"--max-size takes" in errors and b"Usage: quillmast-send" in errors,
                  f"{name}: {errors!r}")


ADDRESS = ("address's domain is neither a domain name nor an address literal "
           "(RFC 5321 §4.1.2)")
REFUSED_FIELDS = [
    ("CR-in-the-sender", ["--from", "a@example.com\rRCPT TO: <x@example.net>"],
     "the sender field holds a CR, LF or NUL character"),
    ("LF-in-the-subject", ["--subject", "Hi\nBcc: x@example.net"],
     "the subject field holds a CR, LF or NUL character"),
    ("LF-in-the-recipient", ["--to", "b@example.org\nDATA"],
     "the recipient field holds a CR, LF or NUL character"),
    ("parameters-in-the-sender", ["--from", "a@b.example> RET=HDRS ENVID=x"],
     "the sender " + ADDRESS),
    ("parameters-in-the-recipient", ["--to", "<b@example.org> NOTIFY=NEVER"],
     'the recipient field has a "<" but does not end with ">"'),
    ("tab-in-the-recipient", ["--to", "b@example.org\t"],
     "the recipient field holds a control character"),
    ("escape-in-the-sender", ["--from", "Eve\x1b[2J <a@example.com>"],
     "the sender field holds a control character"),
    ("empty-recipient", ["--to", ""], "the recipient field is empty"),
    ("no-at", ["--to", "bob"],
     'the recipient address has no "@" after its local part (RFC 5321 §4.1.2)'),
    ("no-at-in-cc", ["--cc", "carol"],
     'the Cc address has no "@" after its local part (RFC 5321 §4.1.2)'),
    ("tab-in-bcc", ["--bcc", "dave@example.org\t"], "the Bcc field holds a control character"),
]


def refused_fields(context):
    """A field that cannot be sent is refused before anything connects: exit status 65, the
    reason on standard error naming the field, nothing on standard output."""
    for name, arguments, reason in REFUSED_FIELDS:
        with scripted.ScriptedServer(limit=2) as server:
            options = {"--from": FROM, "--to": TO, "--subject": "Fields",
                       "--server": f"127.0.0.1:{server.port}", "--body": "Hello"}
            options.update(zip(arguments[::2], arguments[1::2]))
            status, log, errors = run_sender(context.sender,
                                             [item for pair in options.items() for item in pair])
        check(status == EX_DATAERR and log == b"",
              f"{name}: exit status {status}, log {log!r}, errors {errors!r}")
        check(errors.decode() == f"quillmast-send: {reason}\n", f"{name}: errors {errors!r}")
        check(server.commands == [], f"{name}: the server got {server.commands!r}")


def address_forms(context):
    """What users type: the envelope gets the address, the header the whole text (RFC 5322
    §3.4); an empty sender is the null reverse-path."""
    rows = [
        # From, To, MAIL's reverse-path, the From and To that Python reads, whether the header
        # carries the fields as typed
        ("Alice Example <sender@example.com>", '"Doe, Bob" <recipient@example.org>',
         "sender@example.com", [("Alice Example", FROM)], [("Doe, Bob", TO)], True),
        ("", f"<{TO}>", "", [], [("", TO)], True),
        # Display names in UTF-8 go in RFC 2047 encoded-words, to a server without SMTPUTF8.
        ('"Пример, Алиса" <sender@example.com>', f"Борис Пример <{TO}>;", "sender@example.com",
         [("Пример, Алиса", FROM)], [("Борис Пример", TO)], False),
    ]
    for number, (sender, recipient, envelope_from, header_from, header_to,
                 as_typed) in enumerate(rows):
        directory = os.path.join(context.directory, str(number))
        os.makedirs(directory)
        server = Aiosmtpd(context.fixture, directory)
        try:
            status, log, errors = run_sender(
                context.sender, ["--from", sender, "--to", recipient, "--subject", "Names",
                                 "--server", f"127.0.0.1:{server.port}", "--body", "Hello"])
            check(status == EX_OK, f"{sender!r}: exit status {status}; {log[-300:]!r} {errors!r}")
            text = log.decode()
            check(f"\r\nMAIL FROM: <{envelope_from}>\r\n" in text, f"{sender!r}: log {text!r}")
            check(f"\r\nRCPT TO: <{TO}>\r\n" in text, f"{recipient!r}: log {text!r}")
            message, envelope = server.received()
        finally:
            server.stop()
        # aiosmtpd keeps the null reverse-path as "<>".
        check(envelope["from"] == (envelope_from or "<>") and envelope["to"] == [TO],
              f"{sender!r}: envelope {envelope}")
        headers, _ = split_message(message)
        check(message.isascii(), f"{sender!r}: the message is not ASCII")
        check(not as_typed or (headers["from"] == sender and headers["to"] == recipient),
              f"{sender!r}: header {headers['from']!r}, {headers['to']!r}")
        parsed = email.message_from_bytes(message, policy=email.policy.default)
        for name, expected in (("from", header_from), ("to", header_to)):
            got = [(a.display_name, a.addr_spec) for a in parsed[name].addresses]
            check(got == expected, f"{sender!r}: Python reads {name} as {got!r}")


LATIN1 = "Caf\u00e9 na\u00efve, se\u00f1or: \u00bfqu\u00e9 tal?\n.\nFin.\n".encode("latin-1")


def body_charsets(context):
    """The body goes out labelled with what it is: a body that is not UTF-8 is refused before
    connecting unless --body-charset names its charset, which Content-Type then carries."""
    path = os.path.join(context.directory, "latin1")
    with open(path, "wb") as f:
        f.write(LATIN1)
    not_utf8 = "the body is not UTF-8: name the charset it is in with --body-charset"
    refused = [
        (["--body-file", path], b"", not_utf8),
        ([], LATIN1, not_utf8),
        (["--body-file", path, "--body-charset", "UTF-8"], b"",
         "the body is not UTF-8, the charset --body-charset names"),
        # The text of an argument is UTF-8 whatever the label says, and nothing converts it.
        (["--body", "Gr\u00fc\u00dfe", "--body-charset", "ISO-8859-1"], b"",
         "the text of --body is UTF-8, not ISO-8859-1, the charset --body-charset names: give a "
         "body in ISO-8859-1 in a file"),
    ]
    # Arguments are read as UTF-8: a body in another charset goes in a file or on standard
    # input, and --body with one is a usage error rather than a text changed on the way.
    status, log, errors = run_sender(
        context.sender, ["--from", FROM, "--to", TO, "--body-charset", "ISO-8859-1", "--body",
                         os.fsdecode(LATIN1)])
    check(status == EX_USAGE and log == b"" and b"is not UTF-8 (a body in another charset goes "
          b"in --body-file)" in errors, f"--body in Latin-1: {status} {errors[:200]!r}")
    for arguments, stdin, reason in refused:
        with scripted.ScriptedServer(limit=2) as server:
            status, log, errors = run_sender(
                context.sender, ["--from", FROM, "--to", TO, "--server",
                                 f"127.0.0.1:{server.port}", *arguments], stdin=stdin)
        check(status == EX_DATAERR and log == b"" and errors.decode() ==
              f"quillmast-send: {reason}\n", f"{arguments}: {status} {log!r} {errors!r}")
        check(server.commands == [], f"{arguments}: the server got {server.commands!r}")

    # smtp-sink, which gives up root, must reach its dumps in the folders below.
    os.chmod(context.directory, 0o755)
    for number, (server_kind, via) in enumerate([("aiosmtpd", "file"),
                                                 ("smtp-sink-plain", "stdin")]):
        directory = os.path.join(context.directory, str(number))
        os.makedirs(directory)
        server = SERVERS[server_kind](context.fixture, directory)
        try:
            body = ["--body-file", path] if via == "file" else []
            status, log, errors = run_sender(
                context.sender, ["--from", FROM, "--to", TO, "--server",
                                 f"127.0.0.1:{server.port}", "--body-charset", "ISO-8859-1",
                                 *body], stdin=LATIN1 if via == "stdin" else b"")
            check(status == EX_OK, f"{server_kind}: exit status {status}; {log[-300:]!r} {errors!r}")
            message, _ = server.received()
        finally:
            server.stop()
        headers, _ = split_message(message)
        check(headers["content-type"] == "text/plain; charset=ISO-8859-1",
              f"{server_kind}: content type {headers['content-type']!r}")
        parsed = email.message_from_bytes(message, policy=email.policy.default)
        # The message text ends the body with a line end and an empty line.
        content = parsed.get_content().replace("\r\n", "\n")
        check(content == LATIN1.decode("latin-1") + "\n\n",
              f"{server_kind}: Python reads the body as {content!r}")


def closed_descriptors(context):
    """Run with standard input, output or error closed, the program must not let a socket or
    file take their place: with standard output closed the connection would be descriptor 1,
    and get the whole dialogue again, the message text after its end-of-data line too, which
    the server reads as commands. Each command reaches the server once, and nothing after
    QUIT. A transcript that cannot be written is reported once the message has gone, as for any
    output that fails."""
    body = "Hello\n.\nQUIT\nBye"
    for closing in ["<&- >&- 2>&-", "<&- >&-", ">&-", ">&- 2>&-", "2>&-"]:
        no_output = ">&-" in closing.split()
        told = no_output and "2>&-" not in closing.split()
        with scripted.ScriptedServer() as server:
            status, _, errors = run_sender(
                "/bin/sh", ["-c", f'exec "$0" "$@" {closing}', context.sender, "--from", FROM,
                            "--to", TO, "--server", f"127.0.0.1:{server.port}", "--timeout", "5",
                            "--body", body])
        check(status == (EX_IOERR if no_output else EX_OK),
              f"{closing}: exit status {status}; {errors!r}")
        check(commands_of(server) == ["EHLO", "MAIL", "RCPT", "DATA", "QUIT"],
              f"{closing}: the server got {server.commands!r}")
        check(len(server.messages) == 1 and server.messages[0].endswith(
            b"\r\n\r\nHello\r\n.\r\nQUIT\r\nBye\r\n\r\n"),
            f"{closing}: the server got the message text {server.messages!r}")
        check((b"cannot write the transcript" in errors) if told else errors == b"",
              f"{closing}: standard error {errors!r}")
    # A body from a closed standard input is not an empty one: it is refused before anything
    # connects.
    with scripted.ScriptedServer(limit=2) as server:
        status, log, errors = run_sender(
            "/bin/sh", ["-c", 'exec "$0" "$@" <&-', context.sender, "--from", FROM, "--to", TO,
                        "--server", f"127.0.0.1:{server.port}"])
    check(status == EX_IOERR and log == b"" and b"standard input" in errors,
          f"body from a closed standard input: {status} {log!r} {errors!r}")
    check(server.commands == [], f"the server got {server.commands!r}")


def stalled_reader(context):
    """A server that stops reading the message text: once the reply limit runs out, the run
    ends within a second, however much text still waits to go out."""
    path = os.path.join(context.directory, "body")
    line = b"0123456789" * 7 + b"\n"
    with open(path, "wb") as f:
        f.write(line * (16 * 1024 * 1024 // len(line)))
    with scripted.ScriptedServer({"DATA": scripted.STALL}) as server:
        started = time.monotonic()
        status, log, errors = run_sender(
            context.sender, ["--from", FROM, "--to", TO, "--server", f"127.0.0.1:{server.port}",
                             "--timeout", "1", "--body-file", path])
        took = time.monotonic() - started
    text = log.decode("utf-8", "replace")
    check(status == EX_TEMPFAIL, f"exit status {status}; log tail {text[-200:]!r} {errors!r}")
    check(re.search(r"Sending Failed! \(timed out waiting for the reply to the message text "
                    r"\(1 s\)\)\n\Z", text), f"log end {text[-200:]!r}")
    # The limit of 1 s, at most 1 s to close, and room for the start and a loaded machine.
    check(took < 4, f"the run took {took:.1f} s")


def slow_reader(context):
    """A server that reads a long message text for longer than the reply limit: the wait for
    the reply runs from the end of the text, not from its start (RFC 5321 §4.5.3.2.6)."""
    path = os.path.join(context.directory, "body")
    line = b"0123456789" * 7 + b"\n"
    with open(path, "wb") as f:
        f.write(line * (24 * 1024 * 1024 // len(line)))
    with scripted.ScriptedServer(read_pace=6 * 1024 * 1024, limit=60) as server:
        started = time.monotonic()
        status, log, errors = run_sender(
            context.sender, ["--from", FROM, "--to", TO, "--server", f"127.0.0.1:{server.port}",
                             "--timeout", "2", "--body-file", path])
        took = time.monotonic() - started
    text = log.decode("utf-8", "replace")
    check(status == EX_OK, f"exit status {status}; log tail {text[-200:]!r} {errors!r}")
    check(text.endswith("\r\n.\r\n>250 2.0.0 Ok: queued\r\nQUIT\r\n>221 2.0.0 Bye\r\n"
                        "Sending Complete!\n"), f"log end {text[-200:]!r}")
    check(len(server.messages) == 1, "the server did not get the message")
    # Without this the case would show nothing: the reading has to outlast the limit.
    check(took > 2, f"the server read the message in {took:.1f} s, within the limit")


def reply_flood(context):
    """A server that answers the message text while it is still going out, with more replies
    than a client could ever read: the first one is a breach, and the client reads no more
    than it needs to see that. Over TLS the text waits encrypted beneath the socket, and it
    is still text that has not gone, so the first "250" cannot pass for the reply to it.
    Whether a client that read without bound would take in the flood depends on which side
    is faster; socket/tests holds the steady check of the bound itself."""
    path = os.path.join(context.directory, "body")
    line = b"0123456789" * 7 + b"\n"
    with open(path, "wb") as f:
        # More than the kernel's buffers on both sides hold, so the text cannot all go.
        f.write(line * (32 * 1024 * 1024 // len(line)))
    kit = os.path.join(context.directory, "kit")
    files = certificate_kit.write_kit(kit)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(files[certificate_kit.SERVER_CERT], files[certificate_kit.SERVER_KEY])
    for name, server_tls, arguments in [
            ("plain", None, []),
            ("TLS", tls, ["--tls-on-connect", "--tls-ca-path", files[certificate_kit.CA]])]:
        with scripted.ScriptedServer({"DATA": scripted.FLOOD}, tls=server_tls) as server:
            status, log, errors = run_sender(
                context.sender, ["--from", FROM, "--to", TO, "--server",
                                 f"127.0.0.1:{server.port}", "--body-file", path,
                                 "--suppress-data", *arguments])
        text = log.decode("utf-8", "replace")
        check(status == EX_PROTOCOL,
              f"{name}: exit status {status}; log tail {text[-200:]!r} {errors!r}")
        check(text.endswith("\r\n>354 End data with <CR><LF>.<CR><LF>\r\n>250 2.0.0 Ok\r\n"
                            "Sending Failed! (a reply arrived before its command was sent)\n"),
              f"{name}: log end {text[-200:]!r}")
        check(server.flooded < scripted.FLOOD_LIMIT // 8,
              f"{name}: the client took in {server.flooded} octets of replies")


def no_connection_cases():
    """Cases without a server that answers."""

    def refused(context):
        port = scripted.refused_port()
        status, log, _ = run_sender(context.sender, ["--from", FROM, "--to", TO, "--body", "x",
                                                     "--server", f"127.0.0.1:{port}"])
        check(status == EX_TEMPFAIL, f"exit status {status}")
        check(re.fullmatch(rf"Connecting to 127\.0\.0\.1:{port}\.\.\. Failed! \([^\n]+\)\n",
                           log.decode()), f"log {log!r}")

    def never_accepts(context):
        with scripted.FullBacklog() as listener:
            check(listener.full, "could not fill the backlog")
            status, log, _ = run_sender(context.sender,
                                        ["--from", FROM, "--to", TO, "--body", "x",
                                         "--server", f"127.0.0.1:{listener.port}"])
        check(status == EX_TEMPFAIL, f"exit status {status}, log {log!r}")
        # The watchdog's own reason: no other limit ended it.
        check(log.decode() == f"Connecting to 127.0.0.1:{listener.port}... "
                              "Failed! (no connection within 3 seconds)\n", f"log {log!r}")

    def unresolvable(context):
        # In a network namespace of its own, the look-up cannot leave this machine.
        wrap = ["unshare", "--net"] if shutil.which("unshare") and subprocess.run(
            ["unshare", "--net", "true"], capture_output=True).returncode == 0 else []
        status, log, _ = run_sender(context.sender, ["--from", FROM, "--to", TO, "--body", "x",
                                                     "--server", "no-such-host.invalid:25"],
                                    wrap=wrap)
        check(status == EX_NOHOST, f"exit status {status}, log {log!r}")
        check(re.fullmatch(r"Connecting to no-such-host\.invalid:25\.\.\. Failed! \([^\n]+\)\n",
                           log.decode()), f"log {log!r}")

    def bad_server_texts(context):
        for server in ["", "localhost:", "localhost:smtp", "localhost:0", "localhost:65536",
                       "localhost:25:25", "[::1", "[::1]x"]:
            status, log, errors = run_sender(context.sender, ["--from", FROM, "--to", TO,
                                                              "--body", "x", "--server", server])
            check(status == EX_USAGE, f"{server!r}: exit status {status}")
            check(re.search(r"Failed! \([^\n]+\)\n\Z", log.decode()), f"{server!r}: log {log!r}")
            check(b"--server" in errors, f"{server!r}: no usage on standard error: {errors!r}")

    def ipv6(context):
        try:
            server = scripted.ScriptedServer(host="::1")
        except OSError:
            return  # no IPv6 loopback here
        with server:
            status, log, _ = run_sender(context.sender,
                                        ["--from", FROM, "--to", TO, "--body", "x",
                                         "--server", f"[::1]:{server.port}", "--timeout", "5"])
        text = log.decode()
        check(status == EX_OK, f"exit status {status}, log {text!r}")
        check(text.startswith(f"Connecting to [::1]:{server.port}... OK!\r\n"), "log start")
        ehlo = [c for c in server.commands if c.startswith("EHLO ")]
        check(ehlo and re.fullmatch(r"EHLO (\[IPv6:::1\]|[^.\s]+(\.[^.\s]+)+)", ehlo[0]),
              f"greeting {ehlo}")

    def usage(context):
        status, log, errors = run_sender(context.sender, ["--from", FROM])
        check(status == EX_USAGE and log == b"" and b"Usage: quillmast-send" in errors,
              f"missing --to: {status} {log!r} {errors!r}")
        status, log, _ = run_sender(context.sender, ["--help"])
        check(status == EX_OK and log.startswith(b"Usage: quillmast-send"), "--help")
        status, log, _ = run_sender(context.sender, ["--version"])
        check(status == EX_OK and log == b"quillmast-send 1.00\n", f"--version {log!r}")
        missing = os.path.join(context.directory, "missing")
        status, log, errors = run_sender(context.sender,
                                         ["--from", FROM, "--to", TO, "--body-file", missing])
        check(status == EX_NOINPUT and log == b"", f"missing body file: {status} {errors!r}")

    return {"refused": refused, "never-accepts": never_accepts, "unresolvable-host": unresolvable,
            "bad-server-text": bad_server_texts, "ipv6": ipv6, "usage": usage}


# ---------------------------------------------------------------- the cases


def all_cases():
    cases = {}
    for server in SERVERS:
        for body in BODIES:
            if server == "smtp-sink-plain" and body.name not in PLAIN_BODIES:
                continue
            cases[f"deliver/{server}/{body.name}"] = (
                lambda context, server=server, body=body: deliver(context, server, body))
    for name, fault in FAULTS.items():
        cases[f"fault/{name}"] = lambda context, fault=fault: run_fault(context, fault)
    for name, case in no_connection_cases().items():
        cases[f"fault/{name}"] = case
    cases["fault/closed-descriptors"] = closed_descriptors
    cases["fault/refused-fields"] = refused_fields
    cases["deliver/address-forms"] = address_forms
    cases["deliver/body-charsets"] = body_charsets
    cases["fault/slow-reader"] = slow_reader
    cases["fault/max-size"] = max_size
    cases["fault/stalled-reader"] = stalled_reader
    cases["fault/reply-flood"] = reply_flood
    cases["fault/body-file-changed"] = body_file_changed
    cases["fault/fields-refused-before-connecting"] = fields_refused_before_connecting
    cases["fault/output"] = output
    cases["deliver/recipients"] = recipients
    cases["deliver/smtputf8"] = smtputf8
    cases["fault/greets-and-closes"] = greets_and_closes
    cases["deliver/pipelining"] = pipelining
    return cases


class Context:
    def __init__(self, sender, fixture, directory):
        self.sender = sender
        self.fixture = fixture
        self.directory = directory


def run_cases(description, cases, prefix):
    """The command line of a module of end-to-end cases: --list, or the cases named (all when
    none is), each in a folder of its own under `prefix`; 1 when any failed, SKIPPED when some
    were skipped and none failed."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--sender")
    parser.add_argument("--fixture")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    if args.list:
        print(";".join(cases))
        return 0
    failed = skipped = 0
    for name in args.cases or list(cases):
        directory = tempfile.mkdtemp(prefix=prefix)
        try:
            cases[name](Context(args.sender, args.fixture, directory))
            print(f"PASS {name}")
        except Skipped as reason:
            print(f"SKIP {name}: {reason}")
            skipped += 1
        except (Failure, subprocess.TimeoutExpired, TimeoutError) as error:
            print(f"FAIL {name}: {error}")
            failed += 1
        finally:
            shutil.rmtree(directory, ignore_errors=True)
    if failed:
        return 1
    return SKIPPED if skipped else 0


def main():
    return run_cases(__doc__, all_cases(), "quillmast-send-e2e-")


if __name__ == "__main__":
    sys.exit(main())
