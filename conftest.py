"""Fixtures shared by the Python checks of several components."""
import atexit
import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

# Searches of object-store tables keep index sections in a folder under the
# cache directory: the tests keep theirs in a folder of their own.
_CACHE = tempfile.mkdtemp(prefix="fenwix-test-cache-")
os.environ["XDG_CACHE_HOME"] = _CACHE
atexit.register(shutil.rmtree, _CACHE, True)

VENV_BIN = Path(__file__).resolve().parent / ".venv" / "bin"
CONTROL_BUCKET = "fenwix-control"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def moto_negative_control(s3):
    """Every test on moto runs after this shows that the server enforces
    conditional writes; without it lease and commit tests could pass vacuously."""
    from botocore.exceptions import ClientError
    s3.create_bucket(Bucket=CONTROL_BUCKET)
    first = s3.put_object(Bucket=CONTROL_BUCKET, Key="control/k", Body=b"1", IfNoneMatch="*")
    with pytest.raises(ClientError) as e:
        s3.put_object(Bucket=CONTROL_BUCKET, Key="control/k", Body=b"2", IfNoneMatch="*")
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 412
    with pytest.raises(ClientError) as e:
        s3.put_object(Bucket=CONTROL_BUCKET, Key="control/k", Body=b"2", IfMatch='"0000"')
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 412
    with pytest.raises(ClientError) as e:
        s3.put_object(Bucket=CONTROL_BUCKET, Key="control/missing", Body=b"2", IfMatch=first["ETag"])
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 404
    assert s3.get_object(Bucket=CONTROL_BUCKET, Key="control/k")["Body"].read() == b"1"


@pytest.fixture(scope="session")
def moto_server():
    """A real S3-compatible server (moto, changes run alone: see s3_test_server.py) on
    a free loopback port, shown to refuse conditional writes it must refuse.
    Yields (endpoint, boto3 client)."""
    import boto3
    port = free_port()
    server = Path(__file__).resolve().parent / "s3_test_server.py"
    proc = subprocess.Popen([str(VENV_BIN / "python"), str(server), "127.0.0.1", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    endpoint = f"http://127.0.0.1:{port}"
    s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="testing",
                      aws_secret_access_key="testing", region_name="us-east-1")
    try:
        last = None
        for _ in range(600):
            try:
                s3.list_buckets()
                break
            except Exception as e:  # not up yet
                last = e
                time.sleep(0.1)
        else:
            pytest.fail(f"moto server did not start: {last}")
        moto_negative_control(s3)
        yield endpoint, s3
    finally:
        proc.terminate()
        proc.wait(timeout=10)


@pytest.fixture(scope="session")
def moto_env(moto_server):
    """moto_server plus the environment a tool process needs to reach it:
    test credentials, its endpoint, no profile or proxy of the machine's own.
    Yields (env, boto3 client)."""
    endpoint, s3 = moto_server
    env = dict(os.environ, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing",
               AWS_ENDPOINT_URL=endpoint, AWS_REGION="us-east-1", NO_PROXY="127.0.0.1")
    for k in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy",
              "https_proxy"):
        env.pop(k, None)
    return env, s3
