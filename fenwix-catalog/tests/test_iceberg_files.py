"""Outside readers check the catalog's Avro files and metadata documents.

fastavro reads every kind of file written here and writes foreign manifests
(deflate codec, null sequence numbers, DELETED entries) that must read back
here; pyiceberg reads our manifest lists, manifests and tables, and its own
metadata documents (committed fixtures) must parse and rewrite losslessly.
"""

import io
import json
import os
import pathlib
import subprocess

import fastavro
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

BUILD = pathlib.Path(
    os.environ.get("FENWIX_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build")
)
TOOL = BUILD / "bin" / "iceberg_files_tool"
FIXTURES = pathlib.Path(__file__).parent / "fixtures"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="iceberg_files_tool not built")


def tool(*args):
    out = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


def tool_json(*args):
    return json.loads(tool(*args))


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    d = tmp_path_factory.mktemp("samples")
    tool("write-samples", d)
    return d


def read_avro(path):
    with open(path, "rb") as f:
        r = fastavro.reader(f)
        meta = {k: v for k, v in r.metadata.items()}
        return r.writer_schema, meta, list(r)


def test_fastavro_reads_data_manifest(samples):
    schema, meta, records = read_avro(samples / "data-manifest.avro")
    fastavro.parse_schema(json.loads(meta["avro.schema"]))
    assert meta["avro.codec"] == "null"
    assert meta["content"] == "data" and meta["format-version"] == "2"
    assert meta["partition-spec-id"] == "1"
    # The fields of the partition spec the manifest is written with, as the format wants.
    assert json.loads(meta["partition-spec"]) == [
        {"field-id": 1000, "name": "region", "source-id": 1, "transform": "identity"}]
    assert len(records) == 2
    a, b = records
    assert a["status"] == 1 and a["snapshot_id"] == 77
    assert a["sequence_number"] == 3 and a["file_sequence_number"] == 3
    df = a["data_file"]
    assert df["content"] == 0 and df["file_format"] == "PARQUET"
    assert df["file_path"] == "s3://b/t/data/a.parquet"
    assert df["record_count"] == 10 and df["file_size_in_bytes"] == 1000
    # A hyphenated partition field name becomes a valid Avro name, id kept.
    assert df["partition"] == {"region": "eu", "bucket": 42, "odd_x2Dname": 7}
    df_fields = next(f for f in schema["fields"] if f["name"] == "data_file")["type"]["fields"]
    part = df_fields[3]
    assert [f["field-id"] for f in part["type"]["fields"]] == [1000, 1001, 1002]
    # Field ids ascending in every map; only decodable bounds are kept.
    assert df["column_sizes"] == [{"key": -1, "value": 2}, {"key": 5, "value": 7},
                                  {"key": 12, "value": 99}]
    assert [x["key"] for x in df["value_counts"]] == [-1, 5, 12]
    assert df["null_value_counts"][0] == {"key": -1, "value": 1}
    assert df["nan_value_counts"] is None
    assert df["lower_bounds"] == [{"key": -1, "value": b"\x00\x01"}]
    assert df["upper_bounds"] == [{"key": 5, "value": b"\xff"}]
    assert df["first_row_id"] == 100 and df["split_offsets"] is None
    ext = json.loads(df["key_metadata"])
    assert list(ext) == ["centroid_b64", "radius", "hnsw_offset", "hnsw_len", "vector_column",
                         "vector_dim", "extra_vector_indexes", "index_status", "batch_id",
                         "partition_value", "first_row_id"]
    assert ext["radius"] == 0.75 and ext["index_status"] == "ready"
    # The second entry: NaN radius and infinite extra radius dropped; empty
    # and missing partition parts are null.
    dfb = b["data_file"]
    assert dfb["partition"] == {"region": "us", "bucket": None, "odd_x2Dname": None}
    extb = json.loads(dfb["key_metadata"])
    assert "radius" not in extb and extb["index_status"] == "indexing"
    assert extb["extra_vector_indexes"][0]["radius"] is None
    assert dfb["column_sizes"] is None and dfb["first_row_id"] is None
    # v3 row lineage field carries the Iceberg field id.
    first_row = next(f for f in df_fields if f["name"] == "first_row_id")
    assert first_row["field-id"] == 142


def test_fastavro_reads_other_files(samples):
    schema, meta, records = read_avro(samples / "empty-manifest.avro")
    assert records == [] and meta["format-version"] == "3"
    assert '"name":"r102"' in meta["avro.schema"]

    _, meta, records = read_avro(samples / "delete-manifest.avro")
    assert meta["content"] == "deletes" and meta["format-version"] == "2"
    assert [r["data_file"]["content"] for r in records] == [2, 2]
    assert [r["data_file"]["equality_ids"] for r in records] == [[1, 3], []]
    assert [r["data_file"]["file_format"] for r in records] == ["AVRO", "PARQUET"]

    _, meta, records = read_avro(samples / "manifest-list.avro")
    assert set(meta) == {"avro.schema", "avro.codec"}
    assert [r["manifest_path"] for r in records] == ["a.avro", "b.avro", "c.avro"]
    assert [r["added_rows_count"] for r in records] == [0, 0, 50]
    for r in records:
        assert (r["sequence_number"], r["min_sequence_number"], r["added_snapshot_id"]) == (3, 3, 7)
        assert (r["added_data_files_count"], r["existing_data_files_count"],
                r["deleted_data_files_count"]) == (1, 0, 0)
        assert r["partitions"] == []
    assert read_avro(samples / "empty-manifest-list.avro")[2] == []


def assert_values(got, values):
    """Equal value by value; "nan" in `values` stands for a NaN read back."""
    assert len(got) == len(values)
    for g, v in zip(got, values):
        if v == "nan":
            assert g != g
        else:
            assert g == v


@pytest.mark.parametrize("name,field,avro_type,values", [
    ("eq-int.avro", "id", "int", [7, 8, -9]),
    ("eq-double.avro", "score", "double", [1000.0, "nan", 1.5]),
    ("eq-float.avro", "f", "float", [pytest.approx(0.1)]),
    ("eq-string.avro", "my_x2Dcol", "string", ["2024-01-01", "x"]),
    ("eq-empty.avro", "id", "long", []),
])
def test_fastavro_reads_equality_delete_files(samples, name, field, avro_type, values):
    schema, meta, records = read_avro(samples / name)
    assert set(meta) == {"avro.schema", "avro.codec"} and meta["avro.codec"] == "null"
    assert schema["name"] == "eq_delete_entry"
    assert schema["fields"] == [{"name": field, "type": avro_type, "field-id": 5}]
    got = [r[field] for r in records]
    assert_values(got, values)


@pytest.mark.parametrize("name,field,arrow_type,values", [
    ("eq-int.parquet", "id", "int32", [7, 8, -9]),
    ("eq-double.parquet", "score", "double", [1000.0, "nan", 1.5]),
    ("eq-float.parquet", "f", "float", [pytest.approx(0.1)]),
    ("eq-string.parquet", "my-col", "string", ["2024-01-01", "x"]),
    ("eq-empty.parquet", "id", "int64", []),
])
def test_pyarrow_reads_parquet_equality_delete_files(samples, name, field, arrow_type, values):
    import pyarrow.parquet as pq
    table = pq.read_table(samples / name)
    assert table.schema.names == [field]
    f = table.schema.field(field)
    assert str(f.type) == arrow_type and not f.nullable
    assert f.metadata[b"PARQUET:field_id"] == b"5"
    got = table.column(field).to_pylist()
    assert_values(got, values)
    # Read back here through the same reader as Avro ones.
    assert [v for _, v in tool_json("read-eq-delete", samples / name)] == \
        [v for _, v in tool_json("read-eq-delete", samples / name.replace(".parquet", ".avro"))]


def test_equality_delete_values_read_back(samples):
    assert tool_json("read-eq-delete", samples / "eq-int.avro") == [["id", "7"], ["id", "8"],
                                                                     ["id", "-9"]]
    assert tool_json("read-eq-delete", samples / "eq-double.avro") == [
        ["score", "1000"], ["score", "NaN"], ["score", "1.5"]]
    assert tool_json("read-eq-delete", samples / "eq-float.avro") == [["f", "0.1"]]
    # The original column name comes back.
    assert tool_json("read-eq-delete", samples / "eq-string.avro")[0] == ["my-col", "2024-01-01"]


# Iceberg's manifest_entry shape as other engines write it (v2 field ids).
def manifest_entry_schema(partition_fields):
    def m(name, kid, vid, vtype, fid):
        return {"name": name, "type": ["null", {"type": "array", "logicalType": "map", "items": {
            "type": "record", "name": f"k{kid}_v{vid}", "fields": [
                {"name": "key", "type": "int", "field-id": kid},
                {"name": "value", "type": vtype, "field-id": vid}]}}], "default": None,
                "field-id": fid}
    return {"type": "record", "name": "manifest_entry", "fields": [
        {"name": "status", "type": "int", "field-id": 0},
        {"name": "snapshot_id", "type": ["null", "long"], "default": None, "field-id": 1},
        {"name": "sequence_number", "type": ["null", "long"], "default": None, "field-id": 3},
        {"name": "file_sequence_number", "type": ["null", "long"], "default": None, "field-id": 4},
        {"name": "data_file", "field-id": 2, "type": {"type": "record", "name": "r2", "fields": [
            {"name": "content", "type": "int", "field-id": 134},
            {"name": "file_path", "type": "string", "field-id": 100},
            {"name": "file_format", "type": "string", "field-id": 101},
            {"name": "partition", "field-id": 102, "type": {
                "type": "record", "name": "r102", "fields": partition_fields}},
            {"name": "record_count", "type": "long", "field-id": 103},
            {"name": "file_size_in_bytes", "type": "long", "field-id": 104},
            m("column_sizes", 117, 118, "long", 108),
            m("lower_bounds", 126, 127, "bytes", 125),
            {"name": "key_metadata", "type": ["null", "bytes"], "default": None, "field-id": 131},
            {"name": "equality_ids", "type": ["null", {"type": "array", "items": "int",
                                                        "element-id": 136}],
             "default": None, "field-id": 135},
        ]}},
    ]}


def data_file(path, content=0, partition=None, key_metadata=None, rows=3, eq=None):
    return {"content": content, "file_path": path, "file_format": "PARQUET",
            "partition": partition or {}, "record_count": rows, "file_size_in_bytes": 99,
            "column_sizes": [{"key": 1, "value": 5}], "lower_bounds": None,
            "key_metadata": key_metadata, "equality_ids": eq}


def write_fastavro(path, schema, records, codec="deflate", meta=None):
    with open(path, "wb") as f:
        fastavro.writer(f, fastavro.parse_schema(schema), records, codec=codec,
                        metadata=meta or {"format-version": "2", "content": "data"},
                        sync_interval=200)


def test_foreign_deflate_manifest_reads_here(tmp_path):
    parts = [{"name": "region", "type": ["null", "string"], "default": None, "field-id": 1000},
             {"name": "day", "type": ["null", "int"], "default": None, "field-id": 1001},
             {"name": "n", "type": ["null", "long"], "default": None, "field-id": 1002}]
    ext = json.dumps({"centroid_b64": "AACAPw==", "radius": 2, "index_status": "ready",
                      "partition_value": "ignored", "batch_id": "b1"}).encode()
    records = [
        # ADDED by the manifest's snapshot: null sequence number and snapshot id.
        {"status": 1, "snapshot_id": None, "sequence_number": None, "file_sequence_number": None,
         "data_file": data_file("s3://x/a.parquet", partition={"region": None, "day": 19000,
                                                               "n": None})},
        # DELETED: not a live file.
        {"status": 2, "snapshot_id": 5, "sequence_number": 4, "file_sequence_number": 4,
         "data_file": data_file("s3://x/gone.parquet")},
        {"status": 0, "snapshot_id": 5, "sequence_number": 4, "file_sequence_number": 4,
         "data_file": data_file("s3://x/b.parquet", partition={"region": "eu", "day": -3, "n": 9},
                                key_metadata=ext)},
        # An extension record that does not decode is flagged, not dropped silently.
        {"status": 1, "snapshot_id": None, "sequence_number": None, "file_sequence_number": None,
         "data_file": data_file("s3://x/c.parquet", key_metadata=b'{"index_status":"bogus"}')},
    ]
    # Enough records for several deflate blocks.
    records += [{"status": 1, "snapshot_id": 6, "sequence_number": 8, "file_sequence_number": 8,
                 "data_file": data_file(f"s3://x/many-{i}.parquet")} for i in range(40)]
    path = tmp_path / "foreign.avro"
    write_fastavro(path, manifest_entry_schema(parts), records)
    got = tool_json("read-data-manifest", path, 9, 88)
    assert [e["file_path"] for e in got[:3]] == ["s3://x/a.parquet", "s3://x/b.parquet",
                                                 "s3://x/c.parquet"]
    assert len(got) == 43
    a, b, c = got[:3]
    assert (a["sequence_number"], a["snapshot_id"]) == (9, 88)
    assert (b["sequence_number"], b["snapshot_id"]) == (4, 5)
    assert got[3]["sequence_number"] == 8
    # A null keeps its position; trailing nulls make no difference.
    assert a["partition_value"] == "\x1f19000"
    assert b["partition_value"] == "eu\x1f-3\x1f9"   # the manifest's partition wins
    assert a["centroid_b64"] is None and a["index_status"] == "ready"
    assert b["centroid_b64"] == "AACAPw==" and b["radius"] == 2.0 and b["batch_id"] == "b1"
    assert c["centroid_b64"] is None and c["extension_error"] is not None
    assert a["extension_error"] is None

    # Without inheritance values, null sequence numbers read as 0.
    assert tool_json("read-data-manifest", path)[0]["sequence_number"] == 0


def write_zstd_container(path, schema, records, per_block=64):
    """fastavro here has no zstandard codec; assemble the container from
    fastavro's record encoding and frames of the zstandard library."""
    import zstandard

    def long(n):
        z = (n << 1) ^ (n >> 63)
        out = bytearray()
        while z >= 0x80:
            out.append((z & 0x7F) | 0x80)
            z >>= 7
        out.append(z)
        return bytes(out)

    def text(b):
        return long(len(b)) + b

    parsed = fastavro.parse_schema(schema)
    sync = os.urandom(16)
    out = bytearray(b"Obj\x01")
    out += long(2) + text(b"avro.schema") + text(json.dumps(schema).encode())
    out += text(b"avro.codec") + text(b"zstandard") + b"\x00" + sync
    for i in range(0, len(records), per_block):
        buf = io.BytesIO()
        for r in records[i:i + per_block]:
            fastavro.schemaless_writer(buf, parsed, r)
        data = zstandard.ZstdCompressor().compress(buf.getvalue())
        out += long(len(records[i:i + per_block])) + text(data) + sync
    path.write_bytes(bytes(out))


@pytest.mark.parametrize("codec", ["null", "deflate", "zstandard"])
def test_foreign_manifest_codecs(codec, tmp_path):
    path = tmp_path / f"{codec}.avro"
    records = [{"status": 1, "snapshot_id": 6, "sequence_number": 8, "file_sequence_number": 8,
                "data_file": data_file(f"s3://x/f-{i}.parquet", rows=i)} for i in range(300)]
    if codec == "zstandard":
        write_zstd_container(path, manifest_entry_schema([]), records)
    else:
        write_fastavro(path, manifest_entry_schema([]), records, codec=codec)
    got = tool_json("read-data-manifest", path)
    assert [e["record_count"] for e in got] == list(range(300))
    if codec == "null":
        return
    # A damaged compressed block is an error, not a short list.
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))
    out = subprocess.run([str(TOOL), "read-data-manifest", str(path)], capture_output=True,
                         text=True)
    assert out.returncode != 0 and "avro" in out.stderr


def test_foreign_negative_count_is_refused(tmp_path):
    path = tmp_path / "neg.avro"
    write_fastavro(path, manifest_entry_schema([]), [
        {"status": 1, "snapshot_id": 1, "sequence_number": 1, "file_sequence_number": 1,
         "data_file": data_file("s3://x/a.parquet", rows=-5)}], codec="null")
    out = subprocess.run([str(TOOL), "read-data-manifest", str(path)], capture_output=True,
                         text=True)
    assert out.returncode != 0 and "negative record_count" in out.stderr


def test_foreign_delete_manifest_and_manifest_list(tmp_path):
    path = tmp_path / "deletes.avro"
    write_fastavro(path, manifest_entry_schema([]), [
        {"status": 1, "snapshot_id": None, "sequence_number": None, "file_sequence_number": None,
         "data_file": data_file("s3://x/eq1.avro", content=2, eq=[4, 2])},
        {"status": 1, "snapshot_id": 1, "sequence_number": 3, "file_sequence_number": 3,
         "data_file": data_file("s3://x/pos.parquet", content=1)},
        {"status": 2, "snapshot_id": 1, "sequence_number": 3, "file_sequence_number": 3,
         "data_file": data_file("s3://x/eq-gone.avro", content=2, eq=[1])},
        {"status": 1, "snapshot_id": 1, "sequence_number": 3, "file_sequence_number": 3,
         "data_file": data_file("s3://x/eq2.avro", content=2, eq=None)},
    ], meta={"content": "deletes"})
    got = tool_json("read-delete-manifest", path, 6)
    assert got == [
        {"file_path": "s3://x/eq1.avro", "equality_ids": [4, 2], "record_count": 3,
         "sequence_number": 6},
        {"file_path": "s3://x/eq2.avro", "equality_ids": [], "record_count": 3,
         "sequence_number": 3}]

    list_schema = {"type": "record", "name": "manifest_file", "fields": [
        {"name": "manifest_path", "type": "string", "field-id": 500},
        {"name": "manifest_length", "type": "long", "field-id": 501},
        {"name": "content", "type": "int", "field-id": 517},
        {"name": "sequence_number", "type": "long", "field-id": 515}]}
    lpath = tmp_path / "list.avro"
    write_fastavro(lpath, list_schema, [
        {"manifest_path": "m1.avro", "manifest_length": 10, "content": 0, "sequence_number": 4},
        {"manifest_path": "m2.avro", "manifest_length": 11, "content": 1, "sequence_number": 5}],
        meta={})
    assert tool_json("read-manifest-list", lpath) == [
        {"manifest_path": "m1.avro", "content": 0, "sequence_number": 4},
        {"manifest_path": "m2.avro", "content": 1, "sequence_number": 5}]
    # Records without a manifest path are skipped; a missing content is 0.
    odd = {"type": "record", "name": "x", "fields": [{"name": "manifest_path", "type": "int"}]}
    opath = tmp_path / "odd.avro"
    write_fastavro(opath, odd, [{"manifest_path": 1}], meta={})
    assert tool_json("read-manifest-list", opath) == []


def test_pyiceberg_reads_our_manifest_list_and_manifest(samples, tmp_path):
    from pyiceberg.io.pyarrow import PyArrowFileIO
    from pyiceberg.manifest import ManifestContent, read_manifest_list

    io_ = PyArrowFileIO()
    manifests = list(read_manifest_list(io_.new_input(str(samples / "manifest-list.avro"))))
    assert [m.manifest_path for m in manifests] == ["a.avro", "b.avro", "c.avro"]
    assert [m.content for m in manifests] == [ManifestContent.DATA, ManifestContent.DATA,
                                              ManifestContent.DELETES]
    assert [m.added_rows_count for m in manifests] == [0, 0, 50]
    assert all(m.sequence_number == 3 and m.added_snapshot_id == 7 for m in manifests)

    # A manifest of an unpartitioned table, read through pyiceberg's own reader.
    manifest = samples / "unpartitioned-manifest.avro"
    from pyiceberg.manifest import ManifestFile
    mf = ManifestFile.from_args(manifest_path=str(manifest),
                                manifest_length=manifest.stat().st_size, partition_spec_id=0,
                                content=ManifestContent.DATA, sequence_number=3,
                                min_sequence_number=3, added_snapshot_id=77)
    entries = mf.fetch_manifest_entry(io_, discard_deleted=True)
    assert [e.data_file.file_path for e in entries] == ["s3://b/t/data/a.parquet",
                                                        "s3://b/t/data/b.parquet"]
    e = entries[0]
    assert e.snapshot_id == 77 and e.sequence_number == 3
    assert e.data_file.record_count == 10
    # (pyiceberg shows the negative field id -1 as an unsigned key; compare the others.)
    assert {k: v for k, v in e.data_file.column_sizes.items() if k in (5, 12)} == {5: 7, 12: 99}
    assert list(e.data_file.lower_bounds.values()) == [b"\x00\x01"]
    assert json.loads(e.data_file.key_metadata)["vector_column"] == "embedding"


@pytest.mark.parametrize("version", [2, 3])
def test_pyiceberg_loads_a_table_written_here(version, tmp_path):
    from pyiceberg.table import StaticTable

    (tmp_path / "metadata").mkdir()
    (tmp_path / "data").mkdir()
    vecs = [bytes(range(i, i + 16)) for i in range(3)]
    # Parquet field ids equal the schema's: id 1, chunk_text 2, embedding 3.
    def field(name, typ, fid, nullable=True):
        return pa.field(name, typ, nullable=nullable, metadata={b"PARQUET:field_id": str(fid)})
    schema = pa.schema([field("id", pa.int64(), 1, False), field("chunk_text", pa.string(), 2),
                        field("embedding", pa.binary(16), 3, False)])
    data = pa.table({"id": [1, 2, 3], "chunk_text": ["hello"] * 3, "embedding": vecs},
                    schema=schema)
    path = tmp_path / "data" / "part-0.parquet"
    pq.write_table(data, path)
    tool("make-table", tmp_path, path, 3, path.stat().st_size, version)
    table = StaticTable.from_metadata(str(tmp_path / "metadata" / "v1.metadata.json"))
    assert table.format_version == version
    assert [f.name for f in table.schema().fields] == ["id", "chunk_text", "embedding"]
    assert str(table.schema().find_field("embedding").field_type) == "fixed[16]"
    assert table.spec().fields[0].source_id == 2
    got = table.scan().to_arrow().sort_by("id")
    assert got.column("id").to_pylist() == [1, 2, 3]
    assert got.column("embedding").to_pylist() == vecs
    assert table.scan(row_filter="chunk_text = 'hello'").to_arrow().num_rows == 3


@pytest.mark.parametrize("name", ["pyiceberg-v2-new.metadata.json",
                                  "pyiceberg-v2-snapshots.metadata.json"])
def test_pyiceberg_metadata_parses_and_rewrites_losslessly(name, tmp_path):
    from pyiceberg.table import StaticTable

    original = json.loads((FIXTURES / name).read_text())
    text = tool("rewrite-metadata", FIXTURES / name)
    rewritten = json.loads(text)
    # Empty statistics lists are left out; a version 2 document has no
    # next-row-id.
    for k in ("statistics", "partition-statistics"):
        if original.get(k) == []:
            del original[k]
    assert "next-row-id" not in rewritten
    # A table without snapshots: the key is always written, as null.
    if "current-snapshot-id" not in original:
        assert rewritten.pop("current-snapshot-id") is None
    assert rewritten == original
    path = tmp_path / "v1.metadata.json"
    path.write_text(text)
    table = StaticTable.from_metadata(str(path))
    assert table.metadata.table_uuid == StaticTable.from_metadata(
        str(FIXTURES / name)).metadata.table_uuid


@pytest.mark.parametrize("partition_by", [None, "tenant"])
def test_pyiceberg_loads_new_table_documents(partition_by, tmp_path):
    from pyiceberg.table import StaticTable

    path = tmp_path / "v1.metadata.json"
    tool("new-table", path, *([partition_by] if partition_by else []))
    table = StaticTable.from_metadata(str(path))
    assert table.properties["fenwix.vector-column"] == "embedding"
    assert table.scan().to_arrow().num_rows == 0
    if partition_by:
        assert [f.name for f in table.schema().fields] == ["tenant"]
        assert table.spec().fields[0].source_id == 1
    else:
        assert table.spec().is_unpartitioned()
