"""The native example (C++ API, read back by pyiceberg and duckdb) and the
Python main job that scripts/example.sh runs."""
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


def test_main_job_writes_searches_and_reads_back(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BIN.parent / "python"), str(HERE)]))
    out = subprocess.run([sys.executable, str(HERE / "main_job.py"), str(tmp_path / "job")], check=True,
                         capture_output=True, text=True, env=env).stdout
    assert "rows in 2 files (embed_fn called for" in out
    sections = out.split("\n== ")[1:]
    assert [s.split(":")[0].split(" ")[0] for s in sections] == ["vector", "text", "hybrid", "change",
                                                                  "migration"]
    for s in sections[:3]:
        assert len([line for line in s.splitlines()[1:] if line.startswith("  ")]) == 5
    # Real embeddings: the nearest rows to "split a string into a list of words" are about strings.
    assert "re." in sections[0].splitlines()[1] or "textwrap." in sections[0].splitlines()[1]
    assert "gzip" in sections[1]
    rows = int(out.split("wrote ")[1].split()[0])
    assert f"pyiceberg reads {rows} rows" in out
    # The second model answers the questions much as the first did.
    overlap = float(sections[4].split("top-5 overlap with the first model over 4 questions: ")[1].split()[0])
    assert overlap >= 0.5
