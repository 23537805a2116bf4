// Paired moves. Both sources are read before either destination is written,
// so the first move may read what the second writes, not the reverse.
#include "arm32_to_a64/emitter/fusion/fuse_moves.hpp"

#include <optional>

#include "arm32_to_a64/code/emit_ops.hpp"

namespace arm32_to_a64::emitter {
namespace {

// | shape     | test                               | fields       |
// | MOV Rd,Rm | (w & 0xFFFF0FF0) == 0xE1A00000     | Rd 15-12, Rm 3-0 |
// | MOV Rd,#0 | (w & 0xFFFF0FFF) == 0xE3A00000     | Rd 15-12     |
struct Move {
  std::uint8_t rd = 0;
  std::optional<std::uint8_t> rm;  // none: the zero move
};

std::optional<Move> decode_move(std::uint32_t w) {
  const std::uint8_t rd = (w >> 12) & 15, rm = w & 15;
  if ((w & 0xFFFF0FF0) == 0xE1A00000 && rd <= 14 && rm <= 14 && rd != rm) return Move{rd, rm};
  if ((w & 0xFFFF0FFF) == 0xE3A00000 && rd <= 14) return Move{rd, std::nullopt};
  return std::nullopt;
}

constexpr std::uint8_t kFile = emit_ops::kGuestStateReg;  // the guest register file, rn at 4n

}  // namespace

bool is_paired_move_shape(std::uint32_t word) { return decode_move(word).has_value(); }

bool try_emit_paired_movs(FnEmitter& e, const ir::IrInsn& first, const ir::IrInsn& second) {
  if (e.cond_depth) return false;
  const auto a = decode_move(first.word), b = decode_move(second.word);
  if (!a || !b || a->rd == b->rd || (b->rm && *b->rm == a->rd)) return false;
  const auto& pins = e.plan.gpr_pins;
  const bool pa = pins[a->rd].pinned, pb = pins[b->rd].pinned;
  auto unpinned_neighbours = [&](std::uint8_t x, std::uint8_t y) {
    return !pins[x].pinned && !pins[y].pinned && (x + 1 == y || y + 1 == x);
  };
  auto s = e.sink();
  if (!pa && !pb) {
    if (a->rd + 1 != b->rd && b->rd + 1 != a->rd) return false;
    const Move& lo = a->rd < b->rd ? *a : *b;
    const Move& hi = a->rd < b->rd ? *b : *a;
    std::uint8_t vlo = 31, vhi = 31;
    if (lo.rm && hi.rm && unpinned_neighbours(*lo.rm, *hi.rm)) {
      const bool rising = *lo.rm + 1 == *hi.rm;
      const std::uint8_t src = rising ? *lo.rm : *hi.rm;
      emit_ops::emit_ldp_w(s, rising ? 9 : 10, rising ? 10 : 9, kFile, 4 * src);
      vlo = 9, vhi = 10;
    } else {
      if (lo.rm) vlo = e.reg_or_load(9, *lo.rm, first.address);
      if (hi.rm) vhi = e.reg_or_load(vlo == 10 ? 9 : 10, *hi.rm, first.address);
    }
    emit_ops::emit_stp_w(s, vlo, vhi, kFile, 4 * lo.rd);
  } else if (pa && pb && a->rm && b->rm && unpinned_neighbours(*a->rm, *b->rm)) {
    const bool a_low = *a->rm < *b->rm;
    emit_ops::emit_ldp_w(s, pins[a_low ? a->rd : b->rd].host, pins[a_low ? b->rd : a->rd].host, kFile,
                         4 * std::min(*a->rm, *b->rm));
  } else {
    return false;
  }
  for (const std::uint8_t rd : {a->rd, b->rd}) {
    if (e.last_read_addr && e.last_read_addr->base == rd) e.last_read_addr.reset();
    if (e.last_write_addr && e.last_write_addr->base == rd) {
      e.last_write_addr.reset();
      e.last_write_gen_stamped = false;
    }
  }
  return true;
}

}  // namespace arm32_to_a64::emitter
