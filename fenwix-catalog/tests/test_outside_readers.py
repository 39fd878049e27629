"""Tables committed here, read by other Iceberg engines.

- duckdb's iceberg extension (loaded offline from the extension wheels) and
  pyiceberg scan every snapshot of a table through Append, Delete with
  equality deletes, an Overwrite keeping older files and a plain Overwrite:
  exactly the expected rows, or a refusal of a feature the reader lacks,
  never a wrong answer.
- Partitioned tables, ours and one made by pyiceberg whose spec evolved
  before our append: filters give the right rows, and pyiceberg plans only
  the matching files; equality deletes go under a spec without fields.
- fastavro reads every manifest list: min_sequence_number at most every
  live entry's data sequence number, the manifest's own spec id, one
  partition summary per partition field, counts that follow the entries.
- 20 kill -9s during committing loops: pyiceberg and duckdb load the table
  after each and hold every reported commit, and the next commit leaves no
  version above the hint.
"""
import json
import os
import random
import signal
import subprocess
import time
from pathlib import Path

import fastavro
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bin" / "fenwix_catalog_tool"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="fenwix_catalog_tool not built")


def tool(*args):
    p = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise AssertionError(f"{args[0]} failed: {p.stderr}")
    return p.stdout.strip()


def duck():
    import duckdb
    import duckdb_ext
    ext_dir = os.path.join(list(duckdb_ext.__path__)[0], "extensions")
    # duckdb 1.4.4's iceberg scan keeping insertion order on several threads
    # now and then fails its own pipeline assertion on tables with deletes;
    # every check here sorts, so four threads without insertion order.
    con = duckdb.connect(config={"extension_directory": ext_dir,
                                 "autoinstall_known_extensions": False,
                                 "autoload_known_extensions": True, "threads": 4,
                                 "preserve_insertion_order": False})
    con.execute("LOAD iceberg")
    return con


def meta_dir(root):
    return Path(root) / "default" / "table" / "metadata"


def hint(root):
    return int((meta_dir(root) / "version-hint.text").read_text())


def write_rows(path, columns):
    fields = []
    for i, (name, values) in enumerate(columns.items(), start=1):
        typ = pa.int64() if isinstance(values[0], int) else pa.string()
        fields.append(pa.field(name, typ, metadata={"PARQUET:field_id": str(i)}))
    path.parent.mkdir(parents=True, exist_ok=True)
    pq.write_table(pa.table(columns, schema=pa.schema(fields)), path)
    return path


def duck_rows(con, sql):
    """Rows, or None when duckdb refuses the table (a feature it lacks)."""
    import duckdb
    try:
        return sorted(con.execute(sql).fetchall())
    except duckdb.NotImplementedException:
        return None


def pyiceberg_ids(scan):
    """Ids, or None when pyiceberg refuses the snapshot (it reads no equality deletes)."""
    try:
        return sorted(scan.to_arrow().column("id").to_pylist())
    except ValueError as e:
        assert "does not yet support equality deletes" in str(e)
        return None


def check_manifest_lists(root):
    """fastavro over every manifest list and manifest of the table."""
    # Ours only ("snap-{id}-1.avro"); pyiceberg's name their counts differently.
    lists = sorted(meta_dir(root).glob("snap-*-1.avro"))
    assert lists
    for lst in lists:
        with open(lst, "rb") as f:
            records = list(fastavro.reader(f))
        for r in records:
            with open(r["manifest_path"], "rb") as f:
                reader = fastavro.reader(f)
                meta = {k: v.decode() if isinstance(v, bytes) else v for k, v in reader.metadata.items()}
                entries = list(reader)
            live = [e for e in entries if e["status"] != 2]
            for e in live:
                seq = e["sequence_number"] if e["sequence_number"] is not None else r["sequence_number"]
                assert r["min_sequence_number"] <= seq, (lst.name, r["manifest_path"])
            assert r["partition_spec_id"] == int(meta["partition-spec-id"]), r["manifest_path"]
            spec_fields = json.loads(meta["partition-spec"])
            assert len(r["partitions"]) == len(spec_fields), r["manifest_path"]
            by_status = {s: [e for e in entries if e["status"] == s] for s in (0, 1, 2)}
            # Also for manifests carried from pyiceberg's lists (they keep
            # their own record, whose counts follow the entries too).
            assert r["existing_data_files_count"] == len(by_status[0])
            assert r["added_data_files_count"] == len(by_status[1])
            assert r["added_rows_count"] == sum(e["data_file"]["record_count"] for e in by_status[1])
            assert r["existing_rows_count"] == sum(e["data_file"]["record_count"] for e in by_status[0])
            for k, field in enumerate(spec_fields):
                values = [e["data_file"]["partition"].get(field["name"]) for e in live]
                summary = r["partitions"][k]
                assert summary["contains_null"] == any(v is None for v in values)
                present = [v for v in values if v is not None]
                if present and isinstance(present[0], str):
                    assert summary["lower_bound"] == min(present).encode()
                    assert summary["upper_bound"] == max(present).encode()


def test_every_snapshot_reads_exactly_in_duckdb_and_pyiceberg(tmp_path):
    from pyiceberg.table import StaticTable

    root = tmp_path / "wh"
    tool("create", root, "--format-version", "2", "--columns", "id:long,text:string")
    data = root / "default" / "table" / "data"
    a = write_rows(data / "a.parquet", {"id": [1, 2, 3], "text": ["a", "b", "c"]})
    b = write_rows(data / "b.parquet", {"id": [4, 5], "text": ["d", "e"]})
    c = write_rows(data / "c.parquet", {"id": [6], "text": ["f"]})
    d = write_rows(data / "d.parquet", {"id": [7, 8], "text": ["g", "h"]})
    steps = [
        (["append", root, f"{a}:3"], {1, 2, 3}),
        (["append", root, f"{b}:2"], {1, 2, 3, 4, 5}),
        (["delete", root, "id", "long", 1, 2, 4], {1, 3, 5}),
        # Keeps a and b (EXISTING, older sequence numbers): the delete still applies.
        (["overwrite", root, "keep", f"{c}:1"], {1, 3, 5, 6}),
        (["overwrite", root, f"{d}:2"], {7, 8}),
    ]
    con = duck()
    snapshots = []
    for args, want in steps:
        snapshots.append((int(tool(*args)), hint(root), want))
        check_manifest_lists(root)
    table = StaticTable.from_metadata(str(meta_dir(root) / f"v{hint(root)}.metadata.json"))
    refused = {"pyiceberg": 0, "duckdb": 0}
    for snap, version, want in snapshots:
        got = pyiceberg_ids(table.scan(snapshot_id=snap))
        assert got is None or got == sorted(want), f"pyiceberg at {snap}"
        refused["pyiceberg"] += got is None
        rows = duck_rows(con, f"select id from iceberg_scan('{meta_dir(root)}/v{version}.metadata.json')")
        assert rows is None or rows == [(i,) for i in sorted(want)], f"duckdb at v{version}"
        refused["duckdb"] += rows is None
    # pyiceberg refuses the snapshots with equality deletes (and before them
    # reads exactly); duckdb reads every one.
    assert refused == {"pyiceberg": 2, "duckdb": 0}
    # The directory form follows the hint to the newest version.
    assert duck_rows(con, f"select id from iceberg_scan('{root}/default/table')") == [(7,), (8,)]
    summary = table.metadata.snapshots[3].summary
    assert summary["added-data-files"] == "1" and summary["total-data-files"] == "3"
    assert summary["total-equality-deletes"] == "2"


def delete_specs(path):
    """The partition spec ids of the newest snapshot's delete manifests, each checked
    to name a spec without fields; the default spec stays partitioned."""
    doc = json.loads(Path(path).read_text())
    specs = {s["spec-id"]: s["fields"] for s in doc["partition-specs"]}
    assert specs[doc["default-spec-id"]]
    with open(doc["snapshots"][-1]["manifest-list"], "rb") as f:
        ids = [r["partition_spec_id"] for r in fastavro.reader(f) if r["content"] == 1]
    assert all(specs[i] == [] for i in ids)
    return ids


def partition_plan(table, expr):
    return sorted(Path(t.file.file_path).name for t in table.scan(row_filter=expr).plan_files())


def test_partitioned_table_filters_and_plans_only_matching_files(tmp_path):
    from pyiceberg.table import StaticTable

    root = tmp_path / "wh"
    tool("create", root, "--format-version", "2", "--columns", "id:long,region:string",
         "--partition", "region:string")
    data = root / "default" / "table" / "data"
    files = {"eu1": ([1, 2], "eu"), "us1": ([3], "us"), "eu2": ([4], "eu"), "ap1": ([5], "ap")}
    for name, (ids, region) in files.items():
        p = write_rows(data / f"{name}.parquet", {"id": ids, "region": [region] * len(ids)})
        tool("append", root, f"{p}:{len(ids)}:{region}")
    check_manifest_lists(root)
    table = StaticTable.from_metadata(str(meta_dir(root) / f"v{hint(root)}.metadata.json"))
    assert partition_plan(table, "region == 'eu'") == ["eu1.parquet", "eu2.parquet"]
    assert partition_plan(table, "region > 'eu'") == ["us1.parquet"]
    assert sorted(table.scan(row_filter="region == 'eu'").to_arrow().column("id").to_pylist()) == [1, 2, 4]
    con = duck()
    scan = f"iceberg_scan('{meta_dir(root)}/v{hint(root)}.metadata.json')"
    assert duck_rows(con, f"select id from {scan} where region = 'eu'") == [(1,), (2,), (4,)]
    assert duck_rows(con, f"select id from {scan} where region <> 'eu'") == [(3,), (5,)]

    # Equality deletes apply to the whole table: their manifest is written
    # under the table's unpartitioned spec. (No file loses all its rows here:
    # duckdb 1.4.4 then drops the files it scans after that one.)
    tool("delete", root, "id", "long", 1, 2, 9)
    check_manifest_lists(root)
    path = meta_dir(root) / f"v{hint(root)}.metadata.json"
    assert delete_specs(path) == [0]
    scan = f"iceberg_scan('{path}')"
    # (A filtered scan with deletes fails inside duckdb 1.4.4 itself.)
    assert duck_rows(con, f"select id from {scan}") == [(1,), (3,), (4,), (5,)]
    table = StaticTable.from_metadata(str(path))
    assert pyiceberg_ids(table.scan()) is None  # refused, never wrong


class HadoopLayoutCatalog:
    """pyiceberg committing in the file-system catalog's layout (vN + hint)."""

    @staticmethod
    def make(root):
        from pyiceberg.catalog import MetastoreCatalog
        from pyiceberg.serializers import FromInputFile
        from pyiceberg.table import CommitTableResponse, Table

        class Catalog(MetastoreCatalog):
            def _meta(self, ident):
                return Path(root) / ident[0] / ident[1] / "metadata"

            def _publish(self, ident, metadata, io, version):
                path = str(self._meta(ident) / f"v{version}.metadata.json")
                self._write_metadata(metadata, io, path)
                (self._meta(ident) / "version-hint.text").write_text(str(version))
                return path

            def load_table(self, identifier):
                ident = self.identifier_to_tuple(identifier)
                n = int((self._meta(ident) / "version-hint.text").read_text())
                path = str(self._meta(ident) / f"v{n}.metadata.json")
                io = self._load_file_io(location=path)
                return Table(identifier=ident, metadata=FromInputFile.table_metadata(io.new_input(path)),
                             metadata_location=path, io=io, catalog=self)

            def create_table(self, identifier, schema, location=None, partition_spec=None,
                             sort_order=None, properties=None):
                from pyiceberg.partitioning import UNPARTITIONED_PARTITION_SPEC
                ident = self.identifier_to_tuple(identifier)
                staged = self._create_staged_table(ident, schema, str(Path(root) / ident[0] / ident[1]),
                                                   partition_spec=partition_spec or UNPARTITIONED_PARTITION_SPEC,
                                                   properties=properties or {"format-version": "2"})
                self._meta(ident).mkdir(parents=True, exist_ok=True)
                self._publish(ident, staged.metadata, staged.io, 1)
                return self.load_table(ident)

            def commit_table(self, table, requirements, updates):
                ident = table.name()
                current = self.load_table(ident)
                staged = self._update_and_stage_table(current, ident, requirements, updates)
                n = int((self._meta(ident) / "version-hint.text").read_text())
                path = self._publish(ident, staged.metadata, staged.io, n + 1)
                return CommitTableResponse(metadata=staged.metadata, metadata_location=path)

        for name in sorted(Catalog.__abstractmethods__):
            setattr(Catalog, name, lambda *a, **k: (_ for _ in ()).throw(NotImplementedError()))
        Catalog.__abstractmethods__ = frozenset()
        return Catalog("hadoop-layout")


def test_our_append_to_a_pyiceberg_table_whose_spec_evolved(tmp_path):
    from pyiceberg.schema import Schema
    from pyiceberg.table import StaticTable
    from pyiceberg.types import LongType, NestedField, StringType

    root = tmp_path / "wh"
    catalog = HadoopLayoutCatalog.make(root)
    schema = Schema(NestedField(1, "id", LongType(), required=False),
                    NestedField(2, "region", StringType(), required=False))
    table = catalog.create_table(("default", "table"), schema)
    arrow_schema = pa.schema([pa.field("id", pa.int64()), pa.field("region", pa.string())])
    # Written unpartitioned (partition spec 0), then the partition spec evolves to identity(region).
    table.append(pa.table({"id": [1, 2], "region": ["eu", "us"]}, schema=arrow_schema))
    with table.update_spec() as update:
        update.add_identity("region")
    table = catalog.load_table(("default", "table"))
    table.append(pa.table({"id": [3, 4], "region": ["eu", "us"]}, schema=arrow_schema))
    assert hint(root) == 4

    data = root / "default" / "table" / "data"
    ours = {"ours-eu": ([5], "eu"), "ours-us": ([6], "us")}
    for name, (ids, region) in ours.items():
        p = write_rows(data / f"{name}.parquet", {"id": ids, "region": [region] * len(ids)})
        tool("append", root, f"{p}:{len(ids)}:{region}")
    check_manifest_lists(root)

    table = StaticTable.from_metadata(str(meta_dir(root) / f"v{hint(root)}.metadata.json"))
    assert sorted(table.scan(row_filter="region == 'eu'").to_arrow().column("id").to_pylist()) == [1, 3, 5]
    assert sorted(table.scan().to_arrow().column("id").to_pylist()) == [1, 2, 3, 4, 5, 6]
    planned = partition_plan(table, "region == 'eu'")
    assert "ours-eu.parquet" in planned and "ours-us.parquet" not in planned
    # pyiceberg's own spec-1 file for 'us' is pruned too; its spec-0 file stays.
    assert len(planned) == 3
    con = duck()
    scan = f"iceberg_scan('{meta_dir(root)}/v{hint(root)}.metadata.json')"
    assert duck_rows(con, f"select id from {scan} where region = 'eu'") == [(1,), (3,), (5,)]
    assert duck_rows(con, f"select id from {scan}") == [(i,) for i in range(1, 7)]


def test_equality_deletes_on_a_table_without_an_unpartitioned_spec(tmp_path):
    from pyiceberg.partitioning import PartitionField, PartitionSpec
    from pyiceberg.schema import Schema
    from pyiceberg.transforms import IdentityTransform
    from pyiceberg.types import LongType, NestedField, StringType

    root = tmp_path / "wh"
    catalog = HadoopLayoutCatalog.make(root)
    schema = Schema(NestedField(1, "id", LongType(), required=False),
                    NestedField(2, "region", StringType(), required=False))
    spec = PartitionSpec(PartitionField(2, 1000, IdentityTransform(), "region"))
    table = catalog.create_table(("default", "table"), schema, partition_spec=spec)
    arrow_schema = pa.schema([pa.field("id", pa.int64()), pa.field("region", pa.string())])
    # Each partition's file keeps a row: duckdb 1.4.4 fails (or, on one
    # thread, answers wrongly) once equality deletes remove a whole file.
    table.append(pa.table({"id": [1, 2, 3, 4, 5], "region": ["eu", "us", "eu", "us", "eu"]},
                          schema=arrow_schema))
    tool("delete", root, "id", "long", 1, 1, 3, 4)
    path = meta_dir(root) / f"v{hint(root)}.metadata.json"
    assert delete_specs(path) == [1]  # a field-less spec was added for them
    con = duck()
    assert duck_rows(con, f"select id from iceberg_scan('{path}') order by id") == [(2,), (5,)]
    tool("delete", root, "id", "long", 1, 9)  # the added spec is reused
    assert delete_specs(meta_dir(root) / f"v{hint(root)}.metadata.json") == [1, 1]


def listed_by_readers(root, con):
    from pyiceberg.table import StaticTable

    path = meta_dir(root) / f"v{hint(root)}.metadata.json"
    table = StaticTable.from_metadata(str(path))
    by_pyiceberg = {t.file.file_path for t in table.scan().plan_files()}
    if table.metadata.current_snapshot_id is None:
        # A kill before the first commit leaves a table without a snapshot,
        # whose null current-snapshot-id duckdb refuses to read.
        return by_pyiceberg, set()
    by_duckdb = {r[0] for r in con.execute(
        f"select file_path from iceberg_metadata('{path}') where manifest_content = 'DATA' "
        f"and status <> 'DELETED'").fetchall()}
    return by_pyiceberg, by_duckdb


def test_kill_nine_during_commit_loops(tmp_path):
    root = tmp_path / "wh"
    tool("create", root)
    rng = random.Random(13)
    con = duck()
    landed = set()
    for round_ in range(20):
        p = subprocess.Popen([str(TOOL), "loop", str(root), f"k{round_}", "1000"],
                             stdout=subprocess.PIPE, text=True)
        time.sleep(rng.uniform(0.03, 0.2))
        p.send_signal(signal.SIGKILL)
        out, _ = p.communicate()
        landed |= {line.split()[1] for line in out.splitlines() if line.startswith("landed")}
        by_pyiceberg, by_duckdb = listed_by_readers(root, con)
        assert landed <= by_pyiceberg, f"round {round_}: pyiceberg lost {sorted(landed - by_pyiceberg)[:3]}"
        assert by_duckdb == by_pyiceberg, f"round {round_}"
        # At most the commit in flight at the kill landed unreported.
        assert len(by_pyiceberg - landed) <= 1
        landed = by_pyiceberg
        # The next commit leaves no version above the hint.
        extra = tmp_path / f"after-{round_}.parquet"
        tool("append", root, f"{extra}:1")
        landed.add(str(extra))
        versions = [int(f.name[1:].split(".")[0]) for f in meta_dir(root).glob("v*.metadata.json")]
        assert max(versions) == hint(root), f"round {round_}"
    assert len(landed) > 20
