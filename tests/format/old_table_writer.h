// Writes tables in the formats of older engine versions (format versions 0 to 4) byte by byte
// from their layouts, for the upgrade tests: the 127-byte data header, the 265-byte (versions 0
// to 2) or 768-byte (3 and 4) field descriptors, records at the fields' old offsets, the short
// (2560-byte) or full (4096-byte) index header, and a BLOB file whose positions are byte offsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/coding.h"
#include "engine/format/data_file_format.h"

namespace tabula {

// One field descriptor as OldDataFile writes it. The constructor leaves `required` false, so a
// required field is set after construction. The min, max and default texts go into 50-byte
// short-string slots.
struct TOldField {
  TOldField(std::string name_, std::uint8_t type_, std::uint8_t subtype_, std::uint8_t size_,
            std::uint8_t scale_, std::uint16_t offset_, std::string min = "", std::string max = "",
            std::string def = "", std::uint8_t char_case_ = 0)
      : name(std::move(name_)),
        type(type_),
        subtype(subtype_),
        size(size_),
        scale(scale_),
        offset(offset_),
        min_value(std::move(min)),
        max_value(std::move(max)),
        default_value(std::move(def)),
        char_case(char_case_) {}

  std::string name;
  std::uint8_t type = 0;
  std::uint8_t subtype = 0;
  std::uint8_t size = 0;
  std::uint8_t scale = 0;
  // This is where the field's area starts inside the old record image. The staff fixture gives its
  // auto-increment field 0 here and starts the other fields at 9.
  std::uint16_t offset = 0;  // in the old record
  std::string min_value, max_value, default_value;
  std::uint8_t char_case = 0;  // written in 768-byte descriptors only
  // Written as byte 90 of a 265-byte descriptor or byte 92 of a 768-byte one.
  bool required = false;
};

// The key length is one byte here, although the 4096-byte header stores it in 16 bits.
struct TOldIndex {
  std::string name;  // empty for the primary index
  std::uint8_t key_length = 0;
  bool unique = false;
  bool case_insensitive = false;
  // These are field numbers, counted from 1 as OldDataFile numbers the descriptors.
  std::vector<std::uint16_t> fields;
};

struct TOldTableContents {
  std::uint8_t version = 2;
  std::uint16_t record_size = 0;  // old record size
  std::uint16_t locale_id = 0;
  // OldDataFile writes this value unchanged, so 0 stays 0 in the data header. Only OldBlobFile
  // turns 0 into 512.
  std::uint32_t blob_block_size = 0;  // 0 means 512
  std::string password;               // non-empty: encrypted
  std::vector<TOldField> fields;
  // OldDataFile resizes each image to record_size, so a shorter one is padded with zeros.
  std::vector<std::vector<std::uint8_t>> records;  // old images of record_size bytes
  // OldIndexFile stores size() - 1 as the secondary count and needs at least one entry.
  // WriteOldTable writes no index file when this is empty.
  std::vector<TOldIndex> indexes;                  // the primary first
  // BLOB file: blocks of the block size, each already in the old layout (links as offsets).
  bool blob_file = false;
  // Stored as a 32-bit value at offset 9 of the BLOB header.
  std::int32_t blob_first_free = 0;  // byte offset
  std::vector<std::vector<std::uint8_t>> blob_blocks;
};

// Counts the fields whose type byte is 3. OldDataFile writes the count at header offset 25.
inline std::uint16_t OldBlobFieldCount(const TOldTableContents& contents) {
  std::uint16_t n = 0;
  for (const auto& f : contents.fields) n += f.type == 3 ? 1 : 0;
  return n;
}

// Builds a 127-byte header, then one descriptor per field, then the record images. The next-record
// number at 13 is the record count plus 1: three records give 4, as the staff test checks. With a
// password, the flag goes at 86, the length at 87, and the scrambled text from 88.
inline std::vector<std::uint8_t> OldDataFile(const TOldTableContents& contents) {
  std::vector<std::uint8_t> file(127, 0);
  const bool encrypted = !contents.password.empty();
  EncodeFixed32(&file[4], contents.blob_block_size);
  file[8] = contents.version;
  EncodeFixed32(&file[13], static_cast<std::uint32_t>(contents.records.size() + 1));
  EncodeFixed32(&file[17], static_cast<std::uint32_t>(contents.records.size()));
  EncodeFixed16(&file[21], contents.record_size);
  EncodeFixed16(&file[23], static_cast<std::uint16_t>(contents.fields.size()));
  EncodeFixed16(&file[25], OldBlobFieldCount(contents));
  if (encrypted) {
    file[86] = 1;
    file[87] = static_cast<std::uint8_t>(contents.password.size());
    std::memcpy(&file[88], contents.password.data(), contents.password.size());
    ScrambleRun(&file[88], contents.password.size(), kPasswordSeed);
  }
  EncodeFixed16(&file[103], contents.locale_id);
  EncodeFixed64(&file[116], 20000);
  // Versions 3 and 4 use 768-byte descriptors and older ones 265. With 26 fields the area is 26 *
  // 265 = 6890 bytes.
  const std::size_t size = contents.version >= 3 ? 768 : 265;
  std::vector<std::uint8_t> area(size * contents.fields.size(), 0);
  for (std::size_t i = 0; i < contents.fields.size(); ++i) {
    const TOldField& f = contents.fields[i];
    std::uint8_t* d = &area[i * size];
    EncodeFixed16(d, static_cast<std::uint16_t>(i + 1));
    EncodeShortString(d + 2, f.name, 30);
    d[84] = f.type;
    d[85] = f.subtype;
    d[86] = f.size;
    d[87] = f.scale;
    // In the 768-byte layout the scale is written again at 89, which moves the offset, required
    // flag and texts on by two bytes.
    if (size == 265) {
      EncodeFixed16(d + 88, f.offset);
      d[90] = f.required ? 1 : 0;
      EncodeShortString(d + 92, f.min_value, 50);
      EncodeShortString(d + 143, f.max_value, 50);
      EncodeShortString(d + 194, f.default_value, 50);
    } else {
      d[89] = f.scale;
      EncodeFixed16(d + 90, f.offset);
      d[92] = f.required ? 1 : 0;
      d[93] = f.char_case;
      EncodeShortString(d + 94, f.min_value, 50);
      EncodeShortString(d + 145, f.max_value, 50);
      EncodeShortString(d + 196, f.default_value, 50);
    }
  }
  if (encrypted) {
    // Version 4 scrambles the whole area, while older versions scramble area.size() % 65536 bytes.
    // For example, 26 fields of 768 bytes give 19968, the whole area, but 100 fields give 76800 %
    // 65536 = 11264.
    ScrambleRun(area.data(), contents.version == 4 ? area.size() : area.size() % 65536, kDataSeed);
  }
  file.insert(file.end(), area.begin(), area.end());
  // Each record is taken by copy, so resizing and scrambling leave `contents` unchanged.
  for (std::vector<std::uint8_t> record : contents.records) {
    record.resize(contents.record_size);
    if (encrypted) ScrambleRun(record.data(), record.size(), kDataSeed);
    file.insert(file.end(), record.begin(), record.end());
  }
  return file;
}

// Versions up to 2 get the short 2560-byte header with 76-byte descriptors from offset 14, and all
// of it is scrambled. Later versions get two 4096-byte pages with 120-byte descriptors, system
// slots 31 and 32, and only the first page scrambled.
inline std::vector<std::uint8_t> OldIndexFile(const TOldTableContents& contents) {
  const bool encrypted = !contents.password.empty();
  std::vector<std::uint8_t> file;
  if (contents.version <= 2) {
    file.assign(2560, 0);
    EncodeFixed32(&file[0], 1);
    file[13] = static_cast<std::uint8_t>(contents.indexes.size() - 1);
    for (std::size_t i = 0; i < contents.indexes.size(); ++i) {
      const TOldIndex& x = contents.indexes[i];
      // For example, the fourth index (i = 3) starts at 14 + 3 * 76 = 242, where the staff test
      // reads USER_ID.
      std::uint8_t* d = &file[14 + 76 * i];
      EncodeShortString(d, x.name, 30);
      d[31] = x.key_length;
      d[33] = x.case_insensitive ? 1 : 0;
      d[34] = x.unique ? 1 : 0;
      d[35] = static_cast<std::uint8_t>(x.fields.size());
      for (std::size_t j = 0; j < x.fields.size(); ++j) EncodeFixed16(d + 36 + 2 * j, x.fields[j]);
    }
    if (encrypted) ScrambleRun(file.data(), file.size(), kDataSeed);
  } else {
    // The current header layout, version byte 3 or 4; one old page after it.
    file.assign(2 * 4096, 0);
    EncodeFixed32(&file[0], 1);
    file[8] = contents.version;
    EncodeFixed32(&file[9], 2);
    file[13] = static_cast<std::uint8_t>(contents.indexes.size() - 1);
    for (std::size_t i = 0; i < contents.indexes.size(); ++i) {
      const TOldIndex& x = contents.indexes[i];
      std::uint8_t* d = &file[14 + 120 * i];
      EncodeShortString(d, x.name, 30);
      EncodeFixed16(d + 31, x.key_length);
      d[34] = x.case_insensitive ? 1 : 0;
      d[35] = x.unique ? 1 : 0;
      d[37] = static_cast<std::uint8_t>(x.fields.size());
      for (std::size_t j = 0; j < x.fields.size(); ++j) EncodeFixed16(d + 54 + 2 * j, x.fields[j]);
      // Each index's root is page 1, the page after the header.
      EncodeFixed32(d + 86, 1);  // a root in the old page
    }
    std::uint8_t* deleted = &file[14 + 120 * 31];
    EncodeShortString(deleted, "Sys Deleted", 30);
    EncodeFixed16(deleted + 31, 5);
    std::uint8_t* text = &file[14 + 120 * 32];
    EncodeShortString(text, "Sys Text", 30);
    EncodeFixed16(text + 31, 68);
    text[36] = 3;
    // The record count goes at 3974, just past the 33 descriptors (14 + 33 * 120 = 3974).
    EncodeFixed32(&file[3974], static_cast<std::uint32_t>(contents.records.size()));
    if (encrypted) ScrambleRun(file.data(), 4096, kDataSeed);
  }
  return file;
}

inline std::vector<std::uint8_t> OldBlobFile(const TOldTableContents& contents) {
  const bool encrypted = !contents.password.empty();
  // A block size of 0 means 512 here, matching what the data header leaves unset.
  const std::size_t block = contents.blob_block_size == 0 ? 512 : contents.blob_block_size;
  std::vector<std::uint8_t> file(512, 0);
  file[8] = contents.version;
  EncodeFixed32(&file[9], static_cast<std::uint32_t>(contents.blob_first_free));
  // Writes the file length after the last block: three 512-byte blocks give 512 + 3 * 512 = 2048.
  EncodeFixed32(&file[13], static_cast<std::uint32_t>(512 + block * contents.blob_blocks.size()));
  if (encrypted) ScrambleRun(file.data(), 512, kDataSeed);
  for (std::vector<std::uint8_t> b : contents.blob_blocks) {
    // Each block is padded with zeros to the block size. It is copied first, so the input blocks
    // stay as they were.
    b.resize(block);
    if (encrypted) ScrambleRun(b.data(), b.size(), kDataSeed);
    file.insert(file.end(), b.begin(), b.end());
  }
  return file;
}

// An old BLOB block: links as byte offsets, used bytes, owner, value length (first block), data.
inline std::vector<std::uint8_t> OldBlobBlock(std::int32_t previous, std::int32_t next,
                                              std::int32_t owner, std::int32_t length,
                                              const std::string& data) {
  // An 18-byte block header comes before the data. The used-byte count at 8 is the data size, and
  // positions are stored as 32-bit values.
  std::vector<std::uint8_t> b(18 + data.size(), 0);
  EncodeFixed32(&b[0], static_cast<std::uint32_t>(previous));
  EncodeFixed32(&b[4], static_cast<std::uint32_t>(next));
  EncodeFixed16(&b[8], static_cast<std::uint16_t>(data.size()));
  EncodeFixed32(&b[10], static_cast<std::uint32_t>(owner));
  EncodeFixed32(&b[14], static_cast<std::uint32_t>(length));
  std::memcpy(&b[18], data.data(), data.size());
  return b;
}

inline void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // `trunc` replaces any earlier file at the path, so writing the fixtures again leaves nothing
  // from a longer previous file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Writes TABLE.DAT, TABLE.IDX and (when the table has a BLOB file) TABLE.BLB for
// `path_without_extension`.
inline void WriteOldTable(const std::string& path_without_extension,
                          const TOldTableContents& contents) {
  // The .DAT file is always written. The .IDX file is written only when there are indexes, and the
  // .BLB file only when `blob_file` is set; the staff fixture, for instance, leaves no .BLB.
  WriteFileBytes(path_without_extension + ".DAT", OldDataFile(contents));
  if (!contents.indexes.empty())
    WriteFileBytes(path_without_extension + ".IDX", OldIndexFile(contents));
  if (contents.blob_file) WriteFileBytes(path_without_extension + ".BLB", OldBlobFile(contents));
}

}  // namespace tabula
