// The document store: exact bytes, block cutting, skip layers, lookups,
// the block cache, stacking, the compressor thread and damaged files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "sorvane/common/vint.h"
#include "sorvane/directory/managed_directory.h"
#include "sorvane/directory/ram_directory.h"
#include "sorvane/fastfield/alive_bitset.h"
#include "sorvane/index/index_meta.h"
#include "sorvane/indexer/doc_id_mapping.h"
#include "sorvane/store/store_reader.h"
#include "sorvane/store/store_writer.h"

using namespace sorvane;

namespace {

using Bytes = std::vector<uint8_t>;

// An in-memory output; fails every write once `fail_after` bytes are in,
// or throws instead when asked.
struct MemWrite final : TerminatingWrite {
  std::shared_ptr<Bytes> out = std::make_shared<Bytes>();
  std::shared_ptr<bool> terminated = std::make_shared<bool>(false);
  size_t fail_after = SIZE_MAX;
  bool throw_on_fail = false;
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    if (out->size() + b.size() > fail_after) {
      if (throw_on_fail) throw std::runtime_error("boom");
      return io_error(IoErrorKind::Other, "disk full");
    }
    out->insert(out->end(), b.begin(), b.end());
    return b.size();
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate() override {
    *terminated = true;
    return {};
  }
};

Bytes doc_of(size_t len, uint8_t fill) { return Bytes(len, fill); }

Bytes write_store(const std::vector<Bytes>& docs, uint64_t block_size, bool thread,
                  const StoreReader* stack_after = nullptr) {
  auto w = std::make_unique<MemWrite>();
  auto out = w->out;
  auto sw = StoreWriter::create(std::move(w), Compressor::None, block_size, thread);
  EXPECT_TRUE(sw.has_value());
  for (const Bytes& d : docs) EXPECT_TRUE(sw->store_bytes(d).has_value());
  if (stack_after) {
    EXPECT_TRUE(sw->stack(*stack_after).has_value());
  }
  EXPECT_TRUE(sw->close().has_value());
  return *out;
}

StoreReader open(const Bytes& b, size_t cache = 0) {
  auto r = StoreReader::open(FileSlice(b), cache);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return std::move(*r);
}

std::string err(const SorvaneError& e) { return e.to_string(); }

// The layers of a store's skip index, top first, as checkpoint blocks.
std::vector<std::vector<std::vector<Checkpoint>>> layers_of(const Bytes& store) {
  uint64_t offset = load_u64_le(store.data() + store.size() - 24);
  std::span<const uint8_t> cur(store.data() + offset, store.size() - 28 - offset);
  std::span<const uint8_t> c2 = cur;
  uint64_t n = *vint_read(c2);
  std::vector<uint64_t> ends;
  for (uint64_t i = 0; i < n; ++i) ends.push_back(*vint_read(c2));
  std::vector<std::vector<std::vector<Checkpoint>>> layers;
  uint64_t start = 0;
  for (uint64_t e : ends) {
    std::span<const uint8_t> l = c2.subspan(start, e - start);
    layers.emplace_back();
    while (!l.empty()) layers.back().push_back(*read_checkpoint_block(l));
    start = e;
  }
  return layers;
}

TEST(DocStore, EmptyStoreIsTwentyNineBytesAndHoldsNoDoc) {
  for (bool thread : {false, true}) {
    Bytes b = write_store({}, 16384, thread);
    Bytes want = {0x80, 1, 0, 0, 0};
    want.resize(29, 0);
    EXPECT_EQ(b, want);
    StoreReader r = open(b);
    auto d = r.get_document_bytes(0);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), SorvaneError::Kind::InvalidArgument);
    EXPECT_EQ(*d.error().text(), "Failed to lookup Doc #0.");
    EXPECT_FALSE(r.iter_raw_docs().next().has_value());
  }
}

TEST(DocStore, TheSettingsCompressorIsTheOneTheStoreWrites) {
  // One type for both: the segment serializer hands the index settings'
  // compressor straight to the store writer.
  const Compressor c = IndexSettings{}.docstore_compression;
  auto w = std::make_unique<MemWrite>();
  auto out = w->out;
  auto sw = StoreWriter::create(std::move(w), c, 16384, false);
  ASSERT_TRUE(sw.has_value());
  ASSERT_TRUE(sw->close().has_value());
  EXPECT_EQ(open(*out).compressor(), c);
}

TEST(DocStore, BlocksAreCutWhenLengthPlusEightPerDocExceedsTheBlockSize) {
  // 10-byte documents in 100-byte blocks: 60 + 48 > 100 at the 6th.
  std::vector<Bytes> docs;
  for (int i = 0; i < 13; ++i) docs.push_back(doc_of(10, static_cast<uint8_t>(i)));
  Bytes b = write_store(docs, 100, false);
  StoreReader r = open(b);
  auto cps = *r.skip_index().checkpoints();
  ASSERT_EQ(cps.size(), 3u);
  EXPECT_EQ(cps[0], (Checkpoint{0, 6, 0, 60 + 24 + 4}));
  EXPECT_EQ(cps[1].doc_end, 12u);
  EXPECT_EQ(cps[2].doc_end, 13u);
  // A 20,000-byte document goes alone in a 16,000-byte block; two small
  // documents make one block of 8 bytes, offsets 0 and 3, and the count.
  Bytes big = write_store({doc_of(20000, 7), doc_of(3, 1), doc_of(5, 2)}, 16000, false);
  StoreReader rb = open(big);
  cps = *rb.skip_index().checkpoints();
  ASSERT_EQ(cps.size(), 2u);
  EXPECT_EQ(cps[0].doc_end, 1u);
  auto block = rb.read_block(cps[1]);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(Bytes(block->data(), block->data() + block->len()),
            (Bytes{1, 1, 1, 2, 2, 2, 2, 2, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0}));
  // 100-byte documents in 16384-byte blocks: 152 × 108 is the first to pass.
  std::vector<Bytes> hundred(400, doc_of(100, 5));
  StoreReader rh = open(write_store(hundred, 16384, true));
  EXPECT_EQ(rh.skip_index().checkpoints()->front().doc_end, 152u);
  // Closing a writer that got no document writes no block.
  EXPECT_EQ(write_store({}, 16000, false).size(), 29u);
}

TEST(DocStore, SkipLayersFor1_8_9And65Blocks) {
  struct Case {
    size_t blocks;
    std::vector<std::vector<size_t>> layer_blocks;  // top first: checkpoints per block
  };
  const Case cases[] = {
      {1, {{1}}},
      {8, {{1}, {8}}},
      {9, {{2}, {8, 1}}},
      {65, {{2}, {8, 1}, {8, 8, 8, 8, 8, 8, 8, 8, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    std::vector<Bytes> docs;
    // Block size 1: every document ends its block.
    for (size_t i = 0; i < c.blocks; ++i) docs.push_back(doc_of(1 + i % 3, static_cast<uint8_t>(i)));
    Bytes b = write_store(docs, 1, false);
    auto layers = layers_of(b);
    ASSERT_EQ(layers.size(), c.layer_blocks.size());
    for (size_t l = 0; l < layers.size(); ++l) {
      std::vector<size_t> sizes;
      for (auto& blk : layers[l]) sizes.push_back(blk.size());
      EXPECT_EQ(sizes, c.layer_blocks[l]) << "layer " << l;
    }
    StoreReader r = open(b);
    for (uint32_t d = 0; d < c.blocks; ++d) {
      auto got = r.get_document_bytes(d);
      ASSERT_TRUE(got.has_value()) << d;
      EXPECT_EQ(Bytes(got->data(), got->data() + got->len()), docs[d]);
    }
    for (uint32_t d : {static_cast<uint32_t>(c.blocks), static_cast<uint32_t>(c.blocks + 7), UINT32_MAX}) {
      auto miss = r.get_document_bytes(d);
      ASSERT_FALSE(miss.has_value());
      EXPECT_EQ(*miss.error().text(), fmt::format("Failed to lookup Doc #{}.", d));
    }
  }
}

TEST(DocStore, DocumentPositionsInABlock) {
  // Three documents "a", "", "bc".
  OwnedBytes block(Bytes{'a', 'b', 'c', 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0});
  const std::pair<size_t, size_t> want[] = {{0, 1}, {1, 1}, {1, 3}};
  for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(*block_doc_range(block, p), want[p]);
  auto p3 = block_doc_range(block, 3);
  ASSERT_FALSE(p3.has_value());
  EXPECT_EQ(p3.error().io_error()->kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(err(p3.error()), "An IO error occurred: 'failed to fill whole buffer'");
  auto p4 = block_doc_range(block, 4);
  ASSERT_FALSE(p4.has_value());
  EXPECT_EQ(p4.error().kind(), SorvaneError::Kind::InternalError);
  EXPECT_EQ(*p4.error().text(), "Attempted to read doc from wrong block");
  // Damaged blocks: too short, a count larger than the block, offsets
  // backwards or past the document index.
  const Bytes bad[] = {
      {1, 0, 0},
      {0, 0, 0, 0, 9, 0, 0, 0},
      {'a', 'b', 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0},
      {'a', 'b', 0, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0},
  };
  for (const Bytes& b : bad) {
    auto r = block_doc_range(OwnedBytes(b), 0);
    if (r) r = block_doc_range(OwnedBytes(b), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), SorvaneError::Kind::DataCorruption) << err(r.error());
  }
}

TEST(DocStore, DamagedFootersAndSkipIndexesAreRefused) {
  Bytes good = write_store({doc_of(5, 1), doc_of(6, 2)}, 1, false);
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    Bytes b = good;
    for (size_t i = 0; i < bytes.size(); ++i) b[at + i] = bytes[i];
    return b;
  };
  size_t foot = good.size() - 28;
  uint64_t offset = load_u64_le(good.data() + foot + 4);
  struct Case {
    Bytes bytes;
    std::string text;
  };
  Bytes v2 = with(foot, {2});
  Bytes c1 = with(foot + 12, {1});
  Bytes past = with(foot + 4, {static_cast<uint8_t>(foot + 1)});
  const Case cases[] = {
      {Bytes(27, 0), "An IO error occurred: 'File corrupted. The file is smaller than "
                     "Footer::SIZE_IN_BYTES (len=27).'"},
      {v2, "actual doc store version: 2, expected: 1"},
      {c1, "unknown compressor id 1"},
      {past, ""},
  };
  for (const Case& c : cases) {
    auto r = StoreReader::open(FileSlice(c.bytes), 0);
    ASSERT_FALSE(r.has_value());
    if (const DataCorruption* dc = r.error().data_corruption(); dc && !c.text.empty()) {
      EXPECT_EQ(dc->comment, c.text);
    } else if (!c.text.empty()) {
      EXPECT_EQ(err(r.error()), c.text);
    } else {
      EXPECT_EQ(r.error().kind(), SorvaneError::Kind::DataCorruption);
    }
  }
  // Skip index header: one layer whose end lies past the bytes; two layers
  // whose ends decrease; a bottom checkpoint pointing past the blocks.
  auto header = [&](Bytes skip) {
    Bytes b(good.begin(), good.begin() + static_cast<long>(offset));
    b.insert(b.end(), skip.begin(), skip.end());
    Bytes footer = {1, 0, 0, 0};
    append_u64_le(footer, offset);
    footer.resize(28, 0);
    b.insert(b.end(), footer.begin(), footer.end());
    return b;
  };
  EXPECT_EQ(StoreReader::open(FileSlice(header({0x81, 0x85, 0x80})), 0).error().kind(),
            SorvaneError::Kind::DataCorruption);
  EXPECT_EQ(StoreReader::open(FileSlice(header({0x82, 0x82, 0x81, 0x80, 0x80})), 0).error().kind(),
            SorvaneError::Kind::DataCorruption);
  // One layer, one block of one checkpoint: docs [0, 1), bytes [0, 200).
  Bytes far = header({0x81, 0x86, 0x81, 0x80, 0x80, 0x81, 0x48, 0x81});
  StoreReader r = open(far);
  auto d = r.get_document_bytes(0);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), SorvaneError::Kind::DataCorruption) << err(d.error());
  // A checkpoint that starts after the document looked up.
  StoreReader skips = open(header({0x81, 0x85, 0x81, 0x85, 0x80, 0x81, 0x8D}));
  EXPECT_EQ(skips.get_document_bytes(0).error().kind(), SorvaneError::Kind::DataCorruption);
  EXPECT_EQ(skips.get_document_bytes(5)->len(), 5u);
  auto it = r.iter_raw_docs();
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(err(first->error()), "An IO error occurred: 'error when reading block in doc store'");
}

TEST(DocStore, EveryProperPrefixIsRefusedWithoutACrash) {
  std::vector<Bytes> docs;
  for (int i = 0; i < 20; ++i) docs.push_back(doc_of(static_cast<size_t>(i % 7), static_cast<uint8_t>(i)));
  Bytes b = write_store(docs, 24, false);
  for (size_t n = 0; n < b.size(); ++n) {
    Bytes p(b.begin(), b.begin() + static_cast<long>(n));
    auto r = StoreReader::open(FileSlice(p), 2);
    if (!r) continue;
    // A prefix can end on a footer-shaped tail; reading it must still only
    // give values or errors.
    for (uint32_t d = 0; d < 21; ++d) (void)r->get_document_bytes(d);
    auto it = r->iter_raw_docs();
    while (it.next()) {
    }
  }
}

TEST(DocStore, BlockCacheCountsHitsAndMisses) {
  Bytes b = write_store({doc_of(4, 1), doc_of(4, 2), doc_of(4, 3)}, 1, false);
  StoreReader one = open(b, 1);
  auto cps = *one.skip_index().checkpoints();
  ASSERT_TRUE(one.read_block(cps[0]));
  ASSERT_TRUE(one.read_block(cps[0]));
  EXPECT_EQ(one.cache_hits(), 1u);
  EXPECT_EQ(one.cache_misses(), 1u);
  // Capacity 1 keeps the most recent block only.
  ASSERT_TRUE(one.read_block(cps[1]));
  ASSERT_TRUE(one.read_block(cps[0]));
  EXPECT_EQ(one.cache_misses(), 3u);
  StoreReader none = open(b, 0);
  ASSERT_TRUE(none.read_block(cps[0]));
  ASSERT_TRUE(none.read_block(cps[0]));
  EXPECT_EQ(none.cache_hits(), 0u);
  EXPECT_EQ(none.cache_misses(), 2u);
}

TEST(DocStore, StackingShiftsCheckpointsAfterTheFirstStore) {
  // Store B: 6 blocks of 2 documents.
  std::vector<Bytes> bdocs;
  for (int i = 0; i < 12; ++i) bdocs.push_back(doc_of(3, static_cast<uint8_t>(100 + i)));
  Bytes bstore = write_store(bdocs, 20, false);
  StoreReader b = open(bstore);
  ASSERT_EQ(b.skip_index().checkpoints()->size(), 6u);
  // Store A: one block of 100 documents ending at byte 5000
  // (4596 document bytes + 400 offsets + the count).
  std::vector<Bytes> adocs;
  for (int i = 0; i < 100; ++i) adocs.push_back(doc_of(i < 96 ? 46 : 45, static_cast<uint8_t>(i)));
  for (bool thread : {false, true}) {
    Bytes merged = write_store(adocs, 1 << 20, thread, &b);
    StoreReader m = open(merged);
    auto cps = *m.skip_index().checkpoints();
    ASSERT_EQ(cps.size(), 7u);
    EXPECT_EQ(cps[0], (Checkpoint{0, 100, 0, 5000}));
    EXPECT_EQ(cps[1].doc_start, 100u);
    EXPECT_EQ(cps[1].byte_start, 5000u);
    EXPECT_EQ(cps[6].doc_end, 112u);
    for (uint32_t d = 0; d < 112; ++d) {
      auto got = m.get_document_bytes(d);
      ASSERT_TRUE(got.has_value());
      const Bytes& want = d < 100 ? adocs[d] : bdocs[d - 100];
      EXPECT_EQ(Bytes(got->data(), got->data() + got->len()), want);
    }
  }
}

TEST(DocStore, IterRawDocsSkipsDeletedDocuments) {
  // Documents 0..5 in two blocks of three; 1 and 4 deleted.
  std::vector<Bytes> docs;
  for (int i = 0; i < 6; ++i) docs.push_back(doc_of(10, static_cast<uint8_t>(i)));
  StoreReader r = open(write_store(docs, 50, false));
  ASSERT_EQ(r.skip_index().checkpoints()->size(), 2u);
  BitSet alive = BitSet::with_max_value_and_full(6);
  bool changed = false;
  const uint32_t del[] = {1, 4};
  mark_deleted_batch(std::nullopt, 1, alive, changed, del);
  EXPECT_TRUE(changed);
  AliveBitSet a = AliveBitSet::from_bitset(alive);
  EXPECT_EQ(a.num_alive_docs(), 4u);
  auto it = r.iter_raw_docs(a.bitset());
  std::vector<uint8_t> seen;
  while (auto d = it.next()) {
    ASSERT_TRUE(d->has_value());
    seen.push_back((**d)[0]);
  }
  EXPECT_EQ(seen, (std::vector<uint8_t>{0, 2, 3, 5}));
  auto all = r.iter_raw();
  int n = 0;
  while (all.next()) ++n;
  EXPECT_EQ(n, 6);
}

TEST(AliveBitSet, OpenCountsAndRefusesMalformedFiles) {
  struct Case {
    Bytes bytes;
    bool ok;
    size_t alive;
  };
  Bytes two_words = {70, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0x80, 0x03, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {{5, 0, 0, 0}, true, 0},
      {two_words, true, 11},
      {{5, 0, 0}, false, 0},
      {{5, 0, 0, 0, 1}, false, 0},
      {{5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    auto a = AliveBitSet::open(OwnedBytes(c.bytes));
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(a.error().kind, IoErrorKind::InvalidData);
      continue;
    }
    EXPECT_EQ(a->num_alive_docs(), c.alive);
  }
  auto a = *AliveBitSet::open(OwnedBytes(two_words));
  EXPECT_TRUE(a.is_alive(0));
  EXPECT_TRUE(a.is_alive(63));
  EXPECT_TRUE(a.is_alive(65));
  EXPECT_TRUE(a.is_deleted(66));
  EXPECT_TRUE(a.is_deleted(200));  // beyond the stored words
}

TEST(AliveBitSet, MarkDeletedBatchRespectsOpstamps) {
  BitSet bits = BitSet::with_max_value_and_full(4);
  const uint64_t opstamps[] = {5, 10, 11, 3};
  bool changed = false;
  const uint32_t doc1[] = {1};
  mark_deleted_batch(std::span<const uint64_t>(opstamps), 10, bits, changed, doc1);
  EXPECT_FALSE(changed);  // added with opstamp 10: survives a delete at 10
  EXPECT_TRUE(bits.contains(1));
  mark_deleted_batch(std::span<const uint64_t>(opstamps), 11, bits, changed, doc1);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(bits.contains(1));
  EXPECT_EQ(bits.len(), 3u);
  // Already deleted: the count stays, the flag is set.
  changed = false;
  mark_deleted_batch(std::span<const uint64_t>(opstamps), 11, bits, changed, doc1);
  EXPECT_TRUE(changed);
  EXPECT_EQ(bits.len(), 3u);
}

TEST(DocIdMapping, InvertGivesOldToNew) {
  DocIdMapping m = DocIdMapping::invert({2, 0, 1});
  EXPECT_EQ(m.old_doc_id_to_new(), (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(m.new_doc_id_to_old(), (std::vector<uint32_t>{2, 0, 1}));
  EXPECT_TRUE(DocIdMapping::invert({}).old_doc_id_to_new().empty());
  EXPECT_EQ(DocIdMapping::invert({3}).old_doc_id_to_new(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST(DocStore, ThroughTheManagedDirectory) {
  RamDirectory ram;
  auto dir = ManagedDirectory::wrap(ram.box_clone());
  ASSERT_TRUE(dir.has_value());
  auto file = dir->open_write("00000000000000000000000000000001.store");
  ASSERT_TRUE(file.has_value());
  auto sw = StoreWriter::create(std::make_unique<FileWriter>(std::move(*file)), Compressor::None,
                                16384, true);
  ASSERT_TRUE(sw.has_value());
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(sw->store_bytes(doc_of(static_cast<size_t>(i % 50), static_cast<uint8_t>(i))));
  ASSERT_TRUE(sw->close().has_value());
  auto slice = dir->open_read("00000000000000000000000000000001.store");
  ASSERT_TRUE(slice.has_value());
  auto r = StoreReader::open(*slice, 10);
  ASSERT_TRUE(r.has_value());
  for (uint32_t d : {0u, 1u, 2500u, 4999u}) {
    auto got = r->get_document_bytes(d);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Bytes(got->data(), got->data() + got->len()), doc_of(d % 50, static_cast<uint8_t>(d)));
  }
}

TEST(StoreWriterThread, SameBytesAsTheSameThreadWriter) {
  std::mt19937 rng(42);
  std::vector<Bytes> docs;
  for (int i = 0; i < 2000; ++i) {
    Bytes d(rng() % 300);
    for (auto& x : d) x = static_cast<uint8_t>(rng());
    docs.push_back(std::move(d));
  }
  Bytes small = write_store({docs[0], docs[1]}, 100, false);
  StoreReader s = open(small);
  EXPECT_EQ(write_store(docs, 4096, false, &s), write_store(docs, 4096, true, &s));
  EXPECT_EQ(write_store(docs, 16384, false), write_store(docs, 16384, true));
}

TEST(StoreWriterThread, AFailingWriteSurfacesAtTheNextSendAndAtClose) {
  // At a later send: the thread dies on its first block; at most 4 sends
  // later (3 queued and one blocked) a send finds it gone.
  {
    auto w = std::make_unique<MemWrite>();
    w->fail_after = 0;
    auto sw = *StoreWriter::create(std::move(w), Compressor::None, 1, true);
    IoResult<void> r;
    int sends = 0;
    while (r && sends < 6) {
      r = sw.store_bytes(doc_of(4, 1));
      ++sends;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_LE(sends, 5);
    EXPECT_EQ(r.error().message, "disk full");
    auto c = sw.close();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, "Thread already joined.");
  }
  // At close: the block handed over at close fails on the thread.
  for (bool thread : {false, true}) {
    auto w = std::make_unique<MemWrite>();
    w->fail_after = 0;
    auto sw = *StoreWriter::create(std::move(w), Compressor::None, 1 << 20, thread);
    ASSERT_TRUE(sw.store_bytes(doc_of(4, 1)).has_value());
    auto c = sw.close();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, "disk full");
  }
  // An exception on the thread is a panic of the thread.
  {
    auto w = std::make_unique<MemWrite>();
    w->fail_after = 0;
    w->throw_on_fail = true;
    auto sw = *StoreWriter::create(std::move(w), Compressor::None, 1 << 20, true);
    ASSERT_TRUE(sw.store_bytes(doc_of(4, 1)).has_value());
    auto c = sw.close();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, "Compressing thread panicked.");
  }
}

TEST(StoreWriterThread, ADroppedWriterIsJoinedAfterFinishingTheSentBlocks) {
  auto w = std::make_unique<MemWrite>();
  auto out = w->out;
  auto terminated = w->terminated;
  {
    auto sw = *StoreWriter::create(std::move(w), Compressor::None, 1, true);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sw.store_bytes(doc_of(3, static_cast<uint8_t>(i))));
    ASSERT_TRUE(sw.store_bytes(doc_of(3, 99)).has_value());
  }
  // The destructor returned only after the thread finished the store.
  EXPECT_TRUE(*terminated);
  StoreReader r = open(*out);
  EXPECT_EQ(r.skip_index().checkpoints()->size(), 11u);
}

}  // namespace
