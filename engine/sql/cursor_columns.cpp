/*
 * Reads the column values of a cursor's records for expression evaluation and answers TEXTSEARCH.
 * BLOB fields are fetched through the cursor as whole values, and every other field goes to the
 * record-image base class. TextSearch fetches its column through FetchColumn, splits the column
 * text and the search words under the cursor's collation and text-index parameters, and needs
 * every search word to match.
 */
#include "engine/sql/cursor_columns.h"

#include <cstring>
#include <vector>

#include "engine/format/collation.h"
#include "engine/format/data_file_format.h"

namespace tabula {

// A BLOB is read in two steps: ReadFieldValue only reports NULL from the image, then the cursor
// supplies the bytes. The copy ends in a zero byte, and size counts that byte only for memo
// subtypes, e.g. 5 bytes give size 6 for a memo and 5 for a plain BLOB.
void TCursorColumns::FetchColumn(const std::uint8_t* record, TExpToken& column) {
  const std::size_t index = column.field_number - 1u;
  const auto& fields = cursor_.Descriptors();
  if (record != nullptr && column.field_number != 0 && index < fields.size() &&
      fields[index].FieldType == fldBlob) {
    bool is_null = true;
    std::uint8_t slot[16] = {};
    ReadFieldValue(fields[index], record, static_cast<std::size_t>(cursor_.RecordSize()), slot,
                   &is_null);
    if (is_null) {
      column.null = 1;
      column.size = 0;
      return;
    }
    const std::vector<std::uint8_t> data = cursor_.BlobValue(column.field_number, record);
    const bool memo =
        fields[index].FieldSubType == fldstMemo || fields[index].FieldSubType == fldstFmtMemo;
    column.SetSize(static_cast<std::uint32_t>(data.size() + 1));
    if (!data.empty()) std::memcpy(column.Value(), data.data(), data.size());
    column.Value()[data.size()] = 0;
    column.size = static_cast<std::uint32_t>(data.size() + (memo ? 1 : 0));
    column.null = 0;
    return;
  }
  // Non-BLOB fields, a null record and a field number out of range go to the base class, which
  // marks the last two NULL.
  TRecordImageColumns::FetchColumn(record, column);
}

// True only when every search word matches at least once; *occurrences adds the Count of each
// matching text word, e.g. words "red blu*" over text counting red 2 and blue 1 give 3.
bool TCursorColumns::TextSearch(const TExpToken& column, const std::string& words,
                                const std::uint8_t* record, std::int32_t* occurrences) {
  *occurrences = 0;
  if (!cursor_.FieldHasTextIndex(column.field_number)) return false;
  TExpTokenPtr value = NewExpToken();
  value->field_number = column.field_number;
  FetchColumn(record, *value);
  if (value->null) return false;
  const TCollation* collation = FindCollation(cursor_.LocaleID(), cursor_.SortID());
  if (collation == nullptr) collation = FindCollation(0, 0);
  // Loaded on the first search and kept for this object's lifetime.
  if (!params_loaded_) {
    params_ = cursor_.TextIndexParams();
    params_loaded_ = true;
  }
  const std::vector<TWordCount> text =
      SplitWords(*collation, value->StringValue(), params_.SpaceChars, params_.IncludeChars, false);
  const std::vector<TWordCount> wanted =
      SplitWords(*collation, words, params_.SpaceChars, params_.IncludeChars, true);
  if (wanted.empty()) return false;
  for (const TWordCount& word : wanted) {
    // The text index holds no stop words: a search for one finds nothing.
    if (IsStopWord(*collation, params_.StopWords, word.Word)) return false;
    // A trailing '*' asks for a prefix match on the text before the first '*'.
    const bool prefix = !word.Word.empty() && word.Word.back() == '*';
    const std::string stem = prefix ? word.Word.substr(0, word.Word.find('*')) : word.Word;
    int count = 0;
    for (const TWordCount& candidate : text) {
      const bool match = prefix ? collation->CompareText(candidate.Word.c_str(), stem.c_str(), true,
                                                         stem.size()) == 0
                                : collation->Compare(candidate.Word, stem, true) == 0;
      if (match && !IsStopWord(*collation, params_.StopWords, candidate.Word)) {
        count += candidate.Count;
      }
    }
    if (count == 0) return false;
    *occurrences += count;
  }
  return true;
}

}  // namespace tabula
