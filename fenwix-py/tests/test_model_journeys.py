"""Seeded journeys over the whole Python road, each step checked against a
small model of the live rows.

A journey opens a table (format version 2 or 3, partitioned or not, with or
without full-text sections, one metric and precision) and runs a random
sequence of writes (blocking and deferred), equality and row deletes,
column additions and renames, a vector column added and backfilled,
embedding migrations, compactions and memory decay. After every step:

- `search` finds exactly the live rows, each at the distance the model
  computes by brute force from the vectors as the table stores them (f16
  tables round them); a partition filter keeps only its partition;
- `search_with_data` returns for each hit the model's values of every column
  and vector;
- `search_text` finds exactly the live rows holding a word, and
  `search_multimodal` on the backfilled column ranks its rows by their
  brute-force distances;
- `read_changes` from the previous snapshot (and, at the end, between
  other recorded snapshots) equals the model's diff of the two live sets;
- duckdb's iceberg scan of the current metadata reads the same live rows,
  and so does pyiceberg's where it can (no equality deletes).

The CI set runs fixed seeds; FENWIX_MODEL_SEEDS="a-b" (or "a,b,c") runs
other seeds with longer journeys (FENWIX_MODEL_STEPS steps, 40 by
default), outside CI."""
import collections
import copy
import datetime
import json
import math
import os
import random
import time
import zlib
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from test_field_ids import metadata_file, readers

DIM = 8
V2_DIM = 4
WORDS = ["amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heron"]
REGIONS = ["eu", "us"]

# (format version, partitioned, full text, metric, precision) of the CI set:
# every version with and without partitions and full text.
CI_CASES = [
    (1, 2, False, False, "cosine", "f32"),
    (2, 3, False, False, "euclidean", "f16"),
    (3, 2, True, False, "dot_product", "f16"),
    (4, 3, True, False, "cosine", "f16"),
    (5, 2, False, True, "euclidean", "f32"),
    (6, 3, False, True, "cosine", "f32"),
    (7, 2, True, True, "cosine", "f16"),
    (8, 3, True, True, "euclidean", "f32"),
]
CI_STEPS = 24
LONG_STEPS = int(os.environ.get("FENWIX_MODEL_STEPS", "40"))


def long_cases():
    spec = os.environ.get("FENWIX_MODEL_SEEDS", "")
    seeds = []
    for part in filter(None, spec.split(",")):
        a, _, b = part.partition("-")
        seeds += range(int(a), int(b or a) + 1)
    out = []
    for s in seeds:
        r = random.Random(s * 7919)
        out.append((s, r.choice([2, 3]), r.random() < 0.5, r.random() < 0.5,
                    r.choice(["cosine", "euclidean", "dot_product"]), r.choice(["f16", "f32"])))
    return out


def stored(vec, precision):
    v = np.asarray(vec, dtype=np.float32)
    return v.astype(np.float16).astype(np.float32) if precision == "f16" else v


def distance(metric, q, v):
    q, v = np.asarray(q, np.float64), np.asarray(v, np.float64)
    if metric == "euclidean":
        return float(np.sqrt(((q - v) ** 2).sum()))
    if metric == "dot_product":
        return float(-(q @ v))
    nq, nv = np.linalg.norm(q), np.linalg.norm(v)
    return 1.0 if nq == 0 or nv == 0 else float(1 - (q @ v) / (nq * nv))


def close(a, b):
    if isinstance(a, float) or isinstance(b, float):
        if a is None or b is None:
            return a is b
        return math.isclose(a, b, rel_tol=2e-3, abs_tol=2e-3)
    return a == b


def agree(got, want):
    """A value read back against the model's; a list holds the model's
    acceptable values."""
    if isinstance(want, list):
        return any(close(got, w) for w in want)
    return close(got, want)


def embedder(salt, dim):
    def embed(texts):
        return [np.random.default_rng(zlib.crc32(f"{salt}:{t}".encode())).standard_normal(dim)
                .astype(np.float32).tolist() for t in texts]
    return embed


def day_number(text):
    return (datetime.date.fromisoformat(text) - datetime.date(1970, 1, 1)).days


def today():
    return int(time.time()) // 86400


def weight(days, lam):
    return float(np.exp(np.float32(days) * -np.float32(lam), dtype=np.float32))


def local(path):
    return path.removeprefix("file://")


class Field:
    def __init__(self, name, kind, default=None):
        self.name, self.kind, self.default = name, kind, default


class Journey:
    def __init__(self, fx, root, seed, fv, partitioned, fts, metric, precision):
        self.fx, self.root = fx, root
        self.rng = random.Random(seed)
        self.np = np.random.default_rng(seed)
        self.fv, self.partitioned, self.fts = fv, partitioned, fts
        self.metric, self.precision = metric, precision
        self.primary = "embedding"
        # Field key -> Field; keys stay, names follow renames.
        self.fields = {"text": Field("text", "str"), "doc": Field("doc", "str"),
                       "n": Field("n", "int"), "tag": Field("tag", "str"),
                       "seen": Field("last_accessed_at", "str")}
        if partitioned:
            self.fields["region"] = Field("region", "str")
        self.rows = {}  # doc -> {"values": {key: value}, "vec": primary, "v2": vector or None}
        self.v2 = None  # (metric, precision) once the column is added
        self.next = 0
        self.added = 0
        self.migrations = 0
        self.snapshots = []  # (snapshot id, rows, primary column then)
        self.log = []
        self.docs_of = {}
        self.equality_deletes = False
        readers()  # skips without duckdb
        import duckdb
        import duckdb_ext
        ext = os.path.join(list(duckdb_ext.__path__)[0], "extensions")
        self.con = duckdb.connect(config={"extension_directory": ext, "autoinstall_known_extensions": False,
                                          "autoload_known_extensions": True,
                                          "preserve_insertion_order": False})
        self.con.execute("LOAD iceberg")

    # ------------------------------------------------------------ helpers

    def name(self, key):
        return self.fields[key].name

    def snapshot(self):
        return self.fx.info(self.root).get("snapshot_id") or 0

    def file_docs(self, path):
        if path not in self.docs_of:
            self.docs_of[path] = pq.read_table(local(path), columns=["doc"]).column("doc").to_pylist()
        return self.docs_of[path]

    def current_files(self):
        """The data-file paths of the current snapshot (fastavro)."""
        import fastavro
        m = json.load(open(metadata_file(self.root)))
        snap = next(s for s in m["snapshots"] if s["snapshot-id"] == m["current-snapshot-id"])
        out = []
        for mf in fastavro.reader(open(local(snap["manifest-list"]), "rb")):
            if mf.get("content", 0) != 0:
                continue
            for e in fastavro.reader(open(local(mf["manifest_path"]), "rb")):
                if e["status"] != 2:
                    out.append(e["data_file"]["file_path"])
        return out

    def writer(self):
        kw = dict(vector_column=self.primary, dim=DIM, metric=self.metric, precision=self.precision,
                  format_version=self.fv)
        if self.partitioned:
            kw.update(partition_by="region", partition_column_type="string")
        if self.fts:
            kw.update(fts_text_columns=["text"])
        return self.fx.TableWriter(self.root, **kw)

    def new_rows(self, k, region):
        out = []
        for _ in range(k):
            n = self.next
            self.next += 1
            values = {key: f.default for key, f in self.fields.items()}
            values.update(text=" ".join(self.rng.sample(WORDS, 2)) + f" d{n}", doc=f"d{n}", n=n,
                          tag=f"t{self.rng.randrange(3)}")
            d = self.rng.randrange(40)
            values["seen"] = None if d == 39 else str(datetime.date.fromordinal(
                datetime.date(1970, 1, 1).toordinal() + today() - d))
            if self.partitioned:
                values["region"] = region
            for key, f in self.fields.items():
                if key.startswith("a") and self.rng.random() < 0.6:
                    values[key] = self.rng.randrange(100) if f.kind == "int" else f"s{self.rng.randrange(100)}"
                elif key.startswith("a"):
                    values[key] = None
            if "rw" in self.fields:
                values["rw"] = None
            out.append({"values": values, "vec": self.np.standard_normal(DIM).astype(np.float32), "v2": None})
        return out

    def batch(self, rows):
        texts = [r["values"]["text"] for r in rows]
        cols = {}
        for key, f in self.fields.items():
            if key in ("text", "rw"):
                continue
            cols[f.name] = [r["values"][key] for r in rows]
        return texts, [r["vec"].tolist() for r in rows], cols

    def keep(self, rows):
        for r in rows:
            r["vec"] = stored(r["vec"], self.precision)
            self.rows[r["values"]["doc"]] = r

    # -------------------------------------------------------------- steps

    def write(self):
        w = self.writer()
        batches = []
        multi = self.v2 is not None and self.rng.random() < 0.5
        for _ in range(self.rng.choice([1, 1, 2])):
            rows = self.new_rows(self.rng.randint(1, 6), self.rng.choice(REGIONS))
            texts, vecs, cols = self.batch(rows)
            if multi:
                # Later rows of the backfilled column, written with it.
                metric, precision = self.v2
                v2 = [self.np.standard_normal(V2_DIM).astype(np.float32) for _ in rows]
                w.write_batch_multi(texts, [
                    (self.fx.VectorColSpec(self.primary, DIM, metric=self.metric, precision=self.precision), vecs),
                    (self.fx.VectorColSpec("v2", V2_DIM, metric=metric, precision=precision),
                     [v.tolist() for v in v2])], extra_columns=cols)
                for r, v in zip(rows, v2):
                    r["v2"] = stored(v, precision)
            else:
                w.write_batch(texts, vecs, extra_columns=cols)
            batches += rows
        w.commit()
        self.keep(batches)
        return f"write {len(batches)}{' with v2' if multi else ''}"

    def write_deferred(self):
        w = self.writer()
        rows = self.new_rows(self.rng.randint(2, 6), self.rng.choice(REGIONS))
        texts, vecs, cols = self.batch(rows)
        w.write_batch_auto_deferred(texts, vecs, extra_columns=cols)
        w.commit()
        # Waits on the published index (a state), not on a guessed time.
        deadline = time.monotonic() + 60
        while True:
            info = self.fx.info(self.root)
            if info["indexed_files"] + info["failed_files"] == info["files"]:
                break
            assert time.monotonic() < deadline, "the deferred index was never published"
            time.sleep(0.02)
        assert info["failed_files"] == 0
        del w
        self.keep(rows)
        return f"deferred write {len(rows)}"

    def delete_where(self):
        live = sorted(self.rows)
        if self.rng.random() < 0.3:
            tag = f"t{self.rng.randrange(3)}"
            self.fx.delete_where(self.root, self.name("tag"), [tag])
            gone = [d for d in live if self.rows[d]["values"]["tag"] == tag]
            what = f"tag {tag}"
        else:
            gone = self.rng.sample(live, min(len(live), self.rng.randint(1, 3)))
            values = gone + ([f"d{self.next + 5}"] if self.rng.random() < 0.3 else [])
            self.fx.delete_where(self.root, "doc", values)
            what = " ".join(values)
        self.equality_deletes = True
        for d in gone:
            del self.rows[d]
        return f"delete_where {what}"

    def delete_rows(self):
        files = [f for f in self.current_files() if set(self.file_docs(f)) & self.rows.keys()]
        path = self.rng.choice(sorted(files))
        live = [i for i, d in enumerate(self.file_docs(path)) if d in self.rows]
        picked = self.rng.sample(live, min(len(live), self.rng.randint(1, 3)))
        self.fx.delete_rows(self.root, path, picked)
        for i in picked:
            del self.rows[self.file_docs(path)[i]]
        return f"delete_rows {len(picked)}"

    def add_column(self):
        self.added += 1
        key = f"a{self.added}"
        kind = self.rng.choice(["int", "str"])
        default = None
        # Column defaults need a version 3 table.
        if self.fv >= 3 and self.rng.random() < 0.6:
            default = self.rng.randrange(100) if kind == "int" else f"x{self.rng.randrange(100)}"
        self.fx.add_column(self.root, key, "long" if kind == "int" else "string", initial_default=default)
        self.fields[key] = Field(key, kind, default)
        for r in self.rows.values():
            r["values"][key] = default
        return f"add_column {key} {kind} {default!r}"

    def rename_column(self):
        key = self.rng.choice([k for k in self.fields if k in ("n", "tag") or k.startswith("a")])
        new = f"{key}_r{self.rng.randrange(1000)}"
        self.fx.rename_column(self.root, self.name(key), new)
        self.fields[key].name = new
        return f"rename {key} -> {new}"

    def backfill(self):
        metric = self.rng.choice(["cosine", "euclidean"])
        precision = self.rng.choice(["f16", "f32"])
        self.fx.add_vector_column(self.root, "v2", V2_DIM, metric=metric, precision=precision)
        self.fx.backfill_vector_column(self.root, "v2", embedder("v2", V2_DIM), text_column="text")
        self.v2 = (metric, precision)
        embed = embedder("v2", V2_DIM)
        for r in self.rows.values():
            r["v2"] = stored(embed([r["values"]["text"]])[0], precision)
        return f"backfill v2 {metric} {precision}"

    def migrate(self):
        self.migrations += 1
        new = f"e{self.migrations}"
        strategy = self.rng.choice(["atomic_replace", "dual_write_then_cutover"])
        embed = embedder(new, DIM)
        self.fx.migrate_embeddings(self.root, self.primary, new, embed, text_column="text",
                                   strategy=strategy, batch_size=self.rng.choice([2, 512]))
        self.primary = new
        for r in self.rows.values():
            r["vec"] = stored(embed([r["values"]["text"]])[0], self.precision)
        return f"migrate -> {new} {strategy}"

    def compact(self):
        out = self.fx.compact(self.root, min_files=2, deferred=self.rng.random() < 0.3)
        return f"compact {out['files_compacted']}"

    def decay(self):
        lam = self.rng.choice([0.05, 0.1, 0.3])
        # Every file holds the column; one left without live rows is dropped.
        files = sum(bool(set(self.file_docs(f)) & self.rows.keys()) for f in self.current_files())
        before = today()
        count = self.fx.decay_memories(self.root, decay_lambda=lam)
        after = today()
        assert count == files
        # The column joins the schema with the first file that holds it.
        if "rw" not in self.fields and count:
            self.fields["rw"] = Field("recency_weight", "float")
        for r in self.rows.values():
            seen = r["values"]["seen"]
            # A run across midnight may count either day.
            r["values"]["rw"] = [1.0] if seen is None else [
                weight(max(0, t - day_number(seen)), lam) for t in {before, after}]
        return f"decay {lam} -> {count}"

    def choose(self):
        steps = [(self.write, 4), (self.write_deferred, 1), (self.add_column, 1), (self.rename_column, 1),
                 (self.compact, 2), (self.decay, 1), (self.migrate, 1)]
        if self.rows:
            many = 3 if len(self.rows) >= 8 else 1
            steps += [(self.delete_where, many)]
            if self.fv >= 3:
                steps += [(self.delete_rows, many)]
        if self.v2 is None and self.rows:
            steps += [(self.backfill, 1)]
        fns, weights = zip(*steps)
        return self.rng.choices(fns, weights)[0]

    # ------------------------------------------------------------- checks

    def hit_doc(self, hit):
        return self.file_docs(hit["file"])[hit["row_id"]]

    def query(self, dim=DIM):
        return self.np.standard_normal(dim).astype(np.float32).tolist()

    def check_search(self):
        q = self.query()
        k = len(self.rows) + 5
        hits = self.fx.search(self.root, q, top_k=k, ef_search=500)
        docs = [self.hit_doc(h) for h in hits]
        assert len(set(docs)) == len(docs), "a row found twice"
        assert set(docs) <= self.rows.keys(), f"deleted rows found: {set(docs) - self.rows.keys()}"
        assert set(docs) == self.rows.keys(), f"live rows missed: {self.rows.keys() - set(docs)}"
        for h, d in zip(hits, docs):
            assert close(h["distance"], distance(self.metric, q, self.rows[d]["vec"])), d
        dist = [h["distance"] for h in hits]
        assert dist == sorted(dist)
        # A short list is the head of the brute-force order.
        few = self.fx.search(self.root, q, top_k=3, ef_search=500)
        want = sorted(distance(self.metric, q, r["vec"]) for r in self.rows.values())[:3]
        assert len(few) == len(want) and all(close(h["distance"], w) for h, w in zip(few, want)), "top 3"
        if self.partitioned:
            region = self.rng.choice(REGIONS)
            hits = self.fx.search(self.root, q, top_k=k, ef_search=500, partition_filter=region)
            want = {d for d, r in self.rows.items() if r["values"]["region"] == region}
            assert {self.hit_doc(h) for h in hits} == want, f"partition {region}"

    def check_search_with_data(self):
        q = self.query()
        t = pa.ipc.open_file(self.fx.search_with_data(self.root, q, top_k=len(self.rows) + 5,
                                                      ef_search=500)).read_all()
        assert t.num_rows == len(self.rows)
        if not self.rows:
            return
        got = t.to_pylist()
        assert {r["doc"] for r in got} == self.rows.keys()
        for r in got:
            want = self.rows[r["doc"]]
            for key, f in self.fields.items():
                value = want["values"][key]
                assert agree(r[f.name], value), (r["doc"], f.name, r[f.name], value)
            assert np.array_equal(np.asarray(r[self.primary], np.float32), want["vec"]), r["doc"]
            assert close(r["_distance"], distance(self.metric, q, want["vec"])), r["doc"]

    def check_text(self):
        word = self.rng.choice(WORDS)
        hits = self.fx.search_text(self.root, word, top_k=len(self.rows) + 5, text_column="text")
        want = {d for d, r in self.rows.items() if word in r["values"]["text"].split()}
        assert {self.hit_doc(h) for h in hits} == want, word

    def check_v2(self):
        if self.v2 is None or not self.rows:
            return
        metric, _ = self.v2
        q = self.query(V2_DIM)
        have = {d for d, r in self.rows.items() if r["v2"] is not None}
        hits = self.fx.search_multimodal(self.root, [("v2", q, 1.0)], top_k=len(self.rows) + 5, ef_search=500)
        docs = [self.hit_doc(h) for h in hits]
        assert len(set(docs)) == len(docs) and set(docs) == have, "v2 hits"
        # One query: the fused order is the column's distance order.
        dist = [distance(metric, q, self.rows[d]["v2"]) for d in docs]
        assert all(a <= b + 1e-3 for a, b in zip(dist, dist[1:])), "v2 order"

    def model_rows(self, rows, primary):
        """{doc: tuple of current-schema values} of a recorded live set
        whose vector column was `primary` (the rows of files from before a
        migration have none of the current column)."""
        out = {}
        for d, r in rows.items():
            values = tuple(r["values"].get(k, f.default) for k, f in self.fields.items())
            out[d] = values + (tuple(r["vec"].tolist()) if primary == self.primary else None,)
        return out

    def check_duckdb(self):
        # duckdb 1.4.4's iceberg scan applies an equality delete to files
        # newer than the delete when one of its threads scans several data
        # files (a v2 table of five one-row files and three deletes loses
        # its one live row on up to four threads and keeps it on eight);
        # with a thread per file it reads every table here right.
        self.con.execute(f"SET threads = {max(16, 2 * len(self.current_files()))}")
        names = [f.name for f in self.fields.values()]
        # A migration that finds no live row writes no file, and the new
        # column joins the schema with the first file that holds it.
        vector = f', "{self.primary}"' if self.rows else ""
        sql = f"SELECT {', '.join(chr(34) + n + chr(34) for n in names)}{vector} " \
              f"FROM iceberg_scan('{metadata_file(self.root)}')"
        got = self.con.execute(sql).fetchall()
        dtype = np.float16 if self.precision == "f16" else np.float32
        docs = [g[names.index("doc")] for g in got]
        assert sorted(docs) == sorted(self.rows), "duckdb live rows"
        for g in got:
            want = self.rows[g[names.index("doc")]]
            for (key, f), value in zip(self.fields.items(), g):
                expect = want["values"][key]
                assert agree(value, expect), ("duckdb", g, key, expect)
            vec = np.frombuffer(g[-1], dtype=dtype).astype(np.float32)
            assert np.array_equal(vec, want["vec"]), ("duckdb vector", g)

    def check_pyiceberg(self):
        # pyiceberg refuses equality deletes.
        if self.equality_deletes:
            return
        StaticTable, _ = readers()
        names = [f.name for f in self.fields.values()]
        got = StaticTable.from_metadata(metadata_file(self.root)).scan(
            selected_fields=tuple(names)).to_arrow().to_pylist()
        assert sorted(r["doc"] for r in got) == sorted(self.rows), "pyiceberg live rows"
        for r in got:
            want = self.rows[r["doc"]]["values"]
            for key, f in self.fields.items():
                assert agree(r[f.name], want[key]), ("pyiceberg", r["doc"], f.name, r[f.name], want[key])

    def changes_match(self, start, end):
        """read_changes(start, end) against the diff of the recorded sets."""
        (s_id, s_rows, s_primary), (e_id, e_rows, e_primary) = start, end
        a, b = self.model_rows(s_rows, s_primary), self.model_rows(e_rows, e_primary)
        t = pa.ipc.open_file(self.fx.read_changes(self.root, s_id, e_id)).read_all()
        ins, dels = collections.Counter(), collections.Counter()
        if t.num_rows:
            names = [f.name for f in self.fields.values()]
            cols = [t.column(n).to_pylist() for n in names]
            vecs = t.column(self.primary).to_pylist()
            for i, kind in enumerate(t.column("_change_type").to_pylist()):
                row = tuple(c[i] for c in cols) + (None if vecs[i] is None else tuple(vecs[i]),)
                (ins if kind == "insert" else dels)[row] += 1
                assert kind in ("insert", "delete")
            assert set(t.column("_snapshot_id").to_pylist()) == {e_id}
        # A rewritten row is deleted and inserted alike: only the net
        # change is the model's.
        net_ins, net_del = ins - dels, dels - ins
        doc = list(self.fields).index("doc")
        got_ins = {r[doc]: r for r in net_ins.elements()}
        got_del = {r[doc]: r for r in net_del.elements()}
        assert len(got_ins) == sum(net_ins.values()) and len(got_del) == sum(net_del.values())

        def same(got, want):
            return len(got) == len(want) and all(agree(u, v) for u, v in zip(got, want))

        changed = {d for d in a.keys() & b.keys() if a[d] != b[d]}
        want_ins = (b.keys() - a.keys()) | changed
        want_del = (a.keys() - b.keys()) | changed
        where = f"changes {s_id}..{e_id}"
        assert got_ins.keys() == want_ins, (where, "inserts", sorted(got_ins.keys() ^ want_ins))
        assert got_del.keys() == want_del, (where, "deletes", sorted(got_del.keys() ^ want_del))
        for d in want_ins:
            assert same(got_ins[d], b[d]), (where, d, got_ins[d], b[d])
        for d in want_del:
            assert same(got_del[d], a[d]), (where, d, got_del[d], a[d])

    def check_all(self):
        self.check_search()
        self.check_search_with_data()
        # Files without a full-text section are scanned.
        self.check_text()
        self.check_v2()
        self.check_duckdb()
        self.check_pyiceberg()
        now = self.snapshot()
        if not self.snapshots or self.snapshots[-1][0] != now:
            self.snapshots.append((now, copy.deepcopy(self.rows), self.primary))
            if len(self.snapshots) >= 2:
                self.changes_match(self.snapshots[-2], self.snapshots[-1])
        else:
            self.snapshots[-1] = (now, copy.deepcopy(self.rows), self.primary)

    def run(self, steps):
        self.log.append(self.write())
        self.check_all()
        for _ in range(steps):
            step = self.choose()
            try:
                self.log.append(step())
                self.check_all()
            except Exception as e:
                raise AssertionError(f"after {self.log}, at {step.__name__}: {e}") from e
        # Other ranges: random pairs of recorded snapshots, oldest first.
        pairs = [(i, j) for i in range(len(self.snapshots)) for j in range(i + 1, len(self.snapshots))]
        for i, j in self.rng.sample(pairs, min(len(pairs), 6)):
            self.changes_match(self.snapshots[i], self.snapshots[j])
            # The start newer than the end: the comparison runs in reverse.
            self.changes_match(self.snapshots[j], self.snapshots[i])
        # Before the first snapshot the table is empty.
        self.changes_match((None, {}, None), self.snapshots[0])


def journey(fx, tmp_path, case, steps):
    seed, fv, partitioned, fts, metric, precision = case
    j = Journey(fx, str(tmp_path / "t"), seed, fv, partitioned, fts, metric, precision)
    j.run(steps)
    return j


@pytest.mark.parametrize("case", CI_CASES, ids=lambda c: f"seed{c[0]}-v{c[1]}{'-part' if c[2] else ''}"
                                                          f"{'-fts' if c[3] else ''}-{c[4]}-{c[5]}")
def test_journey(fx, tmp_path, case):
    journey(fx, tmp_path, case, CI_STEPS)


@pytest.mark.skipif(not os.environ.get("FENWIX_MODEL_SEEDS"), reason="longer seed set: set FENWIX_MODEL_SEEDS")
@pytest.mark.parametrize("case", long_cases(), ids=lambda c: f"seed{c[0]}")
def test_long_journey(fx, tmp_path, case):
    journey(fx, tmp_path, case, LONG_STEPS)
