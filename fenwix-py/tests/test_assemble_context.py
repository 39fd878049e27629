"""assemble_context: lenient reading of the chunk dicts and the result."""
import xml.etree.ElementTree as ET

import pytest


def test_empty(fx):
    assert fx.assemble_context([]) == {"text": "<context>\n</context>", "chunk_count": 0, "token_estimate": 5}
    r = fx.assemble_context(())
    assert list(r) == ["text", "chunk_count", "token_estimate"]
    assert fx.assemble_context.__text_signature__ == (
        "(chunks, max_tokens=4096, dedup_threshold=0.05, group_by_document=True, max_chunks_per_document=10)")
    assert fx.assemble_context.__doc__.startswith(
        "Assemble a list of text chunks into structured XML context for LLM input.")


def test_documents_are_rendered_escaped_and_parse_as_xml(fx):
    chunks = [
        {"document_id": "d2", "chunk_index": 1, "chunk_text": "b & <c>", "distance": 0.2,
         "document_title": 'T "2"', "section_path": "s/1", "source_uri": "http://x/?a=1&b=2"},
        {"document_id": "d1", "chunk_index": 0, "chunk_text": "first", "distance": 0.1},
        {"document_id": "d2", "chunk_index": 0, "chunk_text": "a", "distance": 0.3, "document_title": 'T "2"'},
    ]
    r = fx.assemble_context(chunks)
    assert r["chunk_count"] == 3
    assert r["token_estimate"] == len(r["text"].encode()) // 4
    root = ET.fromstring(r["text"])  # an outside XML parser reads it back
    assert root.tag == "context"
    texts = [t.text for t in root.iter("text")]
    assert sorted(texts) == sorted(["b & <c>", "first", "a"])
    titles = {d.get("id"): d.get("title") for d in root}
    assert titles["d2"] == 'T "2"'


def test_lenient_fields(fx):
    weird = [{"chunk_index": -1, "distance": None, "embedding": "not a vector"},
             {"document_id": 5, "chunk_index": "3", "chunk_text": b"bytes", "distance": "far",
              "document_title": None, "extra": object()}]
    r = fx.assemble_context(weird)
    assert r["chunk_count"] == 2
    root = ET.fromstring(r["text"])
    assert [c.get("index") for c in root.iter("chunk")] == ["0", "0"]


def test_dedup_by_embedding_and_mismatched_lengths(fx):
    base = {"document_id": "d", "chunk_text": "x"}
    same = [dict(base, chunk_index=0, embedding=[1.0, 0.0], distance=0.1),
            dict(base, chunk_index=1, embedding=[1.0, 0.0001], distance=0.2),
            dict(base, chunk_index=2, distance=0.3)]  # no embedding: never a duplicate
    assert fx.assemble_context(same)["chunk_count"] == 2
    assert fx.assemble_context(same, dedup_threshold=0.0)["chunk_count"] == 3
    odd = [dict(base, chunk_index=0, embedding=[1.0, 0.0]), dict(base, chunk_index=1, embedding=[1.0, 0.0, 0.0])]
    assert fx.assemble_context(odd)["chunk_count"] == 2


def test_caps(fx):
    many = [{"document_id": "d", "chunk_index": i, "chunk_text": "t" * 40, "distance": i / 100}
            for i in range(30)]
    assert fx.assemble_context(many)["chunk_count"] == 10
    assert fx.assemble_context(many, max_chunks_per_document=3)["chunk_count"] == 3
    small = fx.assemble_context(many, max_tokens=60, max_chunks_per_document=30)
    assert 0 < small["chunk_count"] < 30
    assert fx.assemble_context(many, max_tokens=10**6, max_chunks_per_document=30)["chunk_count"] == 30


@pytest.mark.parametrize("call, exc, param", [
    (lambda fx: fx.assemble_context([("a", 1)]), TypeError, "chunks"),
    (lambda fx: fx.assemble_context("abc"), TypeError, "chunks"),
    (lambda fx: fx.assemble_context(5), TypeError, "chunks"),
    (lambda fx: fx.assemble_context([], dedup_threshold=None), TypeError, "dedup_threshold"),
    (lambda fx: fx.assemble_context([], max_tokens=-1), OverflowError, "max_tokens"),
    (lambda fx: fx.assemble_context([], max_tokens=1.5), TypeError, "max_tokens"),
    (lambda fx: fx.assemble_context([], group_by_document=1), TypeError, "group_by_document"),
])
def test_argument_errors(fx, call, exc, param):
    with pytest.raises(exc) as e:
        call(fx)
    assert e.value.__notes__ == [f"while processing '{param}'"]
