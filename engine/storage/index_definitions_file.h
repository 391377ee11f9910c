// The index definitions file of a disk table (".IDD", beside the data file; the byte layout is
// in engine/format/index_definitions_format.h): reading, writing, removing and renaming it.
//
// The file keeps a copy of the permanent index definitions and text-index parameters, so that a
// table whose index file is lost gets every index back (TDataTable::OpenFiles makes the new
// index file from it). It is a help, not part of the table: a missing file is never an error,
// a failure to write it leaves the old file as it was, and the reader uses it only when it
// decodes and fits the data file's fields (IndexDefinitionsFit). Writes go to a temporary name
// that is then renamed over the file, so that a reader never sees half a file; the file is not
// synced, since a torn file after a crash fails its CRC and is not used.
//
// Paths are engine paths of the table's data file ("\" or "/"), matched to the disk's spelling
// like every file name of the engine. Every call goes through the platform layer; in-memory
// tables have no index definitions file, so none of these is called for them.
//
// Thread-safety: no state of its own; the caller holds the table (under the engine lock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/format/field_types.h"
#include "engine/format/index_definitions_format.h"
#include "engine/format/index_format.h"

namespace tabula {

// A file larger than this is not an index definitions file (the parameters of a text index are
// a few kilobytes); it is not read.
constexpr std::uint64_t kMaxIndexDefinitionsFileSize = 1u << 20;

// The index definitions file of the table whose data file is `data_file_path`, and the
// temporary name a new copy is written under.
std::string IndexDefinitionsFilePath(const std::string& data_file_path);
std::string IndexDefinitionsTempPath(const std::string& data_file_path);

// Writes the permanent definitions of `header` (TStoredIndexDefinitions::FromHeader) and
// `text_parameters` (TTextIndexParameters::Encode; empty when the table keeps none) as the
// index definitions file of the table. Returns 0, or the engine code of the failure (the file
// is then as it was, and no temporary file is left).
std::uint16_t WriteIndexDefinitionsFile(const std::string& data_file_path,
                                        const TIndexHeader& header,
                                        const std::vector<std::uint8_t>& text_parameters);

// Writes `bytes` (an encoded TStoredIndexDefinitions) as the index definitions file, like
// WriteIndexDefinitionsFile.
std::uint16_t WriteWholeIndexDefinitionsFile(const std::string& data_file_path,
                                             const std::vector<std::uint8_t>& bytes);

// The file's bytes as they are, undecoded; false (and no bytes) when it cannot be read, with
// `missing` set when there is none.
bool ReadIndexDefinitionsFileBytes(const std::string& data_file_path,
                                   std::vector<std::uint8_t>* bytes, bool* missing);

enum class TIndexDefinitionsRead : std::uint8_t {
  irMissing,   // there is no index definitions file
  irUnusable,  // it cannot be read or does not decode
  irRead,
};
TIndexDefinitionsRead ReadIndexDefinitionsFile(const std::string& data_file_path,
                                               TStoredIndexDefinitions* stored);

// Whether `stored` can define a new index file of a table with these fields (in field-number
// order): its header passes the checks of an index header at open (CheckIndexHeader) and its
// text-index parameters, if any, decode.
bool IndexDefinitionsFit(const TStoredIndexDefinitions& stored,
                         const std::vector<TFieldDescriptor>& fields);

// Removes the file (and a temporary copy left behind by a crash). 0 when there was none.
std::uint16_t RemoveIndexDefinitionsFile(const std::string& data_file_path);
// Renames the file to the one of `new_data_file_path`, replacing a file left there (a table of
// that name no longer exists when its data file could take the name). 0 when there was none.
std::uint16_t RenameIndexDefinitionsFile(const std::string& data_file_path,
                                         const std::string& new_data_file_path);
// Makes the file of `to_data_file_path` a copy of the one of `from_data_file_path` (written
// like WriteIndexDefinitionsFile), or removes it when the source has none or an unusable one:
// for files of a table made elsewhere and put in place (upgrade, restructure).
std::uint16_t CopyIndexDefinitionsFile(const std::string& from_data_file_path,
                                       const std::string& to_data_file_path);

}  // namespace tabula
