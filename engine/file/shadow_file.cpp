/*
 * Holds units spilled from a cache in a scratch file opened through the platform layer, with unit
 * n at byte offset n * unit size and a bitmap of the units written so far. Write opens the file
 * lazily on the first call (EnsureFile), writes the whole range and only then marks it in the
 * bitmap. Read and CopyRuns read back through the same descriptor, and CopyRuns walks the bitmap
 * in unit order. Clear drops the bitmap and the copy buffer and truncates the file, but keeps the
 * descriptor for the next spill.
 */
#include "engine/file/shadow_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/base/platform.h"

namespace tabula {

namespace {

// The whole range through the platform, retrying after partial transfers.
bool WriteFully(int fd, const std::uint8_t* data, std::size_t count, std::uint64_t offset) {
  // Each partial transfer moves the pointer, the remaining count and the file offset together, so
  // the next call resumes exactly where the last one stopped. A result of 0 counts as failure as
  // well as a negative one, so a write that accepts nothing cannot make the loop spin forever.
  TPlatform& platform = CurrentPlatform();
  while (count > 0) {
    const std::int64_t done = platform.WriteAt(fd, data, count, offset);
    if (done <= 0) return false;
    data += done;
    count -= static_cast<std::size_t>(done);
    offset += static_cast<std::uint64_t>(done);
  }
  return true;
}

// Mirrors WriteFully. A read of 0 bytes (end of file) is a failure, so reading units that lie
// beyond everything written so far returns false instead of leaving the buffer partly filled.
bool ReadFully(int fd, std::uint8_t* data, std::size_t count, std::uint64_t offset) {
  TPlatform& platform = CurrentPlatform();
  while (count > 0) {
    const std::int64_t done = platform.ReadAt(fd, data, count, offset);
    if (done <= 0) return false;
    data += done;
    count -= static_cast<std::size_t>(done);
    offset += static_cast<std::uint64_t>(done);
  }
  return true;
}

}  // namespace

// No file is opened here; fd_ stays -1 until the first non-empty Write, so a cache that never
// spills never creates a file.
TShadowFile::TShadowFile(std::size_t unit_size) : unit_size_(unit_size) {}

TShadowFile::~TShadowFile() {
  if (fd_ >= 0) CurrentPlatform().CloseFile(fd_);
}

// Once the file is open, later directory changes have no effect. When opening fails, fd_ stays
// negative and the next Write tries again.
bool TShadowFile::EnsureFile() {
  if (fd_ >= 0) return true;
  TPlatform& platform = CurrentPlatform();
  fd_ = platform.OpenTempFile(directory_.empty() ? platform.TempDirectory() : directory_);
  return fd_ >= 0;
}

void TShadowFile::Mark(std::uint32_t first, std::uint32_t count) {
  // The words needed to cover units 0 to first + count - 1. For example, first = 100 and count =
  // 30 need (130 + 63) / 64 = 3 words (units 0 to 191); growth at least doubles the vector so that
  // rising unit numbers resize it rarely.
  const std::size_t words = (static_cast<std::size_t>(first) + count + 63) / 64;
  if (bits_.size() < words) bits_.resize(std::max(words, bits_.size() * 2), 0);
  for (std::uint32_t unit = first; unit < first + count; ++unit) {
    std::uint64_t& word = bits_[unit / 64];
    const std::uint64_t bit = std::uint64_t{1} << (unit % 64);
    // held_ counts only bits that were clear, so writing an already held unit again leaves the
    // count unchanged.
    if ((word & bit) == 0) {
      word |= bit;
      ++held_;
    }
  }
}

// Byte counts and offsets are computed in 64 bits from the unit numbers: with a unit size of 4096,
// units 3 to 4 go to offset 12288, length 8192. The range is marked only after the whole write
// succeeded, so a failed write adds no held units.
bool TShadowFile::Write(std::uint32_t first, std::uint32_t count, const std::uint8_t* data) {
  if (count == 0) return true;
  if (!EnsureFile()) return false;
  if (!WriteFully(fd_, data, static_cast<std::size_t>(count) * unit_size_,
                  static_cast<std::uint64_t>(first) * unit_size_)) {
    return false;
  }
  Mark(first, count);
  return true;
}

// The bitmap is not consulted. fd_ < 0 means no Write ever opened the file, so there is nothing to
// read.
bool TShadowFile::Read(std::uint32_t first, std::uint32_t count, std::uint8_t* data) const {
  if (count == 0) return true;
  if (fd_ < 0) return false;
  return ReadFully(fd_, data, static_cast<std::size_t>(count) * unit_size_,
                   static_cast<std::uint64_t>(first) * unit_size_);
}

bool TShadowFile::CopyRuns(
    std::size_t max_bytes,
    const std::function<void(std::uint32_t, std::uint32_t, const std::uint8_t*)>& copy) {
  // At least one unit per piece even when max_bytes is smaller than a unit. With max_bytes 16384
  // and units of 4096, a run of 10 held units is handed over as pieces of 4, 4 and 2.
  const std::uint32_t per_piece =
      static_cast<std::uint32_t>(std::max<std::size_t>(max_bytes / unit_size_, 1));
  const std::uint32_t end = static_cast<std::uint32_t>(bits_.size() * 64);
  std::uint32_t unit = 0;
  while (unit < end) {
    // Shifting puts the current unit at bit 0, so the zero test and the low-bit test below look
    // only at this unit and the ones after it in the same word.
    const std::uint64_t word = bits_[unit / 64] >> (unit % 64);
    if (word == 0) {
      unit = (unit / 64 + 1) * 64;  // the rest of this word is empty
      continue;
    }
    if ((word & 1u) == 0) {
      // word is non-zero here, so counting its trailing zeros jumps straight to the next held unit
      // in the same word.
      unit += static_cast<std::uint32_t>(__builtin_ctzll(word));
      continue;
    }
    std::uint32_t count = 1;
    while (count < per_piece && unit + count < end && Holds(unit + count)) ++count;
    // The buffer is reused for every piece, so the pointer given to copy is valid only during that
    // call.
    copy_buffer_.resize(static_cast<std::size_t>(count) * unit_size_);
    if (!Read(unit, count, copy_buffer_.data())) return false;
    copy(unit, count, copy_buffer_.data());
    unit += count;
  }
  return true;
}

void TShadowFile::Clear() {
  // Nothing was ever marked since construction or the last Clear, so the bitmap, the buffer and
  // the file are already empty.
  if (held_ == 0 && bits_.empty()) return;
  bits_.clear();
  // shrink_to_fit gives back the memory that a large transaction's bitmap and copy buffer took.
  bits_.shrink_to_fit();
  held_ = 0;
  copy_buffer_.clear();
  copy_buffer_.shrink_to_fit();
  // The descriptor stays open, so the next transaction's first spill reuses the file instead of
  // creating one.
  if (fd_ >= 0 && CurrentPlatform().Truncate(fd_, 0) != 0) {
    // The space stays taken until the process ends; the held units are forgotten either way.
  }
}

}  // namespace tabula
