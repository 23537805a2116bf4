// Read-only stream bases: base registers of post-indexed loads in loop blocks
// that nothing else changes while a later stream read still needs them. Any
// doubtful word gives up (no bases); a backward liveness of the bases then finds
// the registers written while live.
#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "arm32_to_a64/emitter/context/planner.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::planner {
namespace {

using insn_bits::bit;
using insn_bits::field;

// Both scans test this first. The preloads carry condition 15, which gives_up rejects outright, so
// without this check a single preload would end the search for the whole function.
bool skipped(std::uint32_t w) {
  return (w & 0xFF30F010) == 0xF710F000 || (w & 0xFF30F000) == 0xF510F000 || (w & 0xFF70F010) == 0xF650F000 ||
         (w & 0xFF70F000) == 0xF450F000 || (w & 0x0FFFFFFF) == 0x0320F000;
}

// (base, destination) of an AL post-indexed added-immediate load.
std::optional<std::pair<std::uint32_t, std::uint32_t>> stream_read(std::uint32_t w) {
  if ((w >> 28) != 14) return std::nullopt;
  const std::uint32_t rn = field(w, 16), rd = field(w, 12);
  bool form = false;
  // Bit 22 is left out of the mask, so LDR and LDRB both match. For 0xE4910004, ldr r0, [r1], #4,
  // the offset is 4 and the result is the pair (1, 0).
  if ((w & 0x0FB00000) == 0x04900000) {
    const std::uint32_t off = w & 0xFFF;
    form = off >= 1 && off <= 255;
  } else if (field(w, 5, 2) != 0 && (w & 0x0FF00090) == 0x00D00090) {
    form = (w & 0xF0F) != 0;
  }
  if (!form || rd == rn || rd == 15 || rn == 15) return std::nullopt;
  return std::pair{rn, rd};
}

// One true result makes the caller return no bases at all, even when the word lies outside the
// loops.
bool gives_up(std::uint32_t w, bool in_loop) {
  const std::uint32_t c = w >> 28;
  if (field(w, 26, 2) == 3 && c == 15) return true;
  if ((w & 0x0E000E00) == 0x0C000A00) return true;
  // Block transfers pass only with SP as the base, the S bit clear and the block outside a loop,
  // which admits ordinary pushes and pops.
  if (field(w, 25, 3) == 4) return !(c != 15 && (w & 0x004F0000) == 0x000D0000 && !in_loop);
  if (c == 15) return true;
  if (field(w, 24) == 0xF || (w & 0x0FFFFFF0) == 0x012FFF30 || field(w, 24) == 0xB) return true;
  if (field(w, 26, 2) == 1 && bit(w, 20) && field(w, 12) == 15 && !(bit(w, 25) && bit(w, 4))) return true;
  if (field(w, 26, 2) == 0) {
    if ((w & 0x0F800FF0) == 0x01800F90) return true;
    if ((w & 0x0FB00090) == 0x01000000 && (w & 0x0FFFFFF0) != 0x012FFF10) return true;
    // A data-processing write to PC gives up, except mov pc, lr. Comparisons are exempt because
    // their Rd field is no destination, and so are the multiply and extra-transfer encodings with
    // bits 7 and 4 set.
    if (field(w, 12) == 15 && field(w, 23, 2) != 2 && !(!bit(w, 25) && bit(w, 7) && bit(w, 4)) &&
        (w & 0x0FFFFFFF) != 0x01A0F00E)
      return true;
  }
  return program_info::insn_gpr_vfp_rw(w).unknown;
}

}  // namespace

std::pair<OptReg, OptReg> detect_ro_stream_read_bases(const ir::IrFunction& func,
                                                      const std::unordered_set<std::uint32_t>& loop_blocks) {
  const std::size_t nb = func.blocks.size();
  std::array<std::uint32_t, 16> stream_loop{}, stream_total{};
  std::vector<std::uint16_t> gen(nb, 0), live_out(nb, 0), live_in(nb, 0);
  std::unordered_map<std::uint32_t, std::size_t> index;
  for (std::size_t b = 0; b < nb; ++b) index[func.blocks[b].start] = b;
  for (std::size_t b = 0; b < nb; ++b) {
    const bool in_loop = loop_blocks.count(func.blocks[b].start) != 0;
    for (const auto& insn : func.blocks[b].insns) {
      if (skipped(insn.word)) continue;
      if (gives_up(insn.word, in_loop)) return {};
      if (auto sr = stream_read(insn.word)) {
        stream_total[sr->first] += 1;
        if (in_loop) stream_loop[sr->first] += 1;
        gen[b] |= static_cast<std::uint16_t>(1u << sr->first);
      }
    }
  }
  // Iterates to a fixed point. The sets only grow, so it ends; walking blocks backwards lets
  // liveness cross straight-line code in one sweep. Nothing kills a base, so it stays live above
  // its own writes too: a mov that sets r1 ahead of the loop rules r1 out.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t b = nb; b-- > 0;) {
      std::uint16_t out = 0;
      for (const auto& e : func.blocks[b].edges) {
        auto it = e.target ? index.find(*e.target) : index.end();
        if (it != index.end()) {
          out |= live_in[it->second];
        } else if (e.kind == ir::EdgeKind::indirect_branch || e.kind == ir::EdgeKind::unknown) {
          out = 0x7FFF;
        }
      }
      const std::uint16_t in = out | gen[b];
      if (out != live_out[b] || in != live_in[b]) {
        live_out[b] = out;
        live_in[b] = in;
        changed = true;
      }
    }
  }
  std::uint16_t bad = 0;
  for (std::size_t b = 0; b < nb; ++b) {
    std::uint16_t live = live_out[b];
    const auto& insns = func.blocks[b].insns;
    for (std::size_t i = insns.size(); i-- > 0;) {
      const std::uint32_t w = insns[i].word;
      if (skipped(w)) continue;
      // Only the destination of a stream read is checked against the live set. Its base update is
      // the expected post-increment and must not disqualify the base.
      if (auto sr = stream_read(w)) {
        bad |= live & (1u << sr->second);
        live |= static_cast<std::uint16_t>(1u << sr->first);
      } else {
        bad |= program_info::insn_gpr_vfp_rw(w).gpr_write & live;
      }
    }
  }
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> cands;
  for (std::uint32_t r = 0; r < 15; ++r)
    if (!((bad >> r) & 1) && stream_loop[r] != 0) cands.emplace_back(stream_loop[r], stream_total[r], r);
  // Most loop reads first, then most reads overall, then the lower register number. With two loop
  // reads each, a base with three reads in total goes ahead of one with two.
  std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
    return std::get<2>(a) < std::get<2>(b);
  });
  std::pair<OptReg, OptReg> out{};
  if (!cands.empty()) out.first = {true, static_cast<std::uint8_t>(std::get<2>(cands[0]))};
  if (cands.size() > 1) out.second = {true, static_cast<std::uint8_t>(std::get<2>(cands[1]))};
  return out;
}

}  // namespace arm32_to_a64::planner
