// The six evidence scans. Segment spans are clipped to the image and only
// whole words from a span's start are read; address arithmetic wraps at 32 bits
// while every bound check on image offsets is done in 64 bits.
#include "ctr_discover/evidence.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace ctr_discover::discover {
namespace {

// The word is built byte by byte as little endian, so the offset need not be aligned. Nothing is
// checked here: offset + 4 must not pass the end of the code, and callers make sure of that first.
std::uint32_t load32(Code code, std::uint64_t offset) {
  const std::uint8_t* p = code.data() + offset;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t load16(Code code, std::uint64_t offset) {
  return static_cast<std::uint16_t>(code[offset] | code[offset + 1] << 8);
}

// Both ends are inclusive, so bits(0xE1A0F000, 15, 12) is 0xF. The field must be narrower than 32
// bits, because the mask shifts 1 by the width.
constexpr std::uint32_t bits(std::uint32_t w, int hi, int lo) {
  return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}

// Calls f(address, word) for every whole word of the span, clipped to the image.
template <class F>
void for_each_span_word(Code code, const SegmentSpan& span, F f) {
  if (span.offset >= code.size()) return;
  // The layout may claim more than the image holds. With offset 0x1000, size 0x10000 and an image
  // of 0x1010 bytes, end is 0x1010 and four words are visited.
  const std::uint64_t end = std::min<std::uint64_t>(span.offset + span.size, code.size());
  for (std::uint64_t o = span.offset; o + 4 <= end; o += 4)
    f(span.address + static_cast<std::uint32_t>(o - span.offset), load32(code, o));
}

// Only the layout's text size counts here, not the image size. An address that passes may have no
// bytes behind it, so code that goes on to read there needs its own bound check.
bool inside_text(const SegmentLayout& layout, std::uint32_t a) {
  const std::uint32_t end = layout.text.address + static_cast<std::uint32_t>(layout.text.size);
  return a >= layout.text.address && a < end;
}

// Image offset of the halfword at text address h, when it lies inside the text
// and the image.
std::optional<std::uint64_t> text_half(Code code, const SegmentLayout& layout, std::uint32_t h) {
  if (h < layout.text.address) return std::nullopt;
  // The distance from the text's load address serves directly as the image offset, so the text has
  // to begin at offset 0 of the image. The test above keeps the subtraction from wrapping.
  const std::uint64_t o = h - layout.text.address;
  if (o + 2 > layout.text.size || o + 2 > code.size()) return std::nullopt;
  return o;
}

// Matches STMDB SP! with condition always and bit 14, LR, in the list; the other registers are
// ignored. PUSH {r4, lr} is 0xE92D4010 and matches, while PUSH {r4, r5} is 0xE92D0030 and does
// not.
bool arm_push_of_lr(Code code, std::uint64_t offset) {
  return (load32(code, offset) & 0xFFFF4000) == 0xE92D4000;
}

// A word is good for a self-relative run when its target is an ARM
// instruction with condition always that decodes.
bool arm_target(const CodeImage& image, std::uint32_t t) {
  if (t % 4 != 0 || t < image.base) return false;
  const std::size_t idx = (t - image.base) / 4;
  if (idx >= image.decoded.size()) return false;
  const auto& d = image.decoded[idx];
  return d.cond == 14 && d.kind != flow::ArmClass::Unknown;
}

// Runs of at least 8 consecutive good words in the read-only and data spans.
template <class Good, class Take>
void self_relative_runs(Code code, const SegmentLayout& layout, Good good, Take take) {
  // Each span gets its own run, so words at the end of the read-only data never join words at the
  // start of the data segment.
  for (const SegmentSpan* span : {&layout.ro, &layout.data}) {
    std::vector<std::uint32_t> run;
    auto flush = [&]() {
      if (run.size() >= 8)
        for (std::uint32_t t : run) take(t);
      run.clear();
    };
    for_each_span_word(code, *span, [&](std::uint32_t a, std::uint32_t x) {
      // The sum wraps, which is how backward offsets work: the word 0xFFFFF000 at 0x101000 gives
      // the target 0x100000.
      const std::uint32_t t = a + x;
      if (good(t)) run.push_back(t);
      else flush();
    });
    // A run that lasts to the end of the span meets no bad word, so it has to be delivered here.
    flush();
  }
}

}  // namespace

bool thumb_push_of_lr(Code code, const SegmentLayout& layout, std::uint32_t h) {
  const auto o = text_half(code, layout, h);
  if (!o) return false;
  const std::uint16_t u = load16(code, *o);
  if ((u >> 8) == 0xB5) return true;  // PUSH {..., LR}
  if (u != 0xE92D) return false;      // PUSH.W with LR in the list
  // The register list is the second halfword. If the text ends between the two halves, the answer
  // is false rather than a read past the end.
  const auto next = text_half(code, layout, h + 2);
  return next && (load16(code, *next) & 0x4000);
}

AddressSet data_code_pointers(Code code, const SegmentLayout& layout) {
  AddressSet out;
  for (const SegmentSpan* span : {&layout.ro, &layout.data})
    for_each_span_word(code, *span, [&](std::uint32_t, std::uint32_t w) {
      // Alignment and range are the whole test; the word at the target is not looked at, so a
      // number that happens to fall in the text is returned too.
      if (w % 4 == 0 && inside_text(layout, w)) out.insert(w);
    });
  return out;
}

AddressSet pc_relative_code_pointers(Code code, const SegmentLayout& layout) {
  AddressSet out;
  const std::uint32_t ta = layout.text.address;
  const std::uint64_t limit = std::min<std::uint64_t>(layout.text.size, code.size());
  const std::uint64_t L = limit & ~std::uint64_t{3};
  if (L < 4) return out;
  // One slot per register holds the literal last loaded into it, waiting for an ADD that combines
  // it with PC. some_full only spares work while all slots are empty.
  std::array<std::optional<std::uint32_t>, 16> slots{};
  bool some_full = false;
  auto add_if_code = [&](std::uint32_t v) {  // ADR candidates: an ARM push of LR
    if (v % 4 == 0 && inside_text(layout, v) && std::uint64_t{v - ta} + 4 <= L && arm_push_of_lr(code, v - ta))
      out.insert(v);
  };
  for (std::uint64_t o = 0; o + 4 <= L; o += 4) {
    const std::uint32_t w = load32(code, o);
    // An ARM instruction reads PC as its own address plus 8.
    const std::uint32_t pc = ta + static_cast<std::uint32_t>(o) + 8;
    if ((w & 0x0F7F0000) == 0x051F0000) {  // LDR Rt, [PC, #±imm]
      const std::uint32_t imm = w & 0xFFF;
      const std::uint32_t l = bits(w, 23, 23) ? pc + imm : pc - imm;
      // The literal may lie past the text as long as the image holds it. The sums are 64-bit so
      // that an address near the top of the range cannot wrap and pass.
      if (l >= ta && std::uint64_t{l} + 4 <= std::uint64_t{ta} + code.size()) {
        slots[bits(w, 15, 12)] = load32(code, l - ta);
        some_full = true;
      }
      continue;
    }
    const std::uint32_t adr = w & 0xFFFF0000;
    if (adr == 0xE28F0000 || adr == 0xE24F0000) {  // ADR: ADD/SUB Rd, PC, #imm
      const unsigned rd = bits(w, 15, 12);
      const std::uint32_t imm = arm32::decode::rotated_imm(w);
      const std::uint32_t v1 = adr == 0xE28F0000 ? pc + imm : pc - imm;
      add_if_code(v1);
      // An ADR reaches only some distances, so the next instruction may add or subtract a second
      // immediate on the same register. Both the first value and the adjusted one are tried, and
      // each must land on a push of LR.
      if (o + 8 <= L) {
        const std::uint32_t n = load32(code, o + 4);
        const std::uint32_t op = n & 0xFFF00000;
        if ((op == 0xE2800000 || op == 0xE2400000) && bits(n, 19, 16) == rd && bits(n, 15, 12) == rd) {
          const std::uint32_t imm2 = arm32::decode::rotated_imm(n);
          add_if_code(op == 0xE2800000 ? v1 + imm2 : v1 - imm2);
        }
      }
      continue;
    }
    if ((w & 0x0FE00FF0) != 0x00800000) {  // not ADD Rd, Rn, Rm
      // Slots are valid along straight-line code only. Any B, BL, BX or BLX, conditional or not,
      // empties them, since the code after it may be entered with other register values.
      if (some_full && (bits(w, 27, 25) == 0x5 || (w & 0x0FFFFFD0) == 0x012FFF10)) {
        slots.fill(std::nullopt);
        some_full = false;
      }
      continue;
    }
    if (!some_full) continue;
    const unsigned rd = bits(w, 15, 12), rn = bits(w, 19, 16), rm = bits(w, 3, 0);
    std::optional<unsigned> x;
    if (rn == 15) x = rm;
    else if (rm == 15) x = rn;
    if (x && slots[*x]) {
      const std::uint32_t v = pc + *slots[*x];
      // The sum alone proves little, so up to seven following instructions, at o + 4 to o + 28,
      // are searched for a use of rd. The first deciding use settles it, and finding none leaves
      // the address out.
      const std::uint64_t stop = std::min<std::uint64_t>({o + 32, layout.text.size, code.size()});
      if (v % 4 == 0 && inside_text(layout, v) && o + 8 <= std::min<std::uint64_t>(layout.text.size, code.size())) {
        for (std::uint64_t q = o + 4; q + 4 <= stop && q <= o + 28; q += 4) {
          const std::uint32_t n = load32(code, q);
          if (bits(n, 27, 26) == 0x1) {  // single load or store
            // Storing the address counts as a use of a code pointer, as when a callback is
            // registered. Using it as the base of a load or store, tested next, marks it as a data
            // address.
            if (!bits(n, 20, 20) && bits(n, 15, 12) == rd) {
              out.insert(v);
              break;
            }
            if (bits(n, 19, 16) == rd) break;
            continue;
          }
          // Halfword, signed and doubleword transfers have bits 7 and 4 set and a nonzero field in
          // bits 6 to 5; zero there would be a multiply or swap. Like LDM and STM, they show a
          // data address when rd is the base.
          const bool extra = (n & 0x0E000090) == 0x90 && bits(n, 6, 5) != 0;
          if ((extra || bits(n, 27, 25) == 0x4) && bits(n, 19, 16) == rd) break;
          if (((n & 0x0FFFFFD0) == 0x012FFF10 && bits(n, 3, 0) == rd) ||
              ((n & 0x0FFFFFF0) == 0x01A0F000 && bits(n, 3, 0) == rd)) {
            out.insert(v);
            break;
          }
          if ((n & 0x0FF0F000) == 0x01500000 && (bits(n, 19, 16) == rd || bits(n, 3, 0) == rd)) break;
          // A call may receive the address as an argument, which the ARM calling convention passes
          // in r0 to r3. The search ends at a branch in either case, because what follows is no
          // longer the same straight path.
          if (bits(n, 27, 25) == 0x5) {
            if (bits(n, 24, 24) && rd <= 3) out.insert(v);
            break;
          }
          if (bits(n, 27, 26) == 0 && bits(n, 15, 12) == rd) break;
        }
      }
    }
    // The destination now holds the sum, not a literal. The source register keeps its slot unless
    // it is also rd, so a second ADD can use the same literal.
    slots[rd].reset();
    some_full = std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
  }
  return out;
}

AddressSet data_relative_code_pointers(Code code, const SegmentLayout& layout,
                                       const CodeImage& image) {
  AddressSet out;
  self_relative_runs(
      code, layout, [&](std::uint32_t t) { return arm_target(image, t); },
      [&](std::uint32_t t) { out.insert(t); });
  return out;
}

AddressSet data_relative_thumb_pointers(Code code, const SegmentLayout& layout,
                                        const CodeImage& image) {
  AddressSet out;
  self_relative_runs(
      code, layout,
      [&](std::uint32_t t) {
        // Odd and even targets extend the same run, so a mixed table of eight words qualifies here
        // although data_relative_code_pointers, which breaks at odd targets, may find nothing in
        // it.
        if (t & 1) return inside_text(layout, t & ~1u);
        return arm_target(image, t);
      },
      [&](std::uint32_t t) {
        if (t & 1) out.insert(t & ~1u);
      });
  return out;
}

namespace {

// The word at a load address of any segment, when the image holds it.
std::optional<std::uint32_t> segment_word(Code code, const SegmentLayout& layout, std::uint32_t a) {
  for (const SegmentSpan* span : {&layout.text, &layout.ro, &layout.data}) {
    if (a < span->address || a - span->address >= span->size) continue;
    const std::uint64_t o = span->offset + (a - span->address);
    // A word that crosses the end of its segment or of the image counts as absent, not as a
    // partial value.
    if (o + 4 > span->offset + span->size || o + 4 > code.size()) return std::nullopt;
    return load32(code, o);
  }
  return std::nullopt;
}

// A 31-bit offset from its own address, sign-extended.
std::uint32_t prel31(std::uint32_t at, std::uint32_t w) {
  // Shifting left drops bit 31 and moves bit 30 into the sign position, and the signed shift back
  // spreads it. The word 0x7FFFFFFC at 0x101004 means -4 and gives 0x101000.
  return at + static_cast<std::uint32_t>(static_cast<std::int32_t>(w << 1) >> 1);
}

constexpr std::uint32_t kCannotUnwind = 1;
constexpr std::size_t kMinIndexEntries = 8;

}  // namespace

AddressSet unwind_index_code_pointers(Code code, const SegmentLayout& layout, const CodeImage& image) {
  AddressSet out;
  // An entry: the function (bit 31 clear) and "cannot unwind", an inline
  // description (bit 31 set) or the offset of its unwind table entry.
  struct Entry {
    std::uint32_t function;
    std::optional<std::uint32_t> table;
  };
  auto entry_at = [&](std::uint32_t a) -> std::optional<Entry> {
    const auto w0 = segment_word(code, layout, a), w1 = segment_word(code, layout, a + 4);
    if (!w0 || !w1 || (*w0 >> 31)) return std::nullopt;
    const std::uint32_t f = prel31(a, *w0);
    // An odd address is a Thumb function and only has to lie in the text; an even one must decode
    // as an unconditional ARM instruction.
    if (f & 1 ? !inside_text(layout, f & ~1u) : !arm_target(image, f)) return std::nullopt;
    if (*w1 == kCannotUnwind || (*w1 >> 31)) return Entry{f, std::nullopt};
    const std::uint32_t t = prel31(a + 4, *w1);
    if (t % 4 != 0 || !segment_word(code, layout, t)) return std::nullopt;
    return Entry{f, t};
  };
  for (const SegmentSpan* span : {&layout.ro, &layout.data}) {
    // The inner minimum keeps the subtraction from wrapping when the span starts beyond the image;
    // end is then 0 and the loop does not run.
    const std::uint64_t end = std::min<std::uint64_t>(span->size, code.size() - std::min<std::uint64_t>(span->offset, code.size()));
    for (std::uint64_t o = 0; o + 8 <= end;) {
      std::vector<Entry> run;
      std::uint64_t q = o;
      for (; q + 8 <= end; q += 8) {
        const auto e = entry_at(span->address + static_cast<std::uint32_t>(q));
        // Functions must strictly ascend, so a repeated address ends the run just as a smaller one
        // does.
        if (!e || (!run.empty() && e->function <= run.back().function)) break;
        run.push_back(*e);
      }
      if (run.size() < kMinIndexEntries) {
        // An index can start at any word, so a failed start moves on by 4 bytes, not by a whole
        // entry. After an accepted run the scan resumes at the first entry that did not fit.
        o += 4;
        continue;
      }
      for (const Entry& e : run) {
        // Thumb functions help a run reach its minimum length, but the result holds ARM addresses
        // only.
        if (!(e.function & 1)) out.insert(e.function);
        // A table entry that does not start with bit 31 names its personality routine.
        const auto w = e.table ? segment_word(code, layout, *e.table) : std::nullopt;
        if (w && !(*w >> 31) && arm_target(image, prel31(*e.table, *w))) out.insert(prel31(*e.table, *w));
      }
      o = q;
    }
  }
  return out;
}

AddressSet thumb_called_arm_functions(Code code, const SegmentLayout& layout,
                                      const std::vector<ThumbCall>& pairs,
                                      const AddressSet& candidates,
                                      const std::function<bool(std::uint32_t)>& reached) {
  AddressSet out;
  const std::uint32_t ta = layout.text.address;
  // Visited halfwords of the text; walks end before reading outside it.
  std::vector<std::uint8_t> visited(static_cast<std::size_t>(
      std::min<std::uint64_t>(layout.text.size, code.size()) / 2 + 1));
  auto visited_at = [&](std::uint32_t h) -> std::uint8_t* {
    if (h < ta || (h - ta) / 2 >= visited.size()) return nullptr;
    return &visited[(h - ta) / 2];
  };
  std::vector<std::uint32_t> work;
  for (const auto& pair : pairs) work.push_back(pair.second & ~1u);
  work.insert(work.end(), candidates.begin(), candidates.end());
  std::vector<std::uint32_t> returns;

  // Follows one path from h until it returns, leaves the text or meets a visited halfword. Other
  // Thumb targets met on the way go to the work list instead of being walked recursively.
  auto walk = [&](std::uint32_t h) {
    for (;;) {
      if (h < ta) return;
      const auto o = text_half(code, layout, h);
      if (!o) return;
      std::uint8_t* seen = visited_at(h);
      if (*seen) return;
      *seen = 1;
      const std::uint16_t u = load16(code, *o);
      const unsigned m = u >> 8;
      if ((u & 0xF800) == 0xF000) {  // first half of BL/BLX
        const auto o2 = text_half(code, layout, h + 2);
        if (!o2) return;
        const std::uint16_t n = load16(code, *o2);
        // The two halves give a 23-bit offset with its sign in bit 22. 0xF7FF 0xFFFE gives
        // 0x7FFFFC, extended to -4, so the target h + 4 - 4 is the call itself.
        std::uint32_t off = (std::uint32_t{u & 0x7FFu} << 12) | (std::uint32_t{n & 0x7FFu} << 1);
        if (off & 0x400000) off |= 0xFF800000;
        const std::uint32_t target = h + 4 + off;
        if ((n >> 8) >= 0xF8) {
          work.push_back(target);
        } else if ((n & 0xF801) == 0xE800) {  // BLX to ARM
          // BLX counts from the word-aligned PC, so the low bits are cleared. From h = 0x10000A
          // with offset -8 the sum is 0x100006 and the ARM target 0x100004.
          if (inside_text(layout, target & ~3u)) out.insert(target & ~3u);
        } else {
          return;
        }
        // The second half is marked as well, so that the search after returns sees it as covered
        // code. The walk then goes on behind the call, taking it to return.
        if (std::uint8_t* second = visited_at(h + 2)) *second = 1;
        h += 4;
        continue;
      }
      if ((m & 0xF0) == 0xD0) {
        if ((m & 0x0F) == 0x0F) {  // SVC
          h += 2;
          continue;
        }
        if ((m & 0x0F) == 0x0E) return;  // UDF
        std::uint32_t off = u & 0xFF;
        if (off & 0x80) off |= 0xFFFFFF00;
        // The taken side is queued and the fall-through is walked now, so both sides are covered.
        work.push_back(h + 4 + 2 * off);
        h += 2;
        continue;
      }
      if ((u & 0xF800) == 0xE000) {  // B
        std::uint32_t off = u & 0x7FF;
        if (off & 0x400) off |= 0xFFFFF800;
        h = h + 4 + 2 * off;
        continue;
      }
      if ((u & 0xF800) == 0x4800) {  // LDR Rt, [PC, #imm]: a pushed Thumb pointer
        // The PC is aligned down to a word first: at h = 0x100006 with immediate 1 the literal is
        // at 0x10000C.
        const std::uint32_t l = (h & ~3u) + 4 + 4 * (u & 0xFF);
        const auto lo = text_half(code, layout, l), hi = text_half(code, layout, l + 2);
        if (lo && hi && (load16(code, *lo) & 1)) {
          const std::uint32_t w = load16(code, *lo) | std::uint32_t{load16(code, *hi)} << 16;
          const std::uint32_t f = w & ~1u;
          if (f >= ta && text_half(code, layout, f) && thumb_push_of_lr(code, layout, f)) work.push_back(f);
        }
      }
      if (m == 0xBD || (u & 0xFF80) == 0x4700) {  // POP {..., PC}, BX Rm
        returns.push_back(h);
        return;
      }
      // These end the path without being recorded as returns: remaining 32-bit encodings, BKPT,
      // and high-register operations on PC such as MOV PC, Rm, whose destination is not known
      // here.
      if ((u & 0xF800) == 0xE800 || m == 0xBE || (u & 0xFC87) == 0x4487) return;
      h += 2;
    }
  };

  for (;;) {
    while (!work.empty()) {
      const std::uint32_t h = work.back();
      work.pop_back();
      walk(h);
    }
    if (!reached) return out;
    bool pushed = false;
    // Each round looks behind the returns found by the last one. A queued function was not yet
    // visited and its walk marks it, so the rounds run out.
    for (std::uint32_t r : returns) {
      for (std::uint32_t k = 1; k <= 16; ++k) {
        const std::uint32_t p = r + 2 * k;
        if (const std::uint8_t* seen = visited_at(p); seen && *seen) break;
        if (p >= ta && thumb_push_of_lr(code, layout, p)) {
          // The predicate speaks of ARM words, hence the rounding. If the ARM walk covered this
          // word, the halfword only looks like a Thumb push. Either way the search behind this
          // return stops at the first push.
          if (!reached(p & ~3u)) {
            work.push_back(p);
            pushed = true;
          }
          break;
        }
      }
    }
    returns.clear();
    if (!pushed) return out;
  }
}

}  // namespace ctr_discover::discover
