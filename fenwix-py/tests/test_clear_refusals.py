"""What a caller meets when a setting names nothing or does not fit: locations
of stores we do not speak, a writer without dim, buffers of mixed dimensions,
unknown settings, column values from numpy, pyarrow and datetime, a progress
callback that raises, partition filters that select nothing, and the names
argument errors carry."""
import datetime
import os
import pwd

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest


def vecs(n, dim=4, seed=0):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32).tolist()


def files_under(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


def table_rows(root):
    files = sorted((p for p in (root / "data").glob("*.parquet")), key=os.path.getmtime)
    return pa.concat_tables([pq.read_table(p) for p in files])


@pytest.mark.parametrize("location", ["hdfs://nn/x/y", "abfs://container/y", "azure://c/y",
                                      "gcs://bucket/y", "S3://bucket/y", "file+x://y"])
def test_a_location_of_another_store_is_refused_and_creates_nothing(fx, tmp_path, monkeypatch,
                                                                  location):
    monkeypatch.chdir(tmp_path)
    want = f'store_from_url: unsupported scheme in "{location}"'
    with pytest.raises(ValueError, match=want.replace("+", r"\+")):
        fx.TableWriter(location, dim=4)
    with pytest.raises(ValueError, match="unsupported scheme"):
        fx.search(location, [1.0, 0, 0, 0])
    assert files_under(tmp_path) == []


def test_a_leading_tilde_is_the_home_folder(fx, tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path)
    w = fx.TableWriter("~/t", dim=4)
    w.write_batch(["a"], vecs(1))
    w.commit()
    assert (home / "t" / "default" / "table" / "metadata").is_dir()
    assert fx.info("~/t")["rows"] == 1
    # ~user is that user's home folder (read only here: it is not ours).
    me = pwd.getpwuid(os.getuid())
    with pytest.raises(ValueError, match=f"at file://{me.pw_dir.rstrip('/')}/no-such-fenwix-table/"):
        fx.info(f"~{me.pw_name}/no-such-fenwix-table")
    # An unknown user keeps the text, as the shell does.
    with pytest.raises(ValueError, match=f"at file://{tmp_path}/~no-such-user-x/t/"):
        fx.info("~no-such-user-x/t")


def test_a_writer_without_dim_takes_the_table_s_and_a_new_table_needs_it(fx, tmp_path):
    root = tmp_path / "t"
    w = fx.TableWriter(str(root), dim=8, precision="f32", embedding_model="m1")
    w.write_batch(["a", "b"], vecs(2, 8))
    w.commit()
    again = fx.TableWriter(str(root))
    again.write_batch(["c"], vecs(1, 8, seed=1))
    again.commit()
    assert fx.info(str(root))["rows"] == 3

    fresh = tmp_path / "new"
    with pytest.raises(ValueError, match="dim is needed to create a new table"):
        fx.TableWriter(str(fresh))
    assert not fresh.exists()

    # A dimension that differs is named as such, also with the same model.
    for kw in ({}, {"embedding_model": "m1"}):
        with pytest.raises(ValueError) as e:
            fx.TableWriter(str(root), dim=16, **kw)
        assert "dim 16 contradicts the table's dim 8" in str(e.value)
        assert "embedding model" not in str(e.value)
    with pytest.raises(ValueError, match="embedding model mismatch: table uses 'm1'"):
        fx.TableWriter(str(root), dim=16, embedding_model="m2")


def test_a_buffer_refuses_entries_and_queries_of_another_dimension(fx):
    b = fx.WorkingMemoryBuffer(max_rows=4)
    b.push("a", [1.0, 0.0, 0.0, 0.0])
    with pytest.raises(ValueError, match="push\\(\\): embedding has dimension 3, but the buffer's "
                                         "entries have dimension 4"):
        b.push("b", [1.0, 0.0, 0.0])
    with pytest.raises(ValueError, match="search\\(\\): query has dimension 3"):
        b.search([1.0, 0.0, 0.0], 1)
    assert len(b) == 1 and b.search([1.0, 0.0, 0.0, 0.0], 1)[0]["text"] == "a"


def test_settings_that_name_nothing_are_refused_before_anything_is_written(fx, tmp_path):
    root = tmp_path / "t"
    with pytest.raises(ValueError, match=r"unknown fts_tokenizer 'bogus' \(known: cjk_ngram, default, "
                                         r"en_stem\)"):
        fx.TableWriter(str(root), dim=4, fts_text_columns=["text"], fts_tokenizer="bogus")
    with pytest.raises(ValueError, match=r"unknown catalog_opts key 'catalgo' \(known: catalog, rest_uri"):
        fx.TableWriter(str(root), dim=4, catalog_opts={"catalgo": "rest"})
    with pytest.raises(ValueError, match="unknown catalog_opts key 'rest_url'"):
        fx.search(str(root), [1.0, 0, 0, 0], catalog_opts={"catalog": "hadoop", "rest_url": "x"})
    assert not root.exists()

    w = fx.TableWriter(str(root), dim=4, bm25_text_column="body")
    with pytest.raises(ValueError, match=r"bm25_text_column 'body' is not a column of the batch "
                                         r"\(its columns: text, tag"):
        w.write_batch(["a"], vecs(1), extra_columns={"tag": ["x"]})
    assert not list(root.rglob("*.parquet"))


def test_extra_columns_take_numpy_pyarrow_and_datetime_values(fx, tmp_path):
    root = tmp_path / "t"
    utc = datetime.timezone.utc
    when = [datetime.datetime(2024, 5, 1, 12, 0, 0, 123456, tzinfo=utc),
            datetime.datetime(1969, 12, 31, 23, 59, 59, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))]
    w = fx.TableWriter(str(root), dim=4)
    w.write_batch(["a", "b"], vecs(2), extra_columns={
        "year": [np.int64(2024), np.int32(1999)],
        "score": np.array([0.5, 1.5], dtype=np.float32),
        "flag": np.array([True, False]),
        "name": pa.array(["x", None]),
        "count": pa.chunked_array([[7], [8]]),
        "when": when,
        "seen": np.array(["2024-05-01T00:00:00.000002", "NaT"], dtype="datetime64[ns]"),
    })
    w.commit()
    t = table_rows(root)
    assert t.column("year").to_pylist() == [2024, 1999]
    assert t.column("score").to_pylist() == [0.5, 1.5]
    assert t.column("flag").to_pylist() == [True, False]
    assert t.column("name").to_pylist() == ["x", None]
    assert t.column("count").to_pylist() == [7, 8]
    assert t.column("when").to_pylist() == when
    assert t.column("seen").to_pylist() == [datetime.datetime(2024, 5, 1, 0, 0, 0, 2, tzinfo=utc), None]

    w = fx.TableWriter(str(root))
    cases = [({"year": [np.int64(1), "a"]}, "extra_columns\\['year'\\]\\[1\\]: expected int, got 'str'"),
             ({"when": [datetime.datetime(2024, 1, 1)]}, "a datetime without a time zone"),
             ({"name": ["a", np.int64(2)]}, "extra_columns\\['name'\\]\\[1\\]: expected str, got 'int64'")]
    for extra, message in cases:
        with pytest.raises(TypeError, match=message):
            w.write_batch(["c"] * len(next(iter(extra.values()))), vecs(len(next(iter(extra.values())))),
                          extra_columns=extra)


class Stop(Exception):
    pass


def test_a_progress_callback_that_raises_stops_the_migration(fx, tmp_path):
    root = tmp_path / "t"
    w = fx.TableWriter(str(root), dim=4)
    for i in range(3):
        w.write_batch([f"doc {i}", f"doc {i}b"], vecs(2, seed=i))
    w.commit()
    meta = root / "default" / "table" / "metadata"

    def versions():
        return len(list(meta.glob("v*.metadata.json")))

    def emb(texts):
        return vecs(len(texts), seed=9)

    def stop_after_first(p):
        raise Stop(f"stop at {p['files_done']}")

    before = versions()
    with pytest.raises(Stop, match="stop at 1"):
        fx.migrate_embeddings(str(root), "embedding", "e2", emb, text_column="text",
                              strategy="atomic_replace", on_progress=stop_after_first)
    # The first file's commit stands; the active column is still the old one.
    assert versions() == before + 1
    assert fx.info(str(root))["rows"] == 6
    assert len(fx.search(str(root), vecs(1, seed=0)[0], top_k=10)) == 6
    with pytest.raises(Stop):
        fx.migrate_embeddings(str(root), "embedding", "e2", emb, text_column="text",
                              on_progress=stop_after_first)
    assert versions() == before + 1


def test_a_partition_filter_that_cannot_select_is_refused(fx, tmp_path):
    flat, parted = tmp_path / "flat", tmp_path / "parted"
    w = fx.TableWriter(str(flat), dim=4, bm25_text_column="text")
    w.write_batch(["man page", "guide"], vecs(2))
    w.commit()
    for call in (lambda: fx.search(str(flat), vecs(1)[0], partition_filter="man"),
                 lambda: fx.search_text(str(flat), "man", text_column="text", partition_filter="man")):
        with pytest.raises(ValueError, match="partition_filter 'man' given, but the table has no partitions"):
            call()

    w = fx.TableWriter(str(parted), dim=4, partition_by="source", partition_column_type="string")
    w.write_batch(["a"], vecs(1), extra_columns={"source": ["man"]})
    w.write_batch(["b"], vecs(1, seed=1), extra_columns={"source": ["wiki"]})
    w.commit()
    with pytest.raises(ValueError, match="'source=man' is written as column=value; give the partition "
                                         "value alone, as the table stores it \\(e.g. 'man'\\)"):
        fx.search(str(parted), vecs(1)[0], partition_filter="source=man")
    assert len(fx.search(str(parted), vecs(1)[0], partition_filter="man")) == 1
    assert fx.search(str(parted), vecs(1)[0], partition_filter="news") == []


def test_argument_errors_of_methods_name_their_class(fx, tmp_path):
    b = fx.WorkingMemoryBuffer()
    with pytest.raises(TypeError, match=r"^WorkingMemoryBuffer\.push\(\) missing 2 required positional "
                                        r"arguments: 'text' and 'embedding'"):
        b.push()
    with pytest.raises(TypeError, match=r"^WorkingMemoryBuffer\.search\(\) got an unexpected keyword"):
        b.search([1.0], 1, k=2)
    w = fx.TableWriter(str(tmp_path / "t"), dim=4)
    with pytest.raises(TypeError, match=r"^TableWriter\.write_batch\(\) missing"):
        w.write_batch()
    with pytest.raises(TypeError, match=r"^TableWriter\.write_batch_multi\(\) missing"):
        w.write_batch_multi()
