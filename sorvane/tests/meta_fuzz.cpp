// Fuzz target for the readers of meta.json and of its schema. Every input
// must give a value or an error, never a crash, an assertion or unbounded
// memory. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/directory/ram_directory.h"
#include "sorvane/index/index.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      RamDirectory dir;
      (void)dir.atomic_write(kMetaFilepath, std::span(data + 1, size - 1));
      SegmentMetaInventory inv;
      auto m = load_metas(dir, inv);
      if (m) {
        // What was read writes back and reads again.
        const std::string again = index_meta_to_json(*m);
        if (!untracked_index_meta_from_json(again)) __builtin_trap();
        for (const auto& s : m->segments) {
          if (s.num_deleted_docs() > s.max_doc()) __builtin_trap();
          (void)s.list_files();
        }
      }
      break;
    }
    case 1: {
      auto s = schema_from_json(text);
      if (s) {
        for (const auto& e : s->fields()) (void)s->find_field_with_path(e.name);
        if (!schema_from_json(schema_to_json(*s))) __builtin_trap();
      }
      break;
    }
    case 2: {
      auto m = untracked_index_meta_from_json(text);
      (void)m;
      break;
    }
  }
  return 0;
}

// Valid documents to mutate: a full meta.json (every record kind, the
// array forms) and a schema with every field kind.
extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  const std::string schema =
      R"([{"name":"t","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,)"
      R"("tokenizer":"default"},"stored":true,"fast":{"with_tokenizer":"raw"},"coerce":true}},)"
      R"({"name":"u","type":"u64","options":{"indexed":true,"fieldnorms":null,"fast":true,"stored":false}},)"
      R"({"name":"d","type":5,"options":[true,true,false,true,"nanoseconds"]},)"
      R"({"name":"h","type":{"facet":null},"options":{"stored":true}},)"
      R"({"name":"b","type":"bytes","options":{"indexed":false,"fast":true,"stored":true}},)"
      R"({"name":"j","type":"json_object","options":{"stored":true,"indexing":null,"fast":false,)"
      R"("expand_dots_enabled":true}},)"
      R"({"name":"ip","type":"ip_addr","options":{"fast":true,"stored":true,"indexed":true,"fieldnorms":false}},)"
      R"({"name":"x","type":"date","options":{"indexed":true,"fieldnorms":true,"stored":false,"precision":0}}])";
  const std::string meta =
      R"({"index_settings":{"sort_by_field":{"field":"u","order":"Desc"},"docstore_compression":"none",)"
      R"("docstore_compress_dedicated_thread":false,"docstore_blocksize":100},"segments":[)"
      R"({"segment_id":"00112233-4455-4677-8899-aabbccddeeff","max_doc":5,"deletes":{"num_deleted_docs":2,"opstamp":3}},)"
      R"(["urn:uuid:00112233-4455-4677-8899-aabbccddeeff",7,null]],"schema":)" +
      schema + R"(,"opstamp":9,"payload":"p"})";
  for (char picker : {'\0', '\1', '\2'}) {
    out->push_back(std::string(1, picker) + (picker == '\1' ? schema : meta));
  }
}
