// libFuzzer target over the index definitions file's decoder (TStoredIndexDefinitions) and the
// check that decides whether a table may use what it decoded (IndexDefinitionsFit). Built by
// scripts/fuzz only, never by the test build.
//
// Each input is decoded twice: as it is, and with its last four bytes replaced by the CRC of
// the bytes before them, so that the checks behind the CRC are reached too. Whatever decodes
// must encode to the very bytes it came from, and must survive the way back through an index
// header (ToHeader, FromHeader) unchanged; it is then checked against a fixed set of fields (a
// string, an integer, a memo, a BLOB). A decoder that reads past its input, or any other
// sanitizer finding or exception, aborts.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/base/coding.h"
#include "engine/format/field_types.h"
#include "engine/format/index_definitions_format.h"
#include "engine/storage/index_definitions_file.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

const std::vector<tabula::TFieldDescriptor>& Fields() {
  static const std::vector<tabula::TFieldDescriptor> fields = [] {
    using namespace tabula;
    const auto field = [](std::uint16_t number, std::uint8_t type, std::uint8_t size,
                          std::uint8_t subtype) {
      TFieldDescriptor f;
      f.FieldNo = number;
      f.FieldName = "F" + std::to_string(number);
      f.FieldType = type;
      f.FieldSize = size;
      f.FieldSubType = subtype;
      f.PhysicalSize = PhysicalSizeOf(type, size);
      return f;
    };
    return std::vector<TFieldDescriptor>{field(1, fldString, 20, 0), field(2, fldInteger, 0, 0),
                                         field(3, fldBlob, 0, fldstMemo),
                                         field(4, fldBlob, 0, fldstBinary)};
  }();
  return fields;
}

void Check(const TBytes& bytes) {
  using namespace tabula;
  TStoredIndexDefinitions decoded;
  if (!decoded.DecodeFrom(bytes.data(), bytes.size())) return;
  if (decoded.Encode() != bytes) std::abort();
  const TStoredIndexDefinitions again =
      TStoredIndexDefinitions::FromHeader(decoded.ToHeader(), decoded.TextParameters);
  if (!(again == decoded)) std::abort();
  (void)IndexDefinitionsFit(decoded, Fields());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TBytes bytes(data, data + size);
  Check(bytes);
  if (bytes.size() >= 4) {
    const std::size_t end = bytes.size() - 4;
    tabula::EncodeFixed32(bytes.data() + end, static_cast<std::uint32_t>(
                                                  crc32(0L, bytes.data(), static_cast<uInt>(end))));
    Check(bytes);
  }
  return 0;
}
