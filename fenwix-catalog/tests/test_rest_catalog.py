"""The REST catalog client against a real protocol peer (rest_peer.py:
pyiceberg's SQL catalog on SQLite behind the Iceberg REST routes), driven
through the module's functions with catalog_opts={"catalog": "rest", ...};
pyiceberg's own REST client reads what we commit. Scripted faults in front
of the peer show the 409 schedule, unknown outcomes, 401 refresh and the
body limits."""
import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(BUILD / "python"))

from rest_peer import RestPeer  # noqa: E402

pytest.importorskip("sqlalchemy")
fx = pytest.importorskip("_fenwix")


def vectors(n, dim=8, seed=0):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


@pytest.fixture
def peer(tmp_path):
    with RestPeer(tmp_path / "peer") as p:
        yield p


def opts(peer, **extra):
    return {"catalog": "rest", "rest_uri": peer.url, **extra}


def write(root, o, vecs, texts=None, start=0, **kw):
    w = fx.TableWriter(root, dim=vecs.shape[1], precision="f32", bm25_text_column="text",
                       catalog_opts=o, **kw)
    texts = texts or [f"row {start + i} about {'cats' if (start + i) % 3 == 0 else 'dogs'}"
                      for i in range(len(vecs))]
    w.write_batch(texts, vecs.tolist(), extra_columns={"doc": [str(start + i) for i in range(len(vecs))]})
    return w.commit()


def pyiceberg_rows(peer):
    from pyiceberg.catalog.rest import RestCatalog
    cat = RestCatalog("peer", uri=peer.url)
    t = cat.load_table(("default", "table"))
    return t, t.scan().to_arrow()


def commit_bodies(peer):
    return [json.loads(e[4]) for e in peer.requests("POST", "/tables/table")]


# --- round trips with the real peer --------------------------------------------


def test_create_write_search_evolve_delete_drop_round_trip(peer, tmp_path):
    root, o = str(tmp_path / "t"), opts(peer)
    vecs = vectors(60)
    s1 = write(root, o, vecs[:30])
    s2 = write(root, o, vecs[30:], start=30)
    assert s2 != s1
    hits = fx.search(root, vecs[42].tolist(), top_k=3, catalog_opts=o)
    assert hits[0]["row_id"] == 12 and abs(hits[0]["distance"]) < 1e-5
    text = fx.search_text(root, "cats", top_k=5, text_column="text", catalog_opts=o)
    assert len(text) == 5
    hybrid = fx.search(root, vecs[3].tolist(), top_k=3, catalog_opts=o, hybrid_text="cats", text_column="text")
    assert hybrid and hybrid[0]["row_id"] == 3

    # The change stream reads the snapshots through the service.
    import pyarrow as pa
    changes = pa.ipc.open_file(pa.BufferReader(
        fx.read_changes(root, s1, s2, catalog_opts=o))).read_all()
    assert sorted(changes.column("doc").to_pylist(), key=int) == [str(i) for i in range(30, 60)]

    # Every commit after the first asserted the snapshot it read.
    bodies = [b for b in commit_bodies(peer) if b["updates"][0]["action"] == "add-snapshot"]
    assert [b["requirements"][0] for b in bodies] == [
        {"type": "assert-ref-snapshot-id", "ref": "main", "snapshot-id": None},
        {"type": "assert-ref-snapshot-id", "ref": "main", "snapshot-id": s1}]

    # Schema evolution through the service: add, then rename.
    fx.add_column(root, "score", "double", catalog_opts=o)
    fx.rename_column(root, "doc", "document", catalog_opts=o)
    t, rows = pyiceberg_rows(peer)
    names = [f.name for f in t.schema().fields]
    assert "score" in names and "document" in names and "doc" not in names
    assert rows.num_rows == 60
    assert sorted(rows.column("document").to_pylist(), key=int) == [str(i) for i in range(60)]
    assert rows.column("score").to_pylist() == [None] * 60

    # Deletes land as commits (pyiceberg cannot read equality deletes).
    fx.delete_where(root, "document", ["0", "1"], catalog_opts=o)
    nearest = [fx.search(root, vecs[i].tolist(), top_k=1, catalog_opts=o)[0] for i in range(3)]
    assert [abs(h["distance"]) < 1e-5 for h in nearest] == [False, False, True]
    info = fx.info(root, catalog_opts=o)
    assert info["rows"] == 60 and info["files"] == 2

    # The service answers the location we created, below the path.
    assert info["location"] == f"file://{root}/default/table"
    assert t.metadata.location == f"file://{root}/default/table"


def test_format_3_creation_sends_the_upgrade(peer, tmp_path):
    # pyiceberg's catalog keeps format 2 at most, so it refuses the upgrade:
    # the request is exact and the refusal is reported with its context.
    root, o = str(tmp_path / "t"), opts(peer)
    with pytest.raises(Exception, match=r"create_table \(upgrade-format-version\): HTTP 400 Bad Request"):
        fx.create_table(root, 8, format_version=3, catalog_opts=o)
    upgrade = [b for b in commit_bodies(peer) if b["updates"][0]["action"] == "upgrade-format-version"]
    assert upgrade == [{"identifier": {"namespace": ["default"], "name": "table"},
                        "requirements": [], "updates": [{"action": "upgrade-format-version",
                                                         "format-version": 3}]}]


def test_missing_table_and_drop(peer, tmp_path):
    root, o = str(tmp_path / "t"), opts(peer)
    with pytest.raises(Exception, match="no such table default.table .*load_table: HTTP 404 Not Found"):
        fx.info(root, catalog_opts=o)
    write(root, o, vectors(5))
    from pyiceberg.catalog.rest import RestCatalog
    assert RestCatalog("peer", uri=peer.url).table_exists(("default", "table"))
    tool = BUILD / "bin" / "fenwix_catalog_tool"
    for _ in range(2):  # the second meets 404, which is success
        p = subprocess.run([str(tool), "rest-drop", peer.url, "default", "table"],
                           capture_output=True, text=True, timeout=60)
        assert p.stdout.strip() == "ok", p.stderr
    assert [e[1] for e in peer.requests(suffix="/tables/table")][-2:] == ["DELETE", "DELETE"]
    assert not RestCatalog("peer", uri=peer.url).table_exists(("default", "table"))
    peer.script("DELETE", "/tables/table", [("status", 403, b"no")])
    p = subprocess.run([str(tool), "rest-drop", peer.url, "default", "table"],
                       capture_output=True, text=True, timeout=60)
    assert "drop_table: HTTP 403 Forbidden: no" in p.stdout + p.stderr


def test_service_location_outside_the_table_is_refused(peer, tmp_path):
    root, o = str(tmp_path / "t"), opts(peer)
    write(root, o, vectors(5))
    # Another client moves the table's location somewhere else.
    from pyiceberg.catalog.rest import RestCatalog
    t = RestCatalog("peer", uri=peer.url).load_table(("default", "table"))
    from pyiceberg.table.update import SetLocationUpdate
    peer.catalog.commit_table(peer.catalog.load_table(("default", "table")), (),
                              (SetLocationUpdate(location=f"file://{tmp_path}/elsewhere"),))
    before = sorted(p.name for p in (Path(root) / "default" / "table" / "metadata").iterdir())
    with pytest.raises(Exception, match="not the table's location"):
        write(root, o, vectors(5, seed=3))
    # pyiceberg wrote its own metadata there; nothing of ours went there.
    assert not [p for p in (tmp_path / "elsewhere").rglob("*")
                if p.is_file() and not p.name.endswith(".metadata.json")]
    assert sorted(p.name for p in (Path(root) / "default" / "table" / "metadata").iterdir()) == before
    del t


# --- scripted faults --------------------------------------------------------


def test_409_schedule_then_success_and_exhaustion(peer, tmp_path):
    root, o = str(tmp_path / "t"), opts(peer)
    write(root, o, vectors(5))
    peer.script("POST", "/tables/table", [("status", 409, b'{"error":"busy"}')] * 4)
    sid = write(root, o, vectors(5, seed=1), start=5)
    posts = peer.requests("POST", "/tables/table")[-5:]
    gaps = [b[0] - a[0] for a, b in zip(posts, posts[1:])]
    # The client slept 50, 100, 200 and 400 ms (plus a read) between attempts.
    assert all(g >= want / 1000 for g, want in zip(gaps, [50, 100, 200, 400])), gaps
    _, rows = pyiceberg_rows(peer)
    assert rows.num_rows == 10
    assert fx.info(root, catalog_opts=o)["snapshot_id"] == sid

    peer.script("POST", "/tables/table", [("status", 409, b"busy\nline")] * 5)
    with pytest.raises(Exception) as e:
        write(root, o, vectors(5, seed=2), start=10)
    assert str(e.value).endswith(
        "catalog error: commit_snapshot: 5 retries exhausted (concurrent modification): busy\\nline")
    assert pyiceberg_rows(peer)[1].num_rows == 10


def test_unknown_outcome_is_settled_by_reading_the_table(peer, tmp_path):
    root, o = str(tmp_path / "t"), opts(peer)
    write(root, o, vectors(5))
    # The commit lands but the answer is a 503: reported as success.
    peer.script("POST", "/tables/table", [("after", 503, b"gateway")])
    sid = write(root, o, vectors(5, seed=1), start=5)
    assert fx.info(root, catalog_opts=o)["snapshot_id"] == sid
    # The commit lands but the answer is lost: success too.
    peer.script("POST", "/tables/table", [("drop",)])
    sid = write(root, o, vectors(5, seed=2), start=10)
    assert fx.info(root, catalog_opts=o)["snapshot_id"] == sid
    assert pyiceberg_rows(peer)[1].num_rows == 15
    # A 500 that did not land is a failure naming the status.
    peer.script("POST", "/tables/table", [("status", 500, b"boom")])
    with pytest.raises(Exception, match="commit_snapshot: HTTP 500 Internal Server Error: boom"):
        write(root, o, vectors(5, seed=3), start=15)
    assert pyiceberg_rows(peer)[1].num_rows == 15


def test_bearer_oauth2_and_401_refresh(peer, tmp_path):
    root = str(tmp_path / "t")
    peer.token = "static-secret"
    o = opts(peer, rest_auth="bearer", rest_token="static-secret")
    write(root, o, vectors(5))
    assert all(e[3].get("Authorization") == "Bearer static-secret" for e in peer.log)
    with pytest.raises(Exception) as e:
        fx.info(root, catalog_opts=opts(peer, rest_auth="bearer", rest_token="wrong-secret"))
    assert "HTTP 401 Unauthorized" in str(e.value) and "wrong-secret" not in str(e.value)

    o2 = opts(peer, rest_auth="oauth2", rest_oauth_token_endpoint=peer.url + "/v1/oauth/tokens",
              rest_oauth_client_id="me", rest_oauth_client_secret="s3cr&t", rest_oauth_scope="catalog")
    peer.token = None
    w = fx.TableWriter(root, dim=8, precision="f32", catalog_opts=o2)
    assert peer.token_requests[-1] == {"grant_type": ["client_credentials"], "client_id": ["me"],
                                       "client_secret": ["s3cr&t"], "scope": ["catalog"]}
    n = len(peer.token_requests)
    # The service rotates its token: the next request meets 401, the client
    # fetches a new token and sends once more.
    peer.token = "rotated"
    w.write_batch(["a"], vectors(1).tolist())
    w.commit()
    assert len(peer.token_requests) == n + 1
    peer.token = None
    assert pyiceberg_rows(peer)[1].num_rows == 6


@pytest.mark.parametrize("extra, fresh_each_call, error", [
    ({"expires_in": 0}, True, None),       # never fresh: 30 s margin
    ({"expires_in": 30}, True, None),
    ({"expires_in": None}, False, None),   # 3600 s
    ({"expires_in": 100000}, False, None),  # capped at 86400 s
    ({"expires_in": -1}, None, "OAuth2 token response parse: "),
    ({"expires_in": 1.5}, None, "OAuth2 token response parse: "),
    ({"access_token": None}, None, "OAuth2 token response parse: "),
])
def test_oauth2_token_lifetimes(peer, tmp_path, extra, fresh_each_call, error):
    root = str(tmp_path / "t")
    write(root, opts(peer), vectors(3))
    o = opts(peer, rest_auth="oauth2", rest_oauth_token_endpoint=peer.url + "/v1/oauth/tokens",
             rest_oauth_client_id="me", rest_oauth_client_secret="pw")
    peer.token_extra = extra
    if error:
        with pytest.raises(Exception, match=error) as e:
            fx.info(root, catalog_opts=o)
        assert "pw" not in str(e.value).replace("OAuth2", "")
        return
    logged = len(peer.log)
    before = len(peer.token_requests)
    write(root, o, vectors(3), start=3)  # one catalog, several requests
    requests = sum(1 for e in peer.log[logged:] if not e[2].endswith("/oauth/tokens"))
    assert requests > 1
    assert len(peer.token_requests) - before == (requests if fresh_each_call else 1)


def test_plain_http_to_a_remote_host_sends_nothing(peer, tmp_path):
    # 10.255.255.1 is not routable here: any attempt to connect would hang
    # for the 10 s connect timeout, so a refusal well within it shows nothing
    # was sent (the bound leaves room for a loaded machine).
    root = str(tmp_path / "t")
    for extra in ({}, {"rest_auth": "bearer", "rest_token": "x"}):
        t0 = time.monotonic()
        with pytest.raises(ValueError, match="requires HTTPS for non-loopback URLs"):
            fx.info(root, catalog_opts={"catalog": "rest", "rest_uri": "http://10.255.255.1:8181",
                                        **extra})
        assert time.monotonic() - t0 < 5
    # An OAuth2 token endpoint on plain http elsewhere refuses every request.
    o = opts(peer, rest_auth="oauth2", rest_oauth_token_endpoint="http://10.255.255.1/token",
             rest_oauth_client_id="a", rest_oauth_client_secret="b")
    with pytest.raises(ValueError, match="catalog authentication requires HTTPS"):
        fx.info(root, catalog_opts=o)
    assert peer.log == []


def test_body_limits_and_quoted_error_bodies(peer, tmp_path):
    root, o = str(tmp_path / "t"), opts(peer)
    write(root, o, vectors(5))
    big = b"x" * 10000
    peer.script("GET", "/tables/table", [("status", 418, big)])
    with pytest.raises(Exception) as e:
        fx.info(root, catalog_opts=o)
    assert str(e.value).endswith("load_table: HTTP 418 I'm a teapot: " + "x" * 8192 + "\u2026 [truncated]")
    peer.script("GET", "/tables/table", [("status", 400, b"\x1b[31mred\r\n\xff")])
    with pytest.raises(Exception) as e:
        fx.info(root, catalog_opts=o)
    assert str(e.value).endswith("HTTP 400 Bad Request: \\x1b[31mred\\r\\n\ufffd")
    # A load answer above 64 MiB is refused.
    huge = json.dumps({"metadata": {}, "pad": "y" * (64 << 20)}).encode()
    peer.script("GET", "/tables/table", [("status", 200, huge)])
    with pytest.raises(Exception, match="load_table: response exceeds 67108864 byte limit"):
        fx.info(root, catalog_opts=o)
    peer.script("GET", "/tables/table", [("status", 200, b'{"metadata-location": "x"}')])
    with pytest.raises(Exception, match="load_table parse: missing field `metadata`"):
        fx.info(root, catalog_opts=o)


def test_redirects_are_not_followed(peer, tmp_path):
    root, o = str(tmp_path / "t"), opts(peer)
    write(root, o, vectors(5))
    peer.script("GET", "/tables/table", [("status", 307, b"")])
    with pytest.raises(Exception, match="load_table: HTTP 307 Temporary Redirect"):
        fx.info(root, catalog_opts=o)


def test_replace_meeting_a_concurrent_append_is_re_derived(peer, tmp_path):
    # Compaction commits a Replace (the complete file list). Another engine
    # appends between its read and its commit: the service refuses with 409,
    # and the retry applies the compaction to the fresh list, keeping the
    # other engine's file.
    import pyarrow as pa
    root, o = str(tmp_path / "t"), opts(peer)
    vecs = vectors(30)
    for k in range(3):
        write(root, o, vecs[k * 10:(k + 1) * 10], start=k * 10)

    def foreign_append():
        t = peer.catalog.load_table(("default", "table"))
        t.append(pa.table({"text": ["foreign"], "doc": ["f0"],
                           "embedding": pa.array([vecs[0].tobytes()], pa.binary(32))}))

    peer.script("POST", "/tables/table", [("call", foreign_append)])
    conflicts = peer.conflicts
    out = fx.compact(root, min_files=2, catalog_opts=o)
    assert out["files_compacted"] == 1
    assert peer.conflicts == conflicts + 1  # refused once, then landed
    _, rows = pyiceberg_rows(peer)
    assert sorted(rows.column("doc").to_pylist()) == sorted([str(i) for i in range(30)] + ["f0"])
    assert fx.info(root, catalog_opts=o)["files"] == 2


def test_deferred_write_publishes_its_index_through_the_service(peer, tmp_path):
    root, o = str(tmp_path / "t"), opts(peer)
    vecs = vectors(200, dim=16, seed=4)
    w = fx.TableWriter(root, dim=16, precision="f32", catalog_opts=o)
    w.write_batch_auto_deferred([f"r{i}" for i in range(200)], vecs.tolist(),
                                extra_columns={"doc": [str(i) for i in range(200)]})
    w.commit()
    deadline = time.monotonic() + 90
    while True:
        info = fx.info(root, catalog_opts=o)
        if info["indexed_files"] == 1 or info["failed_files"] or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    del w
    assert (info["files"], info["indexed_files"], info["failed_files"]) == (1, 1, 0)
    assert fx.search(root, vecs[7].tolist(), top_k=1, catalog_opts=o)[0]["row_id"] == 7
    assert pyiceberg_rows(peer)[1].num_rows == 200


def test_load_answer_of_exactly_the_limit_is_decoded(peer, tmp_path):
    import urllib.request
    root, o = str(tmp_path / "t"), opts(peer)
    write(root, o, vectors(5))
    with urllib.request.urlopen(peer.url + "/v1/namespaces/default/tables/table") as r:
        real = json.loads(r.read())
    head = json.dumps({"metadata": real["metadata"], "pad": ""}).encode()
    exact = json.dumps({"metadata": real["metadata"], "pad": "p" * ((64 << 20) - len(head))}).encode()
    assert len(exact) == 64 << 20
    peer.script("GET", "/tables/table", [("status", 200, exact)])
    assert fx.info(root, catalog_opts=o)["rows"] == 5
    peer.script("GET", "/tables/table", [("status", 200, exact + b" ")])
    with pytest.raises(Exception, match="load_table: response exceeds 67108864 byte limit"):
        fx.info(root, catalog_opts=o)


# --- concurrent writers -----------------------------------------------------


WRITER = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import numpy as np
    import _fenwix as fx
    root, url, me, n = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    o = {"catalog": "rest", "rest_uri": url}
    for i in range(n):
        w = fx.TableWriter(root, dim=4, precision="f32", catalog_opts=o)
        w.write_batch([f"w{me}-{i}"], np.ones((1, 4), np.float32).tolist(),
                      extra_columns={"doc": [f"w{me}-{i}"]})
        print(w.commit(), flush=True)
""")


def test_two_processes_committing_in_a_loop_lose_nothing(peer, tmp_path):
    root = str(tmp_path / "t")
    write(root, opts(peer), vectors(1, dim=4))
    script = tmp_path / "writer.py"
    script.write_text(WRITER)
    procs = [subprocess.Popen([sys.executable, str(script), str(BUILD / "python"), root, peer.url,
                               str(me), "12"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) for me in range(2)]
    outs = [p.communicate(timeout=240) for p in procs]
    assert all(p.returncode == 0 for p in procs), [o[1][-2000:] for o in outs]
    landed = [int(x) for out, _ in outs for x in out.split()]
    assert len(set(landed)) == 24
    t, rows = pyiceberg_rows(peer)
    docs = sorted(d for d in rows.column("doc").to_pylist() if d.startswith("w"))
    assert docs == sorted(f"w{me}-{i}" for me in range(2) for i in range(12))
    ids = {s.snapshot_id for s in t.metadata.snapshots}
    assert set(landed) <= ids


# --- changes without an answer, location spellings, a private authority -----


def test_a_change_without_an_answer_is_sent_once_and_settled_by_reading(peer, tmp_path):
    root, o = str(tmp_path / "t"), opts(peer)
    # The table's creation is applied, then the connection closes unanswered.
    peer.script("POST", "/namespaces/default/tables", [("drop",)])
    write(root, o, vectors(5))
    assert len(peer.requests("POST", "/namespaces/default/tables")) == 1
    # The same for a schema change: one request, reported as the success it is.
    peer.script("POST", "/tables/table", [("drop",)])
    before = len(peer.requests("POST", "/tables/table"))
    fx.add_column(root, "score", "double", catalog_opts=o)
    assert len(peer.requests("POST", "/tables/table")) == before + 1
    t, rows = pyiceberg_rows(peer)
    assert "score" in [f.name for f in t.schema().fields] and rows.num_rows == 5
    # A change that was lost unapplied is a store error, and is not sent again.
    peer.script("POST", "/tables/table", [("hangup",)])
    with pytest.raises(Exception, match="^store error: "):
        fx.add_column(root, "rank", "int", catalog_opts=o)
    assert len(peer.requests("POST", "/tables/table")) == before + 2
    assert "rank" not in [f.name for f in pyiceberg_rows(peer)[0].schema().fields]
    # A commit without an answer is sent once too.
    peer.script("POST", "/tables/table", [("drop",)])
    sid = write(root, o, vectors(5, seed=1), start=5)
    assert len(peer.requests("POST", "/tables/table")) == before + 3
    assert fx.info(root, catalog_opts=o)["snapshot_id"] == sid


@pytest.mark.parametrize("spelling", [
    lambda loc: loc[len("file://"):],                      # /p/t/default/table
    lambda loc: "file:" + loc[len("file://"):],            # file:/p/...
    lambda loc: "file://localhost" + loc[len("file://"):],
    lambda loc: "file://" + loc[len("file://"):].replace("/", "//") + "/",
])
def test_the_service_may_spell_our_location_its_own_way(peer, tmp_path, spelling):
    root, o = str(tmp_path / "t"), opts(peer)
    write(root, o, vectors(5))
    peer.respell = spelling
    sid = write(root, o, vectors(5, seed=1), start=5)
    fx.add_column(root, "score", "double", catalog_opts=o)
    hits = fx.search(root, vectors(5, seed=1)[2].tolist(), top_k=1, catalog_opts=o)
    assert abs(hits[0]["distance"]) < 1e-5
    assert fx.info(root, catalog_opts=o)["snapshot_id"] == sid


def test_new_files_go_below_our_location_and_elsewhere_is_refused(peer, tmp_path):
    root, o = str(tmp_path / "t"), opts(peer)
    write(root, o, vectors(5))
    ours = Path(root) / "default" / "table"
    # A location below ours is accepted, but the snapshot files go to ours.
    peer.respell = lambda loc: loc + "/nested"
    write(root, o, vectors(5, seed=1), start=5)
    assert not (ours / "nested").exists()
    assert len(list((ours / "metadata").glob("snap-*.avro"))) == 2
    # Another host's file, or another folder, is not ours.
    for other in (lambda loc: loc.replace("file://", "file://otherhost", 1),
                  lambda loc: loc.replace("/default/table", "/default/tablex")):
        peer.respell = other
        with pytest.raises(Exception, match="not the table's location"):
            write(root, o, vectors(5, seed=2), start=10)


def test_a_private_certificate_authority_is_trusted_from_the_environment(tmp_path, monkeypatch):
    from rest_peer import make_test_authority
    ca, cert, key = make_test_authority(tmp_path / "tls")
    for k in ("SSL_CERT_FILE", "CURL_CA_BUNDLE", "AWS_CA_BUNDLE"):
        monkeypatch.delenv(k, raising=False)
    root = str(tmp_path / "t")
    with RestPeer(tmp_path / "peer", tls=(cert, key)) as p:
        o = opts(p)
        # Verification is on: an authority nobody named is refused.
        with pytest.raises(Exception, match="store error: .*(SSL|certificate)"):
            write(root, o, vectors(5))
        monkeypatch.setenv("SSL_CERT_FILE", ca)
        write(root, o, vectors(5))
        monkeypatch.delenv("SSL_CERT_FILE")
        monkeypatch.setenv("CURL_CA_BUNDLE", ca)
        assert fx.info(root, catalog_opts=o)["rows"] == 5
        # AWS_CA_BUNDLE is for S3 alone.
        monkeypatch.delenv("CURL_CA_BUNDLE")
        monkeypatch.setenv("AWS_CA_BUNDLE", ca)
        with pytest.raises(Exception, match="store error: .*(SSL|certificate)"):
            fx.info(root, catalog_opts=o)
