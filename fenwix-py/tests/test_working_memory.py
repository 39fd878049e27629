"""WorkingMemoryBuffer: the ring, its search, and draining into a table."""
import math

import pyarrow as pa
import pytest


def test_ring_keeps_the_newest_entries(fx):
    b = fx.WorkingMemoryBuffer(max_rows=2)
    assert not b and b.is_empty() and len(b) == 0
    for t, v in (("A", [1, 0]), ("B", [0, 1]), ("C", [1, 1])):
        b.push(t, v)
    assert len(b) == 2 and b.is_full() and b
    assert [r["text"] for r in b.search([1, 0], 10)] == ["C", "B"]

    one = fx.WorkingMemoryBuffer(0)  # taken as one entry
    assert not one.is_full()
    one.push("x", [1])
    one.push("y", [1])
    assert one.is_full() and [r["text"] for r in one.search([1], 5)] == ["y"]

    big = fx.WorkingMemoryBuffer(5000)
    for i in range(5001):
        big.push(str(i), [1.0])
    assert len(big) == 5000


def test_push_conversions_and_search_results(fx):
    b = fx.WorkingMemoryBuffer()
    b.push("low", [1, 0, 0], importance=-0.5)
    b.push("high", [0.9, 0.1, 0], importance=7)
    b.push("nan", [0, 0, 0], importance=float("nan"))
    with pytest.raises(TypeError):
        b.push("none", [1], importance=None)
    with pytest.raises(TypeError):
        b.push("str", "abc")
    assert len(b) == 3
    res = b.search([1, 0, 0], 3)
    assert [list(r) for r in res] == [["text", "distance", "importance"]] * 3
    assert [r["text"] for r in res] == ["low", "high", "nan"]
    assert res[0]["importance"] == 0.0 and res[1]["importance"] == 1.0 and math.isnan(res[2]["importance"])
    assert res[0]["distance"] == pytest.approx(0.0, abs=1e-6) and res[2]["distance"] == 1.0
    assert all(r["distance"] == 1.0 for r in b.search([0, 0, 0], 3))
    assert b.search([1, 0, 0], 0) == [] and fx.WorkingMemoryBuffer().search([1], 5) == []


def test_drain_to_table(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=2)
    b = fx.WorkingMemoryBuffer()
    assert b.drain_to_table(w) is None  # empty: nothing staged
    b.push("remember the milk", [1, 0], 0.9)
    b.push("call alice", [0, 1], 0.2)
    with pytest.raises(ValueError, match="dimension 3, but the buffer's entries have dimension 2"):
        b.push("wrong size", [1, 0, 0])
    wrong = fx.WorkingMemoryBuffer()
    wrong.push("wrong size", [1, 0, 0])
    with pytest.raises(ValueError):
        wrong.drain_to_table(w)
    assert len(b) == 2 and len(wrong) == 1
    b2 = fx.WorkingMemoryBuffer()
    b2.push("remember the milk", [1, 0], 0.9)
    b2.push("call alice", [0, 1], 0.2)
    b2.drain_to_table(w)
    assert b2.is_empty() and len(b2) == 0
    assert fx.info(root)["rows"] == 0  # not committed yet
    w.commit()
    rows = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [0, 1], top_k=2))).read_all()
    assert rows.column("chunk_text").to_pylist() == ["call alice", "remember the milk"]
    assert rows.column("importance_score").to_pylist() == pytest.approx([0.2, 0.9])
    with pytest.raises(ValueError, match="^TableWriter already committed$"):
        b.drain_to_table(w)
    assert len(b) == 2
    for bad in (b, None):
        with pytest.raises(TypeError, match="is not an instance of 'TableWriter'"):
            b.drain_to_table(bad)
