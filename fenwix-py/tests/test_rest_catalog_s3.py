"""The README's journey through the REST catalog with the data on S3 (moto):
write, commit, vector, text and hybrid search, delete; the catalog service is
pyiceberg's SQL catalog behind the Iceberg REST routes, and pyiceberg's own
REST client loads the same table and reads the same rows."""
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fenwix-catalog" / "tests"))
pytest.importorskip("sqlalchemy")
from rest_peer import RestPeer  # noqa: E402

BUCKET = "rest-journey"


@pytest.fixture
def s3_peer(moto_env, monkeypatch, tmp_path):
    env, s3 = moto_env
    s3.create_bucket(Bucket=BUCKET)
    for k in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_ENDPOINT_URL", "AWS_REGION"):
        monkeypatch.setenv(k, env[k])
    for k in ("AWS_PROFILE", "AWS_SESSION_TOKEN"):
        monkeypatch.delenv(k, raising=False)
    io = {"s3.endpoint": env["AWS_ENDPOINT_URL"], "s3.access-key-id": "testing",
          "s3.secret-access-key": "testing", "s3.region": "us-east-1"}
    with RestPeer(tmp_path / "peer", io) as peer:
        yield peer, io, s3


def test_readme_journey_on_s3_through_the_rest_catalog(fx, s3_peer):
    peer, io, s3 = s3_peer
    root = f"s3://{BUCKET}/tables/docs"
    o = {"catalog": "rest", "rest_uri": peer.url}
    rng = np.random.default_rng(7)
    vecs = rng.standard_normal((40, 16)).astype(np.float32)
    texts = [f"doc {i} on {'compressed archive' if i % 4 == 0 else 'thread pools'}" for i in range(40)]
    names = [f"n{i}" for i in range(40)]

    w = fx.TableWriter(root, dim=16, precision="f32", bm25_text_column="text", catalog_opts=o)
    w.write_batch(texts[:20], vecs[:20].tolist(), extra_columns={"name": names[:20]})
    w.write_batch(texts[20:], vecs[20:].tolist(), extra_columns={"name": names[20:]})
    sid = w.commit()

    hits = fx.search(root, vecs[5].tolist(), top_k=5, catalog_opts=o)
    assert hits[0]["row_id"] == 5 and abs(hits[0]["distance"]) < 1e-5
    rows = pa.ipc.open_file(fx.search_with_data(root, vecs[5].tolist(), top_k=5, catalog_opts=o)).read_all()
    assert rows.column("name")[0].as_py() == "n5" and rows.schema.names[-1] == "_distance"
    text_hits = fx.search_text(root, "compressed archive", text_column="text", catalog_opts=o)
    assert text_hits and all(h["row_id"] % 4 == 0 for h in text_hits)
    hybrid = fx.search(root, vecs[8].tolist(), hybrid_text="archive", text_column="text", top_k=3,
                       catalog_opts=o)
    assert hybrid[0]["row_id"] == 8

    # The data and our metadata files are in the bucket, below the table.
    keys = [k["Key"] for k in s3.list_objects_v2(Bucket=BUCKET, Prefix="tables/docs/")["Contents"]]
    assert any(k.startswith("tables/docs/data/part-") for k in keys)
    assert any(k.startswith("tables/docs/default/table/metadata/snap-") for k in keys)

    # pyiceberg's REST client: the same table, the same rows.
    from pyiceberg.catalog.rest import RestCatalog
    t = RestCatalog("peer", uri=peer.url, **io).load_table(("default", "table"))
    assert t.metadata.current_snapshot_id == sid
    got = t.scan().to_arrow()
    assert sorted(zip(got.column("name").to_pylist(), got.column("text").to_pylist())) == \
        sorted(zip(names, texts))

    # A delete (equality deletes: the peer keeps format 2, where deletion
    # vectors do not exist) is a commit too; the row is gone for search.
    fx.delete_where(root, "name", ["n5"], catalog_opts=o)
    after = fx.search(root, vecs[5].tolist(), top_k=1, catalog_opts=o)
    assert not (after[0]["file"] == hits[0]["file"] and after[0]["row_id"] == 5)
    assert RestCatalog("peer", uri=peer.url, **io).load_table(
        ("default", "table")).metadata.current_snapshot_id != sid


def test_object_store_trusts_a_private_authority_named_by_aws_ca_bundle(fx, tmp_path, monkeypatch):
    """moto's S3 behind TLS with a certificate of an authority the test made:
    refused until AWS_CA_BUNDLE (or SSL_CERT_FILE) names that authority."""
    import threading

    import boto3
    from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
    from rest_peer import make_test_authority
    from werkzeug.serving import make_server

    ca, cert, key = make_test_authority(tmp_path / "tls")
    server = make_server("127.0.0.1", 0, DomainDispatcherApplication(create_backend_app),
                         threaded=True, ssl_context=(cert, key))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        endpoint = f"https://127.0.0.1:{server.server_port}"
        env = {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing",
               "AWS_ENDPOINT_URL": endpoint, "AWS_REGION": "us-east-1", "NO_PROXY": "127.0.0.1"}
        for k, v in env.items():
            monkeypatch.setenv(k, v)
        for k in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "SSL_CERT_FILE", "CURL_CA_BUNDLE",
                  "AWS_CA_BUNDLE", "HTTPS_PROXY", "https_proxy"):
            monkeypatch.delenv(k, raising=False)
        boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", verify=ca,
                     aws_access_key_id="testing", aws_secret_access_key="testing").create_bucket(
            Bucket="tls-bucket")
        root = "s3://tls-bucket/t"
        with pytest.raises(ValueError, match="store error: .*(SSL|certificate)"):
            fx.TableWriter(root, dim=4)
        monkeypatch.setenv("AWS_CA_BUNDLE", ca)
        w = fx.TableWriter(root, dim=4)
        w.write_batch(["a", "b"], [[1.0, 0, 0, 0], [0, 1.0, 0, 0]])
        w.commit()
        monkeypatch.delenv("AWS_CA_BUNDLE")
        monkeypatch.setenv("SSL_CERT_FILE", ca)
        assert fx.search(root, [1.0, 0, 0, 0], top_k=1)[0]["row_id"] == 0
    finally:
        server.shutdown()
