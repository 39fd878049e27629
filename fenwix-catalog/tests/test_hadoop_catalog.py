"""The file-system catalog against outside programs and real processes.

- pyiceberg's StaticTable loads a table committed here (data files written by
  pyarrow) and scans the same rows.
- Two processes commit to one table in a loop, on a local disk and on the
  moto S3 server: a busy lock is waited for and Appends on a stale snapshot
  are rebased, so every attempt lands, and every landed file is listed.
- A process killed in the middle of its commits leaves a loadable table that
  still lists every commit that returned.
"""
import os
import random
import signal
import subprocess
import time
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bin" / "fenwix_catalog_tool"
BUCKET = "fenwix-wh"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="fenwix_catalog_tool not built")


def tool(*args, env=None, check=True):
    p = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, env=env,
                       timeout=120)
    if check and p.returncode != 0:
        raise AssertionError(f"{args[0]} failed: {p.stderr}")
    return p


def files(root, env=None):
    return tool("files", root, env=env).stdout.split()


def write_data(path, ids, texts):
    schema = pa.schema([
        pa.field("id", pa.int64(), metadata={"PARQUET:field_id": "1"}),
        pa.field("text", pa.string(), metadata={"PARQUET:field_id": "2"}),
    ])
    path.parent.mkdir(parents=True, exist_ok=True)
    pq.write_table(pa.table({"id": ids, "text": texts}, schema=schema), path)


def test_pyiceberg_reads_the_committed_rows(tmp_path):
    from pyiceberg.table import StaticTable

    root = tmp_path / "wh"
    tool("create", root, "--format-version", "2", "--columns", "id:long,text:string")
    data = root / "default" / "table" / "data"
    write_data(data / "a.parquet", [1, 2, 3], ["x", "y", None])
    write_data(data / "b.parquet", [4], ["z"])
    tool("append", root, f"{data / 'a.parquet'}:3")
    tool("append", root, f"{data / 'b.parquet'}:1")

    meta = root / "default" / "table" / "metadata"
    assert (meta / "version-hint.text").read_text() == "3"
    table = StaticTable.from_metadata(str(meta / "v3.metadata.json"))
    assert len(table.metadata.snapshots) == 2
    assert table.metadata.current_snapshot_id == table.metadata.refs["main"].snapshot_id
    assert [e.metadata_file for e in table.metadata.metadata_log] == [
        str(meta / "v1.metadata.json"), str(meta / "v2.metadata.json")]
    rows = table.scan().to_arrow().sort_by("id").to_pylist()
    assert rows == [{"id": 1, "text": "x"}, {"id": 2, "text": "y"}, {"id": 3, "text": None},
                    {"id": 4, "text": "z"}]
    # Time travel to the first snapshot sees only the first file.
    first = table.metadata.snapshots[0].snapshot_id
    assert table.scan(snapshot_id=first).to_arrow().num_rows == 3

    # An Overwrite replaces the file set.
    write_data(data / "c.parquet", [9, 8], ["p", "q"])
    tool("overwrite", root, f"{data / 'c.parquet'}:2")
    table = StaticTable.from_metadata(str(meta / "v4.metadata.json"))
    assert table.scan().to_arrow().sort_by("id").to_pylist() == [
        {"id": 8, "text": "q"}, {"id": 9, "text": "p"}]
    assert table.metadata.snapshots[-1].summary.operation.value == "overwrite"

    # An Overwrite that keeps the current file: it stays EXISTING with its
    # own sequence number, and pyiceberg still reads every row.
    write_data(data / "d.parquet", [7], ["r"])
    tool("overwrite", root, "keep", f"{data / 'd.parquet'}:1")
    table = StaticTable.from_metadata(str(meta / "v5.metadata.json"))
    assert sorted(table.scan().to_arrow().column("id").to_pylist()) == [7, 8, 9]
    entries = {e.data_file.file_path: e for e in
               table.current_snapshot().manifests(table.io)[0].fetch_manifest_entry(table.io)}
    kept, added = entries[str(data / "c.parquet")], entries[str(data / "d.parquet")]
    assert kept.status.name == "EXISTING" and kept.sequence_number == 3
    assert added.status.name == "ADDED" and added.sequence_number == 4


def run_loops(root, count, env=None):
    """Two processes, one naming parents (its Appends are rebased), one not."""
    procs = [
        subprocess.Popen([str(TOOL), "loop", str(root), "a", str(count), "--parent"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env),
        subprocess.Popen([str(TOOL), "loop", str(root), "b", str(count)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env),
    ]
    landed, outcomes = [], {"landed": 0, "busy": 0, "conflict": 0}
    for p in procs:
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
        lines = out.splitlines()
        assert len(lines) == count
        for line in lines:
            kind = line.split()[0]
            outcomes[kind] += 1
            if kind == "landed":
                landed.append(line.split()[1])
    return landed, outcomes


def test_two_processes_on_a_local_disk(tmp_path):
    root = tmp_path / "wh"
    tool("create", root)
    landed, outcomes = run_loops(root, 40)
    listed = files(root)
    # Nothing landed is lost, nothing is listed twice, nothing else appears.
    assert sorted(listed) == sorted(landed)
    assert len(set(listed)) == len(listed)
    # A busy lock is waited for and stale Appends are rebased: every commit lands.
    assert outcomes == {"landed": 80, "busy": 0, "conflict": 0}
    # The history is continuous: one metadata version per landed commit.
    hint = (root / "default" / "table" / "metadata" / "version-hint.text").read_text()
    assert int(hint) == 1 + len(landed)


def test_killed_committer_leaves_a_loadable_table(tmp_path):
    root = tmp_path / "wh"
    tool("create", root)
    rng = random.Random(7)
    landed = []
    for round_ in range(6):
        p = subprocess.Popen([str(TOOL), "loop", str(root), f"k{round_}", "1000"],
                             stdout=subprocess.PIPE, text=True)
        time.sleep(rng.uniform(0.05, 0.25))
        p.send_signal(signal.SIGKILL)
        out, _ = p.communicate()
        done = [line.split()[1] for line in out.splitlines() if line.startswith("landed")]
        landed += done
        listed = files(root)  # loadable at its previous or its new version
        missing = set(landed) - set(listed)
        assert not missing, f"round {round_}: landed commits lost: {sorted(missing)[:3]}"
        # At most the commit in flight at the kill landed without being reported.
        assert len(listed) - len(landed) in (0, 1)
        landed = listed
    assert len(landed) > 0


@pytest.fixture(scope="module")
def moto_s3(moto_env):
    env, s3 = moto_env
    s3.create_bucket(Bucket=BUCKET)
    return env, s3


def test_two_processes_on_s3(moto_s3):
    env, s3 = moto_s3
    root = f"s3://{BUCKET}/two-procs"
    created = tool("create", root, env=env, check=False)
    if "not available in this build" in created.stderr:
        pytest.skip("object-store backend not in this build")
    assert created.returncode == 0, created.stderr
    landed, outcomes = run_loops(root, 15, env=env)
    listed = files(root, env=env)
    assert sorted(listed) == sorted(landed)
    assert outcomes == {"landed": 30, "busy": 0, "conflict": 0}
    # The version files and the hint are where an Iceberg reader expects them.
    keys = [o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET, Prefix="two-procs/default/table/metadata/")
            .get("Contents", [])]
    hint = s3.get_object(Bucket=BUCKET, Key="two-procs/default/table/metadata/version-hint.text")
    n = int(hint["Body"].read())
    assert n == 1 + len(landed)
    assert f"two-procs/default/table/metadata/v{n}.metadata.json" in keys


def test_killed_committer_on_s3_leaves_a_loadable_table(moto_s3):
    env, _ = moto_s3
    root = f"s3://{BUCKET}/killed"
    created = tool("create", root, env=env, check=False)
    if "not available in this build" in created.stderr:
        pytest.skip("object-store backend not in this build")
    assert created.returncode == 0, created.stderr
    p = subprocess.Popen([str(TOOL), "loop", root, "k", "1000"], stdout=subprocess.PIPE,
                         text=True, env=env)
    time.sleep(1.0)
    p.send_signal(signal.SIGKILL)
    out, _ = p.communicate()
    landed = [line.split()[1] for line in out.splitlines() if line.startswith("landed")]
    # Readers take no lock: the table loads at once, at its previous or its
    # new version (the killed holder's lease only delays the next writer).
    listed = files(root, env=env)
    assert set(landed) <= set(listed)
    assert len(listed) - len(landed) in (0, 1)
    assert len(landed) > 0
