"""Tables that other Iceberg readers read as _fenwix does: a lost version
hint, damaged metadata, batch columns in the table's own types, every schema
column in every file, the metadata fields the Iceberg table format requires, and the
inputs that would break a table for every reader."""
import json
import os

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from test_field_ids import metadata_file, readers

E = [[1, 0, 0, 0], [0, 1, 0, 0]]


def meta_dir(root):
    return os.path.join(root, "default", "table", "metadata")


def write(fx, root, texts, extra=None, **kw):
    w = fx.TableWriter(root, dim=4, **kw)
    w.write_batch(texts, [E[i % 2] for i in range(len(texts))], extra_columns=extra)
    return w.commit()


def scan(root, columns):
    StaticTable, con = readers()
    t = StaticTable.from_metadata(metadata_file(root))
    got = t.scan(selected_fields=tuple(columns)).to_arrow().to_pydict()
    ours = sorted(zip(*[got[c] for c in columns]))
    sql = f"SELECT {', '.join(columns)} FROM iceberg_scan('{metadata_file(root)}')"
    assert sorted(con.execute(sql).fetchall()) == ours
    return ours


def fetched(fx, root, columns):
    rows = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [1, 0, 0, 0], top_k=100))).read_all()
    return sorted(zip(*[rows.column(c).to_pylist() for c in columns]))


def test_missing_version_hint_keeps_the_table(fx, tmp_path):
    root = str(tmp_path / "t")
    for i in range(3):
        write(fx, root, [f"r{i}a", f"r{i}b"])
    uuid = json.load(open(metadata_file(root)))["table-uuid"]
    os.remove(os.path.join(meta_dir(root), "version-hint.text"))
    assert len(fx.search(root, [1, 0, 0, 0], top_k=10)) == 6
    write(fx, root, ["r3a", "r3b"])
    doc = json.load(open(metadata_file(root)))
    assert doc["table-uuid"] == uuid and len(doc["snapshots"]) == 4
    assert scan(root, ["text"]) == sorted((f"r{i}{s}",) for i in range(4) for s in "ab")


@pytest.mark.parametrize("key,value,error", [
    ("format-version", 4, "unsupported format version: 4"),
    ("current-schema-id", 9, "current schema not found in metadata"),
])
def test_damaged_metadata_is_refused(fx, tmp_path, key, value, error):
    root = str(tmp_path / "t")
    write(fx, root, ["a", "b"], {"n": [1, 2]})
    path = metadata_file(root)
    doc = json.load(open(path))
    doc[key] = value
    open(path, "w").write(json.dumps(doc, indent=2))
    before = sorted(os.listdir(meta_dir(root)))
    with pytest.raises(ValueError, match=error):
        fx.TableWriter(root, dim=4)
    with pytest.raises(ValueError, match=error):
        fx.add_column(root, "x", "string")
    with pytest.raises(ValueError, match=error):
        fx.search(root, [1, 0, 0, 0])
    assert sorted(os.listdir(meta_dir(root))) == before


def newest_file(root):
    data = os.path.join(root, "data")
    return max((os.path.join(data, n) for n in os.listdir(data) if n.endswith(".parquet")),
               key=os.path.getmtime)


def types_by_id(root, path):
    """{column name in the table: Arrow type of the file's column with its field id}."""
    doc = json.load(open(metadata_file(root)))
    schema = next(s for s in doc["schemas"] if s["schema-id"] == doc["current-schema-id"])
    ids = {f["id"]: f["name"] for f in schema["fields"]}
    return {ids[int(f.metadata[b"PARQUET:field_id"])]: f.type for f in pq.read_schema(path)}


TS = 1_700_000_000_123_456_789  # ns; stored as 1_700_000_000_123_456 us
ADDED = [  # (column type, value written, value read back, Arrow type stored)
    ("int", 7, 7, pa.int32()),
    ("long", 8, 8, pa.int64()),
    ("float", 1.5, 1.5, pa.float32()),
    ("double", 0.1, 0.1, pa.float64()),
    ("boolean", True, True, pa.bool_()),
    ("string", "s", "s", pa.string()),
    ("date", 19000, "2022-01-08", pa.date32()),
    ("binary", "xy", b"xy", pa.binary()),
    ("timestamp", TS, TS // 1000, pa.timestamp("us")),
    ("timestamptz", TS, TS // 1000, pa.timestamp("us", "UTC")),
]


def arrow_rows(table, columns):
    """Rows of an Arrow table with timestamps as microseconds and dates as
    ISO texts (how the duckdb query below gives them)."""
    out = []
    for c in columns:
        col = table.column(c)
        if pa.types.is_timestamp(col.type):
            col = col.cast(pa.timestamp("us", col.type.tz)).cast(pa.int64())
        elif pa.types.is_date(col.type):
            col = col.cast(pa.string())
        out.append(col.to_pylist())
    return sorted(zip(*out), key=str)


def duck_rows(root, columns, types):
    """duckdb's rows, read with the same conventions (duckdb hands out
    timestamptz only through pytz, which is not installed)."""
    _, con = readers()
    exprs = [f'epoch_us("{c}")' if types.get(c, "").startswith("timestamp") else
             f'CAST("{c}" AS VARCHAR)' if types.get(c) == "date" else f'"{c}"' for c in columns]
    sql = f"SELECT {', '.join(exprs)} FROM iceberg_scan('{metadata_file(root)}')"
    return sorted(con.execute(sql).fetchall(), key=str)


def fetched_table(fx, root):
    return pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [1, 0, 0, 0], top_k=100))).read_all()


@pytest.mark.parametrize("version", [2, 3])
def test_batch_columns_are_written_in_the_table_types(fx, tmp_path, version):
    root = str(tmp_path / "t")
    write(fx, root, ["a", "b"], {"id": [1, 2]}, format_version=version)
    for t, *_ in ADDED:
        fx.add_column(root, f"c_{t}", t)
    extra = {"id": [3]}
    for t, given, *_ in ADDED:
        extra[f"c_{t}"] = [fx.TimestampNs(given) if t.startswith("timestamp") else given]
    write(fx, root, ["c"], extra)
    stored = types_by_id(root, newest_file(root))
    assert {t: stored[f"c_{t}"] for t, *_ in ADDED} == {t: a for t, _, _, a in ADDED}
    assert stored["id"] == pa.int64()
    cols = ["text", "id"] + [f"c_{t}" for t, *_ in ADDED]
    types = {f"c_{t}": t for t, *_ in ADDED}
    want = sorted([("a", 1) + (None,) * len(ADDED), ("b", 2) + (None,) * len(ADDED),
                   ("c", 3) + tuple(r for _, _, r, _ in ADDED)], key=str)
    assert duck_rows(root, cols, types) == want
    assert arrow_rows(fetched_table(fx, root), cols) == want
    StaticTable, _ = readers()
    assert arrow_rows(StaticTable.from_metadata(metadata_file(root)).scan().to_arrow(), cols) == want


@pytest.mark.parametrize("extra,column", [
    ({"id": ["three"]}, "id"),
    ({"c_int": [2**40]}, "c_int"),
    ({"c_double": ["x"]}, "c_double"),
    ({"c_ts": [5]}, "c_ts"),
])
def test_values_that_do_not_fit_their_column_are_refused(fx, tmp_path, extra, column):
    root = str(tmp_path / "t")
    write(fx, root, ["a", "b"], {"id": [1, 2]})
    fx.add_column(root, "c_int", "int")
    fx.add_column(root, "c_double", "double")
    fx.add_column(root, "c_ts", "timestamptz")
    files = sorted(os.listdir(os.path.join(root, "data")))
    w = fx.TableWriter(root, dim=4)
    with pytest.raises(TypeError, match=f"column '{column}' is "):
        w.write_batch(["c"], [E[0]], extra_columns=extra)
    assert sorted(os.listdir(os.path.join(root, "data"))) == files
    w.write_batch(["c"], [E[0]], extra_columns={"id": [3]})  # the writer is still usable
    w.commit()
    assert scan(root, ["text", "id"]) == [("a", 1), ("b", 2), ("c", 3)]


@pytest.mark.parametrize("version", [2, 3])
def test_timestamps_are_microseconds(fx, tmp_path, version):
    root = str(tmp_path / "t")
    write(fx, root, ["a", "b"], {"n": [1, 2]}, format_version=version)
    # The column first appears in a later batch, and holds nanoseconds.
    write(fx, root, ["c"], {"n": [3], "at": [fx.TimestampNs(TS)]})
    assert types_by_id(root, newest_file(root))["at"] == pa.timestamp("us", "UTC")
    doc = json.load(open(metadata_file(root)))
    schema = next(s for s in doc["schemas"] if s["schema-id"] == doc["current-schema-id"])
    assert next(f for f in schema["fields"] if f["name"] == "at")["type"] == "timestamptz"
    want = [("a", None), ("b", None), ("c", TS // 1000)]
    assert arrow_rows(fetched_table(fx, root), ["text", "at"]) == want
    assert duck_rows(root, ["text", "at"], {"at": "timestamptz"}) == want
    if version == 2:
        StaticTable, _ = readers()
        t = StaticTable.from_metadata(metadata_file(root)).scan(selected_fields=("text", "at")).to_arrow()
        assert t.schema.field("at").type == pa.timestamp("us", "UTC")
        assert arrow_rows(t, ["text", "at"]) == want


@pytest.mark.parametrize("defaults,new_rows", [({}, None), ({"write_default": 9}, 9)])
def test_files_carry_every_schema_column(fx, tmp_path, defaults, new_rows):
    root = str(tmp_path / "t")
    write(fx, root, ["a", "b"], format_version=3)
    fx.add_column(root, "n", "long", initial_default=7, **defaults)
    write(fx, root, ["c", "d"])  # the batch leaves n out
    assert types_by_id(root, newest_file(root))["n"] == pa.int64()
    assert pq.read_table(newest_file(root)).column("n").to_pylist() == [new_rows, new_rows]
    want = [("a", 7), ("b", 7), ("c", new_rows), ("d", new_rows)]
    assert fetched(fx, root, ["text", "n"]) == want
    _, con = readers()
    got = sorted(con.execute(f"SELECT text, n FROM iceberg_scan('{metadata_file(root)}')").fetchall(),
                 key=str)
    assert got[2:] == want[2:]


def avro(path):
    import fastavro
    with open(path.removeprefix("file://"), "rb") as f:
        r = fastavro.reader(f)
        return list(r), {k: v.decode() if isinstance(v, bytes) else v for k, v in r.metadata.items()}


@pytest.mark.parametrize("version", [2, 3])
def test_metadata_fields_the_format_requires(fx, tmp_path, version):
    root = str(tmp_path / "t")
    write(fx, root, ["a", "b"], {"tag": ["x", "y"]}, format_version=version)
    write(fx, root, ["c", "d", "e"], {"tag": ["x", "y", "z"], "n": [1, 2, 3]})  # adds a column
    fx.delete_where(root, "tag", ["x"])
    doc = json.load(open(metadata_file(root)))
    schemas = {s["schema-id"]: s for s in doc["schemas"]}
    rows = 0
    for snap in doc["snapshots"]:
        if version == 3:
            assert snap["first-row-id"] == rows
            rows += snap["added-rows"]
        else:
            assert "first-row-id" not in snap and "added-rows" not in snap
        entries, _ = avro(snap["manifest-list"])
        for m in entries:
            if version == 3:
                assert "first_row_id" in m
            else:
                assert "first_row_id" not in m
            records, meta = avro(m["manifest_path"])
            if m["added_snapshot_id"] != snap["snapshot-id"]:
                continue  # carried from an earlier snapshot
            # The schema its files were written with, and its id.
            assert meta["format-version"] == str(version)
            assert json.loads(meta["schema"]) == schemas[snap["schema-id"]]
            assert meta["schema-id"] == str(snap["schema-id"])
            if m["content"] == 0 and version == 3:
                assert m["first_row_id"] == snap["first-row-id"]
    if version == 3:
        assert [s["added-rows"] for s in doc["snapshots"]] == [2, 3, 0]
        assert doc["next-row-id"] == 5
    else:
        assert "next-row-id" not in doc
    path = metadata_file(root)
    # pyiceberg applies no equality deletes: the snapshot before the delete.
    StaticTable, _ = readers()
    t = StaticTable.from_metadata(path).scan(selected_fields=("text", "tag", "n"),
                                             snapshot_id=doc["snapshots"][1]["snapshot-id"]).to_arrow()
    assert sorted(zip(*[t.column(c).to_pylist() for c in ("text", "tag", "n")])) == [
        ("a", "x", None), ("b", "y", None), ("c", "x", 1), ("d", "y", 2), ("e", "z", 3)]
    assert duck_rows(root, ["text", "tag", "n"], {}) == [("b", "y", None), ("d", "y", 2), ("e", "z", 3)]


def test_version_3_types_need_a_version_3_table(fx, tmp_path):
    v2, v3 = str(tmp_path / "v2"), str(tmp_path / "v3")
    write(fx, v2, ["a"], format_version=2)
    write(fx, v3, ["a"], format_version=3)
    for t in ["timestamptz_ns", "timestamp_ns", "variant"]:
        with pytest.raises(ValueError, match="needs a format version 3 table"):
            fx.add_column(v2, f"c_{t}", t)
    fx.add_column(v3, "c_ns", "timestamptz_ns")


def test_inputs_that_would_break_the_table_are_refused(fx, tmp_path, capfd):
    root = str(tmp_path / "t")
    write(fx, root, ["a", "b"], {"doc": ["x", "y"]}, format_version=3)
    assert "equality deletes not implemented" not in capfd.readouterr().err
    before = sorted(os.listdir(meta_dir(root)))
    refused = [
        (lambda: fx.rename_column(root, "embedding", "vec"), "it is a vector column"),
        (lambda: fx.rename_column(root, "nope", "other"), "the table has no such column"),
        (lambda: fx.rename_column(root, "doc", "_distance"), "_distance is reserved"),
        (lambda: fx.add_column(root, "_distance", "double"), "_distance is reserved"),
        (lambda: fx.add_column(root, "", "long"), "must not be empty"),
        (lambda: fx.add_column(root, "a\0b", "long"), "holds a NUL character"),
        (lambda: fx.add_column(root, "n", "long", initial_default="7"), "is not a value of type long"),
        (lambda: fx.add_column(root, "d", "date", write_default=5), "is not a value of type date"),
        (lambda: fx.search(root, [1, 0, 0, 0], hybrid_text="x", bm25_weight=float("nan")), "not NaN"),
        (lambda: fx.search(root, [1, 0, 0, 0], pruning_threshold=float("nan")), "not NaN"),
        (lambda: fx.search_with_data(root, [1, 0, 0, 0], pruning_threshold=float("nan")), "not NaN"),
    ]
    for call, message in refused:
        with pytest.raises(ValueError, match=message):
            call()
    for name in ["_distance", "", "a\0b"]:
        with pytest.raises(ValueError):
            write(fx, root, ["c"], {name: ["v"]})
    assert sorted(os.listdir(meta_dir(root))) == before
    # A default of the column's own type is taken; a version 2 table takes none.
    fx.add_column(root, "d", "date", initial_default="2022-01-08")
    assert arrow_rows(fetched_table(fx, root), ["text", "d"]) == [("a", "2022-01-08"), ("b", "2022-01-08")]
    v2 = str(tmp_path / "v2")
    write(fx, v2, ["a"])
    with pytest.raises(ValueError, match="defaults need a format version 3 table"):
        fx.add_column(v2, "n", "long", initial_default=1)
    # After the refused rename the next writer writes one vector column.
    write(fx, root, ["c"])
    assert [f.name for f in pq.read_schema(newest_file(root))].count("embedding") == 1


def test_delete_rows_refuses_rows_the_file_does_not_have(fx, tmp_path):
    root = str(tmp_path / "t")
    write(fx, root, ["a", "b"], format_version=3)
    hit = fx.search(root, [1, 0, 0, 0], top_k=1)[0]
    before = sorted(os.listdir(meta_dir(root)))
    for rows in ([2], [0, 99]):
        with pytest.raises(ValueError, match=r"row id \d+ is past the 2 rows"):
            fx.delete_rows(root, hit["file"], rows)
    assert sorted(os.listdir(meta_dir(root))) == before
    fx.delete_rows(root, hit["file"], [1])
    assert len(fx.search(root, [1, 0, 0, 0], top_k=10)) == 1


def test_table_paths_with_uri_characters(fx, tmp_path):
    root = str(tmp_path / "a#b?c%d")
    write(fx, root, ["a", "b"], {"n": [1, 2]})
    write(fx, root, ["c"], {"n": [3]})
    doc = json.load(open(metadata_file(root)))
    assert doc["location"] == os.path.join(root, "default", "table")
    assert len(fx.search(root, [1, 0, 0, 0], top_k=10)) == 3
    assert scan(root, ["text", "n"]) == [("a", 1), ("b", 2), ("c", 3)]


@pytest.mark.parametrize("version", [2, 3])
def test_one_table_journey(fx, tmp_path, version):
    """Appends in two column orders, a column of every type added and
    written, a rename, partitioned writes, a row delete (version 3) and an
    equality delete: _fenwix, duckdb and pyiceberg read the same live rows
    and values. Reader limits:
    pyiceberg applies no equality deletes (it reads the snapshot before the
    delete); duckdb drops rows whose column is null on a non-null equality
    delete (every row here has a label)."""
    root = str(tmp_path / "t")
    part = dict(partition_fields=[("region", "identity", "string")], format_version=version)
    write(fx, root, ["a", "b"], {"region": ["us", "us"], "tag": ["x", "y"], "n": [1, 2]}, **part)
    write(fx, root, ["c", "d"], {"n": [3, 4], "tag": ["x", "z"], "region": ["eu", "eu"]}, **part)
    for t, *_ in ADDED:
        fx.add_column(root, f"c_{t}", t)
    extra = {"region": ["eu"], "n": [5], "tag": ["w"]}
    for t, given, *_ in ADDED:
        extra[f"c_{t}"] = [fx.TimestampNs(given) if t.startswith("timestamp") else given]
    write(fx, root, ["e"], extra)
    fx.rename_column(root, "tag", "label")
    write(fx, root, ["f", "g"], {"label": ["x", "v"], "region": ["us", "us"], "n": [6, 7],
                                 "c_int": [8, None]})
    if version == 3:  # a deletion vector: row 1 of the first file is "b"
        first = json.load(open(metadata_file(root)))["snapshots"][0]
        manifest = avro(first["manifest-list"])[0][0]["manifest_path"]
        fx.delete_rows(root, avro(manifest)[0][0]["data_file"]["file_path"], [1])
    before_delete = json.load(open(metadata_file(root)))["current-snapshot-id"]
    fx.delete_where(root, "label", ["x"])

    cols = ["text", "region", "label", "n"] + [f"c_{t}" for t, *_ in ADDED]
    types = {f"c_{t}": t for t, *_ in ADDED}
    blank = (None,) * len(ADDED)
    all_rows = [("a", "us", "x", 1) + blank, ("b", "us", "y", 2) + blank,
                ("c", "eu", "x", 3) + blank, ("d", "eu", "z", 4) + blank,
                ("e", "eu", "w", 5) + tuple(r for _, _, r, _ in ADDED),
                ("f", "us", "x", 6, 8) + blank[1:], ("g", "us", "v", 7) + blank]
    if version == 3:
        all_rows = [r for r in all_rows if r[0] != "b"]
    live = sorted((r for r in all_rows if r[2] != "x"), key=str)
    assert arrow_rows(fetched_table(fx, root), cols) == live
    assert duck_rows(root, cols, types) == live
    # Filtered scans prune by the partition values the rows gave.
    _, con = readers()
    got = con.execute(f"SELECT text FROM iceberg_scan('{metadata_file(root)}', "
                      f"snapshot_from_id => {before_delete}) WHERE region = 'eu'").fetchall()
    assert sorted(got) == [("c",), ("d",), ("e",)]

    path = metadata_file(root)
    StaticTable, _ = readers()
    from pyiceberg.expressions import EqualTo
    t = StaticTable.from_metadata(path)
    assert arrow_rows(t.scan(snapshot_id=before_delete).to_arrow(), cols) == sorted(all_rows, key=str)
    eu = t.scan(snapshot_id=before_delete, row_filter=EqualTo("region", "eu")).to_arrow()
    assert sorted(eu.column("text").to_pylist()) == ["c", "d", "e"]
