// Evidence the reach walk cannot see by itself: which text words are data
// (literal pools, jump tables, strings, text-like and pointer-table runs), the
// code targets such tables reveal, and code addresses stored as pointers.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "ctr_discover/code_image.hpp"

namespace ctr_discover::flow {

// Content marks of the text words, computed once per walk.
struct TextMarks {
  Bitmap ascii_or_zero;
  Bitmap ascii;
  Bitmap utf16_or_zero;
  Bitmap utf16;
  Bitmap self_relative;
};

TextMarks compute_text_marks(const CodeImage& image);

using DataRefs = std::map<std::uint32_t, std::vector<std::uint32_t>>;

struct DataScan {
  Bitmap data;
  DataRefs data_refs;  // filled only when recording
  std::set<std::uint32_t> targets;
};

DataScan scan_data_and_targets(const CodeImage& image, const TextMarks& marks,
                               const Bitmap& reached, bool record);

// Sets one data mark (text addresses only) and, when recording, notes the site.
void mark_data_word(const CodeImage& image, DataScan& scan, std::uint32_t address,
                    std::uint32_t site, bool record);

struct FlowResult;

// Stored code pointers: mode 0 looks at words outside the text, mode 1 at
// unreached, valid text words.
std::set<std::uint32_t> address_taken_entries(const CodeImage& image, const FlowResult& flow,
                                              const Bitmap& data_words, const DataRefs* data_refs,
                                              int mode);

}  // namespace ctr_discover::flow
