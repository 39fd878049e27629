// The write-time update of a table's BM25 corpus statistics (text/bm25.h):
// a batch's texts are folded into the stored object
// "{table location}/metadata/fenwix_bm25_stats.bin" (where searches read it)
// by a read, change and write that holds the store's lock on
// "{table location}/metadata/fenwix_bm25_stats.lock" throughout (a file
// lock on a local disk, a lease on an object store), so writers in any
// number of threads and processes never lose each other's counts. The store
// has no compare-and-swap put; the lock is the condition: the new object is
// written only after the lock is confirmed still held (renew_lock), else the
// update fails without writing.
//
// A busy lock is waited for with jittered back-off for about 30 s (the wait
// ends early when the runtime stops), then the update fails. A stored object
// that cannot be read (for another reason than its absence) fails the
// update and is left as it is: an unreachable store never resets the
// table-wide statistics. One that is read but does not decode is damaged
// for good: the update starts from empty statistics (one warning, target
// fenwix_query::writer) and writes them anew, so later writes go on.
#pragma once

#include <chrono>
#include <string_view>

#include <arrow/record_batch.h>

#include "fenwix/core/error.h"
#include "fenwix/runtime/runtime.h"
#include "fenwix/store/store.h"

namespace fenwix::query {

inline constexpr std::string_view kBm25StatsLockKey = "metadata/fenwix_bm25_stats.lock";

// `relative` (kBm25StatsKey, kBm25StatsLockKey) under the table location;
// an empty location leaves it relative to the store.
std::string table_metadata_key(std::string_view table_location, std::string_view relative);

// Folds the non-null values of `text_column` (in row order; empty texts
// count) into the statistics of the table at `table_location`. A column
// that is absent or not Utf8 with 32-bit offsets logs a warning (target
// fenwix_query::writer) and succeeds without touching the object. With
// `carry_root_object` (a table that had data before), a table without its
// object yet starts from the one earlier versions kept at the store root
// ("metadata/fenwix_bm25_stats.bin" relative to the store), if any.
Status update_bm25_stats(runtime::Runtime& rt, store::Store& store, std::string_view table_location,
                         std::string_view text_column, const arrow::RecordBatch& batch,
                         bool carry_root_object = false,
                         std::chrono::milliseconds lock_wait = std::chrono::seconds(30));

}  // namespace fenwix::query
