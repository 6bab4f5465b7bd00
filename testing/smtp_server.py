#!/usr/bin/python3
"""A strict SMTP server for the tests, on Debian's python3-aiosmtpd.

Listens on a loopback address with a port chosen by the system, writes that port to
--port-file once it accepts connections, and saves each message it receives in --save-dir:
N.eml holds the message bytes exactly as received (dot-stuffing already undone by the server),
N.json the envelope (mail_from, rcpt_tos, mail_options) and "peer", the address the client
connected from. Runs until SIGTERM or SIGINT, or until
--lifetime seconds have passed, so a forgotten server never outlives its test for long.
--refuse ADDRESS:CODE (may repeat) refuses RCPT of that address with that code (a 4xx or 5xx);
every other recipient is taken. --smtputf8 offers SMTPUTF8 (RFC 6531).
"""

import argparse
import asyncio
import json
import os
import signal

from aiosmtpd.smtp import SMTP


class SavingHandler:
    def __init__(self, save_dir, refused=None):
        self.save_dir = save_dir
        self.count = 0
        self.refused = refused or {}

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        code = self.refused.get(address.lower())
        if code is not None:
            return f"{code} {'4.2.1' if code.startswith('4') else '5.1.1'} refused by the test"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.save_dir, str(self.count))
        with open(base + ".eml.part", "wb") as out:
            out.write(envelope.original_content or b"")
        with open(base + ".json", "w", encoding="utf-8") as out:
            json.dump(self.facts(session, envelope), out)
        # Renamed last, so a reader never sees half a message.
        os.replace(base + ".eml.part", base + ".eml")
        return "250 OK message accepted"

    def facts(self, session, envelope):
        """What N.json records of a message."""
        return {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "peer": session.peer[0],
        }


async def serve(args):
    refused = {}
    for rule in args.refuse:
        address, _, code = rule.rpartition(":")
        refused[address.lower()] = code
    handler = SavingHandler(args.save_dir, refused)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(
            handler,
            enable_SMTPUTF8=args.smtputf8,
            decode_data=False,
            data_size_limit=args.size_limit,
            hostname="quillmast-test.example",
        ),
        host=args.host,
        port=0,
    )
    announce_port(server, args.port_file)
    await serve_until_stopped(server, args.lifetime)


def announce_port(server, port_file=None):
    """Tells the test the listening port: written to `port_file` (whole, by a rename), or
    printed on standard output when there is none."""
    port = server.sockets[0].getsockname()[1]
    if port_file is None:
        print(port, flush=True)
        return
    tmp = port_file + ".part"
    with open(tmp, "w") as out:
        out.write(f"{port}\n")
    os.replace(tmp, port_file)


async def serve_until_stopped(server, lifetime):
    """Serves until SIGTERM or SIGINT, or until `lifetime` seconds have passed."""
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    try:
        await asyncio.wait_for(stop.wait(), timeout=lifetime)
    except asyncio.TimeoutError:
        pass
    server.close()
    await server.wait_closed()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--save-dir", required=True)
    parser.add_argument("--size-limit", type=int, default=64 * 1024 * 1024)
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--refuse", action="append", default=[], metavar="ADDRESS:CODE")
    parser.add_argument("--smtputf8", action="store_true", help="offer SMTPUTF8 (RFC 6531)")
    args = parser.parse_args()
    os.makedirs(args.save_dir, exist_ok=True)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
