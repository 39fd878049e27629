// Writes and reads a batch of rows (a text column and a vector column) with
// our data-file writer and reader and prints the figures as one JSON object.
// bench.py runs pyarrow on the same table for the comparison.
//
//   bench_datafile --rows N --dim D --hnsw-rows M --reps R --out DIR [--threads N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <fmt/format.h>
#include <tbb/global_control.h>

#include "fenwix/file/layout.h"
#include "fenwix/file/reader.h"
#include "fenwix/file/writer.h"
#include "fenwix/index/mmap_loader.h"
#include "fenwix/parquet/reader.h"
#include "fenwix/parquet/writer.h"
#include "fenwix/vec/parallel.h"

namespace {

using Clock = std::chrono::steady_clock;
using fenwix::file::Vectors;
namespace fp = fenwix::parquet;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median of `reps` runs after one warm-up run (the first touch of fresh
// memory is slow on virtual machines and says nothing about the code).
template <class F>
double timed(int reps, F&& f) {
  f();
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(seconds_since(t0));
  }
  return median(t);
}

[[noreturn]] void die(const std::string& m) {
  std::cerr << "bench_datafile: " << m << "\n";
  std::exit(1);
}

std::shared_ptr<arrow::RecordBatch> text_batch(std::size_t n) {
  arrow::StringBuilder b;
  static const char* words[] = {"vector", "search", "table", "iceberg", "parquet", "memory",
                                "agent", "context", "index", "graph", "query", "file"};
  for (std::size_t i = 0; i < n; ++i) {
    std::string s = fmt::format("document {} about", i);
    for (std::size_t k = 0; k < 6; ++k) s += std::string(" ") + words[(i * 7 + k * 5) % 12];
    (void)b.Append(s);
  }
  auto schema = arrow::schema({arrow::field("text", arrow::utf8())});
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(n), {b.Finish().ValueOrDie()});
}

Vectors random_vectors(std::size_t n, std::uint32_t dim) {
  Vectors out(n, std::vector<float>(dim));
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& v : out)
    for (auto& f : v) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      f = static_cast<float>(static_cast<std::int64_t>(x >> 40) - (1 << 23)) / static_cast<float>(1 << 23);
    }
  return out;
}

void write_file(const std::string& path, const fp::Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b->data()), b->size());
  if (!out) die("cannot write " + path);
}

fp::Bytes pread_range(int fd, std::uint64_t offset, std::uint64_t len) {
  std::vector<std::uint8_t> buf(len);
  std::size_t done = 0;
  while (done < len) {
    ssize_t r = ::pread(fd, buf.data() + done, len - done, static_cast<off_t>(offset + done));
    if (r <= 0) die("pread failed");
    done += static_cast<std::size_t>(r);
  }
  return fp::bytes_from_vector(std::move(buf));
}

// Opens a stored data file the way search does, by ranged reads: the tail
// (footer), the section header, then the index blob, loaded through the
// memory-mapped loader.
std::size_t open_and_load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) die("open " + path);
  const std::uint64_t size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
  std::uint64_t want = std::min<std::uint64_t>(size, 64 * 1024);
  fp::Bytes tail = pread_range(fd, size - want, want);
  // One more read when the footer is larger than the first guess.
  std::uint32_t meta_len;
  std::memcpy(&meta_len, tail->data() + want - 8, 4);
  if (meta_len + 8ull > want && meta_len + 8ull <= size) {
    want = meta_len + 8ull;
    tail = pread_range(fd, size - want, want);
  }
  auto start = fenwix::file::parse_parquet_tail(fp::as_span(tail));
  if (!start) die(start.error().to_string());
  auto off_text = fp::read_parquet_kv(tail, "fenwix.footer_offset");
  if (!off_text || !*off_text) die("no footer offset");
  auto off = fenwix::file::parse_offset_text(**off_text);
  if (!off) die("bad footer offset");
  fp::Bytes hb = pread_range(fd, *off, fenwix::file::kSectionHeaderLen);
  auto h = fenwix::file::parse_section_header(fp::as_span(hb));
  if (!h) die(h.error().to_string());
  fp::Bytes blob = pread_range(fd, *off + h->index_offset, h->index_len);
  ::close(fd);
  auto g = fenwix::index::load_hnsw_mmap(fp::as_span(blob));
  if (!g) die(g.error().to_string());
  if (h->precision == 1) fenwix::index::hnsw_attach_f16_vectors(*g);
  return g->size();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 100000, hnsw_rows = 100000;
  std::uint32_t dim = 768;
  int reps = 5;
  std::string out_dir = "/tmp";
  std::size_t threads = 0;
  bool read_only = false;  // profiling: one write, then only the timed reads
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--rows") rows = std::stoul(v);
    else if (k == "--hnsw-rows") hnsw_rows = std::stoul(v);
    else if (k == "--dim") dim = static_cast<std::uint32_t>(std::stoul(v));
    else if (k == "--reps") reps = std::stoi(v);
    else if (k == "--out") out_dir = v;
    else if (k == "--threads") threads = std::stoul(v);
    else if (k == "--read-only") read_only = v == "1";
    else die("unknown option " + k);
  }
  // --threads N caps the data-parallel pool (the encoder shares rows on it).
  std::unique_ptr<tbb::global_control> cap;
  if (threads)
    cap = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
  fenwix::core::VectorStoragePolicy policy;
  policy.column_name = "embedding";
  policy.dim = dim;
  policy.metric = fenwix::core::Metric::Cosine;
  policy.precision = fenwix::core::Precision::F16;

  auto batch = text_batch(rows);
  Vectors vecs = random_vectors(rows, dim);

  // The Parquet part alone.
  fp::Bytes parquet_bytes;
  const double parquet_write_s = timed(read_only ? 0 : reps, [&] {
    parquet_bytes.reset();  // as a caller that stores and drops each file
    auto r = fp::write_vector_parquet(policy, *batch, vecs, {});
    if (!r) die(r.error().to_string());
    parquet_bytes = r->bytes;
  });
  const std::string parquet_path = out_dir + "/parquet_part.parquet";
  write_file(parquet_path, parquet_bytes);
  const double parquet_read_s = timed(reps, [&] {
    auto r = fp::read_vector_parquet(parquet_bytes, "embedding");
    if (!r || r->vectors.size() != rows) die("read_vector_parquet failed");
  });
  // The same read for a caller that still wants one allocation per row.
  const double read_per_row_s = timed(reps, [&] {
    auto r = fp::read_vector_parquet(parquet_bytes, "embedding");
    if (!r) die("read_vector_parquet failed");
    const Vectors per_row = r->vectors.to_vectors();
    if (per_row.size() != rows) die("read_vector_parquet failed");
  });
  if (read_only) {
    std::cout << fmt::format(
        "{{\"rows\": {}, \"dim\": {}, \"parquet_read_s\": {:.6f}, \"parquet_read_per_row_vectors_s\": "
        "{:.6f}}}\n",
        rows, dim, parquet_read_s, read_per_row_s);
    return 0;
  }

  // The whole data file with its HNSW section.
  auto hbatch = hnsw_rows == rows ? batch : batch->Slice(0, static_cast<int64_t>(hnsw_rows));
  Vectors hvecs(vecs.begin(), vecs.begin() + static_cast<std::ptrdiff_t>(hnsw_rows));
  fenwix::file::VectorFileWriter w;
  w.index = fenwix::file::index_build::Hnsw{16, 150, 1000000};
  fenwix::file::VectorColumn col{&policy, &hvecs};
  auto t0 = Clock::now();
  auto file = fenwix::file::write_multi(w, *hbatch, {&col, 1});
  const double whole_write_s = seconds_since(t0);
  if (!file) die(file.error().to_string());
  const std::string data_path = out_dir + "/data_file.parquet";
  write_file(data_path, *file);
  const double hnsw_parquet_s = timed(1, [&] {
    (void)fp::write_vector_parquet(policy, *hbatch, hvecs, {});
  });

  std::size_t nodes = 0;
  const double open_load_s = timed(reps, [&] { nodes = open_and_load(data_path); });
  if (nodes != hnsw_rows) die("loaded graph has the wrong node count");

  std::cout << fmt::format(
      "{{\"rows\": {}, \"dim\": {}, \"precision\": \"f16\", \"reps\": {}, \"threads\": {}, "
      "\"parquet_write_s\": {:.6f}, \"parquet_bytes\": {}, \"parquet_read_s\": {:.6f}, "
      "\"parquet_read_per_row_vectors_s\": {:.6f}, "
      "\"parquet_path\": \"{}\", \"hnsw_rows\": {}, \"whole_file_write_s\": {:.6f}, "
      "\"whole_file_parquet_part_s\": {:.6f}, \"whole_file_bytes\": {}, "
      "\"open_and_load_index_s\": {:.6f}}}\n",
      rows, dim, reps, fenwix::vec::data_parallel_thread_count(), parquet_write_s,
      parquet_bytes->size(), parquet_read_s, read_per_row_s, parquet_path, hnsw_rows, whole_write_s,
      hnsw_parquet_s, (*file)->size(), open_load_s);
  return 0;
}
