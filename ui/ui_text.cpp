/*
 * Converts between byte strings read as Latin-1 and UTF-16 strings.
 */
#include "ui/ui_text.h"

namespace corvantis {

QString ToQString(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToEngineText(const QString& text) {
  std::string result;
  result.reserve(static_cast<std::size_t>(text.size()));
  for (const QChar c : text) result += c.unicode() <= 0xFF ? static_cast<char>(c.unicode()) : '?';
  return result;
}

}  // namespace corvantis
