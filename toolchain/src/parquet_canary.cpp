// Toolchain canary: writes a small Parquet file with Arrow C++ from the
// pinned pyarrow wheel. The Python check reads it back with pyarrow; if the
// ABI setting or the link against the wheel goes wrong, this is where it shows.
#include <cstdio>
#include <memory>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

namespace {

arrow::Status run(const char* path) {
  arrow::Int64Builder ids;
  arrow::StringBuilder texts;
  arrow::DoubleBuilder scores;
  for (int64_t i = 0; i < 1000; ++i) {
    ARROW_RETURN_NOT_OK(ids.Append(i * 3));
    ARROW_RETURN_NOT_OK(texts.Append("row-" + std::to_string(i)));
    ARROW_RETURN_NOT_OK(scores.Append(static_cast<double>(i) / 8.0));
  }
  std::shared_ptr<arrow::Array> a, b, c;
  ARROW_RETURN_NOT_OK(ids.Finish(&a));
  ARROW_RETURN_NOT_OK(texts.Finish(&b));
  ARROW_RETURN_NOT_OK(scores.Finish(&c));
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false),
                               arrow::field("text", arrow::utf8()),
                               arrow::field("score", arrow::float64())});
  auto table = arrow::Table::Make(schema, {a, b, c});
  ARROW_ASSIGN_OR_RAISE(auto out, arrow::io::FileOutputStream::Open(path));
  ARROW_RETURN_NOT_OK(
      parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 256));
  return out->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: parquet_canary OUT.parquet\n");
    return 2;
  }
  auto st = run(argv[1]);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.ToString().c_str());
    return 1;
  }
  return 0;
}
