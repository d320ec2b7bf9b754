#!/usr/bin/python3
"""A fake parameter store for tests, standard library only.

It answers the JSON-protocol GetParametersByPath operation, page by page,
after checking the request's Signature Version 4 signature itself: it
rebuilds the canonical request and the string to sign from what arrived and
compares HMAC-SHA256 signatures. A request that fails any check gets HTTP 400
with a JSON error, as the real service answers.

It can also play the instance metadata service (IMDSv2) and a container
credentials endpoint, handing out the one key it knows with a session token.

Usage:
  fake_ssm.py --key AKID:SECRET[:TOKEN] --region REGION
              [--param NAME=VALUE ...] [--page-size N]
              [--container-auth TOKEN]
Prints the port it listens on (127.0.0.1, chosen by the system) as the
first line of standard output, then serves until terminated or until its
standard input ends.
"""
import argparse
import hashlib
import hmac
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TARGET = "AmazonSSM.GetParametersByPath"
CONTENT_TYPE = "application/x-amz-json-1.1"
IMDS_TOKEN = "imds-session-token"
ROLE = "fake-role"


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def hmac_sha256(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def signing_key(secret, date, region, service):
    k = hmac_sha256(("AWS4" + secret).encode(), date)
    k = hmac_sha256(k, region)
    k = hmac_sha256(k, service)
    return hmac_sha256(k, "aws4_request")


def uri_encode(text, keep_slash):
    safe = "-_.~" + ("/" if keep_slash else "")
    return urllib.parse.quote(text, safe=safe)


def canonical_query(query):
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    enc = sorted((uri_encode(k, False), uri_encode(v, False)) for k, v in pairs)
    return "&".join(f"{k}={v}" for k, v in enc)


def parse_authorization(value):
    scheme, _, rest = value.partition(" ")
    if scheme != "AWS4-HMAC-SHA256":
        return None
    fields = {}
    for part in rest.split(","):
        k, _, v = part.strip().partition("=")
        fields[k] = v
    if not {"Credential", "SignedHeaders", "Signature"} <= fields.keys():
        return None
    return fields


class Store:
    def __init__(self, args):
        akid, secret, *token = args.key.split(":", 2)
        self.akid, self.secret = akid, secret
        self.token = token[0] if token else ""
        self.region = args.region
        self.page_size = args.page_size
        self.container_auth = args.container_auth
        self.params = {}
        for p in args.param:
            name, _, value = p.partition("=")
            self.params[name] = value

    def check_signature(self, method, raw_path, headers, body):
        """None when the request is properly signed, else (type, message)."""
        auth = parse_authorization(headers.get("Authorization", ""))
        if auth is None:
            return ("MissingAuthenticationTokenException", "Missing or malformed Authorization")
        cred = auth["Credential"].split("/")
        if len(cred) != 5 or cred[4] != "aws4_request":
            return ("IncompleteSignatureException", "Malformed credential scope")
        akid, date, region, service, _ = cred
        if akid != self.akid:
            return ("UnrecognizedClientException",
                    "The security token included in the request is invalid.")
        amz_date = headers.get("X-Amz-Date", "")
        if not amz_date.startswith(date) or len(amz_date) != 16:
            return ("IncompleteSignatureException", "Date does not match the credential scope")
        if service != "ssm" or region != self.region:
            return ("InvalidSignatureException",
                    f"Credential should be scoped to a valid region and service ssm, not {region}/{service}")
        signed = auth["SignedHeaders"].split(";")
        required = {"host", "x-amz-date", "x-amz-target", "content-type"}
        if self.token:
            required.add("x-amz-security-token")
        if not required <= set(signed) or signed != sorted(signed):
            return ("IncompleteSignatureException", "Required headers are not signed")
        if self.token and headers.get("X-Amz-Security-Token") != self.token:
            return ("UnrecognizedClientException",
                    "The security token included in the request is invalid.")
        canon_headers = ""
        for name in signed:
            values = headers.get_all(name) or []
            if not values:
                return ("IncompleteSignatureException", f"Signed header {name} is missing")
            joined = ",".join(" ".join(v.split()) for v in values)
            canon_headers += f"{name}:{joined}\n"
        path, _, query = raw_path.partition("?")
        canonical = "\n".join([
            method,
            uri_encode(urllib.parse.unquote(path), True) or "/",
            canonical_query(query),
            canon_headers,
            auth["SignedHeaders"],
            sha256_hex(body),
        ])
        scope = f"{date}/{region}/{service}/aws4_request"
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                             sha256_hex(canonical.encode())])
        want = hmac.new(signing_key(self.secret, date, region, service),
                        to_sign.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(want, auth["Signature"]):
            return ("InvalidSignatureException",
                    "The request signature we calculated does not match the signature you provided.")
        return None

    def page(self, req):
        path = req.get("Path", "")
        if not path.startswith("/"):
            return 400, {"__type": "ValidationException", "message": "Path must start with /"}
        if req.get("WithDecryption") is not True:
            return 400, {"__type": "ValidationException", "message": "decryption expected"}
        recursive = req.get("Recursive") is True
        prefix = path if path.endswith("/") else path + "/"
        names = sorted(n for n in self.params
                       if n.startswith(prefix) and (recursive or "/" not in n[len(prefix):]))
        start = 0
        if "NextToken" in req:
            tok = req["NextToken"]
            if not isinstance(tok, str) or not tok.startswith("page-"):
                return 400, {"__type": "ValidationException", "message": "bad token"}
            start = int(tok[5:])
        chunk = names[start:start + self.page_size]
        out = {"Parameters": [
            {"Name": n, "Type": "SecureString", "Value": self.params[n], "Version": 1,
             "ARN": f"arn:aws:ssm:{self.region}:000000000000:parameter{n}"}
            for n in chunk]}
        if start + self.page_size < len(names):
            out["NextToken"] = f"page-{start + self.page_size}"
        return 200, out

    def credentials_document(self):
        return {"Code": "Success", "Type": "AWS-HMAC", "AccessKeyId": self.akid,
                "SecretAccessKey": self.secret, "Token": self.token,
                "Expiration": "2999-01-01T00:00:00Z", "LastUpdated": "2024-01-01T00:00:00Z"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("fake_ssm: " + fmt % args + "\n")

    def reply(self, status, payload, content_type=CONTENT_TYPE):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_POST(self):
        store = self.server.store
        body = self.body()
        bad = store.check_signature("POST", self.path, self.headers, body)
        if bad is not None:
            return self.reply(400, {"__type": bad[0], "message": bad[1]})
        if self.headers.get("X-Amz-Target") != TARGET:
            return self.reply(400, {"__type": "UnknownOperationException"})
        if self.headers.get("Content-Type") != CONTENT_TYPE:
            return self.reply(400, {"__type": "SerializationException"})
        try:
            req = json.loads(body)
        except ValueError:
            return self.reply(400, {"__type": "SerializationException"})
        self.reply(*store.page(req))

    def do_PUT(self):
        self.body()
        if self.path == "/latest/api/token" and \
                self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
            return self.reply(200, IMDS_TOKEN.encode(), "text/plain")
        self.reply(400, b"", "text/plain")

    def do_GET(self):
        store = self.server.store
        creds_path = "/latest/meta-data/iam/security-credentials/"
        if self.path.startswith(creds_path):
            if self.headers.get("X-aws-ec2-metadata-token") != IMDS_TOKEN:
                return self.reply(401, b"", "text/plain")
            if self.path == creds_path:
                return self.reply(200, ROLE.encode(), "text/plain")
            if self.path == creds_path + ROLE:
                return self.reply(200, store.credentials_document(), "application/json")
            return self.reply(404, b"", "text/plain")
        if self.path == "/container-credentials":
            if store.container_auth and self.headers.get("Authorization") != store.container_auth:
                return self.reply(403, b"", "text/plain")
            doc = store.credentials_document()
            del doc["Code"]
            return self.reply(200, doc, "application/json")
        self.reply(404, b"", "text/plain")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--key", required=True)
    ap.add_argument("--region", required=True)
    ap.add_argument("--param", action="append", default=[])
    ap.add_argument("--page-size", type=int, default=10)
    ap.add_argument("--container-auth", default="")
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.store = Store(args)
    # The end of standard input means the test that started us is gone,
    # even if it could not stop us itself.
    def watch_stdin():
        sys.stdin.buffer.read()
        os._exit(0)
    threading.Thread(target=watch_stdin, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
