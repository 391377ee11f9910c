// What the command-line tools that change a table share: the names of a table's files, the
// progress line on standard error, and where an encrypted table's password comes from.
//
// Each tool is one executable of its own; this header is included by the tools' single source
// files only (everything here is inline).
//
// Thread-safety: the tools' main thread only (the password prompt changes the terminal's
// settings and its signal handlers).
#pragma once

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <iostream>
#include <string>

#include "engine/base/engine_error.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_session.h"

namespace tabula {

// A file of the table: the table path with its extension (if any) replaced by `extension`.
// An engine error as every tool reports it on standard error: the tool's name, the message, the
// code's name and number.
inline void ReportEngineError(const char* tool, const ETabulaEngineError& error) {
  std::cout.flush();
  std::cerr << tool << ": " << error.what() << " [" << EngineErrorName(error.ErrorCode()) << ", "
            << error.ErrorCode() << "]\n";
}

inline std::string TableFileName(const std::string& table, const char* extension) {
  const std::size_t slash = table.find_last_of("/\\");
  const std::size_t dot = table.find_last_of('.');
  const bool has_extension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_extension ? table.substr(0, dot) : table) + extension;
}

// ---- Progress ----------------------------------------------------------------------------------

// Shows an engine operation's progress on standard error: one line rewritten in place on a
// terminal ("STEP  PERCENT%"), plain "STEP PERCENT%" lines otherwise, nothing when quiet.
class TProgressLine {
 public:
  explicit TProgressLine(bool quiet) : quiet_(quiet), terminal_(isatty(STDERR_FILENO) == 1) {}
  ~TProgressLine() { Clear(); }
  TProgressLine(const TProgressLine&) = delete;
  TProgressLine& operator=(const TProgressLine&) = delete;

  void Show(const std::string& step, int percent) {
    if (quiet_) return;
    const std::string text = step + "  " + std::to_string(percent) + "%";
    if (!terminal_) {
      std::cerr << step << ' ' << percent << "%\n";
      return;
    }
    std::string line = "\r" + text;
    if (text.size() < shown_) line += std::string(shown_ - text.size(), ' ');
    std::cerr << line << std::flush;
    shown_ = text.size();
  }

  // Removes the terminal line (before other output, and at the end).
  void Clear() {
    if (shown_ == 0) return;
    std::cerr << '\r' << std::string(shown_, ' ') << '\r' << std::flush;
    shown_ = 0;
  }

 private:
  bool quiet_;
  bool terminal_;
  std::size_t shown_ = 0;  // length of the line on the terminal; 0 when none is shown
};

// ---- Password ----------------------------------------------------------------------------------

// The terminal settings to restore when a signal ends the prompt with echo turned off.
inline struct termios g_saved_terminal;

inline void RestoreTerminalAndRaise(int signal_number) {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Asks for a password on the terminal without echo; false when none could be read.
inline bool PromptPassword(const std::string& table, std::string* password) {
  std::cerr << "Password for table " << table << ": " << std::flush;
  struct termios quiet;
  const bool echo_off = tcgetattr(STDIN_FILENO, &g_saved_terminal) == 0;
  struct sigaction restore = {}, old_int = {}, old_term = {};
  if (echo_off) {
    restore.sa_handler = RestoreTerminalAndRaise;
    sigaction(SIGINT, &restore, &old_int);
    sigaction(SIGTERM, &restore, &old_term);
    quiet = g_saved_terminal;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool read = static_cast<bool>(std::getline(std::cin, *password));
  if (echo_off) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
  } else {
    std::cerr << '\n';
  }
  return read;
}

// Where an encrypted table's password comes from: a file named on the command line, else the
// terminal (three tries). The cursor asks through its password callback while the session
// lacks the table's password; the answer goes into the session's password list. Never from
// the command line itself, where other users could read it.
class TPasswordSource {
 public:
  // `tool` prefixes the "wrong password" message.
  explicit TPasswordSource(std::string tool) : tool_(std::move(tool)) {}

  // Reads the first line of `file` (when not empty); false when it cannot be read.
  bool Load(const std::string& file) {
    if (file.empty()) return true;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::getline(in, password_);
    if (in.bad()) return false;
    if (!password_.empty() && password_.back() == '\r') password_.pop_back();
    from_file_ = true;
    return true;
  }

  // REQUIRES: `session` and this source outlive the cursor's use of the callback.
  void Install(TDataSession& session, TDataCursor& cursor) {
    cursor.SetPasswordCallback(
        [this, &session](TDataCursor& sender, void*) { return Supply(session, sender); }, nullptr);
  }

 private:
  static constexpr int kPasswordTries = 3;

  // True when a password was added to the session for the engine to try.
  bool Supply(TDataSession& session, TDataCursor& cursor) {
    std::string password;
    if (from_file_) {
      if (file_tried_) return false;
      file_tried_ = true;
      password = password_;
    } else {
      if (isatty(STDIN_FILENO) != 1 || tries_ == kPasswordTries) return false;
      if (tries_ > 0) std::cerr << tool_ << ": wrong password\n";
      ++tries_;
      if (!PromptPassword(cursor.TableName(), &password)) return false;
    }
    session.AddPassword(password);
    return true;
  }

  std::string tool_;
  std::string password_;
  bool from_file_ = false;
  bool file_tried_ = false;
  int tries_ = 0;
};

}  // namespace tabula
