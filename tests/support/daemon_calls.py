# Requests to a vornishd from a shell test, without the app.
# usage: python3 daemon_calls.py <socket> <code> [argument...]
# Runs <code> with `call(id, cmd, args=None)` at hand: it sends one request
# and returns the data of its response (the events before it are passed
# over); an error response ends the program with it as the message. The
# arguments after <code> are in sys.argv[3:].
import json
import socket
import struct
import sys
import time  # for <code>

s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])


def call(i, cmd, args=None):
    c = {"cmd": cmd}
    if args is not None:
        c["args"] = args
    body = json.dumps({"kind": "req", "id": i, "cmd": c}).encode()
    s.sendall(struct.pack(">I", len(body)) + body)
    while True:
        n = struct.unpack(">I", s.recv(4, socket.MSG_WAITALL))[0]
        env = json.loads(s.recv(n, socket.MSG_WAITALL))
        if env.get("kind") == "res" and env.get("id") == i:
            if not env.get("ok"):
                sys.exit(str(env))
            return env.get("data")


exec(sys.argv[2])
