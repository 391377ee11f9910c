// TBulkKeys: the keys of one index gathered for a bulk load (TBTree::BulkLoad,
// TIndexFile::BulkLoad), put in the index's order and handed to the load as its source.
//
// Keys are kept back to back, each with its record number: key length + 8 bytes per key once
// sorted. Sort orders them by the index's comparator over the whole key; equal keys keep the
// order they were added in, which is the order inserts in that sequence would leave them in.
// For a unique index, SameAsPrevious finds the keys a second record gives again; a load of
// every key (the tree takes equal keys) followed by the ordinary delete of those records
// leaves the index as inserts that refused them would.
//
// Thread-safety: none; one builder at a time, under the engine lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/index/btree.h"
#include "engine/index/index_page.h"

namespace tabula {

class TBulkKeys {
 public:
  // `comparator` is not owned and must outlive this; it must be the one the load is given.
  TBulkKeys(std::size_t key_length, const TKeyComparator& comparator);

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

  std::size_t key_length_;
  const TKeyComparator& cmp_;
  std::vector<std::uint8_t> bytes_;     // the keys in the order added
  std::vector<std::uint32_t> records_;  // the record number of each key added
  std::vector<std::uint32_t> order_;    // after Sort: the keys (as added) in index order
};

}  // namespace tabula
