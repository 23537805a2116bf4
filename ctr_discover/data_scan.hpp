// Evidence the reach walk cannot see by itself: which text words are data
// (literal pools, jump tables, strings, text-like and pointer-table runs), the
// code targets such tables reveal, and code addresses stored as pointers.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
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

// On up to `threads` threads; the marks are the same for every count.
TextMarks compute_text_marks(const CodeImage& image, std::size_t threads = 1);

using DataRefs = std::map<std::uint32_t, std::vector<std::uint32_t>>;

struct DataScan {
  Bitmap data;
  DataRefs data_refs;  // filled only by scan_data_and_targets when recording
  std::vector<std::uint32_t> targets;  // ascending, without duplicates
  // (data word, referring site) pairs when recording, in no particular order
  std::vector<std::pair<std::uint32_t, std::uint32_t>> refs;
};

// What the scans of one image found in each slice of the text, for the parts
// that read the reached words only near their sites (PC-based uses, constant
// jumps, ADD PC tables): a slice whose reached words, with 16 on either side,
// are as at one of its last scans takes what that scan found there.
struct ScanMemo {
  struct Seen {
    Bitmap window;  // reached over the slice and 16 words on either side
    DataScan found;
  };
  std::vector<std::vector<Seen>> slices;  // per slice, the latest scan first
};

// The scan with its references as pairs only. The near-site parts run in
// slices of the text and the other steps as parts of their own, on up to
// `threads` threads; the parts are merged in a fixed order, so the result is
// the same for every thread count, and with a memo or without.
DataScan scan_data_words(const CodeImage& image, const TextMarks& marks, const Bitmap& reached, bool record,
                         std::size_t threads, ScanMemo* memo = nullptr);

// The references of a scan by data word, sites ascending and without
// duplicates; only words set in keep, when given.
DataRefs data_refs_of(const CodeImage& image, const DataScan& scan, const Bitmap* keep);

DataScan scan_data_and_targets(const CodeImage& image, const TextMarks& marks,
                               const Bitmap& reached, bool record, std::size_t threads = 1);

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
