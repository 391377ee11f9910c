/*
 * Checks the conversion between engine text, read as Latin-1, and QString, and the exact lookup of
 * codes in a code list.
 */
#include "ui/ui_text.h"

#include <gtest/gtest.h>

#include "ui/code_list.h"

namespace corvantis {
namespace {

TEST(UiTextTest, LatinOneRoundTripsAndWiderCharactersBecomeQuestionMarks) {
  const std::string latin = "Z\xfcrich \xe9t\xe9";
  EXPECT_EQ(ToQString(latin), QString::fromUtf8("Zürich été"));
  EXPECT_EQ(ToEngineText(ToQString(latin)), latin);
  EXPECT_EQ(ToEngineText(QString::fromUtf8("a€b")), "a?b");
  // An embedded NUL is kept: three bytes give three characters.
  EXPECT_EQ(ToQString(std::string("a\0b", 3)).size(), 3);
}

TEST(UiTextTest, CodeListFindsExactCodesOnly) {
  const TCodeList list = {{"Full Read/Write", "W"}, {"Read Only", "R"}};
  EXPECT_EQ(IndexOfCode(list, "R"), 1);
  // The lookup is case-sensitive, and an empty code matches nothing.
  EXPECT_EQ(IndexOfCode(list, "r"), -1);
  EXPECT_EQ(IndexOfCode(list, ""), -1);
}

}  // namespace
}  // namespace corvantis
