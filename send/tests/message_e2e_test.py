#!/usr/bin/python3
"""quillmast-send end to end, for what the message carries beyond its text: attachments, files
UU-encoded into the body, headers of one's own, a message made elsewhere, and the dry run that
prints what would go. The received message is read with Python's email package, UU blocks with
sharutils' uudecode.

Usage: message_e2e_test.py --sender PATH --fixture PATH (--list | CASE...)
Each case starts its own servers on ports the system chooses, in a temporary directory of its
own, so cases run in parallel. Every wait is bounded.
"""

import email
import email.policy
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as base  # noqa: E402
import scripted_server as scripted  # noqa: E402

from e2e_test import (EX_DATAERR, EX_IOERR, EX_NOINPUT, EX_OK, EX_USAGE, FROM, TO,  # noqa: E402
                      check, crlf, run_sender)

EX_CONFIG = 78

UUDECODE = "/usr/bin/uudecode"
RUSSIAN = "Здравствуйте!\nВо вложении отчёт.\n.\nКонец.\n".encode()


def write_file(directory, name, content):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(content)
    return path


def random_octets(count, seed):
    generator = random.Random(seed)
    return bytes(generator.getrandbits(8) for _ in range(count))


def send(context, server, arguments, stdin=b""):
    """Runs the sender against `server` and returns the message as received, parsed, with its
    octets and envelope."""
    status, log, errors = run_sender(
        context.sender, ["--from", FROM, "--to", TO, "--server", f"127.0.0.1:{server.port}",
                         "--timeout", "30", "--suppress-data", *arguments], stdin=stdin)
    check(status == EX_OK, f"exit status {status}; {log[-300:]!r} {errors!r}")
    message, envelope = server.received()
    return email.message_from_bytes(message, policy=email.policy.default), message, envelope


class Server:
    """aiosmtpd (testing/smtp_server.py), started for one case and stopped after it."""

    def __init__(self, context, name="server", extra=()):
        directory = os.path.join(context.directory, name)
        os.makedirs(directory)
        self.server = base.Aiosmtpd(context.fixture, directory, extra)

    def __enter__(self):
        return self.server

    def __exit__(self, *exc):
        self.server.stop()
        return False


def attachments(context):
    """Each file goes as a part of its own with its octets, its name and the type its name and
    contents give; the body is the first part, intact, in its own encoding."""
    directory = context.directory
    long_name = "отчёт за квартал " * 8 + ".txt"  # over 200 octets: RFC 2231 sections
    files = [
        ("data.bin", random_octets(300 * 1024, 1) + bytes(range(256)), "application/octet-stream"),
        ("отчёт.pdf", b"%PDF-1.4\n" + random_octets(5000, 2), "application/pdf"),
        ("notes.txt", b".\r\n..\nline\n.", "text/plain"),
        ("empty", b"", "application/x-zerosize"),
        ('say "hi".txt', b"hi\n", "text/plain"),
        (long_name, "ёжик\n".encode(), "text/plain"),
    ]
    paths = [write_file(directory, name, content) for name, content, _ in files]
    for body, subject in ((b"Hello,\n.\nthe files are attached.", "ASCII"), (RUSSIAN, "8bit")):
        arguments = ["--subject", subject, "--body-file", write_file(directory, "body", body)]
        for path in paths:
            arguments += ["--attach", path]
        with Server(context, subject) as server:
            message, octets, envelope = send(context, server, arguments)
        check(message.get_content_type() == "multipart/mixed", message.get_content_type())
        check(message["Subject"] == subject, f"subject {message['Subject']!r}")
        parts = list(message.iter_parts())
        check(len(parts) == len(files) + 1, f"{len(parts)} parts")
        text = parts[0]
        check(text.get_content_type() == "text/plain" and text.get_content_charset() == "utf-8",
              f"text part {text.get_content_type()}")
        check(text.get_payload(decode=True) == crlf(body),
              f"text part {text.get_payload(decode=True)[:80]!r}")
        eight_bit = not body.isascii()
        check(text["Content-Transfer-Encoding"] == ("8bit" if eight_bit else "7bit"),
              text["Content-Transfer-Encoding"])
        check(envelope["8bitmime"] == eight_bit, "BODY=8BITMIME declared wrongly")
        for part, (name, content, content_type) in zip(parts[1:], files):
            check(part.get_filename() == name, f"name {part.get_filename()!r}, sent {name!r}")
            check(part.get_content_type() == content_type,
                  f"{name}: type {part.get_content_type()}, expected {content_type}")
            check(part.get_content_disposition() == "attachment", f"{name}: disposition")
            check((part.get_payload(decode=True) or b"") == content, f"{name}: octets differ")
        for line in octets.split(b"\r\n"):
            check(len(line) <= 78 or line.startswith(b"Message-ID"), f"a long line: {line[:80]!r}")


def uuencoded(context):
    """--attach-uu: each file UU-encoded after the body, in the text part, which uudecode turns
    back into the file; the body comes first, intact."""
    directory = context.directory
    files = {"first.bin": random_octets(10000, 3), "second file.dat": random_octets(45 * 7, 4)}
    paths = [write_file(directory, name, content) for name, content in files.items()]
    for body in (b"See the files below.\n.\n", b""):
        arguments = ["--body", body.decode()]
        for path in paths:
            arguments += ["--attach-uu", path]
        with Server(context, f"body-{len(body)}") as server:
            message, _, envelope = send(context, server, arguments)
        check(not message.is_multipart(), "a message with UU blocks has one part")
        text = message.get_payload(decode=True)
        check(message["Content-Transfer-Encoding"] == "7bit", "the UU text is 7bit")
        check(text.startswith(crlf(body) + (b"\r\n" if body else b"") + b"begin 664 first.bin\r\n"),
              f"text {text[:120]!r}")
        check(b"\r\nbegin 664 second file.dat\r\n" in text, "the second block")
        decoded = os.path.join(directory, f"decoded-{len(body)}")
        os.makedirs(decoded)
        # uudecode takes one block from a file, and writes it under the name of its begin
        # line, here.
        blocks = re.findall(rb"(?ms)^begin 664 .*?^end\r$", text)
        check(len(blocks) == len(files), f"{len(blocks)} blocks")
        for number, block in enumerate(blocks):
            with open(os.path.join(decoded, f"block-{number}"), "wb") as f:
                f.write(block + b"\n")
            completed = subprocess.run([UUDECODE, f"block-{number}"], cwd=decoded,
                                       capture_output=True, timeout=30)
            check(completed.returncode == 0, f"uudecode: {completed.stderr!r}")
        for name, content in files.items():
            with open(os.path.join(decoded, name), "rb") as f:
                check(f.read() == content, f"{name} decodes to other octets")
        check(not envelope["8bitmime"], "BODY=8BITMIME for ASCII")


def headers(context):
    """--header adds a header, or replaces the generated one of its name; a value that is not
    ASCII is encoded (RFC 2047); --reply-to writes Reply-To."""
    arguments = ["--subject", "Generated", "--body", "Hi",
                 "--header", "X-Tag: значение с пробелами",
                 "--header", "subject: Replaced",
                 "--header", "X-Mailer: mine/1.0",
                 "--header", "X-Empty:",
                 "--reply-to", '"Reply, Desk" <desk@example.org>, other@example.org']
    with Server(context) as server:
        message, octets, _ = send(context, server, arguments)
    check(message["X-Tag"] == "значение с пробелами", f"X-Tag {message['X-Tag']!r}")
    check(message.get_all("Subject") == ["Replaced"], f"Subject {message.get_all('Subject')!r}")
    check(message.get_all("X-Mailer") == ["mine/1.0"], f"X-Mailer {message.get_all('X-Mailer')}")
    check(message["X-Empty"] == "", f"X-Empty {message['X-Empty']!r}")
    check([a.addr_spec for a in message["Reply-To"].addresses] ==
          ["desk@example.org", "other@example.org"], f"Reply-To {message['Reply-To']!r}")
    check(octets.isascii(), "the header holds octets that are not ASCII")
    check(message.get_payload(decode=True) == b"Hi\r\n\r\n", "the body")


def refused_before_connecting(context):
    """What cannot go is refused before anything connects: a malformed --header is a usage
    error (64), a header value with a CR, LF or NUL or a bad Reply-To a field that cannot be
    sent (65), a file that cannot be opened or read 66, a file name no message may carry 65, a
    server text or an --auth mechanism that cannot be used 64, TLS files or the environment's
    proxy that cannot be used 78. A dry run refuses each the same way, with the same reason."""
    directory = os.path.join(context.directory, "files")
    os.makedirs(directory)
    present = write_file(directory, "present.txt", b"x")
    bad_name = write_file(directory, "new\nline.txt", b"x")
    missing = os.path.join(directory, "missing")
    # the sender's arguments, the exit status, a part of standard error, the environment
    rows = [
        (["--header", "X-Tag"], EX_USAGE, "--header takes \"Name: value\"", {}),
        (["--header", "X Tag: v"], EX_USAGE, "holds a character that is not printable ASCII", {}),
        (["--header", "Content-Type: text/html"], EX_USAGE, "this program's own", {}),
        (["--header", "X-Tag: a\rBcc: x@example.net"], EX_DATAERR,
         "the X-Tag header holds a CR, LF or NUL character", {}),
        (["--reply-to", "nobody"], EX_DATAERR, "the Reply-To address has no \"@\"", {}),
        (["--attach", missing], EX_NOINPUT, "cannot open", {}),
        # A directory opens, and fails only when read: refused all the same, as unreadable.
        (["--attach", directory], EX_NOINPUT, "Is a directory", {}),
        (["--attach-uu", directory], EX_NOINPUT, "Is a directory", {}),
        (["--body-file", directory], EX_NOINPUT, f"cannot read {directory}: Is a directory", {}),
        (["--body", "@" + directory], EX_NOINPUT, f"cannot read {directory}: Is a directory",
         {}),
        (["--data", directory], EX_NOINPUT, f"cannot read {directory}: Is a directory", {}),
        (["--auth-user", "alice", "--auth-password-file", directory], EX_NOINPUT,
         f"cannot read {directory}: Is a directory", {}),
        (["--attach-uu", missing], EX_NOINPUT, "cannot open", {}),
        (["--attach", bad_name], EX_DATAERR, "has a control character in its name", {}),
        (["--attach-uu", bad_name], EX_DATAERR, "new\\x0Aline.txt", {}),
        (["--data", missing], EX_NOINPUT, "cannot open", {}),
        (["--body", "@" + missing], EX_NOINPUT, "cannot open", {}),
        (["--data", present, "--attach", present], EX_USAGE, "--data sends a message as it is",
         {}),
        # -q: a real run's log says why too, as its last line.
        (["--server", "http://mx.example", "-q"], EX_USAGE,
         'Failed! (the server text names an unknown scheme "http"', {}),
        (["--server", "mx.example:smtp", "-q"], EX_USAGE,
         'Failed! (port "smtp" is not a number)', {}),
        (["--tls", "--tls-ca-path", missing], EX_CONFIG, "cannot read the CA file", {}),
        ([], EX_CONFIG, 'ALL_PROXY names an unknown scheme "ftp"', {"ALL_PROXY": "ftp://proxy"}),
        # The mechanisms GNU SASL speaks here follow the reason.
        (["--auth-user", "alice", "--auth", "BOGUS"], EX_USAGE,
         '--auth names "BOGUS", a mechanism this program cannot log in with; it can with ', {}),
    ]
    with scripted.ScriptedServer(limit=2) as server:
        for extra, status, reason, environment in rows:
            server_text = [] if "--server" in extra else ["--server", f"127.0.0.1:{server.port}"]
            body = [] if {"--data", "--body", "--body-file"} & set(extra) else ["--body", "x"]
            arguments = ["--from", FROM, "--to", TO, *server_text, *body, *extra]
            wrap = ["env", *(f"{name}={value}" for name, value in environment.items())]
            code, log, errors = run_sender(context.sender, arguments, wrap=wrap)
            check(code == status and log == b"" and reason.encode() in errors,
                  f"{extra!r}: {code} {log!r} {errors!r}")
            dry = run_sender(context.sender, [*arguments, "--dry-run"], wrap=wrap)
            check(dry == (code, log, errors), f"{extra!r} in a dry run: {dry!r}")
    check(server.commands == [], f"the server heard {server.commands!r}")


def attachment_changed(context):
    """A file cut short after it was looked at ends the exchange without the end-of-data line,
    so the server keeps nothing; what a file grew by is not sent."""
    content = random_octets(200000, 5)
    path = os.path.join(context.directory, "file.bin")
    for name, change, sent in (("grew", lambda f: f.write(b"more"), True),
                               ("shrank", lambda f: f.truncate(1000), False)):
        with open(path, "wb") as f:
            f.write(content)

        def change_before_354(step, reply):
            if step == "DATA":
                with open(path, "r+b") as f:
                    f.seek(0, os.SEEK_END)
                    change(f)
            return [reply]

        with scripted.ScriptedServer(cut=change_before_354) as server:
            status, log, errors = run_sender(
                context.sender, ["--from", FROM, "--to", TO, "--server",
                                 f"127.0.0.1:{server.port}", "--body", "x", "--attach", path,
                                 "--suppress-data"])
        text = log.decode("utf-8", "replace")
        if sent:
            check(status == EX_OK, f"{name}: exit status {status}; {text[-200:]!r} {errors!r}")
            message = email.message_from_bytes(server.messages[0], policy=email.policy.default)
            attached = list(message.iter_attachments())[0].get_payload(decode=True)
            check(attached == content, f"{name}: {len(attached)} octets went")
        else:
            check(status == EX_IOERR, f"{name}: exit status {status}; {text[-200:]!r} {errors!r}")
            check(text.endswith('Sending Failed! (the attachment "file.bin" changed while it '
                                'was being sent)\n'), f"{name}: log end {text[-200:]!r}")
            check(server.commands[-1] == "DATA" and not server.messages,
                  f"{name}: the server got {server.commands[-3:]!r}, {len(server.messages)}")


def prepared(context):
    """--data sends a message made elsewhere as it is: line ends made CR LF, dot-stuffing undone
    by the server, and a Date and a Message-ID before it only when it lacks them."""
    rows = [
        ("lacks both", b"From: someone@example.test\nSubject: prepared\n\n.dot line\nlast", True,
         True),
        ("has both", b"Date: Mon, 01 Jan 2024 00:00:00 +0000\r\nmessage-id: <x@example.test>\r\n"
                     b"Subject: s\r\n\r\nbody\r\n", False, False),
        ("has a Date", b"DATE: Mon, 01 Jan 2024 00:00:00 +0000\rSubject: cr\r\rbody\r", False,
         True),
        ("8bit", "Subject: =?UTF-8?B?0J/RgA==?=\n\n".encode() + RUSSIAN, True, True),
    ]
    for number, (name, text, adds_date, adds_id) in enumerate(rows):
        for via in ("file", "stdin"):
            path = write_file(context.directory, f"message-{number}", text)
            arguments = ["--data", path] if via == "file" else ["--data", "-"]
            with Server(context, f"{number}-{via}") as server:
                _, octets, envelope = send(context, server, arguments,
                                           stdin=b"" if via == "file" else text)
            expected = crlf(text) + (b"" if text.endswith((b"\n", b"\r")) else b"\r\n")
            check(octets.endswith(expected), f"{name} ({via}): {octets[-120:]!r}")
            added = octets[:len(octets) - len(expected)]
            check(re.fullmatch((rb"Date: [^\r\n]+\r\n" if adds_date else b"") +
                               (rb"Message-ID: <[^>\r\n]+>\r\n" if adds_id else b""), added),
                  f"{name} ({via}): added {added!r}")
            check(envelope["from"] == FROM and envelope["to"] == [TO], f"envelope {envelope}")
            check(envelope["8bitmime"] == (not text.isascii()), f"{name}: BODY=8BITMIME")
    nul = write_file(context.directory, "nul", b"Subject: a\n\nb\0c\n")
    status, log, errors = run_sender(context.sender,
                                     ["--from", FROM, "--to", TO, "--data", nul, "--dry-run"])
    check(status == EX_DATAERR and log == b"" and b"NUL" in errors, f"NUL: {status} {errors!r}")


def unique_part(octets):
    return re.search(rb"\r\nMessage-ID: <([^@>]+)@", octets).group(1)


def comparable(octets):
    """The message text with what differs from one run to the next made the same: the Date
    line, and the Message-ID's unique part, which the boundary carries too."""
    octets = re.sub(rb"(?m)^Date: [^\r\n]*\r$", b"Date: -\r", octets, count=1)
    return octets.replace(unique_part(octets), b"UNIQUE")


def dry_run(context):
    """--dry-run prints the MAIL and RCPT commands, an empty line and the message text; the text
    is what a server that offers 8BITMIME and SMTPUTF8 receives, Date and Message-ID aside, and
    the envelope the one it is given. Nobody is connected to."""
    directory = context.directory
    attached = write_file(directory, "отчёт.pdf", b"%PDF-1.4\n" + random_octets(70000, 6))
    uu = write_file(directory, "data.bin", random_octets(3000, 7))
    data = write_file(directory, "message", b"Subject: prepared\n\n.hello\n")
    rows = [
        ("plain", ["--subject", "Hi", "--body", "Hello\n.\nBye"]),
        ("everything", ["--subject", "Всё сразу", "--cc", "c@example.org", "--bcc",
                        "d@example.org", "--reply-to", "r@example.org", "--header",
                        "X-Tag: значение", "--body", RUSSIAN.decode(), "--attach", attached,
                        "--attach-uu", uu]),
        ("prepared", ["--data", data, "--bcc", "d@example.org"]),
        ("a UTF-8 address", ["--cc", "алиса@пример.рф", "--body", "Привет"]),
    ]
    for name, arguments in rows:
        with base.SilentListener() as listener:
            status, printed, errors = run_sender(
                context.sender, ["--from", FROM, "--to", TO, "--server",
                                 f"127.0.0.1:{listener.port}", "--dry-run", *arguments])
            check(not listener.connected(), f"{name}: the dry run connected")
        check(status == EX_OK and errors == b"", f"{name}: {status} {errors!r}")
        envelope, separator, text = printed.partition(b"\r\n\r\n")
        check(separator, f"{name}: no empty line after the envelope: {printed[:200]!r}")
        with Server(context, name, ["--smtputf8"]) as server:
            _, received, saved = send(context, server, arguments)
        commands = envelope.decode().split("\r\n")
        mail = (f"MAIL FROM: <{saved['from']}>" + (" BODY=8BITMIME" if saved["8bitmime"] else "") +
                (" SMTPUTF8" if saved["smtputf8"] else ""))
        check(commands[0] == mail, f"{name}: {commands[0]!r}, the server got {mail!r}")
        check(commands[1:] == [f"RCPT TO: <{one}>" for one in saved["to"]],
              f"{name}: {commands[1:]!r}, the server got {saved['to']!r}")
        check(comparable(text) == comparable(received),
              f"{name}: the dry run printed {text[:300]!r}, the server got {received[:300]!r}")


def all_cases():
    return {
        "message/attachments": attachments,
        "message/uuencoded": uuencoded,
        "message/headers": headers,
        "message/refused-before-connecting": refused_before_connecting,
        "message/attachment-changed": attachment_changed,
        "message/prepared": prepared,
        "message/dry-run": dry_run,
    }


if __name__ == "__main__":
    sys.exit(base.run_cases(__doc__, all_cases(), "quillmast-message-e2e-"))
