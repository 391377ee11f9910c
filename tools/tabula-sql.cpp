// tabula-sql: the administrator's SQL shell on a database.
//
//   tabula-sql [--csv] [--quiet] [--param VALUE]... [-c SQL]... DATABASE
//
// DATABASE is a directory of tables, or Memory for the in-memory database, whose tables all live
// in memory (./Memory names a directory of that name). A directory that does not exist is
// refused before anything runs. In a directory database a statement reaches an in-memory table
// through MEMORY ("create table memory T ...").
//
// Each -c text runs in the order given, as one statement object: prepared, given the --param
// values and executed. A text may hold several statements separated by ";". The --param values
// bind the ? markers of every text in order, each as a text value (an empty value binds NULL);
// the dialect does not compare text with numbers, so a number is written CAST(? AS INTEGER).
// Without -c the statements come from standard input: lines are gathered until one ends in
// ";" (blanks after it ignored), and the gathered text runs as one text; text left at the end
// of the input runs too. On a terminal the shell prompts ("tabula> ", "    -> " for the lines
// that continue a statement), edits lines and keeps a history in ~/.tabula_sql_history
// (libedit).
//
// A result prints its column names and then its rows on standard output: an aligned table by
// default (each column as wide as its widest value, numbers to the right, a line of dashes
// under the names, columns two blanks apart), or CSV with --csv (a header row of names; a field
// holding a comma, a quote, CR or LF is quoted, its quotes doubled; lines end in "\n", as
// tabula-info's CSV). NULL prints as an empty value in both. Values print as the SQL dialect
// converts them to text (SqlValueText); a memo prints its text, any other BLOB value its bytes
// in hex. A text that is not a SELECT reports "N rows affected" on standard error (for every N,
// 0 and 1 too); --quiet leaves that out.
//
// An engine error prints the engine's message with its code name and number on standard error.
// From -c texts or a standard input that is not a terminal, the first error ends the run with
// exit code 1 and nothing after it runs; on a terminal the shell goes on with the next
// statement. Exit codes: 0 success, 1 an engine error or a missing database directory, 2 a usage
// error.
#include <editline/readline.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/format/field_types.h"
#include "engine/format/values.h"
#include "engine/sql/data_query.h"
#include "engine/sql/sql_statement.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace tabula {
namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitEngineError = 1;
constexpr int kExitUsage = 2;

// GetField's value buffer: a field's value takes at most its PhysicalSize (at most 255 bytes).
constexpr std::size_t kValueBufferSize = 512;

constexpr const char* kPrompt = "tabula> ";
constexpr const char* kContinuationPrompt = "    -> ";
constexpr const char* kHistoryFile = ".tabula_sql_history";
constexpr int kHistoryLines = 1000;

void PrintUsage(std::ostream& out) {
  out << "usage: tabula-sql [--csv] [--quiet] [--param VALUE]... [-c SQL]... DATABASE\n"
         "  Runs SQL statements on DATABASE, a directory of tables, or Memory for the\n"
         "  in-memory database (whose tables live in memory only).\n"
         "  -c SQL         runs SQL (one or more statements separated by ;); given several\n"
         "                 times, the texts run in order. Without -c the statements come from\n"
         "                 standard input, each ended by a ; at the end of a line (on a\n"
         "                 terminal with a prompt, line editing and a history in\n"
         "                 ~/.tabula_sql_history).\n"
         "  --param VALUE  binds the next ? marker of each text to VALUE as text (an empty\n"
         "                 VALUE binds NULL); one --param per marker, in order. Compare a\n"
         "                 number with CAST(? AS INTEGER).\n"
         "  --csv          prints results as CSV (a header row of column names, NULL as an\n"
         "                 empty field) instead of an aligned table.\n"
         "  --quiet        does not report \"N rows affected\" on standard error.\n"
         "  Example:\n"
         "    tabula-sql --param 'Elena%' -c \"select Staff_ID, Staff_Name from Staff\n"
         "               where Staff_Name like ? order by Staff_ID\" data\n"
         "  Exit codes: 0 success, 1 an engine error (its message on standard error; nothing\n"
         "  after it runs, except at a terminal's prompt) or a missing database directory,\n"
         "  2 a usage error.\n";
}

int UsageError(const std::string& message) {
  if (!message.empty()) std::cerr << "tabula-sql: " << message << '\n';
  PrintUsage(std::cerr);
  return kExitUsage;
}

struct TArguments {
  bool csv = false;
  bool quiet = false;
  std::vector<std::string> params;
  std::vector<std::string> texts;
  std::string database;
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
    } else if (arg == "--csv") {
      arguments->csv = true;
    } else if (arg == "--quiet") {
      arguments->quiet = true;
    } else if (arg == "--param" || arg == "-c") {
      if (i + 1 == argc) return UsageError(arg + " needs a value");
      (arg == "-c" ? arguments->texts : arguments->params).push_back(argv[++i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + arg);
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.size() != 1) {
    return UsageError(operands.empty() ? "DATABASE is missing" : "more than one DATABASE");
  }
  arguments->database = operands[0];
  return 0;
}

// ---- Results -----------------------------------------------------------------------------------

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

// The text of field `field_no` of the result row `image`; empty for NULL.
std::string FieldText(TDataCursor& cursor, std::uint16_t field_no, const std::uint8_t* image) {
  const TFieldDescriptor& field = cursor.Descriptors()[field_no - 1];
  std::uint8_t value[kValueBufferSize] = {};
  if (cursor.GetField(field_no, image, value)) return std::string();
  if (field.FieldType != fldBlob) return SqlValueText(field, value);
  const std::vector<std::uint8_t> bytes = cursor.BlobValue(field_no, image);
  if (IsMemoType(field.FieldType, field.FieldSubType)) {
    return std::string(bytes.begin(), bytes.end());
  }
  return Hex(bytes);
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

void PrintCsvRow(const std::vector<std::string>& row) {
  std::string line;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line += ',';
    line += CsvField(row[i]);
  }
  std::cout << line << '\n';
}

// Prints `rows` (the first holds the names) as columns two blanks apart, each as wide as its
// widest cell, with a line of dashes under the names. Numbers stand to the right; no line ends
// in blanks.
void PrintTable(const std::vector<std::vector<std::string>>& rows,
                const std::vector<bool>& right_aligned) {
  std::vector<std::size_t> widths(right_aligned.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string padding(widths[i] - row[i].size(), ' ');
      if (i > 0) line += "  ";
      line += right_aligned[i] ? padding + row[i] : row[i] + padding;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << '\n';
  };
  print(rows.front());
  std::vector<std::string> dashes;
  for (std::size_t width : widths) dashes.push_back(std::string(width, '-'));
  print(dashes);
  for (std::size_t r = 1; r < rows.size(); ++r) print(rows[r]);
}

// Prints every row of the result cursor, from its first.
void PrintResult(TDataCursor& cursor, bool csv) {
  const std::vector<TFieldDescriptor>& fields = cursor.Descriptors();
  std::vector<std::string> names;
  std::vector<bool> right_aligned;
  for (const TFieldDescriptor& field : fields) {
    names.push_back(field.FieldName);
    right_aligned.push_back(IsNumericType(field.FieldType));
  }
  std::vector<std::vector<std::string>> rows = {names};
  if (csv) PrintCsvRow(names);
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
  cursor.SetToBegin();
  while (cursor.GetNextRecord(image.data()) == 0) {
    std::vector<std::string> row;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      row.push_back(FieldText(cursor, static_cast<std::uint16_t>(i + 1), image.data()));
    }
    if (csv) {
      PrintCsvRow(row);
    } else {
      rows.push_back(std::move(row));
    }
  }
  if (!csv) PrintTable(rows, right_aligned);
}

// ---- Statements --------------------------------------------------------------------------------

// A text that holds nothing but blanks and ";" is no statement.
bool IsBlankText(const std::string& text) {
  return text.find_first_not_of(" \t\r\n;") == std::string::npos;
}

class TShell {
 public:
  TShell(TDataDirectory& database, const TArguments& arguments)
      : database_(database), arguments_(arguments) {}

  // Runs one text (nothing for a blank one); false after an error, which it reported.
  bool Run(const std::string& text) {
    if (IsBlankText(text)) return true;
    try {
      TSqlStatement statement(database_);
      statement.Prepare(text);
      std::vector<TSqlParam> params;
      for (const std::string& value : arguments_.params) params.push_back(TSqlParam::Text(value));
      statement.SetParams(std::move(params));
      statement.Execute();
      if (statement.Result() != nullptr) PrintResult(*statement.Result(), arguments_.csv);
      std::cout.flush();
      if (statement.StatementKind() != skSelect && !arguments_.quiet) {
        std::cerr << statement.RowsAffected() << " rows affected\n";
      }
      return true;
    } catch (const ETabulaEngineError& e) {
      std::cout.flush();
      std::cerr << "tabula-sql: " << e.what() << " [" << EngineErrorName(e.ErrorCode()) << ", "
                << e.ErrorCode() << "]\n";
    } catch (const std::exception& e) {
      std::cout.flush();
      std::cerr << "tabula-sql: " << e.what() << '\n';
    }
    return false;
  }

 private:
  TDataDirectory& database_;  // not owned
  const TArguments& arguments_;
};

bool EndsStatement(const std::string& line) {
  const std::size_t last = line.find_last_not_of(" \t\r");
  return last != std::string::npos && line[last] == ';';
}

// The lines of standard input: from libedit with a prompt on a terminal, else plain.
class TLineReader {
 public:
  explicit TLineReader(bool terminal) : terminal_(terminal) {
    if (!terminal_) return;
    if (const char* home = std::getenv("HOME")) history_ = std::string(home) + "/" + kHistoryFile;
    stifle_history(kHistoryLines);
    if (!history_.empty()) read_history(history_.c_str());
  }
  ~TLineReader() {
    if (!history_.empty()) write_history(history_.c_str());
  }

  // False at the end of the input.
  bool ReadLine(bool continuation, std::string* line) {
    if (!terminal_) return static_cast<bool>(std::getline(std::cin, *line));
    char* read = readline(continuation ? kContinuationPrompt : kPrompt);
    if (read == nullptr) {
      std::cout << '\n';
      return false;
    }
    *line = read;
    std::free(read);
    if (!IsBlankText(*line)) add_history(line->c_str());
    return true;
  }

 private:
  bool terminal_;
  std::string history_;  // empty: no history file
};

// Runs the statements of standard input; on a terminal an error does not end the run.
int RunInput(TShell& shell) {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  TLineReader reader(terminal);
  std::string text;
  std::string line;
  bool more = true;
  while (more) {
    more = reader.ReadLine(!text.empty(), &line);
    if (more) {
      if (text.empty() && IsBlankText(line)) continue;
      text += line + '\n';
      if (!EndsStatement(line)) continue;
    }
    if (!shell.Run(text) && !terminal) return kExitEngineError;
    text.clear();
  }
  return kExitSuccess;
}

int Run(const TArguments& arguments) {
  const bool memory = arguments.database == "Memory";
  std::error_code error;
  if (!memory && !std::filesystem::is_directory(arguments.database, error)) {
    std::cerr << "tabula-sql: database directory not found: " << arguments.database << '\n';
    return kExitEngineError;
  }
  TDataSession session;
  TDataDirectory& database = memory ? *session.OpenDatabase("Memory", std::string())
                                    : *session.OpenDatabase("", arguments.database);
  TShell shell(database, arguments);
  if (arguments.texts.empty()) return RunInput(shell);
  for (const std::string& text : arguments.texts) {
    if (!shell.Run(text)) return kExitEngineError;
  }
  return kExitSuccess;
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
    std::cerr << "tabula-sql: " << e.what() << '\n';
    return tabula::kExitEngineError;
  }
}
