#!/usr/bin/python3
"""Prints a message saved by testing/smtp_server.py as JSON, decoded as its reader would see it.

Usage: read_message.py BASE   (reads BASE.eml and BASE.json)

The envelope comes from BASE.json. From BASE.eml: the FROM and TO headers as they stand, the
SUBJECT with its RFC 2047 encoded-words undone, the Content-Transfer-Encoding, and the body
with the transfer encoding undone, decoded from its charset, with line ends as "\n". Of a
multipart message the body is its first part, and each later part is an attachment: its file
name, content type and octets (in base64).
"""

import base64
import email
import email.header
import email.policy
import json
import sys


def main():
    base = sys.argv[1]
    with open(base + ".json", encoding="utf-8") as f:
        envelope = json.load(f)
    with open(base + ".eml", "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.compat32)
    subject = str(email.header.make_header(email.header.decode_header(message["SUBJECT"])))
    text, attachments = message, []
    if message.is_multipart():
        text, *files = message.get_payload()
        for part in files:
            attachments.append({
                "filename": part.get_filename(),
                "content_type": part.get_content_type(),
                "data": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
            })
    charset = text.get_content_charset() or "us-ascii"
    body = text.get_payload(decode=True).decode(charset)
    json.dump(
        {
            "mail_from": envelope["mail_from"],
            "rcpt_tos": envelope["rcpt_tos"],
            "mail_options": envelope["mail_options"],
            "from": message["FROM"],
            "to": message["TO"],
            "subject": subject,
            "encoding": text["Content-Transfer-Encoding"],
            "body": body.replace("\r\n", "\n"),
            "attachments": attachments,
        },
        sys.stdout,
    )


if __name__ == "__main__":
    main()
