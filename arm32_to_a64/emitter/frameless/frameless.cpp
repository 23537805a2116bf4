// Frameless leaves, emission: symbol, entry (entry-pc check in the AAPCS
// form, budget), live-in loads, the ops, write-back of the changed registers,
// the exit, the cold code of the function and, when the body follows the
// fast ABI but is entered as an AAPCS function, an adapter under the fast
// entry symbol. The main code goes into the shard's main stream and the slow
// paths into its cold stream; both are lowered into the builder at the end,
// so the cold code lies inside the function's symbol and call-frame record.
//
// Register use: guest registers of the plan in their pool registers, w9 the
// result of an op whose destination has no host register (and the mirror of
// one unassigned guest register), w10-w12 temporaries, w13 addresses, w14
// store values, x7/x11/x12 page entries, records and host addresses.
#include "arm32_to_a64/emitter/frameless/frameless.hpp"

#include <algorithm>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/cache_scan.hpp"
#include "arm32_to_a64/emitter/context/fast_entry_probe.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/manifest/abi.hpp"
#include "arm32_to_a64/runtime/helpers.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace abi_rt = runtime_abi;
using namespace emit_ops;
using a64_elf::LabelId;
using helpers::HelperKind;
using Mirror = std::optional<std::uint8_t>;

// Fixed words.
constexpr std::uint32_t kMovX0Zero = 0xAA1F03E0;  // MOV X0, XZR
constexpr std::uint32_t kMovX1Zero = 0xAA1F03E1;  // MOV X1, XZR
constexpr std::uint32_t kSubW4One = 0x51000484;   // SUB W4, W4, #1
constexpr std::uint32_t kCmpW3W9 = 0x6B09007F;    // CMP W3, W9
constexpr std::uint32_t kLslX0X9 = 0xD3607D20;    // LSL X0, X9, #32
constexpr std::uint32_t kOrrX0X9Lsl32 = 0xAA098000;  // ORR X0, X0, X9, LSL #32
constexpr std::uint32_t kOrrX0X10Lsl32 = 0xAA0A8000;  // ORR X0, X0, X10, LSL #32
constexpr std::uint32_t kMovzX0 = 0xD2800000;      // MOVZ X0, #imm16 (imm at bit 5)
constexpr std::uint32_t kMovW9W3 = 0x2A0303E9;     // MOV W9, W3
// Pairs with a CMP of the page offset against 4096 - size. If the offset is in range (LS), the
// entry is compared with 0; if not, the flags are set to #4, which is Z alone. EQ then means
// "crosses the page or has no entry", and one branch covers both.
constexpr std::uint32_t kCcmpX11Zero = 0xFA409964;  // CCMP X11, #0, #4, LS
constexpr std::uint32_t kCcmpX7Zero = 0xFA4098E4;   // CCMP X7, #0, #4, LS
constexpr std::uint32_t kUbfxX10Page = 0xD34C4C0A;  // UBFX X10, Xa, #12, #8 (a at bit 5)
constexpr std::uint32_t kMovkW = 0x72A00000;       // MOVK Wd, #imm16, LSL #16
constexpr std::uint32_t kMovzW = 0x52800000;       // MOVZ Wd, #imm16
constexpr std::uint32_t kMovzX = 0xD2800000, kMovkX = 0xF2800000;  // MOVZ/MOVK Xd, #imm16, LSL #16*hw
constexpr std::uint32_t kLsrX10X9 = 0xD360FD2A;    // LSR X10, X9, #32
constexpr std::uint32_t kLsrX11X0 = 0xD360FC0B;    // LSR X11, X0, #32
constexpr std::uint32_t kOrrXShiftedLsl32 = 0xAA008000;  // ORR Xd, Xn, Xm, LSL #32
constexpr std::uint32_t kMaddW = 0x1B000000, kMsubW = 0x1B008000;  // Rm << 16 | Ra << 10 | Rn << 5 | Rd
constexpr std::uint32_t kClzW = 0x5AC01000, kRevW = 0x5AC00800, kRev16W = 0x5AC00400;
constexpr std::uint32_t kSxtbW = 0x13001C00, kSxthW = 0x13003C00, kUxtbW = 0x53001C00, kUxthW = 0x53003C00;
constexpr std::uint32_t kBfmW = 0x33000000;        // BFM Wd, Wn, #immr, #imms
constexpr std::uint32_t kAddWExt = 0x0B200000;     // ADD Wd, Wn, Wm, <extend>
// load_uxtw clears the two size bits at the top of this word and puts the access size there. Bit
// 23 turns it into the sign-extending form with a W destination.
constexpr std::uint32_t kLdrWReg = 0xB8604800;     // LDR Wt, [Xn, Wm, UXTW] (size and opc patched)
constexpr std::uint32_t kStrReg = 0x38206800;      // STRB Wt, [Xn, Xm] (size patched)
constexpr std::uint32_t kLdrXUxtw = 0xF8604800;    // LDR Xt, [Xn, Wm, UXTW]
constexpr std::uint32_t kStrXReg = 0xF8206800;     // STR Xt, [Xn, Xm]
constexpr std::uint32_t kMovW0Zero = 0x2A1F03E0;       // MOV W0, WZR
constexpr std::uint32_t kBrX16 = 0xD61F0200;
constexpr std::uint32_t kCondEq = 0, kCondNe = 1;

// For an even S register 0x4C + 4s is not a multiple of 8, so 64-bit accesses use the unscaled
// LDUR and STUR forms. Those reach 255, as far as s = 44; S31 lies at 200.
constexpr std::uint32_t kVfpBase = 0x4C;  // S registers in the VFP state
// The fast form has no register for the memory structure itself, so the write generation is
// reached from the region table pointer in x22. The distance must agree with the layout that
// kRegionTable and kWriteGeneration describe for the AAPCS form.
constexpr std::int32_t kGenFromX22 = -0x20;

std::uint32_t sreg_off(std::uint8_t s) { return kVfpBase + 4u * s; }
constexpr std::uint16_t bitof(std::uint8_t r) { return static_cast<std::uint16_t>(1u << r); }
// The immediates one A64 ADD or SUB can hold: 0 to 4095, or a multiple of 4096 below 2^24. So
// 0x5000 fits as 5 shifted by 12, while 0x1001 does not.
bool fits_addsub(std::uint32_t v) { return v <= 4095 || (v % 4096 == 0 && v < (1u << 24)); }

void bind(ColdBuf& s, LabelId l) { s.push({ColdKind::BindLabel, l.index, 0}); }
void branch(ColdBuf& s, LabelId l) { s.push({ColdKind::BLabel, l.index, 0}); }
void bcond(ColdBuf& s, std::uint32_t cond, LabelId l) { s.push({ColdKind::BCondLabel, cond, l.index}); }
// In the compare-and-branch helpers sf picks the width: 1 tests the X register, as for table
// entries that are pointers, and 0 tests the W register. The register and the label share the
// third field of the record.
void cbz(ColdBuf& s, std::uint32_t sf, std::uint32_t r, LabelId l) { s.push({ColdKind::CbzLabel, sf, pack(r, l.index)}); }
void cbnz(ColdBuf& s, std::uint32_t sf, std::uint32_t r, LabelId l) { s.push({ColdKind::CbnzLabel, sf, pack(r, l.index)}); }

// w`d` = w`n` + imm or - (-imm), 12-bit or shifted 12.
void add_signed(ColdBuf& s, std::uint8_t d, std::uint8_t n, std::int32_t imm) {
  // The negation is done in 64 bits, because -2^31 has no positive counterpart in 32 bits.
  if (imm >= 0) emit_add_w_imm(s, d, n, static_cast<std::uint64_t>(imm));
  else emit_sub_w_imm(s, d, n, static_cast<std::uint64_t>(-static_cast<std::int64_t>(imm)));
}

// The registers that hold the runtime's pointers in each calling form. Code common to both forms
// goes through these fields. The slow path between cold_enter and cold_leave is the exception: it
// uses x21 for the guest state in both forms.
struct Form {
  bool fast;
  std::uint8_t state, vfp, ctx, region;
};

// Emits one leaf into two streams in a single pass over the ops. Alongside the code it tracks
// which assigned registers are newer than the guest state (dirty_) and which unassigned one w9
// mirrors (w9_). A slow path rejoins the main path at a resume label, and there both paths must
// agree on the registers and on w9. The tracking starts empty and is not reset by emit(), so one
// object serves one emission.
class LeafEmitter {
 public:
  LeafEmitter(FnEmitter& e, const LeafDecode& d, const LeafPlan& p, bool fast_abi_entry, bool fast_indirect_exit)
      : e_(e), d_(d), p_(p), m_(e.scratch.main_stream), c_(e.scratch.cold_stream),
        f_{fast_abi_entry, std::uint8_t(fast_abi_entry ? 21 : 2), std::uint8_t(fast_abi_entry ? 23 : 8),
           std::uint8_t(fast_abi_entry ? 20 : 1), std::uint8_t(fast_abi_entry ? 22 : 6)},
        fast_indirect_exit_(fast_indirect_exit) {}

  FramelessLeaf emit();

 private:
  // ---- guest registers ----
  std::uint8_t host(std::uint8_t r) const { return r < 15 ? p_.assign[r] : kUnassigned; }
  bool mapped(std::uint8_t r) const { return host(r) != kUnassigned; }
  // The register an op should compute into. For an unassigned guest register this is w9, so the
  // result has to be handed to finish or writeback afterwards or it never reaches the guest state.
  std::uint8_t dst(std::uint8_t r) const { return mapped(r) ? host(r) : 9; }
  std::uint8_t reg_or_load(ColdBuf& s, Mirror& w9, std::uint8_t temp, std::uint8_t r);
  void reg_into(ColdBuf& s, Mirror& w9, std::uint8_t d, std::uint8_t r);
  void writeback(ColdBuf& s, Mirror& w9, std::uint8_t src, std::uint8_t r);
  void finish(ColdBuf& s, Mirror& w9, std::uint8_t r) { writeback(s, w9, dst(r), r); }
  void zero_store(ColdBuf& s, Mirror& w9, std::uint8_t r);
  void move_assigned(ColdBuf& s, std::uint16_t mask, bool load);

  // ---- ops without memory ----
  void emit_alu(ColdBuf& s, const LeafOp& op, Mirror& w9);
  void emit_alu_imm(ColdBuf& s, const LeafOp& op, Mirror& w9);
  void emit_alu_reg(ColdBuf& s, const LeafOp& op, Mirror& w9);
  void emit_pack(ColdBuf& s, const LeafOp& op, Mirror& w9);

  // ---- memory ----
  void emit_memory(const LeafOp& op);
  std::uint8_t single_address(const LeafOp& op);
  std::uint8_t run_address(const LeafOp& op);
  void read_probe(std::uint8_t a, std::uint32_t size, LabelId slow);
  void write_resolve(std::uint8_t a, std::uint32_t size, LabelId slow);
  void gen_update(std::uint32_t n);
  void emit_load_run(const LeafOp& op, LabelId slow);
  void emit_store_run(const LeafOp& op, LabelId slow);
  void load_run_items(const LeafOp& op, std::int32_t origin);
  void load64_result(const LeafOp& op);
  void store64_value(const LeafOp& op);
  void store_run_items(const LeafOp& op, std::int32_t origin);
  // Shared write translations: members of one base behind one resolve.
  void plan_groups();
  void emit_group_member(const LeafOp& op);
  void emit_slow_group_member(const LeafOp& op);
  void cold_enter(LabelId slow);
  void cold_call(HelperKind kind, std::uint32_t pc);
  void cold_leave(LabelId fault);
  void cold_finish(LabelId resume, LabelId fault, std::optional<std::size_t> replay_to = std::nullopt);
  void cold_item_address(const LeafOp& op, const RunItem& it);
  void cold_vfp_base();
  void emit_slow_single(const LeafOp& op, LabelId slow, LabelId resume, std::uint8_t addr, std::uint8_t value);
  void emit_slow_run(const LeafOp& op, LabelId slow, LabelId resume);

  // ---- entry and exit ----
  void emit_entry_cold(LabelId wrong, LabelId budget);
  void emit_hook();
  void emit_exit();
  // In the AAPCS form x0 points at the frame record. It is needed after a helper call to find the
  // VFP state again, and at exits that pass the record on. The slow-path frame then has 48 bytes
  // instead of 32, with x0 at [sp + 32].
  bool frame_keeps_x0() const {
    return !f_.fast && (d_.exit.kind != LeafExitKind::Return || d_.has_vfp);
  }

  FnEmitter& e_;
  const LeafDecode& d_;
  const LeafPlan& p_;
  ColdBuf& m_;
  ColdBuf& c_;
  Form f_;
  bool fast_indirect_exit_;
  // Assigned guest registers whose host copy is newer than the guest state. Unassigned registers
  // do not appear here, because each write to one is stored at once.
  std::uint16_t dirty_ = 0;
  std::uint16_t slow_dirty_ = 0;  // the registers changed before the memory op being emitted
  // The place of one memory op in a group that shares a translation. The min and span are the same
  // for all members and describe the whole byte range; stores is non-zero at one member only,
  // where the write generation is advanced for the group.
  struct GroupSlot {
    bool member = false, first = false;
    std::optional<std::size_t> next;  // position of the next member
    std::int32_t min = 0;
    std::uint32_t span = 0, stores = 0;  // stores: the group's store count, at its last store
    LabelId slow, resume;
  };
  std::vector<GroupSlot> groups_;
  // The unassigned guest register whose value is in w9. Its value is in the guest state as well,
  // so the mirror can be dropped at any point at the cost of a reload.
  Mirror w9_;
  std::size_t cur_ = 0;  // index of the op being emitted
};

// Gives a register to read r from, emitting a load only if r is neither assigned nor mirrored. The
// caller must use the returned number, since temp stays unwritten in the first two cases. A load
// into w9 makes it the mirror of r.
std::uint8_t LeafEmitter::reg_or_load(ColdBuf& s, Mirror& w9, std::uint8_t temp, std::uint8_t r) {
  if (r >= 15) platform::die("frameless leaf: guest register out of range");
  if (mapped(r)) return host(r);
  if (w9 == r) return 9;
  emit_ldr_w_uimm(s, temp, f_.state, 4 * r);
  if (temp == 9) w9 = r;
  return temp;
}

// Unlike reg_or_load this puts the value in a fixed register d, for a caller that will change it
// or needs it there. Overwriting w9 drops the mirror; it stays when w9 already held r and nothing
// was emitted.
void LeafEmitter::reg_into(ColdBuf& s, Mirror& w9, std::uint8_t d, std::uint8_t r) {
  if (mapped(r)) {
    if (d != host(r)) emit_mov_w(s, d, host(r));
  } else if (w9 == r) {
    if (d != 9) emit_mov_w(s, d, 9);
    return;
  } else {
    emit_ldr_w_uimm(s, d, f_.state, 4 * r);
  }
  if (d == 9) w9.reset();
}

// Makes src the new value of r. An assigned r gets a register move and is marked dirty, while an
// unassigned r is stored straight away. A mirror of r that src did not come from is stale after
// the store and is dropped.
void LeafEmitter::writeback(ColdBuf& s, Mirror& w9, std::uint8_t src, std::uint8_t r) {
  if (mapped(r)) {
    if (host(r) != src) emit_mov_w(s, host(r), src);
    // Ops repeated in the cold stream do not mark registers, because the copy in the main stream
    // marks the same ones.
    if (&s == &m_) dirty_ |= bitof(r);
    if (w9 == r) w9.reset();
    return;
  }
  emit_str_w_uimm(s, src, f_.state, 4 * r);
  if (src == 9) w9 = r;
  else if (w9 == r) w9.reset();
}

// Register 31 is WZR in both the move and the store, so a zero needs no temporary. As w9 is not
// touched, its mirror of another guest register stays valid.
void LeafEmitter::zero_store(ColdBuf& s, Mirror& w9, std::uint8_t r) {
  if (mapped(r)) {
    emit_mov_w(s, host(r), 31);
    if (&s == &m_) dirty_ |= bitof(r);
    return;
  }
  emit_str_w_uimm(s, 31, f_.state, 4 * r);
  if (w9 == r) w9.reset();
}

// Loads or stores the assigned registers of the mask between their host registers and the guest
// state. Registers without a host register are skipped, since their value lives in the guest state
// already.
void LeafEmitter::move_assigned(ColdBuf& s, std::uint16_t mask, bool load) {
  GuestHostList list;
  for (std::uint8_t r = 0; r < 15; ++r)
    if (((mask >> r) & 1) && mapped(r)) list.emplace_back(r, host(r));
  spill_guest_regs(s, list, load, f_.state);
}

// ---------------------------------------------------------------- ops without memory

void LeafEmitter::emit_alu_imm(ColdBuf& s, const LeafOp& op, Mirror& w9) {
  // Tries the forms that take the constant inside the instruction. A case that finds none breaks
  // out of the switch to the tail, which builds the constant in w11 and uses the register form.
  const std::uint8_t d = dst(op.rd);
  std::uint32_t opcode = op.op, imm = op.imm;
  switch (opcode) {
    case 13:  // MOV
    case 15:  // MVN
      // MVN becomes a move of the inverted constant, so MVN r0, #0 loads 0xFFFFFFFF and MVN of
      // 0xFFFFFFFF takes the zero path.
      if (opcode == 15) imm = ~imm;
      if (imm == 0) return zero_store(s, w9, op.rd);
      emit_mov_w_imm32(s, d, imm);
      return finish(s, w9, op.rd);
    case 3:  // RSB
      if (imm != 0) break;
      emit_neg_w(s, d, reg_or_load(s, w9, 9, op.rn));
      return finish(s, w9, op.rd);
    case 0: case 1: case 12:  // AND, EOR, ORR
      // An A64 logical immediate is a repeated, rotated run of ones. 0 and 0xFFFFFFFF are not
      // encodable, nor are values such as 0x101, and they go to the register form.
      if (!a64_elf::encode::encode_logical_imm(imm, false)) break;
      {
        const std::uint8_t n = reg_or_load(s, w9, 9, op.rn);
        if (opcode == 0) emit_and_w_imm(s, d, n, imm);
        else if (opcode == 1) emit_eor_w_imm(s, d, n, imm);
        else emit_orr_w_imm(s, d, n, imm);
      }
      return finish(s, w9, op.rd);
    case 2: case 4: {  // SUB, ADD
      // Adding a number equals subtracting its negation modulo 2^32. SUB r0, r1, #0xFFFFFFFF does
      // not fit as it stands, but 0 - imm is 1, so it becomes ADD #1. No flags come out of these
      // ops, so the carry does not matter.
      if (!fits_addsub(imm) && fits_addsub(0u - imm)) {
        opcode = opcode == 2 ? 4 : 2;
        imm = 0u - imm;
      }
      if (!fits_addsub(imm)) break;
      // Nothing is emitted for ADD r0, r0, #0. With different registers it is a plain move, and
      // the move itself falls away when the source was loaded into w9, which is also the
      // destination.
      if (imm == 0) {
        if (op.rd == op.rn) return;
        const std::uint8_t n = reg_or_load(s, w9, 9, op.rn);
        if (d != n) emit_mov_w(s, d, n);
        return finish(s, w9, op.rd);
      }
      const std::uint8_t n = reg_or_load(s, w9, 9, op.rn);
      if (opcode == 4) emit_add_w_imm(s, d, n, imm);
      else emit_sub_w_imm(s, d, n, imm);
      return finish(s, w9, op.rd);
    }
    case 14:  // BIC
      // BIC with a constant is AND with its inverse: BIC #0xFF turns into AND #0xFFFFFF00. When
      // the inverse is not encodable, the constant goes to w11 and a register BIC follows.
      if (a64_elf::encode::encode_logical_imm(~imm, false)) {
        emit_and_w_imm(s, d, reg_or_load(s, w9, 9, op.rn), ~imm);
      } else {
        const std::uint8_t n = reg_or_load(s, w9, 10, op.rn);
        emit_mov_w_imm32(s, 11, imm);
        emit_bic_w(s, d, n, 11);
      }
      return finish(s, w9, op.rd);
    default: break;
  }
  // The operand may be loaded into w10, which keeps it clear of the constant in w11. RSB swaps the
  // two operands of the SUB.
  const std::uint8_t n = reg_or_load(s, w9, 10, op.rn);
  emit_mov_w_imm32(s, 11, imm);
  switch (opcode) {
    case 0: emit_and_w(s, d, n, 11); break;
    case 1: emit_eor_w(s, d, n, 11); break;
    case 2: emit_sub_w(s, d, n, 11); break;
    case 3: emit_sub_w(s, d, 11, n); break;
    case 4: emit_add_w(s, d, n, 11); break;
    case 12: emit_orr_w(s, d, n, 11); break;
    default: emit_bic_w(s, d, n, 11); break;
  }
  finish(s, w9, op.rd);
}

// The type follows the ARM encoding: 0 LSL, 1 LSR, 2 ASR, anything else ROR. The callers have
// dealt with an encoded amount of 0 before they get here.
void shift_imm(ColdBuf& s, std::uint8_t d, std::uint8_t n, std::uint8_t type, std::uint8_t amount) {
  switch (type) {
    case 0: emit_lsl_w_imm(s, d, n, amount); break;
    case 1: emit_lsr_w_imm(s, d, n, amount); break;
    case 2: emit_asr_w_imm(s, d, n, amount); break;
    default: emit_ror_w_imm(s, d, n, amount); break;
  }
}

void LeafEmitter::emit_alu_reg(ColdBuf& s, const LeafOp& op, Mirror& w9) {
  const bool mov_like = op.op == 13 || op.op == 15;
  // The ARM shift as an A64 one: LSR #0 means LSR #32 (the operand is 0), ASR #0 means ASR #32.
  std::uint8_t t = op.shift, u = op.amount;
  // For LSR #32 the operand is read from WZR and rm is not loaded at all. The amount stays 0, so
  // the code below treats it as an unshifted zero.
  const std::uint8_t m = u == 0 && t == 1 ? 31 : reg_or_load(s, w9, 11, op.rm);
  const std::uint8_t n = mov_like ? 31 : reg_or_load(s, w9, 10, op.rn);
  bool shifted = u != 0;
  // A64 cannot shift a W register by 32, but ASR #31 gives the same result: all bits become copies
  // of the sign bit.
  if (u == 0 && t == 2) u = 31, shifted = true;
  const std::uint8_t d = dst(op.rd);
  const auto sh = static_cast<A64Shift>(t);
  switch (op.op) {
    // A64 SUB can shift its second operand only, and RSB shifts the first. The shift therefore
    // runs separately into w11, and rn is subtracted from that.
    case 3: {  // RSB
      std::uint8_t operand = m;
      if (shifted) shift_imm(s, 11, m, t, u), operand = 11;
      emit_sub_w(s, d, operand, n);
      return writeback(s, w9, d, op.rd);
    }
    case 13:  // MOV
      // For an unassigned destination the source register is stored directly, without a trip
      // through w9. If the source was w9 itself, it now mirrors rd.
      if (!shifted) {
        if (mapped(op.rd)) {
          if (host(op.rd) != m) emit_mov_w(s, host(op.rd), m);
          if (&s == &m_) dirty_ |= bitof(op.rd);
          return;
        }
        emit_str_w_uimm(s, m, f_.state, 4 * op.rd);
        if (m == 9) w9 = op.rd;
        else if (w9 == op.rd) w9.reset();
        return;
      }
      shift_imm(s, d, m, t, u);
      return writeback(s, w9, d, op.rd);
    case 15:  // MVN
      emit_mvn_w_shifted(s, d, m, shifted ? sh : A64Shift::Lsl, shifted ? u : 0);
      return writeback(s, w9, d, op.rd);
    case 2:
    case 4:  // SUB, ADD: A64 has no ROR form for them
      // The rotated operand goes to w11, which cannot collide with rn because rn is at most loaded
      // into w10.
      if (shifted && t == 3) {
        emit_ror_w_imm(s, 11, m, u);
        if (op.op == 4) emit_add_w(s, d, n, 11);
        else emit_sub_w(s, d, n, 11);
      } else if (op.op == 4) {
        emit_add_w_shifted(s, d, n, m, shifted ? sh : A64Shift::Lsl, shifted ? u : 0);
      } else {
        emit_sub_w_shifted(s, d, n, m, shifted ? sh : A64Shift::Lsl, shifted ? u : 0);
      }
      return finish(s, w9, op.rd);
    default: break;
  }
  const A64Shift k = shifted ? sh : A64Shift::Lsl;
  const std::uint32_t a = shifted ? u : 0;
  switch (op.op) {
    case 0: emit_and_w_shifted(s, d, n, m, k, a); break;
    case 1: emit_eor_w_shifted(s, d, n, m, k, a); break;
    case 12: emit_orr_w_shifted(s, d, n, m, k, a); break;
    default: emit_bic_w_shifted(s, d, n, m, k, a); break;
  }
  finish(s, w9, op.rd);
}

// BFXIL Wd, Wn, #lsb, #width and BFI Wd, Wn, #lsb, #width.
void bfxil(ColdBuf& s, std::uint8_t d, std::uint8_t n, std::uint32_t lsb, std::uint32_t width) {
  // BFM extracts when imms is not below immr. For lsb 16 and width 16 the fields are immr = 16 and
  // imms = 31, which copies the top half of n into the bottom half of d.
  emit_word(s, kBfmW | lsb << 16 | (lsb + width - 1) << 10 | std::uint32_t{n} << 5 | d);
}
void bfi(ColdBuf& s, std::uint8_t d, std::uint8_t n, std::uint32_t lsb, std::uint32_t width) {
  // The insert form rotates right by 32 - lsb. For lsb 16 and width 16 that is immr = 16 and imms
  // = 15, which copies the bottom half of n into the top half of d. The mask keeps lsb = 0 at a
  // rotation of 0.
  emit_word(s, kBfmW | ((32 - lsb) & 31) << 16 | (width - 1) << 10 | std::uint32_t{n} << 5 | d);
}

// Joins a half of Rn and a half of Rm, usually by a move and one bitfield copy. The cases differ
// in which source shares its register with the destination, since writing d first would destroy
// that source.
void LeafEmitter::emit_pack(ColdBuf& s, const LeafOp& op, Mirror& w9) {
  const std::uint8_t n = reg_or_load(s, w9, 10, op.rn), m = reg_or_load(s, w9, 11, op.rm), d = dst(op.rd);
  const std::uint32_t a = op.amount;
  // This compares host registers, not guest ones, so it also catches a destination in w9 while w9
  // mirrors Rm. In this case d must not be filled from n before m has been read.
  const bool d_is_m_only = d == m && d != n;
  if (op.top) {  // PKHTB: top half of Rn, bottom half of Rm ASR a
    if (a == 16) {
      if (!d_is_m_only) {
        if (d != n) emit_mov_w(s, d, n);
        bfxil(s, d, m, 16, 16);
      } else {
        emit_mov_w(s, 12, n);
        bfxil(s, 12, m, 16, 16);
        emit_mov_w(s, m, 12);
      }
    } else {
      // An encoded amount of 0 means ASR #32, for which a shift by 31 gives the same sign bits.
      // The shifted value goes to w11, so the move into d afterwards may overwrite m.
      emit_asr_w_imm(s, 11, m, a ? a : 31);
      if (d != n) emit_mov_w(s, d, n);
      bfxil(s, d, 11, 0, 16);
    }
  } else if (a == 0) {  // PKHBT: bottom half of Rn, top half of Rm LSL a
    // Starting from m and copying in the bottom half of n works if d differs from n. With d equal
    // to n the value is built in w12, and when n equals m as well the register already holds the
    // result.
    if (d != n) {
      if (d != m) emit_mov_w(s, d, m);
      bfxil(s, d, n, 0, 16);
    } else if (n != m) {
      emit_mov_w(s, 12, m);
      bfxil(s, 12, n, 0, 16);
      emit_mov_w(s, n, 12);
    }
  } else if (a == 16) {
    // No separate shift is needed for LSL #16: the bottom half of m is inserted into the top half
    // of d. If d is m's register, m is shifted in place and the bottom half of n is copied in
    // afterwards.
    if (!d_is_m_only) {
      if (d != n) emit_mov_w(s, d, n);
      bfi(s, d, m, 16, 16);
    } else {
      emit_lsl_w_imm(s, m, m, 16);
      bfxil(s, m, n, 0, 16);
    }
  } else if (d == n) {
    // With d in the same register as n, shifting into d would lose n's bottom half, so w12 holds
    // the intermediate value. In the last case d may be m, because one instruction both reads and
    // replaces it.
    emit_lsl_w_imm(s, 12, m, a);
    bfxil(s, 12, n, 0, 16);
    emit_mov_w(s, n, 12);
  } else {
    emit_lsl_w_imm(s, d, m, a);
    bfxil(s, d, n, 0, 16);
  }
  finish(s, w9, op.rd);
}

// Emits an op without memory access into either stream: the main one as the ops are walked, or the
// cold one when cold_finish repeats the ops between two group members. The stream and the mirror
// are parameters for that reason.
void LeafEmitter::emit_alu(ColdBuf& s, const LeafOp& op, Mirror& w9) {
  const std::uint8_t d = dst(op.rd);
  switch (op.kind) {
    case LeafKind::MovWide:
      if (op.top) {
        // MOVK replaces the top half and keeps the bottom one, so the old value must be in the
        // register first. An unassigned rd is fetched into w9, changed there and stored back.
        if (mapped(op.rd)) {
          emit_word(s, kMovkW | op.imm << 5 | host(op.rd));
          if (&s == &m_) dirty_ |= bitof(op.rd);
          return;
        }
        reg_into(s, w9, 9, op.rd);
        emit_word(s, kMovkW | op.imm << 5 | 9);
        return finish(s, w9, op.rd);
      }
      if (op.imm == 0) return zero_store(s, w9, op.rd);
      emit_word(s, kMovzW | op.imm << 5 | d);
      return finish(s, w9, op.rd);
    case LeafKind::AluImm: return emit_alu_imm(s, op, w9);
    case LeafKind::AluReg: return emit_alu_reg(s, op, w9);
    case LeafKind::Mul: {
      const std::uint8_t a = reg_or_load(s, w9, 10, op.rm), b = reg_or_load(s, w9, 11, op.rs);
      // The accumulator is WZR for a plain multiply. An unassigned one is loaded into w12, which
      // is why a multiply-accumulate cannot stand between the members of a group.
      const std::uint32_t acc = op.accumulate ? reg_or_load(s, w9, 12, op.ra) : 31;
      emit_word(s, (op.subtract ? kMsubW : kMaddW) | std::uint32_t{b} << 16 | acc << 10 | std::uint32_t{a} << 5 | d);
      return finish(s, w9, op.rd);
    }
    case LeafKind::BitRev: {
      const std::uint32_t m = reg_or_load(s, w9, 10, op.rm);
      static constexpr std::uint32_t kWords[] = {kClzW, kRevW, kRev16W};
      if (op.op < 3) {
        emit_word(s, kWords[op.op] | m << 5 | d);
      } else {
        // The remaining opcode swaps the bytes within each half and sign-extends the bottom half.
        // A word of 0x00001280 becomes 0x00008012 in w10 and then 0xFFFF8012.
        emit_word(s, kRev16W | m << 5 | 10);
        emit_word(s, kSxthW | 10u << 5 | d);
      }
      return finish(s, w9, op.rd);
    }
    case LeafKind::Pack: return emit_pack(s, op, w9);
    case LeafKind::Const:
      if (op.imm == 0) return zero_store(s, w9, op.rd);
      emit_mov_w_imm32(s, d, op.imm);
      return finish(s, w9, op.rd);
    case LeafKind::Extend: {
      std::uint32_t m = reg_or_load(s, w9, 10, op.rm);
      const std::uint8_t n = op.rn < 15 ? reg_or_load(s, w9, 11, op.rn) : 31;
      if (op.amount) {
        emit_ror_w_imm(s, 10, static_cast<std::uint8_t>(m), op.amount);
        m = 10;
      }
      // Register 31 means WSP, not WZR, as the first operand of the extended ADD. An extension
      // without an addend therefore needs the plain SXT or UXT instruction.
      if (op.rn >= 15) {
        static constexpr std::uint32_t kExt[] = {kSxtbW, kSxthW, kUxtbW, kUxthW};
        emit_word(s, kExt[op.op] | m << 5 | d);
      } else {
        static constexpr std::uint32_t kOption[] = {4, 5, 0, 1};  // SXTB, SXTH, UXTB, UXTH
        emit_word(s, kAddWExt | m << 16 | kOption[op.op] << 13 | std::uint32_t{n} << 5 | d);
      }
      return finish(s, w9, op.rd);
    }
    case LeafKind::VConst32:
      if (op.imm == 0) return emit_str_w_uimm(s, 31, f_.vfp, sreg_off(op.sd));
      emit_mov_w_imm32(s, 10, op.imm);
      return emit_str_w_uimm(s, 10, f_.vfp, sreg_off(op.sd));
    case LeafKind::VConst64: {
      // A zero has to leave here, because the loop below skips zero halfwords and would leave x10
      // unwritten.
      if (op.value64 == 0) return emit_stur_x(s, 31, f_.vfp, sreg_off(op.sd));
      bool first = true;
      for (std::uint32_t hw = 0; hw < 4; ++hw) {
        const std::uint32_t h = static_cast<std::uint32_t>(op.value64 >> (16 * hw)) & 0xFFFF;
        if (!h) continue;
        // The first non-zero halfword uses MOVZ, which clears the rest, and later ones use MOVK.
        // For 0x3FF0000000000000 only hw = 3 is non-zero, so a single MOVZ builds the value.
        emit_word(s, (first ? kMovzX : kMovkX) | hw << 21 | h << 5 | 10);
        first = false;
      }
      return emit_stur_x(s, 10, f_.vfp, sreg_off(op.sd));
    }
    case LeafKind::VMovToS:
      return emit_str_w_uimm(s, reg_or_load(s, w9, 10, op.rt), f_.vfp, sreg_off(op.sd));
    case LeafKind::VMovFromS:
      emit_ldr_w_uimm(s, dst(op.rt), f_.vfp, sreg_off(op.sd));
      return finish(s, w9, op.rt);
    case LeafKind::VMovS:
      if (op.sd == op.sm) return;
      emit_ldr_w_uimm(s, 10, f_.vfp, sreg_off(op.sm));
      return emit_str_w_uimm(s, 10, f_.vfp, sreg_off(op.sd));
    case LeafKind::VMovD:
      if (op.sd == op.sm) return;
      emit_ldur_x(s, 10, f_.vfp, sreg_off(op.sm));
      return emit_stur_x(s, 10, f_.vfp, sreg_off(op.sd));
    case LeafKind::VMovDCore: {
      if (!op.to_core) {
        // The two words come from registers that need not be adjacent in the guest; they are
        // stored as one pair into the two S registers starting at sd.
        const std::uint8_t a = reg_or_load(s, w9, 10, op.rt), b = reg_or_load(s, w9, 11, op.rt2);
        return emit_stp_w(s, a, b, f_.vfp, sreg_off(op.sd));
      }
      const std::uint8_t a = mapped(op.rt) ? host(op.rt) : 9, b = mapped(op.rt2) ? host(op.rt2) : 10;
      emit_ldp_w(s, a, b, f_.vfp, sreg_off(op.sd));
      // With neither register assigned the pair is in w9 and w10, and neighbours in the guest
      // state take a single STP. After it w9 mirrors rt.
      if (op.rt2 == op.rt + 1 && !mapped(op.rt) && !mapped(op.rt2)) {
        emit_stp_w(s, 9, 10, f_.state, 4 * op.rt);
        w9 = op.rt;
        return;
      }
      if (a == 9) w9.reset();  // w9 changed before its writeback names it
      writeback(s, w9, a, op.rt);
      return writeback(s, w9, b, op.rt2);
    }
    default: platform::die("internal error: entered unreachable code");
  }
}

// ---------------------------------------------------------------- memory

// LDR{B,SB,H,SH} Wt / LDR Xt, [Xn, Wm, UXTW] and STR{B,H} Wt / STR Xt, [Xn, Xm].
std::uint32_t load_uxtw(std::uint32_t size, bool sign, std::uint32_t t, std::uint32_t n, std::uint32_t m) {
  const std::uint32_t log = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
  // The base is the page entry in Xn, and the index is the full guest address, not its offset in
  // the page. An entry is therefore the host address of the page minus the guest address of the
  // page.
  return (kLdrWReg & 0x3FFFFFFF) | log << 30 | (sign ? 1u << 23 : 0) | m << 16 | n << 5 | t;
}
std::uint32_t store_reg(std::uint32_t size, std::uint32_t t, std::uint32_t n, std::uint32_t m) {
  const std::uint32_t log = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
  // The index here is an X register that holds the page offset. The write path has the host
  // address of the page itself, unlike the biased entry on the read path.
  return kStrReg | log << 30 | m << 16 | n << 5 | t;
}
// LDR Xt, [Xn, X10, LSL #3]: the table entry of the page or region number in x10.
std::uint32_t load_entry(std::uint32_t t, std::uint32_t n) { return 0xF8607800u | 10u << 16 | n << 5 | t; }

HelperKind read_kind(std::uint32_t size) {
  return size == 1 ? HelperKind::Rd8 : size == 2 ? HelperKind::Rd16 : size == 4 ? HelperKind::Rd32 : HelperKind::Rd64;
}
HelperKind write_kind(std::uint32_t size) {
  return size == 1 ? HelperKind::Wr8 : size == 2 ? HelperKind::Wr16 : size == 4 ? HelperKind::Wr32 : HelperKind::Wr64;
}

// Returns the register with the access address: w13, or the base's own register when nothing needs
// adding. The slow path reads the same register later, so no code between here and the branch may
// change it.
std::uint8_t LeafEmitter::single_address(const LeafOp& op) {
  if (op.kind == LeafKind::LoadReg || op.kind == LeafKind::StoreReg) {
    const std::uint8_t n = reg_or_load(m_, w9_, 10, op.rn), m = reg_or_load(m_, w9_, 11, op.rm);
    const auto sh = static_cast<A64Shift>(op.shift);
    const bool add = op.add;
    // An LSR #32 index is 0, so the address is the base alone, whether the index is added or
    // subtracted.
    if (op.amount == 0 && op.shift == 1) {  // LSR #32: the index is 0
      if (n != 13) emit_mov_w(m_, 13, n);
    } else if (op.amount == 0 && op.shift == 2) {  // ASR #32
      if (add) emit_add_w_shifted(m_, 13, n, m, A64Shift::Asr, 31);
      else emit_sub_w_shifted(m_, 13, n, m, A64Shift::Asr, 31);
    } else if (op.shift == 3) {
      emit_ror_w_imm(m_, 11, m, op.amount);
      if (add) emit_add_w(m_, 13, n, 11);
      else emit_sub_w(m_, 13, n, 11);
    } else if (add) {
      emit_add_w_shifted(m_, 13, n, m, sh, op.amount);
    } else {
      emit_sub_w_shifted(m_, 13, n, m, sh, op.amount);
    }
    return 13;
  }
  const std::uint8_t b = reg_or_load(m_, w9_, 13, op.rn);
  // A pre-indexed access adds its offset now. A post-indexed one uses the base as it is, and
  // emit_memory applies the offset after the access.
  if (op.pre && op.offset != 0) {
    add_signed(m_, 13, b, op.offset);
    return 13;
  }
  if (b == 9 && (!op.pre || op.writeback)) {  // a load result may go to w9 before the base write-back
    emit_mov_w(m_, 13, 9);
    return 13;
  }
  return b;
}

std::uint8_t LeafEmitter::run_address(const LeafOp& op) {
  const std::uint8_t b = reg_or_load(m_, w9_, 13, op.rn);
  if (op.offset != 0) {
    add_signed(m_, 13, b, op.offset);
    return 13;
  }
  // The items pass through w9 and w10, but the address is needed once more to advance the base. It
  // is moved out of w9 before they overwrite it.
  if (op.post_increment && b == 9) {
    emit_mov_w(m_, 13, 9);
    return 13;
  }
  return b;
}

void LeafEmitter::read_probe(std::uint8_t a, std::uint32_t size, LabelId slow) {
  // The fast form keeps the page table in x19. An AAPCS leaf without stores has it in x5; one with
  // stores has the memory structure there and fetches the table into x7 for each probe.
  std::uint8_t table = 19;
  if (!f_.fast) {
    table = d_.has_store ? 7 : 5;
    if (d_.has_store) emit_ldr_x_uimm(m_, 7, 5, abi_rt::mem::kPageTable);
  }
  emit_lsr_w_imm(m_, 10, a, 12);
  // A byte cannot cross a page, so a missing entry is the single reason to take the slow path and
  // one CBZ is enough.
  if (size == 1) {
    emit_word(m_, load_entry(11, table));
    return cbz(m_, 1, 11, slow);
  }
  emit_and_w_imm(m_, 12, a, 0xFFF);
  emit_word(m_, load_entry(11, table));
  // For a word the last offset inside the page is 4092. Offset 0xFFC passes and leaves the entry
  // to decide, while 0xFFD is above the limit and forces EQ whatever the entry is.
  emit_cmp_w_imm(m_, 12, 4096 - size);
  emit_word(m_, kCcmpX11Zero);
  bcond(m_, kCondEq, slow);
}

void LeafEmitter::write_resolve(std::uint8_t a, std::uint32_t size, LabelId slow) {
  // The address splits into region, page and offset. 0x12345678 gives region 0x123, page 0x45 and
  // offset 0x678. On success x7 points to the page record, x12 holds the host address of the page
  // and w11 the offset.
  emit_lsr_w_imm(m_, 10, a, 20);
  emit_word(m_, load_entry(7, f_.region));
  emit_and_w_imm(m_, 11, a, 0xFFF);
  if (size == 1) {
    cbz(m_, 1, 7, slow);
  } else {
    emit_cmp_w_imm(m_, 11, 4096 - size);
    emit_word(m_, kCcmpX7Zero);
    bcond(m_, kCondEq, slow);
  }
  emit_word(m_, kUbfxX10Page | std::uint32_t{a} << 5);
  // A page record is 32 bytes, so page 0x45 lies 0x8A0 bytes into its region. The region pointer
  // was tested before this add, since a null one would no longer be zero afterwards.
  emit_add_x_lsl(m_, 7, 7, 10, 5);
  emit_ldr_x_uimm(m_, 12, 7, abi_rt::region::kRecordHost);
  cbz(m_, 1, 12, slow);
}

// The write generation advanced by n and stamped into the page record in x7.
void LeafEmitter::gen_update(std::uint32_t n) {
  // The new generation goes back to memory and into the page record. x7 must still be the record
  // from write_resolve, and x10 is overwritten.
  if (f_.fast) emit_ldur_x(m_, 10, 22, kGenFromX22);
  else emit_ldr_x_uimm(m_, 10, 5, abi_rt::mem::kWriteGeneration);
  emit_add_x_imm(m_, 10, 10, n);
  if (f_.fast) emit_stur_x(m_, 10, 22, kGenFromX22);
  else emit_str_x_uimm(m_, 10, 5, abi_rt::mem::kWriteGeneration);
  emit_str_x_uimm(m_, 10, 7, abi_rt::region::kRecordGeneration);
}

// The 64 bits loaded into x9: to the VFP state, or split over rt and rt + 1.
void LeafEmitter::load64_result(const LeafOp& op) {
  if (op.vfp) return emit_stur_x(m_, 9, f_.vfp, sreg_off(op.sd));
  // The high word moves to x10 first, then each half goes to its guest register.
  // 0x1111222233334444 gives rt = 0x33334444 and rt + 1 = 0x11112222.
  emit_word(m_, kLsrX10X9);
  w9_.reset();
  writeback(m_, w9_, 9, op.rt);
  writeback(m_, w9_, 10, static_cast<std::uint8_t>(op.rt + 1));
}

// x14 = the 64 bits to store.
void LeafEmitter::store64_value(const LeafOp& op) {
  if (op.vfp) return emit_ldur_x(m_, 14, f_.vfp, sreg_off(op.sd));
  const std::uint8_t lo = reg_or_load(m_, w9_, 10, op.rt);
  const std::uint8_t hi = reg_or_load(m_, w9_, 11, static_cast<std::uint8_t>(op.rt + 1));
  // The OR relies on the upper 32 bits of the low register being zero, which holds because a write
  // to a W register clears them.
  emit_word(m_, kOrrXShiftedLsl32 | std::uint32_t{hi} << 16 | std::uint32_t{lo} << 5 | 14);
}

void LeafEmitter::emit_load_run(const LeafOp& op, LabelId slow) {
  const std::uint8_t a = run_address(op);
  // One probe covers the whole span, so the items themselves need no checks. A run that crosses a
  // page goes to the slow path and is done word by word there.
  read_probe(a, op.span, slow);
  emit_add_x_uxtw(m_, 12, 11, a);
  load_run_items(op, op.offset);
  if (op.post_increment) {
    const std::uint8_t nb = dst(op.rn);
    emit_add_w_imm(m_, nb, a, op.span);
    writeback(m_, w9_, nb, op.rn);
  }
}

// The items from x12, the host address of the base plus `origin`.
void LeafEmitter::load_run_items(const LeafOp& op, std::int32_t origin) {
  const auto& items = op.items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const RunItem& x = items[i];
    const std::int64_t o = x.offset - origin;
    // Items 4 bytes apart can share an LDP. The offset is taken from origin, so the same code
    // serves a run on its own and one inside a group, where x12 points to the group's lowest byte.
    const bool pair = i + 1 < items.size() && items[i + 1].offset == x.offset + 4;
    if (op.vfp) {
      if (pair) {
        const RunItem& y = items[i + 1];
        emit_ldp_w(m_, 9, 10, 12, o);
        if (y.reg == x.reg + 1) {
          emit_stp_w(m_, 9, 10, f_.vfp, sreg_off(x.reg));
        } else {
          emit_str_w_uimm(m_, 9, f_.vfp, sreg_off(x.reg));
          emit_str_w_uimm(m_, 10, f_.vfp, sreg_off(y.reg));
        }
        ++i;
      } else {
        emit_ldr_w_uimm(m_, 9, 12, o);
        emit_str_w_uimm(m_, 9, f_.vfp, sreg_off(x.reg));
      }
      continue;
    }
    const std::uint8_t ha = dst(x.reg);
    if (!pair) {
      emit_ldr_w_uimm(m_, ha, 12, o);
      if (mapped(x.reg)) dirty_ |= bitof(x.reg);
      else emit_str_w_uimm(m_, ha, f_.state, 4 * x.reg);
      continue;
    }
    const RunItem& y = items[++i];
    const std::uint8_t hb = mapped(y.reg) ? host(y.reg) : 10;
    // Both items load the same guest register, and LDP with two equal targets is not predictable.
    // The later load would win anyway, so only that one is emitted.
    if (ha == hb) emit_ldr_w_uimm(m_, hb, 12, o + 4);
    else emit_ldp_w(m_, ha, hb, 12, o);
    if (mapped(x.reg)) dirty_ |= bitof(x.reg);
    if (mapped(y.reg)) dirty_ |= bitof(y.reg);
    if (!mapped(x.reg) && !mapped(y.reg) && y.reg == x.reg + 1) {
      emit_stp_w(m_, 9, 10, f_.state, 4 * x.reg);
    } else {
      if (!mapped(x.reg) && ha != hb) emit_str_w_uimm(m_, 9, f_.state, 4 * x.reg);
      if (!mapped(y.reg)) emit_str_w_uimm(m_, 10, f_.state, 4 * y.reg);
    }
  }
  w9_.reset();
}

void LeafEmitter::emit_store_run(const LeafOp& op, LabelId slow) {
  const std::uint8_t a = run_address(op);
  write_resolve(a, op.span, slow);
  emit_add_x_uxtw(m_, 12, 12, 11);
  store_run_items(op, op.offset);
  // The generation advances by the number of words stored, the same amount as separate stores
  // would add.
  gen_update(static_cast<std::uint32_t>(op.items.size()));
  w9_.reset();
  if (op.post_increment) {
    const std::uint8_t nb = dst(op.rn);
    emit_add_w_imm(m_, nb, a, op.span);
    writeback(m_, w9_, nb, op.rn);
  }
}

void LeafEmitter::store_run_items(const LeafOp& op, std::int32_t origin) {
  const auto& items = op.items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const RunItem& x = items[i];
    const std::int64_t o = x.offset - origin;
    const bool pair = i + 1 < items.size() && items[i + 1].offset == x.offset + 4;
    if (op.vfp) {
      if (pair) {
        const RunItem& y = items[++i];
        if (y.reg == x.reg + 1) {
          emit_ldp_w(m_, 9, 10, f_.vfp, sreg_off(x.reg));
        } else {
          emit_ldr_w_uimm(m_, 9, f_.vfp, sreg_off(x.reg));
          emit_ldr_w_uimm(m_, 10, f_.vfp, sreg_off(y.reg));
        }
        emit_stp_w(m_, 9, 10, 12, o);
      } else {
        emit_ldr_w_uimm(m_, 9, f_.vfp, sreg_off(x.reg));
        emit_str_w_uimm(m_, 9, 12, o);
      }
      continue;
    }
    if (!pair) {
      const std::uint8_t v = mapped(x.reg) ? host(x.reg) : 9;
      // An unassigned register is read from the guest state, which is current for it at all times.
      // The mirror is not consulted, and w9 is reused for each item, so it is dropped at the end.
      if (v == 9) emit_ldr_w_uimm(m_, 9, f_.state, 4 * x.reg);
      emit_str_w_uimm(m_, v, 12, o);
      continue;
    }
    const RunItem& y = items[++i];
    const std::uint8_t va = mapped(x.reg) ? host(x.reg) : 9, vb = mapped(y.reg) ? host(y.reg) : 10;
    // Two unassigned neighbours lie side by side in the guest state and load with one LDP.
    // Otherwise each missing register gets its own load, and the assigned one is used in place.
    if (va == 9 && vb == 10 && y.reg == x.reg + 1) {
      emit_ldp_w(m_, 9, 10, f_.state, 4 * x.reg);
    } else {
      if (va == 9) emit_ldr_w_uimm(m_, 9, f_.state, 4 * x.reg);
      if (vb == 10) emit_ldr_w_uimm(m_, 10, f_.state, 4 * y.reg);
    }
    emit_stp_w(m_, va, vb, 12, o);
  }
  w9_.reset();
}

// Slow path: the changed registers stored, a frame around the helper call.
void LeafEmitter::cold_enter(LabelId slow) {
  bind(c_, slow);
  // The helper call may overwrite the host registers, and the slow path reads its operands and
  // bases from the guest state. What changed before this op is stored first.
  move_assigned(c_, slow_dirty_, false);
  // The frame holds x29 and x30 at 0, in the AAPCS form x20 and x21 at 16, and x0 at 32 if it is
  // kept. cold_leave computes the same size, and the two must agree.
  const std::uint32_t size = f_.fast ? 16 : frame_keeps_x0() ? 48 : 32;
  // Saves the unwind rules from before the frame. cold_finish restores them, so the next piece of
  // cold code starts again from a function without a frame.
  c_.push_cfi_remember_state();
  emit_stp_x_pre(c_, 29, 30, -static_cast<std::int64_t>(size));
  c_.push({ColdKind::CfaOffset, size, 0});
  // Save slots are given relative to the frame address at entry. With 48 bytes x29 is at -48, x30
  // at -40, x20 at -32 and x21 at -24.
  c_.push({ColdKind::RegSaved, 29, pack(static_cast<std::uint32_t>(-static_cast<std::int32_t>(size)), 0)});
  c_.push({ColdKind::RegSaved, 30, pack(static_cast<std::uint32_t>(8 - static_cast<std::int32_t>(size)), 0)});
  emit_mov_fp_sp(c_);
  if (f_.fast) return;
  emit_word(c_, 0xA90157F4);  // STP X20, X21, [SP, #16]
  c_.push({ColdKind::RegSaved, 20, pack(static_cast<std::uint32_t>(16 - static_cast<std::int32_t>(size)), 0)});
  c_.push({ColdKind::RegSaved, 21, pack(static_cast<std::uint32_t>(24 - static_cast<std::int32_t>(size)), 0)});
  if (frame_keeps_x0()) emit_str_x_uimm(c_, 0, 31, 32);
  // From here to cold_leave the context is in x20 and the guest state in x21, as in the fast form.
  // These copies must be made before w1 and w2 receive the helper's address and value.
  emit_word(c_, 0xAA0103F4);  // MOV X20, X1
  emit_word(c_, 0xAA0203F5);  // MOV X21, X2
}

// The caller has put the address in w1 and a store value in w2, or x2 for 64 bits. A loaded value
// comes back in x0, and the outcome register is non-zero if the access was refused.
void LeafEmitter::cold_call(HelperKind kind, std::uint32_t pc) {
  helpers::emit_helper_call(c_, e_.scratch.helpers, e_.builder, kind, pc);
}

// The VFP state pointer inside a slow-path frame: x23, or in the AAPCS form
// through the frame record saved at [sp + 32] into x9.
void LeafEmitter::cold_vfp_base() {
  if (f_.fast) return;
  // This slot exists only when frame_keeps_x0() holds, which is so for every AAPCS leaf with VFP
  // ops. The pointer is the first field of the record.
  emit_ldr_x_uimm(c_, 9, 31, 32);
  emit_ldr_x_uimm(c_, 9, 9, 0);
}

void LeafEmitter::cold_leave(LabelId fault) {
  const std::uint32_t size = f_.fast ? 16 : frame_keeps_x0() ? 48 : 32;
  if (!f_.fast) {
    // The context and x0 wait in x9 and x10 while x20 and x21 are restored and the frame is
    // popped. The guest state pointer can go straight back to x2.
    emit_word(c_, 0xAA1403E9);  // MOV X9, X20
    emit_word(c_, 0xAA1503E2);  // MOV X2, X21
    if (frame_keeps_x0()) emit_ldr_x_uimm(c_, 10, 31, 32);
    emit_word(c_, 0xA94157F4);  // LDP X20, X21, [SP, #16]
  }
  emit_ldp_fp_lr_post(c_, size);
  c_.push({ColdKind::CfaOffset, 0, 0});
  // The test comes after the frame is gone, so the fault label can return directly. x1 and x0 are
  // put back past the branch, because on a fault x0 still holds the exit value.
  cbnz(c_, 0, abi_rt::reg::kStubOutcome, fault);
  if (!f_.fast) {
    emit_word(c_, 0xAA0903E1);  // MOV X1, X9
    if (frame_keeps_x0()) emit_word(c_, 0xAA0A03E0);  // MOV X0, X10
  }
}

// After the op's own fix-ups: the memory-table and VFP registers of the AAPCS
// form when later ops need them, every assigned register, and back.
void LeafEmitter::cold_finish(LabelId resume, LabelId fault, std::optional<std::size_t> replay_to) {
  if (!f_.fast) {
    const auto mem = collect_leaf_op_positions(d_.ops);
    // x5 and x6 do not outlive the call. They are rebuilt if a memory op follows this one and
    // skipped otherwise.
    if (!mem.empty() && mem.back() > cur_) {
      emit_ldr_x_uimm(c_, 5, 1, abi_rt::ctx::kMemory);
      if (d_.has_store) emit_add_x_imm(c_, 6, 5, abi_rt::mem::kRegionTable);
      else emit_ldr_x_uimm(c_, 5, 5, abi_rt::mem::kPageTable);
    }
    const auto last_vfp = last_leaf_op_of_kinds(d_.ops);
    if (last_vfp && *last_vfp > cur_) emit_ldr_x_uimm(c_, 8, 0, 0);
  }
  // All assigned registers are reloaded, not just the changed ones. This replaces what the call
  // overwrote and also brings in values the slow path wrote to the guest state, such as the result
  // of a load.
  std::uint16_t all = 0;
  for (std::uint8_t r = 0; r < 15; ++r)
    if (mapped(r)) all |= bitof(r);
  move_assigned(c_, all, true);
  // A group member's slow path goes on with the ops up to the next member
  // and then that member's slow path: the shared translation failed for all.
  if (replay_to) {
    // The repeat starts with an empty mirror, since what w9 holds here differs from the main path.
    // Group members are neighbours among the memory ops, so the ops between two of them can all go
    // through emit_alu.
    Mirror w9;
    for (std::size_t i = cur_ + 1; i < *replay_to; ++i) emit_alu(c_, d_.ops[i], w9);
  }
  branch(c_, resume);
  // Reached with the frame popped, the changed registers in the guest state and the exit value in
  // x0, so a return is all that is left to do.
  bind(c_, fault);
  emit_ret(c_);
  c_.push_cfi_restore_state();
}

void LeafEmitter::cold_item_address(const LeafOp& op, const RunItem& it) {
  // The base is read anew for each item. In a post-increment run it has already moved by 4 per
  // finished item, so adding the item's offset would count it twice.
  emit_ldr_w_uimm(c_, 1, 21, 4 * op.rn);
  if (!op.post_increment && it.offset != 0) add_signed(c_, 1, 1, it.offset);
}

void LeafEmitter::emit_slow_single(const LeafOp& op, LabelId slow, LabelId resume, std::uint8_t addr,
                                   std::uint8_t value) {
  const LabelId fault = e_.builder.new_label();
  const bool load = op.kind == LeafKind::LoadImm || op.kind == LeafKind::LoadReg || op.kind == LeafKind::Load64 ||
                    op.kind == LeafKind::VLoad32;
  const bool wide = op.kind == LeafKind::Load64 || op.kind == LeafKind::Store64;
  const std::uint32_t size = wide ? 8 : (op.kind == LeafKind::VLoad32 || op.kind == LeafKind::VStore32) ? 4 : op.size;
  cold_enter(slow);
  // The address register still has its value from the main path, as cold_enter stores registers
  // but loads none of the assigned ones.
  emit_mov_w(c_, 1, addr);
  if (!load) {
    if (wide) emit_word(c_, 0xAA0003E2u | std::uint32_t{value} << 16);  // MOV X2, Xvalue
    else emit_mov_w(c_, 2, value);
  }
  cold_call(load ? read_kind(size) : write_kind(size), op.pc);
  if (load) {
    // A refused load keeps its destination, and x0 holds the fault exit.
    const LabelId refused = e_.builder.new_label();
    cbnz(c_, 0, abi_rt::reg::kStubOutcome, refused);
    if (op.kind == LeafKind::VLoad32 || (wide && op.vfp)) {
      cold_vfp_base();
      const std::uint8_t v = f_.fast ? 23 : 9;
      if (wide) emit_stur_x(c_, 0, v, sreg_off(op.sd));
      else emit_str_w_uimm(c_, 0, v, sreg_off(op.sd));
    } else if (wide) {
      emit_str_w_uimm(c_, 0, 21, 4 * op.rt);
      emit_word(c_, kLsrX11X0);
      emit_str_w_uimm(c_, 11, 21, 4 * (op.rt + 1));
    } else {
      // The helper is chosen by size alone, so a signed byte or halfword is extended here before
      // it goes to the guest state.
      if (op.is_signed) emit_word(c_, (op.size == 1 ? kSxtbW : kSxthW));  // Wd = W0 = 0
      emit_str_w_uimm(c_, 0, 21, 4 * op.rt);
    }
    bind(c_, refused);
  }
  cold_leave(fault);
  // Base write-back through the guest state (w10 for loads: w9 holds their result).
  if (op.writeback && (op.kind == LeafKind::LoadImm || op.kind == LeafKind::StoreImm)) {
    // The base is updated past the fault test, so a refused access leaves it unchanged. The sum is
    // the same for pre- and post-indexing. For stores w9 ends up holding the new base, as the main
    // path expects at the resume label.
    const std::uint8_t t = load ? 10 : 9;
    emit_ldr_w_uimm(c_, t, f_.state, 4 * op.rn);
    add_signed(c_, t, t, op.offset);
    emit_str_w_uimm(c_, t, f_.state, 4 * op.rn);
  }
  // The main path reaches the resume label with w9 mirroring an unassigned rt, so this path has to
  // load it too. Otherwise later ops would read a wrong value from w9.
  if ((op.kind == LeafKind::LoadImm || op.kind == LeafKind::LoadReg) && !mapped(op.rt))
    emit_ldr_w_uimm(c_, 9, f_.state, 4 * op.rt);
  cold_finish(resume, fault);
}

void LeafEmitter::emit_slow_run(const LeafOp& op, LabelId slow, LabelId resume) {
  const LabelId fault = e_.builder.new_label(), common = e_.builder.new_label();
  const bool load = op.kind == LeafKind::LoadRun;
  cold_enter(slow);
  // Each word goes through its own helper call with its own guest pc. A refusal part way leaves
  // the earlier items done and their results in the guest state.
  for (const RunItem& it : op.items) {
    cold_item_address(op, it);
    if (!load) {
      if (op.vfp) {
        cold_vfp_base();
        emit_ldr_w_uimm(c_, 2, f_.fast ? 23 : 9, sreg_off(it.reg));
      } else {
        emit_ldr_w_uimm(c_, 2, 21, 4 * it.reg);
      }
    }
    cold_call(load ? HelperKind::Rd32 : HelperKind::Wr32, it.pc);
    // The remaining items are skipped, and common pops the frame before the outcome is tested
    // again and leads to the fault return.
    cbnz(c_, 0, abi_rt::reg::kStubOutcome, common);
    if (load) {
      if (op.vfp) {
        cold_vfp_base();
        emit_str_w_uimm(c_, 0, f_.fast ? 23 : 9, sreg_off(it.reg));
      } else {
        emit_str_w_uimm(c_, 0, 21, 4 * it.reg);
      }
    }
    // The base moves by 4 after each finished item. If the third word is refused, the guest sees
    // the base advanced by 8, in line with the two words already transferred.
    if (op.post_increment) {
      emit_ldr_w_uimm(c_, 10, 21, 4 * op.rn);
      emit_add_w_imm(c_, 10, 10, 4);
      emit_str_w_uimm(c_, 10, 21, 4 * op.rn);
    }
  }
  bind(c_, common);
  cold_leave(fault);
  if (op.post_increment && !mapped(op.rn)) emit_ldr_w_uimm(c_, 9, f_.state, 4 * op.rn);
  cold_finish(resume, fault);
}

void LeafEmitter::emit_memory(const LeafOp& op) {
  // Taken before the op marks its own results. The slow path branches off before the access, so a
  // load's destination still has its old value there and must not be counted as changed by this
  // op.
  slow_dirty_ = dirty_;
  if (groups_[cur_].member) return emit_group_member(op);
  const LabelId slow = e_.builder.new_label(), resume = e_.builder.new_label();
  switch (op.kind) {
    case LeafKind::LoadImm:
    case LeafKind::LoadReg:
    case LeafKind::VLoad32: {
      const std::uint8_t a = single_address(op);
      const std::uint32_t size = op.kind == LeafKind::VLoad32 ? 4 : op.size;
      read_probe(a, size, slow);
      if (op.kind == LeafKind::VLoad32) {
        emit_word(m_, load_uxtw(4, false, 9, 11, a));
        emit_str_w_uimm(m_, 9, f_.vfp, sreg_off(op.sd));
        w9_.reset();
      } else {
        const std::uint8_t d = dst(op.rt);
        emit_word(m_, load_uxtw(size, op.is_signed, d, 11, a));
        if (d == 9) w9_.reset();
        writeback(m_, w9_, d, op.rt);
        if (op.writeback) {
          // With pre-indexing the access address is already the new base. With post-indexing it is
          // computed now, in w10 if the base is unassigned, because w9 may hold the loaded value.
          std::uint8_t nb = a;
          if (!op.pre) {
            nb = dst(op.rn) == 9 ? 10 : dst(op.rn);
            add_signed(m_, nb, a, op.offset);
          }
          writeback(m_, w9_, nb, op.rn);
        }
        w9_.reset();
        // States what w9 holds at the resume label, the same as the slow path loads there.
        if (!mapped(op.rt)) w9_ = op.rt;
      }
      bind(m_, resume);
      emit_slow_single(op, slow, resume, a, 0);
      return;
    }
    case LeafKind::StoreImm:
    case LeafKind::StoreReg:
    case LeafKind::VStore32: {
      // The value is put in a host register of its own or in w14 before the address is computed,
      // since the address and the resolve use w10 to w13. The slow path takes it from the same
      // register.
      std::uint8_t v = 14;
      if (op.kind == LeafKind::VStore32) emit_ldr_w_uimm(m_, 14, f_.vfp, sreg_off(op.sd));
      else if (mapped(op.rt)) v = host(op.rt);
      else reg_into(m_, w9_, 14, op.rt);
      const std::uint8_t a = single_address(op);
      const std::uint32_t size = op.kind == LeafKind::VStore32 ? 4 : op.size;
      write_resolve(a, size, slow);
      emit_word(m_, store_reg(size, v, 12, 11));
      gen_update(1);
      // After a store with write-back to an unassigned base, w9 must hold that base where both
      // paths meet. A pre-indexed address is in w13 and is copied over for this.
      std::optional<std::uint8_t> base_in_w9;
      if (op.writeback) {
        std::uint8_t nb = a;
        if (!op.pre) {
          nb = dst(op.rn);
          add_signed(m_, nb, a, op.offset);
        }
        if (nb == 9) w9_.reset();
        writeback(m_, w9_, nb, op.rn);
        if (!mapped(op.rn)) {
          if (nb != 9) emit_mov_w(m_, 9, nb);
          base_in_w9 = op.rn;
        }
      }
      w9_ = base_in_w9;
      bind(m_, resume);
      emit_slow_single(op, slow, resume, a, v);
      return;
    }
    case LeafKind::Load64: {
      const std::uint8_t a = single_address(op);
      read_probe(a, 8, slow);
      emit_word(m_, kLdrXUxtw | std::uint32_t{a} << 16 | 11u << 5 | 9);
      load64_result(op);
      w9_.reset();
      bind(m_, resume);
      emit_slow_single(op, slow, resume, a, 0);
      return;
    }
    case LeafKind::Store64: {
      // x14 is filled before the address is computed, because fetching the two halves may use w10
      // and w11, which the address code and the resolve need afterwards.
      store64_value(op);
      const std::uint8_t a = single_address(op);
      write_resolve(a, 8, slow);
      emit_word(m_, kStrXReg | 11u << 16 | 12u << 5 | 14);
      gen_update(1);
      w9_.reset();
      bind(m_, resume);
      emit_slow_single(op, slow, resume, a, 14);
      return;
    }
    case LeafKind::LoadRun:
    case LeafKind::StoreRun: {
      if (op.kind == LeafKind::LoadRun) emit_load_run(op, slow);
      else emit_store_run(op, slow);
      bind(m_, resume);
      emit_slow_run(op, slow, resume);
      if (op.post_increment && !mapped(op.rn)) w9_ = op.rn;
      return;
    }
    default: platform::die("internal error: entered unreachable code");
  }
}

// ---------------------------------------------------------------- shared write translations

// Only stores pay for a write resolve, so a group needs one; its members keep
// one base that nothing between them changes (nor uses x12, as MLA and PKH
// do), lie within 256 bytes of the group's lowest offset and are aligned to
// their size from it, so every member is one scaled access from x12.
void LeafEmitter::plan_groups() {
  // There is one slot per op even if no group is formed, because emit_memory looks up its slot for
  // each memory op.
  groups_.assign(d_.ops.size(), {});
  const auto mem = collect_leaf_op_positions(d_.ops);
  if (!d_.has_store || mem.size() < 2 || !e_.cfg.write_cache) return;
  // Looks at the ops strictly between two members. Ops that may use w12 end the group as well,
  // since x12 holds the shared host address until the last member.
  auto clobbers = [&](std::size_t from, std::size_t to, std::uint8_t base) {
    for (std::size_t i = from + 1; i < to; ++i) {
      const LeafOp& op = d_.ops[i];
      if ((leaf_op_masks(op).writes >> base) & 1) return true;
      if ((op.kind == LeafKind::Mul && op.accumulate) || op.kind == LeafKind::Pack) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < mem.size();) {
    const LeafMemAccess first = leaf_op_mem_access(d_.ops[mem[i]]);
    if (first.access == 2 || first.overlap) {
      ++i;
      continue;
    }
    std::vector<LeafMemAccess> members{first};
    std::int32_t lo = first.start, hi = first.end;
    std::size_t j = i + 1;
    for (; j < mem.size(); ++j) {
      const LeafMemAccess a = leaf_op_mem_access(d_.ops[mem[j]]);
      if (a.access == 2 || a.overlap || a.base != first.base || clobbers(mem[j - 1], mem[j], first.base)) break;
      const std::int32_t nlo = std::min(lo, a.start), nhi = std::max(hi, a.end);
      // The lowest offset has to be reachable by a single add or subtract from the base, and the
      // range stays within 256 bytes.
      if (nlo <= -4096 || nlo >= 4096 || nhi - nlo > 256) break;
      members.push_back(a);
      // A new lowest offset changes the distance of the earlier members, so all are checked again.
      // A word at 4 followed by a halfword at 2 moves the start to 2; the word is then 2 bytes in,
      // not a multiple of 4, and the halfword is left out.
      if (std::any_of(members.begin(), members.end(),
                      [&](const LeafMemAccess& m) { return (m.start - nlo) % static_cast<std::int32_t>(m.size); })) {
        members.pop_back();
        break;
      }
      lo = nlo, hi = nhi;
    }
    const bool stores = std::any_of(members.begin(), members.end(), [](const LeafMemAccess& m) { return m.access == 1; });
    if (members.size() < 2 || !stores) {
      ++i;
      continue;
    }
    // The generation is advanced once for the group, at its last store, by the number of words or
    // single stores in it. Doing it there keeps x7 in use up to that member and no further.
    std::uint32_t store_count = 0;
    std::size_t last_store = 0;
    for (std::size_t k = 0; k < members.size(); ++k) {
      const LeafOp& op = d_.ops[mem[i + k]];
      if (members[k].access != 1) continue;
      store_count += op.kind == LeafKind::StoreRun ? static_cast<std::uint32_t>(op.items.size()) : 1;
      last_store = k;
    }
    // The members share one resume label behind the last of them, but each has a slow label of its
    // own so that the slow paths can be chained.
    const LabelId resume = e_.builder.new_label();
    for (std::size_t k = 0; k < members.size(); ++k) {
      GroupSlot& g = groups_[mem[i + k]];
      g.member = true;
      g.first = k == 0;
      if (k + 1 < members.size()) g.next = mem[i + k + 1];
      g.min = lo;
      g.span = static_cast<std::uint32_t>(hi - lo);
      g.stores = k == last_store ? store_count : 0;
      g.slow = e_.builder.new_label();
      g.resume = resume;
    }
    i = j;
  }
}

void LeafEmitter::emit_group_member(const LeafOp& op) {
  const GroupSlot& g = groups_[cur_];
  // The first member resolves the whole range for writing, even if it is a load itself. x12 then
  // points to the group's lowest byte, and the later members access memory without another check.
  if (g.first) {
    std::uint8_t a = reg_or_load(m_, w9_, 13, op.rn);
    if (g.min != 0) {
      add_signed(m_, 13, a, g.min);
      a = 13;
    }
    write_resolve(a, g.span, g.slow);
    emit_add_x_uxtw(m_, 12, 12, 11);
  }
  const std::int64_t d = op.offset - g.min;
  std::optional<std::uint8_t> loaded;  // an unassigned core register the member left in w9
  switch (op.kind) {
    case LeafKind::LoadImm: {
      const std::uint8_t r = dst(op.rt);
      if (op.size == 4) emit_ldr_w_uimm(m_, r, 12, d);
      else if (op.size == 2 && op.is_signed) emit_ldrsh_w_uimm(m_, r, 12, d);
      else if (op.size == 2) emit_ldrh_uimm(m_, r, 12, d);
      else if (op.is_signed) emit_ldrsb_w_uimm(m_, r, 12, d);
      else emit_ldrb_uimm(m_, r, 12, d);
      if (r == 9) w9_.reset();
      writeback(m_, w9_, r, op.rt);
      if (!mapped(op.rt)) loaded = op.rt;
      break;
    }
    case LeafKind::StoreImm: {
      std::uint8_t v = 14;
      if (mapped(op.rt)) v = host(op.rt);
      else reg_into(m_, w9_, 14, op.rt);
      if (op.size == 1) emit_strb_uimm(m_, v, 12, d);
      else if (op.size == 2) emit_strh_uimm(m_, v, 12, d);
      else emit_str_w_uimm(m_, v, 12, d);
      break;
    }
    case LeafKind::Load64:
      emit_ldr_x_uimm(m_, 9, 12, d);
      load64_result(op);
      break;
    case LeafKind::Store64:
      store64_value(op);
      emit_str_x_uimm(m_, 14, 12, d);
      break;
    case LeafKind::VLoad32:
      emit_ldr_w_uimm(m_, 9, 12, d);
      emit_str_w_uimm(m_, 9, f_.vfp, sreg_off(op.sd));
      break;
    case LeafKind::VStore32:
      emit_ldr_w_uimm(m_, 14, f_.vfp, sreg_off(op.sd));
      emit_str_w_uimm(m_, 14, 12, d);
      break;
    case LeafKind::LoadRun: load_run_items(op, g.min); break;
    case LeafKind::StoreRun: store_run_items(op, g.min); break;
    default: platform::die("internal error: entered unreachable code");
  }
  if (g.stores) gen_update(g.stores);
  // At the shared resume label the slow path vouches for w9 only if the last member loaded into an
  // unassigned register. Any other mirror is dropped here.
  w9_ = loaded;
  if (!g.next) bind(m_, g.resume);
  // The main path enters these slow paths at the first member alone. The ones behind it are
  // reached from the slow path of the member before.
  emit_slow_group_member(op);
}

// Every access of the member through its stub, addresses and store values
// from the guest state (the changed registers were stored first).
void LeafEmitter::emit_slow_group_member(const LeafOp& op) {
  const GroupSlot& g = groups_[cur_];
  const LabelId fault = e_.builder.new_label(), common = e_.builder.new_label();
  const bool load = op.kind == LeafKind::LoadImm || op.kind == LeafKind::Load64 || op.kind == LeafKind::VLoad32 ||
                    op.kind == LeafKind::LoadRun;
  const std::uint8_t v = f_.fast ? 23 : 9;
  cold_enter(g.slow);
  const bool vfp = op.vfp || op.kind == LeafKind::VLoad32 || op.kind == LeafKind::VStore32;
  std::vector<RunItem> items = op.items;
  // A single access becomes a run of one item, so one loop handles both kinds. The pc and offset
  // are those of the op.
  if (items.empty()) items.push_back({op.pc, op.offset, vfp ? op.sd : op.rt});
  const bool wide = op.kind == LeafKind::Load64 || op.kind == LeafKind::Store64;
  const std::uint32_t size = wide ? 8 : op.kind == LeafKind::LoadImm || op.kind == LeafKind::StoreImm ? op.size : 4;
  for (const RunItem& it : items) {
    cold_item_address(op, it);
    if (!load) {
      if (vfp) cold_vfp_base();
      // A core register pair lies side by side in the guest state, so one 64-bit load fetches
      // both. The scaled form fits because ARM requires an even first register, which makes 4 *
      // reg a multiple of 8.
      if (vfp && wide) emit_ldur_x(c_, 2, v, sreg_off(it.reg));
      else if (vfp) emit_ldr_w_uimm(c_, 2, v, sreg_off(it.reg));
      else if (wide) emit_ldr_x_uimm(c_, 2, 21, 4 * it.reg);
      else emit_ldr_w_uimm(c_, 2, 21, 4 * it.reg);
    }
    cold_call(load ? read_kind(size) : write_kind(size), it.pc);
    cbnz(c_, 0, abi_rt::reg::kStubOutcome, common);
    if (!load) continue;
    if (op.is_signed) emit_word(c_, op.size == 1 ? kSxtbW : kSxthW);  // W0 = SXTB/SXTH W0
    if (vfp) {
      cold_vfp_base();
      if (wide) emit_stur_x(c_, 0, v, sreg_off(it.reg));
      else emit_str_w_uimm(c_, 0, v, sreg_off(it.reg));
    } else if (wide) {
      emit_str_w_uimm(c_, 0, 21, 4 * it.reg);
      emit_word(c_, kLsrX11X0);
      emit_str_w_uimm(c_, 11, 21, 4 * (it.reg + 1));
    } else {
      emit_str_w_uimm(c_, 0, 21, 4 * it.reg);
    }
  }
  bind(c_, common);
  cold_leave(fault);
  if (op.kind == LeafKind::LoadImm && !mapped(op.rt)) emit_ldr_w_uimm(c_, 9, f_.state, 4 * op.rt);
  // The slow path does not return to the main path between members, since x12 was never set up. It
  // repeats the ops in between and goes on to the next slow label; the last member resumes
  // normally.
  if (g.next) {
    cold_finish(groups_[*g.next].slow, fault, *g.next);
  } else {
    cold_finish(g.resume, fault);
  }
}

// ---------------------------------------------------------------- entry, exit, adapter

void LeafEmitter::emit_entry_cold(LabelId wrong, LabelId budget) {
  const std::uint32_t entry = e_.func.entry;
  if (!f_.fast) {
    bind(c_, wrong);
    // Entered with a pc in w3 that is not this function's entry. The return value has that pc in
    // the upper half of x0 and 5 in the lower half, with x1 zero.
    emit_word(c_, kMovW9W3);
    emit_word(c_, kMovzX0 | 5u << 5);
    emit_word(c_, kOrrX0X9Lsl32);
    emit_word(c_, kMovX1Zero);
    emit_ret(c_);
  }
  bind(c_, budget);
  if (f_.fast) {
    // Only the low half of the entry pc is set here. For an entry of 0x12345678 w3 gets 0x5678,
    // and the helper is the variant allocated for the upper half 0x1234.
    emit_movz_w_imm16(c_, abi_rt::reg::kEntryPc, static_cast<std::uint16_t>(entry & 0xFFFF));
    auto& table = e_.scratch.helpers;
    const LabelId blim = entry < 0x10000 ? table.get_or_alloc(e_.builder, HelperKind::Blim)
                                         : table.get_or_alloc_hi16(e_.builder, HelperKind::Blim,
                                                                   static_cast<std::uint16_t>(entry >> 16));
    return branch(c_, blim);
  }
  // The budget ran out before any guest register was loaded or changed, so execution can start
  // again at the entry. The exit value has the entry pc in its upper half and 3 in its lower half.
  emit_str_w_uimm(c_, 31, 1, abi_rt::ctx::kBudget);
  emit_ldr_x_uimm(c_, 9, 1, abi_rt::ctx::kCounters);
  emit_ldr_x_uimm(c_, 10, 9, abi_rt::counters::kBudgetExits);
  emit_add_x_imm(c_, 10, 10, 1);
  emit_str_x_uimm(c_, 10, 9, abi_rt::counters::kBudgetExits);
  emit_mov_w_imm32(c_, 10, entry);
  emit_word(c_, kMovzX0 | 3u << 5);
  emit_word(c_, kOrrX0X10Lsl32);
  emit_word(c_, kMovX1Zero);
  emit_ret(c_);
}

// Ends the main path. The changed registers and, in the AAPCS form, the budget are already stored
// by emit() at this point, while the host registers still hold their values and can supply the
// target.
void LeafEmitter::emit_exit() {
  const LeafExit& x = d_.exit;
  const bool both_fast = e_.fast_abi_body && f_.fast;
  const bool to_runtime = e_.return_as_continue;
  auto& b = e_.builder;
  switch (x.kind) {
    case LeafExitKind::TailCall:
      if (to_runtime) {
        emit_mov_w_imm32(m_, 9, x.target);
        emit_word(m_, kMovzX0 | 1u << 5);
        emit_word(m_, kOrrX0X9Lsl32);
        return emit_ret(m_);
      }
      // w0 must be zero for a target listed as reading it, and for all targets when no list of
      // fast entries exists.
      if (e_.cfg.program_info.fast_entries.empty() || e_.cfg.program_info.w0_entries.count(x.target))
        emit_word(m_, kMovW0Zero);
      m_.push({ColdKind::BSym, e_.scratch.intern_sym(b, abi_rt::sym::fast_entry(x.target)).index, 0});
      return;
    case LeafExitKind::BranchReg:
      if (to_runtime) {
        reg_into(m_, w9_, 9, x.rm);
        emit_word(m_, kMovzX0 | 1u << 5);
        emit_word(m_, kOrrX0X9Lsl32);
        if (!both_fast) emit_word(m_, kMovX1Zero);
        return emit_ret(m_);
      }
      if (!f_.fast) {
        // The target is fetched first, since an unassigned register is read through x2, which the
        // moves below replace. The moves run from x3 down to w0, so each source is read before it
        // is overwritten.
        reg_into(m_, w9_, 9, x.rm);
        emit_word(m_, 0xAA0203E3);  // MOV X3, X2
        emit_word(m_, 0xAA0103E2);  // MOV X2, X1
        emit_word(m_, 0xAA0003E1);  // MOV X1, X0
        emit_word(m_, 0x2A0903E0);  // MOV W0, W9
        m_.push({ColdKind::BSym, e_.scratch.intern_sym(b, abi_rt::import::kExecuteTailIndirect).index, 0});
        return;
      }
      if (fast_indirect_exit_) {
        // The fast entry cache; a slot hits when its pc is w3 and its offset is
        // non-zero and even (an odd offset asks for w0 = 1: the dispatch routine's case).
        const LabelId miss = b.new_label();
        reg_into(m_, w9_, 3, x.rm);
        for (std::uint32_t w : fast_entry_probe::kBucket) emit_word(m_, w);
        m_.push({ColdKind::AdrpSym, 10, e_.scratch.intern_sym(b, abi_rt::sym::kFastEntryCache).index});
        for (std::uint32_t w : fast_entry_probe::kExitHit) emit_word(m_, w);
        // EQ marks a miss, which goes to the dispatch routine with the target pc in w3. A hit
        // clears w0 and jumps through x16.
        bcond(m_, kCondEq, miss);
        emit_word(m_, kMovW0Zero);
        emit_word(m_, fast_entry_probe::kAddTarget);
        emit_word(m_, kBrX16);
        bind(m_, miss);
        m_.push({ColdKind::BSym, e_.scratch.intern_sym(b, abi_rt::sym::kTailIndirect).index, 0});
        return;
      }
      reg_into(m_, w9_, 9, x.rm);
      // The callee takes the budget from the context, not from w4, so it is stored before the call
      // and reloaded after it.
      emit_str_w_uimm(m_, 4, 20, abi_rt::ctx::kBudget);
      emit_stp_x_pre(m_, 29, 30, -32);
      m_.push({ColdKind::CfaOffset, 32, 0});
      m_.push({ColdKind::RegSaved, 29, pack(static_cast<std::uint32_t>(-32), 0)});
      m_.push({ColdKind::RegSaved, 30, pack(static_cast<std::uint32_t>(-24), 0)});
      emit_mov_fp_sp(m_);
      emit_str_x_uimm(m_, 23, 31, 16);
      // x1 points to a small record in this frame whose first field is the VFP state pointer, the
      // same shape the AAPCS form receives in x0.
      emit_add_x_imm(m_, 1, 31, 16);
      emit_word(m_, 0xAA1503E3);  // MOV X3, X21
      emit_word(m_, 0xAA1403E2);  // MOV X2, X20
      emit_word(m_, 0x2A0903E0);  // MOV W0, W9
      m_.push({ColdKind::BlSym, e_.scratch.intern_sym(b, abi_rt::import::kExecuteTailIndirect).index, 0});
      // Keeps the pc in the upper half and the low byte of the exit value and clears bits 8 to 31.
      emit_and_x_imm(m_, 0, 0, 0xFFFFFFFF000000FFull);
      emit_ldr_w_uimm(m_, 4, 20, abi_rt::ctx::kBudget);
      emit_ldp_fp_lr_post(m_, 32);
      m_.push({ColdKind::CfaOffset, 0, 0});
      return emit_ret(m_);
    case LeafExitKind::Return:
      if (p_.fast_return) {
        emit_word(m_, kMovX0Zero);
        return emit_ret(m_);
      }
      if (mapped(14)) {
        // The return address is needed in w9. It comes from its assigned register, from w9 when
        // that already mirrors the link register, or else from the guest state.
        if (host(14) != 9) emit_mov_w(m_, 9, host(14));
      } else if (w9_ != 14) {
        emit_ldr_w_uimm(m_, 9, f_.state, abi_rt::state::kLr);
      }
      // The shift drops the upper half of x9 and leaves the low half of x0 zero. A return address
      // of 0x8004 gives 0x0000800400000000, or the same with bit 0 set when the runtime is to
      // continue from there.
      emit_word(m_, kLslX0X9);
      if (to_runtime) emit_orr_x_imm(m_, 0, 0, 1);
      if (!both_fast) emit_word(m_, kMovX1Zero);
      return emit_ret(m_);
  }
}

// The fast entry of an AAPCS body: the records as the body's arguments.
void emit_adapter(a64_elf::A64ObjectBuilder& b, std::uint32_t entry, LabelId body, bool framed) {
  b.align(4);
  const a64_elf::SymId sym = b.define_func_sym(abi_rt::sym::fast_entry(entry), /*hidden=*/true);
  b.cfi_startproc();
  // A frame is built if the body reads the record in x0, which here lies at [sp + 16] and holds
  // the VFP state pointer from x23. Otherwise the adapter sets two arguments and branches, and the
  // body returns straight to the caller.
  if (framed) {
    emit_stp_x_pre(b, 29, 30, -32);
    b.cfi_def_cfa_offset(32);
    b.cfi_offset(29, -32);
    b.cfi_offset(30, -24);
    emit_mov_fp_sp(b);
    emit_str_x_uimm(b, 23, 31, 16);
    emit_add_x_imm(b, 0, 31, 16);
    b.emit_instruction_word(0xAA1403E1);  // MOV X1, X20
    b.emit_instruction_word(0xAA1503E2);  // MOV X2, X21
    b.emit_bl_label(body);
    // The body wrote the remaining budget to the context before it returned, and the fast form's
    // caller expects it in w4.
    emit_ldr_w_uimm(b, 4, 20, abi_rt::ctx::kBudget);
    emit_ldp_fp_lr_post(b, 32);
    b.cfi_def_cfa_offset(0);
    emit_ret(b);
  } else {
    b.emit_instruction_word(0xAA1403E1);  // MOV X1, X20
    b.emit_instruction_word(0xAA1503E2);  // MOV X2, X21
    b.emit_b_label(body);
  }
  b.cfi_endproc();
  b.set_sym_size(sym);
}

FramelessLeaf LeafEmitter::emit() {
  auto& b = e_.builder;
  m_.clear();
  c_.clear();
  const LabelId body = b.new_label(), budget = b.new_label();
  const LabelId wrong = f_.fast ? budget : b.new_label();
  // Entry: the pc check of the AAPCS form, then the block budget.
  if (!f_.fast) {
    emit_mov_w_imm32(m_, 9, e_.func.entry);
    emit_word(m_, kCmpW3W9);
    bcond(m_, kCondNe, wrong);
    emit_ldr_w_uimm(m_, 4, 1, abi_rt::ctx::kBudget);
  }
  // The adapter enters here, past the pc check and the budget load, because the fast form already
  // has the budget in w4.
  bind(m_, body);
  cbz(m_, 0, abi_rt::reg::kBudget, budget);
  emit_word(m_, kSubW4One);
  emit_entry_cold(wrong, budget);
  if (!f_.fast) {
    if (d_.has_vfp) emit_ldr_x_uimm(m_, 8, 0, 0);
    // With stores x5 stays the memory structure and x6 becomes the region table. A leaf that only
    // loads keeps the page table in x5 instead, which saves a load at each probe.
    if (d_.has_store) {
      emit_ldr_x_uimm(m_, 5, 1, abi_rt::ctx::kMemory);
      emit_add_x_imm(m_, 6, 5, abi_rt::mem::kRegionTable);
    } else if (d_.has_load) {
      emit_ldr_x_uimm(m_, 5, 1, abi_rt::ctx::kMemory);
      emit_ldr_x_uimm(m_, 5, 5, abi_rt::mem::kPageTable);
    }
  }
  move_assigned(m_, p_.live_in, true);
  // Has to run before the first op is emitted, since emit_memory consults the groups for each
  // memory op.
  plan_groups();
  for (cur_ = 0; cur_ < d_.ops.size(); ++cur_) {
    const LeafOp& op = d_.ops[cur_];
    if (op.is_memory()) emit_memory(op);
    else emit_alu(m_, op, w9_);
  }
  std::uint16_t flush = dirty_;
  // If the leaf returns under the fast ABI, changed registers that are not live after a return are
  // left unstored. With hooks, or at any other exit, all changed registers are written.
  if (e_.fast_abi_body && d_.exit.kind == LeafExitKind::Return && !e_.cfg.block_entry_hooks)
    flush &= e_.ret_live_gprs;
  move_assigned(m_, flush, false);
  // The AAPCS form passes the budget on through the context, so this store must come before each
  // of the exits.
  if (!f_.fast) emit_str_w_uimm(m_, 4, 1, abi_rt::ctx::kBudget);
  emit_exit();
  // An adapter is needed if the function follows the fast ABI but this body has the AAPCS entry.
  // It gets a frame under the same condition by which frame_keeps_x0 keeps x0.
  return {body, f_.fast, e_.fast_abi_body && !f_.fast, d_.has_vfp || d_.exit.kind != LeafExitKind::Return};
}

}  // namespace

// Decodes the function, plans its registers and fills the two streams. An empty result means one
// of these steps declined, and it comes before the streams are touched, so the caller can use
// another form.
std::optional<FramelessLeaf> emit_frameless_leaf_streams(FnEmitter& e) {
  const auto& cfg = e.cfg;
  // Block-entry hooks are for profiling builds, which keep the framed form.
  if (cfg.sample_profile || cfg.block_entry_hooks) return std::nullopt;
  const bool fast_abi_entry = e.fast_return_ok && cfg.frameless != shard::FramelessForm::AapcsBody;
  LeafSwitches sw;
  sw.fast_abi_body = e.fast_abi_body;
  sw.fast_abi_entry = fast_abi_entry;
  sw.no_frameless = cfg.frameless == shard::FramelessForm::Off;
  sw.block_entry_hooks = cfg.block_entry_hooks;
  sw.lean_stats = cfg.lean_stats;
  const auto decoded = decode_leaf_function(e.func, sw, cfg.code_image, cfg.program_info, e.scratch.literal_addresses);
  if (!decoded) return std::nullopt;
  LeafPlanInputs in;
  in.fast_abi_body = e.fast_abi_body;
  in.fast_abi_entry = fast_abi_entry;
  in.exit_to_runtime = e.return_as_continue;
  in.block_entry_hooks = cfg.block_entry_hooks;
  in.write_cache = cfg.write_cache;
  // Counts the pinned registers placed in x19 or above; the register plan takes this number as an
  // input.
  for (const auto& pin : e.plan.gpr_pins) in.high_pins += pin.pinned && pin.host >= 19;
  // The cache seeds are scanned for leaves with exactly three memory ops; for any other number the
  // two inputs keep their defaults.
  if (collect_leaf_op_positions(decoded->ops).size() == 3) {
    const auto& insns = e.func.blocks[0].insns;
    in.has_wcache_seeds = !scan_block_wcache_seeds(insns).empty();
    in.has_rcache_seeds = !scan_block_rcache_seeds_with_excl(insns, nullptr).empty();
  }
  const auto plan = plan_leaf_registers(*decoded, in);
  if (!plan) return std::nullopt;
  return LeafEmitter(e, *decoded, *plan, fast_abi_entry, cfg.fast_indirect && e.fast_abi_mode).emit();
}

// Moves the filled streams into the builder under one symbol. The streams are cleared afterwards,
// so this can run once per successful emit_frameless_leaf_streams.
void lower_frameless_leaf(FnEmitter& e, const FramelessLeaf& leaf) {
  auto& b = e.builder;
  b.align(4);
  const std::string name =
      leaf.fast_entry ? abi_rt::sym::fast_entry(e.func.entry) : abi::mangle_execute_symbol(e.func.symbol);
  const a64_elf::SymId sym = b.define_func_sym(name, /*hidden=*/true);
  b.cfi_startproc();
  // The main code goes first and the cold code directly behind it, inside the same call-frame
  // record. The cold pieces save and restore their unwind rules, so each one starts from the state
  // without a frame.
  e.scratch.main_stream.flush_into(b);
  e.scratch.cold_stream.flush_into(b);
  b.cfi_endproc();
  b.set_sym_size(sym);
  e.scratch.main_stream.clear();
  e.scratch.cold_stream.clear();
  // The adapter is a function with a symbol and unwind record of its own, so it is emitted after
  // those of the body are closed.
  if (leaf.adapter) emit_adapter(b, e.func.entry, leaf.body, leaf.adapter_framed);
}

// Runs both steps back to back. On false nothing has been lowered into the builder as code.
bool try_emit_frameless_leaf(FnEmitter& e) {
  const auto leaf = emit_frameless_leaf_streams(e);
  if (leaf) lower_frameless_leaf(e, *leaf);
  return leaf.has_value();
}

}  // namespace arm32_to_a64::emitter
