// read_changes: the change stream between two snapshots, as the bytes of an
// Arrow IPC file.
#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/py/args.h"
#include "fenwix/py/batch.h"
#include "fenwix/py/call_frame.h"
#include "fenwix/py/module.h"
#include "fenwix/py/policy_args.h"
#include "fenwix/query/changes/changes.h"

namespace fenwix::py {
namespace {

std::string debug_id(const std::optional<std::int64_t>& id) {
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

constexpr Param kParams[] = {{"path", true},  {"start_snapshot"}, {"end_snapshot"}, {"pk_columns"},
                             {"coalesce_updates"}, {"catalog_opts"}, {"strict_deletes"}};
constexpr Signature kSig{"read_changes()", kParams};

PyObject* read_changes_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[7];
  if (!match_args(kSig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "path");
  if (!path) return nullptr;
  auto start = to_optional(a[1], "start_snapshot", to_i64);
  if (!start) return nullptr;
  auto end = to_optional(a[2], "end_snapshot", to_i64);
  if (!end) return nullptr;
  auto pk = to_optional(a[3], "pk_columns", to_str_list);
  if (!pk) return nullptr;
  auto coalesce = or_default(a[4], "coalesce_updates", false, to_bool);
  if (!coalesce) return nullptr;
  auto opts = to_optional(a[5], "catalog_opts", to_str_map);
  if (!opts) return nullptr;
  auto strict = or_default(a[6], "strict_deletes", true, to_bool);
  if (!strict) return nullptr;

  auto rt = create_runtime();
  if (!rt) return nullptr;
  if (common::log::enabled(common::log::Level::Debug))
    common::log::emit(common::log::Level::Debug, "fenwix",
                      fmt::format("fenwix-py: read_changes path={} start={} end={}", *path, debug_id(*start),
                                  debug_id(*end)));
  auto handle = catalog_from_opts(*path, *opts);
  if (!handle) return nullptr;
  const std::vector<std::string> pk_columns = pk->value_or(std::vector<std::string>{});
  std::shared_ptr<arrow::Buffer> bytes;
  std::string arrow_error;
  auto done = block_on([&]() -> Status {
    auto batch = query::changes::read_changes(*handle->catalog, handle->store, default_table_ident(), *start,
                                              *end, pk_columns, *coalesce, *strict);
    if (!batch) return std::unexpected(batch.error());
    // Serialised while the lock is still released.
    auto file = ipc_file_bytes(**batch);
    if (file.ok()) {
      bytes = *file;
    } else {
      arrow_error = file.status().ToString();
    }
    return {};
  });
  if (!done) return raise_core(done.error()), nullptr;
  if (!arrow_error.empty()) return raise(PyExc_ValueError, arrow_error), nullptr;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

constexpr const char kDoc[] =
    "read_changes(path, start_snapshot=None, end_snapshot=None, pk_columns=None, coalesce_updates=False, catalog_opts=None, strict_deletes=True)\n"
    "--\n"
    "\n"
    "Read the change stream between two snapshots of a Fenwix table.\n"
    "\n"
    "The two snapshots are compared directly (snapshots between them are not visited):\n"
    "a row live only in the end snapshot is an \"insert\", one live only in the start\n"
    "snapshot a \"delete\". A compaction changes no row, yet every row of the files it\n"
    "merged is reported as deleted and inserted again (with `pk_columns` and\n"
    "`coalesce_updates`, as update_before/update_after pairs of equal rows). The\n"
    "changed data files are read whole.\n"
    "\n"
    "Args:\n"
    "    path: the table's location (a folder, file://, s3://, s3a://, gs:// or az:// URL).\n"
    "    start_snapshot: the snapshot id to compare from; it must be `end_snapshot` or\n"
    "        one of its ancestors. None (default): the end snapshot's parent.\n"
    "    end_snapshot: the snapshot id to compare to. None (default): the table's\n"
    "        current snapshot.\n"
    "    pk_columns: the primary-key column names (a sequence of str) by which\n"
    "        `coalesce_updates` pairs rows. None (default): none.\n"
    "    coalesce_updates: with `pk_columns`, pair each delete and insert of the same key\n"
    "        into an \"update_before\" and an \"update_after\" row. Default False.\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `path`.\n"
    "    strict_deletes: True (default): a deletion vector that cannot be loaded fails\n"
    "        the call; False: it is logged and the file read as having none. An\n"
    "        equality-delete file that cannot be read always fails the call.\n"
    "\n"
    "Returns:\n"
    "    bytes: an Arrow IPC file (read it with pyarrow.ipc.open_file(data).read_all())\n"
    "    holding one record batch: the changed rows with the table's columns (the vector\n"
    "    column as fixed_size_list<float>), then \"_change_type\" (\"insert\", \"delete\",\n"
    "    \"update_before\" or \"update_after\"), \"_snapshot_id\", \"_sequence_number\" and\n"
    "    \"_commit_timestamp\" (Unix milliseconds), all three of the end snapshot.\n"
    "    Inserts come before deletes unless coalesced.";

}  // namespace

PyMethodDef read_changes_def = {"read_changes", FX_PY_VARARGS(read_changes_body), METH_VARARGS | METH_KEYWORDS,
                                kDoc};

}  // namespace fenwix::py
