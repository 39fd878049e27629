"""Deferred index jobs across real processes.

- A process that wrote deferred and committed is SIGKILLed while its build
  runs (stopped for good at one of four steps, so the kill lands there every
  time): pyiceberg and duckdb read every row before the kill, after it and
  after a writer in another process recovered and published the job;
  searches give the same rows before (exact scan) and after (index); no
  object that existed at the kill is changed afterwards.
- Two processes recover one abandoned job at once, from a barrier: one
  builds and publishes with one Replace commit, the other publishes nothing;
  on a local disk (file locks) and on a real S3-compatible server (leases).
"""
import hashlib
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import duckdb
import pytest
from pyiceberg.table import StaticTable

BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bin" / "fenwix_jobs_tool"
ROWS = 1500

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="fenwix_jobs_tool not built")


def tool(*args):
    p = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, f"{args[0]} failed: {p.stderr}"
    return json.loads(p.stdout.strip().splitlines()[-1])


def record(root, job):
    return json.loads((root / "metadata" / "index-jobs" / f"{job}.json").read_text())


def current_table(root):
    meta = root / "default" / "table" / "metadata"
    version = int((meta / "version-hint.text").read_text().strip())
    return StaticTable.from_metadata(str(meta / f"v{version}.metadata.json"))


def outside_row_count(root):
    """Rows as pyiceberg and duckdb see them; both must agree."""
    table = current_table(root)
    n = table.scan().to_arrow().num_rows
    files = [t.file.file_path for t in table.scan().plan_files()]
    listed = ", ".join(f"'{f}'" for f in files)
    m = duckdb.connect().execute(f"select count(*) from read_parquet([{listed}])").fetchone()[0]
    assert n == m, (n, m)
    return n, files


def object_hashes(root):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in (root / "data").iterdir()}


def same_hits(a, b):
    assert len(a) == len(b)
    for qa, qb in zip(a, b):
        assert [r for r, _ in qa] == [r for r, _ in qb]
        assert all(abs(da - db) <= 1e-4 * max(1.0, abs(da)) for (_, da), (_, db) in zip(qa, qb))


def write_and_kill(root, tmp_path, pause):
    """Starts a deferred write whose build stops at `pause`; once the commit
    printed, the build stopped and the record says "running", kills it."""
    marker = tmp_path / f"paused-{pause}"
    proc = subprocess.Popen([str(TOOL), *map(str, ("write", root, "--rows", ROWS, "--pause", pause,
                                                   "--paused", marker))],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line, "the writer ended before its commit"
        out = json.loads(line)
        deadline = time.monotonic() + 120
        while not (marker.exists() and record(root, out["job"])["status"] == "running"):
            assert proc.poll() is None and time.monotonic() < deadline, "the build never reached the pause"
            time.sleep(0.01)
        yield out, proc
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
        proc.stdout.close()


@pytest.mark.parametrize("pause", ["read", "index", "metadata", "hint"])
def test_a_build_killed_midway_is_recovered_by_another_process(tmp_path, pause):
    root = tmp_path / "wh"
    steps = write_and_kill(root, tmp_path, pause)
    out, proc = next(steps)
    job = out["job"]
    committed = Path(root / out["file"])

    # While the build is stopped the table reads, and searches scan exactly.
    n, files = outside_row_count(root)
    assert n == ROWS and files == [str(committed)]
    before = tool("search", root, "--rows", ROWS)
    assert before["status"] == ["indexing"]
    assert [q[0][0] for q in before["hits"]] == list(range(8))

    proc.send_signal(signal.SIGKILL)
    assert proc.wait(timeout=30) == -signal.SIGKILL
    next(steps, None)
    at_kill = object_hashes(root)
    rec = record(root, job)
    assert (rec["status"], rec["attempts"]) == ("running", 1)
    assert outside_row_count(root) == (ROWS, [str(committed)])
    # Readers that probe past the version hint see a version the kill left
    # behind ("hint"): it, too, lists only complete objects.
    for version in (root / "default" / "table" / "metadata").glob("v*.metadata.json"):
        assert StaticTable.from_metadata(str(version)).scan().to_arrow().num_rows in (0, ROWS)
    same_hits(tool("search", root, "--rows", ROWS)["hits"], before["hits"])

    assert tool("recover", root) == {"spawned": 1, "published": 1}
    rec = record(root, job)
    assert (rec["status"], rec["attempts"], rec["progress"], rec["error"]) == ("succeeded", 2, 100, None)

    n, files = outside_row_count(root)
    assert n == ROWS and len(files) == 1
    assert Path(files[0]).name == committed.name.replace(".parquet", f"-ix-{job}-2.parquet")
    after = tool("search", root, "--rows", ROWS)
    assert after["status"] == ["ready"]
    same_hits(after["hits"], before["hits"])

    # Nothing that existed at the kill was rewritten; the older snapshot
    # still reads the original object.
    now = object_hashes(root)
    assert {k: now[k] for k in at_kill} == at_kill
    table = current_table(root)
    snaps = table.metadata.snapshots
    assert [s.summary.operation.value for s in snaps] == ["append", "replace"]
    assert table.scan(snapshot_id=snaps[0].snapshot_id).to_arrow().num_rows == ROWS
    assert [t.file.file_path for t in table.scan(snapshot_id=snaps[0].snapshot_id).plan_files()] == [str(committed)]


def race_once(tmp_path, round_no):
    base = tmp_path / f"r{round_no}"
    base.mkdir()
    root = base / "wh"
    steps = write_and_kill(root, base, "read")
    out, _ = next(steps)
    next(steps, None)  # killed: the job stays "running" with no owner
    job = out["job"]
    if round_no % 2:  # also race from a "queued" record
        path = root / "metadata" / "index-jobs" / f"{job}.json"
        rec = json.loads(path.read_text())
        rec["status"] = "queued"
        path.write_text(json.dumps(rec, separators=(",", ":")))
    barrier = base / "barrier"
    barrier.mkdir()
    procs = [subprocess.Popen([str(TOOL), *map(str, ("recover", root, "--barrier", barrier,
                                                     "--peers", 2, "--me", me))],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for me in range(2)]
    outs = []
    for p in procs:
        stdout, stderr = p.communicate(timeout=600)
        assert p.returncode == 0, stderr
        outs.append(json.loads(stdout.strip().splitlines()[-1]))

    assert sorted(o["published"] for o in outs) == [0, 1], outs
    indexed = [p.name for p in (root / "data").iterdir() if "-ix-" in p.name]
    assert len(indexed) == 1, indexed
    rec = record(root, job)
    assert (rec["status"], rec["attempts"]) == ("succeeded", 2)
    table = current_table(root)
    assert [s.summary.operation.value for s in table.metadata.snapshots] == ["append", "replace"]
    n, files = outside_row_count(root)
    assert n == ROWS and [Path(f).name for f in files] == indexed


def test_two_processes_recovering_one_job_publish_it_once(tmp_path):
    # FENWIX_RACE_ROUNDS raises the count for runs by hand under load.
    for r in range(int(os.environ.get("FENWIX_RACE_ROUNDS", "4"))):
        race_once(tmp_path, r)


BUCKET = "fenwix-jobs"


@pytest.fixture(scope="module")
def moto_s3(moto_env):
    env, s3 = moto_env
    s3.create_bucket(Bucket=BUCKET)
    return env, s3


def test_two_processes_race_for_one_job_on_s3(moto_s3, tmp_path):
    """On an object store the run lock is a lease taken by a create-only
    put: the same race, decided by the server."""
    env, s3 = moto_s3
    for r in range(2):
        prefix = f"race{r}"
        root = f"s3://{BUCKET}/{prefix}"
        p = subprocess.run([str(TOOL), "write", root, "--rows", "600", "--no-build"],
                           capture_output=True, text=True, env=env, timeout=300)
        if "not available in this build" in p.stderr:
            pytest.skip("object-store backend not in this build")
        assert p.returncode == 0, p.stderr
        job = json.loads(p.stdout.strip().splitlines()[-1])["job"]
        barrier = tmp_path / f"barrier{r}"
        barrier.mkdir()
        procs = [subprocess.Popen([str(TOOL), *map(str, ("recover", root, "--barrier", barrier,
                                                         "--peers", 2, "--me", me))],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                 for me in range(2)]
        outs = []
        for q in procs:
            stdout, stderr = q.communicate(timeout=600)
            assert q.returncode == 0, stderr
            outs.append(json.loads(stdout.strip().splitlines()[-1]))
        assert sorted(o["published"] for o in outs) == [0, 1], outs
        keys = [o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET, Prefix=f"{prefix}/")["Contents"]]
        assert len([k for k in keys if "-ix-" in k]) == 1, keys
        rec = json.loads(s3.get_object(Bucket=BUCKET, Key=f"{prefix}/metadata/index-jobs/{job}.json")
                         ["Body"].read())
        assert (rec["status"], rec["attempts"]) == ("succeeded", 1)
        hint = s3.get_object(Bucket=BUCKET, Key=f"{prefix}/default/table/metadata/version-hint.text")
        # create, the new columns' ids, the append, one Replace
        assert int(hint["Body"].read()) == 4
        assert len([k for k in keys if k.split("/")[-1].startswith("snap-")]) == 2
        status = subprocess.run([str(TOOL), "search", root, "--rows", "600", "--queries", "1"],
                                capture_output=True, text=True, env=env, timeout=300)
        assert json.loads(status.stdout)["status"] == ["ready"], status.stderr
