"""What the sharing e2e scripts do as a client of the sharing server."""
import json
import socket
import urllib.error
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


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
