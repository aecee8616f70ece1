#!/usr/bin/python3
"""Signs requests with botocore's signature-version-4 classes at a fixed time.

Usage: botocore_peer.py <cases.json>

Each case: {"mode": "header" | "presign", "method", "host", "path_query",
"headers": [[name, value], ...], "body": text or null, "streamed": bool, "key", "key_id",
"region", "service", "token": text or null, "timestamp": "YYYYmmddTHHMMSSZ",
"expires": seconds}. Prints one JSON object a line: {"authorization", "headers",
"canonical"} for the header form, {"path_query"} for the pre-signed form.
"""

import datetime
import json
import sys
import types

# The Debian package, not a pip-installed copy that may shadow it.
sys.path.insert(0, "/usr/lib/python3/dist-packages")

import botocore.auth as auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.compat import HTTPHeaders, urlsplit  # noqa: E402
from botocore.config import Config  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402


class FixedClock(datetime.datetime):
    fixed = None

    @classmethod
    def utcnow(cls):
        return cls.fixed


auth.datetime = types.SimpleNamespace(datetime=FixedClock)


class RecordingSigner(auth.S3SigV4Auth):
    """Keeps the canonical text the signature was computed over."""

    canonical = None

    def canonical_request(self, request):
        self.canonical = super().canonical_request(request)
        return self.canonical


def request_of(case):
    body = case["body"].encode("utf-8") if case["body"] is not None else b""
    req = AWSRequest(method=case["method"], url="http://" + case["host"] + case["path_query"],
                     data=body)
    req.headers = HTTPHeaders()
    for name, value in case["headers"]:
        req.headers[name] = value
    if case.get("streamed"):
        req.context["client_config"] = Config(s3={"payload_signing_enabled": False})
    return req


def sign(case):
    FixedClock.fixed = datetime.datetime.strptime(case["timestamp"], "%Y%m%dT%H%M%SZ")
    creds = Credentials(case["key_id"], case["key"], case.get("token"))
    req = request_of(case)
    if case["mode"] == "presign":
        signer = auth.S3SigV4QueryAuth(creds, case["service"], case["region"],
                                       expires=case["expires"])
        signer.add_auth(req)
        parts = urlsplit(req.url)
        return {"path_query": parts.path + "?" + parts.query}
    signer = RecordingSigner(creds, case["service"], case["region"])
    signer.add_auth(req)
    return {
        "authorization": req.headers["Authorization"],
        "headers": [[k, v] for k, v in req.headers.items()],
        "canonical": signer.canonical,
    }


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    for case in cases:
        print(json.dumps(sign(case)))


if __name__ == "__main__":
    main()
