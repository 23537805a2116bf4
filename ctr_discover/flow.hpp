// The address-aware control-flow walk: a fixpoint of a reach walk from seeds
// and the data-word scan, whose data marks and targets feed the next walk, at
// most 32 passes; then up to two more fixpoint runs with stored code pointers.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "ctr_discover/code_image.hpp"
#include "ctr_discover/data_scan.hpp"
#include "ctr_discover/target_scans.hpp"

namespace ctr_discover::flow {

struct FlowResult {
  Bitmap reached;     // walked as code
  Bitmap invalid;     // the walk arrived at an Unknown word
  Bitmap targets;     // seeds and direct B/BL targets
  Bitmap leaders;     // block starts
  Bitmap data_words;  // data
  // Site -> where execution continues after it; only ever looked up by site.
  std::unordered_map<std::uint32_t, std::uint32_t> resume;
  DataRefs data_refs;  // data word -> referring sites, keys with data_words set
  std::set<std::uint32_t> address_taken;
  std::uint64_t passes = 0;
};

// Never fails; seeds that are not text addresses are ignored. The data-word
// scans use up to `threads` threads; the result is the same for every count.
FlowResult address_aware_flow(const CodeImage& image, const std::vector<std::uint32_t>& seeds,
                              std::size_t threads = 1);

// The flows of one image, one after the other, as discovery asks for them
// with growing seeds; each result is the same as address_aware_flow's. Work
// the flows share is done once: the text marks; walks, since a walk over the
// same data words from more seeds goes on from an earlier one (a walk is the
// closure of its seeds); and the scan's near-site slices (ScanMemo).
class FlowRunner {
 public:
  FlowRunner(const CodeImage& image, std::size_t threads);
  FlowResult address_aware_flow(const std::vector<std::uint32_t>& seeds);

 private:
  struct Walked {
    Bitmap data_words;
    std::vector<std::uint32_t> seeds;  // sorted
    FlowResult walk;
  };
  FlowResult walk(const std::vector<std::uint32_t>& seeds, const Bitmap& data_words);
  FlowResult fixpoint(const std::vector<std::uint32_t>& seeds, DataScan& scan);
  FlowResult flow_fixpoint(const std::vector<std::uint32_t>& seeds);

  const CodeImage& image_;
  std::size_t threads_;
  TextMarks marks_;
  ScanMemo scans_;
  std::vector<Walked> walks_;  // the latest first
  std::size_t walk_memo_depth_;
};

// One walk: reached, invalid, targets, leaders and resume of the result.
FlowResult reach_walk(const CodeImage& image, const std::vector<std::uint32_t>& seeds,
                      const Bitmap& data_words);

// What the reach walk does at a word, by its decoded record: the low bits one
// of the Step values, kStepUnconditional for conditions 14 and 15. The code
// image keeps one per text word.
enum Step : std::uint8_t {
  StepContinue,     // go on with the next word
  StepInvalid,      // an Unknown word: mark it and end the walk
  StepResolve,      // a transfer through PC: resolve LR, then stop or fall through
  StepBranch,       // B
  StepCall,         // BL
  StepFallThrough,  // BLX, SVC
  StepStop,         // a trap
};
inline constexpr std::uint8_t kStepKind = 0x0F;
inline constexpr std::uint8_t kStepUnconditional = 0x80;
std::uint8_t walk_step(const DecodedArm& d);

// A constant return address in LR just before site (MOV LR, PC; ADD LR, PC,
// #imm; a literal load), read back over at most 16 instructions.
std::optional<std::uint32_t> link_register_value(const CodeImage& image, const Bitmap& allowed,
                                                 const Bitmap& blocked, std::uint32_t site);

}  // namespace ctr_discover::flow
