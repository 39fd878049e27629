#include "sorvane/termdict/fst_termdict/termdict.h"

#include <fmt/format.h>

#include "common/panic.h"
#include "common/thread.h"
#include "sorvane/fst/term_dictionary.h"

namespace sorvane {

namespace {

// The stack of the indexing workers, so that the two share parked threads.
constexpr size_t kBuildStackSize = 2 << 20;

IoError fst_io_error(const fst::FstError& e) {
  if (e.kind == fst::FstErrorKind::Io) return e.io;
  return IoError(IoErrorKind::Other, e.to_string());
}

}  // namespace

IoResult<TermDictionaryBuilder> TermDictionaryBuilder::create(ByteWriter& out) {
  auto b = fst::FstBuilder::create(out);
  if (!b) return std::unexpected(fst_io_error(b.error()));
  return TermDictionaryBuilder(out, std::move(*b));
}

IoResult<void> TermDictionaryBuilder::insert_key(std::span<const uint8_t> key) {
  FX_ASSERT(fst_.has_value(), "insert_key after the keys went to the background");
  if (auto r = fst_->insert(key, next_ord_); !r) return std::unexpected(fst_io_error(r.error()));
  next_ord_ += 1;
  return {};
}

struct TermDictionaryBuilder::Background {
  std::vector<std::span<const uint8_t>> keys;
  VecWriter bytes;
  IoResult<void> result;
  common::NamedThread thread;
  ~Background() {
    if (thread.joinable()) (void)thread.join();
  }
};

void TermDictionaryBuilder::BackgroundDeleter::operator()(Background* b) const { delete b; }

void TermDictionaryBuilder::insert_keys_in_background(std::vector<std::span<const uint8_t>> keys) {
  FX_ASSERT(next_ord_ == 0 && !background_, "keys sent to the background after others");
  // The transducer counts its own bytes from its header on, so built apart
  // and copied in it is the same file. The in-line builder's header is
  // still in its own buffer: dropped, it leaves nothing in `out`.
  fst_.reset();
  next_ord_ = keys.size();
  background_.reset(new Background);
  background_->keys = std::move(keys);
  Background* b = background_.get();
  auto build = [b] {
    auto fst = fst::FstBuilder::create(b->bytes);
    if (!fst) {
      b->result = std::unexpected(fst_io_error(fst.error()));
      return;
    }
    // The keys lie in the segment's term arena in arrival order, not in key
    // order: each is brought into cache a few keys ahead, or its first read
    // stalled the build on a miss.
    constexpr size_t kKeysAhead = 8;
    const auto& keys = b->keys;
    for (size_t ord = 0; ord < keys.size(); ++ord) {
      if (ord + kKeysAhead < keys.size()) __builtin_prefetch(keys[ord + kKeysAhead].data());
      if (auto r = fst->insert(keys[ord], ord); !r) {
        b->result = std::unexpected(fst_io_error(r.error()));
        return;
      }
    }
    if (auto r = fst->finish(); !r) b->result = std::unexpected(fst_io_error(r.error()));
  };
  if (auto t = common::NamedThread::spawn({"termdict-build", kBuildStackSize}, build)) {
    b->thread = std::move(*t);
  } else {
    build();  // no thread to be had: built here, the same bytes
  }
}

std::span<const uint8_t> TermDictionaryBuilder::background_key(uint64_t ord) const {
  FX_ASSERT(background_ && ord < background_->keys.size(), "no background key {}", ord);
  return background_->keys[ord];
}

IoResult<void> TermDictionaryBuilder::finish() {
  if (background_) {
    // Not joinable when no thread could be had and the keys were built here.
    if (background_->thread.joinable()) (void)background_->thread.join();
    if (!background_->result) return background_->result;
    const std::vector<uint8_t> bytes = background_->bytes.take();
    background_.reset();
    if (auto r = out_->write_all(bytes); !r) return r;
  } else if (auto r = fst_->finish(); !r) {
    return std::unexpected(fst_io_error(r.error()));
  }
  auto len = store_.serialize(*out_);
  if (!len) return std::unexpected(len.error());
  std::vector<uint8_t> trailer;
  append_u64_le(trailer, *len);
  append_u32_le(trailer, TERM_DICTIONARY_VERSION);
  append_u32_le(trailer, fst::TERM_DICTIONARY_TYPE_FST);
  if (auto r = out_->write_all(trailer); !r) return r;
  return out_->flush();
}

IoResult<TermDictionary> open_transducer_dictionary(const FileSlice& body) {
  if (body.len() < 12) return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  auto trailer = body.read_bytes_slice(body.len() - 12, body.len());
  if (!trailer) return std::unexpected(trailer.error());
  const uint64_t store_len = load_u64_le(trailer->data());
  const uint32_t version = load_u32_le(trailer->data() + 8);
  if (version != TERM_DICTIONARY_VERSION)
    return io_error(IoErrorKind::Other, fmt::format("Unsupported fst version, expected {}, found {}",
                                                    TERM_DICTIONARY_VERSION, version));
  const size_t rest = body.len() - 12;
  if (store_len > rest)
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Term info store of {} bytes in a term file of {} bytes", store_len, rest));
  auto fst_bytes = body.read_bytes_slice(0, rest - store_len);
  if (!fst_bytes) return std::unexpected(fst_bytes.error());
  auto fst = fst::Fst::open(std::move(*fst_bytes));
  if (!fst)
    return io_error(IoErrorKind::InvalidData, fmt::format("Fst data is corrupted: {}", fst.error().to_string()));
  auto store = TermInfoStore::open(body.slice(rest - store_len, rest));
  if (!store) return std::unexpected(store.error());
  if (fst->len() != store->num_terms())
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Term dictionary of {} keys with {} term infos", fst->len(), store->num_terms()));
  TermDictionary d;
  d.fst_ = std::move(*fst);
  d.store_ = std::move(*store);
  return d;
}

IoResult<TermDictionary> TermDictionary::open(const FileSlice& file) {
  auto typed = fst::TermDictionary::open(file);
  if (!typed) return std::unexpected(typed.error());
  return open_transducer_dictionary(typed->transducer_dictionary());
}

TermDictionary TermDictionary::empty() {
  static const TermDictionary d = [] {
    auto r = open(FileSlice(fst::empty_term_file()));
    FX_ASSERT(r.has_value(), "the empty term file does not open");
    return std::move(*r);
  }();
  return d;
}

IoResult<std::optional<uint64_t>> TermDictionary::term_ord(std::span<const uint8_t> key) const {
  auto r = fst_.get(key);
  if (!r) return io_error(IoErrorKind::InvalidData, fmt::format("Fst data is corrupted: {}", r.error().to_string()));
  return *r;
}

IoResult<std::optional<TermInfo>> TermDictionary::get(std::span<const uint8_t> key) const {
  auto ord = term_ord(key);
  if (!ord) return std::unexpected(ord.error());
  if (!*ord) return std::optional<TermInfo>();
  auto info = store_.get(**ord);
  if (!info) return std::unexpected(info.error());
  return std::optional(*info);
}

TermStreamer TermDictionary::stream() const {
  return TermStreamer(fst::TermStreamer(fst::FstStreamBuilder(fst_).into_stream()), store_);
}

TermStreamer TermDictionary::range(fst::Bound lower, fst::Bound upper) const {
  return TermStreamer(
      fst::TermStreamer(fst::FstStreamBuilder(fst_).lower(std::move(lower)).upper(std::move(upper)).into_stream()),
      store_);
}

bool TermStreamer::advance() {
  if (error_) return false;
  if (!inner_.advance()) {
    if (inner_.error())
      error_ = IoError(IoErrorKind::InvalidData, fmt::format("Fst data is corrupted: {}", inner_.error()->to_string()));
    return false;
  }
  auto info = store_.get(inner_.term_ord());
  if (!info) {
    error_ = info.error();
    return false;
  }
  info_ = *info;
  return true;
}

}  // namespace sorvane
