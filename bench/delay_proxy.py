#!/usr/bin/python3
"""A long link on loopback: a TCP relay that holds every chunk DELAY ms in each direction.

Usage: delay_proxy.py [--delay MS] [--listen ADDRESS] [--port PORT] [--window OCTETS]
                      TARGET_HOST TARGET_PORT

Listens on ADDRESS (a loopback address, 127.0.0.1 unless given) and PORT (0, the default,
takes a free one; the port is printed on standard output, one line) and relays each
connection to TARGET_HOST:TARGET_PORT. Every chunk read on one side is written to the other
DELAY ms later (20 unless given, so a round trip takes twice that), whole and in the order
read; an end of stream goes the same way. A connection is taken at once, as the kernel does,
but the one onward is opened a round trip later, so the target's first octets arrive a round
trip and a half after the client's connect returns: the time a TCP handshake and the
greeting's way back take over such a link. Reading from a side pauses while more than
--window octets (4 MiB) are on their way from it, as TCP's window would, so memory stays
bounded. SIGTERM or SIGINT closes every connection and ends the relay.

Each direction has a thread that reads and one that writes: the writer sleeps with the
clock's own precision, where an event loop's wait is rounded up to a millisecond, which
would lengthen every hop.
"""

import argparse
import collections
import ipaddress
import signal
import socket
import sys
import threading
import time

READ_SIZE = 256 * 1024
AWAKE = 0.0005  # seconds at the end of a wait spent awake, about what a sleep overruns by


class Stop(Exception):
    pass


def wait_until(due):
    """Sleeps until the monotonic clock reaches `due`. A sleep overruns by a fraction of a
    millisecond, on every hop: the last stretch is waited out awake instead."""
    wait = due - time.monotonic()
    if wait > AWAKE:
        time.sleep(wait - AWAKE)
    while time.monotonic() < due:
        pass


class Direction:
    """One way of one connection: the chunks read, each with the time it is due."""

    def __init__(self, delay, window):
        self.delay = delay
        self.window = window
        self.chunks = collections.deque()
        self.in_flight = 0
        self.changed = threading.Condition()

    def read_from(self, source, ready, connection):
        """Reads the side's stream to its end; None marks the end for the writer."""
        ready.wait()
        try:
            while True:
                with self.changed:
                    self.changed.wait_for(lambda: self.in_flight <= self.window)
                chunk = source.recv(READ_SIZE)
                with self.changed:
                    self.chunks.append((time.monotonic() + self.delay, chunk or None))
                    self.in_flight += len(chunk)
                    self.changed.notify_all()
                if not chunk:
                    return
        except OSError:
            connection.fail()
            with self.changed:
                self.chunks.append((time.monotonic(), None))
                self.changed.notify_all()

    def write_to(self, destination, ready, connection):
        """Writes each chunk when it is due, and ends the stream after the last."""
        ready.wait()
        try:
            while True:
                with self.changed:
                    self.changed.wait_for(lambda: self.chunks)
                    due, chunk = self.chunks.popleft()
                wait_until(due)
                if chunk is None:
                    destination.shutdown(socket.SHUT_WR)
                    return
                destination.sendall(chunk)
                with self.changed:
                    self.in_flight -= len(chunk)
                    self.changed.notify_all()
        except OSError:
            connection.fail()


class Connection:
    def __init__(self, client, accepted, target, delay, window):
        self.client = client
        self.accepted = accepted
        self.target = target
        self.delay = delay
        self.server = socket.socket(socket.AF_INET6 if ":" in target[0] else socket.AF_INET)
        self.server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.client_ready = threading.Event()
        self.client_ready.set()
        self.server_ready = threading.Event()
        self.upstream = Direction(delay, window)
        self.downstream = Direction(delay, window)
        self.finished = threading.Event()

    def run(self):
        # Every thread starts at once, while the handshake's round trip is waited out, so that
        # starting them adds nothing to it.
        threads = [
            threading.Thread(target=self.upstream.read_from,
                             args=(self.client, self.client_ready, self), daemon=True),
            threading.Thread(target=self.upstream.write_to,
                             args=(self.server, self.server_ready, self), daemon=True),
            threading.Thread(target=self.downstream.read_from,
                             args=(self.server, self.server_ready, self), daemon=True),
            threading.Thread(target=self.downstream.write_to,
                             args=(self.client, self.client_ready, self), daemon=True),
        ]
        for thread in threads:
            thread.start()
        try:
            # What the client writes meanwhile waits, each chunk still due DELAY after it was
            # read, and goes once the onward connection is made.
            wait_until(self.accepted + 2 * self.delay)
            self.server.settimeout(10)
            self.server.connect(self.target)
            self.server.settimeout(None)
        except OSError:
            self.fail()
        finally:
            self.server_ready.set()
            for thread in threads:
                thread.join()
            self.client.close()
            self.server.close()
            self.finished.set()

    def fail(self):
        """A side broke, or the relay is stopping: both streams end at once."""
        for side in (self.client, self.server):
            try:
                side.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        # A writer may be waiting for a chunk that no reader will bring now.
        for direction in (self.upstream, self.downstream):
            with direction.changed:
                direction.chunks.append((0.0, None))
                direction.in_flight = 0
                direction.changed.notify_all()


def loopback(address):
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return False


def stop(number, frame):
    raise Stop()


def serve(args):
    listener = socket.create_server((args.listen, args.port),
                                    family=socket.AF_INET6 if ":" in args.listen else
                                    socket.AF_INET, backlog=256)
    print(listener.getsockname()[1], flush=True)
    target = (args.target_host, args.target_port)
    connections = set()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        while True:
            client, _ = listener.accept()
            accepted = time.monotonic()
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            connection = Connection(client, accepted, target, args.delay / 1000.0, args.window)
            connections = {c for c in connections if not c.finished.is_set()}
            connections.add(connection)
            threading.Thread(target=connection.run, daemon=True).start()
    except Stop:
        pass
    finally:
        listener.close()
        for connection in connections:
            connection.fail()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--delay", type=float, default=20.0,
                        help="milliseconds each chunk is held in each direction (20)")
    parser.add_argument("--listen", default="127.0.0.1", help="loopback address (127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: a free one)")
    parser.add_argument("--window", type=int, default=4 * 1024 * 1024,
                        help="octets on their way in one direction before reading pauses")
    parser.add_argument("target_host")
    parser.add_argument("target_port", type=int)
    args = parser.parse_args()
    if not loopback(args.listen):
        parser.error(f"{args.listen} is not a loopback address")
    if args.delay < 0 or args.window <= 0:
        parser.error("the delay cannot be negative nor the window empty")
    return serve(args)


if __name__ == "__main__":
    sys.exit(main())
