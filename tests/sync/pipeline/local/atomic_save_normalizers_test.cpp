/*
 * Feeds the local sync event builder the event sequences that editors produce when they save a
 * document, and checks that each becomes an EDIT of the document or passes through unchanged. The
 * sequences are a table of traces, each with the events expected right after the last step and
 * again after the holds have run out. One test plays them all, moving a test clock and flushing by
 * hand so that nothing depends on real time. For a recognised save it also checks that the
 * document keeps its item, that the new file's id takes the old one's place, and that no tracking
 * number is lost.
 */
#include "sync/pipeline/local/atomic_save_normalizers.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "local_pipeline_support.h"

namespace quarn {
namespace {

using test_support::create_event;
using test_support::delete_event;
using test_support::edit_event;
using test_support::file_native_id;
using test_support::folder_native_id;
using test_support::local_native_state;
using test_support::move_event;
using Texts = std::vector<std::string>;

const LocalNativeID kRoot = folder_native_id(1);
const LocalNativeID kDocs = folder_native_id(2);
// The document being saved is inode 10 and the file that replaces it inode 11. A save is
// recognised by which id ends up under the document's name.
const LocalNativeID kDocument = file_native_id(10);
const LocalNativeID kNewFile = file_native_id(11);
const LocalNativeID kStranger = file_native_id(12);

NativeStatePtr file(const LocalNativeID& id, const std::string& name) { return local_native_state(id, kDocs, name); }
NativeStatePtr folder(std::uint64_t inode, const std::string& name) {
  return local_native_state(folder_native_id(inode), kDocs, name);
}
// The same file with new content.
NativeStatePtr written(const NativeStatePtr& state) {
  // Only the size changes; id, parent and name stay, so an edit between the two states is purely
  // one of content.
  return state->copy_with_changes(NativeStateChanges{.size = std::int64_t{99}});
}

const NativeStatePtr kY = file(kDocument, "report.docx");

// The wait belongs before the event: what was held long enough leaves first, and the event then
// meets what remains.
struct Step {
  NativeEventPtr event;
  double wait_before = 0.0;  // seconds to let pass, then a flush, before the event
};

// Both lists of texts count from the start of the trace, so the second repeats what the first
// already had. An empty first list means that everything is still held.
struct Trace {
  std::string name;
  std::vector<Step> steps;
  Texts after_last_step;  // every event out when the last step has been fed
  Texts after_holds;      // every event out once all holds are over
  Texts rules;        // the atomic-save types counted
};

std::vector<Trace> traces() {
  // temp and new_y are one file under two names, as are the document and backup. In the first
  // trace 11 is created as ~report.tmp, document 10 is deleted, and 11 is renamed to report.docx:
  // together one EDIT of report.docx.
  const NativeStatePtr temp = file(kNewFile, "~report.tmp");
  const NativeStatePtr new_y = file(kNewFile, "report.docx");
  const NativeStatePtr backup = file(kDocument, "report.docx.bak");
  const std::string edit_y = "EDIT report.docx";
  // The order of the steps decides which rule is counted, even where the resulting EDIT is the
  // same. The later traces change one condition of a save and expect no rule: a different file
  // moved into place, folders instead of files, or a create that has already left.
  return {
      {"write a temporary file, then rename it over the document (the create first)",
       {{create_event(temp)}, {delete_event(kY)}, {move_event(temp, new_y)}},
       {edit_y}, {edit_y}, {"AtomicSaveCreateDeleteMove"}},
      {"the same with the document's delete first",
       {{delete_event(kY)}, {create_event(temp)}, {move_event(temp, new_y)}},
       {edit_y}, {edit_y}, {"AtomicSaveDeleteCreateMove"}},
      {"write the temporary file and edit it before the rename: its edits go",
       {{create_event(temp)}, {edit_event(temp, written(temp))}, {edit_event(written(temp), temp)},
        {delete_event(kY)}, {move_event(temp, new_y)}},
       {edit_y}, {edit_y}, {"AtomicSaveCreateDeleteMove"}},
      {"rename the old away, write the new, delete the old",
       {{move_event(kY, backup)}, {create_event(new_y)}, {delete_event(backup)}},
       {edit_y}, {edit_y}, {"AtomicSaveMoveCreateDelete"}},
      {"the same with the backup edited, and the new document edited after the save",
       {{move_event(kY, backup)}, {edit_event(backup, written(backup))}, {create_event(new_y)},
        {edit_event(new_y, written(new_y))}, {delete_event(written(backup))}},
       {edit_y, edit_y}, {edit_y, edit_y}, {"AtomicSaveMoveCreateDelete"}},
      {"delete the document and create it again",
       {{delete_event(kY)}, {create_event(new_y)}},
       {edit_y}, {edit_y}, {"AtomicSaveDeleteCreate"}},
      {"two-step rename through a backup, the new file written first",
       {{create_event(temp)}, {move_event(kY, backup)}, {move_event(temp, new_y)}, {delete_event(backup)}},
       {edit_y}, {edit_y}, {"AtomicSaveCreateMoveMoveDelete"}},
      {"the same with the new file and the backup edited: every edit's tracking goes into the EDIT",
       {{create_event(temp)}, {edit_event(temp, written(temp))}, {move_event(kY, backup)},
        {edit_event(backup, written(backup))}, {move_event(written(temp), new_y)}, {delete_event(written(backup))}},
       {edit_y}, {edit_y}, {"AtomicSaveCreateMoveMoveDelete"}},
      {"two-step rename through a backup, the new file written after the backup was made",
       {{move_event(kY, backup)}, {create_event(temp)}, {move_event(temp, new_y)}, {delete_event(backup)}},
       {edit_y}, {edit_y}, {"AtomicSaveMoveCreateMoveDelete"}},
      {"the same with edits of the backup and of the new file",
       {{move_event(kY, backup)}, {edit_event(backup, written(backup))}, {create_event(temp)},
        {edit_event(temp, written(temp))}, {move_event(written(temp), new_y)}, {delete_event(written(backup))}},
       {edit_y}, {edit_y}, {"AtomicSaveMoveCreateMoveDelete"}},
      // Near misses.
      {"a file moved into the document's place that was not the one written: no rule",
       {{create_event(temp)}, {move_event(kY, backup)},
        {move_event(file(kStranger, "other.docx"), file(kStranger, "report.docx"))}, {delete_event(backup)}},
       {},
       {"CREATE ~report.tmp", "MOVE report.docx->report.docx.bak", "MOVE other.docx->report.docx",
        "DELETE report.docx.bak"},
       {}},
      {"folders take no part",
       {{create_event(folder(11, "~tmp"))}, {delete_event(folder(10, "Y"))},
        {move_event(folder(11, "~tmp"), folder(11, "Y"))}},
       {"CREATE ~tmp", "DELETE Y", "MOVE ~tmp->Y"}, {"CREATE ~tmp", "DELETE Y", "MOVE ~tmp->Y"}, {}},
      {"the rename comes after the temporary file's create has left",
       {{create_event(temp)}, {delete_event(kY), 3.0}, {move_event(temp, new_y)}},
       {"CREATE ~report.tmp"}, {"CREATE ~report.tmp", "DELETE report.docx", "MOVE ~report.tmp->report.docx"}, {}},
      {"a create without a delete before it waits its hold and leaves as a create",
       {{create_event(temp)}},
       {}, {"CREATE ~report.tmp"}, {}},
  };
}

class AtomicSaveTraceTest : public test_support::LocalBuilderTest {};

TEST_F(AtomicSaveTraceTest, EditorSaveSequencesGiveOneEditOrPassUntouched) {
  for (const Trace& trace : traces()) {
    SCOPED_TRACE(trace.name);
    // The items are entered again for each trace and the tracker is reset after them, so a trace
    // does not start from the statuses left by the one before.
    sides_.add_local(kRoot, std::nullopt, "");
    sides_.add_local(kDocs, kRoot, "Docs");
    for (const LocalNativeID& id : {kDocument, kNewFile, kStranger}) sides_.add_local(id, kDocs, "file");
    reset_tracker();
    // Queue, mapper and builder are new for each trace, so no held event and no moved id can reach
    // the next one.
    test_support::RecordingSyncEventQueue queue;
    LocalNativeIDItemIDMapper mapper;
    LocalSyncEventBuilder builder(test_support::kLocal, queue, mapper, EventFilterConfig{}, [] { return false; },
                                  clocks_);
    // The item id is the mapper's size plus one, so the root, Docs, the document and folder Y get
    // 1 to 4. The new file is left out: it must get its item from the document.
    for (const NativeStatePtr& state : std::vector<NativeStatePtr>{local_native_state(kRoot, std::nullopt, ""), local_native_state(kDocs, kRoot, "Docs"),
                              kY, folder(10, "Y")}) {
      mapper.register_item_id_and_native_id_pair(ItemID(LocalItemID{static_cast<std::int64_t>(mapper.size() + 1)}),
                                                 state->native_id());
    }
    mapper.update_item_id_generator(100);
    // Read before the events run, because a recognised save takes the document's old native id out
    // of the mapper.
    const ItemID document_item = *mapper.item_id_for_native_id(NativeID(kDocument));
    // The recorded rule names pile up over all traces, so only those added after this point belong
    // to the current one.
    const std::size_t metrics_before = atomic_save_types().size();

    std::set<TrackingNumber::Component> fed_components;
    for (const Step& step : trace.steps) {
      if (step.wait_before > 0) {
        advance(step.wait_before);
        // Moving the clock releases nothing by itself; the flush sends out what has waited long
        // enough. In the trace with a wait of 3.0 the temporary file's create leaves here, so the
        // later rename finds no create to join.
        builder.flush_buffers();
      }
      // Tracking starts before the builder sees the event, since the builder may merge or remove
      // it at once.
      tracker().start_tracking(step.event->tracking_number(), step.event->new_native_state()->native_id(),
                               test_support::kLocal);
      // Components are collected because a merged event carries those of several events in one
      // number.
      for (auto c : step.event->tracking_number().components()) fed_components.insert(c);
      builder.process_native_event(step.event);
    }
    auto texts = [&queue] {
      Texts out;
      for (const auto& event : queue.events()) out.push_back(test_support::describe(*event));
      return out;
    };
    EXPECT_EQ(texts(), trace.after_last_step);
    // Longer than the holds used here, so whatever no rule has claimed must come out with this
    // flush.
    advance(3.0);
    builder.flush_buffers();
    EXPECT_EQ(texts(), trace.after_holds);
    EXPECT_FALSE(builder.has_work());
    // Checked apart from has_work(): events taken up by a rule must not leave their payload behind
    // in the engine.
    EXPECT_EQ(builder.engine().payload_count(), 0U);

    const std::vector<std::string> types = atomic_save_types();
    EXPECT_EQ(Texts(types.begin() + static_cast<std::ptrdiff_t>(metrics_before), types.end()), trace.rules);

    // Traces that match no rule leave ids and items alone, so these checks apply to the recognised
    // saves only.
    if (trace.rules.size() == 1) {
      const auto recorded = queue.events();
      // The first event is the EDIT made from the save. In the trace that edits the document
      // afterwards a second EDIT follows.
      const auto& edit = recorded.front();
      EXPECT_EQ(edit->new_source_item_state()->item_id(), std::optional<ItemID>(document_item))
          << "the document keeps its item";
      // Inode 11 now stands for the item that inode 10 had. Without this the next change to the
      // saved file would look like one to an unknown item.
      EXPECT_EQ(mapper.item_id_for_native_id(NativeID(kNewFile)), std::optional<ItemID>(document_item));
      EXPECT_FALSE(mapper.item_id_for_native_id(NativeID(kDocument))) << "the replaced file's id is free";
      EXPECT_EQ(tracker().item_status(NativeID(kNewFile), test_support::kLocal)->item_sync_status,
                ItemSyncStatus::PENDING)
          << "the tracker follows the new native id";
      std::set<TrackingNumber::Component> carried;
      for (const auto& event : queue.events()) {
        for (auto c : event->tracking_number().components()) carried.insert(c);
      }
      // Compared over all events sent, as a later edit carries its own component. A missing one
      // would leave its item pending for ever, an extra one would have no origin.
      EXPECT_EQ(carried, fed_components) << "every removed event's tracking is carried on";
    }
    std::set<const SyncEvent*> finished;
    // Finishing the events is what releases their tracking, so a reference that remains afterwards
    // belongs to an event that was removed without handing its number on.
    test_support::finish_recorded_events(queue, finished, test_support::kLocal);
    EXPECT_TRUE(tracker().holds_no_tracking_reference()) << "no item stays pending";
  }
}

}  // namespace
}  // namespace quarn
