"""The module's surface: registration, names, signatures, argument errors,
the pure functions and the small classes."""
import math
import os
import subprocess
import sys
import time

import pytest

REGISTERED = ["TableWriter", "VectorColSpec", "WorkingMemoryBuffer", "TimestampNs",
              "search", "search_text", "search_multimodal", "search_with_data", "read_changes",
              "assemble_context", "migrate_embeddings", "decay_memories",
              "delete_rows", "now_ns", "add_column", "rename_column", "delete_where", "hardware_info",
              "add_vector_column", "backfill_vector_column", "compact", "info", "estimate", "create_table"]


def test_the_module_under_test_is_the_one_asked_for(fx):
    where = os.path.realpath(fx.__file__)
    if os.environ.get("FENWIX_PY_INSTALLED") == "1":
        assert "site-packages" in where
    else:
        assert "site-packages" not in where


def test_all_lists_classes_then_functions_in_registration_order(fx):
    assert fx.__all__ == REGISTERED
    for name in REGISTERED:
        assert getattr(fx, name) is not None


def test_module_values_and_text_signatures(fx):
    assert fx.VectorColSpec.__module__ == "builtins"
    assert fx.TimestampNs.__module__ == "builtins"
    assert fx.VectorColSpec.__name__ == "VectorColSpec"
    for name in REGISTERED[4:]:
        fn = getattr(fx, name)
        assert fn.__module__ == "_fenwix"
        assert fn.__self__ is fx
        assert "Fenwix" in fn.__doc__
    assert fx.info.__text_signature__ == "(path, catalog_opts=None)"
    assert fx.create_table.__text_signature__ == (
        '(path, dim, vector_column="embedding", metric="cosine", precision="f16", format_version=2, '
        'hnsw_m=None, hnsw_ef_construction=None, pre_normalize=False, modality="", partition_by="", '
        'partition_value="", partition_column_type="", partition_fields_json="", fts_columns="", '
        'fts_tokenizer="", embedding_model="", namespace="default", table_name="table", catalog_opts=None)')
    assert fx.VectorColSpec.__text_signature__ == (
        '(column, dim, metric="cosine", modality=None, precision="f16", pre_normalize=False, '
        'hnsw_m=None, hnsw_ef_construction=None)')
    assert fx.VectorColSpec.__doc__.startswith(
        "Specification for one vector column in a multimodal write or search.")
    assert fx.TimestampNs.__text_signature__ == "(ns)"
    assert fx.now_ns.__text_signature__ == "()"
    assert fx.estimate.__text_signature__ == "(rows, dim, hnsw_m=16, pq_m=None)"


def test_second_import_reuses_the_type_objects(fx):
    first = (fx.VectorColSpec, fx.TimestampNs)
    del sys.modules["_fenwix"]
    import _fenwix as again
    assert again is not fx
    assert (again.VectorColSpec, again.TimestampNs) == first
    assert again.VectorColSpec is first[0]
    assert again.__all__ == REGISTERED
    sys.modules["_fenwix"] = fx


def test_import_starts_no_thread_and_needs_no_pyarrow_import():
    # A fresh interpreter: importing the module must not import pyarrow or
    # start threads of its own (Arrow's allocator starts one when its library
    # loads).
    code = ("import sys, os, time; import _fenwix; "
            "assert 'pyarrow' not in sys.modules, 'pyarrow imported'; "
            "names = lambda: [open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task')]; "
            # Arrow's allocator thread names itself shortly after it starts.
            "deadline = time.time() + 10\n"
            "while len([n for n in names() if n != 'jemalloc_bg_thd']) != 1 and time.time() < deadline: time.sleep(0.01)\n"
            "extra = [n for n in names() if n != 'jemalloc_bg_thd']; assert len(extra) == 1, names(); print('ok')")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         cwd="/", timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("call, exc, text", [
    (lambda fx: fx.info(1, 2, 3), TypeError,
     "info() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda fx: fx.info(), TypeError, "info() missing 1 required positional argument: 'path'"),
    (lambda fx: fx.estimate(), TypeError,
     "estimate() missing 2 required positional arguments: 'rows' and 'dim'"),
    (lambda fx: fx.create_table(), TypeError,
     "create_table() missing 2 required positional arguments: 'path' and 'dim'"),
    (lambda fx: fx.TimestampNs(1, 2), TypeError,
     "TimestampNs.__new__() takes 1 positional arguments but 2 were given"),
    (lambda fx: fx.info("p", pth="x"), TypeError, "info() got an unexpected keyword argument 'pth'"),
    (lambda fx: fx.info("p", path="x"), TypeError, "info() got multiple values for argument 'path'"),
    (lambda fx: fx.estimate(1, 2, 3, 4, 5), TypeError,
     "estimate() takes from 2 to 4 positional arguments but 5 were given"),
])
def test_argument_matching_texts(fx, call, exc, text):
    with pytest.raises(exc) as e:
        call(fx)
    assert str(e.value) == text
    assert not getattr(e.value, "__notes__", None)




def test_noargs_functions_refuse_arguments(fx):
    with pytest.raises(TypeError) as e:
        fx.hardware_info(1)
    assert "takes no arguments" in str(e.value)
    with pytest.raises(TypeError):
        fx.now_ns(x=1)


@pytest.mark.parametrize("call, exc, text, param", [
    (lambda fx: fx.info(1), TypeError, "'int' object is not an instance of 'str'", "path"),
    (lambda fx: fx.info(None), TypeError, "'None' is not an instance of 'str'", "path"),
    (lambda fx: fx.info("p", {"catalog": 1}), TypeError,
     "'int' object is not an instance of 'str'", "catalog_opts"),
    (lambda fx: fx.info("p", [("catalog", "hadoop")]), TypeError,
     "'list' object is not an instance of 'dict'", "catalog_opts"),
    (lambda fx: fx.estimate(-1, 4), OverflowError, None, "rows"),
    (lambda fx: fx.estimate(1, -1), OverflowError, "number too small to fit in target type", "dim"),
    (lambda fx: fx.estimate(1, 2**32), OverflowError, "number too large to fit in target type", "dim"),
    (lambda fx: fx.estimate(1, 4, None), TypeError, None, "hnsw_m"),
    (lambda fx: fx.estimate(1, 4.0), TypeError, None, "dim"),
    (lambda fx: fx.create_table("p", 4, format_version=256), OverflowError,
     "number too large to fit in target type", "format_version"),
    (lambda fx: fx.create_table("p", 4, pre_normalize=1), TypeError,
     "'int' object is not an instance of 'bool'", "pre_normalize"),
    (lambda fx: fx.TimestampNs(2**63), OverflowError, None, "ns"),
    (lambda fx: fx.TimestampNs("5"), TypeError, None, "ns"),
    (lambda fx: fx.search_multimodal("p", [("a", [1.0])]), TypeError,
     "expected tuple of length 3, but got tuple of length 2", "queries"),
    (lambda fx: fx.search_multimodal("p", [["a", [1.0], 1.0]]), TypeError,
     "'list' object is not an instance of 'tuple'", "queries"),
    (lambda fx: fx.TableWriter("p", partition_fields=[("a", "b", "c", "d")]), TypeError,
     "expected tuple of length 3, but got tuple of length 4", "partition_fields"),
])
def test_conversion_errors_carry_the_parameter_note(fx, call, exc, text, param):
    with pytest.raises(exc) as e:
        call(fx)
    if text is not None:
        assert str(e.value) == text
    assert e.value.__notes__ == [f"while processing '{param}'"]


def test_estimate_table(fx):
    r = fx.estimate(10, 8, hnsw_m=1)
    assert [m["mode"] for m in r] == ["F32 (baseline)", "F16 (default)", "I8", "F16 + IVF-PQ index",
                                      "I8  + IVF-PQ index", "PQ-only (pq_only=True)"]
    assert [m["vectors_bytes"] for m in r] == [320, 160, 80, 160, 80, 0]
    assert [m["index_bytes"] for m in r] == [180, 180, 180, 80, 80, 80]
    assert [m["total_bytes"] for m in r] == [500, 340, 260, 240, 160, 80]
    assert [m["reduction_vs_f32_hnsw"] for m in r] == [1.0, 500 / 340, 500 / 260, 500 / 240, 3.125, 6.25]
    assert [m["recall"] for m in r] == ["~99%", "~99%", "~97%", "~99%", "~97%", "~94%"]
    assert [m["note"] for m in r] == ["", "", "", "reranks with raw F16", "reranks with raw I8",
                                      "no reranking"]
    assert list(r[0]) == ["mode", "vectors_bytes", "index_bytes", "total_bytes",
                          "reduction_vs_f32_hnsw", "recall", "note"]
    assert all(m["total_bytes"] == 0 and m["reduction_vs_f32_hnsw"] == 0.0 for m in fx.estimate(0, 768))
    # pq_m defaults: max(8, dim // 32) capped at dim.
    for dim, pq_m in [(1536, 48), (384, 12), (128, 8), (4, 4)]:
        assert fx.estimate(10, dim)[5]["index_bytes"] == 10 * pq_m
    assert fx.estimate(10, 8, pq_m=None) == fx.estimate(10, 8)
    big = fx.estimate(2**64 - 1, 2**32 - 1)
    assert all(m["total_bytes"] == 2**64 - 1 for m in big)
    assert all(m["reduction_vs_f32_hnsw"] == 1.0 for m in big)
    assert big[5]["vectors_bytes"] == 0 and big[5]["index_bytes"] == 2**64 - 1


def test_hardware_info(fx):
    h = fx.hardware_info()
    assert set(h) == {"backend", "has_cuda", "has_rocm", "cpu_logical_cores", "has_avx2",
                      "has_avx512", "recommend_ivf_pq"}
    assert all(isinstance(v, str) for v in h.values())
    assert h["backend"] in ("cpu-simd", "nvidia-cuda", "amd-rocm")
    assert h["has_cuda"] == ("true" if h["backend"] == "nvidia-cuda" else "false")
    assert h["has_rocm"] == ("true" if h["backend"] == "amd-rocm" else "false")
    cores = int(h["cpu_logical_cores"])
    assert cores >= 1
    gpu = h["backend"] != "cpu-simd"
    assert h["recommend_ivf_pq"] == ("true" if gpu or cores >= 9 else "false")
    flags = open("/proc/cpuinfo").read().split()
    assert h["has_avx2"] == ("true" if "avx2" in flags else "false")
    assert h["has_avx512"] == ("true" if "avx512f" in flags else "false")


def test_recommendation_follows_the_pool_size():
    # The data-parallel pool follows the process's CPU affinity; pin a child
    # process to 8 and to 9 CPUs where the machine has them (no GPU here).
    n = len(os.sched_getaffinity(0))
    code = ("import os, sys, _fenwix; os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])); "
            "h = _fenwix.hardware_info(); print(h['backend'], h['cpu_logical_cores'], h['recommend_ivf_pq'])")
    for cpus in (8, 9):
        if n < cpus:
            continue
        out = subprocess.run([sys.executable, "-c", code, str(cpus)], capture_output=True, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=60)
        assert out.returncode == 0, out.stderr
        backend, cores, rec = out.stdout.split()
        # A CPU quota can make the pool smaller than the pinned set.
        assert 1 <= int(cores) <= cpus
        assert rec == ("true" if backend != "cpu-simd" or int(cores) >= 9 else "false")


def test_now_ns(fx):
    a = fx.now_ns()
    b = fx.now_ns()
    assert isinstance(a, int)
    assert a <= b
    assert abs(a - time.time_ns()) < 10**9 * 60


def test_timestamp_ns(fx):
    t = fx.TimestampNs(5)
    assert repr(t) == "TimestampNs(5)"
    assert t.ns == 5
    assert repr(fx.TimestampNs(-1)) == "TimestampNs(-1)"
    assert int(fx.TimestampNs(-3)) == -3
    assert int(fx.TimestampNs(ns=0)) == 0
    assert fx.TimestampNs(True).ns == 1
    with pytest.raises(AttributeError):
        t.ns = 7
    assert t.ns == 5


def test_vector_col_spec_defaults_and_setters(fx):
    s = fx.VectorColSpec("img", 512)
    assert (s.column, s.dim, s.metric, s.modality, s.precision, s.pre_normalize, s.hnsw_m,
            s.hnsw_ef_construction) == ("img", 512, "cosine", None, "f16", False, None, None)
    full = fx.VectorColSpec(column="c", dim=3, metric="whatever", modality="Text", precision="F32",
                            pre_normalize=True, hnsw_m=8, hnsw_ef_construction=100)
    assert (full.metric, full.modality, full.precision, full.pre_normalize, full.hnsw_m,
            full.hnsw_ef_construction) == ("whatever", "Text", "F32", True, 8, 100)
    s.modality = "image"
    s.hnsw_m = 24
    s.dim = 768
    s.pre_normalize = True
    s.metric = "euclidean"
    assert (s.modality, s.hnsw_m, s.dim, s.pre_normalize, s.metric) == ("image", 24, 768, True, "euclidean")
    s.modality = None
    s.hnsw_m = None
    assert s.modality is None and s.hnsw_m is None
    for attr, value, exc, text in [
        ("dim", -1, OverflowError, "number too small to fit in target type"),
        ("dim", 2**32, OverflowError, "number too large to fit in target type"),
        ("pre_normalize", 1, TypeError, "'int' object is not an instance of 'bool'"),
        ("metric", None, TypeError, "'None' is not an instance of 'str'"),
        ("column", 5, TypeError, "'int' object is not an instance of 'str'"),
    ]:
        before = getattr(s, attr)
        with pytest.raises(exc) as e:
            setattr(s, attr, value)
        assert str(e.value) == text
        assert e.value.__notes__ == [f"while processing '{attr}'"]
        assert getattr(s, attr) == before
    with pytest.raises(AttributeError) as e:
        del s.metric
    assert str(e.value) == "property has no deleter"
    with pytest.raises(OverflowError) as e:
        fx.VectorColSpec("c", -1)
    assert e.value.__notes__ == ["while processing 'dim'"]
    with pytest.raises(TypeError):
        fx.VectorColSpec("c", 4, pre_normalize=1)
    with pytest.raises(TypeError):
        fx.VectorColSpec("c", 4, metric=None)
    assert fx.VectorColSpec("c", 4, modality=None, hnsw_m=None).hnsw_m is None
    # Nothing beyond the eight attributes is defined on the class itself.
    own = {k for k in vars(fx.VectorColSpec) if not k.startswith("__")}
    assert own == {"column", "dim", "metric", "modality", "precision", "pre_normalize", "hnsw_m",
                   "hnsw_ef_construction"}


def test_numpy_scalars_convert_like_their_python_values(fx):
    np = pytest.importorskip("numpy")
    s = fx.VectorColSpec("c", np.int64(4), pre_normalize=np.True_, hnsw_m=np.uint32(8))
    assert (s.dim, s.pre_normalize, s.hnsw_m) == (4, True, 8)
    assert fx.estimate(np.int64(10), np.int32(8), hnsw_m=np.int8(1)) == fx.estimate(10, 8, hnsw_m=1)
    with pytest.raises(TypeError) as e:
        fx.VectorColSpec("c", np.float64(4.0))
    assert e.value.__notes__ == ["while processing 'dim'"]
    with pytest.raises(TypeError):
        fx.VectorColSpec("c", 4, pre_normalize=np.int64(1))


def test_text_that_is_not_valid_unicode(fx):
    with pytest.raises(UnicodeEncodeError) as e:
        fx.VectorColSpec("\ud800", 4)
    assert e.value.__notes__ == ["while processing 'column'"]
