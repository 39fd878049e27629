// Prints meta.json texts as the engine writes them, each followed by a NUL
// byte, for the Python checks of their layout: a new index's file, and one
// with every record, field kind and escaped character.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sorvane/directory/ram_directory.h"
#include "sorvane/index/index.h"

using namespace sorvane;

namespace {

void emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\0', stdout);
}

Schema every_kind() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::Freq, false, "en_stem"};
  text.stored = true;
  text.fast = FastFieldTextOptions::tokenized("raw");
  text.coerce = true;
  JsonObjectOptions js;
  js.stored = true;
  js.fast = FastFieldTextOptions::flag(true);
  js.expand_dots_enabled = true;
  const FieldEntry entries[] = {
      {"title \"quoted\" / é", FieldType::text(text)},
      {"plain", FieldType::text({})},
      {"u", FieldType::u64({.indexed = true, .fieldnorms = true, .fast = true})},
      {"i", FieldType::i64({.stored = true, .coerce = true})},
      {"f", FieldType::f64({})},
      {"b", FieldType::boolean({.fast = true})},
      {"d", FieldType::date({.indexed = true, .precision = DatePrecision::Microseconds})},
      {"cat", FieldType::facet({.stored = true})},
      {"raw\tbytes", FieldType::bytes({.indexed = true, .fieldnorms = true})},
      {"j", FieldType::json_object(js)},
      {"j2", FieldType::json_object({})},
      {"ip", FieldType::ip_addr({.fast = true, .indexed = true})},
  };
  for (const auto& e : entries) {
    if (!b.add_field(e)) std::abort();
  }
  return std::move(b).build();
}

}  // namespace

int main() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::Position, true, "default"};
  if (!b.add_field({"body", FieldType::text(body)})) return 1;
  const Index fresh = Index::create_in_ram(std::move(b).build());
  auto bytes = fresh.directory().atomic_read(kMetaFilepath);
  if (!bytes) return 1;
  emit(std::string(bytes->begin(), bytes->end()));

  SegmentMetaInventory inv;
  IndexMeta meta;
  meta.index_settings.sort_by_field = IndexSortByField{"u", Order::Desc};
  meta.index_settings.docstore_compress_dedicated_thread = false;
  meta.index_settings.docstore_blocksize = 1u << 20;
  meta.segments.push_back(inv.new_segment_meta(SegmentId::generate(os_random_bytes)));
  meta.segments.push_back(std::move(SegmentMeta(inv.new_segment_meta(SegmentId::generate(os_random_bytes))))
                              .with_max_doc(4000000000u));
  meta.segments.push_back(std::move(meta.segments.back()).with_delete_meta(12, UINT64_MAX));
  meta.schema = every_kind();
  meta.opstamp = 18446744073709551615ull;
  meta.payload = std::string("ctl \b\f\n\r\t \x01\x1f del \x7f quote \" back \\ slash / é ☃");
  RamDirectory ram;
  if (!save_metas(meta, ram)) return 1;
  bytes = ram.atomic_read(kMetaFilepath);
  if (!bytes) return 1;
  emit(std::string(bytes->begin(), bytes->end()));
  return 0;
}
