"""Small tools for wine_relay.sh: a target server, a SOCKS5 client, and
readers for the agent's status file and metrics file.

  relay_tools.py target ADDR PORTFILE        serve on ADDR (port chosen by the system, written to PORTFILE);
                                             each connection's first line comes back as
                                             "hello from the target: LINE"
  relay_tools.py socks SOCKSPORT ADDR PORT LINE
                                             CONNECT through the SOCKS5 listener on loopback; prints the
                                             reply code, and with 0 the target's answer on a second line
  relay_tools.py json FILE KEY[.KEY...]      prints one value of a JSON file (exit 1 when absent or unreadable)
  relay_tools.py metric FILE SERIES          prints the value of one series, e.g. 'x_total{status="ok"}'
                                             (exit 1 when absent)
  relay_tools.py lastlog FILE MSG KEY        prints KEY of the newest JSON log record with message MSG
"""

import json
import os
import socket
import struct
import sys

TIMEOUT = 120


def target(addr, port_file):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.bind((addr, 0))
    ls.listen(8)
    # Written whole under a temporary name, so a reader never sees half a port.
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % ls.getsockname()[1])
    os.rename(port_file + ".tmp", port_file)
    while True:
        c, _ = ls.accept()
        c.settimeout(TIMEOUT)
        try:
            line = b""
            while not line.endswith(b"\n"):
                b = c.recv(1)
                if not b:
                    break
                line += b
            c.sendall(b"hello from the target: " + line.rstrip(b"\n") + b"\n")
        except OSError:
            pass
        finally:
            c.close()


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            raise EOFError("connection closed after %d of %d bytes" % (len(out), n))
        out += b
    return out


def socks(socks_port, addr, port, line):
    s = socket.create_connection(("127.0.0.1", int(socks_port)), timeout=TIMEOUT)
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        print("no-auth method refused")
        return 1
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(addr) + struct.pack(">H", int(port)))
    reply = recv_exact(s, 10)
    print(reply[1])
    if reply[1] != 0:
        return 0
    s.sendall(line.encode() + b"\n")
    got = b""
    while True:
        b = s.recv(4096)
        if not b:
            break
        got += b
    sys.stdout.write(got.decode(errors="replace"))
    return 0


def json_value(path, keys):
    try:
        with open(path) as f:
            v = json.load(f)
        for k in keys.split("."):
            v = v[k]
    except (OSError, ValueError, KeyError, TypeError):
        return 1
    print(json.dumps(v) if isinstance(v, (dict, list, bool)) or v is None else v)
    return 0


def metric(path, series):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(series + " "):
                    print(line.split()[1])
                    return 0
    except OSError:
        pass
    return 1


def lastlog(path, msg, key):
    found = None
    try:
        with open(path, errors="replace") as f:
            for line in f:
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                if isinstance(rec, dict) and rec.get("msg") == msg:
                    found = rec
    except OSError:
        pass
    if found is None or key not in found:
        return 1
    print(found[key])
    return 0


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "target" and len(argv) == 4:
        target(argv[2], argv[3])
        return 0
    if cmd == "socks" and len(argv) == 6:
        return socks(*argv[2:])
    if cmd == "json" and len(argv) == 4:
        return json_value(argv[2], argv[3])
    if cmd == "metric" and len(argv) == 4:
        return metric(argv[2], argv[3])
    if cmd == "lastlog" and len(argv) == 5:
        return lastlog(*argv[2:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
