"""sshd_listener.py CONFIG [NAME=VALUE...]: accepts on the ListenAddress and Port
of an sshd_config and serves each connection with `sshd -i`, whose environment
adds the NAME=VALUE pairs.

Not sshd's own listener: that gives every connection a session of its own, and
where the kernel schedules each session as a group (autogroup, on by default),
a fresh group was seen left runnable for up to 15 s beside busy work on a
small machine, even work at the idle policy: enough to fail a login. `sshd -i`
keeps the connection in this server's session. (A command sshd runs after
login still gets a session of its own.)

It says "Server listening on ..." once it listens and exits with sshd's
message on a taken port, as `sshd -D -e` does: the tests wait on those lines.
"""
import os
import signal
import socket
import subprocess
import sys
import time

SSHD = "/usr/sbin/sshd"


def config_value(path, key, default):
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) >= 2 and words[0].lower() == key.lower():
                return words[1]
    return default


def main():
    config = sys.argv[1]
    env = dict(os.environ)
    for pair in sys.argv[2:]:
        name, _, value = pair.partition("=")
        env[name] = value
    host = config_value(config, "ListenAddress", "127.0.0.1")
    port = int(config_value(config, "Port", "22"))

    # A bad config or host key fails here, at start, as with sshd's own listener.
    checked = subprocess.run([SSHD, "-t", "-f", config], env=env)
    if checked.returncode != 0:
        sys.exit(checked.returncode)

    listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((host, port))
    except OSError as e:
        print(f"Bind to port {port} on {host} failed: {e.strerror}.", file=sys.stderr, flush=True)
        sys.exit(255)
    listener.listen(128)
    print(f"Server listening on {host} port {port}.", file=sys.stderr, flush=True)

    # Children are reaped by the kernel; each one gets the signal dispositions
    # Python changed for itself back to the defaults.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    reset = (signal.SIGCHLD, signal.SIGPIPE, signal.SIGXFSZ)
    while True:
        try:
            conn, _ = listener.accept()
        except OSError as e:
            # A connection reset before it was taken, or no descriptor left for
            # a moment: the server goes on, as sshd's own listener does.
            print(f"sshd_listener: accept: {e}", file=sys.stderr, flush=True)
            time.sleep(0.05)
            continue
        try:
            os.posix_spawn(SSHD, [SSHD, "-i", "-e", "-f", config], env,
                           file_actions=[(os.POSIX_SPAWN_DUP2, conn.fileno(), 0),
                                         (os.POSIX_SPAWN_DUP2, conn.fileno(), 1)],
                           setsigdef=reset)
        except OSError as e:
            print(f"sshd_listener: cannot start sshd: {e}", file=sys.stderr, flush=True)
        conn.close()


if __name__ == "__main__":
    main()
