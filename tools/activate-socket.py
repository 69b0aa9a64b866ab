#!/usr/bin/env python3
"""Socket activation by hand, for running tovekd outside systemd:
  activate-socket.py SOCKET_PATH BINARY [ARGS...]
binds the Unix socket (mode 0666 so the desktop app can connect as an ordinary user), puts it on
descriptor 3 and execs BINARY in this same process with the LISTEN_* variables naming it."""
import os
import socket
import sys

if len(sys.argv) < 3:
    sys.exit(__doc__)
path, binary, args = sys.argv[1], sys.argv[2], sys.argv[3:]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
os.chmod(path, 0o666)
s.listen(128)
if s.fileno() != 3:
    os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
env = dict(os.environ, LISTEN_PID=str(os.getpid()), LISTEN_FDS="1", LISTEN_FDNAMES="tovekd.sock")
os.execve(binary, [binary] + args, env)
