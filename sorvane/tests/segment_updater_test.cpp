// The segment manager's registers and the segment updater: merges refused
// across registers, merge ends after a register changed, empty segments
// dropped, meta.json written largest first, the killed updater, merge
// evaluation with and without candidates, and the log merge policy.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/log.h"
#include "sorvane/index/index.h"
#include "sorvane/indexer/index_writer.h"
#include "sorvane/indexer/merge_policy.h"
#include "sorvane/indexer/segment_manager.h"
#include "sorvane/indexer/segment_updater.h"

namespace sorvane {
namespace {

SegmentId id_of(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = n;
  return SegmentId::from_bytes(b);
}

SegmentMeta meta(const SegmentMetaInventory& inv, uint8_t n, uint32_t max_doc, uint32_t deleted = 0) {
  std::optional<DeleteMeta> del;
  if (deleted) del = DeleteMeta{deleted, 1};
  return inv.track(InnerSegmentMeta::make(id_of(n), max_doc, del, false));
}

constexpr const char* kNotAllInOneRegister =
    "Merge operation sent for segments that are not all uncommitted or committed.";

struct ManagerFixture {
  SegmentMetaInventory inv;
  DeleteQueue queue;
  SegmentManager m;
  // Committed: 1 (10 docs), 2 (all 5 deleted); uncommitted: 3, 4.
  ManagerFixture() : m(SegmentManager::from_segments({meta(inv, 1, 10), meta(inv, 2, 5, 5)}, queue.cursor())) {
    m.add_segment(entry(3, 7));
    m.add_segment(entry(4, 7));
  }
  SegmentEntry entry(uint8_t n, uint32_t max_doc) { return SegmentEntry(meta(inv, n, max_doc), queue.cursor(), std::nullopt); }
};

std::vector<SegmentId> ids(const std::vector<SegmentEntry>& es) {
  std::vector<SegmentId> out;
  for (const auto& e : es) out.push_back(e.segment_id());
  return out;
}

TEST(SegmentManager, RegistersThroughAddCommitAndMerges) {
  {
    ManagerFixture f;
    auto all = ids(f.m.segment_entries());
    ASSERT_EQ(all.size(), 4u);
    // Uncommitted first.
    EXPECT_TRUE((all[0] == id_of(3) || all[0] == id_of(4)) && (all[1] == id_of(3) || all[1] == id_of(4)));
    // The same id replaces its entry.
    f.m.add_segment(f.entry(3, 9));
    EXPECT_EQ(f.m.segment_entries().size(), 4u);
    EXPECT_EQ(f.m.start_merge({id_of(3)}).value()[0].meta().max_doc(), 9u);
    // Across registers: refused, nothing changed.
    auto split = f.m.start_merge({id_of(1), id_of(3)});
    ASSERT_FALSE(split);
    EXPECT_EQ(*split.error().text(), kNotAllInOneRegister);
    EXPECT_EQ(ids(f.m.start_merge({id_of(4), id_of(3)}).value()), (std::vector{id_of(4), id_of(3)}));
    EXPECT_EQ(f.m.segment_entries().size(), 4u);
  }
  {
    // A merge of uncommitted segments that were committed meanwhile ends in
    // the committed register; without a result the merged ones just go.
    ManagerFixture f;
    f.m.commit(f.m.segment_entries());
    EXPECT_EQ(f.m.end_merge({id_of(3), id_of(4)}, f.entry(9, 14)).value(), SegmentsStatus::Committed);
    EXPECT_EQ(f.m.end_merge({id_of(9)}, std::nullopt).value(), SegmentsStatus::Committed);
    auto [committed, uncommitted] = f.m.mergeable_segments({id_of(1)});
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0].id(), id_of(2));
    EXPECT_TRUE(uncommitted.empty());
  }
  {
    ManagerFixture f;
    EXPECT_EQ(f.m.end_merge({id_of(3)}, f.entry(8, 7)).value(), SegmentsStatus::Uncommitted);
    // The empty committed segment goes for good.
    auto metas = f.m.committed_segment_metas();
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_EQ(metas[0].id(), id_of(1));
    EXPECT_EQ(f.m.committed_segment_metas().size(), 1u);
    // A merge holding it can no longer end.
    common::log::CaptureSink logs;
    auto r = f.m.end_merge({id_of(1), id_of(2)}, f.entry(9, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().text(),
              "The segments that were merged could not be found in the SegmentManager. This is not necessarily a "
              "bug, and can happen after a rollback for instance.");
    EXPECT_TRUE(logs.contains(common::log::Level::Warn, "segment_ids: [Seg("));
    EXPECT_TRUE(logs.contains(common::log::Level::Warn, "couldn't find segment in SegmentManager"));
    EXPECT_EQ(f.m.segment_entries().size(), 3u);
  }
}

TEST(LogMergePolicy, LevelsOfEightOrMoreSegmentsAreCandidates) {
  SegmentMetaInventory inv;
  LogMergePolicy p;
  std::vector<SegmentMeta> seven, eight, mixed;
  for (uint8_t i = 0; i < 7; ++i) seven.push_back(meta(inv, i, 100));
  eight = seven;
  eight.push_back(meta(inv, 7, 9'000));  // floored at 10,000 like the rest
  EXPECT_TRUE(p.compute_merge_candidates(seven).empty());
  auto c = p.compute_merge_candidates(eight);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].segment_ids.size(), 8u);
  // A far larger segment is its own level; one at the document limit is
  // never merged.
  mixed = eight;
  mixed.push_back(meta(inv, 20, 1'000'000));
  mixed.push_back(meta(inv, 21, 10'000'000));
  c = p.compute_merge_candidates(mixed);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].segment_ids.size(), 8u);
  EXPECT_EQ(p.debug(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
            "level_log_size: 0.75, del_docs_ratio_before_merge: 1 }");
}

struct UpdaterFixture {
  Index index = IndexBuilder().schema(Schema()).create_in_ram().value();
  DeleteQueue queue;
  OpstampCounter counter{0};
  std::shared_ptr<SegmentUpdater> u = SegmentUpdater::create(index, counter, queue.cursor()).value();
  SegmentEntry entry(uint8_t n, uint32_t max_doc, uint32_t deleted = 0) {
    return SegmentEntry(meta(index.inventory(), n, max_doc, deleted), queue.cursor(), std::nullopt);
  }
};

TEST(SegmentUpdater, SaveMetasWritesLargestFirstTiesByIdAndDropsEmptySegments) {
  UpdaterFixture f;
  f.u->segment_manager().commit({f.entry(5, 10), f.entry(2, 30), f.entry(9, 10), f.entry(1, 10),
                                  f.entry(7, 4, 4)});
  ASSERT_TRUE(f.u->save_metas(42, std::string("p")));
  auto saved = load_metas(f.index.directory(), f.index.inventory()).value();
  std::vector<SegmentId> order;
  for (const auto& m : saved.segments) order.push_back(m.id());
  EXPECT_EQ(order, (std::vector{id_of(2), id_of(1), id_of(5), id_of(9)}));
  EXPECT_EQ(saved.opstamp, 42u);
  EXPECT_EQ(saved.payload, "p");
  EXPECT_EQ(f.u->load_meta()->opstamp, 42u);
}

TEST(SegmentUpdater, KilledUpdaterRunsNothing) {
  UpdaterFixture f;
  f.u->kill();
  for (auto r : {f.u->schedule_commit(3, std::nullopt).wait().error(), f.u->schedule_add_segment(f.entry(1, 1)).wait().error()}) {
    EXPECT_EQ(r.kind(), SorvaneError::Kind::SystemError);
    EXPECT_EQ(*r.text(), "Segment updater killed");
  }
  // save_metas writes nothing once killed.
  f.u->segment_manager().commit({f.entry(2, 3)});
  ASSERT_TRUE(f.u->save_metas(9, std::nullopt));
  EXPECT_TRUE(load_metas(f.index.directory(), f.index.inventory()).value().segments.empty());
}

TEST(SegmentUpdater, MergeEvaluationTakesOneOpstampAndRefusedMergesOnlyWarn) {
  UpdaterFixture f;
  f.u->segment_manager().commit({f.entry(1, 10)});
  f.u->segment_manager().add_segment(f.entry(2, 10));
  // Below 8 segments per level: nothing starts, one opstamp is taken.
  f.u->evaluate_merges();
  EXPECT_EQ(f.counter.stamp(), 1u);
  common::log::CaptureSink logs;
  auto r = f.u->start_merge(f.u->new_merge_operation(0, {id_of(1), id_of(2)})).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), kNotAllInOneRegister);
  EXPECT_TRUE(logs.contains(common::log::Level::Warn,
                            "Starting the merge failed for the following reason. This is not fatal. An invalid "
                            "argument was passed: 'Merge operation sent for segments that are not all uncommitted "
                            "or committed.'"));
  // The refused operation left nothing in a merge.
  EXPECT_TRUE(f.u->segments_in_merge().empty());
}

}  // namespace
}  // namespace sorvane
