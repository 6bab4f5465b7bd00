#!/usr/bin/python3
"""The demo's SMTP server, on Debian's python3-aiosmtpd: takes every message on a loopback
port chosen by the system and prints it, as it came, on standard output.

Writes the port to --port-file once it accepts connections. Runs until SIGTERM or SIGINT, or
until the process that started it is gone, so that it never outlives the demo.
"""

import argparse
import asyncio
import os
import signal
import sys

from aiosmtpd.smtp import SMTP

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from smtp_server import announce_port, serve_until_stopped  # noqa: E402


class PrintingHandler:
    def __init__(self):
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        text = (envelope.original_content or b"").decode("utf-8", errors="replace")
        print(
            f"--- message {self.count}, from <{envelope.mail_from}>"
            f" to {', '.join(f'<{to}>' for to in envelope.rcpt_tos)}:",
            text.replace("\r\n", "\n").rstrip("\n"),
            f"--- end of message {self.count}",
            sep="\n",
            flush=True,
        )
        return "250 OK message printed"


async def stop_when_orphaned(stop):
    """Ends the server once the process that started it has gone."""
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(1)
    stop()


async def serve(args):
    handler = PrintingHandler()
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(handler, hostname="quillmast-demo", decode_data=False),
        host=args.host,
        port=0,
    )
    announce_port(server, args.port_file)
    # The same way out as a SIGTERM from the demo.
    watcher = asyncio.ensure_future(
        stop_when_orphaned(lambda: os.kill(os.getpid(), signal.SIGTERM))
    )
    await serve_until_stopped(server, None)
    watcher.cancel()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1", choices=["127.0.0.1", "::1"])
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
