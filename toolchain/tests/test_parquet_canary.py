import os
import subprocess
from pathlib import Path

import pyarrow.parquet as pq

BIN = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).parents[2] / "build")) / "bin"


def test_cpp_written_parquet_reads_in_pyarrow(tmp_path):
    out = tmp_path / "canary.parquet"
    subprocess.run([str(BIN / "parquet_canary"), str(out)], check=True)
    table = pq.read_table(out)
    assert table.column_names == ["id", "text", "score"]
    assert table.num_rows == 1000
    assert pq.ParquetFile(out).metadata.num_row_groups == 4
    assert table.column("id").to_pylist() == [i * 3 for i in range(1000)]
    assert table.column("text").to_pylist() == [f"row-{i}" for i in range(1000)]
    assert table.column("score").to_pylist() == [i / 8.0 for i in range(1000)]
    assert not table.schema.field("id").nullable
