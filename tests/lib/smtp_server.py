"""A loopback SMTP server for the tests (run it with /usr/bin/python3).

    /usr/bin/python3 tests/lib/smtp_server.py --cert CERT --key KEY [--mode MODE]
        [--user USER --password PASSWORD]

Listens on a free port of 127.0.0.1 and prints one JSON object per line on stdout:
  {"event": "ready", "port": N}                       once it accepts connections
  {"event": "login", "username": U, "success": bool}  after every AUTH attempt
  {"event": "message", ...}                           for every message accepted:
      mail_from, rcpt_tos, raw (the message as received), and `parsed`, what the
      standard library's mail parser reads back: headers (decoded), content_type,
      and parts (each leaf with content_type, charset, disposition, filename and
      content: text for text/*, base64 otherwise).

Modes:
  normal        STARTTLS with the given certificate; AUTH (PLAIN, LOGIN) offered only
                after STARTTLS and required before MAIL
  no-auth       STARTTLS offered, no AUTH offered at all
  no-starttls   neither STARTTLS nor AUTH offered
  silent        accepts connections and never greets

The certificate is made by the caller (tests/lib/smtp_server.mjs does it with openssl).
"""

import argparse
import asyncio
import base64
import email
import email.header
import email.policy
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def decoded_header(value):
    return str(email.header.make_header(email.header.decode_header(value)))


def parse_message(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    headers = [[name, decoded_header(value)] for name, value in msg.raw_items()]
    parts = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        entry = {
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "transfer_encoding": part.get("Content-Transfer-Encoding"),
        }
        if part.get_content_maintype() == "text":
            entry["content"] = payload.decode(part.get_content_charset() or "ascii")
        else:
            entry["content"] = base64.b64encode(payload).decode("ascii")
        parts.append(entry)
    containers = [p.get_content_type() for p in msg.walk() if p.is_multipart()]
    return {"headers": headers, "content_type": msg.get_content_type(), "containers": containers, "parts": parts}


class Handler:
    def __init__(self, mode, user, password):
        self.mode = mode
        self.user = user
        self.password = password

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.mode in ("no-auth", "no-starttls"):
            responses = [r for r in responses if not r.startswith("250-AUTH")]
        return responses

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        emit({
            "event": "message",
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "raw": raw.decode("utf-8", "replace"),
            "parsed": parse_message(raw),
        })
        return "250 OK"


def authenticator_for(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == user and auth_data.password.decode() == password)
        emit({"event": "login", "username": auth_data.login.decode() if isinstance(auth_data, LoginPassword) else None,
              "success": ok})
        # handled=False lets the server answer a refusal itself instead of hanging the client.
        return AuthResult(success=ok, handled=False)
    return authenticate


async def silent_client(reader, writer):
    await reader.read()  # until the client gives up
    writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="normal", choices=["normal", "no-auth", "no-starttls", "silent"])
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user", default="sender@example.test")
    ap.add_argument("--password", default="smtp-secret")
    args = ap.parse_args()
    loop = asyncio.get_running_loop()

    if args.mode == "silent":
        server = await asyncio.start_server(silent_client, "127.0.0.1", 0)
    else:
        tls = None
        if args.mode != "no-starttls":
            tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls.load_cert_chain(args.cert, args.key)
        handler = Handler(args.mode, args.user, args.password)

        def factory():
            return SMTP(handler, hostname="localhost", tls_context=tls, require_starttls=tls is not None,
                        auth_required=args.mode == "normal", auth_require_tls=True,
                        authenticator=authenticator_for(args.user, args.password), loop=loop)

        server = await loop.create_server(factory, "127.0.0.1", 0)
    emit({"event": "ready", "port": server.sockets[0].getsockname()[1]})
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
