// Writes and inspects data files for the Python tests (pyarrow and duckdb
// check what we write; this program only drives our own code).
//
//   fenwix_datafile parquet --batch in.arrow | --rows N
//       --vectors v.f32 --column C --dim D --metric M --precision P
//       [--no-raw] [--modality X] [--extra KEY=VALUE]... --out out.parquet
//   fenwix_datafile multi --batch in.arrow | --rows N
//       --col NAME,DIM,METRIC,PRECISION,VECTORS.f32[,prenorm]...
//       [--index hnsw|auto|ivfpq:NLIST,NPROBE,PQ_M,PQ_K] [--fts-blob blob.bin]
//       --out out.parquet
//   fenwix_datafile inspect FILE COLUMN...   (JSON on stdout, with the
//       process's peak address space in kB)
//   fenwix_datafile decode FILE COLUMN OUT.f32  (JSON on stdout)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/table.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>

#include "common/json.h"
#include "fenwix/core/spellings.h"
#include "fenwix/file/reader.h"
#include "fenwix/file/writer.h"
#include "fenwix/parquet/reader.h"
#include "fenwix/parquet/writer.h"

namespace {

using fenwix::core::VectorStoragePolicy;

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "fenwix_datafile: " << msg << "\n";
  std::exit(2);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
  if (!out) die("cannot write " + path);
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

fenwix::file::Vectors read_vectors(const std::string& path, std::uint32_t dim, int64_t rows) {
  auto raw = read_file(path);
  if (dim == 0) return fenwix::file::Vectors(static_cast<std::size_t>(rows));
  const std::size_t n = raw.size() / (4 * dim);
  fenwix::file::Vectors out(n, std::vector<float>(dim));
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out[i].data(), raw.data() + 4 * dim * i, 4 * dim);
  return out;
}

fenwix::core::Metric metric(const std::string& s) {
  auto m = fenwix::core::metric_from_stored_text(s);
  if (!m) die("bad metric " + s);
  return *m;
}
fenwix::core::Precision precision(const std::string& s) {
  auto p = fenwix::core::precision_from_stored_text(s);
  if (!p) die("bad precision " + s);
  return *p;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, sep)) out.push_back(part);
  return out;
}

std::string json_str(std::string_view s) {
  std::string o;
  common::json::append_escaped(o, s);
  return o;
}

std::string json_result(const fenwix::Status& st) {
  return st ? "null" : json_str(st.error().to_string());
}

struct Args {
  std::vector<std::string> v;
  std::size_t i = 2;
  bool more() const { return i < v.size(); }
  std::string next() {
    if (i >= v.size()) die("missing argument");
    return v[i++];
  }
};

std::shared_ptr<arrow::RecordBatch> batch_from(const std::string& batch_path, int64_t rows) {
  if (!batch_path.empty()) return read_batch(batch_path);
  return arrow::RecordBatch::Make(arrow::schema({}), rows, arrow::ArrayVector{});
}

int cmd_parquet(Args a) {
  std::string batch_path, vec_path, out;
  int64_t rows = 0;
  VectorStoragePolicy p;
  fenwix::parquet::KeyValuePairs extra;
  while (a.more()) {
    std::string k = a.next();
    if (k == "--batch") batch_path = a.next();
    else if (k == "--rows") rows = std::stoll(a.next());
    else if (k == "--vectors") vec_path = a.next();
    else if (k == "--column") p.column_name = a.next();
    else if (k == "--dim") p.dim = static_cast<std::uint32_t>(std::stoul(a.next()));
    else if (k == "--metric") p.metric = metric(a.next());
    else if (k == "--precision") p.precision = precision(a.next());
    else if (k == "--no-raw") p.keep_raw_for_reranking = false;
    else if (k == "--modality") p.modality = fenwix::core::modality_from_text(a.next());
    else if (k == "--extra") {
      std::string kv = a.next();
      auto eq = kv.find('=');
      if (eq == std::string::npos) die("--extra needs KEY=VALUE");
      extra.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (k == "--out") out = a.next();
    else die("unknown option " + k);
  }
  auto batch = batch_from(batch_path, rows);
  auto vectors = read_vectors(vec_path, p.dim, batch->num_rows());
  auto r = fenwix::parquet::write_vector_parquet(p, *batch, vectors, extra);
  if (!r) {
    std::cout << fmt::format("{{\"error\": {}}}\n", json_str(r.error().to_string()));
    return 1;
  }
  write_file(out, r->bytes->data(), static_cast<std::size_t>(r->bytes->size()));
  std::cout << fmt::format("{{\"record_count\": {}}}\n", r->record_count);
  return 0;
}

int cmd_multi(Args a) {
  std::string batch_path, out, fts_path;
  int64_t rows = 0;
  std::vector<std::vector<std::string>> specs;
  fenwix::file::VectorFileWriter w;
  while (a.more()) {
    std::string k = a.next();
    if (k == "--batch") batch_path = a.next();
    else if (k == "--rows") rows = std::stoll(a.next());
    else if (k == "--col") specs.push_back(split(a.next(), ','));
    else if (k == "--fts-blob") fts_path = a.next();
    else if (k == "--index") {
      std::string s = a.next();
      if (s == "hnsw") w.index = fenwix::file::index_build::Hnsw{};
      else if (s == "auto") w.index = fenwix::file::index_build::Auto{};
      else if (s.rfind("ivfpq:", 0) == 0) {
        auto f = split(s.substr(6), ',');
        if (f.size() != 4) die("ivfpq:NLIST,NPROBE,PQ_M,PQ_K");
        fenwix::core::IvfPqConfig c;
        c.nlist = std::stoull(f[0]);
        c.nprobe = std::stoull(f[1]);
        c.pq_m = std::stoull(f[2]);
        c.pq_k = std::stoull(f[3]);
        c.max_iter = 10;
        w.index = fenwix::file::index_build::IvfPq{c};
      } else die("bad --index " + s);
    } else if (k == "--out") out = a.next();
    else die("unknown option " + k);
  }
  auto batch = batch_from(batch_path, rows);
  std::vector<VectorStoragePolicy> policies;
  std::vector<fenwix::file::Vectors> vecs;
  for (const auto& s : specs) {
    if (s.size() < 5) die("--col NAME,DIM,METRIC,PRECISION,VECTORS[,prenorm]");
    VectorStoragePolicy p;
    p.column_name = s[0];
    p.dim = static_cast<std::uint32_t>(std::stoul(s[1]));
    p.metric = metric(s[2]);
    p.precision = precision(s[3]);
    p.pre_normalize = s.size() > 5 && s[5] == "prenorm";
    vecs.push_back(read_vectors(s[4], p.dim, batch->num_rows()));
    policies.push_back(std::move(p));
  }
  std::vector<fenwix::file::VectorColumn> cols;
  for (std::size_t i = 0; i < policies.size(); ++i) cols.push_back({&policies[i], &vecs[i]});
  if (!fts_path.empty()) w.fts_blob = fenwix::parquet::bytes_from_vector(read_file(fts_path));
  auto r = fenwix::file::write_multi(w, *batch, cols);
  if (!r) {
    std::cout << fmt::format("{{\"error\": {}}}\n", json_str(r.error().to_string()));
    return 1;
  }
  write_file(out, (*r)->data(), static_cast<std::size_t>((*r)->size()));
  std::cout << fmt::format("{{\"size\": {}}}\n", (*r)->size());
  return 0;
}

// The most address space this process has held, for the memory-bound tests.
long vm_peak_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmPeak:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

int cmd_inspect(Args a) {
  std::string path = a.next();
  std::vector<std::string> columns;
  while (a.more()) columns.push_back(a.next());
  if (columns.empty()) die("inspect FILE COLUMN...");
  auto bytes = fenwix::parquet::bytes_from_vector(read_file(path));
  fenwix::file::VectorFileReader r(bytes, columns[0], 0);
  std::string o = "{";
  auto rows = fenwix::parquet::parquet_num_rows(bytes);
  o += fmt::format("\"rows\": {}", rows ? std::to_string(*rows) : "null");
  auto fo = r.footer_offset();
  o += fmt::format(", \"footer_offset\": {}", fo ? std::to_string(*fo) : json_str(fo.error().to_string()));
  auto tail = fenwix::file::parse_parquet_tail(fenwix::parquet::as_span(bytes));
  o += fmt::format(", \"footer_start\": {}", tail ? std::to_string(*tail) : "null");
  o += ", \"columns\": {";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    if (i) o += ", ";
    o += json_str(c) + ": {";
    auto off = r.column_footer_offset(c);
    o += fmt::format("\"offset\": {}", off ? std::to_string(*off) : json_str(off.error().to_string()));
    o += fmt::format(", \"has_key\": {}", r.has_column_footer_offset(c) ? "true" : "false");
    auto h = r.column_section_header(c);
    if (h)
      o += fmt::format(
          ", \"header\": {{\"kind\": {}, \"dim\": {}, \"metric\": {}, \"precision\": {}, "
          "\"record_count\": {}, \"centroid_len\": {}, \"index_len\": {}}}",
          h->kind, h->dim, h->metric, h->precision, h->record_count, h->centroid_len, h->index_len);
    auto idx = r.load_column_index(c);
    if (idx) {
      o += fmt::format(", \"entries\": {}", fenwix::file::index_entry_count(*idx));
      if (const auto* g = std::get_if<fenwix::index::HnswIndex>(&*idx))
        o += fmt::format(", \"graph_metric\": {}", static_cast<int>(g->metric));
    } else {
      o += ", \"index_error\": " + json_str(idx.error().to_string());
    }
    o += "}";
  }
  o += "}";
  auto cen = r.read_centroid();
  if (cen) {
    o += ", \"centroid\": [";
    for (std::size_t i = 0; i < cen->values.size(); ++i)
      o += fmt::format("{}{}", i ? ", " : "", cen->values[i]);
    o += fmt::format("], \"radius\": {}, \"centroid_metric\": {}", cen->radius, cen->metric);
  } else {
    o += ", \"centroid_error\": " + json_str(cen.error().to_string());
  }
  auto fts = r.read_fts_blob();
  if (!fts) o += ", \"fts_error\": " + json_str(fts.error().to_string());
  else if (!*fts) o += ", \"fts\": null";
  else {
    auto s = fenwix::parquet::as_span(**fts);
    std::string hex;
    for (auto c : s) hex += fmt::format("{:02x}", c);
    o += ", \"fts\": \"" + hex + "\"";
  }
  o += ", \"checked\": " + json_result(r.load_index_checked());
  o += fmt::format(", \"vm_peak_kb\": {}", vm_peak_kb());
  o += "}";
  std::cout << o << "\n";
  return 0;
}

int cmd_decode(Args a) {
  std::string path = a.next(), column = a.next(), out = a.next();
  auto bytes = fenwix::parquet::bytes_from_vector(read_file(path));
  auto r = fenwix::parquet::read_vector_parquet(bytes, column);
  if (!r) {
    std::cout << fmt::format("{{\"error\": {}}}\n", json_str(r.error().to_string()));
    return 1;
  }
  write_file(out, reinterpret_cast<const std::uint8_t*>(r->vectors.data()),
             r->vectors.size() * r->vectors.dim() * 4);
  std::cout << fmt::format("{{\"rows\": {}, \"columns\": {}, \"vectors\": {}}}\n",
                           r->batch->num_rows(), r->batch->num_columns(), r->vectors.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("command: parquet | multi | inspect | decode");
  Args a{std::vector<std::string>(argv, argv + argc)};
  const std::string cmd = argv[1];
  if (cmd == "parquet") return cmd_parquet(a);
  if (cmd == "multi") return cmd_multi(a);
  if (cmd == "inspect") return cmd_inspect(a);
  if (cmd == "decode") return cmd_decode(a);
  die("unknown command " + cmd);
}
