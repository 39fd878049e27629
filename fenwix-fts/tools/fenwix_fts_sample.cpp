// Writes a data file with a full-text section and queries it, for the
// Python tests (pyarrow, duckdb and numpy check what this program does).
//
//   fenwix_fts_sample write BATCH.arrow VECTORS.f32 DIM COLUMNS TOKENIZER OUT.parquet
//       COLUMNS: text columns joined by ","; the vector column is "embedding"
//   fenwix_fts_sample query FILE DIM LIMIT
//       one query per line on stdin; per query one line of "row:score"
//       pairs, best first, or "error: {}"
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>

#include "fenwix/file/reader.h"
#include "fenwix/file/writer.h"
#include "fenwix/fts/fts.h"

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "fenwix_fts_sample: " << msg << "\n";
  std::exit(2);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::shared_ptr<arrow::RecordBatch> read_batch(const std::string& path) {
  auto f = arrow::io::ReadableFile::Open(path);
  if (!f.ok()) die(f.status().ToString());
  auto r = arrow::ipc::RecordBatchFileReader::Open(*f);
  if (!r.ok()) die(r.status().ToString());
  auto table = (*r)->ToTable();
  if (!table.ok()) die(table.status().ToString());
  auto combined = (*table)->CombineChunksToBatch();
  if (!combined.ok()) die(combined.status().ToString());
  return *combined;
}

int write(char** argv) {
  auto batch = read_batch(argv[0]);
  const auto dim = static_cast<std::uint32_t>(std::stoul(argv[2]));
  const auto raw = read_file(argv[1]);
  fenwix::file::Vectors vectors(raw.size() / (4 * dim), std::vector<float>(dim));
  for (std::size_t i = 0; i < vectors.size(); ++i) std::memcpy(vectors[i].data(), raw.data() + 4 * dim * i, 4 * dim);
  fenwix::core::VectorStoragePolicy policy;
  policy.column_name = "embedding";
  policy.dim = dim;
  fenwix::file::FtsSettings fts;
  fts.enabled = true;
  std::stringstream cols(argv[3]);
  for (std::string c; std::getline(cols, c, ',');) fts.text_columns.push_back(c);
  fts.tokenizer = argv[4];
  fenwix::file::VectorFileWriter w;
  w.index = fenwix::file::index_build::Hnsw{};
  w.fts = fts;
  fenwix::file::VectorColumn col{&policy, &vectors};
  auto file = fenwix::file::write_multi(w, *batch, {&col, 1});
  if (!file) die(file.error().to_string());
  std::ofstream out(argv[5], std::ios::binary);
  out.write(reinterpret_cast<const char*>((*file)->data()), (*file)->size());
  if (!out) die("cannot write output");
  return 0;
}

int query(char** argv) {
  const auto dim = static_cast<std::uint32_t>(std::stoul(argv[1]));
  const auto limit = std::stoull(argv[2]);
  fenwix::file::VectorFileReader reader(fenwix::parquet::bytes_from_vector(read_file(argv[0])), "embedding", dim);
  auto blob = reader.read_fts_blob();
  if (!blob) die(blob.error().to_string());
  if (!*blob) die("the file has no full-text section");
  auto index = fenwix::fts::open_fts_index(fenwix::parquet::as_span(**blob));
  if (!index) die(index.error().to_string());
  for (std::string line; std::getline(std::cin, line);) {
    auto hits = fenwix::fts::search_fts_blob(*index, line, limit);
    if (!hits) {
      std::printf("error: %s\n", hits.error().to_string().c_str());
      continue;
    }
    for (const auto& [row, score] : *hits) std::printf("%llu:%.9g ", static_cast<unsigned long long>(row), score);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fenwix::fts::install();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 8) return write(argv + 2);
  if (mode == "query" && argc == 5) return query(argv + 2);
  die("usage: write BATCH VECTORS DIM COLUMNS TOKENIZER OUT | query FILE DIM LIMIT");
}
