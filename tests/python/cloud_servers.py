"""Loopback servers for the cloud object-store tests: moto's S3 server and the
small Cloud Storage and Azure Blob servers beside this file. Each runs in a
child process of its own and is stopped when its context ends."""
import base64
import contextlib
import json
import os
import subprocess
import sys
import urllib.request
from pathlib import Path

HERE = Path(__file__).parent
START_TIMEOUT = 60

# moto's S3 app, served one request at a time so that its check-then-write
# conditional puts are atomic as the service's are.
MOTO = r"""
import logging, os, sys, threading
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
logging.getLogger("werkzeug").setLevel(logging.ERROR)
from werkzeug.serving import make_server
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
server = make_server("127.0.0.1", 0, DomainDispatcherApplication(create_backend_app), threaded=False)
print(server.server_port, flush=True)
server.serve_forever()
"""


@contextlib.contextmanager
def child_server(args, env=None):
    # The servers exit when their standard input ends, so none outlives
    # the tests that started it.
    proc = subprocess.Popen([sys.executable, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, **(env or {})))
    try:
        line = proc.stdout.readline()
        if not line.strip():
            raise RuntimeError(f"test server {args[:2]} did not start")
        yield int(line)
    finally:
        proc.stdin.close()
        proc.kill()
        proc.wait(timeout=START_TIMEOUT)


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.load(r)


def post(url):
    req = urllib.request.Request(url, data=b"", method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        r.read()


class Backend:
    """A started server: `uri(ns)` names a namespace on it, `env` holds the
    credentials the process needs, `secrets` the texts that must never be
    shown."""

    def __init__(self, name, endpoint, uri_template, env, secrets):
        self.name = name
        self.endpoint = endpoint
        self.uri_template = uri_template
        self.env = env
        self.secrets = secrets

    def uri(self, ns):
        return self.uri_template.format(ns=ns)

    def stats(self):
        return get_json(self.endpoint + "/_stats")

    def fail_next(self, count, after=False, reads=False):
        post(f"{self.endpoint}/_fail?count={count}&after={1 if after else 0}&reads={1 if reads else 0}")


@contextlib.contextmanager
def s3_backend():
    secret = "s3-secret-Zq81nP"
    token = "s3-session-Hx72"
    env = {"AWS_ACCESS_KEY_ID": "AKIDZORBELTEST", "AWS_SECRET_ACCESS_KEY": secret,
           "AWS_SESSION_TOKEN": token, "AWS_REGION": "us-east-1",
           "AWS_SHARED_CREDENTIALS_FILE": os.devnull, "AWS_CONFIG_FILE": os.devnull}
    with child_server(["-c", MOTO], env) as port:
        endpoint = f"http://127.0.0.1:{port}"
        import boto3

        s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id="AKIDZORBELTEST", aws_secret_access_key=secret)
        s3.create_bucket(Bucket="zorbel")
        backend = Backend("s3", endpoint,
                          f"s3://zorbel/tests?ns={{ns}}&endpoint={endpoint}&allow_http=true", env, [secret, token])
        backend.client = s3
        yield backend


def make_service_account(tmp_dir, token_uri):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    account = {"type": "service_account", "project_id": "zorbel-test", "private_key_id": "k1",
               "private_key": private, "client_email": "tester@zorbel-test.iam.gserviceaccount.com",
               "token_uri": token_uri}
    return account, public


@contextlib.contextmanager
def gcs_backend(tmp_dir):
    tmp_dir = Path(tmp_dir)
    # The key pair exists before the server, which learns its token URI only
    # once it has a port: the account file is written after the start.
    account, public = make_service_account(tmp_dir, "")
    (tmp_dir / "public.pem").write_text(public)
    with child_server([str(HERE / "gcs_test_server.py"), str(tmp_dir / "public.pem"), "zorbel"]) as port:
        endpoint = f"http://127.0.0.1:{port}"
        account["token_uri"] = endpoint + "/token"
        sa_file = tmp_dir / "service-account.json"
        sa_file.write_text(json.dumps(account))
        env = {"STORAGE_EMULATOR_HOST": endpoint}
        secret_line = account["private_key"].splitlines()[5]
        yield Backend("gs", endpoint, f"gs://zorbel/tests?ns={{ns}}&service_account={sa_file}", env,
                      [secret_line])


# The local storage emulator's published development key: the default key
# of emulator mode, which the server below checks signatures with.
EMULATOR_KEY = ("Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==")
SAS = "sv=2021-12-02&ss=b&srt=sco&sp=rwdlac&se=2099-01-01T00:00:00Z&sig=c2FzLXNpZ25hdHVyZS1zZWNyZXQ%3D"


@contextlib.contextmanager
def azure_backend(key=EMULATOR_KEY):
    account = "devstoreaccount1"
    with child_server([str(HERE / "azure_test_server.py"), account, key, SAS, "zorbel"]) as port:
        endpoint = f"http://127.0.0.1:{port}"
        env = {"AZURE_STORAGE_ACCOUNT_KEY": "", "AZURE_STORAGE_KEY": "", "AZURE_STORAGE_SAS_TOKEN": ""}
        yield Backend("az", endpoint,
                      f"az://{account}/zorbel/tests?ns={{ns}}&use_emulator=true&endpoint={endpoint}", env,
                      [key, base64.b64decode(key).hex()])
