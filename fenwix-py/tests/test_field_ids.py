"""Data files carry the table schema's field ids, so Iceberg readers that
resolve columns by id (pyiceberg, duckdb's iceberg extension) read the right
columns whatever the batch's column order, a partition column, columns added
by other commits or renames; and search_with_data resolves them by id too."""
import os

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

E = [[1, 0, 0, 0], [0, 1, 0, 0]]


def metadata_file(root):
    meta = os.path.join(root, "default", "table", "metadata")
    with open(os.path.join(meta, "version-hint.text")) as f:
        return os.path.join(meta, f"v{f.read().strip()}.metadata.json")


def readers():
    """(pyiceberg table loader, duckdb connection); both absent from the
    installed-module venv."""
    StaticTable = pytest.importorskip("pyiceberg.table").StaticTable
    duckdb = pytest.importorskip("duckdb")
    duckdb_ext = pytest.importorskip("duckdb_ext")
    ext = os.path.join(list(duckdb_ext.__path__)[0], "extensions")
    # duckdb 1.4.4's iceberg scan keeping insertion order on several threads
    # now and then fails its own pipeline assertion on tables with deletes,
    # and on one thread misses the rows after a file whose rows are all
    # deleted; every check here sorts, so four threads without insertion
    # order read each table right.
    con = duckdb.connect(config={"extension_directory": ext, "autoinstall_known_extensions": False,
                                 "autoload_known_extensions": True, "threads": 4,
                                 "preserve_insertion_order": False})
    con.execute("LOAD iceberg")
    return StaticTable, con


def check(root, columns, rows, where=None):
    """pyiceberg (projection, and a row filter when given) and duckdb read
    exactly `rows` (tuples in `columns` order)."""
    StaticTable, con = readers()
    from pyiceberg.expressions import EqualTo
    t = StaticTable.from_metadata(metadata_file(root))
    got = t.scan(selected_fields=tuple(columns)).to_arrow().to_pydict()
    assert sorted(zip(*[got[c] for c in columns])) == sorted(rows)
    if where:
        col, value = where
        got = t.scan(selected_fields=tuple(columns), row_filter=EqualTo(col, value)).to_arrow().to_pydict()
        assert sorted(zip(*[got[c] for c in columns])) == sorted(
            r for r in rows if r[columns.index(col)] == value)
        sql = f"SELECT {', '.join(columns)} FROM iceberg_scan('{metadata_file(root)}') WHERE {col} = ?"
        assert sorted(con.execute(sql, [value]).fetchall()) == sorted(
            r for r in rows if r[columns.index(col)] == value)
    sql = f"SELECT {', '.join(columns)} FROM iceberg_scan('{metadata_file(root)}')"
    assert sorted(con.execute(sql).fetchall()) == sorted(rows)


def file_ids(root):
    """{column: field id} of every data file of the table."""
    data = os.path.join(root, "data")
    out = []
    for name in sorted(os.listdir(data)):
        if name.endswith(".parquet"):
            schema = pq.read_schema(os.path.join(data, name))
            out.append({f.name: int(f.metadata[b"PARQUET:field_id"]) for f in schema})
    return out


def table_ids(root):
    StaticTable, _ = readers()
    return {f.name: f.field_id for f in StaticTable.from_metadata(metadata_file(root)).schema().fields}


def fetched(fx, root, columns):
    rows = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [1, 0, 0, 0], top_k=10))).read_all()
    return sorted(zip(*[rows.column(c).to_pylist() for c in columns]))


def test_partitioned_table(fx, tmp_path):
    root = str(tmp_path / "t")
    # The new table's schema holds the partition column (id 1) before any
    # batch column.
    w = fx.TableWriter(root, dim=4, partition_by="category", partition_value="news",
                       partition_column_type="string")
    w.write_batch(["a", "b"], E, extra_columns={"category": ["news", "news"], "n": [1, 2]})
    w.commit()
    ids = table_ids(root)
    assert ids["category"] == 1
    assert all(f == {k: ids[k] for k in f} for f in file_ids(root))
    check(root, ["text", "category", "n"], [("a", "news", 1), ("b", "news", 2)], ("category", "news"))
    assert fetched(fx, root, ["text", "category", "n"]) == [("a", "news", 1), ("b", "news", 2)]


def test_reordered_columns(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4)
    w.write_batch(["a", "b"], E, extra_columns={"x": ["x1", "x2"], "y": [10, 20]})
    w.commit()
    w = fx.TableWriter(root, dim=4)
    w.write_batch(["c", "d"], E, extra_columns={"y": [30, 40], "x": ["x3", "x4"]})
    w.commit()
    ids = table_ids(root)
    assert all(f == {k: ids[k] for k in f} for f in file_ids(root))
    rows = [("a", "x1", 10), ("b", "x2", 20), ("c", "x3", 30), ("d", "x4", 40)]
    check(root, ["text", "x", "y"], rows, ("x", "x3"))
    assert fetched(fx, root, ["text", "x", "y"]) == rows


def test_new_columns_of_two_writers(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4)
    w.write_batch(["a", "b"], E)
    w.commit()
    # Opened before another writer adds column p: its own column q is
    # numbered after p, as its commit will find the table.
    late = fx.TableWriter(root, dim=4)
    other = fx.TableWriter(root, dim=4)
    other.write_batch(["c", "d"], E, extra_columns={"p": ["p1", "p2"]})
    other.commit()
    late.write_batch(["e", "f"], E, extra_columns={"q": ["q1", "q2"]})
    late.commit()
    ids = table_ids(root)
    assert ids["q"] == ids["p"] + 1
    rows = [("a", None, None), ("b", None, None), ("c", "p1", None), ("d", "p2", None),
            ("e", None, "q1"), ("f", None, "q2")]
    check(root, ["text", "p", "q"], rows, ("q", "q1"))
    assert fetched(fx, root, ["text", "p", "q"]) == rows


def test_two_writers_adding_columns_both_land(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4)
    w.write_batch(["a", "b"], E)
    w.commit()
    # Both open on the same schema; each writes a column of its own before
    # either commits, and the later commit lands too, rows unchanged.
    first = fx.TableWriter(root, dim=4)
    second = fx.TableWriter(root, dim=4)
    first.write_batch(["c", "d"], E, extra_columns={"tag_a": ["a1", "a2"]})
    second.write_batch(["e", "f"], E, extra_columns={"tag_b": ["b1", "b2"]})
    second.commit()
    first.commit()
    ids = table_ids(root)
    assert ids["tag_a"] != ids["tag_b"]
    assert all(f == {k: ids[k] for k in f} for f in file_ids(root))
    rows = [("a", None, None), ("b", None, None), ("c", "a1", None), ("d", "a2", None),
            ("e", None, "b1"), ("f", None, "b2")]
    check(root, ["text", "tag_a", "tag_b"], rows, ("tag_b", "b1"))
    check(root, ["text", "tag_a", "tag_b"], rows, ("tag_a", "a2"))
    assert fetched(fx, root, ["text", "tag_a", "tag_b"]) == rows


def test_rename_then_write(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4)
    w.write_batch(["a", "b"], E, extra_columns={"doc": ["x", "y"]})
    w.commit()
    fx.rename_column(root, "doc", "document")
    w = fx.TableWriter(root, dim=4)
    w.write_batch(["c", "d"], [[0, 0, 1, 0], [0, 0, 0, 1]], extra_columns={"document": ["z", "w"]})
    w.commit()
    # Reusing the old name makes a new column; the old files' data stays
    # with the renamed one.
    fx.add_column(root, "doc", "string")
    rows = [("a", "x", None), ("b", "y", None), ("c", "z", None), ("d", "w", None)]
    check(root, ["text", "document", "doc"], rows, ("document", "x"))
    assert fetched(fx, root, ["text", "document", "doc"]) == rows


def test_deferred_index_build_keeps_the_files_ids(fx, tmp_path):
    import time
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4, partition_by="category", partition_value="news",
                       partition_column_type="string")
    w.write_batch_auto_deferred(["a", "b"], E, extra_columns={"n": [1, 2], "category": ["news", "news"]})
    w.commit()
    deadline = time.monotonic() + 90
    while fx.info(root)["indexed_files"] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert fx.info(root)["indexed_files"] == 1
    ids = table_ids(root)
    files = file_ids(root)
    assert len(files) == 2  # the stored file and its indexed rebuild
    assert all(f == {k: ids[k] for k in f} for f in files)
    check(root, ["text", "category", "n"], [("a", "news", 1), ("b", "news", 2)], ("n", 2))
    assert fetched(fx, root, ["text", "category", "n"]) == [("a", "news", 1), ("b", "news", 2)]
