#!/usr/bin/env python3
"""A viewer logged in by HTTP Digest that keeps its nonce, as browsers do.

Every request after the login sends the credentials of the last challenge again with the next
nonce count. A 401 that says stale=true is answered at once with the same password (browsers do
that silently); a 401 without it, after credentials were sent, is where a browser would ask for
the password again, so the viewer stops there.

Usage: digest_viewer.py HOST PORT USER PASSWORD
Reads one path a line from standard input and prints one JSON line for each:
  first_status  the status the kept credentials got (the login's first request sends none)
  first_stale   whether that answer's challenge said stale=true
  status        the status at the end, after the silent retries
  prompted      whether a browser would have asked for the password
"""
import hashlib
import http.client
import json
import os
import re
import sys


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_challenge(header):
    if not header or not header.startswith("Digest "):
        return None
    fields = {}
    for key, quoted, plain in re.findall(r'(\w+)=(?:"([^"]*)"|([^\s,]*))', header[7:]):
        fields[key.lower()] = quoted or plain
    return fields


class Viewer:
    def __init__(self, host, port, user, password):
        self.host, self.port, self.user, self.password = host, port, user, password
        self.challenge = None
        self.nc = 0

    def authorization(self, path):
        c = self.challenge
        self.nc += 1
        nc = "%08x" % self.nc
        cnonce = os.urandom(8).hex()
        ha1 = md5("%s:%s:%s" % (self.user, c["realm"], self.password))
        ha2 = md5("GET:%s" % path)
        response = md5(":".join([ha1, c["nonce"], nc, cnonce, "auth", ha2]))
        header = ('Digest username="%s", realm="%s", nonce="%s", uri="%s", algorithm=MD5, '
                  'response="%s", qop=auth, nc=%s, cnonce="%s"' %
                  (self.user, c["realm"], c["nonce"], path, response, nc, cnonce))
        if "opaque" in c:
            header += ', opaque="%s"' % c["opaque"]
        return header

    def get(self, path):
        headers = {}
        if self.challenge is not None:
            headers["Authorization"] = self.authorization(path)
        connection = http.client.HTTPConnection(self.host, self.port, timeout=20)
        connection.request("GET", path, headers=headers)
        response = connection.getresponse()
        response.read()
        connection.close()
        return response.status, parse_challenge(response.getheader("WWW-Authenticate"))

    def visit(self, path):
        sent = self.challenge is not None
        status, challenge = self.get(path)
        result = {"path": path, "first_status": status,
                  "first_stale": bool(challenge) and challenge.get("stale", "").lower() == "true",
                  "prompted": False}
        for _ in range(3):
            if status != 401 or challenge is None:
                break
            if sent and challenge.get("stale", "").lower() != "true":
                result["prompted"] = True
                break
            self.challenge, self.nc = challenge, 0
            status, challenge = self.get(path)
            sent = True
        result["status"] = status
        return result


def main():
    host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    viewer = Viewer(host, port, user, password)
    for line in sys.stdin:
        path = line.strip()
        if path:
            print(json.dumps(viewer.visit(path)), flush=True)


if __name__ == "__main__":
    main()
