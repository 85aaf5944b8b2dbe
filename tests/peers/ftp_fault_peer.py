#!/usr/bin/python3
"""A hand-scripted FTP server for control-connection faults that a real
server shows only by chance: a reply or a closed control connection while a
transfer's data connection is still open (or before its TLS handshake), a
final reply split around the end of the data, or a 421 while the client is
idle. With --cert/--key it speaks explicit TLS (AUTH TLS) on control and data
connections. Serves each client on its own thread; prints "PORT n" once
listening."""
import argparse
import socket
import ssl
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--host", default="127.0.0.1")
p.add_argument(
    "--fault",
    required=True,
    choices=[
        "reply-in-transfer",
        "close-in-transfer",
        "close-all-in-transfer",
        "reset-data-in-transfer",
        "split-final",
        "reply-before-handshake",
        "reply-idle",
    ],
)
p.add_argument("--reply", default="421 Service not available, closing control connection.")
p.add_argument("--cert")
p.add_argument("--key")
args = p.parse_args()

tls = None
if args.cert:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(args.cert, args.key)

family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
server = socket.socket(family, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((args.host, 0))
server.listen(8)
print("PORT %d" % server.getsockname()[1], flush=True)


def drain(sock):
    """Reads until the client drops the connection."""
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def serve(conn):
    held = []  # data connections kept open until the client drops them
    state = {"conn": conn, "protected": False}

    def send(line):
        state["conn"].sendall(line.encode() + b"\r\n")

    def send_raw(raw):
        state["conn"].sendall(raw)

    def readline():
        buf = b""
        while not buf.endswith(b"\n"):
            b = state["conn"].recv(1)
            if not b:
                return None
            buf += b
        return buf

    send("220 ready")
    data_listener = None
    while True:
        try:
            raw = readline()
        except OSError:
            break
        if not raw:
            break
        line = raw.decode("latin-1").rstrip("\r\n")
        cmd, _, arg = line.partition(" ")
        cmd = cmd.upper()
        if cmd == "AUTH" and tls:
            send("234 Proceed.")
            state["conn"] = tls.wrap_socket(state["conn"], server_side=True)
        elif cmd == "PBSZ":
            send("200 PBSZ=0")
        elif cmd == "PROT":
            state["protected"] = arg.upper() == "P"
            send("200 Protection set.")
        elif cmd == "USER":
            send("230 Logged in.")
        elif cmd == "TYPE":
            send("200 Binary.")
            if args.fault == "reply-idle":
                # Unsolicited, a moment after the login: the client is idle.
                time.sleep(0.1)
                send(args.reply)
        elif cmd == "PWD":
            send('257 "/" is the current directory.')
        elif cmd == "CWD":
            send("250 OK.")
        elif cmd in ("SIZE", "MLST"):
            send("550 Not here.")
        elif cmd == "NOOP":
            send("200 OK.")
        elif cmd == "ABOR":
            send("226 Nothing to abort.")
        elif cmd == "DELE":
            send("250 Deleted.")
        elif cmd == "RNFR":
            send("350 Ready.")
        elif cmd == "RNTO":
            send("250 Renamed.")
        elif cmd == "PASV":
            data_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            port = data_listener.getsockname()[1]
            send("227 Entering Passive Mode (127,0,0,1,%d,%d)." % (port >> 8, port & 255))
        elif cmd in ("LIST", "RETR", "STOR") and data_listener is not None:
            send("150 Opening data connection.")
            data, _ = data_listener.accept()
            data_listener.close()
            data_listener = None
            if args.fault == "reply-before-handshake":
                # The client waits for a data handshake that never comes;
                # only the control connection tells it why.
                held.append(data)
                time.sleep(0.1)
                send(args.reply)
                continue
            if state["protected"]:
                data = tls.wrap_socket(data, server_side=True)
            held.append(data)
            if cmd == "STOR":
                data.recv(65536)
            elif cmd == "LIST":
                data.sendall(b"-rw-r--r-- 1 u g 5 Jan 01 2024 first\r\n")
            else:
                data.sendall(b"x" * 4096)
            if args.fault == "split-final":
                # The final reply starts before the data ends and finishes
                # after it: the client's read of it is cut in the middle.
                send_raw(b"226 Trans")
                time.sleep(0.1)
                held.remove(data)
                if cmd == "STOR":
                    drain(data)
                else:
                    data.close()
                time.sleep(0.2)
                send_raw(b"fer complete.\r\n")
                continue
            # The data connection stays open and silent: only the control
            # connection says what happened.
            time.sleep(0.1)
            if args.fault == "reset-data-in-transfer":
                # The data connection is reset; the control connection stays
                # and says so after a moment.
                held.remove(data)
                data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                data.close()
                time.sleep(0.2)
                send("426 Connection closed; transfer aborted.")
                continue
            if args.fault in ("close-in-transfer", "close-all-in-transfer"):
                state["conn"].shutdown(socket.SHUT_RDWR)
                state["conn"].close()
                if args.fault == "close-all-in-transfer":
                    held.clear()
                    data.close()
                # Unread, so an upload cannot end on its own.
                time.sleep(120)
                break
            send(args.reply)
        else:
            send("502 Not scripted.")
    for d in held:
        drain(d)


while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
