#!/usr/bin/python3
"""quillmast-send against a real server that offers PIPELINING and CHUNKING: Postfix's smtpd
in a private instance on loopback (testing/postfix_instance.py). Every message Postfix
delivers must be, octet for octet, the text that went over the connection, once Postfix's
own trace header fields are removed and line ends made LF; the text is read from the client's
side of the connection as a relay between the two saw it, with dot-stuffing undone after DATA
(RFC 5321 §4.5.2), and the chunks joined after BDAT (RFC 3030 §2).

Usage: postfix_e2e_test.py --sender PATH --fixture PATH (--list | CASE...)
A case is a way of sending: the ordinary dialogue, PIPELINING alone, or CHUNKING (the
default). A case whose options the sender does not have is skipped, and says so.
"""

import functools
import os
import re
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as e2e  # noqa: E402

RELAY_LIMIT = 60  # seconds a relayed connection may stay quiet

# name, the sender's options, the command that must carry the text
CASES = {
    "ordinary": (["--no-pipelining", "--no-chunking"], b"DATA"),
    "pipelining": (["--no-chunking"], b"DATA"),
    "chunking": ([], b"BDAT"),
}

# What the sender must get through as typed: dots at line starts, every line end, 8-bit text,
# a body of several chunks, long lines (quoted-printable), tabs and NUL.
BODY_NAMES = ["dot-lines", "lone-dot", "line-ends", "russian", "empty", "five-megabytes",
              "long-line", "tabs-and-nul", "long-subject"]


class Relay:
    """Relays one connection at a time to the server and keeps what each side wrote."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(RELAY_LIMIT)
        self.port = self.listener.getsockname()[1]

    def close(self):
        self.listener.close()

    def start(self):
        """Relays the next connection in a thread; join() waits until both sides ended."""
        self.client_wrote = bytearray()
        self.server_wrote = bytearray()
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def join(self):
        self.thread.join(RELAY_LIMIT)
        e2e.check(not self.thread.is_alive(), "the relayed connection did not end")

    def _relay(self):
        with self.listener.accept()[0] as client, \
                socket.create_connection(("127.0.0.1", self.target_port)) as server:
            for side in (client, server):
                side.settimeout(RELAY_LIMIT)
            back = threading.Thread(target=copy, args=(server, client, self.server_wrote))
            back.start()
            copy(client, server, self.client_wrote)
            back.join(RELAY_LIMIT)


def copy(source, destination, kept):
    try:
        while chunk := source.recv(65536):
            kept += chunk
            destination.sendall(chunk)
        destination.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def sent_text(stream):
    """The command lines in the client's stream and the message text they carried."""
    commands = []
    text = bytearray()
    at = 0
    while at < len(stream):
        end = stream.index(b"\r\n", at)
        line = bytes(stream[at:end])
        at = end + 2
        commands.append(line)
        verb = line.split(b" ", 1)[0].upper()
        if verb == b"DATA":
            # The text ends at a line that is a lone dot; a dot that starts any other line
            # was added (RFC 5321 §4.5.2).
            stop = stream.index(b"\r\n.\r\n", at - 2)
            lines = bytes(stream[at:stop + 2]).split(b"\r\n")
            text += b"\r\n".join(one[1:] if one.startswith(b".") else one for one in lines)
            at = stop + 5
        elif verb == b"BDAT":
            size = int(line.split(b" ")[1])
            text += stream[at:at + size]
            at += size
    return commands, bytes(text)


def run_case(context, name):
    options, carrier = CASES[name]
    # Postfix's daemons, which are not root, reach their directories through this one.
    os.chmod(context.directory, 0o755)
    fixture = load_fixture(context.fixture)
    try:
        postfix = fixture.PostfixInstance(os.path.join(context.directory, "postfix"))
        postfix.start()
    except fixture.Unavailable as reason:
        raise e2e.Skipped(str(reason))
    relay = Relay(postfix.port)
    try:
        bodies = {body.name: body for body in e2e.BODIES}
        for body_name in BODY_NAMES:
            send_one(context, postfix, relay, options, carrier, bodies[body_name])
    finally:
        relay.close()
        postfix.stop()


def send_one(context, postfix, relay, options, carrier, body):
    where = f"{body.name}: "
    arguments, stdin = e2e.body_arguments(body, context.directory)
    relay.start()
    status, log, errors = e2e.run_sender(
        context.sender,
        ["--from", e2e.FROM, "--to", e2e.TO, "--subject", body.subject,
         "--server", f"127.0.0.1:{relay.port}", "--timeout", "30", *options, *arguments],
        stdin=stdin)
    relay.join()
    e2e.check(status == e2e.EX_OK, f"{where}exit status {status}; log tail {log[-300:]!r} "
                                   f"{errors!r}{postfix.log_tail()}")
    commands, text = sent_text(relay.client_wrote)
    verbs = [command.split(b" ", 1)[0].upper() for command in commands]
    other = b"BDAT" if carrier == b"DATA" else b"DATA"
    e2e.check(carrier in verbs and other not in verbs, f"{where}the commands were {verbs}")
    queued = re.findall(rb"\r\n250 [^\r\n]*queued as ([0-9A-Za-z]+)", relay.server_wrote)
    e2e.check(len(queued) == 1, f"{where}Postfix said {bytes(relay.server_wrote[-300:])!r}")
    delivered = load_fixture(context.fixture).without_trace(postfix.message(queued[0].decode()))
    expected = text.replace(b"\r\n", b"\n")
    if delivered != expected:
        at = next((i for i, (a, b) in enumerate(zip(delivered, expected)) if a != b),
                  min(len(delivered), len(expected)))
        raise e2e.Failure(f"{where}delivered differs from sent at octet {at} ({len(delivered)} "
                          f"against {len(expected)}): {delivered[at:at + 60]!r} against "
                          f"{expected[at:at + 60]!r}")
    # And what was sent is what the user typed.
    mail = [command for command in commands if command.upper().startswith(b"MAIL FROM:")]
    rcpts = [command for command in commands if command.upper().startswith(b"RCPT TO:")]
    e2e.check(len(mail) == 1, f"{where}MAIL {mail}")
    envelope = {
        "from": re.search(rb"<([^>]*)>", mail[0]).group(1).decode(),
        "to": [re.search(rb"<([^>]*)>", rcpt).group(1).decode() for rcpt in rcpts],
        "8bitmime": b" BODY=8BITMIME" in mail[0].upper(),
    }
    e2e.check_message(text, envelope, body, EightBitServer)


class EightBitServer:
    """What check_message needs to know of the server: Postfix offers 8BITMIME."""

    eight_bit_mime = True


@functools.cache
def load_fixture(path):
    """testing/postfix_instance.py, imported from the folder it is in, as the other test
    modules import the test peers."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    import postfix_instance  # noqa: E402

    return postfix_instance


def main():
    cases = {name: (lambda context, name=name: run_case(context, name)) for name in CASES}
    return e2e.run_cases(__doc__, cases, "quillmast-send-postfix-")


if __name__ == "__main__":
    sys.exit(main())
