// The discovery driver: layout and checks, evidence and walks, switch targets,
// blocks with classified edges, function entries, folding of inverse-predicated
// blocks, function closure and residue functions, then the digests. Ordered
// containers fix every iteration order; look-ups by address are by text index.
#include "ctr_discover/discover.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "arm32/sha256.hpp"
#include "ctr_discover/flow.hpp"
#include "platform/os.hpp"
#include "platform/thread.hpp"

namespace ctr_discover::discover {
namespace {

using flow::ArmClass;
using flow::Bitmap;
using flow::DecodedArm;
using flow::FlowResult;

// Caps the count that default_threads picks, even when its caller allows more. An explicit thread
// count passed to discover_program does not go through this cap.
constexpr std::uint64_t kMaxThreads = 8;
constexpr std::uint32_t kParallelTextBytes = 256 * 1024;

// Indexed by the condition field of an ARM instruction. Neighbours are inverses, so flipping bit 0
// of an index gives the opposite condition: 0 (eq) becomes 1 (ne), 11 (lt) becomes 10 (ge). Fields
// 14 and 15 have no entry, so the index must be tested to be below 14 first.
constexpr const char* kCondNames[14] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs",
                                        "vc", "hi", "ls", "ge", "lt", "gt", "le"};

// Built byte by byte, so neither host byte order nor alignment matters. There is no bounds check:
// the caller must make sure that offset + 4 does not pass the end of the span.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t offset) {
  return std::uint32_t{b[offset]} | std::uint32_t{b[offset + 1]} << 8 |
         std::uint32_t{b[offset + 2]} << 16 | std::uint32_t{b[offset + 3]} << 24;
}

std::string hex8(std::uint32_t v) {
  // Eight digits and the terminating zero. The fixed width keeps generated names uniform: 0x100000
  // gives "00100000".
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

int cond_index(const std::string& name) {
  for (int i = 0; i < 14; ++i)
    if (name == kCondNames[i]) return i;
  return -1;
}

// ExHeader system control information: the fields discovery reads.
struct ExHeaderFields {
  std::uint32_t text_address, text_pages, text_size;
  std::uint32_t ro_address, ro_pages, ro_size;
  std::uint32_t data_address, data_size;
};

// The last read takes four bytes at 0x38 and ends at byte 60, so the 64-byte minimum covers all of
// them. The values are positional and must stay in the order in which ExHeaderFields declares its
// members.
ExHeaderFields read_exheader(std::span<const std::uint8_t> h) {
  return {le32(h, 0x10), le32(h, 0x14), le32(h, 0x18), le32(h, 0x20),
          le32(h, 0x24), le32(h, 0x28), le32(h, 0x30), le32(h, 0x38)};
}

// Offsets in the image count whole pages while sizes are in bytes, so a segment begins after the
// padding of the one before it. With 3 text pages and 2 read-only pages, ro starts at 12288 and
// data at 20480. Widening to 64 bits before the arithmetic keeps large page counts from wrapping.
SegmentLayout layout_of(const ExHeaderFields& f) {
  const std::uint64_t page = 4096;
  return {{0, f.text_size, f.text_address},
          {std::uint64_t{f.text_pages} * page, f.ro_size, f.ro_address},
          {(std::uint64_t{f.text_pages} + f.ro_pages) * page, f.data_size, f.data_address}};
}

// Decides where a block must end. Calls and SVCs count, because control leaves and comes back
// through a resume edge, and so does a word of class Unknown. cut_blocks uses this same test for
// cutting and for telling the classifier how a block ends, so the two agree.
bool is_terminator(const DecodedArm& d) {
  switch (d.kind) {
    case ArmClass::Branch:
    case ArmClass::BranchLink:
    case ArmClass::BranchExchange:
    case ArmClass::Svc:
    case ArmClass::Unknown: return true;
    default: return d.control_transfer;
  }
}

// Everything the later steps read, gathered while walking.
struct Discovery {
  // The image and the flow runner are held by reference and must outlive this object.
  const flow::CodeImage& image;
  flow::FlowRunner& flows;
  FlowResult walk;
  std::uint64_t passes = 0;
  AddressSet data_pointers;  // D
  AddressSet pc_relative;    // T
  AddressSet thumb_called;   // K
  std::map<std::uint32_t, std::vector<std::uint32_t>> switch_targets;  // S
  Bitmap mask;  // code mask: reached, else invalid
  std::size_t threads = 1;
};

std::vector<std::uint32_t> seed_list(std::uint32_t entry, const AddressSet& a, const AddressSet& b) {
  std::vector<std::uint32_t> seeds{entry};
  seeds.insert(seeds.end(), a.begin(), a.end());
  seeds.insert(seeds.end(), b.begin(), b.end());
  return seeds;
}

// Replaces the whole walk, so references or iterators into the previous one must not be kept
// across this call. The pass count is added up over all walks.
void rewalk(Discovery& s, std::uint32_t entry) {
  s.walk = s.flows.address_aware_flow(seed_list(entry, s.pc_relative, s.thumb_called));
  s.passes += s.walk.passes;
}

// ARM BLX-immediate sites in walked code and their Thumb targets.
std::vector<ThumbCall> blx_pairs(const Discovery& s, Code code, const SegmentLayout& layout) {
  std::vector<ThumbCall> pairs;
  const std::uint64_t limit = std::min<std::uint64_t>(layout.text.size, code.size());
  for (std::size_t i = 0; i < s.image.text_words(); ++i) {
    if (!s.walk.reached[i] || 4 * std::uint64_t{i} + 4 > limit) continue;
    const std::uint32_t w = s.image.words[i];
    // A top byte of 0xFA or 0xFB is the immediate form of BLX, which has no condition and switches
    // to Thumb state.
    if ((w >> 24) != 0xFA && (w >> 24) != 0xFB) continue;
    const std::uint32_t a = s.image.address_of(i);
    // Bit 24 adds a halfword to the target, since Thumb code is 2-byte aligned, and the set low
    // bit marks a Thumb address. If branch_target gives 0x100008 for a 0xFB word, the pair holds
    // 0x10000B.
    pairs.emplace_back(a, (arm32::decode::branch_target(a, w) + 2 * ((w >> 24) & 1)) | 1);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

AddressSet thumb_candidates(const Discovery& s, Code code, const SegmentLayout& layout,
                            const AddressSet& table_thumb) {
  // Merges three sources: words of the ro and data segments, the table pointers handed in, and
  // text words that the current walk holds as data. The last source changes with each walk, so the
  // set is rebuilt every round. Addresses are stored with the Thumb bit cleared.
  AddressSet out;
  const std::uint32_t ta = layout.text.address;
  auto inside_text = [&](std::uint32_t a) {
    return a >= ta && a < ta + static_cast<std::uint32_t>(layout.text.size);
  };
  auto consider = [&](std::uint32_t w) {
    // The cheap tests come first: an odd value inside the text is a possible Thumb pointer, and it
    // is kept only if thumb_push_of_lr accepts the even address.
    if ((w & 1) && inside_text(w) && thumb_push_of_lr(code, layout, w & ~1u)) out.insert(w & ~1u);
  };
  for (const SegmentSpan* span : {&layout.ro, &layout.data}) {
    if (span->offset >= code.size()) continue;
    // The segment sizes come from the header and may reach past the image, so the end is cut to
    // what is there. Stepping while o + 4 fits also drops a trailing partial word, which le32
    // could not read.
    const std::uint64_t end = std::min<std::uint64_t>(span->offset + span->size, code.size());
    for (std::uint64_t o = span->offset; o + 4 <= end; o += 4) consider(le32(code, o));
  }
  out.insert(table_thumb.begin(), table_thumb.end());
  for (std::size_t i = 0; i < s.image.text_words(); ++i)
    if (s.walk.data_words[i]) consider(s.image.words[i]);
  return out;
}

// Steps 11-16: ARM functions reached from Thumb code, at most 8 rounds.
void thumb_rounds(Discovery& s, Code code, const SegmentLayout& layout) {
  const AddressSet table_thumb = data_relative_thumb_pointers(code, layout, s.image);
  // Repeats until nothing new turns up: a new walk can reach more BLX sites and mark more data
  // words, which can in turn reveal more called functions. The loop also stops when a round finds
  // no evidence or no called function.
  for (int n = 0;;) {
    const std::vector<ThumbCall> pairs = blx_pairs(s, code, layout);
    const AddressSet candidates = thumb_candidates(s, code, layout, table_thumb);
    if (pairs.empty() && candidates.empty()) return;
    // Looks at s.walk through the reference, so it answers for the walk of the current round. An
    // address outside the text counts as not reached.
    const std::function<bool(std::uint32_t)> reached = [&](std::uint32_t a) {
      const auto idx = s.image.text_index(a);
      return idx && s.walk.reached[*idx];
    };
    const AddressSet called = thumb_called_arm_functions(code, layout, pairs, candidates, reached);
    if (called.empty()) return;
    ++n;
    AddressSet fresh;
    for (std::uint32_t a : called) {
      const auto idx = s.image.text_index(a);
      // Drops functions that are seeds already, lie outside the text, or sit on a word that the
      // walk holds as data. Without the first test the loop would walk again for seeds it already
      // has.
      if (!s.thumb_called.count(a) && idx && !s.walk.data_words[*idx]) fresh.insert(a);
    }
    if (fresh.empty()) return;
    s.thumb_called.insert(fresh.begin(), fresh.end());
    rewalk(s, layout.text.address);
    // Tested after the walk, so the seeds added in the eighth round are still walked, and s.walk
    // matches s.thumb_called on every way out.
    if (n == 8) return;
  }
}

// Step 18: jump-table targets by site.
void collect_switch_targets(Discovery& s) {
  const auto& image = s.image;
  // The finders below can report the same target for one site. The inner set removes duplicates
  // and sorts, which gives switch_case edges a fixed order.
  std::map<std::uint32_t, std::set<std::uint32_t>> by_site;
  auto code_at = [&](std::uint32_t a) {
    const auto idx = image.text_index(a);
    return idx && s.mask[*idx] == 1;
  };
  for (const auto& [site, target] : flow::constant_pc_targets(image, s.mask, s.mask))
    by_site[site].insert(target);
  for (const auto& [site, entries] : flow::add_pc_branch_tables(image, s.mask))
    for (std::uint32_t e : entries)
      if (code_at(e)) by_site[site].insert(e);
  // A copy that also admits the text words which code refers to as data, so that the table search
  // can see them. s.mask itself must stay unchanged, because cut_blocks turns its words into
  // blocks.
  Bitmap mask2 = s.mask;
  for (const auto& [address, sites] : s.walk.data_refs)
    if (const auto idx = image.text_index(address)) mask2[*idx] = 1;
  for (const auto& [site, table] : flow::base_relative_switch_tables(image, s.mask, mask2))
    for (std::uint32_t e : table.entries) {
      const auto wi = image.word_index(e);
      if (!wi) continue;
      const std::uint32_t w = image.words[*wi];
      // An entry word is an offset from the table base: base 0x100100 and word 0x40 give 0x100140.
      // The sum wraps at 32 bits, so backward offsets work too: 0xFFFFFFF0 gives 0x1000F0. Zero
      // words and sums that do not land on code are passed over.
      if (w != 0 && code_at(w + table.table_base)) by_site[site].insert(w + table.table_base);
    }
  for (const auto& [address, sites] : s.walk.data_refs) {
    const auto wi = image.word_index(address);
    if (!wi) continue;
    const std::uint32_t w = image.words[*wi];
    if (!code_at(w)) continue;
    for (std::uint32_t site : sites) {
      const auto si = image.text_index(site);
      // Matches LDR PC, [PC, Rm, LSL #2] with any condition and any index register. Here the
      // referenced word holds the absolute target address, unlike the base-relative tables above.
      if (si && (image.words[*si] & 0x0FFFFFF0) == 0x079FF100) by_site[site].insert(w);
    }
  }
  for (auto& [site, targets] : by_site) s.switch_targets[site].assign(targets.begin(), targets.end());
}

AotEdge edge(std::string kind, std::uint32_t site, std::optional<std::uint32_t> target,
             const std::optional<std::string>& cond) {
  // Positional, so the order must follow the members of AotEdge. The empty second value is aux,
  // which the SVC case fills in afterwards.
  return AotEdge{target, std::nullopt, std::move(kind), cond, site};
}

// Step 7: the digest and edges of one block.
AotBlock classify_block_terminator(const Discovery& s, std::size_t first, std::size_t count,
                                   bool last_is_terminator) {
  const auto& image = s.image;
  AotBlock b;
  b.count = count;
  b.start = image.address_of(first);
  // The end is exclusive: three instructions from 0x100000 end at 0x10000C.
  b.end = b.start + 4 * static_cast<std::uint32_t>(count);
  {
    // The start address is hashed before the code, so equal code at two addresses gives two
    // digests. Its bytes are laid out by hand to make the digest independent of the host's byte
    // order.
    sha256::Sha256 h;
    const std::uint8_t start_le[4] = {static_cast<std::uint8_t>(b.start), static_cast<std::uint8_t>(b.start >> 8),
                                      static_cast<std::uint8_t>(b.start >> 16),
                                      static_cast<std::uint8_t>(b.start >> 24)};
    h.update(start_le, 4);
    h.update(image.bytes.data() + 4 * first, 4 * count);
    b.digest = std::move(h).finalize();
  }
  const std::size_t last = first + count - 1;
  const std::uint32_t a = image.address_of(last);
  const std::uint32_t e = a + 4;
  const DecodedArm& d = image.decoded[last];
  auto& out = b.edges;
  // The block was cut by a gap in the mask or by a leader, not by its last instruction, so control
  // simply runs on. The edge carries no condition even if that instruction has one.
  if (!last_is_terminator) {
    out.push_back(edge("fallthrough", a, e, std::nullopt));
    return b;
  }
  const std::optional<std::string> c =
      d.cond < 14 ? std::optional<std::string>(kCondNames[d.cond]) : std::nullopt;
  // Computed for every terminator, but it has a meaning only for the Branch and BranchLink cases,
  // which are the ones that read it.
  const std::uint32_t y = arm32::decode::branch_target(a, d.word);
  std::optional<std::uint32_t> r;
  // A resume address recorded by the walk takes the place of the next word in the rules below, and
  // its presence also makes them treat an indirect jump as a call.
  if (const auto it = s.walk.resume.find(a); it != s.walk.resume.end()) r = it->second;

  auto plus_fallthrough = [&]() {
    // Only a conditional instruction can fail its condition and run on, so an unconditional one
    // gets no fall-through edge.
    if (c) out.push_back(edge("fallthrough", a, e, c));
  };
  auto resume_rule = [&]() {
    if (r) {
      out.push_back(edge("resume", a, *r, c));
      return;
    }
    const auto ei = image.text_index(e);
    // An unconditional call followed by a data word gets no resume edge, since an edge there would
    // lead into data. A conditional call keeps its edge, because the call may be skipped.
    if (!c && ei && s.walk.data_words[*ei]) return;
    out.push_back(edge("resume", a, e, c));
  };
  auto return_form = [&]() {
    out.push_back(edge("return", a, std::nullopt, c));
    plus_fallthrough();
  };
  auto table_form = [&]() {
    // A site with known targets gets one edge per target. Otherwise a single edge without a target
    // records that the destination is unknown, and the closure lists the site as special.
    if (const auto it = s.switch_targets.find(a); it != s.switch_targets.end()) {
      for (std::uint32_t t : it->second) out.push_back(edge("switch_case", a, t, c));
    } else {
      out.push_back(edge("indirect_branch", a, std::nullopt, c));
    }
    plus_fallthrough();
  };
  auto indirect_form = [&]() {
    if (r) {
      out.push_back(edge("indirect_call", a, std::nullopt, c));
      out.push_back(edge("resume", a, *r, c));
    } else {
      table_form();
    }
  };

  switch (d.kind) {
    case ArmClass::Branch:
      // A conditional branch with a recorded resume address gets three edges: branch, resume and
      // fallthrough.
      out.push_back(edge("branch", a, y, c));
      if (r) out.push_back(edge("resume", a, *r, c));
      plus_fallthrough();
      break;
    case ArmClass::BranchLink:
      // Condition 15 is BLX immediate, whose target is Thumb code and so cannot start an ARM
      // block. It gets no call edge here; blx_pairs gathers those sites instead.
      if (d.cond < 15) out.push_back(edge("direct_call", a, y, c));
      resume_rule();
      break;
    case ArmClass::BranchExchange:
      // This word is BX LR under any condition, the plain return. The test after it matches BLX
      // with a register, which is a call even when the walk recorded no resume address.
      if ((d.word & 0x0FFFFFFF) == 0x012FFF1E) {
        return_form();
      } else if ((d.word & 0x0FFFFFF0) == 0x012FFF30 || r) {
        out.push_back(edge("indirect_call", a, std::nullopt, c));
        out.push_back(edge("resume", a, r ? *r : e, c));
      } else {
        table_form();
      }
      break;
    case ArmClass::Svc: {
      AotEdge svc = edge("svc", a, std::nullopt, c);
      svc.aux = d.value;
      out.push_back(std::move(svc));
      out.push_back(edge("resume", a, e, c));
      break;
    }
    case ArmClass::Unknown:
      out.push_back(edge("unknown", a, std::nullopt, c));
      break;
    case ArmClass::SimpleAlu:
      if (d.rd != 15) {
        out.push_back(edge("fallthrough", a, e, std::nullopt));
      } else if (d.alu_op == arm32::decode::AluOp::Mov && d.rm == 14 && !d.has_imm) {
        return_form();
      } else {
        indirect_form();
      }
      break;
    case ArmClass::LoadStoreImm:
      if (d.is_load && d.rd == 15) {
        // Loading PC through SP pops a return address; through another base register it is a jump
        // or call by pointer.
        if (d.rn == 13) return_form();
        else indirect_form();
        break;
      }
      [[fallthrough]];
    default:
      if (arm32::decode::is_trap(d.word)) {
        // No successor: the trap leaves through the runtime at its own address.
      } else if (d.control_transfer) {
        if ((d.word & 0x0E1F8000) == 0x081D8000) return_form();  // LDM SP, {..., PC}
        else indirect_form();
      } else {
        out.push_back(edge("fallthrough", a, e, std::nullopt));
      }
      break;
  }
  return b;
}

// Step 19-20: cut the code mask into blocks. The cuts are found in one pass;
// the blocks' digests and edges, independent of each other, are worked out in
// slices on the discovery's threads, each into its own place in the list.
std::vector<AotBlock> cut_blocks(const Discovery& s) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // (first index, count)
  spans.reserve(s.image.text_words() / 6);
  std::optional<std::size_t> prev;
  for (std::size_t i = 0; i < s.image.text_words(); ++i) {
    if (!(s.mask[i] & 1)) continue;
    // A block starts at the first masked word, after a gap, after a terminator and at each leader.
    // The first masked word has no predecessor and so opens a span, which makes spans.back() valid
    // on the next line but one.
    const bool starts = !prev || i != *prev + 1 || is_terminator(s.image.decoded[*prev]) || s.walk.leaders[i];
    if (starts) spans.emplace_back(i, 0);
    ++spans.back().second;
    prev = i;
  }
  // Sized before the slices start, so each one writes its own elements and nothing is moved or
  // locked.
  std::vector<AotBlock> blocks(spans.size());
  auto classify = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const auto [first, count] = spans[k];
      blocks[k] = classify_block_terminator(s, first, count, is_terminator(s.image.decoded[first + count - 1]));
      // The index equals the position in the list; BlockStarts hands it out and Closure uses it as
      // a subscript.
      blocks[k].index = k;
    }
  };
  // Small lists get fewer slices: 3000 blocks on 8 threads make 3, covering 0-1000, 1000-2000 and
  // 2000-3000. The added one keeps the count, which is also the divisor below, above zero.
  const std::size_t slices = std::min(s.threads, spans.size() / 1024 + 1);
  platform::parallel_for(slices, slices, 1, [&](std::size_t t) {
    classify(spans.size() * t / slices, spans.size() * (t + 1) / slices);
  });
  return blocks;
}

// Step 9: a block entered only by the conditional fall-through of a
// predecessor, and executed only under the inverse condition, ends in an
// always-taken branch.
void fold_inverse_predicated(std::vector<AotBlock>& blocks, const AddressSet& entries,
                             const flow::CodeImage& image) {
  struct Note {
    int count = 0;
    int cond = -1;
  };
  // By text index: only a block start (always in the text) is looked up.
  std::vector<Note> notes(image.text_words());
  for (const AotBlock& b : blocks)
    for (const AotEdge& e : b.edges) {
      const auto idx = e.target ? image.text_index(*e.target) : std::nullopt;
      if (!idx) continue;
      Note& n = notes[*idx];
      ++n.count;
      // The condition survives only while the block has a single incoming edge. A first
      // fall-through under eq stores 0; a second edge of whatever kind raises the count to 2 and
      // resets it to -1.
      n.cond = n.count == 1 && e.kind == "fallthrough" && e.cond ? cond_index(*e.cond) : -1;
    }
  for (AotBlock& b : blocks) {
    const Note& note = notes[(b.start - image.base) / 4];
    // A function entry may be reached by a call or a pointer that no counted edge shows, so its
    // incoming condition is not known and it is left alone.
    if (note.count != 1 || note.cond < 0 || note.cond >= 14 || entries.count(b.start)) continue;
    // The edge carries the condition of the instruction that was not taken. Falling through under
    // eq (0) means that ne (1) holds in this block.
    const int inverse = note.cond ^ 1;
    int branches = 0, fallthroughs = 0;
    const AotEdge* branch = nullptr;
    for (const AotEdge& e : b.edges) {
      if (e.kind == "branch") {
        ++branches;
        branch = &e;
      } else if (e.kind == "fallthrough") {
        ++fallthroughs;
      }
    }
    // The counts are tested first, because branch is null when there is no branch edge.
    if (branches != 1 || fallthroughs != 1 || branch->cond != std::optional<std::string>(kCondNames[inverse]))
      continue;
    bool ok = true;
    const std::size_t first = (b.start - image.base) / 4;
    for (std::size_t k = 0; k < b.count && ok; ++k) {
      const DecodedArm& d = image.decoded[first + k];
      if (d.cond != inverse) ok = false;
      // No instruction before the last may change the flags, or the known condition would no
      // longer hold at the branch. The patterns are a VMRS to the flags, flag-setting operations,
      // an MSR that writes the flags field, and an LDM that loads PC and restores the status
      // register. The last instruction is exempt, since its own condition is tested before it
      // acts.
      if (k + 1 < b.count &&
          ((d.word & 0x0FFFFFFF) == 0x0EF1FA10 || d.sets_flags || (d.word & 0x0FB8FFF0) == 0x0128F000 ||
           (d.word & 0x0E508000) == 0x08508000))
        ok = false;
    }
    if (!ok) continue;
    // Copied before the list is replaced, because branch points into that same list.
    AotEdge folded = *branch;
    folded.cond.reset();
    b.edges = {std::move(folded)};
  }
}

// Leaves out aux and cond, so edges can tie. The stable sort keeps ties in the order they were
// found, and the full comparison in std::unique then removes only neighbours that are equal in
// every field.
bool edge_order(const AotEdge& x, const AotEdge& y) {
  return std::tie(x.site, x.kind, x.target) < std::tie(y.site, y.kind, y.target);
}

// Block memberships over all functions may reach this many times the block
// count; past it a closure keeps what it has and its further edges stay
// unresolved, so no input makes the closures quadratic.
constexpr std::size_t kMembershipFactor = 4;

// Block index by start address, one slot per text word: a look-up is an index.
class BlockStarts {
 public:
  BlockStarts(const flow::CodeImage& image, const std::vector<AotBlock>& blocks)
      : image_(image), at_(image.text_words(), kNone) {
    for (const AotBlock& b : blocks) at_[(b.start - image.base) / 4] = b.index;
  }
  std::optional<std::size_t> find(std::uint32_t address) const {
    const auto idx = image_.text_index(address);
    // An address in the middle of a block is not found either, so a jump there counts as one
    // without a target block.
    if (!idx || at_[*idx] == kNone) return std::nullopt;
    return at_[*idx];
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  const flow::CodeImage& image_;
  std::vector<std::size_t> at_;
};

// Step 11: the blocks and edge lists of the function entered at entry. Every
// edge into another function's entry is a tail edge, never followed, so a
// function never runs into the next one.
class Closure {
 public:
  Closure(const std::vector<AotBlock>& blocks, const BlockStarts& starts)
      : blocks_(blocks), starts_(starts), stamp_(blocks.size(), 0),
        budget_(kMembershipFactor * blocks.size()) {}

  void run(AotFunction& f, const AddressSet& entries) {
    const auto root = starts_.find(f.entry);
    if (!root) {
      f.complete = false;
      return;
    }
    // Raising the epoch makes all old stamps stale at once, so no run has to clear the array. It
    // goes up before the first use, so the initial zeros do not read as visited.
    ++epoch_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> calls, tails;
    std::set<std::pair<std::uint32_t, std::string>> special;
    // (block, the edge that leads there; none for the entry block)
    std::vector<std::pair<std::size_t, const AotEdge*>> stack{{*root, nullptr}};
    while (!stack.empty()) {
      const auto [idx, via] = stack.back();
      stack.pop_back();
      // Needed besides the test before pushing: two edges can push the same block before it is
      // visited.
      if (stamp_[idx] == epoch_) continue;
      // The entry block has no leading edge and is admitted even with an empty budget, so each
      // function with a known start owns at least that block. This is also why the decrement below
      // is guarded: the unsigned counter would wrap.
      if (via && budget_ == 0) {
        f.unresolved.push_back(*via);
        continue;
      }
      stamp_[idx] = epoch_;
      if (budget_ > 0) --budget_;
      f.blocks.push_back(idx);
      for (const AotEdge& e : blocks_[idx].edges) {
        const auto block_of = [&]() { return e.target ? starts_.find(*e.target) : std::nullopt; };
        if (e.kind == "branch" || e.kind == "resume" || e.kind == "fallthrough" || e.kind == "switch_case") {
          const auto t = block_of();
          if (!t) {
            f.unresolved.push_back(e);
          } else if (*e.target != f.entry && entries.count(*e.target)) {
            tails.emplace(e.site, *e.target);
          } else if (stamp_[*t] != epoch_) {
            stack.emplace_back(*t, &e);
          }
        } else if (e.kind == "direct_call") {
          if (e.target) calls.emplace(e.site, *e.target);
          // The call is recorded even when no block starts at its target, but the function is then
          // incomplete.
          if (!block_of()) f.unresolved.push_back(e);
        } else if (e.kind == "unknown") {
          special.emplace(e.site, e.kind);
          f.unresolved.push_back(e);
        } else if (e.kind == "indirect_call" || e.kind == "indirect_branch") {
          special.emplace(e.site, e.kind);
        }
      }
    }
    // The stack visits blocks in depth-first order. Sorting gives the ascending list over which
    // the function digest is computed.
    std::sort(f.blocks.begin(), f.blocks.end());
    f.calls.assign(calls.begin(), calls.end());
    f.tail_calls.assign(tails.begin(), tails.end());
    f.special_sites.assign(special.begin(), special.end());
    std::stable_sort(f.unresolved.begin(), f.unresolved.end(), edge_order);
    f.unresolved.erase(std::unique(f.unresolved.begin(), f.unresolved.end()), f.unresolved.end());
    f.complete = f.unresolved.empty();
  }

 private:
  const std::vector<AotBlock>& blocks_;
  const BlockStarts& starts_;
  std::vector<std::uint64_t> stamp_;  // visited when equal to epoch_
  std::uint64_t epoch_ = 0;
  std::size_t budget_;  // block memberships left
};

std::string profile_text(std::string_view profile, std::uint32_t text_address) {
  std::string t = "profile,entry,end,size,name,status\r\n";
  t += profile;
  // The end is the address of the last byte, hence 39 for a size of 40: 0x100000 gives 0x00100027.
  // The text is hashed, so a change in spacing, letter case or line ends changes profile_sha256.
  t += ",0x" + hex8(text_address) + ",0x" + hex8(text_address + 39) + ",40,ctr_entry,seed\r\n";
  return t;
}

constexpr std::string_view kInventoryHeader =
    "entry,size,name,boundary_kind,body_status,abi_status,classification,evidence,notes\r\n";

}  // namespace

SegmentLayout segment_layout_from_exheader(std::span<const std::uint8_t> exheader) {
  return layout_of(read_exheader(exheader));
}

// A small text is worked on the calling thread alone: starting threads would
// cost more than they save.
std::size_t default_threads(std::uint64_t text_bytes, std::uint64_t limit) {
  // The inner clamp keeps the upper bound at 1 or more, which std::clamp requires. A limit of 0
  // gives one thread, and a limit of 20 gives at most 8.
  if (text_bytes < kParallelTextBytes) return 1;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(platform::online_processors(), 1, std::clamp<std::uint64_t>(limit, 1, kMaxThreads)));
}

platform::Result<DiscoveredProgram> discover_program(std::span<const std::uint8_t> code,
                                                     std::span<const std::uint8_t> exheader,
                                                     std::string_view profile_name,
                                                     std::optional<std::size_t> threads) {
  // 1. Checks and layout.
  if (exheader.size() < 64)
    return platform::fail("exheader too small (" + std::to_string(exheader.size()) + " bytes)");
  const ExHeaderFields fields = read_exheader(exheader);
  const SegmentLayout layout = layout_of(fields);
  // From here on the whole text is known to lie inside the image. The ro and data segments are not
  // tested here.
  if (fields.text_size == 0 || code.size() < fields.text_size)
    return platform::fail("executable size is outside code image");
  const std::uint32_t ta = fields.text_address;

  const std::size_t workers = threads ? std::max<std::size_t>(1, *threads) : default_threads(fields.text_size);

  // 2. First evidence and the first walk. The digest of the whole image and
  // the pointer scans of the raw bytes need no code image: with workers they
  // run while it is decoded, on threads taken from the decode's share.
  std::string code_sha256;
  // The threads below write these through references, so they must not be read or changed before
  // the joins.
  AddressSet data_pointers, pc_relative;
  auto digest = [&] { code_sha256 = sha256::sha256_hex(code); };
  auto raw_scans = [&] {
    data_pointers = data_code_pointers(code, layout);
    pc_relative = pc_relative_code_pointers(code, layout);
  };
  platform::Thread code_digest, raw_evidence;
  if (workers > 2) {
    code_digest = platform::Thread(digest);
    raw_evidence = platform::Thread(raw_scans);
  } else if (workers == 2) {
    // With two workers one helper does both jobs in turn, leaving the calling thread for the
    // decode.
    raw_evidence = platform::Thread([&] {
      digest();
      raw_scans();
    });
  } else {
    digest();
    raw_scans();
  }
  // Counted before the joins, after which joinable() is false. Eight workers leave 6 for the
  // decode, three or two leave 1, so the share does not reach zero.
  const std::size_t beside = std::size_t(code_digest.joinable()) + std::size_t(raw_evidence.joinable());
  const std::string profile = profile_text(profile_name, ta);
  const flow::CodeImage image(code, ta, fields.text_size, workers - beside);
  // Kept in a set of its own, because raw_scans may still be writing pc_relative. The two are
  // merged after the joins.
  AddressSet self_relative = data_relative_code_pointers(code, layout, image);
  self_relative.merge(unwind_index_code_pointers(code, layout, image));
  // Both are joined here, so that the flows have every worker to themselves.
  if (code_digest.joinable()) code_digest.join();
  if (raw_evidence.joinable()) raw_evidence.join();
  pc_relative.insert(self_relative.begin(), self_relative.end());

  flow::FlowRunner flows(image, workers);
  // The first walk starts from the entry alone. The pointer set inside s starts empty and takes
  // only accepted seeds, while the local pc_relative keeps every pointer for the final count.
  Discovery s{image, flows, flows.address_aware_flow({ta}), 0, data_pointers, {}, {}, {}, {}, workers};
  s.passes = s.walk.passes;

  // 3. PC-relative pointers as seeds.
  bool unreached_seed = false;
  for (std::uint32_t p : pc_relative) {
    const auto idx = image.text_index(p);
    if (!idx) continue;
    const bool reached = s.walk.reached[*idx];
    // A pointer is accepted if the walk reached it, or if the walk marked it neither as data nor
    // as invalid. Reached ones still matter as function entries, but they alone do not call for
    // another walk.
    if (reached || (!s.walk.data_words[*idx] && !s.walk.invalid[*idx])) {
      s.pc_relative.insert(p);
      unreached_seed = unreached_seed || !reached;
    }
  }
  if (unreached_seed) rewalk(s, ta);

  // 4. Thumb evidence.
  thumb_rounds(s, code, layout);

  // 5. Code mask and switch targets.
  s.mask.resize(image.text_words());
  // Built after the last walk, since each walk replaces the reached and invalid maps. Where both
  // are set, reached wins.
  for (std::size_t i = 0; i < image.text_words(); ++i) s.mask[i] = s.walk.reached[i] ? 1 : s.walk.invalid[i];
  // Must come before the blocks are cut, because their terminators look up switch_targets.
  collect_switch_targets(s);

  // 6-7. Blocks.
  DiscoveredProgram out;
  out.blocks = cut_blocks(s);
  const BlockStarts starts(image, out.blocks);

  // 8. Function entries.
  AddressSet entries;
  auto add_entry = [&](std::uint32_t a) {
    // A pointer that does not hit the start of a block is dropped, so each entry has a root block
    // for the closure.
    if (starts.find(a)) entries.insert(a);
  };
  add_entry(ta);
  for (std::uint32_t a : s.walk.address_taken) add_entry(a);
  for (const AotBlock& b : out.blocks)
    for (const AotEdge& e : b.edges)
      if (e.kind == "direct_call" && e.target) add_entry(*e.target);
  for (std::uint32_t a : s.data_pointers) add_entry(a);
  for (std::uint32_t a : s.pc_relative) add_entry(a);
  for (std::uint32_t a : s.thumb_called) add_entry(a);

  // 9. Folding.
  fold_inverse_predicated(out.blocks, entries, image);

  // 10. Functions of the entries.
  out.functions.reserve(entries.size() + 64);
  std::vector<std::uint8_t> assigned(out.blocks.size(), 0);
  // One object serves all functions, residue included, so that they share the membership budget.
  Closure closure(out.blocks, starts);
  auto make_function = [&](std::uint32_t x, std::string name, std::string evidence) {
    AotFunction f;
    f.name = std::move(name);
    f.evidence = std::move(evidence);
    f.entry = x;
    closure.run(f, entries);
    for (std::uint64_t idx : f.blocks) assigned[idx] = 1;
    out.functions.push_back(std::move(f));
  };
  // A direct-call target whose address also sits in a word of the text that
  // no walk reached as code (a table kept beside its code) may be entered
  // through that pointer too, so it must not count as entered only directly.
  AddressSet text_pointers;
  const std::uint64_t text_limit = std::min<std::uint64_t>(fields.text_size, code.size());
  for (std::size_t i = 0; i < image.text_words() && 4 * std::uint64_t{i} + 4 <= text_limit; ++i)
    if (!s.walk.reached[i]) text_pointers.insert(le32(code, 4 * i));
  for (std::uint32_t x : entries) {
    // An entry can have several kinds of evidence, and the first match names it: one found both as
    // address-taken and as PC-relative becomes address_taken_.
    if (x == ta) {
      make_function(x, "ctr_entry", "inventory");
      out.functions.back().known_end = x + 40;
    } else if (s.walk.address_taken.count(x)) {
      make_function(x, "address_taken_" + hex8(x), "address_taken");
    } else if (s.data_pointers.count(x) || text_pointers.count(x)) {
      make_function(x, "data_pointer_" + hex8(x), "data_pointer");
    } else if (s.pc_relative.count(x)) {
      make_function(x, "pc_relative_" + hex8(x), "pc_relative");
    } else if (s.thumb_called.count(x)) {
      make_function(x, "thumb_called_" + hex8(x), "thumb_call");
    } else {
      make_function(x, "direct_target_" + hex8(x), "direct_target");
    }
  }

  // 12. Residue functions.
  for (std::size_t i = 0; i < out.blocks.size(); ++i) {
    // Making a function marks all the blocks it collects, so a chain of left-over blocks gives one
    // function: if block 5 leads to 6 and 7, those two are skipped later.
    if (assigned[i]) continue;
    const std::uint32_t start = out.blocks[i].start;
    // Added before the closure runs, so that later residue functions end in a tail call here
    // instead of taking in these blocks again. Functions already closed are not changed.
    entries.insert(start);
    make_function(start, "cfg_residue_" + hex8(start), "cfg_residue");
  }

  // 13. Result.
  std::stable_sort(out.functions.begin(), out.functions.end(),
                   [](const AotFunction& x, const AotFunction& y) { return x.entry < y.entry; });
  // The functions' digests, over their blocks' digests, in slices.
  auto function_digests = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      AotFunction& f = out.functions[k];
      sha256::Sha256 h;
      for (std::uint64_t idx : f.blocks) h.update(out.blocks[idx].digest.data(), 32);
      f.digest = std::move(h).finalize();
    }
  };
  // At most one slice per 256 functions begun: 600 functions make up to 3. Each slice writes only
  // the digests of its own range.
  const std::size_t nf = out.functions.size(), slices = std::min(workers, nf / 256 + 1);
  platform::parallel_for(slices, slices, 1,
                         [&](std::size_t t) { function_digests(nf * t / slices, nf * (t + 1) / slices); });
  out.walk_passes = s.passes;
  out.data_word_count = static_cast<std::uint64_t>(
      std::count_if(s.walk.data_words.begin(), s.walk.data_words.end(), [](std::uint8_t b) { return b != 0; }));
  out.address_taken_count = s.walk.address_taken.size();
  out.text_address = ta;
  out.text_size = fields.text_size;
  // The union counts an address found by both scans once. It also includes pointers that were
  // refused as seeds.
  AddressSet pointers = data_pointers;
  pointers.insert(pc_relative.begin(), pc_relative.end());
  out.pointer_count = pointers.size();
  out.code_sha256 = std::move(code_sha256);
  out.profile_sha256 = sha256::sha256_hex(std::string_view(profile));
  out.inventory_sha256 = sha256::sha256_hex(kInventoryHeader);
  return out;
}

}  // namespace ctr_discover::discover
