// TBTree::BulkLoad against the same keys inserted one by one: walks, ordinals, searches and
// later changes agree; pages are filled to nine tenths without falling below the half that
// deletes keep; a failed load leaves the tree empty and its pages free. TBulkKeys sorts keys
// for a load as the comparator orders them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/index/btree.h"
#include "engine/index/bulk_keys.h"
#include "tests/index/memory_page_store.h"
#include "tests/test_util/engine_errors.h"

namespace tabula {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct TEntry {
  Bytes key;
  std::uint32_t value;
};

TPageFormat Format(std::uint16_t key_length, std::uint8_t compression, bool unique,
                   bool no_subtree_counts) {
  TPageFormat f;
  f.KeyLength = key_length;
  f.Compression = compression;
  f.Unique = unique;
  f.NoSubtreeCounts = no_subtree_counts;
  return f;
}

// The key of number `n`: n big-endian, then a few bytes that vary with n (so that compression
// has differing bytes to store), then zeros; a non-unique key ends in the value as its
// record-ID suffix. Keys of even numbers are loaded, odd numbers stay absent.
Bytes KeyOf(std::uint32_t n, std::uint32_t value, const TPageFormat& format) {
  Bytes key(format.KeyLength, 0);
  const std::size_t body = format.Unique ? key.size() : key.size() - 4;
  for (std::size_t i = 0; i < 4 && i < body; ++i) {
    key[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  }
  const std::uint32_t mix = n * 2654435761u;
  for (std::size_t i = 4; i < 7 && i < body; ++i) {
    key[i] = static_cast<std::uint8_t>(mix >> (8 * (i - 4)));
  }
  if (!format.Unique) {
    for (std::size_t i = 0; i < 4; ++i) {
      key[body + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
  }
  return key;
}

// `count` entries in index order. Non-unique keys come three to a number (equal but for their
// suffix); a descending comparator takes them in reverse.
std::vector<TEntry> SortedEntries(const TPageFormat& format, std::uint32_t count,
                                  const TKeyComparator& cmp) {
  std::vector<TEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t number = 2 * (format.Unique ? i : i / 3);
    const std::uint32_t value = i + 1;
    entries.push_back({KeyOf(number, value, format), value});
  }
  std::sort(entries.begin(), entries.end(), [&](const TEntry& a, const TEntry& b) {
    return cmp.CompareKeys(a.key.data(), b.key.data(), a.key.size()) < 0;
  });
  return entries;
}

TBTree::TBulkSource SourceOf(const std::vector<TEntry>& entries) {
  auto at = std::make_shared<std::size_t>(0);
  return [&entries, at](const std::uint8_t** key, std::uint32_t* value) {
    if (*at >= entries.size()) return false;
    *key = entries[*at].key.data();
    *value = entries[*at].value;
    ++*at;
    return true;
  };
}

// Both trees walk the same entries both ways, with the same ordinals where there are counts.
void ExpectSameWalks(TBTree& bulk, TBTree& plain, bool ordinals) {
  for (const bool forward : {true, false}) {
    TTreePosition a;
    TTreePosition b;
    ASSERT_TRUE(forward ? bulk.First(&a) : bulk.Last(&a));
    ASSERT_TRUE(forward ? plain.First(&b) : plain.Last(&b));
    std::uint64_t steps = 0;
    while (true) {
      ASSERT_EQ(a.Valid(), b.Valid()) << "step " << steps;
      if (!a.Valid()) break;
      ASSERT_EQ(a.Key, b.Key) << "step " << steps;
      ASSERT_EQ(a.Value, b.Value) << "step " << steps;
      if (ordinals) {
        ASSERT_EQ(a.Ordinal, b.Ordinal) << "step " << steps;
      }
      bool moved_a;
      bool moved_b;
      ASSERT_TRUE(forward ? bulk.Next(&a, &moved_a) : bulk.Prior(&a, &moved_a));
      ASSERT_TRUE(forward ? plain.Next(&b, &moved_b) : plain.Prior(&b, &moved_b));
      ASSERT_EQ(moved_a, moved_b) << "step " << steps;
      ++steps;
      if (!moved_a) break;
    }
  }
}

// Every key present and a key between each two (and beyond either end) is searched the same
// way in both trees; with counts, every ordinal leads to the same entry.
void ExpectSameSearches(TBTree& bulk, TBTree& plain, const TPageFormat& format,
                        std::uint32_t numbers, bool ordinals) {
  for (std::uint32_t n = 0; n <= 2 * numbers + 1; ++n) {
    const Bytes key = KeyOf(n, 0, format);
    // Non-unique keys are searched by their field part, as a lookup of the table does.
    const std::size_t length = format.Unique ? key.size() : key.size() - 4;
    TTreePosition a;
    TTreePosition b;
    bool found_a;
    bool found_b;
    ASSERT_TRUE(bulk.Seek(key.data(), length, &a, &found_a));
    ASSERT_TRUE(plain.Seek(key.data(), length, &b, &found_b));
    ASSERT_EQ(found_a, found_b) << "number " << n;
    ASSERT_EQ(a.Valid(), b.Valid()) << "number " << n;
    if (a.Valid()) {
      ASSERT_EQ(a.Key, b.Key) << "number " << n;
      if (ordinals) {
        ASSERT_EQ(a.Ordinal, b.Ordinal) << "number " << n;
      }
    }
    ASSERT_TRUE(bulk.SeekLast(key.data(), length, &a));
    ASSERT_TRUE(plain.SeekLast(key.data(), length, &b));
    ASSERT_EQ(a.Valid(), b.Valid()) << "number " << n;
    if (a.Valid()) {
      ASSERT_EQ(a.Key, b.Key) << "number " << n;
      if (ordinals) {
        ASSERT_EQ(a.Ordinal, b.Ordinal) << "number " << n;
      }
    }
    if (format.Unique) {
      ASSERT_EQ(bulk.Contains(key.data()), plain.Contains(key.data())) << "number " << n;
    }
  }
  if (!ordinals) return;
  std::uint64_t count_a = 0;
  std::uint64_t count_b = 0;
  ASSERT_TRUE(bulk.KeyCount(&count_a));
  ASSERT_TRUE(plain.KeyCount(&count_b));
  ASSERT_EQ(count_a, count_b);
  for (std::uint32_t ordinal = 0; ordinal <= count_a + 1; ++ordinal) {
    TTreePosition a;
    TTreePosition b;
    ASSERT_TRUE(bulk.SeekOrdinal(ordinal, &a));
    ASSERT_TRUE(plain.SeekOrdinal(ordinal, &b));
    ASSERT_EQ(a.Valid(), b.Valid()) << "ordinal " << ordinal;
    if (a.Valid()) {
      ASSERT_EQ(a.Key, b.Key) << "ordinal " << ordinal;
      ASSERT_EQ(a.Ordinal, ordinal);
    }
  }
}

struct TBulkCase {
  const char* name;
  TPageFormat format;
  bool descending;
};

// Each kind of page, built once by BulkLoad and once key by key (in random order) from the
// same entries, at sizes from empty through one page to several levels; then both take the
// same inserts and deletes. The two trees must agree in everything a reader sees, and both
// must pass the tree check after every step.
TEST(BTreeBulkLoadTest, MatchesATreeBuiltKeyByKey) {
  const TBulkCase cases[] = {
      {"20-byte keys, no compression", Format(20, icNone, true, false), false},
      {"200-byte keys, many levels", Format(200, icNone, true, false), false},
      {"200-byte keys, no subtree counts", Format(200, icNone, true, true), false},
      {"descending", Format(12, icNone, true, false), true},
      {"DUPBYTE", Format(16, icDupByte, true, false), false},
      {"TRAILBYTE non-unique", Format(40, icTrailByte, false, false), false},
      {"FULL non-unique descending", Format(120, icFull, false, false), true},
      {"FULL without subtree counts", Format(120, icFull, true, true), false},
  };
  for (const TBulkCase& c : cases) {
    const TBytewiseKeyComparator cmp(c.descending);
    const int leaf_max = c.format.MaxLeafEntries();
    const int leaf_target = leaf_max * kBulkFillPercent / 100;
    // Empty, one key, just below, at and above a page's worth, and a few levels deep.
    const std::uint32_t sizes[] = {0,
                                   1,
                                   static_cast<std::uint32_t>(leaf_target),
                                   static_cast<std::uint32_t>(leaf_target + 1),
                                   static_cast<std::uint32_t>(leaf_max + 1),
                                   static_cast<std::uint32_t>(leaf_target + leaf_max / 2),
                                   4000};
    for (const std::uint32_t size : sizes) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " keys");
      const bool ordinals = !c.format.NoSubtreeCounts;
      const std::vector<TEntry> entries = SortedEntries(c.format, size, cmp);
      TMemoryPageStore bulk_store(c.format);
      TMemoryPageStore plain_store(c.format);
      TBTree bulk(bulk_store, 1, cmp);
      TBTree plain(plain_store, 1, cmp);
      bulk.BulkLoad(SourceOf(entries));
      std::vector<TEntry> shuffled = entries;
      std::mt19937 rng(size);
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      for (const TEntry& e : shuffled) plain.Insert(e.key.data(), e.value);

      std::uint64_t count = 0;
      ASSERT_EQ(bulk.CheckTree(&count), "");
      ASSERT_EQ(count, size);
      ASSERT_TRUE(bulk_store.AllUnpinned());
      EXPECT_EQ(bulk_store.FreePageCount(), 0u);
      ASSERT_NO_FATAL_FAILURE(ExpectSameWalks(bulk, plain, ordinals));
      const std::uint32_t numbers = c.format.Unique ? size : size / 3 + 1;
      ASSERT_NO_FATAL_FAILURE(ExpectSameSearches(bulk, plain, c.format, numbers, ordinals));

      // The same changes to both: new keys (odd numbers) in random order, then deletes of
      // every other loaded entry and of one run from the middle, which empties whole pages.
      std::vector<TEntry> added;
      for (std::uint32_t i = 0; i < size / 2 + 3; ++i) {
        const std::uint32_t value = 1000000 + i;
        added.push_back({KeyOf(2 * (rng() % (numbers + 2)) + 1, value, c.format), value});
      }
      for (const TEntry& e : added) {
        bulk.Insert(e.key.data(), e.value);
        plain.Insert(e.key.data(), e.value);
      }
      ASSERT_EQ(bulk.CheckTree(), "");
      ASSERT_NO_FATAL_FAILURE(ExpectSameWalks(bulk, plain, ordinals));
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i % 2 == 0 || (i > entries.size() / 3 && i < entries.size() / 2)) {
          ASSERT_TRUE(bulk.Remove(entries[i].key.data(), entries[i].value)) << i;
          ASSERT_TRUE(plain.Remove(entries[i].key.data(), entries[i].value)) << i;
        }
      }
      ASSERT_EQ(bulk.CheckTree(), "");
      ASSERT_EQ(plain.CheckTree(), "");
      ASSERT_NO_FATAL_FAILURE(ExpectSameWalks(bulk, plain, ordinals));
      ASSERT_NO_FATAL_FAILURE(ExpectSameSearches(bulk, plain, c.format, numbers, ordinals));
      ASSERT_TRUE(bulk_store.AllUnpinned());
    }
  }
}

// Leaves in key order, each level's pages chained; every page but the last two of a level
// holds nine tenths of its maximum (a compressed leaf: of its entry area), and the last page
// takes from the one before it only when it would otherwise be below half.
TEST(BTreeBulkLoadTest, FillsPagesToNineTenthsAndBalancesTheLastTwo) {
  const TPageFormat format = Format(20, icNone, true, false);
  const TBytewiseKeyComparator cmp;
  const int max = format.MaxLeafEntries();  // 170
  const int target = max * kBulkFillPercent / 100;
  struct TRow {
    const char* name;
    std::uint32_t keys;
    std::vector<int> leaves;  // entries per leaf, left to right
  };
  const TRow rows[] = {
      {"one full page", static_cast<std::uint32_t>(max), {max}},
      {"two pages at the target", static_cast<std::uint32_t>(2 * target), {target, target}},
      // A remainder below half that fits beside the page before: one page, above the target.
      {"remainder joins the page before",
       static_cast<std::uint32_t>(2 * target + 3),
       {target, target + 3}},
      // A remainder below half that does not fit: the last two pages share evenly.
      {"last two share",
       static_cast<std::uint32_t>(2 * target + max / 2 - 1),
       {target, (target + max / 2 - 1) - (target + max / 2 - 1) / 2, (target + max / 2 - 1) / 2}},
      {"remainder at half stays", static_cast<std::uint32_t>(target + max / 2), {target, max / 2}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    TMemoryPageStore store(format);
    TBTree tree(store, 1, cmp);
    const std::vector<TEntry> entries = SortedEntries(format, row.keys, cmp);
    tree.BulkLoad(SourceOf(entries));
    ASSERT_EQ(tree.CheckTree(), "");
    TTreePosition first;
    ASSERT_TRUE(tree.First(&first));
    std::vector<int> leaves;
    for (std::uint32_t page = first.Page; page != 0; page = store.Page(page).NextPage()) {
      leaves.push_back(store.Page(page).Count());
    }
    EXPECT_EQ(leaves, row.leaves);
  }

  // Compressed leaves: each full leaf within nine tenths of the entry area and without room
  // for the entry that opens the next leaf.
  const TPageFormat full = Format(60, icFull, true, false);
  TMemoryPageStore store(full);
  TBTree tree(store, 1, cmp);
  const std::vector<TEntry> entries = SortedEntries(full, 5000, cmp);
  tree.BulkLoad(SourceOf(entries));
  ASSERT_EQ(tree.CheckTree(), "");
  TTreePosition first;
  ASSERT_TRUE(tree.First(&first));
  const std::size_t area = kPageEntryArea * kBulkFillPercent / 100;
  int leaves = 0;
  for (std::uint32_t page = first.Page; page != 0; page = store.Page(page).NextPage(), ++leaves) {
    const TPage& leaf = store.Page(page);
    ASSERT_LE(leaf.EncodedSize(), area) << "leaf " << leaves;
    if (leaf.NextPage() == 0) break;
    TPage joined = leaf;
    const TPage& next = store.Page(leaf.NextPage());
    joined.InsertEntry(joined.Count() + 1, next.Key(1), next.Value(1), 0);
    EXPECT_GT(joined.EncodedSize(), area) << "leaf " << leaves;
  }
  EXPECT_GT(leaves, 3);
}

// A key out of order, a source that fails, or a tree that is not empty: the load raises, and
// every page it took is back on the free chain with the tree as it was.
TEST(BTreeBulkLoadTest, FailedLoadLeavesTheTreeEmptyAndItsPagesFree) {
  const TPageFormat format = Format(200, icNone, true, false);
  const TBytewiseKeyComparator cmp;
  std::vector<TEntry> entries = SortedEntries(format, 2000, cmp);
  {
    SCOPED_TRACE("key out of order");
    std::vector<TEntry> misordered = entries;
    std::swap(misordered[1500], misordered[1501]);
    TMemoryPageStore store(format);
    TBTree tree(store, 1, cmp);
    EXPECT_EQ(ErrorOf([&] { tree.BulkLoad(SourceOf(misordered)); }), TABULA_INDEXCORRUPT);
    EXPECT_EQ(store.RootPage(1), 0u);
    EXPECT_GT(store.PagesInFile(), 10u);
    EXPECT_EQ(store.FreePageCount(), store.PagesInFile());
    EXPECT_TRUE(store.AllUnpinned());
    // The slot is usable: a second load takes the free pages first.
    tree.BulkLoad(SourceOf(entries));
    EXPECT_EQ(tree.CheckTree(), "");
    EXPECT_EQ(store.FreePageCount(), 0u);
  }
  {
    SCOPED_TRACE("source fails");
    TMemoryPageStore store(format);
    TBTree tree(store, 1, cmp);
    std::size_t at = 0;
    EXPECT_THROW(tree.BulkLoad([&](const std::uint8_t** key, std::uint32_t* value) {
      if (at == 1000) throw std::runtime_error("record unreadable");
      *key = entries[at].key.data();
      *value = entries[at].value;
      ++at;
      return true;
    }),
                 std::runtime_error);
    EXPECT_EQ(store.RootPage(1), 0u);
    EXPECT_EQ(store.FreePageCount(), store.PagesInFile());
    EXPECT_TRUE(store.AllUnpinned());
  }
  {
    SCOPED_TRACE("tree not empty");
    TMemoryPageStore store(format);
    TBTree tree(store, 1, cmp);
    tree.Insert(entries[0].key.data(), 1);
    const std::uint32_t root = store.RootPage(1);
    EXPECT_EQ(ErrorOf([&] { tree.BulkLoad(SourceOf(entries)); }), TABULA_INDEXCORRUPT);
    EXPECT_EQ(store.RootPage(1), root);
    EXPECT_EQ(store.PagesInFile(), 1u);
  }
}

// Orders by the first byte alone, so that many keys are equal; not plain byte order.
class TFirstByteComparator final : public TKeyComparator {
 public:
  int CompareKeys(const std::uint8_t* stored, const std::uint8_t* search,
                  std::size_t) const override {
    return stored[0] < search[0] ? -1 : (stored[0] > search[0] ? 1 : 0);
  }
};

// Sorted by the comparator (compared through it or as bytes), equal keys in the order they
// were added, duplicates marked and found while adding; loaded, the tree walks in that order
// and takes the keys equal.
TEST(BTreeBulkLoadTest, BulkKeysSortStablyByTheComparator) {
  const TBytewiseKeyComparator ascending;
  const TBytewiseKeyComparator descending(true);
  const TFirstByteComparator first_byte;
  const struct {
    const char* name;
    const TKeyComparator* cmp;
  } rows[] = {{"ascending", &ascending}, {"descending", &descending}, {"first byte", &first_byte}};
  constexpr std::size_t kLength = 3;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937 rng(7);
    TBulkKeys keys(kLength, *row.cmp, true);
    std::vector<TEntry> expected;
    for (std::uint32_t i = 1; i <= 3000; ++i) {
      Bytes key = {static_cast<std::uint8_t>(rng() % 40), static_cast<std::uint8_t>(rng()),
                   static_cast<std::uint8_t>(rng() % 3)};
      // Holds answers by the comparator: equal to a key added, not only the same bytes.
      bool equal_added = false;
      for (const TEntry& e : expected) {
        equal_added = equal_added || row.cmp->CompareKeys(e.key.data(), key.data(), kLength) == 0;
      }
      ASSERT_EQ(keys.Holds(key.data()), equal_added) << i;
      keys.Add(key.data(), i);
      ASSERT_TRUE(keys.Holds(key.data()));
      expected.push_back({key, i});
    }
    keys.Sort();
    std::stable_sort(expected.begin(), expected.end(), [&](const TEntry& a, const TEntry& b) {
      return row.cmp->CompareKeys(a.key.data(), b.key.data(), kLength) < 0;
    });
    ASSERT_EQ(keys.Size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(Bytes(keys.Key(i), keys.Key(i) + kLength), expected[i].key) << i;
      ASSERT_EQ(keys.RecordNumber(i), expected[i].value) << i;
      ASSERT_EQ(keys.SameAsPrevious(i),
                i > 0 && row.cmp->CompareKeys(expected[i].key.data(), expected[i - 1].key.data(),
                                              kLength) == 0)
          << i;
    }
    TMemoryPageStore store(Format(kLength, icNone, true, false));
    TBTree tree(store, 1, *row.cmp);
    tree.BulkLoad(keys.Source());
    ASSERT_EQ(tree.CheckTree(), "");
    TTreePosition at;
    ASSERT_TRUE(tree.First(&at));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_TRUE(at.Valid()) << i;
      ASSERT_EQ(at.Value, expected[i].value) << i;
      bool moved;
      ASSERT_TRUE(tree.Next(&at, &moved));
    }
    // A key equal to loaded ones is removed by its record number.
    ASSERT_TRUE(tree.Remove(expected[1500].key.data(), expected[1500].value));
    ASSERT_EQ(tree.CheckTree(), "");
  }
}

}  // namespace
}  // namespace tabula
