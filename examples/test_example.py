import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).parent
BIN = Path(os.environ.get("FENWIX_BUILD_DIR", HERE.parent / "build")) / "bin"


def test_example_table_reads_in_pyiceberg_and_duckdb(tmp_path):
    out = subprocess.run([str(BIN / "fenwix_example"), str(tmp_path)], check=True,
                         capture_output=True, text=True).stdout.splitlines()
    hits = [line for line in out if line.strip().startswith("row ")]
    assert len(hits) == 5
    # The query is drawn from topic 3; row i of each file belongs to topic i % 16.
    assert all(int(line.split()[1]) % 16 == 3 for line in hits)
    read = subprocess.run([sys.executable, str(HERE / "read_back.py"), out[-1]], check=True,
                          capture_output=True, text=True).stdout
    assert "3 data files, 6000 rows" in read
    assert "duckdb: 2000 rows" in read
