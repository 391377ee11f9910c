// libFuzzer target over the upgrade of old-format tables: the old data header, the old field
// descriptors and their value texts, old records (BCD integers, BLOB positions), the old index
// headers and the old BLOB header and blocks. Built by scripts/fuzz only, never by the test
// build.
//
// The input is a three-file set: two 16-bit little-endian lengths, then the data file, the index
// file and (the rest) the BLOB file. The files are written into a directory on a memory file
// system (/dev/shm when it exists), the table is upgraded and, when that succeeds, verified and
// read through its indexes. Every engine error is an answer; every sanitizer finding and every
// other exception aborts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace {

namespace fs = std::filesystem;

const fs::path& WorkDirectory() {
  static const fs::path directory = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path path = base / ("tabula_upgrade_fuzz_" + std::to_string(getpid()));
    fs::create_directories(path);
    return path;
  }();
  return directory;
}

void WriteFile(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabula;
  if (size < 4) return 0;
  const std::size_t data_length = std::min<std::size_t>(DecodeFixed16(data), size - 4);
  const std::size_t index_length =
      std::min<std::size_t>(DecodeFixed16(data + 2), size - 4 - data_length);
  const std::uint8_t* at = data + 4;
  const fs::path& dir = WorkDirectory();
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  WriteFile(dir / "U.DAT", at, data_length);
  if (index_length > 0) WriteFile(dir / "U.IDX", at + data_length, index_length);
  const std::size_t blob_length = size - 4 - data_length - index_length;
  if (blob_length > 0) WriteFile(dir / "U.BLB", at + data_length + index_length, blob_length);

  TDataSession session;
  session.AddPassword("secret");  // the encrypted seed's
  session.SetPrivateDir(dir.string());
  TDataDirectory* db = session.OpenDatabase("", dir.string());
  try {
    TDataCursor cursor(*db);
    cursor.SetTableName("U");
    cursor.SetExclusive(true);
    cursor.Upgrade();
  } catch (const ETabulaEngineError&) {
    return 0;
  }
  try {
    TDataCursor verify(*db);
    verify.SetTableName("U");
    verify.SetExclusive(true);
    TRepairOptions options;
    options.VerifyOnly = true;
    verify.Repair(options);
    TDataCursor cursor(*db);
    cursor.SetTableName("U");
    cursor.Open();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(cursor.RecordSize()));
    for (int slot = 0; slot <= cursor.SecondaryIndexCount(); ++slot) {
      if (slot == 0 && !cursor.HasPrimaryIndex()) continue;
      cursor.SetIndexName(slot == 0 ? std::string() : cursor.IndexDescriptor(slot).Name);
      cursor.SetToBegin();
      for (int n = 0; n < 1000 && cursor.GetNextRecord(buffer.data()) == 0; ++n) {
      }
    }
  } catch (const ETabulaEngineError&) {
  }
  return 0;
}
