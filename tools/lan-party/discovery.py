#!/usr/bin/env python3
"""A small LAN game-discovery pair, as many games do it: a server answers a broadcast probe on a
fixed UDP port by unicast, and a client broadcasts the probe and lists who answered. With
--group, the other common style: both sides bind a socket to a multicast group, join it without
naming an interface, and send probe and answer to the group with a time-to-live of 1. With
--each-interface, a third: the client sends its probe to the broadcast address of every interface
flagged as broadcast-capable (as games that list the interfaces do), not to 255.255.255.255.
With --size, the probe is padded to that many bytes: bigger than the overlay's MTU, the kernel
sends the broadcast in fragments.

  discovery.py serve NAME [--port P] [--group G]
  discovery.py seek NAME [--port P] [--group G | --each-interface] [--size BYTES] [--expect NAME ...]
                    [--timeout S] [--to ADDRESS ...]

`seek` sends the probe to every --to address (default the limited broadcast 255.255.255.255, or
the group) from a wildcard socket (or the group's), prints one line per answer from another
server ("NAME answered from ADDRESS"), and exits 0 once every --expect name has answered, 1 when
the time runs out first."""
import argparse
import json
import socket
import subprocess
import sys
import time

PROBE = b"TOVEK-LAN-PARTY DISCOVER "
ANSWER = b"TOVEK-LAN-PARTY HERE "


def open_socket(args, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if not args.group:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind(("0.0.0.0", port))
        return s
    s.bind((args.group, port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(args.group) + socket.inet_aton("0.0.0.0"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    return s


def serve(args):
    s = open_socket(args, args.port)
    where = f"group {args.group} " if args.group else ""
    print(f"{args.name}: game server listening on {where}udp port {args.port}", flush=True)
    while True:
        data, addr = s.recvfrom(65535)
        if not data.startswith(PROBE):
            continue
        seeker = data[len(PROBE):].split(b"\0")[0].decode(errors="replace")
        if seeker == args.name:
            continue  # our own broadcast, looped back by the kernel
        s.sendto(ANSWER + args.name.encode(), (args.group, args.port) if args.group else addr)


def interface_broadcasts():
    """The broadcast address of every IPv4 address on an interface flagged BROADCAST."""
    out = subprocess.run(["ip", "-j", "-4", "addr", "show"], check=True, capture_output=True, text=True).stdout
    found = []
    for link in json.loads(out):
        if "BROADCAST" not in link.get("flags", []) or "UP" not in link.get("flags", []):
            continue
        found += [a["broadcast"] for a in link.get("addr_info", []) if a.get("broadcast")]
    return found


def probe_until(probe, recv, take, done, timeout):
    """Calls probe() now and once a second after (games repeat their probe), and hands every
    datagram that arrives on `recv` to take(data, address), until done() or the time runs out."""
    deadline = time.monotonic() + timeout
    next_probe = 0.0
    while time.monotonic() < deadline and not done():
        now = time.monotonic()
        if now >= next_probe:
            probe()
            next_probe = now + 1.0
        recv.settimeout(max(0.01, min(next_probe, deadline) - time.monotonic()))
        try:
            data, addr = recv.recvfrom(65535)
        except socket.timeout:
            continue
        take(data, addr)


def report_missing(what, missing):
    """Exit status of a seek: 0 when nothing is missing, else 1 after a line naming what is."""
    if not missing:
        return 0
    print(f"{what} {', '.join(sorted(missing))}", flush=True)
    return 1


def seek(args):
    s = open_socket(args, args.port if args.group else 0)
    targets = args.to or ([args.group] if args.group else None)
    if args.each_interface:
        targets = interface_broadcasts()
        print(f"{args.name}: probing the broadcast-capable interfaces at {', '.join(targets) or 'none'}", flush=True)
    probe = PROBE + args.name.encode() + b"\0"
    probe += bytes(max(0, (args.size or 0) - len(probe)))
    want = set(args.expect or [])
    seen = set()

    def send():
        for to in targets if targets is not None else ["255.255.255.255"]:
            s.sendto(probe, (to, args.port))

    def take(data, addr):
        if not data.startswith(ANSWER):
            return
        name = data[len(ANSWER):].decode(errors="replace")
        if name != args.name and name not in seen:
            seen.add(name)
            print(f"{args.name}: {name} answered from {addr[0]}", flush=True)

    probe_until(send, s, take, lambda: want <= seen, args.timeout)
    return report_missing(f"{args.name}: no answer from", want - seen)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("serve")
    a.add_argument("name")
    a.add_argument("--port", type=int, default=27016)
    a.add_argument("--group")
    b = sub.add_parser("seek")
    b.add_argument("name")
    b.add_argument("--port", type=int, default=27016)
    b.add_argument("--group")
    b.add_argument("--each-interface", action="store_true")
    b.add_argument("--size", type=int)
    b.add_argument("--expect", nargs="*")
    b.add_argument("--timeout", type=float, default=10.0)
    b.add_argument("--to", action="append")
    args = p.parse_args()
    if args.cmd == "serve":
        serve(args)
        return 0
    return seek(args)


if __name__ == "__main__":
    sys.exit(main())
