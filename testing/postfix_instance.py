#!/usr/bin/python3
"""A private Postfix for the tests: Debian's smtpd on a free loopback port, in a directory of
its own, writing every message it takes to a file.

    with PostfixInstance(directory) as postfix:
        ... send to 127.0.0.1:postfix.port, read "250 2.0.0 Ok: queued as ID" ...
        text = postfix.message(ID)   # as delivered: lines ended by LF, Received on top

The directory holds the configuration (etc/main.cf, etc/master.cf), the queue, Postfix's own
data and log (maillog) and the delivered messages (mail/, one file per message, named by its
queue id). smtpd offers what Postfix offers by default, PIPELINING and CHUNKING among it; the
queue manager hands every message to pipe(8), which writes it as it is, with the Received
header cleanup(8) put on top and no other (no Return-Path, Delivered-To or X-Original-To).
The master runs as root, as Postfix's design wants; its daemons run as the postfix user and
the delivery as nobody. Stopping waits until no process of the instance is left.

Run alone it starts one, prints its port, and stops on SIGTERM or SIGINT:
    postfix_instance.py DIRECTORY
"""

import os
import pwd
import signal
import socket
import subprocess
import sys
import time

POSTFIX = "/usr/sbin/postfix"
START_LIMIT = 30  # seconds for `postfix start`, which waits for the master to be ready
STOP_LIMIT = 15  # seconds for every process of the instance to end
DELIVERY_LIMIT = 30  # seconds for a message to be delivered

# The services a message goes through from smtpd to the file, and those they call on;
# chroot off (column 5), so that nothing needs copying into the queue directory. The file
# transport writes under another name and renames, so that a message is there whole or not
# at all; pipe(8) reads "$$" as "$" and "{ }" as one argument.
MASTER_CF = """\
{address} inet n - n - - smtpd
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
proxymap unix - - n - - proxymap
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
postlog unix-dgram n - n - 1 postlogd
file unix - n n - - pipe flags= user=nobody
  argv=/bin/sh -c {{ cat >"$$0.part" && mv "$$0.part" "$$0" }} {{ {mail}/${{queue_id}} }}
"""

# Every message, to any domain, goes to the file transport; nothing is rewritten, nothing is
# looked up in the DNS, and the log goes to a file of the instance, not to syslog.
MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {root}/queue
data_directory = {root}/data
maillog_file_prefixes = {root}
maillog_file = {root}/maillog
myhostname = postfix.test
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
mydestination =
relay_domains =
default_transport = file
local_header_rewrite_clients =
smtpd_peername_lookup = no
"""


class Unavailable(Exception):
    """Postfix cannot run here (no Postfix, or not root)."""


class PostfixInstance:
    def __init__(self, directory):
        self.root = os.path.abspath(directory)
        self.etc = os.path.join(self.root, "etc")
        self.mail = os.path.join(self.root, "mail")
        self.maillog = os.path.join(self.root, "maillog")
        self.port = None
        self.master = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exception):
        self.stop()

    def start(self):
        if not os.access(POSTFIX, os.X_OK):
            raise Unavailable(f"{POSTFIX} is not installed")
        if os.geteuid() != 0:
            raise Unavailable("Postfix's master runs as root only")
        if any(c.isspace() or c in '{}"$' for c in self.root):
            raise ValueError(f"a directory Postfix cannot name: {self.root!r}")
        self._prepare()
        failure = ""
        for _attempt in range(5):
            # smtpd takes a port number, not 0: one the system just handed out, and another
            # should a different program take it in between.
            self.port = free_port()
            with open(os.path.join(self.etc, "master.cf"), "w", encoding="ascii") as f:
                f.write(MASTER_CF.format(address=f"127.0.0.1:{self.port}", mail=self.mail))
            started = self._postfix("start", START_LIMIT)
            if started.returncode == 0:
                self.master = self._master_pid()
                return
            failure = (started.stdout + started.stderr).decode(errors="replace")
            self._wait_gone(self._master_pid())
        raise RuntimeError(f"Postfix did not start: {failure}{self.log_tail()}")

    def _prepare(self):
        postfix, nobody = pwd.getpwnam("postfix"), pwd.getpwnam("nobody")
        os.makedirs(self.root, exist_ok=True)
        above = os.path.dirname(self.root)
        while above != os.path.dirname(above):
            if not os.stat(above).st_mode & 0o001:
                raise ValueError(f"{above} must be searchable by others, for Postfix's daemons")
            above = os.path.dirname(above)
        # The daemons and the delivery, which are not root, pass through it.
        os.chmod(self.root, 0o755)
        for path, owner in ((self.etc, None), (os.path.join(self.root, "queue"), None),
                            (os.path.join(self.root, "data"), postfix),
                            (self.mail, nobody)):
            os.makedirs(path, exist_ok=True)
            if owner is not None:
                os.chown(path, owner.pw_uid, owner.pw_gid)
                os.chmod(path, 0o700)
        with open(os.path.join(self.etc, "main.cf"), "w", encoding="ascii") as f:
            f.write(MAIN_CF.format(root=self.root))

    def stop(self):
        """Stops the master and waits until none of the instance's processes is left."""
        if self.master is None:
            return
        self._postfix("stop", STOP_LIMIT)
        self._wait_gone(self.master)
        self.master = None

    def _wait_gone(self, master):
        # The master leads a process group of its own, and its daemons are in it. `postfix
        # stop` ends the master, which ends them; what is still there after the limit is
        # killed.
        if master is None:
            return
        deadline = time.monotonic() + STOP_LIMIT
        while group_alive(master):
            if time.monotonic() > deadline:
                try:
                    os.killpg(master, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                deadline = time.monotonic() + STOP_LIMIT
                while group_alive(master) and time.monotonic() < deadline:
                    time.sleep(0.02)
                return
            time.sleep(0.02)

    def _postfix(self, command, limit):
        return subprocess.run([POSTFIX, "-c", self.etc, command], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=limit)

    def _master_pid(self):
        try:
            with open(os.path.join(self.root, "queue", "pid", "master.pid"), encoding="ascii") as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def message(self, queue_id, limit=DELIVERY_LIMIT):
        """The message Postfix queued as `queue_id` (its reply to the end of the text says
        which), as delivered: lines ended by LF, the Received header on top. Waits for it, up
        to `limit` seconds."""
        if not queue_id.isalnum():
            raise ValueError(f"not a queue id: {queue_id!r}")
        path = os.path.join(self.mail, queue_id)
        deadline = time.monotonic() + limit
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise TimeoutError(f"{queue_id} was not delivered{self.log_tail()}")
            time.sleep(0.02)
        with open(path, "rb") as f:
            return f.read()

    def log_tail(self, lines=20):
        try:
            with open(self.maillog, encoding="utf-8", errors="replace") as f:
                return "\nPostfix's log ends:\n" + "".join(f.readlines()[-lines:])
        except OSError:
            return ""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def group_alive(group):
    """Whether a process of this process group is still running (a zombie is not)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                # pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            return True
    return False


TRACE_FIELDS = (b"return-path", b"delivered-to", b"x-original-to", b"received")


def without_trace(message):
    """The message without the trace header fields Postfix puts on top, each with its
    continuation lines."""
    lines = message.split(b"\n")
    i = 0
    while i < len(lines) and lines[i].split(b":", 1)[0].strip().lower() in TRACE_FIELDS:
        i += 1
        while i < len(lines) and lines[i][:1] in (b" ", b"\t"):
            i += 1
    return b"\n".join(lines[i:])


def main():
    if len(sys.argv) != 2:
        print("usage: postfix_instance.py DIRECTORY", file=sys.stderr)
        return 64
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    try:
        with PostfixInstance(sys.argv[1]) as postfix:
            print(postfix.port, flush=True)
            while not stopping:
                time.sleep(0.1)
    except Unavailable as reason:
        print(f"postfix_instance.py: {reason}", file=sys.stderr)
        return 69
    return 0


if __name__ == "__main__":
    sys.exit(main())
