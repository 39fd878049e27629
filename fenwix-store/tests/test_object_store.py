"""Object-store client and backend against outside programs.

- S3: the moto server on 127.0.0.1 (after a negative control that it enforces
  conditional writes), boto3 as an independent reader, botocore's SigV4 signer.
- Azure: the azure-storage-blob SDK's SharedKey policy as the reference signer.
- Azure: a Blob server below that recomputes every request's SharedKey
  signature with the SDK's policy; the lease suite runs on it.
- GCS: gcp-storage-emulator ignores generation preconditions, so a small
  JSON-API server below checks the request shape of every call against the
  documented form and enforces ifGenerationMatch; the lease suite runs on it.
- Every subprocess gets a proxy that only counts connections, with NO_PROXY
  for loopback: a request to any address the test did not configure would
  reach it, and each test checks that none did.
"""

import base64
import contextlib
import datetime
import hashlib
import json
import os
import socket
import subprocess
import threading
import time
import urllib.parse
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bin" / "fenwix_object_tool"
SUITE = BUILD / "bin" / "fenwix_store_object_backend_test"
VENV_BIN = Path(__file__).resolve().parents[2] / ".venv" / "bin"
BUCKET = "bkt1"

pytestmark = pytest.mark.skipif(not TOOL.exists() or not SUITE.exists(),
                                reason="object-store tools not built")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CountingProxy:
    """Accepts connections and counts them; answers nothing useful."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.count += 1
            conn.close()


@pytest.fixture(scope="session")
def proxy():
    return CountingProxy()


@pytest.fixture(autouse=True)
def no_stray_traffic(proxy):
    before = proxy.count
    yield
    assert proxy.count == before, "a request left for an address the test did not configure"


@pytest.fixture()
def base_env(proxy, tmp_path):
    url = f"http://127.0.0.1:{proxy.port}"
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(tmp_path),  # no ~/.aws of the machine
        "http_proxy": url, "https_proxy": url, "HTTPS_PROXY": url, "ALL_PROXY": url,
        "all_proxy": url, "NO_PROXY": "127.0.0.1,localhost", "no_proxy": "127.0.0.1,localhost",
    }
    return env


def run_suite(env, kind):
    """Runs the C++ lease and data suite against the `kind` server named in env."""
    p = subprocess.run([str(SUITE), f"--gtest_filter=*/{kind}"], env=env, capture_output=True,
                       text=True, timeout=300)
    assert p.returncode == 0, p.stdout[-4000:]
    assert "[  PASSED  ] 4 tests" in p.stdout and "SKIPPED" not in p.stdout, p.stdout[-2000:]


@contextlib.contextmanager
def serving(handler, **state):
    """A threaded HTTP server on 127.0.0.1 with `state` set on it, stopped on exit."""
    class Server(ThreadingHTTPServer):
        request_queue_size = 128  # many clients connect at once; none waits on a dropped SYN
    srv = Server(("127.0.0.1", 0), handler)
    for name, value in state.items():
        setattr(srv, name, value)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        yield srv
    finally:
        srv.shutdown()
        srv.server_close()


def tool(env, *args, stdin=None):
    p = subprocess.run([str(TOOL), *args], env=env, input=stdin, capture_output=True, text=True,
                       timeout=60)
    return p.stdout.strip()


@pytest.fixture(scope="session")
def moto(moto_server):
    endpoint, s3 = moto_server
    s3.create_bucket(Bucket=BUCKET)
    return endpoint, s3


@pytest.fixture()
def s3_env(base_env, moto):
    env = dict(base_env)
    env.update({"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing",
                "AWS_ENDPOINT_URL": moto[0], "AWS_REGION": "us-east-1"})
    return env


# --- S3 on moto ---------------------------------------------------------------


def check_create_only_put(env, loc, read):
    """Negative control first (a plain put replaces the object), then the
    store's create-only put leaves the object as it is."""
    assert tool(env, "put", loc, "cc/plain", "a") == "ok"
    assert tool(env, "put", loc, "cc/plain", "b") == "ok"
    assert read("cc/plain") == b"b"
    assert tool(env, "put-create", loc, "cc/plain", "c") == "exists"
    assert read("cc/plain") == b"b"
    assert tool(env, "put-create", loc, "cc/new", "d") == "ok"
    assert tool(env, "put-create", loc, "cc/new", "e") == "exists"
    assert read("cc/new") == b"d"


def test_moto_refuses_our_create_only_write_over_an_existing_object(moto, s3_env):
    _, s3 = moto
    check_create_only_put(s3_env, f"s3://{BUCKET}/control", lambda k: s3.get_object(
        Bucket=BUCKET, Key=f"control/{k}")["Body"].read())


def test_local_disk_refuses_the_create_only_put(base_env, tmp_path):
    check_create_only_put(base_env, f"file://{tmp_path}/wh", lambda k: (tmp_path / "wh" / k).read_bytes())


def test_lease_and_data_suite_on_moto(moto, base_env):
    env = dict(base_env, FENWIX_TEST_S3_ENDPOINT=moto[0], FENWIX_TEST_S3_BUCKET=BUCKET)
    run_suite(env, "s3")


def test_two_processes_race_for_one_absent_key(s3_env):
    for round_ in range(4):
        start = int(time.time() * 1000) + 400
        procs = [subprocess.Popen([str(TOOL), "lease", f"s3://{BUCKET}/race", f"lk-{round_}",
                                   str(start)], env=s3_env, stdout=subprocess.PIPE, text=True)
                 for _ in range(2)]
        outs = sorted(p.communicate(timeout=60)[0].strip() for p in procs)
        assert outs == ["none", "token=1"], outs


def test_store_from_url_against_boto3(moto, s3_env):
    _, s3 = moto
    loc = f"s3://{BUCKET}/warehouse/db"
    env = dict(s3_env, AWS_DEFAULT_REGION="us-east-1", AWS_REGION="eu-west-3")
    assert tool(env, "put", loc, "t/metadata/v1.json", "{\"v\":1}") == "ok"
    assert s3.get_object(Bucket=BUCKET, Key="warehouse/db/t/metadata/v1.json")["Body"].read() \
        == b"{\"v\":1}"
    s3.put_object(Bucket=BUCKET, Key="warehouse/db/t/data/a b+c/ü.parquet", Body=b"x" * 10)
    s3.put_object(Bucket=BUCKET, Key="warehouse/db/t/data/x&y<'z'>.parquet", Body=b"q")
    s3.put_object(Bucket=BUCKET, Key="warehouse/db/t2/other", Body=b"o")
    assert tool(env, "list", loc, "t").splitlines() == \
        ["t/data/a b+c/ü.parquet", "t/data/x&y<'z'>.parquet", "t/metadata/v1.json"]
    assert tool(env, "get", loc, "t/data/x&y<'z'>.parquet") == "q"
    assert tool(env, "size", loc, "t/data/a b+c/ü.parquet") == "10"
    assert tool(env, "get", loc, "t/data/a b+c/ü.parquet") == "x" * 10
    assert tool(env, "exists", loc, "t/nothing") == "false"
    assert tool(env, "get", loc, "t/nothing").startswith(
        f"error: store error: s3 GET {BUCKET}/warehouse/db/t/nothing: HTTP 404 NoSuchKey")
    assert tool(env, "delete", loc, "t/metadata/v1.json") == "ok"
    assert tool(env, "exists", loc, "t/metadata/v1.json") == "false"
    # A second bucket's URL is refused, not served from this bucket.
    assert tool(env, "get", loc, "s3://other/warehouse/db/t2/other").startswith(
        "error: invalid argument")


def test_listing_follows_continuation_tokens(moto, s3_env):
    _, s3 = moto
    # ListObjectsV2 pages hold at most 1000 keys.
    keys = [f"many/k{i:05d}" for i in range(1003)]
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda k: s3.put_object(Bucket=BUCKET, Key=k, Body=b""), keys))
    assert tool(s3_env, "list", f"s3://{BUCKET}", "many").splitlines() == keys


# --- signatures ---------------------------------------------------------------

SIGV4_CASES = [
    ("GET", "/bkt1/data/f.parquet", [], [("range", "bytes=0-99")], b"", ""),
    ("PUT", "/bkt1/locks/a%20b/%C3%BC~x", [], [("content-type", "application/octet-stream"),
                                              ("if-none-match", "*")], b"owner=x\n", ""),
    ("GET", "/bkt1", [("list-type", "2"), ("prefix", "a b/ü+&="),
                      ("continuation-token", "1/x==")], [], b"", ""),
    ("PUT", "/bkt1/k", [], [("if-match", "\"abc\"")], b"body", "SESSION/TOKEN+="),
]


@pytest.mark.parametrize("method,uri,query,headers,body,token", SIGV4_CASES)
def test_sigv4_matches_botocore(base_env, method, uri, query, headers, body, token):
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    date = "20261226T061500Z"
    payload = hashlib.sha256(body).hexdigest()
    all_headers = [("host", "127.0.0.1:9000"), ("x-amz-date", date),
                   ("x-amz-content-sha256", payload)] + headers
    if token:
        all_headers.append(("x-amz-security-token", token))
    qs = urllib.parse.urlencode(query, quote_via=urllib.parse.quote, safe="~")
    url = f"http://127.0.0.1:9000{uri}" + (f"?{qs}" if qs else "")
    req = AWSRequest(method=method, url=url, data=body, headers=dict(all_headers))
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token or None)
    auth = S3SigV4Auth(creds, "s3", "eu-west-3")
    req.context["timestamp"] = date
    canonical = auth.canonical_request(req)
    string_to_sign = auth.string_to_sign(req, canonical)
    signature = auth.signature(string_to_sign, req)
    expected = (f"AWS4-HMAC-SHA256 Credential={auth.scope(req)}, "
                f"SignedHeaders={auth.signed_headers(auth.headers_to_sign(req))}, "
                f"Signature={signature}")
    desc = [f"method {method}", f"uri {uri}", f"payload {payload}", "region eu-west-3",
            f"date {date}", "access AKIDEXAMPLE",
            "secret wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"]
    desc += [f"query {k}={v}" for k, v in query]
    desc += [f"header {k}: {v}" for k, v in all_headers]
    assert tool(base_env, "sign-s3", stdin="\n".join(desc) + "\n") == expected


AZURE_CASES = [
    ("GET", "/cont/data/f.parquet", [], [("x-ms-range", "bytes=5-9")]),
    ("PUT", "/cont/locks/a%20b", [], [("content-type", "application/octet-stream"),
                                      ("content-length", "8"), ("x-ms-blob-type", "BlockBlob"),
                                      ("if-none-match", "*")]),
    ("PUT", "/cont/k", [], [("content-length", "0"), ("if-match", "\"0x8D\""),
                            ("x-ms-blob-type", "BlockBlob")]),
    ("GET", "/cont", [("restype", "container"), ("comp", "list"), ("prefix", "a b/"),
                      ("marker", "2!x")], []),
]


@pytest.mark.parametrize("method,path,query,headers", AZURE_CASES)
def test_azure_shared_key_matches_sdk(base_env, method, path, query, headers):
    from azure.core.pipeline import PipelineContext, PipelineRequest
    from azure.core.pipeline.transport import HttpRequest
    from azure.storage.blob._shared.authentication import SharedKeyCredentialPolicy
    key = base64.b64encode(b"sixteen byte key" * 4).decode()
    all_headers = [("x-ms-date", "Sat, 26 Dec 2026 06:15:00 GMT"),
                   ("x-ms-version", "2021-08-06")] + headers
    qs = urllib.parse.urlencode(query, quote_via=urllib.parse.quote)
    url = f"https://acct.blob.core.windows.net{path}" + (f"?{qs}" if qs else "")
    http_request = HttpRequest(method, url, headers=dict(all_headers))
    policy = SharedKeyCredentialPolicy("acct", key)
    request = PipelineRequest(http_request, PipelineContext(None))
    policy.on_request(request)
    expected = http_request.headers["Authorization"]
    desc = [f"method {method}", f"uri {path}", "account acct", f"key {key}"]
    desc += [f"query {k}={v}" for k, v in query]
    desc += [f"header {k}: {v}" for k, v in all_headers]
    assert tool(base_env, "sign-azure", stdin="\n".join(desc) + "\n") == expected


def test_rs256_jwt_verifies_with_cryptography(base_env, tmp_path):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding, rsa
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = tmp_path / "k.pem"
    pem.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    header, claims = '{"alg":"RS256","typ":"JWT"}', '{"iss":"a@b","exp":1}'
    token = tool(base_env, "jwt", str(pem), header, claims)
    h, c, s = token.split(".")

    def unb64(x):
        return base64.urlsafe_b64decode(x + "=" * (-len(x) % 4))
    assert unb64(h).decode() == header and unb64(c).decode() == claims
    key.public_key().verify(unb64(s), f"{h}.{c}".encode(), padding.PKCS1v15(), hashes.SHA256())


# --- GCS JSON API -------------------------------------------------------------

class GcsHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server_version = "fake-gcs"

    def log_message(self, *args):
        pass

    def shape(self, ok, what):
        if not ok:
            self.server.shape_errors.append(f"{self.command} {self.path}: {what}")
        return ok

    def reply(self, status, body=b"", ctype="application/json", extra=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, reason):
        self.reply(status, {"error": {"code": status, "message": reason,
                                      "errors": [{"reason": reason}]}})

    def meta(self, name):
        data, gen, updated = self.server.objects[name]
        return {"kind": "storage#object", "name": name, "bucket": BUCKET, "size": str(len(data)),
                "generation": str(gen), "etag": f"CA{gen}=", "updated": updated}

    def parse(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        self.shape(self.headers.get("Authorization") == "Bearer test-token", "bearer token")
        return u.path, q

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n)

    def object_name(self, path):
        base = f"/storage/v1/b/{BUCKET}/o/"
        if not path.startswith(base):
            return None
        raw = path[len(base):]
        self.shape("/" not in raw, "object name must be one percent-encoded segment")
        return urllib.parse.unquote(raw)

    def do_GET(self):
        path, q = self.parse()
        with self.server.lock:
            if path == f"/storage/v1/b/{BUCKET}/o":
                names = sorted(n for n in self.server.objects if n.startswith(q.get("prefix", "")))
                start = int(q.get("pageToken", "0"))
                page = names[start:start + 2]  # small pages exercise continuation
                out = {"items": [{"name": n} for n in page]} if page else {}
                if start + 2 < len(names):
                    out["nextPageToken"] = str(start + 2)
                return self.reply(200, out)
            name = self.object_name(path)
            if name is None or name not in self.server.objects:
                return self.error(404, "notFound")
            if q.get("alt") != "media":
                self.shape(not q, "metadata request without parameters")
                return self.reply(200, self.meta(name))
            data = self.server.objects[name][0]
            rng = self.headers.get("Range")
            if rng:
                a, b = rng.removeprefix("bytes=").split("-")
                a, b = int(a), min(int(b), len(data) - 1)
                if a >= len(data):
                    return self.error(416, "requestedRangeNotSatisfiable")
                return self.reply(206, data[a:b + 1], "application/octet-stream",
                                  [("Content-Range", f"bytes {a}-{b}/{len(data)}")])
            return self.reply(200, data, "application/octet-stream")

    def token(self):
        """OAuth2 token endpoint for service-account JWT assertions."""
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding
        form = dict(urllib.parse.parse_qsl(self.body().decode()))
        self.shape(self.headers.get("Content-Type") == "application/x-www-form-urlencoded",
                   "form content type")
        self.shape(form.get("grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer",
                   "grant type")
        h, c, sig = form.get("assertion", "..").split(".")

        def unb64(x):
            return base64.urlsafe_b64decode(x + "=" * (-len(x) % 4))
        try:
            self.server.public_key.verify(unb64(sig), f"{h}.{c}".encode(), padding.PKCS1v15(),
                                          hashes.SHA256())
        except Exception:
            self.shape(False, "JWT signature")
            return self.error(400, "invalid_grant")
        claims = json.loads(unb64(c))
        self.shape(json.loads(unb64(h)) == {"alg": "RS256", "typ": "JWT"}, "JWT header")
        self.shape(claims.get("iss") == "fx@proj.iam.gserviceaccount.com", "iss")
        self.shape(claims.get("aud") == f"http://127.0.0.1:{self.server.server_address[1]}/token",
                   "aud")
        self.shape("devstorage" in claims.get("scope", ""), "scope")
        self.shape(claims.get("exp", 0) - claims.get("iat", 0) == 3600, "exp")
        self.shape(abs(claims.get("iat", 0) - time.time()) < 60, "iat")
        self.server.token_requests += 1
        return self.reply(200, {"access_token": "test-token", "expires_in": 3599,
                                "token_type": "Bearer"})

    def do_POST(self):
        if self.path == "/token":
            return self.token()
        path, q = self.parse()
        data = self.body()
        self.shape(path == f"/upload/storage/v1/b/{BUCKET}/o", "upload path")
        self.shape(q.get("uploadType") == "media", "uploadType=media")
        self.shape(self.headers.get("Content-Type") == "application/octet-stream", "content type")
        name = q.get("name", "")
        self.shape(bool(name), "name parameter")
        with self.server.lock:
            cur = self.server.objects.get(name)
            want = q.get("ifGenerationMatch")
            if want is not None:
                self.shape(want.isdigit(), "numeric ifGenerationMatch")
                if (want == "0" and cur) or (want != "0" and (not cur or str(cur[1]) != want)):
                    return self.error(412, "conditionNotMet")
            self.server.gen += 1
            now = datetime.datetime.now(datetime.timezone.utc)
            self.server.objects[name] = (data, self.server.gen,
                                         now.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z")
            return self.reply(200, self.meta(name))

    def do_DELETE(self):
        path, _ = self.parse()
        name = self.object_name(path)
        with self.server.lock:
            if name is None or self.server.objects.pop(name, None) is None:
                return self.error(404, "notFound")
        self.reply(204)


@pytest.fixture()
def gcs_server():
    with serving(GcsHandler, objects={}, gen=0, lock=threading.Lock(), shape_errors=[],
                 token_requests=0, public_key=None) as srv:
        yield srv


def test_lease_and_data_suite_on_gcs_json_api(gcs_server, base_env):
    endpoint = f"http://127.0.0.1:{gcs_server.server_address[1]}"
    env = dict(base_env, FENWIX_TEST_GCS_ENDPOINT=endpoint, FENWIX_TEST_GCS_BUCKET=BUCKET)
    run_suite(env, "gcs")
    assert gcs_server.shape_errors == []


def test_gcs_through_store_from_url(gcs_server, base_env):
    port = gcs_server.server_address[1]
    env = dict(base_env, STORAGE_EMULATOR_HOST=f"127.0.0.1:{port}",
               GOOGLE_OAUTH_ACCESS_TOKEN="test-token")
    loc = f"gs://{BUCKET}/wh/"
    assert tool(env, "put", loc, "a/b c.json", "v") == "ok"
    assert ("wh/a/b c.json" in gcs_server.objects)
    assert tool(env, "list", loc, "a").splitlines() == ["a/b c.json"]
    assert tool(env, "get", loc, "a/missing") == \
        f"error: store error: gs GET {BUCKET}/wh/a/missing: HTTP 404 notFound"
    assert gcs_server.shape_errors == []


def test_gcs_service_account_key_gives_signed_jwt_tokens(gcs_server, base_env, tmp_path):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    gcs_server.public_key = key.public_key()
    port = gcs_server.server_address[1]
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    keyfile = tmp_path / "sa.json"
    keyfile.write_text(json.dumps({"type": "service_account", "project_id": "proj",
                                   "client_email": "fx@proj.iam.gserviceaccount.com",
                                   "private_key": pem,
                                   "token_uri": f"http://127.0.0.1:{port}/token"}))
    env = dict(base_env, STORAGE_EMULATOR_HOST=f"http://127.0.0.1:{port}",
               GOOGLE_APPLICATION_CREDENTIALS=str(keyfile))
    assert tool(env, "put", f"gs://{BUCKET}", "k", "v") == "ok"
    assert tool(env, "get", f"gs://{BUCKET}", "k") == "v"
    assert tool(env, "lease", f"gs://{BUCKET}", "lk") == "token=1"  # two requests
    assert gcs_server.token_requests == 3  # one per process: cached within it
    assert gcs_server.shape_errors == []


@pytest.fixture()
def gcs_emulator():
    port = free_port()
    proc = subprocess.Popen([str(VENV_BIN / "gcp-storage-emulator"), "start", "--host",
                             "127.0.0.1", "--port", str(port), "--in-memory",
                             "--default-bucket", BUCKET],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.1)
    yield f"http://127.0.0.1:{port}"
    proc.terminate()
    proc.wait(timeout=10)


def test_data_operations_on_gcp_storage_emulator(gcs_emulator, base_env):
    env = dict(base_env, STORAGE_EMULATOR_HOST=gcs_emulator)
    loc = f"gs://{BUCKET}/wh"
    assert tool(env, "put", loc, "t/data/a b+ü.parquet", "0123456789") == "ok"
    assert tool(env, "put", loc, "t/metadata/v1.json", "{}") == "ok"
    assert tool(env, "put", loc, "t2/x", "x") == "ok"
    assert tool(env, "list", loc, "t").splitlines() == ["t/data/a b+ü.parquet",
                                                        "t/metadata/v1.json"]
    assert tool(env, "get", loc, "t/data/a b+ü.parquet") == "0123456789"
    assert tool(env, "get-range", loc, "t/data/a b+ü.parquet", "3", "7") == "3456"
    assert tool(env, "size", loc, "t/data/a b+ü.parquet") == "10"
    assert tool(env, "exists", loc, "t/nothing") == "false"
    assert tool(env, "get", loc, "t/nothing").startswith(
        f"error: store error: gs GET {BUCKET}/wh/t/nothing: HTTP 404")
    assert tool(env, "delete", loc, "t2/x") == "ok"
    assert tool(env, "exists", loc, "t2/x") == "false"


def test_leases_on_gcp_storage_emulator_if_it_enforces_preconditions(gcs_emulator, base_env):
    # Leases need generation preconditions; run the lease suite here only if
    # this emulator enforces them (the JSON-API server above does).
    env = dict(base_env, STORAGE_EMULATOR_HOST=gcs_emulator)
    loc = f"gs://{BUCKET}/wh"
    assert tool(env, "put-create", loc, "cond", "a") == "ok"
    if tool(env, "put-create", loc, "cond", "b") == "ok":
        pytest.skip("gcp-storage-emulator ignores ifGenerationMatch; leases checked on the "
                    "JSON-API server instead")
    p = subprocess.run([str(SUITE), "--gtest_filter=*Leases/gcs"],
                       env=dict(base_env, FENWIX_TEST_GCS_ENDPOINT=gcs_emulator,
                                FENWIX_TEST_GCS_BUCKET=BUCKET),
                       capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stdout[-4000:]


# --- Azure Blob with SharedKey checked by the SDK's policy --------------------

AZURE_KEY = base64.b64encode(b"azure test key, thirty-two bytes").decode()


class AzureHandler(BaseHTTPRequestHandler):
    """Block blobs below /acct/bkt1; every request's SharedKey signature is
    recomputed with the azure-storage-blob policy and refused on mismatch."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=(), code=None):
        self.send_response(status)
        if code:
            self.send_header("x-ms-error-code", code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def signature_ok(self):
        from azure.core.pipeline import PipelineContext, PipelineRequest
        from azure.core.pipeline.transport import HttpRequest
        from azure.storage.blob._shared.authentication import SharedKeyCredentialPolicy
        got = self.headers.get("Authorization", "")
        headers = {k: v for k, v in self.headers.items() if k.lower() != "authorization"}
        req = HttpRequest(self.command, f"http://{self.headers['Host']}{self.path}",
                          headers=headers)
        SharedKeyCredentialPolicy("acct", AZURE_KEY).on_request(
            PipelineRequest(req, PipelineContext(None)))
        if got != req.headers["Authorization"]:
            self.server.shape_errors.append(f"{self.command} {self.path}: bad signature")
            return False
        return True

    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n else b""
        if not self.signature_ok():
            return self.reply(403, code="AuthenticationFailed")
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        base = "/acct/bkt1"
        with self.server.lock:
            objs = self.server.objects
            if u.path == base and q.get("comp") == "list" and self.command == "GET":
                names = sorted(k for k in objs if k.startswith(q.get("prefix", "")))
                start = int(q.get("marker") or "0")
                page = names[start:start + 2]
                nxt = str(start + 2) if start + 2 < len(names) else ""
                blobs = "".join(f"<Blob><Name>{xml_escape(n)}</Name></Blob>" for n in page)
                doc = (f'<?xml version="1.0" encoding="utf-8"?><EnumerationResults>'
                       f"<Blobs>{blobs}</Blobs><NextMarker>{nxt}</NextMarker>"
                       f"</EnumerationResults>").encode()
                return self.reply(200, doc, [("Content-Type", "application/xml")])
            if not u.path.startswith(base + "/"):
                return self.reply(400, code="InvalidUri")
            name = urllib.parse.unquote(u.path[len(base) + 1:])
            cur = objs.get(name)
            if self.command == "PUT":
                if self.headers.get("x-ms-blob-type") != "BlockBlob":
                    self.server.shape_errors.append("blob type")
                if self.headers.get("If-None-Match") == "*" and cur:
                    return self.reply(409, code="BlobAlreadyExists")
                im = self.headers.get("If-Match")
                if im is not None and not cur:
                    return self.reply(404, code="BlobNotFound")
                if im is not None and im != cur[1]:
                    return self.reply(412, code="ConditionNotMet")
                self.server.gen += 1
                objs[name] = (body, f'"0x{self.server.gen:X}"', formatdate(usegmt=True))
                return self.reply(201, headers=[("ETag", objs[name][1])])
            if cur is None:
                return self.reply(404, code="BlobNotFound")
            meta = [("ETag", cur[1]), ("Last-Modified", cur[2])]
            if self.command == "HEAD":
                self.send_response(200)
                for k, v in meta:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(cur[0])))
                self.end_headers()
                return
            if self.command == "DELETE":
                del objs[name]
                return self.reply(202)
            rng = self.headers.get("x-ms-range")
            if rng:
                a, b = (int(x) for x in rng.removeprefix("bytes=").split("-"))
                if a >= len(cur[0]):
                    return self.reply(416, code="InvalidRange")
                return self.reply(206, cur[0][a:b + 1], meta)
            return self.reply(200, cur[0], meta)

    do_GET = do_PUT = do_HEAD = do_DELETE = handle_any


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


@pytest.fixture()
def azure_server():
    with serving(AzureHandler, objects={}, gen=0, lock=threading.Lock(),
                 shape_errors=[]) as srv:
        yield srv


def test_lease_and_data_suite_on_azure_with_sdk_checked_signatures(azure_server, base_env):
    endpoint = f"http://127.0.0.1:{azure_server.server_address[1]}/acct"
    env = dict(base_env, FENWIX_TEST_AZURE_ENDPOINT=endpoint, FENWIX_TEST_AZURE_KEY=AZURE_KEY)
    run_suite(env, "azure")
    assert azure_server.shape_errors == []


# --- retries, redirects, redaction, configuration -----------------------------

class ScriptedHandler(BaseHTTPRequestHandler):
    """Answers from a per-path script: a list of (status, headers, body)."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0"))
        if n:
            self.rfile.read(n)
        path = urllib.parse.urlsplit(self.path).path
        self.server.seen.append((self.command, self.path))
        self.server.ports.append(self.client_address[1])
        self.server.auth = self.headers.get("Authorization", "")
        time.sleep(getattr(self.server, "delay", 0))
        script = self.server.script.get(path, [(404, {}, b"")])
        status, headers, body = script.pop(0) if len(script) > 1 else script[0]
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_PUT = do_HEAD = do_DELETE = do_POST = handle_any


@pytest.fixture()
def scripted():
    with serving(ScriptedHandler, script={}, seen=[], ports=[]) as srv:
        yield srv


def test_concurrent_requests_keep_their_connections(scripted, base_env):
    # Answers that take a while make the requests of a round overlap: each
    # round needs one connection per thread, and the next round reuses them.
    ep = f"http://127.0.0.1:{scripted.server_address[1]}"
    env = dict(base_env, AWS_ACCESS_KEY_ID="AKID", AWS_SECRET_ACCESS_KEY="SECRET",
               AWS_ENDPOINT_URL=ep)
    scripted.script = {"/bkt1/p/k": [(200, {}, b"v" * 100)]}
    scripted.delay = 0.05
    assert tool(env, "get-concurrent", "s3://bkt1/p", "k", "16", "4") == "ok"
    assert len(scripted.seen) == 64
    assert len(set(scripted.ports)) <= 16


SECRETS = ["SECRETKEY123", "SESSIONSECRET", "SASSECRET", "Signature", "X-Amz", "sig="]


def test_retries_redirects_and_redacted_errors(scripted, base_env):
    ep = f"http://127.0.0.1:{scripted.server_address[1]}"
    env = dict(base_env, AWS_ACCESS_KEY_ID="AKID", AWS_SECRET_ACCESS_KEY="SECRETKEY123",
               AWS_SESSION_TOKEN="SESSIONSECRET", AWS_ENDPOINT_URL=ep)
    denied = (b"<Error><Code>AccessDenied</Code><Message>SECRETKEY123 SESSIONSECRET</Message>"
              b"<StringToSign>X-Amz Signature</StringToSign></Error>")
    scripted.script = {
        "/bkt1/p/flaky": [(503, {}, b""), (503, {}, b""), (200, {}, b"fine")],
        "/bkt1/p/cond": [(503, {}, b"")],
        "/bkt1/p/denied": [(403, {}, denied)],
        "/bkt1/p/moved": [(301, {"Location": "http://example.invalid/bkt1/p/moved"}, b"")],
    }
    loc = "s3://bkt1/p"
    assert tool(env, "get", loc, "flaky") == "fine"
    assert [s for s in scripted.seen if s[1].endswith("flaky")] == [("GET", "/bkt1/p/flaky")] * 3
    assert len(set(scripted.ports)) == 1, "the retries reuse the connection"
    # Throttling that names its wait is honoured; a range answered from the
    # wrong offset is refused even with the right length.
    scripted.script["/bkt1/p/throttled"] = [(503, {"Retry-After": "1"}, b""), (200, {}, b"ok")]
    scripted.script["/bkt1/p/shifted"] = [(206, {"Content-Range": "bytes 0-2/10"}, b"abc")]
    t0 = time.monotonic()
    assert tool(env, "get", loc, "throttled") == "ok"
    assert time.monotonic() - t0 >= 0.95
    assert tool(env, "get-range", loc, "shifted", "2", "5") == (
        "error: store error: s3 GET bkt1/p/shifted: answered the range bytes 0-2/10 for 2..5")
    out = [tool(env, "put-create", loc, "cond", "x"),  # conditional write: never repeated
           tool(env, "get", loc, "denied"),
           tool(env, "get", loc, "moved")]
    assert len([s for s in scripted.seen if s[1].endswith("cond")]) == 1
    assert out == ["error: store error: s3 PUT bkt1/p/cond: HTTP 503",
                   "error: store error: s3 GET bkt1/p/denied: HTTP 403 AccessDenied",
                   "error: store error: s3 GET bkt1/p/moved: HTTP 301 (the bucket may be in another region)"]
    for text in out:
        for secret in SECRETS:
            assert secret not in text

    # Azure with a SAS token: the token travels in the query, never in a text.
    scripted.script = {"/acct/cont/k": [(403, {"x-ms-error-code": "AuthenticationFailed"}, b"")]}
    aenv = dict(base_env, AZURE_STORAGE_ACCOUNT_NAME="acct",
                AZURE_STORAGE_SAS_TOKEN="?sv=2021-08-06&sig=SASSECRET",
                AZURE_STORAGE_ENDPOINT=f"{ep}/acct")
    text = tool(aenv, "get", "az://cont", "k")
    assert text == "error: store error: az GET cont/k: HTTP 403 AuthenticationFailed"
    assert "sig=SASSECRET" in scripted.seen[-1][1]
    for secret in SECRETS:
        assert secret not in text


def test_nothing_is_contacted_without_configuration(base_env):
    # No credentials anywhere: the clients refuse to build; no metadata
    # service, no default endpoint is tried (the proxy would see it).
    cases = [
        (base_env, "s3://bkt1/x", "no credentials"),
        (dict(base_env, AWS_PROFILE="absent"), "s3a://bkt1/x", "no credentials"),
        (base_env, "gs://bkt1/x", "no credentials"),
        (dict(base_env, AZURE_STORAGE_ACCOUNT_NAME="acct"), "az://cont/x", "no credentials"),
        (base_env, "az://cont/x", "requires AZURE_STORAGE_ACCOUNT_NAME"),
        (dict(base_env, AWS_ACCESS_KEY_ID="a", AWS_SECRET_ACCESS_KEY="b",
              AWS_ENDPOINT_URL="http://10.255.255.1:9000"), "s3://bkt1/x", "plain http endpoint"),
        (dict(base_env, AZURE_STORAGE_ACCOUNT_NAME="acct", AZURE_STORAGE_ACCOUNT_KEY="!!"),
         "az://cont/x", "not valid base64"),
        (dict(base_env, AWS_ACCESS_KEY_ID="a", AWS_SECRET_ACCESS_KEY="b",
              AWS_ENDPOINT_URL="http://user:pw@127.0.0.1:9"), "s3://bkt1/x", "without credentials"),
        (dict(base_env, AWS_ACCESS_KEY_ID="a", AWS_SECRET_ACCESS_KEY="b",
              AWS_ENDPOINT_URL="ftp://127.0.0.1:9"), "s3://bkt1/x", "not an http(s) URL"),
    ]
    for env, loc, needle in cases:
        out = tool(env, "exists", loc, "k")
        assert out.startswith("error: store error:") and needle in out, (loc, out)


class RecordingProxy(CountingProxy):
    """Records the request line each client sends to the proxy, then hangs up."""

    def __init__(self):
        self.lines = []
        super().__init__()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            data = b""
            while b"\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.lines.append(data.split(b"\r\n")[0].decode())
            conn.close()


def test_default_endpoints_go_through_the_environment_proxy(base_env):
    """The provider endpoints a location implies, seen at a local proxy: the
    request never leaves this machine, and TLS is tunnelled end to end."""
    rec = RecordingProxy()
    url = f"http://127.0.0.1:{rec.port}"
    env = dict(base_env, https_proxy=url, HTTPS_PROXY=url, ALL_PROXY=url, all_proxy=url)
    cases = [
        ({"AWS_ACCESS_KEY_ID": "a", "AWS_SECRET_ACCESS_KEY": "b", "AWS_REGION": "eu-west-3"},
         "s3://bkt1/p", "CONNECT bkt1.s3.eu-west-3.amazonaws.com:443 HTTP/1.1"),
        ({"AWS_ACCESS_KEY_ID": "a", "AWS_SECRET_ACCESS_KEY": "b"},
         "s3://my.dotted.bucket/p", "CONNECT s3.us-east-1.amazonaws.com:443 HTTP/1.1"),
        ({"GOOGLE_OAUTH_ACCESS_TOKEN": "t"}, "gs://bkt1/p",
         "CONNECT storage.googleapis.com:443 HTTP/1.1"),
        ({"AZURE_STORAGE_ACCOUNT_NAME": "acct", "AZURE_STORAGE_SAS_TOKEN": "sig=x"},
         "az://cont/p", "CONNECT acct.blob.core.windows.net:443 HTTP/1.1"),
    ]
    for extra, loc, line in cases:
        before = len(rec.lines)
        out = tool(dict(env, **extra), "exists", loc, "k")
        assert out.startswith("error: store error:"), out
        assert rec.lines[before:] and set(rec.lines[before:]) == {line}, (loc, rec.lines[before:])


def test_tls_peers_are_verified(scripted, base_env, tmp_path):
    """A TLS endpoint with a certificate no trusted root vouches for is refused
    before any request (and its credentials) is sent."""
    import ssl
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(1)
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(__import__("ipaddress").ip_address("127.0.0.1"))]), False)
            .sign(key, hashes.SHA256()))
    (tmp_path / "c.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (tmp_path / "k.pem").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tmp_path / "c.pem", tmp_path / "k.pem")
    scripted.socket = ctx.wrap_socket(scripted.socket, server_side=True)
    scripted.script = {"/bkt1/k": [(200, {}, b"v")]}
    env = dict(base_env, AWS_ACCESS_KEY_ID="a", AWS_SECRET_ACCESS_KEY="b",
               AWS_ENDPOINT_URL=f"https://127.0.0.1:{scripted.server_address[1]}")
    out = tool(env, "get", "s3://bkt1", "k")
    assert out == ("error: store error: s3 GET bkt1/k: SSL peer certificate or SSH remote key "
                   "was not OK"), out
    assert scripted.seen == []


def test_shared_credentials_file_is_read(scripted, base_env, tmp_path):
    ep = f"http://127.0.0.1:{scripted.server_address[1]}"
    creds = tmp_path / "credentials"
    creds.write_text("[default]\naws_access_key_id = WRONG\naws_secret_access_key = w\n"
                     "[work]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n")
    scripted.script = {"/bkt1/k": [(200, {}, b"v")]}
    env = dict(base_env, AWS_SHARED_CREDENTIALS_FILE=str(creds), AWS_PROFILE="work",
               AWS_ENDPOINT_URL=ep, AWS_DEFAULT_REGION="ap-south-2")
    assert tool(env, "get", "s3://bkt1", "k") == "v"
    # The request carried the file's key id and the region of AWS_DEFAULT_REGION.
    assert "Credential=AKIDFILE/" in scripted.auth
    assert "/ap-south-2/s3/aws4_request" in scripted.auth


# --- the store's create-only put on the GCS and Azure servers -----------------

def test_gcs_json_api_refuses_the_create_only_put(gcs_server, base_env):
    env = dict(base_env, STORAGE_EMULATOR_HOST=f"127.0.0.1:{gcs_server.server_address[1]}",
               GOOGLE_OAUTH_ACCESS_TOKEN="test-token")
    check_create_only_put(env, f"gs://{BUCKET}/wh", lambda k: gcs_server.objects[f"wh/{k}"][0])
    assert gcs_server.shape_errors == []


def test_azure_refuses_the_create_only_put(azure_server, base_env):
    env = dict(base_env, AZURE_STORAGE_ACCOUNT_NAME="acct", AZURE_STORAGE_ACCOUNT_KEY=AZURE_KEY,
               AZURE_STORAGE_ENDPOINT=f"http://127.0.0.1:{azure_server.server_address[1]}/acct")
    check_create_only_put(env, f"az://{BUCKET}/wh", lambda k: azure_server.objects[f"wh/{k}"][0])
    assert azure_server.shape_errors == []
