#!/usr/bin/python3
"""Builds sealed token files from the documented byte layout alone, with Debian's
python3-cryptography, so that the C++ reader is checked against bytes our own writer never made.

Layout: b"ZQVM", version byte 1, 32-byte salt, 12-byte nonce, ciphertext, 16-byte GCM tag;
key = PBKDF2-HMAC-SHA512(password UTF-8, salt, rounds, 32 bytes); no additional data.

Salts and nonces are fixed (derived from each vector's name) so the output is reproducible:
    /usr/bin/python3 make_sealed_vectors.py > sealed_vectors.txt
Each output line: name rounds password-hex plaintext-hex file-hex ("-" for empty hex).
"""
import hashlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

VECTORS = [
    # name, rounds, password, plaintext bytes
    ("token", 600_000, "correct horse battery staple",
     "ops_eyJzaWduSW5BZGRyZXNzIjoibXkuMXBhc3N3b3JkLmNvbSJ9/ü€𝄞".encode("utf-8")),
    ("empty_token", 16, "p", b""),
    ("non_ascii_password", 16, "pässwörd ✓", b"token-with-nul\x00inside"),
    ("not_utf8_truncated", 16, "p", b"ab\xc3"),
    ("not_utf8_surrogate", 16, "p", b"\xed\xa0\x80"),
    ("not_utf8_overlong", 16, "p", b"\xc0\xaf"),
]


def derive(name: str, label: str, length: int) -> bytes:
    return hashlib.sha256(f"{label}:{name}".encode()).digest()[:length]


def seal(name: str, rounds: int, password: str, plaintext: bytes) -> bytes:
    salt = derive(name, "salt", 32)
    nonce = derive(name, "nonce", 12)
    kdf = PBKDF2HMAC(algorithm=hashes.SHA512(), length=32, salt=salt, iterations=rounds)
    key = kdf.derive(password.encode("utf-8"))
    ciphertext_and_tag = AESGCM(key).encrypt(nonce, plaintext, None)
    return b"ZQVM" + bytes([1]) + salt + nonce + ciphertext_and_tag


def hexed(data: bytes) -> str:
    return data.hex() if data else "-"


for name, rounds, password, plaintext in VECTORS:
    sealed = seal(name, rounds, password, plaintext)
    assert len(sealed) == 65 + len(plaintext)
    print(name, rounds, hexed(password.encode("utf-8")), hexed(plaintext), hexed(sealed))
