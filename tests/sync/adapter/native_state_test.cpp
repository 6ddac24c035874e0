/*
 * Covers the native states that describe one item on the local disk or in the cloud: how they
 * compare, copy, and convert to item states and back, and how builders make them. The first half
 * works on states made from field structs, where each test alters a fresh baseline. The second
 * half builds states from real files in a temporary directory through LocalOSFS, so identity and
 * content are judged on what the file system reports. The last test joins the builder with
 * FSShadow to hold a whole tree.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

#include <map>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conf/configuration.h"
#include "sync/adapter/item_state_to_native_state.h"
#include "sync/adapter/local_native_state.h"
#include "sync/adapter/local_native_state_builder.h"
#include "sync/adapter/morvik_native_state_builder.h"
#include "sync/adapter/quarn_native_state.h"
#include "sync/core/fs_shadow.h"
#include "sync/core/item_state.h"
#include "support/configuration_fixture.h"
#include "support/log_capture.h"
#include "desktop_utils/errors.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

class NativeStateTest : public test_support::ConfigurationTest {};

// A valid local file that tests change one field at a time. The creation time 1000 stands both in
// the native id and in content_created_at, and the tests on creation times depend on which of the
// two moves.
LocalNativeStateFields local_file_fields() {
  return {.native_id = LocalNativeID{7, NativeItemType::FILE, 1000},
          .item_type = ItemType::FILE,
          .parent_native_id = LocalNativeID{2, NativeItemType::FOLDER, std::nullopt},
          .name = "a.txt",
          .size = 5,
          .is_deleted = false,
          .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
          .checksum = std::nullopt,
          .content_created_at = 1000,
          .content_updated_at = 2000,
          .attributes = LocalNativeState::EMPTY_ATTRIBUTES};
}

// The cloud counterpart, valid and unlocked. It has an owner and a lock state in place of the
// local times and attributes.
QuarnNativeStateFields cloud_file_fields() {
  return {.native_id = QuarnNativeID("11", ItemType::FILE),
          .item_type = ItemType::FILE,
          .parent_native_id = QuarnNativeID("3", ItemType::FOLDER),
          .name = "a.txt",
          .size = 5,
          .is_deleted = false,
          .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
          .checksum = std::string("da39a3ee5e6b4b0d3255bfef95601890afd80709"),
          .owner_id = std::string("42"),
          .lock_state = std::nullopt};
}

TEST_F(NativeStateTest, EqualityContentAndLockTables) {
  // One pair of states with three separate answers. Equality looks at the whole state, while
  // content and lock each look at a part, so a pair can be unequal and still have the same content
  // or the same lock.
  struct Case {
    std::string what;
    NativeStatePtr a;
    NativeStatePtr b;
    bool equal;
    bool same_content;
    bool same_lock;
  };
  // Each call starts from fresh baseline fields, so a row differs from the baseline only in what
  // its change sets.
  auto cloud = [](auto change) {
    QuarnNativeStateFields fields = cloud_file_fields();
    change(fields);
    return QuarnNativeState::make(fields);
  };
  auto local = [](auto change) {
    LocalNativeStateFields fields = local_file_fields();
    change(fields);
    return LocalNativeState::make(fields);
  };
  // Changes nothing. The two states of an identical row are still separate objects, so equality is
  // shown to go by value and not by pointer.
  auto same = [](auto&) {};
  const std::vector<Case> cases = {
      {"identical cloud states", cloud(same), cloud(same), true, true, true},
      {"only the lock differs", cloud(same), cloud([](auto& f) { f.lock_state = LockState{"L", "42"}; }), false, true,
       false},
      {"only the name differs", cloud(same), cloud([](auto& f) { f.name = "b.txt"; }), false, true, true},
      {"the checksum differs", cloud(same), cloud([](auto& f) { f.checksum = std::string(40, 'b'); }), false, false,
       true},
      {"a checksum in capitals is another text", cloud(same),
       cloud([](auto& f) { f.checksum = std::string("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"); }), false, false, true},
      {"identical local states", local(same), local(same), true, true, true},
      {"the creation time in the local native id differs", local(same),
       local([](auto& f) { f.native_id->content_created_at = 1001; }), false, false, true},
      {"a sub-second modification differs", local(same), local([](auto& f) { f.content_updated_at = 2001; }), false,
       false, true},
      {"the attributes differ", local(same), local([](auto& f) { f.attributes = FSItemAttributes{FSItemAttribute::HIDDEN}; }),
       false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compared through the dereferenced pointers; comparing the pointers themselves would test
    // only whether they are the same object.
    EXPECT_EQ(*c.a == *c.b, c.equal);
    EXPECT_EQ(c.a->has_same_content(*c.b), c.same_content);
    EXPECT_EQ(c.a->has_same_lock_state(*c.b), c.same_lock);
  }
  // Name, type and size agree in the two baselines, but a cloud state and a local state are still
  // not equal.
  EXPECT_FALSE(*cloud(same) == *local(same));
}

// Covers no checksum, an empty one, a short text, and texts of 40 characters in lower, upper and
// mixed case, one of them outside the hexadecimal digits. Each must come back character for
// character, and an empty text must not turn into a missing one.
TEST_F(NativeStateTest, ChecksumsComeBackAsGiven) {
  for (const std::optional<std::string>& checksum :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("SEQ123"),
        std::optional<std::string>(std::string(40, 'f')), std::optional<std::string>(std::string(40, 'F')),
        std::optional<std::string>("aB" + std::string(38, '0')), std::optional<std::string>(std::string(40, 'g'))}) {
    QuarnNativeStateFields fields = cloud_file_fields();
    fields.checksum = checksum;
    EXPECT_EQ(QuarnNativeState::make(fields)->checksum(), checksum);
  }
}

TEST_F(NativeStateTest, LocalConstructionRules) {
  LocalNativeStateFields fields = local_file_fields();
  // A local state needs is_deleted and attributes to be present. Each is cleared on its own, with
  // the fields reset in between, so one failure cannot hide the other.
  fields.is_deleted.reset();
  EXPECT_THROW(LocalNativeState{fields}, ValueError);
  fields = local_file_fields();
  fields.attributes.reset();
  EXPECT_THROW(LocalNativeState{fields}, ValueError);

  // Has to exist before the folder state is built, because the messages are logged during
  // construction.
  test_support::LogCapture capture;
  fields = local_file_fields();
  fields.item_type = ItemType::FOLDER;
  fields.native_id = LocalNativeID{7, NativeItemType::FOLDER, std::nullopt};
  // The fields still carry the file's size 5 and modification time 2000. For a folder each of
  // these is logged, but the construction goes through.
  const LocalNativeState folder(fields);
  EXPECT_TRUE(capture.contains("Should not be passing a non-zero size for a Folder to LocalNativeState"));
  EXPECT_TRUE(capture.contains("Should not be passing a non-zero content_updated_at for a Folder to LocalNativeState"));
  // Content information is defined for files only, so asking a folder for it throws.
  EXPECT_THROW(folder.content_info(), ValueError);
}

TEST_F(NativeStateTest, ANewCreationTimeGivesAFileANewNativeId) {
  const auto file = LocalNativeState::make(local_file_fields());
  // copy_with_changes returns the general state type; the cast gives access to the local native
  // id.
  const auto changed = std::dynamic_pointer_cast<const LocalNativeState>(
      file->copy_with_changes(NativeStateChanges{.content_created_at = std::int64_t{3000}}));
  // The new creation time enters the id as well: 1000 becomes 3000 while 7 stays. The content
  // therefore no longer counts as the same.
  EXPECT_EQ(changed->local_native_id(), (LocalNativeID{7, NativeItemType::FILE, 3000}));
  EXPECT_FALSE(file->has_same_content(*changed));

  LocalNativeStateFields fields = local_file_fields();
  fields.item_type = ItemType::FOLDER;
  fields.native_id = LocalNativeID{7, NativeItemType::FOLDER, std::nullopt};
  // Zeroed because a folder state with a size or a modification time logs a complaint.
  fields.size = 0;
  fields.content_updated_at = 0;
  const auto folder = LocalNativeState::make(fields);
  const auto moved = std::dynamic_pointer_cast<const LocalNativeState>(
      folder->copy_with_changes(NativeStateChanges{.content_created_at = std::int64_t{3000}}));
  // A folder's id carries no creation time, so the same change leaves the id as it was.
  EXPECT_EQ(moved->local_native_id(), (LocalNativeID{7, NativeItemType::FOLDER, std::nullopt}));

  // The file state was built before this setting changed, yet the next copy follows it: the
  // setting is consulted when copying, and the id keeps 1000.
  Configuration::get_shared_instance().set("native_id.file_includes_creation_time_stamp", false);
  const auto without = std::dynamic_pointer_cast<const LocalNativeState>(
      file->copy_with_changes(NativeStateChanges{.content_created_at = std::int64_t{3000}}));
  EXPECT_EQ(without->local_native_id(), (LocalNativeID{7, NativeItemType::FILE, 1000}));
  // A local state has no owner, and a change to a field it lacks is refused instead of ignored.
  EXPECT_THROW(file->copy_with_changes(NativeStateChanges{.owner_id = std::string("x")}), AttributeError);
}

TEST_F(NativeStateTest, ItemStatesAndBack) {
  const auto cloud = QuarnNativeState::make(cloud_file_fields());
  const auto item = cloud->to_item_state(ItemID(QuarnNativeID("11", ItemType::FILE)), ItemID(QuarnNativeID("3", ItemType::FOLDER)));
  EXPECT_EQ(item->name(), std::string("a.txt"));
  // For a cloud item the item id wraps the native id, so a mismatch can be detected: 12 against
  // the state's own 11 here, parent 4 against 3 on the next line.
  EXPECT_THROW(cloud->to_item_state(ItemID(QuarnNativeID("12", ItemType::FILE)), std::nullopt), ValueError);
  EXPECT_THROW(cloud->to_item_state(std::nullopt, ItemID(QuarnNativeID("4", ItemType::FOLDER))), ValueError);
  // The item state names its parent by item id, so the parent's native id has to be supplied for
  // the way back. The result must equal the starting state.
  EXPECT_EQ(*to_native_state(*item, NativeID(QuarnNativeID("3", ItemType::FOLDER))), *cloud);

  const auto local = LocalNativeState::make(local_file_fields());
  // Local item ids are numbers of their own: item 5 stands for native id 7 and parent item 1 for
  // native id 2. They are accepted without having to match.
  const auto local_item = local->to_item_state(ItemID(LocalItemID{5}), ItemID(LocalItemID{1}));
  EXPECT_EQ(*to_native_state(*local_item, NativeID(LocalNativeID{2, NativeItemType::FOLDER, std::nullopt})), *local);
}

// True only if another user holds the lock. No lock, or a lock held by the asking user 42, gives
// false.
TEST_F(NativeStateTest, RespectLock) {
  EXPECT_FALSE(respect_lock(std::nullopt, std::string("42")));
  EXPECT_FALSE(respect_lock(LockState{"L", "42"}, std::string("42")));
  EXPECT_TRUE(respect_lock(LockState{"L", "7"}, std::string("42")));
}

TEST_F(NativeStateTest, DriveNodes) {
  const MorvikNativeStateBuilder builder(1);
  // A node with inode id 0 stands for no item and gives a null state, so callers must check the
  // result.
  EXPECT_EQ(builder.native_state_from_node_metadata(MorvikNode{.inode_id = 0}), nullptr);
  const auto root = builder.native_state_from_node_metadata(MorvikNode{.inode_id = 1, .name = "drive", .is_folder = true});
  // The root drops the name its node came with, here drive.
  EXPECT_EQ(root->name(), "");
  EXPECT_TRUE(root->is_root());
  const auto folder = builder.native_state_from_node_metadata(
      MorvikNode{.inode_id = 5, .parent_id = 1, .name = "d", .is_folder = true, .modified_at_timestamp = 9, .size = 4});
  // The node's size 4 and modification time 9 are set to zero, in keeping with the rule that a
  // folder state carries neither.
  EXPECT_EQ(folder->size(), 0);
  EXPECT_EQ(folder->content_updated_at(), 0);
  EXPECT_EQ(folder->local_parent_native_id(), (LocalNativeID{1, NativeItemType::FOLDER, std::nullopt}));
  // This builder converts nodes handed to it; asking it for a state without one throws.
  EXPECT_THROW(builder.native_state(), std::runtime_error);
}

// ---- Built from the disk

void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST_F(NativeStateTest, ChmodAndRenameKeepTheLocalNativeId) {
  test_support::TempDir dir;
  write_file(dir / "a.txt", "hello");
  LocalOSFS fs(dir.path().string());
  const LocalNativeStateBuilder builder(fs);
  const auto before = builder.native_state("a.txt", std::nullopt);
  // A chmod updates the inode's change time. An id that took that time for the creation time would
  // differ afterwards, and the file would look like a new one.
  ASSERT_EQ(::chmod((dir / "a.txt").c_str(), 0400), 0);
  std::filesystem::rename(dir / "a.txt", dir / "b.txt");
  const auto after = builder.native_state("b.txt", std::nullopt);
  EXPECT_EQ(after->local_native_id(), before->local_native_id());
  EXPECT_EQ(after->content_created_at(), before->content_created_at());
  EXPECT_TRUE(after->has_same_content(*before));
  EXPECT_EQ(after->name(), "b.txt");
}

TEST_F(NativeStateTest, TwoEditsWithinOneSecondAreToldApart) {
  test_support::TempDir dir;
  write_file(dir / "a.txt", "hello");
  // Later than the file's birth, which a modification time never reads as earlier than.
  const time_t later = ::time(nullptr) + 100;
  // The first element is the access time, left alone by UTIME_OMIT; the second sets the
  // modification time to 0.1 seconds past the chosen second.
  const timespec first[2] = {{0, UTIME_OMIT}, {later, 100'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.txt").c_str(), first, 0), 0);
  LocalOSFS fs(dir.path().string());
  const LocalNativeStateBuilder builder(fs);
  const auto before = builder.native_state("a.txt", std::nullopt);
  write_file(dir / "a.txt", "world");  // same size
  // The rewrite moved the modification time to the present, so it is set again, to 0.6 seconds
  // past the same second. In whole seconds the two edits would look alike.
  const timespec second[2] = {{0, UTIME_OMIT}, {later, 600'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.txt").c_str(), second, 0), 0);
  const auto after = builder.native_state("a.txt", std::nullopt);
  // With equal sizes, the half second between the modification times is what has to tell the two
  // contents apart.
  ASSERT_EQ(before->size(), after->size());
  EXPECT_FALSE(after->has_same_content(*before));
}

TEST_F(NativeStateTest, FolderChildrenCarryTheirParent) {
  test_support::TempDir dir;
  std::filesystem::create_directory(dir / "d");
  write_file(dir / "d" / "x", "1");
  write_file(dir / "d" / ".hidden", "2");
  LocalOSFS fs(dir.path().string());
  const LocalNativeStateBuilder builder(fs);
  const auto folder = builder.native_state("d", std::nullopt);
  EXPECT_TRUE(folder->is_folder());
  EXPECT_EQ(folder->size(), 0);
  const auto children = builder.children_native_states("d", folder);
  ASSERT_EQ(children.size(), 2U);
  for (const auto& [path, state] : children) {
    EXPECT_TRUE(state->is_child_of(*folder));
    // The returned path is the given folder path joined with the child's name, for example d/x.
    EXPECT_EQ(path, "d/" + state->name());
    const auto* local = dynamic_cast<const LocalNativeState*>(state.get());
    // The attribute follows from the leading dot: .hidden has it and x does not.
    EXPECT_EQ(local->attributes().contains(FSItemAttribute::HIDDEN), state->name() == ".hidden");
  }
  // Both children are files, so children[0] will do whichever comes first in the listing. Asking a
  // file for children gives an empty result, not an error.
  EXPECT_TRUE(builder.children_native_states("d/x", children[0].second).empty());
}

// The builders judge every item by the syncability rules: a link is never taken for what it
// points at, whatever that is.
TEST_F(NativeStateTest, BuiltStatesCarryTheSyncabilityRules) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "d" / "photos");
  std::filesystem::create_directories(dir / "outside");
  write_file(dir / "d" / "notes.txt", "1");
  write_file(dir / "d" / ".hidden", "2");
  write_file(dir / "d" / "budget.gsheet", "3");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "d" / "linked folder");
  // The link points back at its own ancestor d, so a walk that followed links would go round
  // without end.
  std::filesystem::create_directory_symlink(dir / "d", dir / "d" / "photos" / "loop");
  LocalOSFS fs(dir.path().string());
  const LocalNativeStateBuilder builder(fs);
  const auto folder = builder.native_state("d", std::nullopt);
  std::map<std::string, std::pair<std::string, std::string>> judged;
  for (const auto& [path, state] : builder.children_native_states("d", folder)) {
    // A missing reason is stored as an empty text, so it shows up as a failed comparison below.
    judged[state->name()] = {std::string(state->syncability()->value()), state->syncability()->reason().value_or("")};
  }
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(judged.at("notes.txt"), P("SYNCABLE", "SYNCABLE"));
  EXPECT_EQ(judged.at("photos"), P("SYNCABLE", "SYNCABLE"));
  EXPECT_EQ(judged.at(".hidden"), P("IGNORABLE", "HIDDEN_ITEM"));
  // The file is an ordinary one holding a single character, so the verdict comes from its name.
  EXPECT_EQ(judged.at("budget.gsheet"), P("UNSUPPORTED", "WEB_ONLY_DOCUMENT"));
  EXPECT_EQ(judged.at("linked folder"), P("IGNORABLE", "LINK_OR_ALIAS"));
  const auto loop = builder.native_state("d/photos/loop", std::nullopt);
  EXPECT_EQ(loop->syncability()->reason(), std::string("LINK_OR_ALIAS"));
  EXPECT_TRUE(builder.children_native_states("d/photos/loop", loop).empty()) << "a link is not walked into";
  // The rule can be replaced when the builder is made: with the one that accepts everything, the
  // same hidden file comes out as SYNCABLE.
  EXPECT_EQ(LocalNativeStateBuilder(fs, all_items_syncable_local_rule()).native_state("d/.hidden", std::nullopt)
                ->syncability()
                ->value(),
            "SYNCABLE");
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// What the local sync operations do before removing a folder: a throw-away shadow of its tree.
TEST_F(NativeStateTest, AShadowOfAFolderTreeFromTheDisk) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "gone" / "inner");
  write_file(dir / "gone" / "inner" / "deep.txt", "1");
  write_file(dir / "gone" / "top.txt", "2");
  LocalOSFS fs(dir.path().string());
  const LocalNativeStateBuilder builder(fs);
  FSShadow shadow;
  // The first callback lists the children of a folder, the second gives the state of a single
  // path. Both read the disk at the time of the call, so the tree must still be there while the
  // shadow fills.
  shadow.update_with_tree(
      std::string("gone"),
      [&](const std::string& path, const NativeStatePtr& state) { return builder.children_native_states(path, state); },
      [&](const std::string& path, const std::optional<NativeID>&) -> NativeStatePtr {
        return builder.native_state(path, std::nullopt);
      });
  // The folder gone itself, inner, deep.txt and top.txt.
  EXPECT_EQ(shadow.size(), 4U);
  // The id is read from the disk separately from the shadow, so finding the state by it shows that
  // both agree on the file's identity.
  const NativeID deep = NativeID(fs.extended_api().get_file_info_from_path("gone/inner/deep.txt").native_id);
  EXPECT_EQ(shadow.get_path_for_native_state(*shadow.get_native_state(deep)), "gone/inner/deep.txt");
  // The root of the walk is held and reports its children; nothing in the tree is deleted.
  EXPECT_EQ(shadow.children(shadow.root_native_state()->native_id()).size(), 2U);
}

}  // namespace
}  // namespace quarn
