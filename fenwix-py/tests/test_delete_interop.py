"""Deletes that every reader applies alike.

- Equality deletes are matched by the field ids they name, so a rename
  keeps the rows deleted in our search and fetch as in duckdb (pyiceberg
  refuses equality deletes).
- Row deletes of version 3 tables are also standard deletion vectors
  (Puffin "deletion-vector-v1" blobs, read here by Iceberg's blob framing and
  pyroaring), one per data file, which pyiceberg and duckdb apply."""
import json
import os
import zlib

import fastavro
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from test_field_ids import metadata_file, readers

E = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


def ours(fx, root, columns):
    hits = fx.search(root, [1, 0, 0, 0], top_k=20)
    rows = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [1, 0, 0, 0], top_k=20))).read_all()
    assert len(hits) == rows.num_rows
    return sorted(zip(*[rows.column(c).to_pylist() for c in columns]))


def duck(root, columns):
    _, con = readers()
    return sorted(con.execute(
        f"SELECT {', '.join(columns)} FROM iceberg_scan('{metadata_file(root)}')").fetchall())


def test_equality_deletes_survive_a_rename(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4)
    w.write_batch(["a", "b", "c", "d"], E, extra_columns={"label": ["x", "y", "x", "z"]})
    w.commit()
    fx.delete_where(root, "label", ["x"])
    live = [("b", "y"), ("d", "z")]
    assert ours(fx, root, ["text", "label"]) == live
    fx.rename_column(root, "label", "tag")
    assert ours(fx, root, ["text", "tag"]) == live
    assert duck(root, ["text", "tag"]) == live
    # A new column that takes the old name is another column: the delete
    # does not apply to it.
    fx.add_column(root, "label", "string")
    w = fx.TableWriter(root, dim=4)
    w.write_batch(["e"], [[1, 0, 0, 0]], extra_columns={"tag": ["w"], "label": ["x"]})
    w.commit()
    live = [("b", "y", None), ("d", "z", None), ("e", "w", "x")]
    assert ours(fx, root, ["text", "tag", "label"]) == live
    assert duck(root, ["text", "tag", "label"]) == live


def live_vectors(root):
    """{referenced data file: (puffin path, offset, size, cardinality)} of
    the current snapshot's deletion vectors (fastavro), with each file's
    deletion-vector count."""
    m = json.load(open(metadata_file(root)))
    snap = next(s for s in m["snapshots"] if s["snapshot-id"] == m["current-snapshot-id"])
    out, count = {}, {}
    for mf in fastavro.reader(open(snap["manifest-list"].removeprefix("file://"), "rb")):
        if mf["content"] != 1:
            continue
        reader = fastavro.reader(open(mf["manifest_path"].removeprefix("file://"), "rb"))
        assert reader.metadata["format-version"] == "3"
        for e in reader:
            f = e["data_file"]
            if e["status"] == 2 or f["content"] != 1:
                continue
            assert f["file_format"] == "PUFFIN"
            ref = f["referenced_data_file"]
            count[ref] = count.get(ref, 0) + 1
            out[ref] = (f["file_path"], f["content_offset"], f["content_size_in_bytes"], f["record_count"])
    assert all(n == 1 for n in count.values()), count  # one vector per data file
    return snap, out


def puffin_positions(path, offset, size, referenced):
    """The positions of a deletion-vector-v1 blob, read as the Iceberg table format
    frames it (Puffin footer, big-endian length, magic, 64-bit portable
    Roaring, big-endian CRC-32) with pyroaring."""
    from pyroaring import BitMap64
    data = open(path.removeprefix("file://"), "rb").read()
    assert data[:4] == b"PFA1" and data[-4:] == b"PFA1"
    footer_len = int.from_bytes(data[-12:-8], "little")
    assert data[-8:-4] == b"\0\0\0\0"
    footer = json.loads(data[-12 - footer_len:-12])
    assert data[-16 - footer_len:-12 - footer_len] == b"PFA1"
    [blob] = footer["blobs"]
    assert blob["type"] == "deletion-vector-v1"
    assert (blob["offset"], blob["length"]) == (offset, size)
    assert (blob["snapshot-id"], blob["sequence-number"], blob["fields"]) == (-1, -1, [])
    assert blob["properties"]["referenced-data-file"] == referenced
    raw = data[offset:offset + size]
    n = int.from_bytes(raw[:4], "big")
    assert raw[4:8] == bytes([0xD1, 0xD3, 0x39, 0x64])
    assert int.from_bytes(raw[4 + n:8 + n], "big") == zlib.crc32(raw[4:4 + n])
    assert len(raw) == n + 8
    bits = BitMap64.deserialize(raw[8:4 + n])
    assert int(blob["properties"]["cardinality"]) == len(bits)
    return sorted(bits)


def pyiceberg_rows(root, columns):
    StaticTable, _ = readers()
    got = StaticTable.from_metadata(metadata_file(root)).scan(selected_fields=tuple(columns)).to_arrow().to_pydict()
    return sorted(zip(*[got[c] for c in columns]))


def test_row_deletes_are_standard_deletion_vectors(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4, format_version=3, partition_by="region",
                       partition_column_type="string")
    w.write_batch(["a", "b", "c", "d"], E, extra_columns={"region": ["eu"] * 4})
    w.write_batch(["e", "f", "g", "h"], E, extra_columns={"region": [""] * 4})
    w.commit()
    data = {}
    for path in {h["file"] for h in fx.search(root, [1, 0, 0, 0], top_k=20)}:
        texts = pq.read_table(path.removeprefix("file://"), columns=["text"]).column("text").to_pylist()
        data[texts[0]] = path
    first, second = data["a"], data["e"]

    fx.delete_rows(root, first, [0, 2])
    fx.delete_rows(root, first, [1])          # merged into the file's one vector
    fx.delete_rows(root, second, [3])
    snap, vectors = live_vectors(root)
    assert snap["summary"]["operation"] == "delete"
    assert sorted(vectors) == sorted([first, second])
    assert vectors[first][3] == 3
    assert puffin_positions(*vectors[first][:3], first) == [0, 1, 2]
    assert puffin_positions(*vectors[second][:3], second) == [3]

    live = [(t, r) for t, r in [("d", "eu"), ("e", ""), ("f", ""), ("g", "")]]
    cols = ["text", "region"]
    got = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [1, 0, 0, 0], top_k=20))).read_all()
    assert sorted(zip(*[got.column(c).to_pylist() for c in cols])) == live
    assert pyiceberg_rows(root, cols) == live
    assert duck(root, cols) == live
    # A later commit of other rows keeps every vector in force.
    w = fx.TableWriter(root, dim=4, format_version=3, partition_by="region", partition_value="eu")
    w.write_batch(["i"], [[1, 0, 0, 0]])
    w.commit()
    live.append(("i", "eu"))
    assert pyiceberg_rows(root, cols) == sorted(live)
    assert duck(root, cols) == sorted(live)


def test_row_deletes_follow_a_deferred_file_to_its_indexed_file(fx, tmp_path):
    import numpy as np
    from test_deferred_writes import wait_for_index
    root = str(tmp_path / "t")
    # Enough rows that the build is still running when the writer goes.
    n = 3000
    vecs = np.random.default_rng(5).standard_normal((n, 16)).astype(np.float32)
    texts = [f"d{i}" for i in range(n)]
    w = fx.TableWriter(root, dim=16, precision="f32", format_version=3)
    w.write_batch_auto_deferred(texts, vecs.tolist())
    w.commit()
    del w  # stops the build before it publishes
    assert fx.info(root)["indexed_files"] == 0
    [deferred] = {h["file"] for h in fx.search(root, vecs[0].tolist(), top_k=3)}
    fx.delete_rows(root, deferred, [1, 3])

    later = fx.TableWriter(root, dim=16, precision="f32", format_version=3)
    assert wait_for_index(fx, root)["indexed_files"] == 1
    [indexed] = {h["file"] for h in fx.search(root, vecs[0].tolist(), top_k=3)}
    assert "-ix-" in indexed
    live = sorted((t,) for i, t in enumerate(texts) if i not in (1, 3))
    for i in range(5):
        got = [r["text"] for r in pa.ipc.open_file(pa.BufferReader(
            fx.search_with_data(root, vecs[i].tolist(), top_k=3))).read_all().to_pylist()]
        assert (got[0] == texts[i]) if i not in (1, 3) else texts[i] not in got
    assert duck(root, ["text"]) == live
    assert pyiceberg_rows(root, ["text"]) == live
    _, vectors = live_vectors(root)
    assert list(vectors) == [indexed]
    assert puffin_positions(*vectors[indexed][:3], indexed) == [1, 3]
    del later


def test_a_damaged_deletion_vector_is_an_error_never_other_rows(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4, format_version=3)
    w.write_batch([f"r{i}" for i in range(12)], [E[i % 4] for i in range(12)])
    w.write_batch(["s0", "s1"], E[:2])
    w.commit()
    files = sorted({h["file"] for h in fx.search(root, [1, 0, 0, 0], top_k=20)},
                   key=lambda p: pq.read_metadata(p.removeprefix("file://")).num_rows)
    fx.delete_rows(root, files[1], [5, 7, 9])
    # Flip the low bit of the last stored position (9 becomes 8): the bitmap
    # still parses.
    [dvd] = [os.path.join(d, n) for d, _, ns in os.walk(root) for n in ns if n.endswith(".dvd")]
    data = bytearray(open(dvd, "rb").read())
    footer_len = int.from_bytes(data[-8:-4], "little")
    [blob] = json.loads(data[-8 - footer_len:-8])["blobs"]
    data[blob["offset"] + blob["length"] - 2] ^= 1
    open(dvd, "wb").write(bytes(data))

    for call in (lambda: fx.search(root, [1, 0, 0, 0], top_k=20),
                 lambda: fx.search_with_data(root, [1, 0, 0, 0], top_k=20),
                 lambda: fx.compact(root, min_files=2)):
        with pytest.raises(ValueError, match="deletion vector .* is damaged: its CRC-32"):
            call()
    assert fx.info(root)["files"] == 2
