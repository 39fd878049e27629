"""Python's json module checks the meta.json texts the engine writes: one
document, no repeated member, exactly the layout of json.dumps with a
two-blank indent (escapes, integers up to 2^64 - 1, empty arrays on their
key's line), ending with one line feed."""
import json
import os
import subprocess
from pathlib import Path

BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bin" / "sorvane_meta_samples"


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    assert len(keys) == len(set(keys)), f"duplicate member in {keys}"
    return dict(pairs)


def samples():
    out = subprocess.run([TOOL], check=True, capture_output=True).stdout
    texts = out.split(b"\0")
    assert texts[-1] == b""
    return [t.decode("utf-8") for t in texts[:-1]]


def test_meta_json_layout_matches_python():
    fresh, full = samples()
    for text in (fresh, full):
        assert text.endswith("}\n") and not text.endswith("\n\n")
        doc = json.loads(text, object_pairs_hook=no_duplicates)
        assert json.dumps(doc, indent=2, ensure_ascii=False) + "\n" == text

    doc = json.loads(fresh)
    assert doc == {
        "index_settings": {"docstore_compression": "none", "docstore_blocksize": 16384},
        "segments": [],
        "schema": [{"name": "body", "type": "text", "options": {
            "indexing": {"record": "position", "fieldnorms": True, "tokenizer": "default"},
            "stored": False, "fast": False}}],
        "opstamp": 0,
    }
    assert '  "segments": [],\n' in fresh

    doc = json.loads(full)
    assert doc["opstamp"] == 2**64 - 1
    assert doc["payload"] == "ctl \b\f\n\r\t \x01\x1f del \x7f quote \" back \\ slash / é ☃"
    assert [s["deletes"] for s in doc["segments"]] == [
        None, None, {"num_deleted_docs": 12, "opstamp": 2**64 - 1}]
    assert doc["segments"][1]["max_doc"] == 4000000000
    assert [f["type"] for f in doc["schema"]] == [
        "text", "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object",
        "json_object", "ip_addr"]
    assert doc["schema"][0]["options"]["fast"] == {"with_tokenizer": "raw"}
    assert doc["schema"][10]["options"]["indexing"] is None
