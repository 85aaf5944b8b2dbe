#!/usr/bin/python3
"""A scripted FTP server (pyftpdlib) on loopback for the faults vsftpd never
shows. Prints "PORT n" once listening; logs every command line it receives
to --log, one per line."""
import argparse
import os
import signal
import socket
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

p = argparse.ArgumentParser()
p.add_argument("--root", required=True)
p.add_argument("--log", required=True)
p.add_argument("--host", default="127.0.0.1")
p.add_argument("--user", default="user")
p.add_argument("--password", default="secret")
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--no-mlst", action="store_true")
p.add_argument("--no-size", action="store_true")
p.add_argument("--wrong-size", action="store_true")
p.add_argument("--rnto-no-overwrite", action="store_true")
p.add_argument("--no-pwd", action="store_true")
p.add_argument("--pwd-reply", help="a PWD reply sent as it is")
p.add_argument("--list-lines", help="file whose lines LIST sends instead of the real listing")
p.add_argument("--silent-greeting", action="store_true")
p.add_argument("--silent-after-greeting", action="store_true")
p.add_argument("--pasv-host", help="address named in 227 replies")
p.add_argument("--pasv-reply", help="a 227 reply sent as it is")
p.add_argument("--endless-reply", action="store_true", help="answer USER with a reply that never ends")
p.add_argument("--literal-list-args", action="store_true", help="LIST takes its argument as a name, options too")
p.add_argument("--dots-always", action="store_true", help="LIST of a folder shows . and .. as ls -a would")
p.add_argument(
    "--path-first-list",
    action="store_true",
    help="LIST reads its argument as a name where one exists, else as ls options (-a: dot-files, . and ..) "
    "and a folder; plain LIST hides dot-files",
)
p.add_argument("--stalled-listing", action="store_true", help="LIST and MLSD answer 150, then nothing ever")
p.add_argument(
    "--stall",
    choices=["MLST", "SIZE", "RETR", "STOR", "data", "final", "RNFR", "RNTO"],
    help="a transfer's step left unanswered: the command itself, its data connection after the 150 (nothing sent, "
    "nothing read), or the 226 after its data",
)
p.add_argument("--stall-at", type=int, default=1, help="the stalled command is the n-th of its name (RNFR, RNTO)")
p.add_argument(
    "--mute-relogin",
    action="store_true",
    help="once a connection has stalled, USER on every later connection is never answered (after the greeting)",
)
p.add_argument(
    "--vague-type",
    help="MLST of what is neither a regular file nor a folder (or a link) gives this type fact ('' for none), "
    "and LIST of such a path lists nothing",
)
p.add_argument("--mlst-no-type", action="store_true", help="MLST of a path that exists gives no type fact")
p.add_argument(
    "--stop-client-on",
    help="on this command, before answering it, stop (SIGSTOP) the process whose pid --client-pid-file holds",
)
p.add_argument("--client-pid-file")
p.add_argument("--any-password", action="store_true", help="the user logs in with any password")
p.add_argument("--wedged", action="store_true", help="after the stall nothing more is answered on that connection")
args = p.parse_args()

base = TLS_FTPHandler if args.cert else FTPHandler
log = open(args.log, "a", buffering=1, errors="surrogateescape")


# How often each command came, over every connection.
seen = {}
# Whether any connection has stalled.
any_stalled = [False]


class Handler(base):
    stalled = False
    transferring = False

    def handle(self):
        if args.silent_greeting:
            return
        super().handle()

    def respond(self, resp, *rest, **named):
        if args.stall == "final" and self.transferring and resp.startswith("226"):
            self.stalled = any_stalled[0] = True
            return
        super().respond(resp, *rest, **named)

    def pre_process_command(self, line, cmd, arg):
        log.write(line + "\n")
        if args.stop_client_on and cmd == args.stop_client_on:
            with open(args.client_pid_file) as f:
                os.kill(int(f.read()), signal.SIGSTOP)
        if args.silent_after_greeting or (args.wedged and self.stalled):
            return
        self.transferring = cmd in ("RETR", "STOR")
        seen[cmd] = seen.get(cmd, 0) + 1
        if args.mute_relogin and any_stalled[0] and cmd == "USER":
            return
        if cmd == args.stall and (cmd not in ("RNFR", "RNTO") or seen[cmd] == args.stall_at):
            self.stalled = any_stalled[0] = True
            return
        if args.stall == "data" and cmd in ("RETR", "STOR"):
            # The data connection is taken and left silent, unread.
            self.stalled = any_stalled[0] = True
            self.respond("150 File status okay. About to open data connection.")
            return
        if args.endless_reply and cmd == "USER":
            # pyftpdlib's push takes text.
            self.push("220-")
            chunk = "x" * 65536 + "\r\n220-"
            for _ in range(40):
                self.push(chunk)
            return
        if args.no_pwd and cmd == "PWD":
            self.respond("550 No PWD here.")
            return
        if args.pwd_reply and cmd == "PWD":
            self.respond(args.pwd_reply)
            return
        if args.literal_list_args and cmd == "LIST" and arg:
            path = self.fs.ftp2fs(arg)
            if not self.fs.lexists(path):
                self.respond("550 No such file or directory.")
                return
            self.ftp_LIST(path)
            return
        if args.path_first_list and cmd == "LIST":
            self.list_path_first(arg)
            return
        if args.vague_type is not None and cmd in ("MLST", "LIST") and arg and not arg.startswith("-"):
            named = self.fs.ftp2fs(arg)
            if os.path.lexists(named) and (os.path.islink(named) or not (os.path.isfile(named) or os.path.isdir(named))):
                if cmd == "LIST":
                    self.push_dtp_data(b"", cmd="LIST")
                    return
                fact = args.vague_type + ";" if args.vague_type else ""
                self.push("250-Listing %s\r\n %ssize=0; %s\r\n" % (arg, fact, arg))
                self.respond("250 End MLST.")
                return
        if args.mlst_no_type and cmd == "MLST" and arg:
            named = self.fs.ftp2fs(arg)
            if os.path.lexists(named):
                self.push("250-Listing %s\r\n size=%d; %s\r\n" % (arg, os.lstat(named).st_size, arg))
                self.respond("250 End MLST.")
                return
        if args.pasv_reply and cmd == "PASV":
            self.respond(args.pasv_reply)
            return
        super().pre_process_command(line, cmd, arg)

    def list_path_first(self, arg):
        named = self.fs.ftp2fs(arg) if arg else None
        if named is not None and self.fs.lexists(named):
            # The name it found, listed as plain LIST lists it.
            if self.fs.isdir(named):
                listing = sorted(n for n in self.fs.listdir(named) if not n.startswith("."))
                self.push_dtp_data(b"".join(self.fs.format_list(named, listing)), cmd="LIST")
            else:
                folder, name = os.path.split(named)
                self.push_dtp_data(b"".join(self.fs.format_list(folder, [name])), cmd="LIST")
            return
        options, rest = "", arg
        if arg.startswith("-"):
            options, _, rest = arg.partition(" ")
        folder = self.fs.ftp2fs(rest or self.fs.cwd)
        if not self.fs.isdir(folder):
            self.respond("550 No such file or directory.")
            return
        names = sorted(self.fs.listdir(folder))
        listing = [".", ".."] + names if "a" in options else [n for n in names if not n.startswith(".")]
        self.push_dtp_data(b"".join(self.fs.format_list(folder, listing)), cmd="LIST")

    def ftp_SIZE(self, path):
        if args.no_size:
            self.respond("502 SIZE not implemented.")
            return
        if args.wrong_size and os.path.isfile(path):
            self.respond("213 %d" % (os.path.getsize(path) + 7))
            return
        return super().ftp_SIZE(path)

    def ftp_RNTO(self, path):
        if args.rnto_no_overwrite and os.path.exists(path):
            self.respond("553 Target exists.")
            self._rnfr = None
            return
        return super().ftp_RNTO(path)

    def stall(self):
        # The data connection is taken and left silent; no final reply follows.
        self.respond("150 File status okay. About to open data connection.")

    def ftp_MLSD(self, path):
        if args.stalled_listing:
            return self.stall()
        return super().ftp_MLSD(path)

    def ftp_LIST(self, path):
        if args.stalled_listing:
            return self.stall()
        if args.list_lines:
            with open(args.list_lines, "rb") as f:
                data = f.read()
            self.push_dtp_data(data, cmd="LIST")
            return path
        if args.dots_always and self.fs.isdir(path):
            listing = [".", ".."] + sorted(self.fs.listdir(path))
            self.push_dtp_data(b"".join(self.fs.format_list(path, listing)), cmd="LIST")
            return path
        return super().ftp_LIST(path)


if args.no_mlst:
    Handler.proto_cmds = {k: v for k, v in Handler.proto_cmds.items() if k not in ("MLST", "MLSD")}
if args.cert:
    Handler.certfile = args.cert
    Handler.keyfile = args.key
    Handler.tls_control_required = True
    Handler.tls_data_required = True
if args.pasv_host:
    Handler.masquerade_address = args.pasv_host

# Names pass as the disk's bytes, as a Unix server's do (pyftpdlib would
# otherwise replace bytes that are not UTF-8 in its answers).
Handler.unicode_errors = "surrogateescape"

class AnyPassword(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        if username != args.user:
            super().validate_authentication(username, password, handler)


auth = AnyPassword() if args.any_password else DummyAuthorizer()
auth.add_user(args.user, args.password, args.root, perm="elradfmwMT")
Handler.authorizer = auth
Handler.banner = "ready"
family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
server = FTPServer((args.host, 0), Handler)
print("PORT %d" % server.socket.getsockname()[1], flush=True)
server.serve_forever()
