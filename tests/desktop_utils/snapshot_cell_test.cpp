/*
 * Reads and replaces snapshots in a cell, on one thread and on several, and checks that a reader
 * keeps a whole, unchanged snapshot for as long as it holds its view. Counted tracks how many
 * snapshots are alive, which shows when replaced ones are freed: a later write does so once no
 * view holds them.
 */
#include "desktop_utils/snapshot_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quarn {
namespace {

// A snapshot that counts how many of its kind are alive and checks its own consistency.
struct Counted {
  // Each constructor adds one, moves included, and the destructor takes one off, so temporaries
  // drop out of the count when their statement ends.
  static inline std::atomic<int> alive{0};
  explicit Counted(int version = 0) : version(version), copies(8, version) { ++alive; }
  Counted(const Counted& other) : version(other.version), copies(other.copies) { ++alive; }
  Counted(Counted&& other) noexcept : version(other.version), copies(std::move(other.copies)) { ++alive; }
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --alive; }
  // True when all eight copies equal the version; a mixture of two snapshots, or one already moved
  // from, fails.
  bool consistent() const {
    for (int copy : copies)
      if (copy != version) return false;
    return copies.size() == 8;
  }
  int version;
  std::vector<int> copies;
};

TEST(SnapshotCellTest, AReaderKeepsItsSnapshotWhileItIsReplaced) {
  SnapshotCell<Counted> cell(Counted(1));
  {
    auto view = cell.read();
    cell.replace(Counted(2));
    EXPECT_EQ(view->version, 1) << "the view still sees what it read";
    EXPECT_EQ(Counted::alive.load(), 2) << "the replaced snapshot waits for its reader";
    EXPECT_EQ(cell.read()->version, 2);
  }
  cell.replace(Counted(3));
  EXPECT_EQ(Counted::alive.load(), 1) << "the next write frees what no reader holds";
  EXPECT_EQ(cell.read()->version, 3);
}

TEST(SnapshotCellTest, ReadsNestBeyondTheThreadsSlots) {
  SnapshotCell<Counted> cell(Counted(1));
  int seen = 0;
  // Takes itself as a parameter because a lambda cannot name itself. Each level keeps its view
  // open while the deeper ones run.
  auto nest = [&](auto& self, std::size_t depth) -> void {
    auto view = cell.read();
    seen += view->version;
    if (depth == 5) cell.replace(Counted(2));  // replaced while every outer view holds version 1
    if (depth + 1 < 2 * SnapshotCell<Counted>::kHeldReadsPerThread) self(self, depth + 1);
    EXPECT_TRUE(view->consistent());
  };
  nest(nest, 0);
  const int deep = static_cast<int>(2 * SnapshotCell<Counted>::kHeldReadsPerThread);
  // Depths 0 to 5 read version 1, as the replacement comes after the read at depth 5; deeper
  // levels read 2. If deep were 16, the sum would be 6 + 20 = 26.
  EXPECT_EQ(seen, 6 * 1 + (deep - 6) * 2);
  cell.replace(Counted(3));
  EXPECT_EQ(Counted::alive.load(), 1);
}

TEST(SnapshotCellTest, ReadersOnManyThreadsSeeWholeSnapshotsWhileWritersReplaceThem) {
  constexpr int kReaders = 4;
  constexpr int kWrites = 3000;
  {
    SnapshotCell<Counted> cell(Counted(0));
    std::atomic<bool> done{false};
    std::atomic<bool> torn{false};
    std::atomic<bool> backwards{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        // Kept per thread: the single writer only raises the version, so no reader may see it
        // fall.
        int last = 0;
        while (!done.load()) {
          auto view = cell.read();
          if (!view->consistent()) torn = true;
          if (view->version < last) backwards = true;
          last = view->version;
          auto inner = cell.read();  // a nested read sees the same or a newer snapshot
          if (inner->version < view->version) backwards = true;
        }
      });
    }
    std::thread writer([&] {
      for (int i = 1; i <= kWrites; ++i) cell.update([i](const Counted&) { return Counted(i); });
    });
    writer.join();
    // Set after the writer has finished, so readers overlap with all of its writes.
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_FALSE(torn);
    EXPECT_FALSE(backwards);
    EXPECT_EQ(cell.read()->version, kWrites);
    // One more write after the readers have ended frees snapshots that were still held during
    // earlier writes.
    cell.replace(Counted(-1));
    EXPECT_EQ(Counted::alive.load(), 1) << "every replaced snapshot was freed once its readers were done";
  }
  EXPECT_EQ(Counted::alive.load(), 0);
}

TEST(SnapshotCellTest, AReplacedSnapshotMayUpdateTheCellWhenItGoes) {
  // Declared ahead because the cell type names Node and Node in turn holds a pointer to the cell.
  struct Node;
  using Cell = SnapshotCell<std::shared_ptr<Node>>;
  struct Node {
    Cell* cell = nullptr;
    ~Node() {
      if (cell != nullptr) cell->replace(nullptr);  // a destructor that writes to the same cell
    }
  };
  Cell cell;
  auto node = std::make_shared<Node>();
  node->cell = &cell;
  // Moving leaves the cell as the only owner, so the next replace is what destroys the node.
  cell.replace(std::move(node));
  cell.replace(nullptr);  // frees the node, whose destructor writes again
  EXPECT_EQ(*cell.read(), nullptr);
}

}  // namespace
}  // namespace quarn
