/*
 * Gathers fixed-length keys with their record numbers for a bulk load. Add appends key bytes and
 * record numbers to parallel arrays, and with find_equal also enters the key's position into a
 * comparator-ordered set. Sort builds a permutation of positions in index order without moving any
 * bytes. Source walks that permutation.
 */
#include "engine/index/bulk_keys.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tabula {

TBulkKeys::TBulkKeys(std::size_t key_length, const TKeyComparator& comparator, bool find_equal)
    : key_length_(key_length),
      cmp_(comparator),
      find_equal_(find_equal),
      added_(TAddedBefore{this}) {}

void TBulkKeys::Reserve(std::size_t keys) {
  bytes_.reserve(keys * key_length_);
  records_.reserve(keys);
}

void TBulkKeys::Add(const std::uint8_t* key, std::uint32_t record_number) {
  bytes_.insert(bytes_.end(), key, key + key_length_);
  records_.push_back(record_number);
  // The set stores the key's position, not a pointer, so it stays valid when bytes_ reallocates.
  // Its comparator reads the bytes through KeyAt, so the insert must follow the append.
  if (find_equal_) added_.insert(static_cast<std::uint32_t>(records_.size() - 1));
}

void TBulkKeys::Sort() {
  order_.resize(records_.size());
  for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  const std::size_t n = key_length_;
  // Plain byte order is compared here, without a call through the comparator per pair.
  switch (cmp_.ByteOrder()) {
    case 1:
      std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::memcmp(KeyAt(a), KeyAt(b), n) < 0;
      });
      break;
    case -1:
      std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::memcmp(KeyAt(a), KeyAt(b), n) > 0;
      });
      break;
    default:
      std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return cmp_.CompareKeys(KeyAt(a), KeyAt(b), n) < 0;
      });
  }
}

bool TBulkKeys::SameAsPrevious(std::size_t i) const {
  return i > 0 && cmp_.CompareKeys(Key(i), Key(i - 1), key_length_) == 0;
}

TBTree::TBulkSource TBulkKeys::Source() const {
  auto at = std::make_shared<std::size_t>(0);
  return [this, at](const std::uint8_t** key, std::uint32_t* record_number) {
    // The counter is shared, so every copy of the returned function advances through one walk.
    // Each call to Source starts a new walk at 0, and the function returns false once every key
    // has been given.
    if (*at >= order_.size()) return false;
    *key = Key(*at);
    *record_number = RecordNumber(*at);
    ++*at;
    return true;
  };
}

}  // namespace tabula
