// tabula-repair: verifies or repairs a table's records and indexes.
//
//   tabula-repair verify|repair|upgrade|rebuild-indexes TABLE [--restamp-blob-owners]
//                 [--password-file F] [--no-backup] [--quiet]
//
// verify checks the table and changes nothing; repair checks it and fixes what it finds;
// rebuild-indexes repairs and rebuilds every index even when the indexes match the records;
// --restamp-blob-owners gives a BLOB block whose owner differs from its record the record's
// identifier. Each runs the engine's TDataCursor::Repair on an exclusive cursor of the table,
// so a table that another process has open is refused with the engine's error. upgrade converts
// a table written by an older engine version into the current format (TDataCursor::Upgrade),
// keeping the old files as TABLE.DUP, TABLE.IUP and TABLE.BUP, and ends with a forced repair; a
// table already at the current version is left alone.
//
// The engine's log lines go to standard output, one per line, exactly as the engine words
// them. Progress goes to standard error: on a terminal as one line that updates itself and is
// cleared at the end, otherwise as plain "STEP PERCENT%" lines; --quiet leaves it out.
//
// Before changing anything, repair, upgrade and rebuild-indexes copy the table's files (TABLE.DAT
// and, where present, TABLE.IDX and TABLE.BLB) into a new directory TABLE-backup-yyyymmdd-hhmmss
// beside them (--no-backup skips this). The table is first opened exclusively once, so that a
// table in use, or one whose password is not known, is refused before a backup is made; a
// failed backup stops the tool before the table is touched.
//
// An encrypted table's password comes from the first line of --password-file F or, when
// standard input is a terminal, from a prompt that does not echo; never from the command line.
//
// Exit codes: 0 the table is sound, 3 problems were found (verify) or fixed (repair), 1 an
// engine error (message on standard error) or a failed backup, 2 a usage error.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/format/data_file_format.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_session.h"
#include "tools/tool_support.h"

namespace tabula {
namespace {

constexpr int kExitSound = 0;
constexpr int kExitEngineError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitProblems = 3;

void PrintUsage(std::ostream& out) {
  out << "usage: tabula-repair verify|repair|upgrade|rebuild-indexes TABLE\n"
         "                    [--restamp-blob-owners] [--password-file F] [--no-backup] "
         "[--quiet]\n"
         "  verify           checks TABLE's records and indexes and changes nothing\n"
         "  repair           checks them and fixes what it finds\n"
         "  rebuild-indexes  repairs and rebuilds every index even when they match the records\n"
         "  upgrade          converts a table of an older format version into the current one\n"
         "                   (old files kept as TABLE.DUP, .IUP, .BUP) and rebuilds its indexes\n"
         "  TABLE is the table's path, with or without .DAT. The log goes to standard output,\n"
         "  progress to standard error.\n"
         "  --restamp-blob-owners  a BLOB block whose owner differs from its record gets the\n"
         "                         record's identifier instead of being reported\n"
         "  --password-file F      an encrypted table's password is the first line of F\n"
         "                         (otherwise it is asked for when standard input is a "
         "terminal)\n"
         "  --no-backup            repair, upgrade and rebuild-indexes do not first copy the "
         "table's\n"
         "                         files into TABLE-backup-yyyymmdd-hhmmss/\n"
         "  --quiet                no progress\n"
         "  Exit codes: 0 sound (upgrade: upgraded or already current), 3 problems found\n"
         "  (verify) or fixed (repair, rebuild-indexes),\n"
         "  1 engine error or failed backup, 2 usage error.\n";
}

int UsageError(const std::string& message) {
  if (!message.empty()) std::cerr << "tabula-repair: " << message << '\n';
  PrintUsage(std::cerr);
  return kExitUsage;
}

// ---- Backup ------------------------------------------------------------------------------------

// The table's files that exist now, by their names on disk.
std::vector<std::string> ExistingTableFiles(const std::string& table) {
  std::vector<std::string> files;
  for (const char* extension : {".DAT", ".IDX", ".BLB"}) {
    const std::string name = ResolvePathCase(TableFileName(table, extension));
    std::error_code error;
    if (std::filesystem::is_regular_file(name, error)) files.push_back(name);
  }
  return files;
}

std::string TwoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// Copies `files` (the first is the data file) into a new directory beside them named after
// the data file and the local time; the directory, or empty with `error` set on failure (a
// directory left half-filled is removed again).
std::string BackUp(const std::vector<std::string>& files, std::string* error) {
  namespace fs = std::filesystem;
  const TLocalDateTime now = CurrentPlatform().LocalDateTime();
  const fs::path data(files.front());
  const std::string stamp = std::to_string(now.year) + TwoDigits(now.month) + TwoDigits(now.day) +
                            "-" + TwoDigits(now.hour) + TwoDigits(now.minute) +
                            TwoDigits(now.second);
  const fs::path base = data.parent_path() / (data.stem().string() + "-backup-" + stamp);
  std::error_code code;
  fs::path directory = base;
  // A second run within the same second gets a directory of its own.
  for (int n = 2; !fs::create_directory(directory, code); ++n) {
    if (code || n > 100) {
      *error = "cannot create " + directory.string() + ": " +
               (code ? code.message() : std::string("it already exists"));
      return std::string();
    }
    directory = base.string() + "-" + std::to_string(n);
  }
  for (const std::string& file : files) {
    const fs::path from(file);
    if (!fs::copy_file(from, directory / from.filename(), code)) {
      *error = "cannot copy " + file + " into " + directory.string() + ": " + code.message();
      fs::remove_all(directory, code);
      return std::string();
    }
  }
  return directory.string() + "/";
}

// ---- The run -----------------------------------------------------------------------------------

struct TArguments {
  std::string command;
  std::string table;
  std::string password_file;
  bool restamp_blob_owners = false;
  bool no_backup = false;
  bool quiet = false;
};

// 0 when the arguments are complete, -1 after --help printed the usage, else the usage
// error's exit code.
int ParseArguments(int argc, char** argv, TArguments* arguments) {
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(std::cout);
      return -1;
    } else if (arg == "--restamp-blob-owners") {
      arguments->restamp_blob_owners = true;
    } else if (arg == "--no-backup") {
      arguments->no_backup = true;
    } else if (arg == "--quiet") {
      arguments->quiet = true;
    } else if (arg == "--password-file") {
      if (i + 1 == argc) return UsageError("--password-file needs a file name");
      arguments->password_file = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError("unknown option " + arg);
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.empty()) return UsageError("");
  arguments->command = operands[0];
  if (arguments->command != "verify" && arguments->command != "repair" &&
      arguments->command != "upgrade" && arguments->command != "rebuild-indexes") {
    return UsageError("unknown command " + arguments->command);
  }
  if (operands.size() != 2) return UsageError(operands.size() < 2 ? "TABLE is missing" : "");
  arguments->table = operands[1];
  return 0;
}

int Run(const TArguments& arguments) {
  TPasswordSource password("tabula-repair");
  if (!password.Load(arguments.password_file)) {
    std::cerr << "tabula-repair: cannot read the password file " << arguments.password_file << '\n';
    return kExitEngineError;
  }
  TRepairOptions options;
  options.VerifyOnly = arguments.command == "verify";
  options.ForceIndexRebuild = arguments.command == "rebuild-indexes";
  options.RestampBlobOwners = arguments.restamp_blob_owners;

  const std::string& table = arguments.table;
  const std::size_t slash = table.find_last_of("/\\");
  const std::string directory = slash == std::string::npos ? "." : table.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? table : table.substr(slash + 1);
  TProgressLine progress(arguments.quiet);
  try {
    TDataSession session;
    // Work files (an upgrade's new table) go beside the table: the swap then renames them
    // within one file system, and nothing lands in the caller's working directory.
    session.SetPrivateDir(directory);
    TDataDirectory& database = *session.OpenDatabase("", directory);
    // A table already at the current version is left alone by an upgrade: nothing to back up.
    bool current = false;
    if (arguments.command == "upgrade") {
      std::ifstream in(TableFileName(table, ".DAT"), std::ios::binary);
      std::uint8_t bytes[kDataHeaderSize];
      TDataHeader header;
      current = in.read(reinterpret_cast<char*>(bytes), sizeof bytes) &&
                header.DecodeFrom(bytes, sizeof bytes) == 0 &&
                header.FormatVersion >= kDataFormatVersion;
    }
    if (!options.VerifyOnly && !arguments.no_backup && !current) {
      // The files as they are before any open (an open makes a missing index file anew).
      const std::vector<std::string> files = ExistingTableFiles(table);
      if (arguments.command != "upgrade") {
        // Refuses a table in use or without its password before copying anything. (An old
        // table cannot be opened; the upgrade refuses it for these reasons itself.)
        TDataCursor check(database);
        check.SetTableName(name);
        check.SetExclusive(true);
        check.SetMaintenance(true);
        password.Install(session, check);
        check.Open();
        check.Close(false);
      }
      std::string error;
      const std::string backup = files.empty() ? std::string() : BackUp(files, &error);
      if (backup.empty()) {
        std::cerr << "tabula-repair: the table was not backed up, nothing was changed: "
                  << (files.empty() ? "its files were not found" : error) << '\n';
        return kExitEngineError;
      }
      std::cerr << "tabula-repair: the table's files were copied to " << backup << '\n';
    }
    TDataCursor cursor(database);
    cursor.SetTableName(name);
    cursor.SetExclusive(true);
    password.Install(session, cursor);
    cursor.OnRepairLog = [&progress](TDataCursor&, const std::string& line) {
      progress.Clear();
      std::cout << line << '\n' << std::flush;
    };
    cursor.OnRepairProgress = [&progress](TDataCursor&, const std::string& step, int percent) {
      progress.Show(step, percent);
    };
    if (arguments.command == "upgrade") {
      cursor.OnUpgradeLog = cursor.OnRepairLog;
      cursor.OnUpgradeProgress = cursor.OnRepairProgress;
      cursor.Upgrade();
      progress.Clear();
      return kExitSound;
    }
    const bool sound = cursor.Repair(options);
    progress.Clear();
    return sound ? kExitSound : kExitProblems;
  } catch (const ETabulaEngineError& e) {
    progress.Clear();
    ReportEngineError("tabula-repair", e);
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
    std::cerr << "tabula-repair: " << e.what() << '\n';
    return tabula::kExitEngineError;
  }
}
