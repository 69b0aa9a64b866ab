#!/usr/bin/env python3
"""Reads one tovekd status (GET /status JSON) on standard input.

  status.py ready CODE N   exit 0 when the service is connected, in room CODE, and sees N other
                           players online; 1 otherwise
  status.py show           print the status as a short table: room, players, latency, path
  status.py ip             print the player's own overlay address"""
import json
import sys


def others(s):
    return [p for p in s.get("peers", []) if p.get("overlay_ip") != s.get("overlay_ip")]


def ready(s, code, n):
    room = s.get("room") or {}
    if s.get("phase") != "connected" or room.get("code") != code:
        return False
    peers = others(s)
    return len(peers) == n and all(p.get("online") for p in peers)


def show(s):
    room = s.get("room") or {}
    print("{} ({}): {}, room {} \"{}\", broadcasts forwarded {}".format(
        s.get("name", "?"), s.get("overlay_ip", "-"), s.get("phase"), room.get("code", "-"),
        room.get("name", ""), s.get("broadcasts_forwarded", 0)))
    if s.get("error"):
        print("    error: " + s["error"])
    for p in others(s):
        rtt = "{:.2f} ms".format(p["rtt"] / 1e6) if p.get("rtt") else "-"
        print("    {:<10} {:<15} {:<8} {:>9}  {}".format(
            p.get("name", ""), p.get("overlay_ip", ""), "online" if p.get("online") else "offline", rtt,
            p.get("path") or "-"))


def main():
    s = json.load(sys.stdin)
    if sys.argv[1:2] == ["ready"] and len(sys.argv) == 4:
        return 0 if ready(s, sys.argv[2], int(sys.argv[3])) else 1
    if sys.argv[1:] == ["ip"] and s.get("overlay_ip"):
        print(s["overlay_ip"])
        return 0
    if sys.argv[1:] == ["show"]:
        show(s)
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
