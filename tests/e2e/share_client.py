"""What the sharing e2e scripts do as a client of the sharing server."""
import json
import os
import random
import socket
import time
import urllib.error
import urllib.request


def free_port():
    """A free port below the system's range for outgoing connections: a port from that range
    can be taken by any client's own end of a connection between the pick and the server's
    start, which then fails as "already in use"."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as h:
        low = int(h.read().split()[0])
    rng = random.Random(os.getpid() ^ int(time.time() * 1000))
    while True:
        port = rng.randrange(20000, max(low, 20001))
        s = socket.socket()
        try:
            s.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
        finally:
            s.close()


def login(port, code):
    """The status of POST /api/login with `code`, or None when nothing answered."""
    req = urllib.request.Request("http://127.0.0.1:%d/api/login" % port, method="POST",
                                 data=json.dumps({"code": code}).encode(),
                                 headers={"Content-Type": "application/json"})
    try:
        return urllib.request.urlopen(req, timeout=10).status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None
