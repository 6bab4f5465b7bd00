#!/usr/bin/python3
"""The forms a secret takes on the wire, for tests that assert it appears in no output.

Usage: secret_forms.py SECRET
prints, one a line, the secret itself and the base64 text it becomes wherever it sits in a
longer string (as in AUTH PLAIN's "\\0user\\0password"). From Python:
`secret_forms.forms(secret)` returns the same as a list of bytes.

Base64 turns each three octets into four characters, so a secret inside a longer string
comes out as one of three texts, by its offset modulo three; only the characters that no
neighbouring octet touches are kept.
"""

import base64
import sys


def forms(secret):
    if isinstance(secret, str):
        secret = secret.encode("utf-8")
    found = [secret]
    for offset in range(3):
        # Character i carries bits 6i to 6i+5; keep those wholly inside the secret.
        first = -(-8 * offset // 6)
        end = 8 * (offset + len(secret)) // 6
        encoded = base64.b64encode(bytes(offset) + secret + bytes(2))
        if end > first:
            found.append(encoded[first:end])
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for form in forms(sys.argv[1]):
        sys.stdout.buffer.write(form + b"\n")


if __name__ == "__main__":
    main()
