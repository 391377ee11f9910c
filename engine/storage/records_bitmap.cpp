/*
 * Keeps one bit per record number 1..size_ in 64-bit words, with record n at bit n-1. Bits past
 * size_ are always kept clear, so counting and scanning can work on whole words. Get and Set
 * handle single records, and CountSet, NextSet, PriorSet and NthSet answer queries over the words.
 * NextFrom and PriorFrom move a position across a given number of set records. Intersect, Union
 * and Complement combine bitmaps in place. TRecordsBitmapStack is a mutex-guarded, process-wide
 * pool: Take hands out an emptied bitmap whose deleter gives it back, and the pool deletes any
 * bitmap beyond kMaxPooled.
 */
#include "engine/storage/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace tabula {

namespace {
constexpr std::int32_t kWordBits = 64;

// Rounds up to whole words: 64 bits need 1 word, 65 need 2.
std::size_t WordsFor(std::int32_t bits) {
  return static_cast<std::size_t>((bits + kWordBits - 1) / kWordBits);
}
}  // namespace

// A negative count gives an empty bitmap. For example, count 70 with value true gives 2 words, and
// the last one is (1 << 6) - 1, which keeps only bits 64..69.
void TRecordsBitmap::Reset(std::int32_t count, bool value) {
  size_ = std::max<std::int32_t>(count, 0);
  words_.assign(static_cast<std::size_t>((size_ + kWordBits - 1) / kWordBits),
                value ? ~std::uint64_t{0} : 0);
  // Bits past the end stay clear so that whole-word counts and scans need no masking.
  if (value && size_ % kWordBits != 0) {
    words_.back() = (std::uint64_t{1} << (size_ % kWordBits)) - 1;
  }
}

// Numbers outside 1..size_ read as clear, so words_ is never indexed past its end.
bool TRecordsBitmap::Get(std::int32_t n) const {
  if (n < 1 || n > size_) return false;
  const std::int32_t i = n - 1;
  return (words_[static_cast<std::size_t>(i / kWordBits)] >> (i % kWordBits)) & 1;
}

// Numbers outside 1..size_ are ignored, so the bitmap never grows here.
void TRecordsBitmap::Set(std::int32_t n, bool value) {
  if (n < 1 || n > size_) return;
  const std::int32_t i = n - 1;
  std::uint64_t& word = words_[static_cast<std::size_t>(i / kWordBits)];
  const std::uint64_t mask = std::uint64_t{1} << (i % kWordBits);
  word = value ? (word | mask) : (word & ~mask);
}

// Only enlarges. The new records read as clear because the bits past the old end were already
// clear, and the existing bits are kept.
void TRecordsBitmap::Grow(std::int32_t n) {
  if (n <= size_) return;
  size_ = n;
  words_.resize(static_cast<std::size_t>((size_ + kWordBits - 1) / kWordBits), 0);
}

// Shrinking can leave set bits beyond n inside the last word, and ClearPastEnd removes them. For
// example, going from 100 to 70 keeps 2 words and clears bits 70..127.
void TRecordsBitmap::SetSize(std::int32_t n) {
  size_ = std::max<std::int32_t>(n, 0);
  words_.resize(WordsFor(size_), 0);
  ClearPastEnd();
}

void TRecordsBitmap::SetAll(bool value) { Reset(size_, value); }

void TRecordsBitmap::ClearPastEnd() {
  if (size_ % kWordBits != 0) words_.back() &= (std::uint64_t{1} << (size_ % kWordBits)) - 1;
}

// Counting bits is the bulk of a bitmap's work: on x86-64 the popcnt instruction is used where
// the processor has it (chosen when the program loads).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TABULA_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define TABULA_POPCOUNT_CLONES
#endif

// The whole-word count is exact only because bits past size_ stay clear.
TABULA_POPCOUNT_CLONES std::int32_t TRecordsBitmap::CountSet() const {
  std::int32_t count = 0;
  for (std::uint64_t word : words_) count += std::popcount(word);
  return count;
}

// Counts the set records below n, which are bits 0..n-2, capped at size_. For n = 70 that is 69
// bits: one whole word plus the low 5 bits of the next, masked with 0x1F.
TABULA_POPCOUNT_CLONES std::int32_t TRecordsBitmap::CountSetBefore(std::int32_t n) const {
  // n <= 1 first, so that the lowest n does not overflow n - 1.
  const std::int32_t bits = n <= 1 ? 0 : std::min<std::int32_t>(n - 1, size_);
  std::int32_t count = 0;
  const std::size_t whole = static_cast<std::size_t>(bits / kWordBits);
  for (std::size_t w = 0; w < whole; ++w) count += std::popcount(words_[w]);
  if (bits % kWordBits != 0) {
    const std::uint64_t mask = (std::uint64_t{1} << (bits % kWordBits)) - 1;
    count += std::popcount(words_[whole] & mask);
  }
  return count;
}

// Returns the lowest set record at or after from, or 0 when there is none. The first word is
// masked so that bits below from are not seen.
std::int32_t TRecordsBitmap::NextSet(std::int32_t from) const {
  if (from < 1) from = 1;
  if (from > size_) return 0;
  std::int32_t i = from - 1;
  std::size_t w = static_cast<std::size_t>(i / kWordBits);
  std::uint64_t word = words_[w] & (~std::uint64_t{0} << (i % kWordBits));
  while (word == 0) {
    if (++w >= words_.size()) return 0;
    word = words_[w];
  }
  return static_cast<std::int32_t>(w) * kWordBits + std::countr_zero(word) + 1;
}

// Returns the highest set record at or before from, or 0. For from = 70, i = 69 and shift = 58, so
// the mask keeps bits 64..69 of word 1.
std::int32_t TRecordsBitmap::PriorSet(std::int32_t from) const {
  if (from > size_) from = size_;
  if (from < 1) return 0;
  std::int32_t i = from - 1;
  std::size_t w = static_cast<std::size_t>(i / kWordBits);
  const int shift = kWordBits - 1 - i % kWordBits;
  std::uint64_t word = words_[w] & (~std::uint64_t{0} >> shift);
  while (word == 0) {
    if (w == 0) return 0;
    word = words_[--w];
  }
  return static_cast<std::int32_t>(w) * kWordBits + (kWordBits - 1 - std::countl_zero(word)) + 1;
}

// Returns the k-th set record in ascending order, or 0 when fewer than k are set. Whole words are
// skipped by their popcount, then k - 1 low set bits are cleared inside the word that holds it.
std::int32_t TRecordsBitmap::NthSet(std::int32_t k) const {
  if (k < 1) return 0;
  for (std::size_t w = 0; w < words_.size(); ++w) {
    std::uint64_t word = words_[w];
    const int count = std::popcount(word);
    if (k > count) {
      k -= count;
      continue;
    }
    for (int skip = 1; skip < k; ++skip) word &= word - 1;
    return static_cast<std::int32_t>(w) * kWordBits + std::countr_zero(word) + 1;
  }
  return 0;
}

// Passes at most `wanted` set records after record *position (0 starts at record 1). It moves
// *position to the last one passed, adds the number passed to *counter and returns it, which is
// fewer than wanted near the end. For example, with records 3, 5 and 9 set, position 3 and wanted
// 2, it passes 5 and 9 and leaves *position at 9.
std::int32_t TRecordsBitmap::NextFrom(std::int32_t* position, std::int32_t wanted,
                                      std::int32_t* counter) const {
  const std::int32_t start = std::max<std::int32_t>(*position, 0);  // index of the bit after it
  if (wanted <= 0 || start >= size_) return 0;
  std::int32_t passed = 0;
  std::int32_t last = 0;
  std::size_t w = static_cast<std::size_t>(start / kWordBits);
  std::uint64_t word = words_[w] & (~std::uint64_t{0} << (start % kWordBits));
  for (;;) {
    if (word != 0) {
      const std::int32_t count = std::popcount(word);
      const std::int32_t remaining = wanted - passed;
      const std::int32_t base = static_cast<std::int32_t>(w) * kWordBits + 1;
      if (count <= remaining) {
        // Every set bit of the word is passed: the word is passed in one step.
        passed += count;
        // The word's highest set bit is the last record passed going forward.
        last = base + (kWordBits - 1 - std::countl_zero(word));
        if (passed == wanted) break;
      } else {
        // The scan ends inside this word, on its remaining-th set bit.
        for (std::int32_t skip = 1; skip < remaining; ++skip) word &= word - 1;
        passed = wanted;
        last = base + std::countr_zero(word);
        break;
      }
    }
    if (++w >= words_.size()) break;
    word = words_[w];
  }
  if (passed > 0) *position = last;
  *counter += passed;
  return passed;
}

// Mirrors NextFrom, going downwards over the records before *position. A position of 1 or less, or
// an empty bitmap, returns 0 without touching *counter.
std::int32_t TRecordsBitmap::PriorFrom(std::int32_t* position, std::int32_t wanted,
                                       std::int32_t* counter) const {
  if (wanted <= 0 || *position <= 1 || size_ == 0) return 0;
  // The last bit looked at is the one before *position.
  const std::int32_t from = std::min<std::int32_t>(*position - 1, size_);
  std::int32_t passed = 0;
  std::int32_t last = 0;
  const std::int32_t i = from - 1;
  std::size_t w = static_cast<std::size_t>(i / kWordBits);
  // Keeps bits 0..i, which are the records up to and including from.
  std::uint64_t word = words_[w] & (~std::uint64_t{0} >> (kWordBits - 1 - i % kWordBits));
  for (;;) {
    if (word != 0) {
      const std::int32_t count = std::popcount(word);
      const std::int32_t remaining = wanted - passed;
      const std::int32_t base = static_cast<std::int32_t>(w) * kWordBits + 1;
      if (count <= remaining) {
        passed += count;
        // Going down, the word's lowest set bit is the last record passed.
        last = base + std::countr_zero(word);
        if (passed == wanted) break;
      } else {
        // The scan ends inside this word, on its remaining-th set bit from the top.
        for (std::int32_t skip = 1; skip < remaining; ++skip) word ^= std::bit_floor(word);
        passed = wanted;
        last = base + (kWordBits - 1 - std::countl_zero(word));
        break;
      }
    }
    if (w == 0) break;
    word = words_[--w];
  }
  if (passed > 0) *position = last;
  *counter += passed;
  return passed;
}

// Words missing from `other` count as zero. AND cannot set a bit, so the bits past size_ stay
// clear.
void TRecordsBitmap::Intersect(const TRecordsBitmap& other) {
  for (std::size_t w = 0; w < words_.size(); ++w) {
    words_[w] &= w < other.words_.size() ? other.words_[w] : 0;
  }
}

// Only the words both bitmaps share are merged. ClearPastEnd drops bits of `other` that lie beyond
// this size_ inside the last shared word.
void TRecordsBitmap::Union(const TRecordsBitmap& other) {
  const std::size_t common = std::min(words_.size(), other.words_.size());
  for (std::size_t w = 0; w < common; ++w) words_[w] |= other.words_[w];
  ClearPastEnd();
}

// Flipping also sets the bits past size_, so they are cleared again.
void TRecordsBitmap::Complement() {
  for (std::uint64_t& word : words_) word = ~word;
  ClearPastEnd();
}

// Without a stack the bitmap is simply deleted; with one it goes back to the pool.
void TRecordsBitmapReturner::operator()(TRecordsBitmap* bitmap) const {
  if (stack == nullptr) {
    delete bitmap;
    return;
  }
  stack->Return(bitmap);
}

TRecordsBitmapStack& TRecordsBitmapStack::Instance() {
  // Never destroyed: see the class comment.
  static TRecordsBitmapStack* const stack = new TRecordsBitmapStack();
  return *stack;
}

TRecordsBitmapStack::TRecordsBitmapStack() { pooled_.reserve(kMaxPooled); }

// Pops a pooled bitmap under the lock, and allocates outside the lock when the pool is empty. The
// deleter carries this stack so that the bitmap comes back to it.
TPooledRecordsBitmap TRecordsBitmapStack::Take() {
  std::unique_ptr<TRecordsBitmap> bitmap;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!pooled_.empty()) {
      bitmap = std::move(pooled_.back());
      pooled_.pop_back();
    }
  }
  if (bitmap == nullptr) bitmap = std::make_unique<TRecordsBitmap>();
  // Size 0, keeping the word buffer's capacity.
  bitmap->SetSize(0);
  return TPooledRecordsBitmap(bitmap.release(), TRecordsBitmapReturner{this});
}

std::size_t TRecordsBitmapStack::PooledCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pooled_.size();
}

// Ownership is taken at once, so on every path that does not pool the bitmap, `owned` deletes it.
void TRecordsBitmapStack::Return(TRecordsBitmap* bitmap) {
  std::unique_ptr<TRecordsBitmap> owned(bitmap);
  if (owned == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (pooled_.size() < kMaxPooled) {
      pooled_.push_back(std::move(owned));
      return;
    }
  }
  // The pool is full: `owned` deletes the bitmap here, outside the lock.
}

}  // namespace tabula
