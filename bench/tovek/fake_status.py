#!/usr/bin/env python3
"""A control socket that always reports the same status, for measuring an idle window.

Listens on /run/tovek/tovekd.sock (run it inside a private mount namespace, never on the real
/run), answers GET /status with a fixed signed-in, connected status with a room and a full player
list (eight players), keeps GET /hold open, and refuses every command.
"""
import http.server
import json
import os
import socketserver
import time

PATH = "/run/tovek/tovekd.sock"
def peer(name, online, rtt_ms, path):
    entry = {"name": name, "user": name.lower() + "@example.com", "overlay_ip": "100.64.0.%d" % (8 + len(name)),
             "online": online, "rtt": int(rtt_ms * 1e6)}
    if path:
        entry["path"] = path
    return entry


# A full room: the user and seven other players, in every state the list shows.
STATUS = {
    "phase": "connected", "server_url": "https://coord.example.com", "name": "Ada",
    "name_is_default": False, "user": "ada@example.com", "overlay_ip": "100.64.0.7",
    "room": {"code": "K7QM-X2PA", "name": "Friday night"},
    "peers": [
        peer("Bo", True, 12.9, "direct"),
        peer("Cyrus", True, 48.2, "relay"),
        peer("Di", False, 0, ""),
        peer("Eve", True, 3.1, "direct"),
        peer("Finn", True, 95, "relay"),
        peer("Gus", False, 0, "direct"),
        peer("Hana", True, 21, ""),
    ],
    "broadcasts_forwarded": 42,
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def address_string(self):
        return "local"

    def do_GET(self):
        if self.path == "/hold":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            while True:
                time.sleep(3600)
        body = json.dumps(STATUS).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = b'{"error":"commands are refused here"}'
        self.send_response(400)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


os.makedirs(os.path.dirname(PATH), exist_ok=True)
if os.path.exists(PATH):
    os.unlink(PATH)
Server(PATH, Handler).serve_forever()
