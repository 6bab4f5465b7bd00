"""A scripted SMTP server for fault tests: it speaks the ordinary dialogue on a loopback
address, except where its script says otherwise at one step.

A script maps a step to an action. Steps: "greeting", "EHLO", "HELO", "MAIL", "RCPT", "DATA",
"message" (the reply after the end-of-data line) and "QUIT". Actions:
  bytes        sent as the reply, cut into pieces by `cut` (see ScriptedServer)
  CLOSE        the server closes the connection instead of replying
  HOLD         the server says nothing and waits for the client to close
  STALL        (at DATA) the server sends its 354 and then reads nothing more, until the test
               is over, like a server that stopped reading
  ENDLESS      the server sends one line that never ends, until the client closes
  FLOOD        (at DATA) the server sends its 354, lets the client get well into the message
               text, and then, reading nothing, sends "250" lines as fast as the client takes
               them, until the client goes away; `flooded` counts the octets that went

With `tls` (an ssl.SSLContext for a server) the connection is TLS from its start (RFC 8314).
With `read_pace` (octets a second) the server reads the message text no faster than that, through
a small receive buffer, like a server on a slow line.

Everything is bounded: the server takes one connection, waits at most `limit` seconds for
anything, and stops sending an endless line after a few megabytes.
"""

import select
import socket
import threading
import time

CLOSE = "close"
HOLD = "hold"
STALL = "stall"
ENDLESS = "endless"
FLOOD = "flood"

ORDINARY = {
    "greeting": b"220 fault.test ESMTP ready\r\n",
    "EHLO": b"250-fault.test\r\n250 8BITMIME\r\n",
    "HELO": b"250 fault.test\r\n",
    "MAIL": b"250 2.1.0 Ok\r\n",
    "RCPT": b"250 2.1.5 Ok\r\n",
    "DATA": b"354 End data with <CR><LF>.<CR><LF>\r\n",
    "message": b"250 2.0.0 Ok: queued\r\n",
    "QUIT": b"221 2.0.0 Bye\r\n",
}

ENDLESS_LIMIT = 8 * 1024 * 1024
# Far more than a client that stops reading when it has found the fault could ever take in.
FLOOD_LIMIT = 512 * 1024 * 1024
FLOOD_DELAY = 0.5  # seconds between the 354 and the flood


class ScriptedServer:
    """Serves one connection on `host` in a thread of its own.

    `cut(step, reply)` returns the pieces a reply is sent in; each piece goes out in a write
    of its own after a short pause, so the client reads it separately. What the client sent
    is kept in `commands` (each line without its CR LF) and `messages` (each message text as
    received, dot-stuffing undone, without the end-of-data line).
    """

    def __init__(self, script=None, cut=None, host="127.0.0.1", limit=20.0, pause=0.005,
                 read_pace=None, group=False, tls=None):
        self.script = dict(ORDINARY)
        # `group`: the server offers PIPELINING (RFC 2920) and holds its replies until it has
        # read a whole group, MAIL to DATA, and after the message text, QUIT too; a client that
        # waits for a reply within a group waits for ever.
        self.group = group
        if group:
            self.script["EHLO"] = (b"250-fault.test\r\n250-PIPELINING\r\n" +
                                   (b"250-CHUNKING\r\n" if group == "chunking" else b"") +
                                   b"250 8BITMIME\r\n")
        self.script.update(script or {})
        self.cut = cut or (lambda step, reply: [reply])
        self.limit = limit
        self.pause = pause
        self.read_pace = read_pace
        self.tls = tls
        self.flooded = 0
        self.commands = []
        self.messages = []
        self.error = None
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        if read_pace:
            # Set on the listener, so the accepted connection has it from its start.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        self.listener.bind((host, 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.over = threading.Event()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.over.set()
        self.listener.close()
        self.thread.join(self.limit + 5)
        return False

    def _serve(self):
        self.listener.settimeout(self.limit)
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            connection.settimeout(self.limit)
            try:
                if self.tls is not None:
                    connection = self.tls.wrap_socket(connection, server_side=True)
                self._dialogue(connection)
            except (OSError, EOFError) as error:
                self.error = error

    def _dialogue(self, connection):
        reader = _LineReader(connection, time.monotonic() + self.limit, self.read_pace)
        if not self._act(connection, reader, "greeting"):
            return
        while True:
            line = reader.line()
            if line is None:
                return
            self.commands.append(line.decode("utf-8", "replace"))
            verb = line.split(b" ", 1)[0].upper().decode("ascii", "replace")
            if verb not in self.script or verb == "message":
                connection.sendall(b"500 5.5.2 unknown command\r\n")
                continue
            if self.group and verb == "MAIL":
                # The rest of the group first, then every reply in order. BDAT chunks are read
                # by their size (RFC 3030 §2), the last one's followed by QUIT.
                verbs = [verb]
                chunks = []
                while verbs[-1] not in ("DATA", "QUIT"):
                    line = reader.line()
                    if line is None:
                        return
                    self.commands.append(line.decode("utf-8", "replace"))
                    verbs.append(line.split(b" ", 1)[0].upper().decode("ascii", "replace"))
                    if verbs[-1] == "BDAT":
                        chunk = reader.octets(int(line.split(b" ")[1]))
                        if chunk is None:
                            return
                        chunks.append(chunk)
                if verbs[-1] == "QUIT":
                    self.messages.append(b"".join(chunks))
                    for one in verbs:
                        if one == "BDAT":
                            connection.sendall(b"250 2.0.0 Ok\r\n")
                        elif one not in self.script or not self._act(connection, reader, one):
                            return
                    return
                for one in verbs:
                    if one not in self.script or not self._act(connection, reader, one):
                        return
                verb = "DATA"
            elif not self._act(connection, reader, verb):
                return
            if verb == "QUIT":
                return
            data_accepted = isinstance(self.script["DATA"], bytes) and self.script[
                "DATA"
            ].startswith(b"354")
            if verb == "DATA" and data_accepted:
                message = reader.message()
                if message is None:
                    return
                self.messages.append(message)
                if self.group:
                    line = reader.line()
                    if line is None:
                        return
                    self.commands.append(line.decode("utf-8", "replace"))
                    if not self._act(connection, reader, "message"):
                        return
                    self._act(connection, reader, "QUIT")
                    return
                if not self._act(connection, reader, "message"):
                    return

    def _act(self, connection, reader, step):
        """Carries out the step's action; False when the dialogue is over."""
        action = self.script[step]
        if action == CLOSE:
            connection.shutdown(socket.SHUT_RDWR)
            return False
        if action == HOLD:
            reader.until_closed()
            return False
        if action == STALL:
            connection.sendall(ORDINARY["DATA"])
            self.over.wait(self.limit)
            return False
        if action == FLOOD:
            connection.sendall(ORDINARY["DATA"])
            self.over.wait(FLOOD_DELAY)
            blob = b"250 2.0.0 Ok\r\n" * (4 * 1024 * 1024 // 14)
            try:
                while self.flooded < FLOOD_LIMIT and not self.over.is_set():
                    connection.sendall(blob)
                    self.flooded += len(blob)
            except OSError:
                pass  # the client has gone
            return False
        if action == ENDLESS:
            line = b"220 " + b"x" * 65536
            connection.sendall(line[:4])
            sent = 0
            while sent < ENDLESS_LIMIT:
                connection.sendall(line[4:])
                sent += len(line) - 4
            return False
        for piece in self.cut(step, action):
            connection.sendall(piece)
            time.sleep(self.pause)
        return not action.startswith(b"421")


class _LineReader:
    def __init__(self, connection, deadline, pace=None):
        self.connection = connection
        self.deadline = deadline
        self.pace = pace
        self.in_message = False
        self.buffer = bytearray()

    def _more(self):
        if time.monotonic() > self.deadline:
            raise EOFError("the client took too long")
        data = self.connection.recv(65536)
        if not data:
            return False
        self.buffer += data
        if self.pace and self.in_message:
            time.sleep(len(data) / self.pace)
        return True

    def line(self):
        while b"\r\n" not in self.buffer:
            if not self._more():
                return None
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def message(self):
        """The message text up to the end-of-data line, dot-stuffing undone (RFC 5321
        §4.5.2)."""
        # The CR LF in front lets a message that is empty end like any other.
        end = b"\r\n.\r\n"
        self.buffer[0:0] = b"\r\n"
        searched = 0
        self.in_message = True
        try:
            while True:
                found = self.buffer.find(end, searched)
                if found >= 0:
                    break
                # Only what arrives next can complete the end-of-data line.
                searched = max(0, len(self.buffer) - len(end) + 1)
                if not self._more():
                    return None
        finally:
            self.in_message = False
        text = bytes(self.buffer[2 : found + 2])
        del self.buffer[: found + len(end)]
        lines = text.split(b"\r\n")
        return b"\r\n".join(line[1:] if line.startswith(b".") else line for line in lines)

    def octets(self, count):
        """The next `count` octets, as a BDAT chunk carries them; None when the stream ends."""
        while len(self.buffer) < count:
            if not self._more():
                return None
        chunk = bytes(self.buffer[:count])
        del self.buffer[:count]
        return chunk

    def until_closed(self):
        while self._more():
            pass


def refused_port():
    """A loopback port that nothing listens on."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class FullBacklog:
    """A listener that never accepts, with its backlog filled, so that a further connect to
    it stays pending."""

    def __init__(self, attempts=16):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(attempts):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(filler)
            _, writable, _ = select.select([], [filler], [], 0.3)
            if not writable:
                self.full = True
                return
        self.full = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for filler in self.fillers:
            filler.close()
        self.listener.close()
        return False
