// tabula-index: lists, adds and drops a table's indexes.
//
//   tabula-index TABLE list
//   tabula-index TABLE add NAME FIELD[;FIELD...] [--unique] [--nocase] [--descending]
//                [--compress none|dupbyte|trailbyte|full]
//   tabula-index TABLE drop NAME
//   (each also takes [--password-file F] [--quiet])
//
// list prints one line per index: the primary index (or "(no primary index)" for a table
// ordered by its record identifiers), the secondary indexes and, when the table has one, its
// text index "Sys Text", each with its fields by name and its options. It opens the table
// shared and read-only, so it works beside other users of the table.
//
// add builds a secondary index over the named fields (names compared without regard to case)
// with the engine's TDataCursor::AddTableIndex, and drop removes one with DeleteTableIndex.
// Both open the table exclusively, so a table that another process has open is refused with
// the engine's error and left as it was. A unique index keeps the first record (in record-number
// order) of each key and deletes the later records with the same key, without asking; the tool
// then prints how many it deleted. Progress goes to standard error as tabula-repair shows it: on
// a terminal as one line that updates itself and is cleared at the end, otherwise as plain
// "Building index NAME: PERCENT%" lines; --quiet leaves it out.
//
// An encrypted table's password comes from the first line of --password-file F or, when
// standard input is a terminal, from a prompt that does not echo; never from the command line.
//
// Exit codes (those of tabula-repair): 0 done, 3 done and records were deleted for duplicate keys
// of a unique index, 1 an engine error (message on standard error), 2 a usage error (among them
// a field or index the table does not have).
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/format/index_format.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tools/tool_support.h"

namespace tabula {
namespace {

constexpr int kExitDone = 0;
constexpr int kExitEngineError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRecordsRemoved = 3;

void PrintUsage(std::ostream& out) {
  out << "usage: tabula-index TABLE list\n"
         "       tabula-index TABLE add NAME FIELD[;FIELD...] [--unique] [--nocase] "
         "[--descending]\n"
         "                    [--compress none|dupbyte|trailbyte|full]\n"
         "       tabula-index TABLE drop NAME\n"
         "  list  shows TABLE's indexes (primary, secondary, text index) with their fields\n"
         "        and options\n"
         "  add   builds the secondary index NAME over the fields (names without regard to\n"
         "        case); with --unique, a later record whose key an earlier one has is deleted\n"
         "  drop  removes the secondary index NAME\n"
         "  TABLE is the table's path, with or without .DAT. add and drop need the table to\n"
         "  themselves: a table that another process has open is refused.\n"
         "  --unique            no two records share a key\n"
         "  --nocase            strings compared without regard to case\n"
         "  --descending        the index runs from the highest key to the lowest\n"
         "  --compress C        key compression of the index pages (default none)\n"
         "  --password-file F   an encrypted table's password is the first line of F\n"
         "                      (otherwise it is asked for when standard input is a terminal)\n"
         "  --quiet             no progress\n"
         "  Exit codes: 0 done, 3 done and records deleted for duplicate keys (add --unique),\n"
         "  1 engine error, 2 usage error (also an unknown field or index).\n";
}

int UsageError(const std::string& message) {
  if (!message.empty()) std::cerr << "tabula-index: " << message << '\n';
  PrintUsage(std::cerr);
  return kExitUsage;
}

struct TCompressionName {
  const char* name;
  std::uint8_t compression;
};
constexpr TCompressionName kCompressions[] = {
    {"none", icNone}, {"dupbyte", icDupByte}, {"trailbyte", icTrailByte}, {"full", icFull}};

std::string CompressionName(std::uint8_t compression) {
  for (const TCompressionName& c : kCompressions) {
    if (c.compression == compression) return c.name;
  }
  return "?" + std::to_string(compression);
}

struct TArguments {
  std::string table;
  std::string command;
  std::string index_name;
  std::vector<std::string> fields;
  bool unique = false;
  bool nocase = false;
  bool descending = false;
  std::uint8_t compression = icNone;
  bool index_options = false;  // any of the four above was given
  std::string password_file;
  bool quiet = false;
};

// The ";"-separated names, trimmed; false when one of them is empty.
bool SplitFields(const std::string& text, std::vector<std::string>* fields) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(';', start);
    const std::string name = TrimBlanks(text.substr(start, end - start));
    if (name.empty()) return false;
    fields->push_back(name);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// 0 when the arguments are complete, -1 after --help printed the usage, else the usage
// error's exit code.
int ParseArguments(int argc, char** argv, TArguments* arguments) {
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(std::cout);
      return -1;
    } else if (arg == "--unique") {
      arguments->unique = arguments->index_options = true;
    } else if (arg == "--nocase") {
      arguments->nocase = arguments->index_options = true;
    } else if (arg == "--descending") {
      arguments->descending = arguments->index_options = true;
    } else if (arg == "--compress") {
      if (i + 1 == argc) return UsageError("--compress needs none, dupbyte, trailbyte or full");
      const std::string value = argv[++i];
      bool known = false;
      for (const TCompressionName& c : kCompressions) {
        if (EqualsNoCase(value, c.name)) {
          arguments->compression = c.compression;
          known = true;
        }
      }
      if (!known) {
        return UsageError("unknown compression " + value + " (none, dupbyte, trailbyte or full)");
      }
      arguments->index_options = true;
    } else if (arg == "--password-file") {
      if (i + 1 == argc) return UsageError("--password-file needs a file name");
      arguments->password_file = argv[++i];
    } else if (arg == "--quiet") {
      arguments->quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + arg);
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.empty()) return UsageError("");
  arguments->table = operands[0];
  if (operands.size() == 1) return UsageError("the command (list, add or drop) is missing");
  arguments->command = operands[1];
  std::size_t wanted = 0;
  if (arguments->command == "list") {
    wanted = 2;
  } else if (arguments->command == "add") {
    if (operands.size() < 4) return UsageError("add needs NAME and FIELD[;FIELD...]");
    wanted = 4;
  } else if (arguments->command == "drop") {
    if (operands.size() < 3) return UsageError("drop needs NAME");
    wanted = 3;
  } else {
    return UsageError("unknown command " + arguments->command);
  }
  if (operands.size() > wanted) {
    return UsageError("unexpected argument " + operands[wanted] + " after " + arguments->command);
  }
  if (arguments->index_options && arguments->command != "add") {
    return UsageError("--unique, --nocase, --descending and --compress are options of add");
  }
  if (wanted >= 3) {
    arguments->index_name = TrimBlanks(operands[2]);
    if (arguments->index_name.empty()) return UsageError("the index NAME is empty");
  }
  if (wanted == 4 && !SplitFields(operands[3], &arguments->fields)) {
    return UsageError("an empty field name in " + operands[3]);
  }
  return 0;
}

// ---- list --------------------------------------------------------------------------------------

// Prints rows as columns padded to their widest cell, separated by two blanks.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << '\n';
  }
}

// One row of the listing: name, fields by name (a field in descending order marked "desc"),
// options and compression.
std::vector<std::string> IndexRow(const std::string& name, const TIndexDescriptor& d,
                                  const std::vector<TFieldDescriptor>& fields) {
  std::string field_text;
  for (int i = 0; i < d.FieldCount && i < kIndexFieldLimit; ++i) {
    const std::uint16_t no = d.FieldNumbers[static_cast<std::size_t>(i)];
    if (i) field_text += ";";
    field_text +=
        no >= 1 && no <= fields.size() ? fields[no - 1u].FieldName : "#" + std::to_string(no);
    if (d.FieldDescending[static_cast<std::size_t>(i)]) field_text += " desc";
  }
  std::string options;
  const auto add = [&options](bool on, const char* option) {
    if (on) options += options.empty() ? option : std::string(",") + option;
  };
  add(d.Unique, "unique");
  add(d.CaseInsensitive, "nocase");
  add(d.Descending, "descending");
  return {name, field_text, options.empty() ? "-" : options, CompressionName(d.Compression)};
}

void ListIndexes(TDataCursor& cursor) {
  const std::vector<TFieldDescriptor>& fields = cursor.Descriptors();
  std::vector<std::vector<std::string>> rows = {{"Index", "Fields", "Options", "Compression"}};
  if (cursor.HasPrimaryIndex()) {
    rows.push_back(IndexRow("(primary)", cursor.IndexDescriptor(kPrimarySlot), fields));
  } else {
    rows.push_back({"(no primary index)"});
  }
  for (int slot = 1; slot <= cursor.SecondaryIndexCount() && slot < kSysDeletedSlot; ++slot) {
    const TIndexDescriptor& d = cursor.IndexDescriptor(slot);
    rows.push_back(IndexRow(d.Name, d, fields));
  }
  const TIndexDescriptor& text = cursor.IndexDescriptor(kSysTextSlot);
  if (text.FieldCount > 0) {
    // The text index keeps every word of its fields; its own flags mean nothing to the user.
    std::vector<std::string> row = IndexRow(kSysTextName, text, fields);
    row[2] = "words";
    rows.push_back(row);
  }
  PrintTable(rows);
}

// ---- add and drop -----------------------------------------------------------------------------

// The table's name as its user knows it: without directory and extension.
std::string TableBaseName(const std::string& table) {
  const std::string file = TableFileName(table, "");
  const std::size_t slash = file.find_last_of("/\\");
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::string FieldNames(const std::vector<TFieldDescriptor>& fields) {
  std::string text;
  for (const TFieldDescriptor& field : fields) text += (text.empty() ? "" : ", ") + field.FieldName;
  return text;
}

std::string IndexNames(const TDataCursor& cursor) {
  std::string text;
  for (int slot = 1; slot <= cursor.SecondaryIndexCount() && slot < kSysDeletedSlot; ++slot) {
    text += (text.empty() ? "" : ", ") + cursor.IndexDescriptor(slot).Name;
  }
  return text.empty() ? "none" : text;
}

int AddIndex(const TArguments& arguments, TDataCursor& cursor, TProgressLine& progress) {
  const std::vector<TFieldDescriptor>& fields = cursor.Descriptors();
  TIndexDefinition definition;
  definition.Name = arguments.index_name;
  for (const std::string& name : arguments.fields) {
    std::uint16_t number = 0;
    for (const TFieldDescriptor& field : fields) {
      if (SameNameTrimmed(field.FieldName, name)) number = field.FieldNo;
    }
    if (number == 0) {
      std::cerr << "tabula-index: table " << TableBaseName(arguments.table) << " has no field "
                << name << " (its fields: " << FieldNames(fields) << ")\n";
      return kExitUsage;
    }
    definition.FieldNumbers.push_back(number);
    definition.FieldDescending.push_back(false);
  }
  definition.Unique = arguments.unique;
  definition.CaseInsensitive = arguments.nocase;
  definition.Descending = arguments.descending;
  definition.Compression = arguments.compression;
  const std::string step = "Building index " + definition.Name + ":";
  cursor.OnIndexProgress = [&progress, &step](TDataCursor&, int percent) {
    progress.Show(step, percent);
  };
  const std::int64_t removed = cursor.AddTableIndex(definition);
  cursor.Close();
  progress.Clear();
  std::cout << "Index " << definition.Name << " added\n";
  if (!arguments.unique) return kExitDone;
  std::cout << removed << (removed == 1 ? " record" : " records")
            << " removed for duplicate keys\n";
  return removed == 0 ? kExitDone : kExitRecordsRemoved;
}

int DropIndex(const TArguments& arguments, TDataCursor& cursor) {
  const int slot = cursor.IndexSlotOf(arguments.index_name);
  if (slot < 1 || slot > cursor.SecondaryIndexCount() || slot >= kSysDeletedSlot) {
    std::cerr << "tabula-index: table " << TableBaseName(arguments.table)
              << " has no secondary index " << arguments.index_name
              << " (its secondary indexes: " << IndexNames(cursor) << ")\n";
    return kExitUsage;
  }
  const std::string name = cursor.IndexDescriptor(slot).Name;
  cursor.DeleteTableIndex(name);
  cursor.Close();
  std::cout << "Index " << name << " dropped\n";
  return kExitDone;
}

int Run(const TArguments& arguments) {
  TPasswordSource password("tabula-index");
  if (!password.Load(arguments.password_file)) {
    std::cerr << "tabula-index: cannot read the password file " << arguments.password_file << '\n';
    return kExitEngineError;
  }
  const std::string& table = arguments.table;
  const std::size_t slash = table.find_last_of("/\\");
  const std::string directory = slash == std::string::npos ? "." : table.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? table : table.substr(slash + 1);
  TProgressLine progress(arguments.quiet);
  try {
    TDataSession session;
    session.SetPrivateDir(directory);
    TDataDirectory& database = *session.OpenDatabase("", directory);
    TDataCursor cursor(database);
    cursor.SetTableName(name);
    const bool list = arguments.command == "list";
    cursor.SetExclusive(!list);
    cursor.SetReadOnly(list);
    password.Install(session, cursor);
    cursor.Open();
    if (list) {
      ListIndexes(cursor);
      return kExitDone;
    }
    if (arguments.command == "add") return AddIndex(arguments, cursor, progress);
    return DropIndex(arguments, cursor);
  } catch (const ETabulaEngineError& e) {
    progress.Clear();
    ReportEngineError("tabula-index", e);
    return kExitEngineError;
  }
}

}  // namespace
}  // namespace tabula

int main(int argc, char** argv) {
  try {
    tabula::TArguments arguments;
    const int parsed = tabula::ParseArguments(argc, argv, &arguments);
    if (parsed != 0) return parsed < 0 ? 0 : parsed;
    return tabula::Run(arguments);
  } catch (const std::exception& e) {
    std::cerr << "tabula-index: " << e.what() << '\n';
    return tabula::kExitEngineError;
  }
}
