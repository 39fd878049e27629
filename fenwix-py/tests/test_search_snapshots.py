"""A search reads one snapshot of the table, its file list, its deletes and
its schema, even while another process commits."""
import subprocess
import sys
import textwrap
from pathlib import Path

import pyarrow as pa


def test_a_search_never_mixes_snapshots_of_a_table_being_committed(fx, tmp_path):
    root = str(tmp_path / "t")
    fx.create_table(root, 2, precision="f32")
    build = Path(fx.__file__).parent
    # Round k: a schema change (column c{k}), a one-row append tagged k,
    # then an equality delete of the row tagged k - 1. Every table version
    # so holds the rows {k} or {k - 1, k} and the columns c1 .. c{k} (or
    # c{k + 1} after the next round's schema change, with the rows {k}).
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(build)!r})
        import _fenwix as fx
        for k in range(1, 31):
            fx.add_column({root!r}, f"c{{k}}", "string")
            w = fx.TableWriter({root!r}, dim=2, precision="f32")
            w.write_batch([f"t{{k}}"], [[1.0, 0.0]], extra_columns={{"tag": [str(k)]}})
            w.commit()
            if k > 1:
                fx.delete_where({root!r}, "tag", [str(k - 1)])
    """)
    committer = subprocess.Popen([sys.executable, "-c", script])
    seen_rows, searches = False, 0
    try:
        while committer.poll() is None or searches == 0:
            data = fx.search_with_data(root, [1.0, 0.0], top_k=50)
            t = pa.ipc.open_file(pa.BufferReader(data)).read_all()
            searches += 1
            tags = sorted(int(x) for x in t.column("tag").to_pylist()) if t.num_rows else []
            if not tags:
                assert not seen_rows, "a table with rows answered with none"
                continue
            seen_rows = True
            m = tags[-1]
            assert tags in ([m], [m - 1, m]), tags
            cs = sorted(int(n[1:]) for n in t.schema.names if n.startswith("c") and n[1:].isdigit())
            n = len(cs)
            assert cs == list(range(1, n + 1)), cs
            assert n == m or (len(tags) == 1 and n == m + 1), (tags, cs)
    finally:
        assert committer.wait(timeout=240) == 0
    assert seen_rows and searches > 5
