"""add_column, rename_column and add_vector_column: the catalog's refusals,
and pyiceberg reading the evolved schema over files written before it."""
import os

import pyarrow as pa
import pytest


def iceberg(root):
    # The fresh venv of the installed-module run has no pyiceberg.
    StaticTable = pytest.importorskip("pyiceberg.table").StaticTable
    meta = os.path.join(root, "default", "table", "metadata")
    with open(os.path.join(meta, "version-hint.text")) as f:
        path = os.path.join(meta, f"v{f.read().strip()}.metadata.json")
    return StaticTable.from_metadata(path)


@pytest.fixture
def root(fx, tmp_path):
    # Version 3: the table takes column defaults.
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4, format_version=3)
    w.write_batch(["a", "b"], [[1, 0, 0, 0], [0, 1, 0, 0]], extra_columns={"doc": ["x", "y"]})
    w.commit()
    return root


def test_changes_return_schema_ids_and_old_files_read_through_them(fx, root):
    assert fx.add_column(root, "score", "double", initial_default=1.5, doc="relevance") == 2
    assert fx.rename_column(root, "doc", "document") == 3
    assert fx.add_vector_column(root, "image", 8, metric="euclidean", hnsw_m=8) == 4
    t = iceberg(root)
    fields = {f.name: f for f in t.schema().fields}
    assert list(fields) == ["text", "document", "embedding", "score", "image"]
    assert str(fields["score"].field_type) == "double" and fields["score"].doc == "relevance"
    assert t.scan(selected_fields=("text", "document", "score")).to_arrow().to_pydict() == {
        "text": ["a", "b"], "document": ["x", "y"], "score": [1.5, 1.5]}
    props = t.metadata.properties
    assert props["fenwix.dim-image"] == "8" and props["fenwix.hnsw-m-image"] == "8"
    rows = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [1, 0, 0, 0], top_k=2))).read_all()
    assert rows.column("score").to_pylist() == [1.5, 1.5]
    # The renamed column comes back under its new name, with its data.
    assert "doc" not in rows.column_names
    assert sorted(rows.column("document").to_pylist()) == ["x", "y"]


@pytest.mark.parametrize("value,stored", [(True, True), (7, 7), (-3, -3), (2.5, 2.5), ("eu", "eu"),
                                          (float("nan"), None), ([1], None)])
def test_default_literals(fx, root, value, stored):
    kind = {bool: "boolean", int: "long", str: "string"}.get(type(value), "double")
    fx.add_column(root, "c", kind, initial_default=value)
    field = iceberg(root).metadata.schema().find_field("c")
    assert field.initial_default == stored or (stored is None and field.initial_default is None)


@pytest.mark.parametrize("call,text", [
    (lambda fx, r: fx.add_column(r, "doc", "long"), "column doc already exists"),
    (lambda fx, r: fx.add_column(r, "q", "varchar"), "which is not an Iceberg type"),
    (lambda fx, r: fx.add_column(r, "q", "int", required=True),
     "required column q needs an initial or write default"),
    (lambda fx, r: fx.rename_column(r, "doc", "text"), "a column of that name exists"),
    (lambda fx, r: fx.add_vector_column(r, "embedding", 4), "already exists"),
    (lambda fx, r: fx.add_vector_column(r, "v", 4, hnsw_m=1), "hnsw_m must be at least 2"),
])
def test_refused_changes_leave_the_schema_alone(fx, root, call, text):
    before = iceberg(root).metadata.current_schema_id
    with pytest.raises(ValueError, match=text):
        call(fx, root)
    assert iceberg(root).metadata.current_schema_id == before


def test_required_column_with_a_default_is_accepted(fx, root):
    assert fx.add_column(root, "tier", "int", required=True, initial_default=2) == 2
    assert iceberg(root).scan(selected_fields=("tier",)).to_arrow().column("tier").to_pylist() == [2, 2]
