"""Manifest merging on a table of many small appends: once a snapshot would
carry commit.manifest.min-count-to-merge small data manifests (10 here, set
as another Iceberg writer sets a property), the commit writes one merged manifest of
EXISTING entries that keep their sequence numbers and snapshot ids. Our
reader, duckdb and (on tables without equality deletes, which it refuses)
pyiceberg read the same rows just before and just after the merge, with
equality deletes and deletion vectors still in force."""
import json
import os

import fastavro
import pyarrow as pa
import pytest

from test_delete_interop import duck, pyiceberg_rows
from test_field_ids import metadata_file

E = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
COLS = ["text", "label"]


def ours(fx, root):
    got = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [1, 0, 0, 0], top_k=1000))).read_all()
    return sorted(zip(*[got.column(c).to_pylist() for c in COLS]))


def data_manifests(root):
    """[(manifest file name, [(status, file, sequence number, snapshot id)])]
    of the current snapshot's data manifests."""
    m = json.load(open(metadata_file(root)))
    snap = next(s for s in m["snapshots"] if s["snapshot-id"] == m["current-snapshot-id"])
    out = []
    for mf in fastavro.reader(open(snap["manifest-list"].removeprefix("file://"), "rb")):
        if mf["content"] != 0:
            continue
        rows = [(e["status"], e["data_file"]["file_path"], e["sequence_number"], e["snapshot_id"])
                for e in fastavro.reader(open(mf["manifest_path"].removeprefix("file://"), "rb"))]
        out.append((mf["manifest_path"].rsplit("/", 1)[1], rows))
    return out


def set_property(root, key, value):
    """A new metadata version with the property set, as a property update
    by another Iceberg writer would be."""
    path = metadata_file(root)
    m = json.load(open(path))
    m["properties"][key] = value
    meta = os.path.dirname(path)
    n = int(open(os.path.join(meta, "version-hint.text")).read()) + 1
    with open(os.path.join(meta, f"v{n}.metadata.json"), "w") as f:
        json.dump(m, f, indent=2)
    with open(os.path.join(meta, "version-hint.text"), "w") as f:
        f.write(str(n))


@pytest.mark.parametrize("version,deletes", [(2, "none"), (2, "equality"), (3, "vectors"),
                                             (3, "equality")])
def test_merged_manifests_read_the_same_everywhere(fx, tmp_path, version, deletes):
    root = str(tmp_path / "t")
    live = []

    def append(i):
        w = fx.TableWriter(root, dim=4, format_version=version)
        w.write_batch([f"r{i}"], [E[i % 4]], extra_columns={"label": [f"l{i % 5}"]})
        w.commit()
        live.append((f"r{i}", f"l{i % 5}"))

    for i in range(3):
        append(i)
    set_property(root, "commit.manifest.min-count-to-merge", "10")
    if deletes == "vectors":
        first = next(h["file"] for h in fx.search(root, E[0], top_k=1))
        fx.delete_rows(root, first, [0])   # r0: a deletion vector (a commit that lists every file)
        live.remove(("r0", "l0"))
    elif deletes == "equality":
        fx.delete_where(root, "label", ["l1"])
        live.remove(("r1", "l1"))

    def readers_agree():
        assert ours(fx, root) == sorted(live)
        assert duck(root, COLS) == sorted(live)
        if deletes != "equality":
            assert pyiceberg_rows(root, COLS) == sorted(live)

    i = 3
    while len(data_manifests(root)) < 9:
        append(i)
        i += 1
    before = data_manifests(root)
    assert all(not name.endswith("-m1.avro") for name, _ in before)
    readers_agree()
    append(i)  # carries 9 small data manifests: they are merged
    after = data_manifests(root)
    assert [name.rsplit("-", 1)[1] for name, _ in after] == ["m1.avro", "m0.avro"]
    merged = after[0][1]
    carried = [(f, seq, snap) for _, rows in before for st, f, seq, snap in rows if st != 2]
    assert [(f, seq, snap) for _, f, seq, snap in merged] == carried
    assert {st for st, *_ in merged} == {0}
    readers_agree()
