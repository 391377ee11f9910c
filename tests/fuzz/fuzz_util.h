// Helpers shared by the fuzz targets: in-memory files read and written whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/file/file_layer.h"

namespace fuzz {

// The bytes of the in-memory file `name`.
inline std::vector<std::uint8_t> MemoryFileBytes(const std::string& name) {
  tabula::TFileHandler file;
  file.SetInMemory(true);
  file.SetFileName(name);
  file.Open();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.GetSize()));
  if (!bytes.empty()) file.ReadAt(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  file.Close();
  return bytes;
}

// Makes the in-memory file `name` anew with `size` bytes from `data`.
inline void SetMemoryFileBytes(const std::string& name, const std::uint8_t* data,
                               std::size_t size) {
  tabula::TFileHandler file;
  file.SetInMemory(true);
  file.SetFileName(name);
  file.CreateNew();
  if (size > 0) file.WriteAt(0, data, static_cast<std::uint32_t>(size));
  file.Close();
}

}  // namespace fuzz
