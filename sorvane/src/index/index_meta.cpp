// meta.json: the exact pretty text and the lenient reading rules.
#include "sorvane/index/index_meta.h"

#include <array>
#include <fmt/format.h>

namespace sorvane {

namespace json = common::json;
using json::JsonResult;
using json::JsonStatus;
using json::Reader;
using json::RecordShape;
using json::ShortArray;

IndexMeta UntrackedIndexMeta::track(const SegmentMetaInventory& inventory) && {
  IndexMeta meta{std::move(index_settings), {}, std::move(schema), opstamp, std::move(payload)};
  meta.segments.reserve(segments.size());
  for (auto& s : segments) meta.segments.push_back(inventory.track(std::move(s)));
  return meta;
}

// ---------------------------------------------------------------- writing

std::string index_meta_to_json(const IndexMeta& meta) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object();
  w.key("index_settings");
  w.begin_object();
  const IndexSettings& s = meta.index_settings;
  if (s.sort_by_field) {
    w.key("sort_by_field");
    w.begin_object();
    w.key("field");
    w.string(s.sort_by_field->field);
    w.key("order");
    w.string(s.sort_by_field->order == Order::Asc ? "Asc" : "Desc");
    w.end_object();
  }
  w.key("docstore_compression");
  w.string("none");
  if (!s.docstore_compress_dedicated_thread) {
    w.key("docstore_compress_dedicated_thread");
    w.boolean(false);
  }
  w.key("docstore_blocksize");
  w.unsigned_integer(s.docstore_blocksize);
  w.end_object();
  w.key("segments");
  w.begin_array();
  for (const auto& seg : meta.segments) {
    w.begin_object();
    w.key("segment_id");
    w.string(seg.id().hyphenated());
    w.key("max_doc");
    w.unsigned_integer(seg.max_doc());
    w.key("deletes");
    if (const auto& d = seg.delete_meta()) {
      w.begin_object();
      w.key("num_deleted_docs");
      w.unsigned_integer(d->num_deleted_docs);
      w.key("opstamp");
      w.unsigned_integer(d->opstamp);
      w.end_object();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("schema");
  write_schema_json(w, meta.schema);
  w.key("opstamp");
  w.unsigned_integer(meta.opstamp);
  if (meta.payload) {
    w.key("payload");
    w.string(*meta.payload);
  }
  w.end_object();
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

constexpr std::array<std::string_view, 2> kOrderNames = {"Asc", "Desc"};

constexpr std::array<std::string_view, 2> kSortFields = {"field", "order"};
const RecordShape kSortShape{"IndexSortByField", kSortFields, 0b11, 2};

JsonResult<IndexSortByField> read_sort_by_field(Reader& r) {
  return json::read_record<IndexSortByField>(r, kSortShape, [&](IndexSortByField& s, size_t i) -> JsonStatus {
    if (i == 0) {
      FX_JSON_ASSIGN(s.field, r.read_string());
    } else {
      auto v = json::read_enum(r, kOrderNames, "enum Order");
      if (!v) return json::fail(std::move(v).error());
      s.order = static_cast<Order>(*v);
    }
    return {};
  });
}

JsonStatus read_compressor(Reader& r) {
  auto name = r.read_string();
  if (!name) return json::fail(std::move(name).error());
  if (*name == "none") return {};
  if (*name == "lz4" || *name == "zstd") {
    return json::fail(r.error(fmt::format(
        "unsupported variant `{0}`, this build of sorvane has no `{0}` support", *name)));
  }
  return json::fail(r.error(fmt::format("unknown variant `{}`, expected `none`", *name)));
}

constexpr std::array<std::string_view, 4> kSettingsFields = {
    "sort_by_field", "docstore_compression", "docstore_compress_dedicated_thread",
    "docstore_blocksize"};
const RecordShape kSettingsShape{"IndexSettings", kSettingsFields, 0, 1,
                                 ShortArray::FirstWithoutDefault, 0b1110};

JsonResult<IndexSettings> read_settings(Reader& r) {
  return json::read_record<IndexSettings>(r, kSettingsShape, [&](IndexSettings& s, size_t i) -> JsonStatus {
    switch (i) {
      case 0:
        FX_JSON_ASSIGN(s.sort_by_field, json::read_nullable(r, [](Reader& rr) { return read_sort_by_field(rr); }));
        break;
      case 1: FX_JSON_TRY(read_compressor(r)); break;
      case 2: FX_JSON_ASSIGN(s.docstore_compress_dedicated_thread, r.read_bool()); break;
      default: FX_JSON_ASSIGN(s.docstore_blocksize, r.read_u64()); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 2> kDeleteFields = {"num_deleted_docs", "opstamp"};
const RecordShape kDeleteShape{"DeleteMeta", kDeleteFields, 0b11, 2};

JsonResult<DeleteMeta> read_delete_meta(Reader& r) {
  return json::read_record<DeleteMeta>(r, kDeleteShape, [&](DeleteMeta& d, size_t i) -> JsonStatus {
    if (i == 0) {
      FX_JSON_ASSIGN(d.num_deleted_docs, r.read_u32());
    } else {
      FX_JSON_ASSIGN(d.opstamp, r.read_u64());
    }
    return {};
  });
}

JsonResult<SegmentId> read_segment_id(Reader& r) {
  if (r.peek() != json::Kind::String) return json::fail(r.invalid_type("a formatted UUID string"));
  std::string scratch;
  auto text = r.read_string_view(scratch);
  if (!text) return json::fail(std::move(text).error());
  auto id = SegmentId::from_uuid_string(*text);
  if (!id) return json::fail(r.error(fmt::format("UUID parsing failed: {}", id.error())));
  return *id;
}

constexpr std::array<std::string_view, 3> kSegmentFields = {"segment_id", "max_doc", "deletes"};
const RecordShape kSegmentShape{"InnerSegmentMeta", kSegmentFields, 0b011, 3,
                                ShortArray::FirstWithoutDefault, 0};

JsonResult<InnerSegmentMeta> read_segment(Reader& r) {
  auto seg = json::read_record<InnerSegmentMeta>(r, kSegmentShape, [&](InnerSegmentMeta& s, size_t i) -> JsonStatus {
    switch (i) {
      case 0: FX_JSON_ASSIGN(s.segment_id, read_segment_id(r)); break;
      case 1: FX_JSON_ASSIGN(s.max_doc, r.read_u32()); break;
      default:
        FX_JSON_ASSIGN(s.deletes, json::read_nullable(r, [](Reader& rr) { return read_delete_meta(rr); }));
        break;
    }
    return {};
  });
  if (!seg) return seg;
  // num_docs = max_doc - num_deleted_docs must not wrap.
  if (seg->deletes && seg->deletes->num_deleted_docs > seg->max_doc) {
    return json::fail(r.error("There cannot be more deleted docs than there are docs."));
  }
  // Read segments never keep a temporary store.
  seg->include_temp_doc_store = std::make_shared<std::atomic<bool>>(false);
  return seg;
}

constexpr std::array<std::string_view, 5> kMetaFields = {"segments", "index_settings", "schema",
                                                         "opstamp", "payload"};
const RecordShape kMetaShape{"UntrackedIndexMeta", kMetaFields, 0b01101, 5,
                             ShortArray::FirstWithoutDefault, 0b00010};

JsonResult<UntrackedIndexMeta> read_meta(Reader& r) {
  return json::read_record<UntrackedIndexMeta>(r, kMetaShape, [&](UntrackedIndexMeta& m, size_t i) -> JsonStatus {
    switch (i) {
      case 0:
        return json::read_array(r, "a sequence", [&](Reader& rr) -> JsonStatus {
          auto seg = read_segment(rr);
          if (!seg) return json::fail(std::move(seg).error());
          m.segments.push_back(std::move(*seg));
          return {};
        });
      case 1: FX_JSON_ASSIGN(m.index_settings, read_settings(r)); break;
      case 2: FX_JSON_ASSIGN(m.schema, read_schema_json(r)); break;
      case 3: FX_JSON_ASSIGN(m.opstamp, r.read_u64()); break;
      default: FX_JSON_ASSIGN(m.payload, json::read_nullable_string(r)); break;
    }
    return {};
  });
}

}  // namespace

JsonResult<UntrackedIndexMeta> untracked_index_meta_from_json(std::string_view text) {
  return json::read_document(text, [](Reader& r) { return read_meta(r); });
}

}  // namespace sorvane
