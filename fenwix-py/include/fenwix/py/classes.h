// The native layout of the module's classes, for the code that reads their
// instances (batch conversion reads TimestampNs; the multi-column writes
// read VectorColSpec).
#pragma once

#include "fenwix/py/borrow.h"
#include "fenwix/py/ref.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenwix/core/error.h"
#include "fenwix/core/schema.h"
#include "fenwix/query/writer/table_writer.h"
#include "fenwix/runtime/runtime.h"

namespace fenwix::py {

struct TimestampNsObject {
  PyObject_HEAD
  BorrowFlag borrow;
  std::int64_t ns;
};

struct VectorColSpecFields {
  std::string column;
  std::uint32_t dim = 0;
  std::string metric = "cosine";
  std::optional<std::string> modality;
  std::string precision = "f16";
  bool pre_normalize = false;
  std::optional<std::uint32_t> hnsw_m;
  std::optional<std::uint32_t> hnsw_ef_construction;
};

struct VectorColSpecObject {
  PyObject_HEAD
  BorrowFlag borrow;
  VectorColSpecFields fields;
};

// A TableWriter: its own runtime, the core writer until commit takes it,
// the embedding callback. WorkingMemoryBuffer.drain_to_table writes through
// `writer` under the object's exclusive borrow.
struct TableWriterObject {
  PyObject_HEAD
  BorrowFlag borrow;
  std::unique_ptr<runtime::Runtime> rt;
  std::optional<query::TableWriter> writer;
  PyObject* embed_fn;  // strong or nullptr
  std::uint32_t dim;
  bool ivf_residual;
};

// The storage policy of a spec's column. The metric must be a name
// parse_metric accepts; "f32" and "i8" select those precisions and any
// other text F16; "text", "image", "audio", "video" select a modality and
// any other text none; hnsw_m below 2 and hnsw_ef_construction below 1 are
// refused (policy_args.h). Failures are ValueError; the VectorColSpec is unchanged.
PyResult<core::VectorStoragePolicy> vector_col_spec_to_policy(VectorColSpecObject* spec);

// One element of a multi-column write's `columns` argument.
struct SpecColumn {
  Ref spec;  // a VectorColSpec instance
  std::vector<std::vector<float>> vectors;
};

// Converts `columns`: any sequence but a str of 2-tuples (VectorColSpec,
// sequence of sequences of numbers). Every failure carries the note naming
// `name`.
PyResult<std::vector<SpecColumn>> to_spec_columns(PyObject* o, const char* name);

}  // namespace fenwix::py
