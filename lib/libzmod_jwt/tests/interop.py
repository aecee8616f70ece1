#!/usr/bin/env python3
"""Independent JWT tools for the jwt module's interoperability tests.

    interop.py pyjwt-verify ALG KEYFILE TOKEN        prints the payload, exit 1 if invalid
    interop.py pyjwt-sign ALG KEYFILE PAYLOAD [KID]  prints a token
    interop.py jwcrypto-verify ALG JWKSFILE TOKEN    prints the payload, exit 1 if invalid
    interop.py jwks KID:PEMFILE...                   prints a JWK set of the public keys
    interop.py jwcrypto-sign ALG KID PEMFILE PAYLOAD prints a compact JWS with that kid
    interop.py rs2der HEXRS                          prints the DER form of r||s in hex
    interop.py der2rs BYTES HEXDER                   prints r||s of BYTES each, in hex
"""
import json
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric import utils
from jwcrypto import jwk, jws


def read(path, binary=False):
    with open(path, "rb" if binary else "r") as f:
        return f.read()


def key_for(alg, path):
    data = read(path, binary=True)
    return data.decode() if alg.startswith("HS") else data


def main(argv):
    cmd = argv[1]
    if cmd == "pyjwt-verify":
        alg, path, token = argv[2:5]
        try:
            payload = jwt.decode(token, key_for(alg, path), algorithms=[alg],
                                 options={"verify_exp": False, "verify_nbf": False,
                                          "verify_iat": False, "verify_aud": False})
        except jwt.InvalidTokenError as e:
            print(e)
            return 1
        print(json.dumps(payload, sort_keys=True))
        return 0
    if cmd == "pyjwt-sign":
        alg, path, payload = argv[2:5]
        headers = {"kid": argv[5]} if len(argv) > 5 else None
        print(jwt.encode(json.loads(payload), key_for(alg, path), algorithm=alg, headers=headers))
        return 0
    if cmd == "jwks":
        keys = []
        for spec in argv[2:]:
            kid, path = spec.split(":", 1)
            k = jwk.JWK.from_pem(read(path, binary=True))
            d = json.loads(k.export_public())
            d["kid"] = kid
            keys.append(d)
        print(json.dumps({"keys": keys}))
        return 0
    if cmd == "jwcrypto-verify":
        alg, path, token = argv[2:5]
        keyset = jwk.JWKSet.from_json(read(path))
        obj = jws.JWS()
        obj.deserialize(token)
        kid = obj.jose_header.get("kid")
        for k in keyset["keys"]:
            if kid is not None and k.get("kid") != kid:
                continue
            try:
                obj.verify(k, alg=alg)
                print(obj.payload.decode())
                return 0
            except jws.InvalidJWSSignature:
                continue
        print("invalid")
        return 1
    if cmd == "jwcrypto-sign":
        alg, kid, path, payload = argv[2:6]
        k = jwk.JWK.from_pem(read(path, binary=True))
        obj = jws.JWS(payload.encode())
        obj.add_signature(k, alg=alg, protected=json.dumps({"alg": alg, "kid": kid}))
        print(obj.serialize(compact=True))
        return 0
    if cmd == "rs2der":
        rs = bytes.fromhex(argv[2])
        n = len(rs) // 2
        r, s = int.from_bytes(rs[:n], "big"), int.from_bytes(rs[n:], "big")
        print(utils.encode_dss_signature(r, s).hex())
        return 0
    if cmd == "der2rs":
        n = int(argv[2])
        r, s = utils.decode_dss_signature(bytes.fromhex(argv[3]))
        print((r.to_bytes(n, "big") + s.to_bytes(n, "big")).hex())
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
