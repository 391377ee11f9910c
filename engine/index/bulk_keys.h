// TBulkKeys: the keys of one index gathered for a bulk load (TBTree::BulkLoad,
// TIndexFile::BulkLoad), put in the index's order and handed to the load as its source.
//
// Keys are kept back to back, each with its record number: key length + 8 bytes per key once
// sorted. Sort orders them by the index's comparator over the whole key; equal keys keep the
// order they were added in, which is the order inserts in that sequence would leave them in.
// For a unique index, a builder made to find equal keys answers Holds (is a key equal to one
// added?) while keys are still coming, for a check record by record; or SameAsPrevious finds,
// after Sort, the keys a later record gives again.
//
// Thread-safety: none; one builder at a time, under the engine lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "engine/index/btree.h"
#include "engine/index/index_page.h"

namespace tabula {

class TBulkKeys {
 public:
  // `comparator` is not owned and must outlive this; it must be the one the load is given.
  // With `find_equal`, every key added is also kept in a search tree for Holds.
  TBulkKeys(std::size_t key_length, const TKeyComparator& comparator, bool find_equal = false);
  TBulkKeys(const TBulkKeys&) = delete;
  TBulkKeys& operator=(const TBulkKeys&) = delete;

  void Reserve(std::size_t keys);
  // REQUIRES: `key` holds the key length.
  void Add(const std::uint8_t* key, std::uint32_t record_number);
  std::size_t Size() const { return records_.size(); }
  // The i-th key added (0-based), before or after Sort.
  const std::uint8_t* AddedKey(std::size_t i) const { return KeyAt(static_cast<std::uint32_t>(i)); }
  std::size_t KeyLength() const { return key_length_; }
  const TKeyComparator& Comparator() const { return cmp_; }

  // The comparator's order of two keys of this length (-1, 0, 1).
  int Compare(const std::uint8_t* a, const std::uint8_t* b) const {
    return cmp_.CompareKeys(a, b, key_length_);
  }
  // Whether a key equal to `key` (under the comparator) was added.
  // REQUIRES: made with `find_equal`.
  bool Holds(const std::uint8_t* key) const { return added_.find(key) != added_.end(); }
  // Puts the keys in index order (stable). Adding after Sort needs another Sort.
  void Sort();

  // ---- After Sort: the i-th key in index order (0-based).
  const std::uint8_t* Key(std::size_t i) const { return KeyAt(order_[i]); }
  std::uint32_t RecordNumber(std::size_t i) const { return records_[order_[i]]; }
  // Whether the i-th key equals the one before it under the comparator.
  bool SameAsPrevious(std::size_t i) const;
  // The load's source over every key in order. This object must outlive the load.
  TBTree::TBulkSource Source() const;

 private:
  const std::uint8_t* KeyAt(std::uint32_t added) const {
    return bytes_.data() + static_cast<std::size_t>(added) * key_length_;
  }

  // Orders keys added (by their number) and a key looked for, by the comparator.
  struct TAddedBefore {
    using is_transparent = void;
    const TBulkKeys* keys;
    const std::uint8_t* Of(std::uint32_t added) const { return keys->KeyAt(added); }
    const std::uint8_t* Of(const std::uint8_t* key) const { return key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return keys->Compare(Of(a), Of(b)) < 0;
    }
  };

  std::size_t key_length_;
  const TKeyComparator& cmp_;
  bool find_equal_;
  std::set<std::uint32_t, TAddedBefore> added_;  // with find_equal_: every key added
  std::vector<std::uint8_t> bytes_;              // the keys in the order added
  std::vector<std::uint32_t> records_;           // the record number of each key added
  std::vector<std::uint32_t> order_;             // after Sort: the keys (as added) in index order
};

}  // namespace tabula
