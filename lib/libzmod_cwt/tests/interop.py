#!/usr/bin/env python3
"""COSE keys and messages made with python3-cbor2 and python3-cryptography.

    interop.py make ALG KID
        prints three lines of hex: the public COSE_Key (with kty, kid and alg), a
        COSE_Sign1 or COSE_Mac0 over a claims payload with alg and kid protected, and
        cbor2's encoding of the Sig_structure or MAC_structure that was signed
"""
import hmac
import hashlib
import os
import sys

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, padding, rsa, utils


def i2b(v, n=None):
    n = n or (v.bit_length() + 7) // 8
    return v.to_bytes(n, "big")


def raw(pub):
    return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def make(alg, kid):
    kid = kid.encode()
    if alg in (4, 5):
        k = os.urandom(32)
        key = {1: 4, 2: kid, 3: alg, -1: k}
        sign = lambda tbs: hmac.new(k, tbs, hashlib.sha256).digest()[: 8 if alg == 4 else 32]
    elif alg in (-7, -9):
        priv = ec.generate_private_key(ec.SECP256R1())
        nums = priv.public_key().public_numbers()
        key = {1: 2, 2: kid, 3: alg, -1: 1, -2: i2b(nums.x, 32), -3: i2b(nums.y, 32)}

        def sign(tbs):
            r, s = utils.decode_dss_signature(priv.sign(tbs, ec.ECDSA(hashes.SHA256())))
            return i2b(r, 32) + i2b(s, 32)
    elif alg in (-8, -19, -53):
        ed = ed448 if alg == -53 else ed25519
        priv = (ed.Ed448PrivateKey if alg == -53 else ed.Ed25519PrivateKey).generate()
        key = {1: 1, 2: kid, 3: alg, -1: 7 if alg == -53 else 6, -2: raw(priv.public_key())}
        sign = priv.sign
    elif alg == -37:
        priv = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        nums = priv.public_key().public_numbers()
        key = {1: 3, 2: kid, 3: alg, -1: i2b(nums.n), -2: i2b(nums.e)}
        pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
        sign = lambda tbs: priv.sign(tbs, pss, hashes.SHA256())
    else:
        raise SystemExit("unknown alg %d" % alg)
    mac = alg in (4, 5)
    prot = cbor2.dumps({1: alg, 4: kid})
    payload = cbor2.dumps({1: "coap://as.example.com", 2: "erikw", 3: "coap://light.example.com",
                           4: 1444064944, 5: 1443944944, 6: 1443944944, 7: b"\x0b\x71"})
    tbs = cbor2.dumps(["MAC0" if mac else "Signature1", prot, b"", payload])
    msg = cbor2.dumps(cbor2.CBORTag(17 if mac else 18, [prot, {}, payload, sign(tbs)]))
    print(cbor2.dumps(key).hex())
    print(msg.hex())
    print(tbs.hex())


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(int(sys.argv[2]), sys.argv[3])
    else:
        raise SystemExit(__doc__)
