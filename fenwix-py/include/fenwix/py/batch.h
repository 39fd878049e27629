// Batch conversion: the row texts and a write method's `extra_columns` dict
// into the one Arrow record batch the core writer takes.
//
// The batch holds "text" (Utf8, not nullable) and then one nullable column
// per dict entry, in the dict's order, named by its key. A column's type
// comes from its first element that is not None: TimestampNs ->
// Timestamp(ns, "UTC"), bool -> Boolean, float -> Float32 (rounded to the
// nearest 32-bit float; out-of-range values become infinities), int ->
// Int64, str (or anything else) -> Utf8; no such element (empty, or all
// None) -> Utf8. None is null in every column. No value is silently turned
// into a null: an element of another kind fails with TypeError
// "extra_columns['{column}'][{position}]: expected {kind}, got '{type}'"
// (an int column also takes objects with __index__, a float column anything
// with __float__ or __index__ but bool), an int beyond 64 bits with
// OverflowError in the same form.
//
// Refused as well: a key that is not a str (TypeError), the reserved name
// "text" and repeated names (ValueError), a value that is a str or not a
// sequence (TypeError), a column whose length differs from the number of
// texts (ValueError "Invalid argument error: all columns in a record batch
// must have the same length"), a dict changed while it is read (by code the
// conversion runs: RuntimeError "dictionary changed size during iteration"
// or "dictionary keys changed during iteration"), and string columns beyond
// 2147483647 bytes (ValueError with Arrow's text). Runs on the calling
// thread with the interpreter lock held; nothing is written.
#pragma once

#include "fenwix/py/ref.h"

#include <memory>
#include <string>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/result.h>

namespace fenwix::py {

// `extra_columns` is nullptr (absent) or a dict (or subclass).
PyResult<std::shared_ptr<arrow::RecordBatch>> build_batch_with_extra(
    const std::vector<std::string>& texts, PyObject* extra_columns);

// A result batch as one Arrow IPC file (not stream) written with the IPC
// writer's default options; touches no Python object.
arrow::Result<std::shared_ptr<arrow::Buffer>> ipc_file_bytes(const arrow::RecordBatch& batch);

}  // namespace fenwix::py
