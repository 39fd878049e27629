"""Python's json and base64 modules check the texts our JSON writer produces."""
import base64
import json
import math
import os
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bin" / "fenwix_core_json_samples"

POLICY_KEYS = ["column_name", "dim", "metric", "precision", "pq", "keep_raw_for_reranking",
               "pre_normalize", "hnsw_m", "hnsw_ef_construction", "ivf_residual",
               "embedding_model", "modality", "partition_by", "partition_column_type",
               "partition_fields"]
JOB_KEYS = ["id", "table", "file_path", "algorithm", "ivf_config", "status", "progress",
            "attempts", "created_at", "updated_at", "error", "cancel_requested",
            "multi_policies", "payload_path"]


class Obj(list):
    """An object as its ordered member list."""

    def keys(self):
        return [k for k, _ in self]

    def __getitem__(self, key):
        if isinstance(key, str):
            return dict(list.__iter__(self))[key]
        return list.__getitem__(self, key)


def pairs_hook(pairs):
    keys = [k for k, _ in pairs]
    assert len(keys) == len(set(keys)), f"duplicate member in {keys}"
    return Obj(pairs)


def load(text: bytes):
    # Strict: the bytes must be UTF-8 and the whole text one JSON value.
    return json.loads(text.decode("utf-8", errors="strict"), object_pairs_hook=pairs_hook)


@pytest.fixture(scope="module")
def samples():
    if not TOOL.exists():
        pytest.skip(f"{TOOL} not built")
    out = subprocess.run([str(TOOL)], check=True, capture_output=True).stdout.decode()
    result = []
    for line in out.splitlines():
        name, text, extra = line.split("\t")
        result.append((name, base64.b64decode(text, validate=True), base64.b64decode(extra, validate=True)))
    return result


def by_name(samples, name):
    return [(t, e) for n, t, e in samples if n == name]


def test_every_text_parses_and_matches_pythons_compact_form(samples):
    for name, text, _ in samples:
        load(text)
        if name in ("pretty", "double"):
            continue
        # Python's compact serialiser escapes exactly as ours does (short
        # escapes, lowercase \u00XX, raw UTF-8), so the bytes must agree.
        again = json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
        assert again.encode() == text, name


def test_policy_lists_keep_member_order(samples):
    (text, _), = by_name(samples, "policy_new")
    (policy,) = load(text)
    assert policy.keys() == POLICY_KEYS[:10]
    assert dict(policy) == {"column_name": "embedding", "dim": 4, "metric": "Cosine",
                            "precision": "F16", "pq": None, "keep_raw_for_reranking": True,
                            "pre_normalize": False, "hnsw_m": None,
                            "hnsw_ef_construction": None, "ivf_residual": False}
    (text, _), = by_name(samples, "policy_full")
    full, short = load(text)
    assert full.keys() == POLICY_KEYS
    assert full["column_name"] == 'v"ec\\\x01\u00e9\U0001F600'
    assert full["pq"].keys() == ["num_subvectors", "bits_per_code", "train_sample_size"]
    assert full["pq"]["train_sample_size"] == 2**64 - 1
    assert full["embedding_model"].keys() == ["name", "version", "dim", "metric"]
    assert full["partition_fields"][0].keys() == ["column", "transform", "column_type"]
    assert short.keys() == POLICY_KEYS[:10]


def test_job_records_keep_member_order(samples):
    (text, _), = by_name(samples, "job")
    job = load(text)
    assert job.keys() == JOB_KEYS
    assert job["ivf_config"].keys() == ["nlist", "nprobe", "pq_m", "pq_k", "max_iter", "residual"]
    assert job["updated_at"] == 2**64 - 1 and job["attempts"] == 2**32 - 1
    assert job["error"] == "line\nbreak\ttab"
    assert job["multi_policies"][0].keys() == POLICY_KEYS
    (text, _), = by_name(samples, "job_new")
    job = load(text)
    assert job.keys() == JOB_KEYS
    assert [job[k] for k in ("ivf_config", "error", "multi_policies", "payload_path")] == [None] * 4


def test_field_stats_map_and_bounds(samples):
    (text, extra), = by_name(samples, "field_stats")
    m = load(text)
    assert m.keys() == ["-1", "2", "10"]
    assert m["-1"].keys() == ["value_count", "null_count", "column_size"]
    assert m["-1"]["column_size"] == -2**63
    assert m["2"].keys() == ["value_count", "null_count", "column_size", "upper_bound_b64"]
    assert m["10"]["column_size"] == 2**33
    lo, hi, three = extra.split(b"|")
    # Python's base64 agrees with our encoding, padding included.
    assert m["10"]["lower_bound_b64"] == base64.b64encode(lo).decode() == "AA=="
    assert base64.b64decode(m["2"]["upper_bound_b64"], validate=True) == hi
    assert m["10"]["upper_bound_b64"] == base64.b64encode(three).decode()
    (text, _), = by_name(samples, "field_stats_empty")
    assert text == b"{}"


def test_strings_decode_to_the_original(samples):
    (text, original), = by_name(samples, "string")
    assert load(text) == original.decode("utf-8")
    # Non-ASCII stays raw UTF-8; only control characters, quote and backslash
    # are escaped.
    assert "\u00e9\u20ac\U0001F600".encode() in text
    assert b"\\u001f" in text and b"\\n" in text and b"/" in text


def test_doubles_read_back_exactly(samples):
    doubles = by_name(samples, "double")
    assert doubles
    for text, hexform in doubles:
        value = float.fromhex(hexform.decode())
        parsed = load(text)
        assert isinstance(parsed, float), text
        assert parsed == value and math.copysign(1, parsed) == math.copysign(1, value), text
        # Shortest: never longer than Python's own shortest repr plus ".0".
        assert len(text) <= len(repr(value)) + 2, (text, repr(value))


def test_pretty_layout(samples):
    (text, _), = by_name(samples, "pretty")
    assert text == (b'{\n  "a": -5,\n  "b": [\n    1,\n    {\n      "x": []\n    },\n    {}\n  ],\n'
                    b'  "c": "s"\n}')
    assert load(text).keys() == ["a", "b", "c"]
