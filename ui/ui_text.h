// Text at the edge between the engine and Qt.
//
// Engine texts (field values, names, messages) are 8-bit Latin-1 characters; Qt works in
// UTF-16. The controls convert here and nowhere else, so that a character the engine cannot
// hold becomes "?" in one place and every control agrees on it.
//
// Thread-safety: pure functions.
#pragma once

#include <QString>
#include <string>

namespace corvantis {

QString ToQString(const std::string& text);
// Characters above U+00FF become "?".
std::string ToEngineText(const QString& text);

}  // namespace corvantis
