// TRecordsBitmap: one bit per physical record number, numbered from 1.
//
// Cursors in record-number order keep the active records in one (and, once filters exist, the
// records each filter lets through in others); the working bitmap of a cursor is their
// intersection. The bits are kept in 64-bit words, and the bits of the last word past Size() are
// always clear, so whole-word counts and scans need no masking. Searches and counter-carrying
// scans skip whole words of zeros 64 records at a time, and the counter-carrying scans also pass
// whole words of ones (any word whose set bits they all pass) 64 records at a time, so a scan
// costs one step per word, not per record.
//
// TRecordsBitmapStack: the process-wide pool for bitmaps that are needed only for a while (a
// range, a filter's result): taken and given back, so that their word buffers are reused instead
// of allocated again.
//
// Thread-safety: a TRecordsBitmap has none; it belongs to one cursor. TRecordsBitmapStack is safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tabula {

class TRecordsBitmap {
 public:
  // Bits 1..count, all set to `value`.
  void Reset(std::int32_t count, bool value);
  std::int32_t Size() const { return size_; }

  // Out-of-range numbers read as clear and are ignored when set.
  bool Get(std::int32_t n) const;
  void Set(std::int32_t n, bool value);
  // Grows the bitmap so that it holds n (new bits clear).
  void Grow(std::int32_t n);
  // Makes the size n (a negative n as 0): bits below n keep their value, new bits are clear, and
  // bits at or past n are dropped (growing again later brings them back clear).
  void SetSize(std::int32_t n);
  // Sets bits 1..Size() to `value`; the size stays.
  void SetAll(bool value);

  std::int32_t CountSet() const;
  // Set bits among 1..n-1.
  std::int32_t CountSetBefore(std::int32_t n) const;
  // The first set bit at or after `from` (0 when there is none).
  std::int32_t NextSet(std::int32_t from) const;
  // The last set bit at or before `from` (0 when there is none).
  std::int32_t PriorSet(std::int32_t from) const;
  // The k-th set bit, 1-based (0 when fewer are set).
  std::int32_t NthSet(std::int32_t k) const;

  // Counter-carrying scans: move over up to `wanted` set bits from *position and say how many
  // were passed, so that a caller stepping by a count (a record number in the visible order, a
  // block read) keeps its place without counting record by record.
  //
  // NextFrom looks at the bits after *position (0, or anything below it, means before the
  // first). It passes set bits in ascending order until `wanted` have been passed or the end is
  // reached, leaves *position on the last set bit passed, adds the number passed to *counter,
  // and returns it. Fewer than `wanted` are returned only at the end; *position then stays on
  // the last set bit found. When none is passed (wanted <= 0, or no set bit after *position),
  // *position and *counter are unchanged and the result is 0.
  //
  // PriorFrom is the same backwards: it looks at the bits before *position (Size()+1, or
  // anything above it, means after the last) and passes set bits in descending order.
  //
  // REQUIRES: position and counter are not null.
  std::int32_t NextFrom(std::int32_t* position, std::int32_t wanted, std::int32_t* counter) const;
  std::int32_t PriorFrom(std::int32_t* position, std::int32_t wanted, std::int32_t* counter) const;

  // Keeps only the bits also set in `other` (bits beyond other's size are cleared).
  void Intersect(const TRecordsBitmap& other);
  // Also sets the bits set in `other`; other's bits beyond this bitmap's size are ignored, so the
  // size stays.
  void Union(const TRecordsBitmap& other);
  // Inverts bits 1..Size(); the size stays.
  void Complement();

 private:
  // Clears the bits of the last word past size_, after a word-wise change that may set them.
  void ClearPastEnd();

  std::vector<std::uint64_t> words_;  // bit n lives in word (n-1)/64, bit (n-1)%64
  std::int32_t size_ = 0;
};

class TRecordsBitmapStack;

// The deleter of a bitmap taken from a TRecordsBitmapStack: gives it back to that stack.
struct TRecordsBitmapReturner {
  TRecordsBitmapStack* stack = nullptr;  // not owned; the process-wide stack. Null: just deletes.
  void operator()(TRecordsBitmap* bitmap) const;
};

using TPooledRecordsBitmap = std::unique_ptr<TRecordsBitmap, TRecordsBitmapReturner>;

// The process-wide pool of bitmaps. Take() hands out a bitmap of size 0, recycled when the pool
// has one and new otherwise; destroying the pointer gives it back. The pool keeps at most
// kMaxPooled bitmaps with their word buffers (so a recycled bitmap grows back to its earlier
// size without allocating); a bitmap given back to a full pool is destroyed.
//
// The stack lives until the process ends and is never destroyed, so a bitmap given back while
// static objects are being destroyed still finds it.
class TRecordsBitmapStack {
 public:
  static constexpr std::size_t kMaxPooled = 64;

  static TRecordsBitmapStack& Instance();

  TRecordsBitmapStack(const TRecordsBitmapStack&) = delete;
  TRecordsBitmapStack& operator=(const TRecordsBitmapStack&) = delete;

  TPooledRecordsBitmap Take();
  // Bitmaps waiting in the pool now.
  std::size_t PooledCount() const;

 private:
  friend struct TRecordsBitmapReturner;

  // Reserves room for kMaxPooled, so that giving a bitmap back never allocates.
  TRecordsBitmapStack();
  // Takes ownership of `bitmap`: pools it, or deletes it when the pool is full.
  void Return(TRecordsBitmap* bitmap);

  mutable std::mutex lock_;
  std::vector<std::unique_ptr<TRecordsBitmap>> pooled_;  // guarded by lock_
};

}  // namespace tabula
