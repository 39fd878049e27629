// WorkingMemoryBuffer: an agent's short-term memory, a bounded ring of
// (text, embedding, importance) entries searched by brute-force cosine and
// drained into a table through an open TableWriter.
#include <cmath>
#include <new>

#include <fmt/format.h>

#include "fenwix/py/args.h"
#include "fenwix/py/call_frame.h"
#include "fenwix/py/classes.h"
#include "fenwix/py/module.h"
#include "fenwix/py/policy_args.h"
#include "fenwix/query/writer/working_memory.h"

namespace fenwix::py {
namespace {

struct BufferObject {
  PyObject_HEAD
  BorrowFlag borrow;
  std::unique_ptr<runtime::Runtime> rt;
  query::WorkingMemoryBuffer buffer;
};

BufferObject* as_buffer(PyObject* self) { return reinterpret_cast<BufferObject*>(self); }

// Entries of one buffer share a dimension, as the rows of a table do: a
// vector of another length would be compared over a common prefix only.
PyResult<bool> check_dim(const query::WorkingMemoryBuffer& buffer, std::size_t got, const char* what) {
  if (buffer.is_empty()) return true;
  const std::size_t dim = buffer.entries().front().embedding.size();
  if (got == dim) return true;
  return raise(PyExc_ValueError,
               fmt::format("{} has dimension {}, but the buffer's entries have dimension {}", what,
                           got, dim));
}

constexpr Param kNewParams[] = {{"max_rows"}};
constexpr Signature kNewSig{"WorkingMemoryBuffer.__new__()", kNewParams};

PyObject* buffer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[1];
    if (!match_args(kNewSig, args, kwargs, a)) return nullptr;
    auto max_rows = or_default(a[0], "max_rows", std::uint64_t{1000}, to_u64);
    if (!max_rows) return nullptr;
    auto rt = create_runtime();
    if (!rt) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    BufferObject* b = as_buffer(self);
    new (&b->borrow) BorrowFlag();
    new (&b->rt) std::unique_ptr<runtime::Runtime>(std::move(*rt));
    // A limit of 0 is taken as 1: the newest memory is always kept.
    new (&b->buffer) query::WorkingMemoryBuffer(*max_rows == 0 ? 1 : static_cast<std::size_t>(*max_rows));
    return self;
  });
}

void buffer_dealloc(PyObject* self) {
  guarded<int>(0, [&] {
    BufferObject* b = as_buffer(self);
    b->buffer.~WorkingMemoryBuffer();
    b->rt.reset();
    b->rt.~unique_ptr();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
    return 0;
  });
}

constexpr Param kPushParams[] = {{"text", true}, {"embedding", true}, {"importance"}};
constexpr Signature kPushSig{"WorkingMemoryBuffer.push()", kPushParams};

PyObject* push(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[3];
    if (!match_args(kPushSig, args, kwargs, a)) return nullptr;
    auto borrow = ExclusiveBorrow::take(as_buffer(self)->borrow);
    if (!borrow) return nullptr;
    auto text = to_text(a[0], "text");
    if (!text) return nullptr;
    auto embedding = to_f32_list(a[1], "embedding");
    if (!embedding) return nullptr;
    auto importance = or_default(a[2], "importance", 1.0f, to_f32);
    if (!importance) return nullptr;
    if (!check_dim(as_buffer(self)->buffer, embedding->size(), "WorkingMemoryBuffer.push(): embedding"))
      return nullptr;
    float imp = *importance;
    if (imp < 0.0f) imp = 0.0f;
    if (imp > 1.0f) imp = 1.0f;
    as_buffer(self)->buffer.push(query::MemoryEntry{std::move(*text), std::move(*embedding), imp});
    return Py_NewRef(Py_None);
  });
}

constexpr Param kSearchParams[] = {{"query", true}, {"top_k", true}};
constexpr Signature kSearchSig{"WorkingMemoryBuffer.search()", kSearchParams};

PyObject* search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[2];
    if (!match_args(kSearchSig, args, kwargs, a)) return nullptr;
    auto borrow = SharedBorrow::take(as_buffer(self)->borrow);
    if (!borrow) return nullptr;
    auto query = to_f32_list(a[0], "query");
    if (!query) return nullptr;
    auto top_k = to_u64(a[1], "top_k");
    if (!top_k) return nullptr;
    if (!check_dim(as_buffer(self)->buffer, query->size(), "WorkingMemoryBuffer.search(): query"))
      return nullptr;
    auto found = as_buffer(self)->buffer.search(*query, static_cast<std::size_t>(*top_k));
    Ref list = Ref::steal(checked(PyList_New(0)));
    for (const auto& [distance, entry] : found) {
      Ref d = Ref::steal(checked(PyDict_New()));
      Ref text = new_str(entry->text), dist = new_float(distance), imp = new_float(entry->importance);
      if (PyDict_SetItemString(d.get(), "text", text.get()) < 0 ||
          PyDict_SetItemString(d.get(), "distance", dist.get()) < 0 ||
          PyDict_SetItemString(d.get(), "importance", imp.get()) < 0 || PyList_Append(list.get(), d.get()) < 0) {
        return nullptr;
      }
    }
    return list.release();
  });
}

constexpr Param kDrainParams[] = {{"writer", true}};
constexpr Signature kDrainSig{"WorkingMemoryBuffer.drain_to_table()", kDrainParams};

PyObject* drain_to_table(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[1];
    if (!match_args(kDrainSig, args, kwargs, a)) return nullptr;
    BufferObject* b = as_buffer(self);
    auto borrow = ExclusiveBorrow::take(b->borrow);
    if (!borrow) return nullptr;
    PyTypeObject* writer_type = table_writer_type();
    if (writer_type == nullptr) return nullptr;
    auto writer_obj = to_instance(a[0], writer_type, "writer");
    if (!writer_obj) return nullptr;
    TableWriterObject* w = reinterpret_cast<TableWriterObject*>(*writer_obj);
    auto writer_borrow = ExclusiveBorrow::take(w->borrow);
    if (!writer_borrow) return with_note("writer"), nullptr;
    if (!w->writer) return raise(PyExc_ValueError, "TableWriter already committed"), nullptr;
    auto st = block_on([&] { return b->buffer.drain_to_table(*b->rt, *w->writer); });
    if (!st) return raise_core(st.error()), nullptr;
    return Py_NewRef(Py_None);
  });
}

PyResult<std::size_t> count(PyObject* self) {
  auto borrow = SharedBorrow::take(as_buffer(self)->borrow);
  if (!borrow) return raised();
  return as_buffer(self)->buffer.len();
}

PyObject* is_empty(PyObject* self, PyObject*) {
  return guarded_object([&]() -> PyObject* {
    auto n = count(self);
    if (!n) return nullptr;
    return Py_NewRef(*n == 0 ? Py_True : Py_False);
  });
}

PyObject* is_full(PyObject* self, PyObject*) {
  return guarded_object([&]() -> PyObject* {
    auto borrow = SharedBorrow::take(as_buffer(self)->borrow);
    if (!borrow) return nullptr;
    return Py_NewRef(as_buffer(self)->buffer.is_full() ? Py_True : Py_False);
  });
}

Py_ssize_t length(PyObject* self) {
  return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    auto n = count(self);
    if (!n) return -1;
    return static_cast<Py_ssize_t>(*n);
  });
}

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction kw_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef kMethods[] = {
    {"push", kw_method<push>(), METH_VARARGS | METH_KEYWORDS,
     "push($self, text, embedding, importance=1.0)\n"
     "--\n"
     "\n"
     "Add an entry. Evicts the oldest entry when at capacity.\n"
     "\n"
     "Args:\n"
     "    text: str, the entry's text.\n"
     "    embedding: its vector, a sequence of numbers (taken as 32-bit floats), of the\n"
     "        dimension of the entries already held (ValueError otherwise).\n"
     "    importance: a number, clamped to 0.0 to 1.0 (default 1.0); kept with the entry,\n"
     "        it plays no part in search.\n"
     "\n"
     "Returns:\n"
     "    None."},
    {"search", kw_method<search>(), METH_VARARGS | METH_KEYWORDS,
     "search($self, query, top_k)\n"
     "--\n"
     "\n"
     "Brute-force cosine search over the buffer.\n"
     "\n"
     "Args:\n"
     "    query: the query vector, a sequence of numbers of the entries' dimension\n"
     "        (ValueError otherwise).\n"
     "    top_k: int, the most entries to return (0 gives none).\n"
     "\n"
     "Returns:\n"
     "    list[{\"text\": str, \"distance\": float, \"importance\": float}]\n"
     "    sorted by ascending distance (most similar first); the distance is 1 - cos\n"
     "    (1.0 where a vector has no length)."},
    {"drain_to_table", kw_method<drain_to_table>(), METH_VARARGS | METH_KEYWORDS,
     "drain_to_table($self, writer)\n"
     "--\n"
     "\n"
     "Write all buffered entries to a Fenwix table and clear the buffer.\n"
     "\n"
     "Does NOT commit — call `writer.commit()` afterwards to persist the snapshot.\n"
     "The entries become one data file with the columns \"chunk_text\" (the texts) and\n"
     "\"importance_score\" (float32) and their vectors; an empty buffer writes nothing.\n"
     "\n"
     "Args:\n"
     "    writer: a TableWriter that has not committed yet.\n"
     "\n"
     "Returns:\n"
     "    None."},
    {"is_empty", is_empty, METH_NOARGS,
     "is_empty($self)\n"
     "--\n"
     "\n"
     "Returns:\n"
     "    True when the buffer holds no entry."},
    {"is_full", is_full, METH_NOARGS,
     "is_full($self)\n"
     "--\n"
     "\n"
     "Returns:\n"
     "    True when the buffer holds `max_rows` entries (the next push evicts one)."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kDoc[] =
    "WorkingMemoryBuffer(max_rows=1000)\n"
    "--\n"
    "\n"
    "In-memory bounded ring buffer for agent short-term memory.\n"
    "\n"
    "Stores the N most recent (text, embedding) pairs. On overflow the oldest entry\n"
    "is evicted. Supports brute-force cosine search and draining to a Fenwix table.\n"
    "len(buffer) is the number of entries.\n"
    "\n"
    "Args:\n"
    "    max_rows: int, the capacity N (default 1000); 0 is taken as 1.";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&buffer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&buffer_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_mp_length, reinterpret_cast<void*>(&length)},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {"builtins.WorkingMemoryBuffer", sizeof(BufferObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* working_memory_buffer_type() { return type_once(g_type, kSpec); }

}  // namespace fenwix::py
