// assemble_context: retrieved chunks (dicts) into one XML context document.
// Synchronous and pure: no runtime, no table. The dicts are read leniently:
// a missing key or a value of the wrong type gives the field's default.
#include <string>
#include <vector>

#include "fenwix/py/args.h"
#include "fenwix/py/dict_build.h"
#include "fenwix/py/module.h"
#include "fenwix/query/search/search.h"

namespace fenwix::py {
namespace {

// The value of `key`, borrowed, or nullptr (a lookup that raises counts as
// missing).
PyObject* lookup(PyObject* dict, const char* key) {
  Ref k = new_str(key);
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (v == nullptr) PyErr_Clear();
  return v;
}

std::optional<std::string> str_value(PyObject* v) {
  if (v == nullptr || !PyUnicode_Check(v)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v, &n);
  if (s == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, static_cast<std::size_t>(n));
}

std::optional<std::vector<float>> embedding_value(PyObject* v) {
  if (v == nullptr || PyUnicode_Check(v) || !PySequence_Check(v)) return std::nullopt;
  auto items = sequence_items(v);
  if (!items) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<float> out;
  out.reserve(items->size());
  for (const Ref& item : *items) {
    double d = PyFloat_AsDouble(item.get());
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(static_cast<float>(d));
  }
  return out;
}

std::uint32_t index_value(PyObject* v) {
  if (v == nullptr || !PyLong_Check(v)) return 0;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  if (overflow != 0 || n < 0 || n > 0xFFFFFFFFLL) return 0;
  return static_cast<std::uint32_t>(n);
}

float distance_value(PyObject* v) {
  if (v == nullptr) return 0.0f;
  double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0.0f;
  }
  return static_cast<float>(d);
}

constexpr Param kParams[] = {
    {"chunks", true}, {"max_tokens"}, {"dedup_threshold"}, {"group_by_document"}, {"max_chunks_per_document"},
};
constexpr Signature kSig{"assemble_context()", kParams};

PyObject* assemble_context_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[5];
  if (!match_args(kSig, args, kwargs, a)) return nullptr;
  auto items = sequence_items(a[0]);
  if (!items) return with_note("chunks"), nullptr;
  for (const Ref& item : *items) {
    if (!PyDict_Check(item.get())) return type_mismatch(item.get(), "dict"), with_note("chunks"), nullptr;
  }
  auto max_tokens = or_default(a[1], "max_tokens", std::uint64_t{4096}, to_u64);
  if (!max_tokens) return nullptr;
  auto dedup = or_default(a[2], "dedup_threshold", 0.05f, to_f32);
  if (!dedup) return nullptr;
  auto group = or_default(a[3], "group_by_document", true, to_bool);
  if (!group) return nullptr;
  auto max_chunks = or_default(a[4], "max_chunks_per_document", std::uint64_t{10}, to_u64);
  if (!max_chunks) return nullptr;

  std::vector<query::search::ContextChunk> chunks;
  chunks.reserve(items->size());
  for (const Ref& item : *items) {
    PyObject* d = item.get();
    query::search::ContextChunk c;
    c.embedding = embedding_value(lookup(d, "embedding"));
    c.document_id = str_value(lookup(d, "document_id")).value_or("");
    c.chunk_index = index_value(lookup(d, "chunk_index"));
    c.chunk_text = str_value(lookup(d, "chunk_text")).value_or("");
    c.document_title = str_value(lookup(d, "document_title"));
    c.section_path = str_value(lookup(d, "section_path"));
    c.source_uri = str_value(lookup(d, "source_uri"));
    c.distance = distance_value(lookup(d, "distance"));
    chunks.push_back(std::move(c));
  }
  items->clear();

  query::search::ContextOptions options;
  options.max_tokens = *max_tokens;
  options.max_chunks_per_document = *max_chunks;
  options.dedup_threshold = *dedup;
  options.group_by_document = *group;
  const query::search::ContextResult r = query::search::assemble_context(chunks, options);

  Ref out = Ref::steal(checked(PyDict_New()));
  if (!set_text(out.get(), "text", r.text) || !set_count(out.get(), "chunk_count", r.chunk_count) ||
      !set_count(out.get(), "token_estimate", r.token_estimate)) {
    return nullptr;
  }
  return out.release();
}

constexpr const char kDoc[] =
    "assemble_context(chunks, max_tokens=4096, dedup_threshold=0.05, group_by_document=True, "
    "max_chunks_per_document=10)\n--\n\n"
    "Assemble a list of text chunks into structured XML context for LLM input.\n\n"
    "Args:\n"
    "    chunks: a list of dicts with the keys document_id, chunk_index and chunk_text and the "
    "optional document_title, section_path, source_uri, distance and embedding. An \"embedding\" "
    "list of floats enables cosine-distance deduplication; chunks without one are never "
    "deduplicated against anything. Missing or mistyped values take their defaults.\n"
    "    max_tokens: token budget (4 characters count as about 1 token).\n"
    "    dedup_threshold: the cosine distance below which two chunks count as duplicates; only "
    "chunks with an \"embedding\" take part.\n"
    "    group_by_document: group the chunks by document id and sort them by chunk index before "
    "rendering.\n"
    "    max_chunks_per_document: cap per document group.\n\n"
    "Returns:\n"
    "    dict with \"text\" (str, the Fenwix context document), \"chunk_count\" (int) and "
    "\"token_estimate\" (int).";

}  // namespace

PyMethodDef assemble_context_def = {"assemble_context", FX_PY_VARARGS(assemble_context_body),
                                    METH_VARARGS | METH_KEYWORDS, kDoc};

}  // namespace fenwix::py
