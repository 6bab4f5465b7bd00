#!/usr/bin/python3
"""An HTTP proxy that opens CONNECT tunnels (RFC 9110 §9.3.6), for the proxy tests.

  connect_proxy.py [--port-file FILE] [--bind 127.0.0.8] [--user USER --password PASSWORD]
      [--name NAME=ADDRESS ...] [--log FILE] [--host 127.0.0.1] [--lifetime SECONDS]

It listens on --host (a loopback address) on a port the system chooses and, once it accepts
connections, writes that port to --port-file, or prints it on standard output without one. It
runs until SIGTERM or SIGINT, or until --lifetime seconds have passed.

Each connection carries one request. CONNECT HOST:PORT opens a TCP connection to the target
from the address --bind (so the target sees it came through the proxy) and answers 200; from
then on the octets go both ways unchanged until either side closes. The target's name is looked
up by the proxy: a name given with --name (repeatable) stands for its ADDRESS, so a test can
reach a server under a name that only the proxy knows; any other name goes to the system's
resolver. A method other than CONNECT is answered 405. With --user and --password, a request
without Basic credentials for them (RFC 7617) is answered 407 with a Basic challenge, and the
connection closes without the answer saying so, as HTTP allows at any time (RFC 9112 §9.5):
a client that waits for the 407 to send the login, and sends it on the same connection, finds
that connection closed. A target that refuses is answered 503, a name that cannot be resolved
404, any other failure to reach the target 502: the codes Qt's proxy client tells apart.

--log receives one record a line, written as it happens: "* connection from ADDRESS PORT",
"> " and the request line, "* login ok", "* login refused", "* tunnel from ADDRESS to ADDRESS
PORT" (the source address of the tunnel, then the target's), "* target failed: REASON",
"* closed". The request line is recorded as sent; credentials, which come in a header field,
are never recorded.
"""

import argparse
import asyncio
import base64
import binascii
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_server import announce_port, serve_until_stopped  # noqa: E402

# A request head longer than this is refused: the tests' clients send a few hundred octets.
LONGEST_HEAD = 16 * 1024
# How long a client may take to send its request, and a target to accept.
REQUEST_LIMIT = 20


class Log:
    def __init__(self, path):
        self.out = open(path, "ab", buffering=0) if path else None

    def record(self, text):
        if self.out is not None:
            self.out.write(text.encode("utf-8", "backslashreplace") + b"\n")


class ConnectProxy:
    def __init__(self, args):
        self.bind = args.bind
        self.names = dict(name.split("=", 1) for name in args.name)
        self.login = None
        if args.user is not None:
            self.login = f"{args.user}:{args.password or ''}".encode("utf-8")
        self.log = Log(args.log)

    async def handle(self, reader, writer):
        peer = writer.get_extra_info("peername")
        self.log.record(f"* connection from {peer[0]} {peer[1]}")
        try:
            await self.serve(reader, writer)
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                asyncio.TimeoutError):
            pass
        finally:
            writer.close()
            self.log.record("* closed")

    async def serve(self, reader, writer):
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), REQUEST_LIMIT)
        lines = head.decode("latin-1").split("\r\n")
        self.log.record("> " + lines[0])
        method, _, rest = lines[0].partition(" ")
        target, _, _version = rest.partition(" ")
        fields = {}
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if colon:
                fields[name.strip().lower()] = value.strip()
        if method != "CONNECT":
            await self.answer(writer, b"405 Method Not Allowed", b"Allow: CONNECT\r\n")
            return
        if self.login is not None:
            if not self.logged_in(fields.get("proxy-authorization", "")):
                self.log.record("* login refused")
                await self.answer(writer, b"407 Proxy Authentication Required",
                                  b'Proxy-Authenticate: Basic realm="quillmast-test"\r\n',
                                  closing_said=False)
                return
            self.log.record("* login ok")
        host, _, port = target.rpartition(":")
        host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
        try:
            port = int(port)
        except ValueError:
            await self.answer(writer, b"400 Bad Request")
            return
        try:
            target_reader, target_writer = await asyncio.wait_for(
                # Only addresses of the bound address's family: "localhost" may name ::1 too,
                # which an IPv4 source cannot reach, and a refusal there would read as another
                # failure.
                asyncio.open_connection(self.names.get(host, host), port,
                                        local_addr=(self.bind, 0),
                                        family=socket.AF_INET6 if ":" in self.bind
                                        else socket.AF_INET),
                REQUEST_LIMIT)
        except socket.gaierror as error:
            self.log.record(f"* target failed: {error}")
            await self.answer(writer, b"404 Not Found")
            return
        except ConnectionRefusedError as error:
            self.log.record(f"* target failed: {error}")
            await self.answer(writer, b"503 Service Unavailable")
            return
        except (OSError, asyncio.TimeoutError) as error:
            self.log.record(f"* target failed: {error!r}")
            await self.answer(writer, b"502 Bad Gateway")
            return
        source = target_writer.get_extra_info("sockname")
        destination = target_writer.get_extra_info("peername")
        self.log.record(f"* tunnel from {source[0]} to {destination[0]} {destination[1]}")
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        try:
            await asyncio.gather(pipe(reader, target_writer), pipe(target_reader, writer))
        finally:
            target_writer.close()

    def logged_in(self, authorization):
        scheme, _, credentials = authorization.partition(" ")
        if scheme.lower() != "basic":
            return False
        try:
            return base64.b64decode(credentials.strip(), validate=True) == self.login
        except binascii.Error:
            return False

    async def answer(self, writer, status, fields=b"", closing_said=True):
        """Answers and, once the caller returns, closes; `closing_said` says so in the answer
        (Connection: close)."""
        writer.write(b"HTTP/1.1 " + status + b"\r\n" + fields + b"Content-Length: 0\r\n" +
                     (b"Connection: close\r\n" if closing_said else b"") + b"\r\n")
        await writer.drain()


async def pipe(reader, writer):
    """Copies until the reader's end, then passes the end on."""
    try:
        while True:
            data = await reader.read(64 * 1024)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except OSError:
        pass
    finally:
        if writer.can_write_eof():
            try:
                writer.write_eof()
            except OSError:
                pass


async def serve(args):
    proxy = ConnectProxy(args)
    server = await asyncio.start_server(proxy.handle, host=args.host, port=0,
                                        limit=LONGEST_HEAD)
    announce_port(server, args.port_file)
    await serve_until_stopped(server, args.lifetime)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port-file")
    parser.add_argument("--bind", default="127.0.0.8")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--name", action="append", default=[])
    parser.add_argument("--log")
    parser.add_argument("--lifetime", type=float, default=600)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
