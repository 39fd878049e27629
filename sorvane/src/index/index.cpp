#include "sorvane/index/index.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/panic.h"
#include "common/utf8.h"
#include "sorvane/common/debug_text.h"
#include "sorvane/directory/ram_directory.h"
#include "sorvane/index/segment.h"

namespace sorvane {

namespace {

constexpr std::string_view kIndexTarget = "sorvane::index::index";
constexpr std::string_view kUpdaterTarget = "sorvane::indexer::segment_updater";
// Stored text is outside input: the error echoes at most this much of it.
constexpr size_t kEchoedContentLimit = 1000;

std::string echoed_content(std::string_view text) {
  if (text.size() <= kEchoedContentLimit) return debug_quote(text);
  size_t cut = kEchoedContentLimit;
  // The text is valid UTF-8 here: cut before a continuation byte's lead.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return debug_quote(text.substr(0, cut)) + "…";
}

}  // namespace

Result<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory) {
  auto bytes = directory.atomic_read(kMetaFilepath);
  if (!bytes) return fail(SorvaneError(std::move(bytes).error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!common::utf8::valid(text)) {
    FX_LOG_ERROR(kIndexTarget, "Meta data is not valid utf8.");
    return fail(DataCorruption::with_path(std::string(kMetaFilepath),
                                          "Meta file does not contain valid utf8 file."));
  }
  auto meta = untracked_index_meta_from_json(text);
  if (!meta) {
    const auto& e = meta.error();
    return fail(DataCorruption::with_path(
        std::string(kMetaFilepath),
        fmt::format("Meta file cannot be deserialized. Error({}, line: {}, column: {}). Content: {}",
                    debug_quote(e.message), e.line, e.column, echoed_content(text))));
  }
  return std::move(*meta).track(inventory);
}

Result<void> save_metas(const IndexMeta& meta, const Directory& directory) {
  FX_LOG_INFO(kUpdaterTarget, "save metas");
  std::string text = index_meta_to_json(meta);
  text += '\n';
  if (auto s = directory.sync_directory(); !s) return fail(SorvaneError(std::move(s).error()));
  const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto s = directory.atomic_write(kMetaFilepath, bytes); !s) {
    return fail(SorvaneError(std::move(s).error()));
  }
  if (common::log::enabled(common::log::Level::Debug)) {
    FX_LOG_DEBUG(kUpdaterTarget, "Saved metas Ok({})", debug_quote(index_meta_to_json(meta)));
  }
  return {};
}

Result<void> save_new_metas(const Schema& schema, const IndexSettings& settings,
                            const Directory& directory) {
  const IndexMeta meta{settings, {}, schema, 0, std::nullopt};
  if (auto s = save_metas(meta, directory); !s) return s;
  if (auto s = directory.sync_directory(); !s) return fail(SorvaneError(std::move(s).error()));
  return {};
}

Index Index::open_with_directory(ManagedDirectory directory, const IndexMeta& meta,
                                 SegmentMetaInventory inventory) {
  return Index(std::make_shared<const ManagedDirectory>(std::move(directory)), meta.index_settings,
               meta.schema, std::move(inventory));
}

Result<void> Index::set_multithread_executor(size_t num_threads) {
  auto e = Executor::multi_thread(num_threads, "search-");
  if (!e) return fail(e.error());
  executor_ = std::move(*e);
  return {};
}

Index Index::create_in_ram(Schema schema) {
  auto index = IndexBuilder().schema(std::move(schema)).create_in_ram();
  FX_ASSERT(index.has_value(), "creating an index in a fresh in-memory directory failed: {}",
            index.error().to_string());
  return std::move(*index);
}

Segment Index::new_segment() const {
  const SegmentId id = SegmentId::generate(id_source_);
  return Segment(*this, inventory_.new_segment_meta(id));
}

Result<void> IndexBuilder::validate() const {
  if (!schema_) return fail(SorvaneError::invalid_argument("no schema passed"));
  if (!settings_.sort_by_field) return {};
  const std::string& name = settings_.sort_by_field->field;
  auto field = schema_->get_field(name);
  if (!field) {
    return fail(SorvaneError::invalid_argument(fmt::format("Field to sort index {} not found in schema", name)));
  }
  if (!schema_->get_field_entry(*field).is_fast()) {
    return fail(SorvaneError::invalid_argument(fmt::format(
        "Field {} is no fast field. Field needs to be a single value fast field to be used to sort "
        "an index",
        name)));
  }
  return {};
}

Result<Index> IndexBuilder::create_in_ram() const {
  RamDirectory ram;
  if (auto v = validate(); !v) return fail(std::move(v).error());
  auto managed = ManagedDirectory::wrap(ram.box_clone());
  if (!managed) return fail(std::move(managed).error());
  if (auto s = save_new_metas(*schema_, settings_, *managed); !s) return fail(std::move(s).error());
  const IndexMeta meta{settings_, {}, *schema_, 0, std::nullopt};
  Index index = Index::open_with_directory(std::move(*managed), meta, SegmentMetaInventory());
  if (id_source_) index.set_segment_id_source(id_source_);
  return index;
}

}  // namespace sorvane
