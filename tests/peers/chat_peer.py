#!/usr/bin/env python3
"""A chat-completion endpoint on 127.0.0.1 for tests: plain or TLS.

Prints its port, then answers every POST with a completion whose content is
taken from --reply (default: a bash fence running `echo ai-ok`). Each raw
request (head and body) is appended to --log as one JSON line.
"""
import argparse
import json
import socket
import ssl
import threading


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log", required=True)
    parser.add_argument("--reply", default="Try this:\n```bash\necho ai-ok\n```")
    parser.add_argument("--status", type=int, default=200)
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    lock = threading.Lock()

    def serve(conn):
        try:
            if context:
                conn = context.wrap_socket(conn, server_side=True)
            raw = read_request(conn)
            with lock, open(args.log, "a") as log:
                log.write(json.dumps(raw.decode("utf-8", "replace")) + "\n")
            request = json.loads(raw.partition(b"\r\n\r\n")[2] or b"{}")
            if args.status == 200:
                body = {"model": "peer", "choices": [{"message": {"role": "assistant", "content": args.reply}}]}
            else:
                body = {"error": {"message": args.reply}}
            body["echoModel"] = request.get("model")
            payload = json.dumps(body).encode()
            conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                         % (args.status, len(payload)) + payload)
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
