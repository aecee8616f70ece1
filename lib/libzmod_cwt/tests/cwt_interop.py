#!/usr/bin/env python3
"""CBOR Web Tokens with Common Access Token claims, made with python3-cbor2 and
python3-cryptography.

    cwt_interop.py make ALG[,ALG...] KID EXP WRAP
        prints five lines per algorithm, in the order given: the public COSE_Key (hex), the token (hex; inside the CWT tag
        61 when WRAP is 1), the token in base64url with its padding and without it, and
        cbor2's encoding of the Sig_structure or MAC_structure that was signed (hex)

    cwt_interop.py decoders SEED
        prints three lines per case: bytes (hex), and an unsigned token holding them as its
        CWT ID in base64url (with or without padding) and in hexadecimal (upper or lower
        case, white space strewn in; the text itself given in hex), as Python's base64 and
        binascii write them; the
        byte counts run through 0 to 40 and then some longer ones
"""
import base64
import hashlib
import hmac
import binascii
import os
import random
import sys

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, padding, rsa, utils


def i2b(v, n=None):
    n = n or (v.bit_length() + 7) // 8
    return v.to_bytes(n, "big")


def signer(alg, kid):
    if alg in (4, 5):
        k = os.urandom(32)
        return {1: 4, 2: kid, 3: alg, -1: k}, \
            lambda tbs: hmac.new(k, tbs, hashlib.sha256).digest()[: 8 if alg == 4 else 32]
    if alg in (-7, -9):
        priv = ec.generate_private_key(ec.SECP256R1())
        nums = priv.public_key().public_numbers()

        def sign(tbs):
            r, s = utils.decode_dss_signature(priv.sign(tbs, ec.ECDSA(hashes.SHA256())))
            return i2b(r, 32) + i2b(s, 32)
        return {1: 2, 2: kid, 3: alg, -1: 1, -2: i2b(nums.x, 32), -3: i2b(nums.y, 32)}, sign
    if alg in (-8, -19, -53):
        priv = (ed448.Ed448PrivateKey if alg == -53 else ed25519.Ed25519PrivateKey).generate()
        pub = priv.public_key().public_bytes(serialization.Encoding.Raw,
                                             serialization.PublicFormat.Raw)
        return {1: 1, 2: kid, 3: alg, -1: 7 if alg == -53 else 6, -2: pub}, priv.sign
    if alg == -37:
        priv = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        nums = priv.public_key().public_numbers()
        pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
        return {1: 3, 2: kid, 3: alg, -1: i2b(nums.n), -2: i2b(nums.e)}, \
            lambda tbs: priv.sign(tbs, pss, hashes.SHA256())
    raise SystemExit("unknown alg %d" % alg)


def make(alg, kid, exp, wrap):
    kid = kid.encode()
    key, sign = signer(alg, kid)
    mac = alg in (4, 5)
    prot = cbor2.dumps({1: alg, 4: kid})
    claims = {1: "issuer", 4: exp, 310: 1,
              311: [cbor2.CBORTag(52, [24, b"\xc0\x00\x02"])],
              312: {3: {1: "/video/"}, 8: {0: ".ts"}},
              313: ["GET", "HEAD"],
              315: {"X-Token": {0: "abc"}}}
    payload = cbor2.dumps(claims)
    tbs = cbor2.dumps(["MAC0" if mac else "Signature1", prot, b"", payload])
    msg = cbor2.CBORTag(17 if mac else 18, [prot, {}, payload, sign(tbs)])
    token = cbor2.dumps(cbor2.CBORTag(61, msg) if wrap else msg)
    b64 = base64.urlsafe_b64encode(token).decode()
    print(cbor2.dumps(key).hex())
    print(token.hex())
    print(b64)
    print(b64.rstrip("="))
    print(tbs.hex())


def decoders(seed):
    rnd = random.Random(seed)
    for n in list(range(41)) + [rnd.randrange(41, 600) for _ in range(20)]:
        raw = bytes(rnd.randrange(256) for _ in range(n))
        token = cbor2.dumps(cbor2.CBORTag(18, [b"", {}, cbor2.dumps({7: raw}), b"s"]))
        b64 = base64.urlsafe_b64encode(token).decode()
        if rnd.random() < 0.5:
            b64 = b64.rstrip("=")
        hexed = binascii.hexlify(token).decode()
        if rnd.random() < 0.5:
            hexed = hexed.upper()
        hexed = "".join(c + rnd.choice(["", "", "", " ", "\t", "\n"]) for c in hexed)
        print(raw.hex())
        print(b64)
        print(hexed.encode().hex())


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "decoders":
        decoders(int(sys.argv[2]))
        sys.exit(0)
    if len(sys.argv) == 6 and sys.argv[1] == "make":
        for alg in sys.argv[2].split(","):
            make(int(alg), sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1")
    else:
        raise SystemExit(__doc__)
