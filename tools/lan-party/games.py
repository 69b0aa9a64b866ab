#!/usr/bin/env python3
"""Real games from Debian and the LAN discovery their clients send, one game for each way games
find each other on a LAN:

  cube2      (cube2-server)    broadcast to 255.255.255.255 from a wildcard socket, answered by
                               unicast (from another port than the one probed)
  freeciv    (freeciv-server)  multicast to the group 225.1.1.1 with a time-to-live of 1,
                               answered to the group
  openttd    (openttd)         broadcast to the broadcast address of every interface that
                               getifaddrs() flags IFF_BROADCAST, and to no other address
  teeworlds  (teeworlds-server) a 520-byte first packet (a token request: the server ignores any
                               shorter than 519 bytes) broadcast to ports 8303-8310, then the info
                               request by unicast to whoever answered

  games.py serve GAME NAME HOME [--limit S]
  games.py seek GAME NAME [--expect ADDRESS ...] [--silent] [--timeout S]

`serve` runs the game's dedicated server in this process (exec), as the user nobody, with HOME
as its home and working directory, no master-server registration, NAME as the server name where
the game has one, and ended after --limit seconds at the latest.

`seek` sends the game client's discovery (repeated once a second, as the clients refresh) and
prints one line per server that answered ("NAME: GAME server "SERVER" answered from ADDRESS").
It exits 0 once every --expect address has answered, 1 when the time runs out first. With
--silent it is the other way round: it listens for the whole time and exits 0 only if no server
answered at all (and at least one probe was sent)."""
import argparse
import ctypes
import ctypes.util
import grp
import os
import pwd
import random
import socket
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the tools in the work tree
from discovery import probe_until, report_missing  # noqa: E402

NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def cube_int(n):
    """The Cube 2 engine's compact integer (one byte for small values, a marker and 2 or 4 bytes
    little-endian otherwise)."""
    if -0x7F < n < 0x80:
        return (n & 0xFF).to_bytes(1, "little")
    if -0x8000 <= n < 0x8000:
        return b"\x80" + n.to_bytes(2, "little", signed=True)
    return b"\x81" + n.to_bytes(4, "little", signed=True)


def read_cube_int(data, i):
    """(value, next index); raises IndexError on a short buffer."""
    c = data[i]
    size = {0x80: 2, 0x81: 4}.get(c)
    if size is None:
        return (c - 256 if c > 0x80 else c), i + 1
    if len(data) < i + 1 + size:
        raise IndexError(i)
    return int.from_bytes(data[i + 1:i + 1 + size], "little", signed=True), i + 1 + size


def printable(chars):
    """A name from the network as text fit for a log line."""
    return "".join(chr(c) if 32 <= c < 127 else "?" for c in chars)


def read_cube_string(data, i):
    chars = []
    while True:
        c, i = read_cube_int(data, i)
        if c == 0:
            return printable(chars), i
        chars.append(c)


class BroadcastGame:
    """A client that broadcasts from a wildcard socket and takes the answers on the same one."""

    @staticmethod
    def open():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind(("0.0.0.0", 0))
        return s, s


class Cube2(BroadcastGame):
    """The client pings port 28784 at the limited broadcast with its millisecond clock; a server
    echoes the ping and appends its player count, a few attributes, the map and its description."""
    style = "by broadcast to 255.255.255.255, answered by unicast"
    port = 28784

    def __init__(self):
        self.started = time.monotonic()
        self.sent = set()

    @staticmethod
    def server(name):
        return ["/usr/games/cube2-server", "-n" + name, "-m"]  # -m with no name: no master server

    def probe(self, s):
        ping = cube_int(max(1, int((time.monotonic() - self.started) * 1000)))
        self.sent.add(ping)
        s.sendto(ping, ("255.255.255.255", self.port))
        return 1

    def answer(self, data, addr, s):
        for ping in self.sent:
            if data.startswith(ping):
                _, i = read_cube_int(data, len(ping))  # players
                attrs, i = read_cube_int(data, i)
                for _ in range(max(0, min(attrs, 32))):
                    _, i = read_cube_int(data, i)
                _, i = read_cube_string(data, i)  # map
                return read_cube_string(data, i)[0]
        return None


class Freeciv:
    """The client sends the one-byte LAN protocol version (2) to 225.1.1.1:4555 with a
    time-to-live of 1 and listens on port 4556 in the group; a server sends its answer to the
    group: the version byte, then host (the server's identity), port, version, state and more as
    NUL-terminated strings. The answer is taken on a socket bound to the group address, so only
    an answer that arrives as multicast counts."""
    style = "to the multicast group 225.1.1.1 with a time-to-live of 1, answered to the group"
    group = "225.1.1.1"
    port = 4555

    @staticmethod
    def server(name):
        return ["/usr/games/freeciv-server", "--port", "5556", "--Announce", "IPv4", "--identity", name]

    def open(self):
        send = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        send.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        recv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        recv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        recv.bind((self.group, self.port + 1))
        recv.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton(self.group) + socket.inet_aton("0.0.0.0"))
        return send, recv

    def probe(self, s):
        s.sendto(b"\x02", (self.group, self.port))
        return 1

    def answer(self, data, addr, s):
        if data[:1] != b"\x02" or data.count(b"\x00") < 4:
            return None
        return printable(data[1:].split(b"\x00")[0])


class Libc:
    class Sockaddr(ctypes.Structure):
        _fields_ = [("family", ctypes.c_ushort), ("data", ctypes.c_ubyte * 14)]

    class Ifaddrs(ctypes.Structure):
        pass

    Ifaddrs._fields_ = [("next", ctypes.POINTER(Ifaddrs)), ("name", ctypes.c_char_p),
                        ("flags", ctypes.c_uint), ("addr", ctypes.POINTER(Sockaddr)),
                        ("netmask", ctypes.POINTER(Sockaddr)), ("broadaddr", ctypes.POINTER(Sockaddr)),
                        ("data", ctypes.c_void_p)]


IFF_BROADCAST = 0x2


def interface_broadcasts():
    """What such a game collects: for every IPv4 address from getifaddrs() on an interface
    flagged IFF_BROADCAST, its broadcast address (glibc gives the address itself where none is
    set)."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.getifaddrs.argtypes = [ctypes.POINTER(ctypes.POINTER(Libc.Ifaddrs))]
    libc.freeifaddrs.argtypes = [ctypes.POINTER(Libc.Ifaddrs)]
    head = ctypes.POINTER(Libc.Ifaddrs)()
    if libc.getifaddrs(ctypes.byref(head)) != 0:
        raise OSError(ctypes.get_errno(), "getifaddrs")
    found = []
    try:
        ifa = head
        while ifa:
            i = ifa.contents
            b = i.broadaddr
            if i.flags & IFF_BROADCAST and b and b.contents.family == socket.AF_INET:
                address = socket.inet_ntoa(bytes(b.contents.data[2:6]))
                if address not in found:
                    found.append(address)
            ifa = i.next
    finally:
        libc.freeifaddrs(head)
    return found


class OpenTTD(BroadcastGame):
    """The client sends an empty find-server packet (16-bit little-endian length 3, type 0) to
    port 3979 at the broadcast address of each broadcast-capable interface; a server answers by
    unicast with an empty server-response packet (type 1)."""
    style = "by broadcast on each interface flagged IFF_BROADCAST, answered by unicast"
    port = 3979

    def __init__(self):
        self.targets = interface_broadcasts()

    @staticmethod
    def server(name):
        return ["/usr/games/openttd", "-D", "-c", "openttd.cfg"]

    @staticmethod
    def config(name):
        return ("[network]\nserver_name = {}\nserver_game_type = local\n"
                "[game_creation]\nmap_x = 6\nmap_y = 6\n").format(name)

    def probe(self, s):
        sent = 0
        for to in self.targets:
            try:
                s.sendto(b"\x03\x00\x00", (to, self.port))
                sent += 1
            except OSError:
                pass  # an interface without a route, as the game does: skip it
        return sent

    def answer(self, data, addr, s):
        return "" if data == b"\x03\x00\x01" else None  # the answer carries no name


class Teeworlds(BroadcastGame):
    """The client broadcasts a token request to ports 8303-8310: a control packet (flags 0x04,
    no ack, no chunks, no token yet) whose token message carries the client's token and pads to
    520 bytes. A server answers with its own token, and the client sends the info request
    ("\\xff\\xff\\xff\\xffgie3" and a packed number) by unicast with both tokens; the info answer
    ("inf3") names the server."""
    style = "by a 520-byte broadcast (shorter ones are ignored), then by unicast"
    ports = range(8303, 8311)
    REQUEST_SIZE = 520

    def __init__(self):
        self.token = random.getrandbits(32).to_bytes(4, "big")
        self.lan_token = random.randrange(64)  # one byte as a packed number

    @staticmethod
    def server(name):
        return ["/usr/games/teeworlds-server", "sv_name " + name, "sv_register 0"]

    def probe(self, s):
        request = b"\x04\x00\x00\xff\xff\xff\xff\x05" + self.token
        request += bytes(self.REQUEST_SIZE - len(request))
        for port in self.ports:
            s.sendto(request, ("255.255.255.255", port))
        return len(self.ports)

    def answer(self, data, addr, s):
        if len(data) >= 12 and data[:3] == b"\x04\x00\x00" and data[3:7] == self.token and data[7] == 5:
            s.sendto(b"\x21" + data[8:12] + self.token + b"\xff\xff\xff\xffgie3" + bytes([self.lan_token]), addr)
            return None
        info = b"\xff\xff\xff\xffinf3" + bytes([self.lan_token])
        if len(data) > 9 + len(info) and data[0] == 0x21 and data[9:9 + len(info)] == info:
            fields = data[9 + len(info):].split(b"\x00")
            return printable(fields[1]) if len(fields) > 1 else ""
        return None


GAMES = {"cube2": Cube2, "freeciv": Freeciv, "openttd": OpenTTD, "teeworlds": Teeworlds}


def serve(args):
    game = GAMES[args.game]
    os.makedirs(args.home, exist_ok=True)
    os.chdir(args.home)
    if hasattr(game, "config"):
        with open("openttd.cfg", "w") as f:
            f.write(game.config(args.name))
    nobody, nogroup = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
    for path in os.listdir(".") + ["."]:
        os.chown(path, nobody, nogroup)
    os.environ["HOME"] = args.home
    argv = ["timeout", str(args.limit)] + NOBODY + game.server(args.name)
    sys.stdout.flush()
    # stdin from /dev/null: a server with a console reads no commands (and does not stop at its end)
    fd = os.open(os.devnull, os.O_RDONLY)
    os.dup2(fd, 0)
    os.execvp(argv[0], argv)


def seek(args):
    game = GAMES[args.game]()
    send, recv = game.open()
    if isinstance(game, OpenTTD):
        print(f"{args.name}: {args.game} probes the broadcast-capable interfaces at "
              f"{', '.join(game.targets) or 'none'}", flush=True)
    want = set(args.expect or [])
    seen = set()

    def take(data, addr):
        try:
            name = game.answer(data, addr, send)
        except IndexError:
            name = None  # a short or garbled answer: not a server of this game
        if name is not None and addr[0] not in seen:
            seen.add(addr[0])
            named = f' "{name}"' if name else ""
            print(f"{args.name}: {args.game} server{named} answered from {addr[0]}", flush=True)

    sent = 0

    def probe():
        nonlocal sent
        try:
            sent += game.probe(send)
        except OSError as e:  # no route for the probe (as with no network at all): nothing can answer
            print(f"{args.name}: the {args.game} probe was not sent: {e.strerror}", flush=True)

    probe_until(probe, recv, take, lambda: not args.silent and want <= seen, args.timeout)
    if args.silent:
        if seen:
            return 1
        if not sent:  # silence proves nothing when the probe never left
            print(f"{args.name}: no {args.game} probe could be sent", flush=True)
            return 1
        print(f"{args.name}: no {args.game} server answered", flush=True)
        return 0
    return report_missing(f"{args.name}: no {args.game} answer from", want - seen)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("serve")
    a.add_argument("game", choices=GAMES)
    a.add_argument("name")
    a.add_argument("home")
    a.add_argument("--limit", type=int, default=300)
    b = sub.add_parser("seek")
    b.add_argument("game", choices=GAMES)
    b.add_argument("name")
    b.add_argument("--expect", nargs="*")
    b.add_argument("--silent", action="store_true")
    b.add_argument("--timeout", type=float, default=10.0)
    args = p.parse_args()
    if args.cmd == "serve":
        serve(args)
    return seek(args)


if __name__ == "__main__":
    sys.exit(main())
