"""create_table, info and the catalog options, against a local folder."""
import json
import os
from pathlib import Path

import pyarrow as pa
import pytest


def metadata(root, ns="default", name="table"):
    meta = Path(root) / ns / name / "metadata"
    version = (meta / "version-hint.text").read_text().strip()
    return json.loads((meta / f"v{version}.metadata.json").read_text())


def test_create_then_info_then_create_again(fx, tmp_path):
    root = str(tmp_path / "t")
    assert fx.create_table(root, 4) is True
    i = fx.info(root)
    assert list(i) == ["table", "location", "vector_column", "vector_dim", "vector_metric", "files",
                       "indexed_files", "failed_files", "foreign_files", "foreign_file_paths", "rows",
                       "size_bytes", "snapshot_id"]
    assert i == {"table": "default.table", "location": f"file://{root}/default/table",
                 "vector_column": "embedding", "vector_dim": "4", "vector_metric": "cosine",
                 "files": 0, "indexed_files": 0, "failed_files": 0, "foreign_files": 0,
                 "foreign_file_paths": [], "rows": 0, "size_bytes": 0, "snapshot_id": None}
    with pytest.raises(ValueError) as e:
        fx.create_table(root, 4)
    assert str(e.value) == "catalog error: table default.table already exists"


def test_created_table_properties_and_outside_reader(fx, tmp_path):
    root = str(tmp_path / "t")
    assert fx.create_table(root, 8, vector_column="vec", metric="dot_product", precision="f32",
                           hnsw_m=12, hnsw_ef_construction=80, pre_normalize=True, modality="image",
                           fts_columns=" body , title", fts_tokenizer="en_stem",
                           embedding_model="mini@2", format_version=1, partition_value="ignored")
    m = metadata(root)
    assert m["format-version"] == 2
    p = m["properties"]
    expect = {"fenwix.format-version": "1", "fenwix.vector-column": "vec", "fenwix.vector-dim": "8",
              "fenwix.vector-metric": "dotproduct", "fenwix.vector-precision": "f32",
              "fenwix.hnsw-m": "12", "fenwix.hnsw-ef-construction": "80", "fenwix.pre-normalize": "true",
              "fenwix.modality-vec": "image", "fenwix.embedding-model": "mini@2",
              "fenwix.fts.enabled": "true", "fenwix.fts.text-columns": " body , title",
              "fenwix.fts.tokenizer": "en_stem"}
    for k, v in expect.items():
        assert p[k] == v, k
    assert "ignored" not in json.dumps(m)
    pyiceberg = pytest.importorskip("pyiceberg.table")
    meta_file = Path(root) / "default" / "table" / "metadata" / "v1.metadata.json"
    t = pyiceberg.StaticTable.from_metadata(str(meta_file))
    assert t.metadata.properties["fenwix.vector-dim"] == "8"
    assert t.current_snapshot() is None


def test_defaults_leave_optional_properties_out(fx, tmp_path):
    root = str(tmp_path / "t")
    fx.create_table(root, 4, fts_tokenizer="ignored without columns", hnsw_m=None)
    p = metadata(root)["properties"]
    assert p["fenwix.vector-precision"] == "f16"
    for k in ["fenwix.hnsw-m", "fenwix.hnsw-ef-construction", "fenwix.pre-normalize",
              "fenwix.embedding-model", "fenwix.fts.enabled", "fenwix.fts.tokenizer",
              "fenwix.modality-embedding", "fenwix.partition-by"]:
        assert k not in p, k


def test_format_version_three_and_other_identities(fx, tmp_path):
    root = str(tmp_path / "t")
    fx.create_table(root, 4, format_version=3, namespace="agents", table_name="memories")
    assert metadata(root, "agents", "memories")["format-version"] == 3
    with pytest.raises(ValueError):
        fx.info(root)  # info always reads default.table
    with pytest.raises(ValueError):
        fx.create_table(root, 4, namespace="../escape")


def test_partitioned_table(fx, tmp_path):
    root = str(tmp_path / "t")
    fx.create_table(root, 4, partition_fields_json=
                    ' [ ["region", "identity", "string"], {"column": "day", "transform": "truncate[4]", '
                    '"column_type": "string", "extra": [1, {"x": 2}]} ] ')
    m = metadata(root)
    spec = [s for s in m["partition-specs"] if s["spec-id"] == m["default-spec-id"]][0]["fields"]
    assert [f["name"] for f in spec] == ["region", "day"]
    root2 = str(tmp_path / "t2")
    fx.create_table(root2, 4, partition_by="region", partition_column_type="string")
    m = metadata(root2)
    assert m["properties"]["fenwix.partition-by"] == "region"
    spec = [s for s in m["partition-specs"] if s["spec-id"] == m["default-spec-id"]][0]["fields"]
    assert [(f["name"], f["transform"]) for f in spec] == [("region", "identity")]
    pyiceberg = pytest.importorskip("pyiceberg.table")
    t = pyiceberg.StaticTable.from_metadata(str(Path(root2) / "default" / "table" / "metadata" / "v1.metadata.json"))
    assert [f.name for f in t.spec().fields] == ["region"]


@pytest.mark.parametrize("kwargs, text", [
    (dict(metric="Cosine"), "unknown metric 'Cosine' — use cosine, euclidean, dot_product, or normalized_cosine"),
    (dict(metric="normalizedcosine"), "unknown metric 'normalizedcosine' — use cosine, euclidean, dot_product, or normalized_cosine"),
    (dict(precision="F32"), "unknown precision 'F32' — use f32, f16, or i8"),
    (dict(precision=""), "unknown precision '' — use f32, f16, or i8"),
    (dict(modality="Text"), "unknown modality: Text"),
    (dict(format_version=4), "unsupported format version: 4"),
    (dict(hnsw_m=1), "hnsw_m must be at least 2 (got 1)"),
    (dict(hnsw_ef_construction=0), "hnsw_ef_construction must be at least 1 (got 0)"),
    (dict(partition_fields_json="   "), None),
    (dict(partition_fields_json='[{"column": "a", "column_type": "string"}]'), None),
    (dict(partition_fields_json='[["a", "b"]]'), None),
    (dict(partition_fields_json='[] x'), None),
    (dict(modality="Text", partition_fields_json="{"), "unknown modality: Text"),
])
def test_create_table_value_errors(fx, tmp_path, kwargs, text):
    root = str(tmp_path / "t")
    with pytest.raises(ValueError) as e:
        fx.create_table(root, 4, **kwargs)
    if text is None:
        assert str(e.value).startswith("invalid partition_fields_json: ")
        assert " at line " in str(e.value)
    else:
        assert str(e.value) == text
    assert not (Path(root) / "default").exists()


def test_partition_json_names_the_missing_member(fx, tmp_path):
    with pytest.raises(ValueError) as e:
        fx.create_table(str(tmp_path), 4, partition_fields_json='[{"column": "a", "column_type": "s"}]')
    assert "transform" in str(e.value)


@pytest.mark.parametrize("opts, text", [
    ({"catalog": "Hadoop"}, 'unknown catalog backend: Hadoop (supported: "hadoop", "rest")'),
    ({"catalog": "rest", "rest_auth": "bearer", "rest_token": "t"},
     'catalog_opts[\'catalog\']="rest" requires "rest_uri"'),
    ({"catalog": "rest", "rest_uri": "http://127.0.0.1:1", "rest_auth": "Bearer"}, "unknown rest_auth: Bearer"),
    ({"catalog": "rest", "rest_uri": "http://127.0.0.1:1", "rest_auth": "bearer"},
     'rest_auth="bearer" requires "rest_token"'),
    ({"catalog": "rest", "rest_uri": "u", "rest_auth": "oauth2", "rest_oauth_client_id": "i",
      "rest_oauth_client_secret": "s3cr3t"}, 'rest_auth="oauth2" requires "rest_oauth_token_endpoint"'),
    ({"catalog": "rest", "rest_uri": "u", "rest_auth": "oauth2", "rest_oauth_token_endpoint": "e",
      "rest_oauth_client_secret": "s3cr3t"}, 'rest_auth="oauth2" requires "rest_oauth_client_id"'),
    ({"catalog": "rest", "rest_uri": "u", "rest_auth": "oauth2", "rest_oauth_token_endpoint": "e",
      "rest_oauth_client_id": "i"}, 'rest_auth="oauth2" requires "rest_oauth_client_secret"'),
])
def test_catalog_opts_errors(fx, tmp_path, opts, text):
    for call in (lambda: fx.info(str(tmp_path), opts), lambda: fx.create_table(str(tmp_path), 4, catalog_opts=opts)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text


def test_unreachable_rest_catalog_fails_without_echoing_secrets(fx, tmp_path):
    opts = {"catalog": "rest", "rest_uri": "http://127.0.0.1:1", "rest_auth": "bearer", "rest_token": "s3cr3t"}
    with pytest.raises(Exception) as e:
        fx.create_table(str(tmp_path), 4, catalog_opts=opts)
    assert "store error: " in str(e.value)
    assert "s3cr3t" not in str(e.value)
    assert not list(tmp_path.iterdir())


def test_catalog_error_comes_before_metric_error(fx, tmp_path):
    with pytest.raises(ValueError) as e:
        fx.create_table(str(tmp_path), 4, metric="nope", catalog_opts={"catalog": "x"})
    assert str(e.value).startswith("unknown catalog backend: x")


def test_hadoop_options_and_ignored_rest_keys(fx, tmp_path):
    root = str(tmp_path / "t")
    for i, opts in enumerate([None, {}, {"catalog": "hadoop"}, {"rest_uri": "x", "rest_auth": "weird"}]):
        name = f"t{i}"
        fx.create_table(root, 4, table_name=name, catalog_opts=opts)
        assert (Path(root) / "default" / name / "metadata" / "version-hint.text").exists()


def test_relative_and_file_url_paths(fx, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    fx.create_table("rel/./dir//x", 4)
    assert fx.info("rel/dir/x")["location"] == f"file://{tmp_path}/rel/dir/x/default/table"
    fx.create_table(f"file://{tmp_path}/u", 4)
    assert fx.info(f"file://{tmp_path}/u")["location"] == f"file://{tmp_path}/u/default/table"
    assert fx.info(str(tmp_path / "u"))["vector_dim"] == "4"
    # One slash after the scheme is a local path, not an object store.
    with pytest.raises(ValueError) as e:
        fx.info("s3:/bucket")
    assert "store_from_url" not in str(e.value)


def test_info_errors_are_core_texts(fx, tmp_path):
    # No table: the catalog's error text, unchanged.
    with pytest.raises(ValueError) as e:
        fx.info(str(tmp_path / "nothing"))
    assert str(e.value) == f"catalog error: no such table default.table at file://{tmp_path}/nothing/default/table"
    with pytest.raises(ValueError) as e:
        fx.info("gs://")
    # The object-store location is refused or fails later, always as a ValueError.
    assert isinstance(e.value, ValueError)


def test_a_failure_leaves_nothing_behind(fx, tmp_path):
    root = str(tmp_path / "t")
    with pytest.raises(ValueError):
        fx.info(root)
    fx.create_table(root, 4)
    assert fx.info(root)["files"] == 0


def table_tool():
    import shutil
    build = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
    tool = build / "bin" / "fenwix_py_table_tool"
    if not tool.exists():
        pytest.skip("fenwix_py_table_tool is not built")
    return str(tool)


def test_info_counts_files_by_index_state(fx, tmp_path):
    import subprocess
    root = str(tmp_path / "t")
    fx.create_table(root, 2)
    out = subprocess.run([table_tool(), "append", root, "ready:data/a.parquet:10:1000",
                          "failed:data/b.parquet:20:2000", "indexing:data/c.parquet:30:3000",
                          "foreign:data/other-engine.parquet:40:4000"],
                         capture_output=True, text=True, check=True)
    first = int(out.stdout)
    i = fx.info(root)
    assert (i["files"], i["indexed_files"], i["failed_files"], i["foreign_files"]) == (4, 2, 1, 1)
    # Paths as the catalog records them (it makes them absolute).
    assert [p.rsplit("/", 2)[-2:] for p in i["foreign_file_paths"]] == [["data", "other-engine.parquet"]]
    assert (i["rows"], i["size_bytes"], i["snapshot_id"]) == (100, 10000, first)
    out = subprocess.run([table_tool(), "append", root, "foreign:data/x.parquet:1:1"],
                         capture_output=True, text=True, check=True)
    i = fx.info(root)
    assert i["snapshot_id"] == int(out.stdout) != first
    assert i["files"] == 5
    assert sorted(p.rsplit("/", 1)[-1] for p in i["foreign_file_paths"]) == ["other-engine.parquet", "x.parquet"]


def test_calls_from_several_threads(fx, tmp_path):
    # The calls release the interpreter lock while the catalog works, so
    # these run at once; the catalog alone decides who creates the table.
    import threading
    results = []
    lock = threading.Lock()

    def create(root):
        try:
            r = fx.create_table(root, 4)
        except ValueError as e:
            r = str(e)
        with lock:
            results.append((root, r))

    own = [str(tmp_path / f"t{i}") for i in range(6)]
    shared = [str(tmp_path / "shared")] * 6
    threads = [threading.Thread(target=create, args=(r,)) for r in own + shared]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r is True for root, r in results if root in own)
    on_shared = [r for root, r in results if root == shared[0]]
    assert on_shared.count(True) == 1, on_shared
    assert all(r is True or "default.table" in r for r in on_shared), on_shared
    assert all(fx.info(r)["vector_dim"] == "4" for r in own + shared[:1])


@pytest.mark.parametrize("spelling", ["F32", "BF16", "", "f64"])
def test_every_entry_point_refuses_a_precision_it_does_not_know(fx, tmp_path, spelling):
    text = f"unknown precision '{spelling}' — use f32, f16, or i8"
    root = str(tmp_path / "t")
    with pytest.raises(ValueError) as e:
        fx.TableWriter(root, dim=2, precision=spelling)
    assert str(e.value) == text
    assert not (Path(root) / "default").exists()
    fx.create_table(root, 2)
    with pytest.raises(ValueError) as e:
        fx.add_vector_column(root, "img", 2, precision=spelling)
    assert str(e.value) == text
    w = fx.TableWriter(root, dim=2)
    with pytest.raises(ValueError) as e:
        w.write_batch_multi(["a"], [(fx.VectorColSpec("embedding", 2, precision=spelling), [[1.0, 0.0]])])
    assert str(e.value) == text


def test_a_writer_follows_the_tables_metric_column_and_precision(fx, tmp_path):
    root = str(tmp_path / "t")
    fx.create_table(root, 2, metric="euclidean", precision="f32", vector_column="vec")
    w = fx.TableWriter(root, dim=2)
    w.write_batch(["a", "b", "c"], [[0.0, 1.0], [3.0, 4.0], [10.0, 0.0]])
    w.commit()
    m = metadata(root)
    assert (m["properties"]["fenwix.vector-metric"], m["properties"]["fenwix.vector-precision"]) == \
        ("euclidean", "f32")
    # One metric everywhere: the index search and the exact re-score agree
    # on euclidean distances.
    plain = fx.search(root, [0.0, 0.0], top_k=3)
    exact = fx.search(root, [0.0, 0.0], top_k=3, rerank_factor=1)
    assert [h["row_id"] for h in plain] == [0, 1, 2]
    assert [h["distance"] for h in plain] == pytest.approx([h["distance"] for h in exact], rel=1e-5)
    assert [h["distance"] for h in exact] == pytest.approx([1.0, 5.0, 10.0], rel=1e-5)
    t = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [0.0, 0.0], top_k=1))).read_all()
    assert "vec" in t.schema.names and "embedding" not in t.schema.names
    # Asked for explicitly, a contradicting setting is refused.
    for kwargs, text in [(dict(metric="cosine"), "metric 'cosine' contradicts the table's metric 'euclidean'"),
                         (dict(precision="f16"), "precision 'f16' contradicts the table's precision 'f32'"),
                         (dict(vector_column="embedding"),
                          "vector_column 'embedding' contradicts the table's vector_column 'vec'")]:
        with pytest.raises(ValueError, match=text):
            fx.TableWriter(root, dim=2, **kwargs)
    fx.TableWriter(root, dim=2, metric="euclidean", precision="f32", vector_column="vec").commit()


def test_info_reports_one_version_while_commits_land(fx, tmp_path):
    # Appends land from a second thread while info is called in a loop: the
    # snapshot id info reports must be the one its file and row counts come
    # from, never the version before a commit paired with the files after it.
    import threading
    root = str(tmp_path / "t")
    fx.create_table(root, 2)
    rows_at = {}
    done = threading.Event()

    def append():
        try:
            for i in range(40):
                w = fx.TableWriter(root, dim=2)
                w.write_batch(["a", "b"], [[1.0, 0.0], [0.0, 1.0]])
                rows_at[w.commit()] = 2 * (i + 1)
        finally:
            done.set()

    t = threading.Thread(target=append)
    t.start()
    seen = []
    while not done.is_set():
        i = fx.info(root)
        seen.append((i["snapshot_id"], i["files"], i["rows"]))
    t.join()
    assert len(rows_at) == 40
    torn = [s for s in seen if s[0] is not None and (s[1] * 2, rows_at[s[0]]) != (s[2], s[2])]
    assert torn == []
