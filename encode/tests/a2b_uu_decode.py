#!/usr/bin/python3
"""Decodes uuencoded files with Python's binascii.a2b_uu.

Usage: a2b_uu_decode.py TEXT OUT [TEXT OUT ...]

Each TEXT must be exactly one encoded file: a "begin 664 NAME" line, data lines, a "`" line and
an "end" line, every line ended by a line feed and nothing after the last, each data line four
characters for every three bytes or part of three that its length character counts. The decoded
bytes go to OUT, and NAME is printed on a line of its own. Exits 1 at the first TEXT that breaks
the form.

a2b_uu is given only the characters that carry a line's bytes. Past them it allows nothing but
"`" and spaces ("Trailing garbage"), while the last line of a file whose length is not a multiple
of 3 here ends with the characters of the space bytes that fill up its last group; Python's own
uu module cut those off the same way before calling a2b_uu.
"""

import binascii
import sys


def decode(text):
    if not text.endswith(b"\n"):
        raise ValueError("the last line has no line feed")
    lines = text[:-1].split(b"\n")
    if len(lines) < 3 or not lines[0].startswith(b"begin 664 "):
        raise ValueError("no begin line")
    if lines[-2:] != [b"`", b"end"]:
        raise ValueError('it does not close with "`" and "end"')
    name = lines[0][len(b"begin 664 "):]
    data = b"".join(decode_line(line) for line in lines[1:-2])
    return name, data


def decode_line(line):
    count = (line[0] - 32) & 63
    if len(line) != 1 + 4 * ((count + 2) // 3):
        raise ValueError(f"a line of {len(line)} characters for {count} bytes: {line!r}")
    return binascii.a2b_uu(line[: 1 + (count * 4 + 2) // 3])


def main(arguments):
    if not arguments or len(arguments) % 2 != 0:
        print(__doc__, file=sys.stderr)
        return 2
    for text_path, out_path in zip(arguments[::2], arguments[1::2]):
        with open(text_path, "rb") as text_file:
            text = text_file.read()
        try:
            name, data = decode(text)
        except (ValueError, binascii.Error) as error:
            print(f"{text_path}: {error}", file=sys.stderr)
            return 1
        with open(out_path, "wb") as out_file:
            out_file.write(data)
        sys.stdout.buffer.write(name + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
