// Reach walk (FIFO queue, one action per instruction class), the fixpoint with
// the data-word scan, and the stored-pointer reruns.
#include "ctr_discover/flow.hpp"

#include <algorithm>
#include <deque>

namespace ctr_discover::flow {
namespace {

constexpr std::uint32_t bits(std::uint32_t w, int hi, int lo) {
  return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}

// Whether a word reads LR, judged from its register fields.
bool reads_lr(std::uint32_t w) {
  const unsigned rn = bits(w, 19, 16), rd = bits(w, 15, 12), rs = bits(w, 11, 8), rm = bits(w, 3, 0);
  const bool b7 = bits(w, 7, 7), b4 = bits(w, 4, 4);
  const bool any_field = rn == 14 || rd == 14 || rs == 14 || rm == 14;
  switch (bits(w, 27, 25)) {
    case 0x0:
      if (!(b7 && b4)) return rn == 14 || rm == 14 || (b4 && rs == 14);
      if (bits(w, 6, 5) != 0) return rn == 14 || (!bits(w, 22, 22) && rm == 14);
      return any_field;  // multiplies
    case 0x1:
      return (w & 0x0FB00000) != 0x03000000 && rn == 14;  // MOVW, MOVT read nothing
    case 0x3:
      return b4 ? any_field : (rn == 14 || rm == 14);
    case 0x5:
    case 0x7:
      return false;
    default:
      return rn == 14;
  }
}

std::size_t count_set(const Bitmap& map) {
  return static_cast<std::size_t>(std::count_if(map.begin(), map.end(), [](std::uint8_t b) { return b != 0; }));
}

// b is ascending and without duplicates (a set, or a list made by this).
template <class Set>
std::vector<std::uint32_t> sorted_union(std::vector<std::uint32_t> a, const Set& b) {
  if (!std::is_sorted(a.begin(), a.end())) std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::vector<std::uint32_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

std::uint8_t walk_step(const DecodedArm& d) {
  std::uint8_t step = StepContinue;
  switch (d.kind) {
    case ArmClass::Unknown:
      step = StepInvalid;
      break;
    case ArmClass::SimpleAlu:
    case ArmClass::LoadStoreImm:
      if (d.rd == 15 && (d.kind == ArmClass::SimpleAlu || d.is_load)) step = StepResolve;
      break;
    case ArmClass::Branch:
      step = StepBranch;
      break;
    case ArmClass::BranchLink:  // BLX immediate: the Thumb target is not walked
      step = d.cond == 15 ? StepFallThrough : StepCall;
      break;
    case ArmClass::BranchExchange:
      step = (d.word & 0x0FFFFFF0) == 0x012FFF30 ? StepFallThrough : StepResolve;  // BLX Rm
      break;
    case ArmClass::Svc:
      step = StepFallThrough;
      break;
    case ArmClass::Vfp:
      break;
    default:
      if (arm32::decode::is_trap(d.word)) step = StepStop;  // a trap has no successor
      else if (d.control_transfer) step = StepResolve;
      break;
  }
  return static_cast<std::uint8_t>(step | (unconditional(d) ? kStepUnconditional : 0));
}

std::optional<std::uint32_t> link_register_value(const CodeImage& image, const Bitmap& allowed,
                                                 const Bitmap& blocked, std::uint32_t site) {
  // Without a word writing LR in the 16 before the site there is no value.
  if (const auto si = image.text_index(site); si && !image.lr_written_within(*si, 16)) return std::nullopt;
  std::uint32_t at = site;
  for (int k = 0; k < 16 && at >= 4; ++k) {
    at -= 4;
    const auto idx = image.text_index(at);
    if (!idx || bit_at(blocked, *idx)) break;
    const DecodedArm& d = image.decoded[*idx];
    const auto m = image.written_at(*idx);
    if (!m || (*m & (1u << 14))) break;
    if (d.cond == 15 || reads_lr(d.word)) return std::nullopt;
  }
  return resolve_register_value(image, allowed, &blocked, site, 14, true);
}

namespace {

// Walks from the seeds over r, whose walk bitmaps are clear or those of an
// earlier walk over the same data words: what a word does depends on that
// word and the data words alone, so going on from an earlier walk gives the
// walk of both seed lists.
void walk_on(const CodeImage& image, FlowResult& r, const std::vector<std::uint32_t>& seeds,
             const Bitmap& data_words) {
  const Bitmap all(image.text_words(), 1);
  std::deque<std::uint32_t> queue;

  for (std::uint32_t s : seeds) {
    const auto idx = image.text_index(s);
    if (!idx) continue;
    set_bit(r.targets, *idx);
    set_bit(r.leaders, *idx);
    queue.push_back(s);
  }
  auto usable = [&](std::uint32_t a) {  // a text word that is not data
    const auto idx = image.text_index(a);
    return idx && !bit_at(data_words, *idx) ? idx : std::nullopt;
  };
  auto lead = [&](std::uint32_t a) {
    if (const auto idx = usable(a)) {
      set_bit(r.leaders, *idx);
      queue.push_back(a);
    }
  };
  // Resolve LR: a constant return address makes the site call-like.
  auto resolve_lr = [&](std::uint32_t site, std::optional<std::uint32_t> unless) {
    const auto v = link_register_value(image, all, data_words, site);
    if (!v || (unless && *v == *unless) || !usable(*v)) return;
    r.resume[site] = *v;
    lead(*v);
  };

  while (!queue.empty()) {
    const std::uint32_t j = queue.front();
    queue.pop_front();
    std::uint32_t a = j;
    for (;;) {
      const auto idx = image.text_index(a);
      // idx is inside every bitmap here, so the reads need no further checks.
      if (!idx || r.reached[*idx] || r.invalid[*idx] || data_words[*idx]) break;
      // One byte per word says what the walk does there; the decoded record
      // is read only for branches, so the walk stays in a small array.
      const std::uint8_t step = image.walk_steps[*idx];
      const bool uncond = step & kStepUnconditional;
      if ((step & kStepKind) == StepInvalid) {
        r.invalid[*idx] = 1;
        break;
      }
      r.reached[*idx] = 1;
      enum { Continue, FallThrough, Stop } next = Continue;
      switch (step & kStepKind) {
        case StepResolve:
          resolve_lr(a, std::nullopt);
          next = uncond ? Stop : FallThrough;
          break;
        case StepBranch: {
          const std::uint32_t t = arm32::decode::branch_target(a, image.words[*idx]);
          resolve_lr(a, t);
          if (const auto ti = image.text_index(t)) {
            set_bit(r.targets, *ti);
            lead(t);
          }
          next = uncond ? Stop : FallThrough;
          break;
        }
        case StepCall: {
          next = FallThrough;
          const std::uint32_t t = arm32::decode::branch_target(a, image.words[*idx]);
          const auto ti = image.text_index(t);
          if (ti) {
            set_bit(r.targets, *ti);
            lead(t);
          }
          // BL to LDR Rt, [LR], #4: the word after the BL is an inline argument.
          if (uncond && ti && (image.words[*ti] & 0xFFFF0FFF) == 0xE49E0004 &&
              bits(image.words[*ti], 15, 12) < 14) {
            r.resume[a] = a + 8;
            lead(a + 8);
            next = Stop;
          }
          break;
        }
        case StepFallThrough:
          next = FallThrough;
          break;
        case StepStop:
          next = Stop;
          break;
        default:
          break;
      }
      if (next == Stop || a + 4 < a) break;
      if (next == FallThrough) {
        const auto ni = usable(a + 4);
        if (!ni) break;
        set_bit(r.leaders, *ni);
      }
      a += 4;
    }
  }
}

// Memo entries are whole walks: at most this many, and at most this many
// bytes of them (five bitmaps each).
constexpr std::size_t kWalkMemoDepth = 16;
constexpr std::size_t kWalkMemoBytes = 64u << 20;

}  // namespace

FlowResult reach_walk(const CodeImage& image, const std::vector<std::uint32_t>& seeds,
                      const Bitmap& data_words) {
  const std::size_t n = image.text_words();
  FlowResult r;
  r.reached.assign(n, 0);
  r.invalid.assign(n, 0);
  r.targets.assign(n, 0);
  r.leaders.assign(n, 0);
  walk_on(image, r, seeds, data_words);
  return r;
}

FlowRunner::FlowRunner(const CodeImage& image, std::size_t threads)
    : image_(image), threads_(threads), marks_(compute_text_marks(image, threads)),
      walk_memo_depth_(std::min(kWalkMemoDepth, kWalkMemoBytes / (5 * image.text_words() + 1))) {}

FlowResult FlowRunner::walk(const std::vector<std::uint32_t>& seeds, const Bitmap& data_words) {
  // The earlier walk over these data words from the most seeds that all are
  // among these.
  const Walked* from = nullptr;
  for (const Walked& w : walks_)
    if ((!from || w.seeds.size() > from->seeds.size()) && w.data_words == data_words &&
        std::includes(seeds.begin(), seeds.end(), w.seeds.begin(), w.seeds.end()))
      from = &w;
  FlowResult r;
  if (from) {
    std::vector<std::uint32_t> more;
    std::set_difference(seeds.begin(), seeds.end(), from->seeds.begin(), from->seeds.end(),
                        std::back_inserter(more));
    r = from->walk;
    walk_on(image_, r, more, data_words);
  } else {
    r = reach_walk(image_, seeds, data_words);
  }
  if (walk_memo_depth_ == 0) return r;
  if (walks_.size() == walk_memo_depth_) walks_.pop_back();
  walks_.insert(walks_.begin(), Walked{data_words, seeds, r});
  return r;
}

// The fixpoint without its data_refs; the scan of the final walk is left in
// `scan`, so that the references are built only for results that are kept.
FlowResult FlowRunner::fixpoint(const std::vector<std::uint32_t>& seeds, DataScan& scan) {
  const CodeImage& image = image_;
  const std::size_t n = image.text_words();
  Bitmap data_words(n, 0);
  std::vector<std::uint32_t> extra;
  Bitmap prev_reached, prev_marks;
  std::vector<std::uint32_t> prev_targets;
  FlowResult walk;
  std::uint64_t passes = 0;
  for (std::uint64_t p = 1;; ++p) {
    const std::vector<std::uint32_t> s = sorted_union(seeds, extra);
    walk = this->walk(s, data_words);
    // Every pass records its references, so that the last one needs no rescan.
    scan = scan_data_words(image, marks_, walk.reached, true, threads_, &scans_);
    Bitmap is_target(n, 0);
    for (std::uint32_t t : scan.targets)
      if (const auto idx = image.text_index(t)) is_target[*idx] = 1;
    Bitmap marks_now(n, 0);
    for (std::size_t i = 0; i < n; ++i) marks_now[i] = scan.data[i] && !walk.targets[i] && !is_target[i];
    if (p > 1 && walk.reached == prev_reached && marks_now == prev_marks && scan.targets == prev_targets) {
      passes = p;
      break;
    }
    if (marks_now == data_words && scan.targets == extra) {
      passes = p + 1;
      break;
    }
    if (p == 32) {
      if (count_set(marks_now) < count_set(data_words)) {
        data_words = std::move(marks_now);
        walk = this->walk(s, data_words);
        scan = scan_data_words(image, marks_, walk.reached, true, threads_, &scans_);
      }
      passes = 32;
      break;
    }
    prev_reached = walk.reached;
    prev_marks = marks_now;
    prev_targets = scan.targets;
    data_words = std::move(marks_now);
    extra = std::move(scan.targets);
  }
  walk.data_words = std::move(data_words);
  walk.passes = passes;
  return walk;
}

FlowResult FlowRunner::flow_fixpoint(const std::vector<std::uint32_t>& seeds) {
  DataScan scan;
  FlowResult r = fixpoint(seeds, scan);
  r.data_refs = data_refs_of(image_, scan, &r.data_words);
  return r;
}

FlowResult address_aware_flow(const CodeImage& image, const std::vector<std::uint32_t>& seeds,
                              std::size_t threads) {
  return FlowRunner(image, threads).address_aware_flow(seeds);
}

FlowResult FlowRunner::address_aware_flow(const std::vector<std::uint32_t>& seeds) {
  const CodeImage& image = image_;
  std::vector<std::uint32_t> s = sorted_union(seeds, std::vector<std::uint32_t>{});
  DataScan scan;
  FlowResult r = fixpoint(s, scan);
  const std::set<std::uint32_t> x = address_taken_entries(image, r, r.data_words, nullptr, 0);
  if (!x.empty()) {
    s = sorted_union(s, x);
    r = fixpoint(s, scan);
  }
  r.data_refs = data_refs_of(image, scan, &r.data_words);
  const std::set<std::uint32_t> y = address_taken_entries(image, r, r.data_words, &r.data_refs, 1);
  std::set<std::uint32_t> taken = x;
  taken.insert(y.begin(), y.end());
  const bool rerun = std::any_of(y.begin(), y.end(), [&](std::uint32_t a) {
    const auto idx = image.text_index(a);
    return idx && !(r.reached[*idx] && r.leaders[*idx]);
  });
  if (rerun) r = flow_fixpoint(sorted_union(s, y));
  r.address_taken = std::move(taken);
  return r;
}

}  // namespace ctr_discover::flow
