"""The module among the rest of Python: it imports before or after the
standard library's OpenSSL users, the data stack and boto3, and each side
then keeps its own cryptography working. Import order only shows in a fresh
interpreter, so every order runs in a child process of its own."""
import concurrent.futures
import datetime
import hashlib
import os
import re
import socket
import ssl
import subprocess
import sys
import threading

import pytest

import zorbel
from cloud_servers import gcs_backend, s3_backend

CHILD_TIMEOUT = 120

# What a program does right after importing each neighbour: enough to reach
# its OpenSSL or its native libraries.
NEIGHBOURS = {
    "hashlib": "import hashlib; hashlib.sha256(b'x').digest(); hashlib.md5(b'x').digest()",
    "ssl": "import ssl; ssl.create_default_context()",
    "secrets": "import secrets; secrets.token_hex(8)",
    "urllib.request": "import urllib.request",
    "pandas": "import pandas; pandas.DataFrame({'a': [1, 2]}).sum()",
    "polars": "import polars; polars.DataFrame({'a': [1, 2]}).sum()",
    "pyarrow": "import pyarrow, pyarrow.parquet; pyarrow.table({'a': [1, 2]})",
    "numpy": "import numpy; numpy.arange(3).sum()",
    "boto3": "import boto3; boto3.session.Session()",
}

# After the imports: a hash and a TLS context on Python's side; on the
# module's side a signed S3 request, a Cloud Storage token signature and a
# TLS handshake through libcurl, which refuses the untrusted certificate.
CHECKS = r"""
import hashlib, ssl, sys, zorbel
assert hashlib.sha256(b"zorbel").hexdigest() == sys.argv[1]
ssl.create_default_context()
for uri in sys.argv[2:4]:
    client = zorbel.Client(uri)
    client.upsert_node("Person", "00000000-0000-0000-0000-000000000001", {"name": "Ada"})
    client.commit()
    assert client.lookup_node("Person", "00000000-0000-0000-0000-000000000001")["properties"] == {"name": "Ada"}
try:
    zorbel.Client(sys.argv[4])
except (OSError, RuntimeError, ValueError) as e:
    assert "certificate" in str(e).lower() or "ssl" in str(e).lower(), e
    print("tls:", e)
else:
    raise AssertionError("an untrusted certificate was accepted")
print("ok")
"""


def self_signed(tmp_path):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    cert_file, key_file = tmp_path / "cert.pem", tmp_path / "key.pem"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_file, key_file


@pytest.fixture(scope="module")
def tls_port(tmp_path_factory):
    """A loopback TLS server with a certificate nobody trusts."""
    cert_file, key_file = self_signed(tmp_path_factory.mktemp("tls"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            conn.settimeout(10)
            try:
                with context.wrap_socket(conn, server_side=True):
                    pass
            except (OSError, ssl.SSLError):
                pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield listener.getsockname()[1]
    listener.shutdown(socket.SHUT_RDWR)  # wakes the waiting accept
    listener.close()
    thread.join(timeout=10)


@pytest.fixture(scope="module")
def stores(tmp_path_factory, tls_port):
    """The child's arguments after the hash, for a namespace named {ns}: an
    S3 and a Cloud Storage namespace, then an S3 endpoint behind the
    untrusted certificate."""
    with s3_backend() as s3, gcs_backend(tmp_path_factory.mktemp("gcs")) as gcs:
        untrusted = f"s3://zorbel/tests?ns=tls&endpoint=https://127.0.0.1:{tls_port}"
        yield [s3.uri_template, gcs.uri_template, untrusted], {**s3.env, **gcs.env}


def test_version():
    assert zorbel.__version__ == "0.9.0"


ORDERS = [(first, other) for other in NEIGHBOURS for first in (True, False)]
PARALLEL = 6


def test_every_import_order_works_and_keeps_its_cryptography(stores, monkeypatch):
    uris, env = stores
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    digest = hashlib.sha256(b"zorbel").hexdigest()

    def run(order):
        zorbel_first, neighbour = order
        imports = ["import zorbel", NEIGHBOURS[neighbour]]
        if not zorbel_first:
            imports.reverse()
        # A namespace per order: two writers of one would fence each other.
        ns = f"{'z' if zorbel_first else 'n'}{neighbour.replace('.', '')}"
        done = subprocess.run([sys.executable, "-c", "\n".join(imports) + CHECKS, digest,
                               *(uri.format(ns=ns) for uri in uris)],
                              capture_output=True, text=True, timeout=CHILD_TIMEOUT)
        if done.returncode != 0 or not done.stdout.strip().endswith("ok"):
            return f"exit {done.returncode}\n{done.stdout[-500:]}{done.stderr[-2000:]}"
        return None

    # Each order in a fresh interpreter of its own, a few at once: the TLS
    # refusal takes libcurl's retries.
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        outcomes = dict(zip(ORDERS, pool.map(run, ORDERS)))
    failed = {(f"zorbel, {n}" if z else f"{n}, zorbel"): why for (z, n), why in outcomes.items() if why}
    assert not failed, "\n\n".join(f"import {order}: {why}" for order, why in failed.items())


# One line of the dynamic linker's binding log: the object whose reference
# is bound, the object that defines the symbol, the symbol.
BINDING = re.compile(r"binding file (\S+) \[\d+\] to (\S+) \[\d+\]: \w+ symbol `([^']+)'")
OPENSSL_NAME = re.compile(r"(EVP|OPENSSL|OSSL|ossl|CRYPTO|ERR|BIO|X509|RSA|HMAC|PEM|BN|ASN1|RAND|SSL)_")
SYSTEM_OPENSSL = re.compile(r"/lib(crypto|ssl|curl)\.so")


@pytest.mark.parametrize("first", ["import zorbel, ssl", "import ssl, zorbel",
                                   "import pyarrow.parquet, zorbel, ssl"])
def test_the_two_openssl_copies_bind_apart(first, tmp_path):
    """The system's libcrypto, libssl, libcurl and the module bind OpenSSL's
    names to the system's copy; the wheel's libparquet to its own."""
    program = first + "\nssl.create_default_context()\nimport hashlib; hashlib.sha256(b'x')\n"
    log = tmp_path / "bindings"
    env = dict(os.environ, LD_DEBUG="bindings", LD_DEBUG_OUTPUT=str(log), LD_BIND_NOW="1")
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT)
    assert done.returncode == 0, done.stderr[-3000:]
    crossed, own = [], 0
    for path in tmp_path.glob("bindings.*"):
        for match in BINDING.finditer(path.read_text(errors="replace")):
            user, owner, symbol = match.groups()
            if not OPENSSL_NAME.match(symbol):
                continue
            user_is_ours = bool(SYSTEM_OPENSSL.search(user)) or "/zorbel/_lib" in user
            if "libparquet" in user:
                own += "libparquet" in owner
                if "libparquet" not in owner:
                    crossed.append(match.group(0))
            elif user_is_ours and "libparquet" in owner:
                crossed.append(match.group(0))
    assert own > 0
    assert not crossed, f"{len(crossed)} bindings across the copies: {crossed[:5]}"
