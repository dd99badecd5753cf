// Delimited text files: decodes the text, guesses the delimiter from the first records, and
// makes one table row per record, letting the header heuristic decide about the first row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"

namespace dozavu::formats::csv {

// Reads records one by one from text: the double quote encloses a field (delimiters and line
// breaks inside are literal, two quotes stand for one); records end at LF, CR or CRLF;
// records may differ in length.
class RecordReader {
 public:
  RecordReader(std::string_view text, char delimiter) : s_(text), delim_(delimiter) {}
  // False at the end of the text; otherwise fills `fields` (cleared first).
  bool next(std::vector<std::string>& fields);

 private:
  std::string_view s_;
  size_t pos_ = 0;
  char delim_;
};

// The text of the file as UTF-8 (byte-order marks, UTF-8, else windows-1252).
std::string decode(std::string_view bytes);
char sniff_delimiter(std::string_view text);
// Fails only when padding the ragged rows would pass the table content budget.
Result<model::Document> parse(std::string_view bytes);

}  // namespace dozavu::formats::csv
