// Branch-light block-end forms executed under qemu-aarch64 and compared with
// the ARM interpreter running the guest words they replace: compare chains for
// every incoming flag state, signed-shift diamonds over the edges of the int
// range and every shift amount, MOVEQ/MOVNE diamonds and short tails with the
// flags in host NZCV, pending a park, or parked in x24, and compare-chain
// tails. Successor blocks leave their number in x0; the guest registers are
// read back from the state block, the parked flags from x24.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/framed/budget_exits.hpp"
#include "arm32_to_a64/emitter/framed/cond_forms.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "tests/a64_exec/exec_case.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

extern "C" {
#include "interp.h"
}

namespace arm32_to_a64::emitter {
namespace {

using namespace a64_exec;
using insn_bits::field;

constexpr std::uint32_t kEntry = 0x100000;

// The guest words used here work on registers alone, so the interpreter gets callbacks with no
// memory behind them that return -1 for any access.
int no_mem(void*, uint32_t, unsigned, uint32_t*) { return -1; }
int no_mem_w(void*, uint32_t, unsigned, uint32_t) { return -1; }
const arm_mem kNoMem{nullptr, no_mem, no_mem_w, nullptr};

// The walk's translator for the few words these tests put in arms: MOV and
// ADD with an immediate, SUB(S) with an immediate, MUL, and CMP with an immediate.
void translate(FnEmitter& e, std::uint32_t w, std::uint32_t pc) {
  // The mask leaves out the condition field and the S bit, so SUB and SUBS match under any
  // condition; the form around the arm decides whether it runs. The limit of 4096 comes from the
  // 12-bit immediate of the AArch64 instruction.
  if ((w & 0x0FE00000) == 0x02400000 && insn_bits::dp_imm(w) < 4096) {
    const bool s = insn_bits::bit(w, 20);
    const std::uint8_t n = e.reg_or_load(9, static_cast<std::uint8_t>(field(w, 16)), pc);
    // SUBS or SUB into w11. With immediate 2 and the operand in w9, the flag-setting word is
    // 0x71000000 | 0x800 | 0x120 | 11 = 0x7100092B.
    e.sink().emit_word((s ? 0x71000000u : 0x51000000u) | insn_bits::dp_imm(w) << 10 | std::uint32_t{n} << 5 | 11);
    if (s) e.note_flags_set();
    return e.emit_store_guest_reg(11, static_cast<std::uint8_t>(field(w, 12)));
  }
  if ((w & 0x0FF00000) == 0x03500000 && insn_bits::dp_imm(w) < 4096) {
    const std::uint8_t n = e.reg_or_load(9, static_cast<std::uint8_t>(field(w, 16)), pc);
    // A compare is a SUBS whose destination is register 31, the zero register, so there is no
    // guest register to store afterwards.
    e.sink().emit_word(0x7100001F | insn_bits::dp_imm(w) << 10 | std::uint32_t{n} << 5);
    return e.note_flags_set();
  }
  // The mask includes bits 19-16, which must be zero in a MOV. No size limit is needed because the
  // constant is built by emit_mov_w_imm32, not placed in a 12-bit field.
  if ((w & 0x0FEF0000) == 0x03A00000) {
    emit_ops::emit_mov_w_imm32(e.sink(), 11, insn_bits::dp_imm(w));
  } else if ((w & 0x0FE00000) == 0x02800000 && insn_bits::dp_imm(w) < 4096) {
    const std::uint8_t n = e.reg_or_load(9, static_cast<std::uint8_t>(field(w, 16)), pc);
    e.sink().emit_word(0x11000000 | insn_bits::dp_imm(w) << 10 | std::uint32_t{n} << 5 | 11);
  } else if ((w & 0x0FE000F0) == 0x00000090) {
    // MUL keeps its destination in bits 19-16 and its operands in bits 11-8 and 3-0, unlike the
    // other words here. That is why it stores its result itself and does not reach the shared
    // store at the end.
    const std::uint8_t m = e.reg_or_load(9, static_cast<std::uint8_t>(field(w, 0)), pc);
    const std::uint8_t s = e.reg_or_load(10, static_cast<std::uint8_t>(field(w, 8)), pc);
    e.sink().emit_word(0x1B007C00 | std::uint32_t{s} << 16 | std::uint32_t{m} << 5 | 11);
    return e.emit_store_guest_reg(11, static_cast<std::uint8_t>(field(w, 16)));
  } else {
    ADD_FAILURE() << "test translator cannot take " << std::hex << w;
    return;
  }
  e.emit_store_guest_reg(11, static_cast<std::uint8_t>(field(w, 12)));
}

using emit_context::block_of;

// The block under test at kEntry, its fall-through block after it and a
// branch-target block further on; both successors return.
struct Fn {
  ir::IrFunction fn;
  std::uint32_t fall = 0, target = 0;
};
Fn function_of(const std::vector<std::string>& lines, bool ends_in_branch, bool self_loop = false) {
  Fn f;
  std::vector<std::uint32_t> words = arm_mc::assemble(lines);
  // The address after the last word. A block of three words gives fall = 0x10000C and, without a
  // self-loop, target = 0x10004C.
  f.fall = kEntry + 4 * static_cast<std::uint32_t>(words.size());
  f.target = self_loop ? kEntry : f.fall + 0x40;
  std::vector<ir::IrEdge> edges = {{f.fall, f.fall - 4, false, ir::EdgeKind::fallthrough}};
  // The condition nibble is kept and the offset is counted in words from the branch address plus
  // 8. A forward target gives 0x44 - 8 = 0x3C, or 15 words. In a self-loop of three words the
  // distance is -16 bytes, or -4 words, which the mask turns into 0xFFFFFC.
  if (ends_in_branch) {
    // The last line is a branch placeholder: retarget it.
    words.back() = (words.back() & 0xF0000000) | 0x0A000000 | (((f.target - (f.fall - 4) - 8) >> 2) & 0xFFFFFF);
    edges.insert(edges.begin(), {f.target, f.fall - 4, true, ir::EdgeKind::branch});
  }
  f.fn.entry = kEntry;
  f.fn.symbol = "fn";
  f.fn.blocks.push_back(block_of(kEntry, words, edges));
  f.fn.blocks.push_back(block_of(f.fall, {0xE12FFF1E}, {{std::nullopt, f.fall, false, ir::EdgeKind::return_}}));
  // In a self-loop the target is the first block itself, so a third block would duplicate its
  // address.
  if (!self_loop)
    f.fn.blocks.push_back(block_of(f.target, {0xE12FFF1E}, {{std::nullopt, f.target, false, ir::EdgeKind::return_}}));
  return f;
}

// x0 after the successors: 1 fall-through block, 2 target, 3 the block's
// budget exit (behind the block-limit stubs of the walk's end), 0 straight on.
std::vector<std::uint32_t> finish(emit_context::Emission& em, FnEmitter& e, const Fn& f) {
  emit_budget_loop_stubs(e);
  ColdBuf& m = e.main_stream();
  const LabelId end = em.builder.new_label();
  // Control that arrives here directly skips the markers; otherwise it would run into the first
  // one and report the fall-through block.
  m.push({ColdKind::BLabel, end.index});
  const std::pair<LabelId, std::uint32_t> succ[] = {
      {e.block_labels.at(f.fall), 1}, {e.block_labels.at(f.target), 2}, {e.budget_exit_label(kEntry), 3}};
  for (auto [label, value] : succ) {
    m.push({ColdKind::BindLabel, label.index});
    emit_ops::emit_mov_w_imm32(m, 0, value);
    m.push({ColdKind::BLabel, end.index});
  }
  const LabelId done = em.builder.new_label();
  m.push({ColdKind::BindLabel, end.index});
  m.push({ColdKind::BLabel, done.index});  // over the cold stream
  m.flush_into(em.builder);
  // The cold stream goes in after the main one, and done is bound behind both, so the normal path
  // leaves at the very end while branches into the cold code still resolve.
  e.cold_stream().flush_into(em.builder);
  em.builder.bind_label(done);
  return text_words(std::move(em.builder));
}

// Guest flags (CPSR bits 31-28) in every state the forms start from.
enum class FlagsAt { Host, HostPending, Parked };
// As case_of sets them up: Host has the flags in NZCV and in x24, HostPending has them in NZCV
// with x24 not yet written, and Parked has them in x24 with NZCV holding garbage. A form that
// trusts the wrong copy therefore computes a wrong result.
const FlagsAt kFlagStates[] = {FlagsAt::Host, FlagsAt::HostPending, FlagsAt::Parked};

void set_flag_state(FnEmitter& e, FlagsAt at) {
  // Emptying both streams lets a test count just what the form emits, and lets it reuse one
  // context for a second attempt. The condition cache must go too, since it would describe flags
  // from before the reset.
  e.main_stream().clear();
  e.cold_stream().clear();
  e.flags_in_nzcv = at != FlagsAt::Parked;
  e.park_pending = at == FlagsAt::HostPending;
  e.nz_in_nzcv = false;
  e.cond_cache.reset();
  e.flags_tracked = true;
  e.plan.gpr_pins.fill({});  // every guest register in the state block unless a test pins it
}

Case case_of(std::uint32_t flags, FlagsAt at, const std::uint32_t* regs, std::size_t n, std::uint64_t seed) {
  Case c = seeded_case(seed);
  c.x[21] = kWindow + kState;
  // Parked flags of 0x40000000 (Z) come with a host NZCV of 0xB0000000, so a form that skips the
  // reload from x24 sees each flag wrong.
  c.nzcv = at == FlagsAt::Parked ? (~flags & 0xF0000000u) : flags;
  // With a park pending x24 is zero, so a form that leaves by a path where the flags are live must
  // write them there itself.
  c.x[24] = at == FlagsAt::HostPending ? 0 : flags;
  for (std::size_t r = 0; r < n; ++r) std::memcpy(c.mem + kState + 4 * r, &regs[r], 4);
  return c;
}

// Runs the guest words from kEntry in the interpreter until pc leaves them.
arm_cpu interpret(const std::vector<std::uint32_t>& words, std::uint32_t flags, const std::uint32_t* regs,
                  std::size_t n) {
  arm_cpu cpu{};
  for (std::size_t r = 0; r < n; ++r) cpu.r[r] = regs[r];
  // 0x10 is the user mode encoding in the low bits of the CPSR.
  cpu.cpsr = flags | 0x10;
  cpu.r[15] = kEntry;
  // interp_exec_word moves r15, so taken branches and fall-through both end the loop by leaving
  // the address range. The bound of 256 steps stops a block that branches back to itself for
  // longer than that.
  for (int steps = 0; steps < 256 && cpu.r[15] >= kEntry && cpu.r[15] < kEntry + 4 * words.size(); ++steps) {
    const std::uint32_t pc = cpu.r[15];
    EXPECT_EQ(interp_exec_word(&cpu, &kNoMem, words[(pc - kEntry) / 4], pc, nullptr), INTERP_OK);
  }
  return cpu;
}

std::uint32_t a64_flags_to_z(std::uint64_t nzcv) { return (nzcv >> 30) & 1; }

TEST(CondFormsExec, CompareChainsRefineZForEveryIncomingFlagState) {
  const std::vector<std::vector<std::string>> chains = {
      {"cmpne r0, #2", "cmpne r0, #3"},
      {"cmpeq r0, r1", "cmneq r2, #5"},
      {"cmpne r0, #200", "cmpne r1, r0"},
      {"cmnne r2, r1", "cmpne r0, #0"},
  };
  // Picked to make the compares hit: r0 equals 2, 3, 200 or 0, r0 equals r1 in three sets, and
  // 0xFFFFFFFB + 5 and 0x80000000 + 0x80000000 both wrap to zero for the CMN forms. The 200 also
  // lies outside the 0-31 immediate range of CCMP.
  const std::uint32_t values[][3] = {{2, 2, 0xFFFFFFFB}, {3, 7, 5}, {200, 200, 0}, {0, 1, 0xFFFFFFFF},
                                     {0x80000000, 0x80000000, 0x80000000}};
  for (const auto& lines : chains) {
    for (bool pinned : {false, true}) {
      // Parked is not among the states, because the chain starts from flags that are already in
      // host NZCV.
      for (FlagsAt at : {FlagsAt::Host, FlagsAt::HostPending}) {
        Fn f = function_of(lines, false);
        const emit_context::Program program({f.fn}, false);
        emit_context::Emission em(program);
        auto e = em.context(program.functions[0]);
        set_flag_state(e, at);
        if (pinned) e.plan.gpr_pins[1] = {true, 19};
        const auto& insns = program.functions[0].blocks[0].insns;
        // Declares Z the one flag read after the chain. N, C and V may then differ from the
        // guest's, which is why the final comparison looks at Z alone.
        e.insn_flags_after[insns.back().address] = liveness::kFlagZ;
        ASSERT_EQ(try_emit_ccmp_chain(e, insns, 0, insns.size()), lines.size());
        EXPECT_TRUE(e.flags_in_nzcv);
        const auto words = finish(em, e, f);
        std::vector<Case> cases;
        std::vector<std::uint32_t> want;
        const std::vector<std::uint32_t> guest = arm_mc::assemble(lines);
        for (std::uint32_t flags = 0; flags < 16; ++flags) {
          for (const auto& v : values) {
            Case c = case_of(flags << 28, at, v, 3, flags);
            // Guest r1 is pinned to x19 in this variant, so its value has to be in the host
            // register before the code starts.
            if (pinned) c.x[19] = v[1];
            cases.push_back(c);
            want.push_back((interpret(guest, flags << 28, v, 3).cpsr >> 30) & 1);
          }
        }
        const auto out = run(words, cases);
        ASSERT_EQ(out.size(), cases.size());
        for (std::size_t k = 0; k < out.size(); ++k)
          EXPECT_EQ(a64_flags_to_z(out[k].nzcv), want[k]) << lines[0] << " case " << k << " pinned " << pinned;
      }
    }
  }
}

// With no flag read afterwards the chain still counts as handled, with both instructions consumed,
// but no code appears. NZCV then no longer matches the guest's flags, so flags_in_nzcv has to be
// false.
TEST(CondFormsExec, CompareChainWithDeadFlagsEmitsNothing) {
  Fn f = function_of({"cmpne r0, #2", "cmpne r0, #3"}, false);
  const emit_context::Program program({f.fn}, false);
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  set_flag_state(e, FlagsAt::HostPending);
  const auto& insns = program.functions[0].blocks[0].insns;
  e.insn_flags_after[insns.back().address] = 0;
  EXPECT_EQ(try_emit_ccmp_chain(e, insns, 0, insns.size()), 2u);
  EXPECT_TRUE(e.main_stream().ops().empty());
  EXPECT_FALSE(e.flags_in_nzcv);
  // C live afterwards (a MOVHI reader) declines.
  e.insn_flags_after[insns.back().address] = liveness::kFlagZ | liveness::kFlagC;
  // Restores the state that the first attempt changed. The liveness entries are not part of it and
  // survive. The chain refines just Z, so a live C makes it return 0, meaning nothing was
  // consumed.
  set_flag_state(e, FlagsAt::Host);
  EXPECT_EQ(try_emit_ccmp_chain(e, insns, 0, insns.size()), 0u);
}

// The diamond is a signed shift that rounds toward zero: a negative value is negated, shifted and
// negated back. For -7 and a shift of 1 that gives -(7 >> 1) = -3, where a plain arithmetic shift
// gives -4. The multiply form scales by r2 before shifting.
TEST(CondFormsExec, SignedShiftDiamondMatchesBothArmsOverTheIntRange) {
  // 0x80000000 is its own negation. With a shift of 1 and no multiply, the negative arm shifts it
  // to 0xC0000000 and negates that to 0x40000000, a positive result the emitted code has to
  // reproduce.
  const std::uint32_t rns[] = {0x80000000, 0x80000001, 0xFFFFFFF9, 0xFFFFFFFF, 0, 1, 7, 0x7FFFFFFF, 0xC0000000};
  const std::uint32_t rxs[] = {3, 0xFFFFFFFD, 0x10001};
  enum class Regs { State, Pinned, SameRegister };
  for (bool mul : {false, true}) {
    for (Regs regs_at : {Regs::State, Regs::Pinned, Regs::SameRegister}) {
      if (mul && regs_at == Regs::SameRegister) continue;  // the multiply form needs Rd != Rn
      const std::uint8_t rd = regs_at == Regs::SameRegister ? 0 : 1;
      const std::string d_ = "r" + std::to_string(rd);
      for (std::uint32_t sh : {1u, 2u, 5u, 16u, 30u, 31u}) {
        SignedShiftDiamond d;
        d.has_mul = mul;
        d.shift = sh;
        d.src_reg = 0;
        d.dst_reg = rd;
        d.mul_reg = 2;
        // No block of this function has this address; the emitted code simply runs on into the
        // epilogue that finish adds.
        d.join = kEntry + 0x100;
        const std::string s = std::to_string(sh);
        const std::vector<std::uint32_t> neg =
            mul ? arm_mc::assemble({"rsb r1, r0, #0", "mul r1, r1, r2", "mov r1, r1, asr #" + s, "rsb r1, r1, #0"})
                : arm_mc::assemble({"rsb " + d_ + ", r0, #0", "mov " + d_ + ", " + d_ + ", asr #" + s,
                                    "rsb " + d_ + ", " + d_ + ", #0"});
        const std::vector<std::uint32_t> pos = mul ? arm_mc::assemble({"mul r1, r2, r0", "mov r1, r1, asr #" + s})
                                                   : arm_mc::assemble({"mov " + d_ + ", r0, asr #" + s});
        Fn f = function_of({"nop"}, false);
        const emit_context::Program program({f.fn}, false);
        emit_context::Emission em(program);
        auto e = em.context(program.functions[0]);
        set_flag_state(e, FlagsAt::Parked);
        // The source r0 sits in x19 for both pinned variants, and in SameRegister it is the
        // destination too. r1 gets x20 in the Pinned variant alone, and the checks below read each
        // register from where it lives.
        if (regs_at != Regs::State) e.plan.gpr_pins[0] = {true, 19};
        if (regs_at == Regs::Pinned) e.plan.gpr_pins[1] = {true, 20};
        emit_signed_shift_diamond(e, d, kEntry, translate, true);
        const auto words = finish(em, e, f);
        std::vector<Case> cases;
        std::vector<arm_cpu> want;
        for (std::uint32_t rn : rns) {
          for (std::uint32_t rx : rxs) {
            const std::uint32_t regs[3] = {rn, 0x12345678, rx};
            Case c = case_of(0, FlagsAt::Parked, regs, 3, rn & 0xFF);
            c.x[19] = rn;
            c.x[20] = 0x12345678;
            cases.push_back(c);
            want.push_back(interpret(static_cast<std::int32_t>(rn) < 0 ? neg : pos, 0, regs, 3));
          }
        }
        const auto out = run(words, cases);
        ASSERT_EQ(out.size(), cases.size());
        for (std::size_t k = 0; k < out.size(); ++k) {
          SCOPED_TRACE("mul " + std::to_string(mul) + " regs " + std::to_string(int(regs_at)) + " sh " + s +
                       " case " + std::to_string(k));
          const std::uint32_t r0 = regs_at == Regs::State ? out[k].u32(kState) : std::uint32_t(out[k].x[19]);
          const std::uint32_t r1 = regs_at == Regs::Pinned ? std::uint32_t(out[k].x[20]) : out[k].u32(kState + 4);
          EXPECT_EQ(r0, want[k].r[0]);
          EXPECT_EQ(r1, want[k].r[1]);
        }
      }
    }
  }
}

// Selects the emitter under test: try_emit_cond_diamond, try_emit_short_tail or
// try_emit_predicated_run. Tail is the one whose lines end in a branch; the other two go on to the
// fall-through block.
enum class Form { Diamond, Tail, Run };

struct FormCase {
  std::vector<std::string> lines;  // a trailing branch is retargeted at the target block
  Form form;
  bool live_fall = false, live_target = false;  // for a run: live_fall = flags live after it
};

// Runs the form over all 16 flag values and a few register sets, from every flag state.
void check_form(const FormCase& fc) {
  const bool tail = fc.form == Form::Tail;
  for (FlagsAt at : kFlagStates) {
    Fn f = function_of(fc.lines, tail);
    const emit_context::Program program({f.fn}, false);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    set_flag_state(e, at);
    const ir::IrBlock& b = program.functions[0].blocks[0];
    // 15 marks N, Z, C and V all live on entry to the successor, 0 marks them dead.
    e.block_flags_entry[f.fall] = fc.live_fall ? 15 : 0;
    e.block_flags_entry[f.target] = fc.live_target ? 15 : 0;
    for (const auto& i : b.insns) e.insn_flags_after[i.address] = fc.form == Form::Run && fc.live_fall ? 15 : 0;
    if (tail) {
      ASSERT_TRUE(try_emit_short_tail(e, b, 0, translate)) << fc.lines[0];
    } else if (fc.form == Form::Run) {
      // The emitter returns how many instructions it consumed, and trailing NOPs are not part of
      // the run. For MULHI, NOP, MOVHI, NOP the expected count is 3: the inner NOP is covered, the
      // last one is not.
      std::size_t members = b.insns.size();
      while (members > 0 && b.insns[members - 1].word == 0xE320F000) --members;
      ASSERT_EQ(try_emit_predicated_run(e, b.insns, 0, b.insns.size(), translate), members) << fc.lines[0];
      // The check reads flags from x24, so a run that ends with them in NZCV needs this copy
      // before the jump to the successor.
      if (e.flags_in_nzcv) e.main_stream().emit_word(emit_ops::mrs_x24_nzcv_word());
      e.emit_goto_or_branch(f.fall);
    } else {
      // A trailing NOP is left to the walk (and does nothing here).
      std::size_t members = b.insns.size();
      while (members > 0 && b.insns[members - 1].word == 0xE320F000) --members;
      ASSERT_EQ(try_emit_cond_diamond(e, b.insns, 0, b.insns.size(), translate), members) << fc.lines[0];
      e.emit_goto_or_branch(f.fall);
    }
    const auto words = finish(em, e, f);
    std::vector<std::uint32_t> guest;
    for (const auto& i : b.insns) guest.push_back(i.word);
    const std::uint32_t reg_sets[][4] = {{6, 7, 0x11111111, 0x22222222}, {3, 3, 5, 0}, {7, 0xFFFFFFF9, 2, 9}};
    std::vector<Case> cases;
    for (const auto& regs : reg_sets)
      for (std::uint32_t flags = 0; flags < 16; ++flags) cases.push_back(case_of(flags << 28, at, regs, 4, flags));
    const auto out = run(words, cases);
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
      // The cases were added with the flags as the inner loop, 16 per register set: k = 37 is
      // register set 2 with flags 5.
      const std::uint32_t flags = k % 16;
      SCOPED_TRACE(fc.lines[0] + " case " + std::to_string(k) + " state " + std::to_string(int(at)));
      const arm_cpu cpu = interpret(guest, flags << 28, reg_sets[k / 16], 4);
      const Case& o = out[k];
      for (int r = 0; r < 4; ++r) EXPECT_EQ(o.u32(kState + 4 * r), cpu.r[r]) << "r" << r;
      const bool taken = cpu.r[15] == f.target;
      EXPECT_EQ(o.x[0], taken ? 2u : 1u);
      // Dead flags may legitimately be left unparked, so x24 is compared just where the successor
      // reached declares them live.
      if (taken ? fc.live_target : fc.live_fall) {
        EXPECT_EQ(o.x[24] >> 28, cpu.cpsr >> 28) << "parked flags";
      }
    }
  }
}

TEST(CondFormsExec, DiamondsAgreeWithTheGuestArms) {
  // The two arms carry opposite conditions: EQ/NE, GT/LE, HI/LS and VS/VC. MULLS here is MUL under
  // the LS condition, not a flag-setting multiply. In the last row ADDVC reads the r3 written by
  // MULVC, so the order within an arm matters.
  const FormCase cases[] = {
      {{"muleq r2, r0, r1", "movne r2, #7"}, Form::Diamond},
      {{"mulgt r2, r0, r1", "addgt r3, r0, #1", "addle r2, r1, #200", "nop"}, Form::Diamond},
      {{"movhi r2, #1", "mulls r2, r1, r1"}, Form::Diamond},
      {{"movvs r3, #9", "nop", "mulvc r3, r0, r0", "addvc r2, r3, #1"}, Form::Diamond},
  };
  for (const auto& c : cases) check_form(c);
}

TEST(CondFormsExec, PredicatedRunsAgreeWithTheGuestWords) {
  for (bool live_after : {false, true}) {
    // A compare inside a run changes the flags for the words after it. In the first row with r0 =
    // 3 and NE true on entry, CMPNE sets Z, so MOVNE and MULNE must both be skipped even though
    // the run was entered.
    const FormCase cases[] = {
        {{"cmpne r0, #3", "movne r1, #1", "mulne r2, r0, r0"}, Form::Run, live_after},
        {{"mulne r2, r0, r1", "addne r3, r2, #1"}, Form::Run, live_after},
        {{"mulhi r2, r0, r1", "nop", "movhi r3, #5", "nop"}, Form::Run, live_after},
        {{"cmpmi r0, #7", "mulmi r1, r0, r0", "cmpmi r1, #40", "movmi r2, #9"}, Form::Run, live_after},
        {{"mulgt r2, r0, r0", "cmpgt r2, #30", "movgt r3, #1"}, Form::Run, live_after},
    };
    for (const auto& c : cases) check_form(c);
  }
}

TEST(CondFormsExec, ShortTailsReachTheRightSuccessorWithTheirFlags) {
  for (bool live_fall : {false, true}) {
    for (bool live_target : {false, true}) {
      const FormCase cases[] = {
          {{"moveq r1, #0", "movne r1, #1", "beq 0"}, Form::Tail, live_fall, live_target},
          {{"movne r1, #1", "addne r2, r0, #3", "beq 0"}, Form::Tail, live_fall, live_target},
          {{"mulge r1, r0, r0", "bge 0"}, Form::Tail, live_fall, live_target},
          {{"movlt r1, #5", "mulge r2, r1, r0", "nop", "bge 0"}, Form::Tail, live_fall, live_target},
      };
      for (const auto& c : cases) check_form(c);
    }
  }
}

struct LongTail {
  std::vector<std::string> lines;  // the last is the branch, retargeted
  bool self_loop = false;
};

// The guest block from each flag state and value set, with the successors'
// flags live or dead; a self-loop also over budgets that run out.
void check_long_tail(const LongTail& t) {
  // Bit 0 of live stands for the fall-through block and bit 1 for the target, so live = 2 makes
  // the flags matter at the target alone.
  for (int live = 0; live < 4; ++live) {
    for (FlagsAt at : kFlagStates) {
      SCOPED_TRACE(t.lines[0] + " live " + std::to_string(live) + " state " + std::to_string(int(at)));
      Fn f = function_of(t.lines, true, t.self_loop);
      const emit_context::Program program({f.fn}, false);
      emit_context::Emission em(program);
      auto e = em.context(program.functions[0]);
      set_flag_state(e, at);
      e.block_flags_entry[f.fall] = live & 1 ? 15 : 0;
      e.block_flags_entry[f.target] = live & 2 ? 15 : 0;
      const ir::IrBlock& b = program.functions[0].blocks[0];
      ASSERT_TRUE(try_emit_long_tail(e, b, 0, translate));
      const auto words = finish(em, e, f);
      std::vector<std::uint32_t> guest;
      for (const auto& i : b.insns) guest.push_back(i.word);
      const std::uint32_t reg_sets[][4] = {{4, 9, 5, 0}, {3, 1, 7, 2}, {2, 0, 1, 0}, {0x80000001, 3, 2, 1}};
      // The budget goes into x4 and matters to self-loops, which run 4 * 16 * 3 = 192 cases. Tails
      // without a loop skip the two small values and run 64.
      const std::uint32_t budgets[] = {1000, 2, 0};
      std::vector<Case> cases;
      std::vector<std::pair<const std::uint32_t*, std::uint32_t>> inputs;  // (registers, flags)
      for (const auto& regs : reg_sets)
        for (std::uint32_t flags = 0; flags < 16; ++flags)
          for (std::uint32_t budget : budgets) {
            if (!t.self_loop && budget != 1000) continue;
            Case c = case_of(flags << 28, at, regs, 4, flags);
            c.x[4] = budget;
            cases.push_back(c);
            inputs.emplace_back(regs, flags << 28);
          }
      const auto out = run(words, cases);
      ASSERT_EQ(out.size(), cases.size());
      for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE("case " + std::to_string(k));
        const Case& o = out[k];
        std::uint32_t budget = static_cast<std::uint32_t>(cases[k].x[4]);
        // The guest's iterations, each back edge charging one unit until the budget is out.
        arm_cpu cpu = interpret(std::vector<std::uint32_t>(guest.begin(), guest.end()), inputs[k].second,
                                inputs[k].first, 4);
        std::uint64_t marker = cpu.r[15] == f.target && !t.self_loop ? 2 : 1;
        if (t.self_loop) {
          arm_cpu step{};
          for (int r = 0; r < 4; ++r) step.r[r] = inputs[k].first[r];
          step.cpsr = inputs[k].second | 0x10;
          step.r[15] = kEntry;
          // Steps the guest one whole block at a time, because the budget is charged at the back
          // edge. Take ADDNE r3, SUBSNE r2, BNE with r2 = 5, NE true and a budget of 2: two back
          // edges use up the budget, and the third pass finds it at 0 and leaves through marker 3
          // with r2 = 2 and r3 = 6.
          while (true) {
            for (std::uint32_t w : guest) {
              const std::uint32_t pc = step.r[15];
              EXPECT_EQ(interp_exec_word(&step, &kNoMem, w, pc, nullptr), INTERP_OK);
            }
            if (step.r[15] != kEntry) break;
            if (budget == 0) {
              marker = 3;
              break;
            }
            --budget;
          }
          cpu = step;
        }
        for (int r = 0; r < 4; ++r) EXPECT_EQ(o.u32(kState + 4 * r), cpu.r[r]) << "r" << r;
        EXPECT_EQ(o.x[0], marker);
        if (t.self_loop) {
          EXPECT_EQ(static_cast<std::uint32_t>(o.x[4]), budget);
        }
        const bool flags_live = marker == 3 || (marker == 1 ? live & 1 : live & 2);
        // Leaving through the budget exit means the guest would resume at the block's own entry,
        // so the flags are compared unless that entry declares them dead. For a self-loop this
        // entry is f.target, set from bit 1 of live. The count call keeps operator[] from adding
        // an entry.
        if (flags_live && !(marker == 3 && e.block_flags_entry.count(kEntry) && e.block_flags_entry[kEntry] == 0)) {
          EXPECT_EQ(o.x[24] >> 28, cpu.cpsr >> 28) << "parked flags";
        }
      }
    }
  }
}

TEST(CondFormsExec, LongTailsRetestAfterEveryFlagSetter) {
  // The words after a flag setter, and the branch, depend on its result and not on the entry
  // flags. In the third row r0 = 3 makes CMPNE set Z, so MOVNE and BNE both fail although NE held
  // on entry. The last two rows branch back to their own start.
  const LongTail tails[] = {
      {{"addne r1, r1, #3", "movne r3, #1", "subsne r2, r0, #2", "bhi 0"}},
      {{"mulne r3, r0, r0", "cmpne r3, #9", "bne 0"}},
      {{"cmpne r0, #3", "movne r1, #5", "bne 0"}},
      {{"mulgt r1, r0, r0", "subsgt r2, r1, #4", "addgt r3, r3, #1", "ble 0"}},
      {{"addne r3, r3, #2", "subsne r2, r2, #1", "bne 0"}, true},
      {{"addhi r3, r3, #1", "nop", "subshi r2, r2, #1", "bhi 0"}, true},
  };
  for (const auto& t : tails) check_long_tail(t);
}

TEST(CondFormsExec, TailsDeclineWithoutEmitting) {
  struct Row {
    std::vector<std::string> lines;
    bool long_tail;
  } rows[] = {
      {{"addne r1, r1, #1", "movne r2, #3", "bne 0"}, true},         // no flag setter, no chain
      {{"addne r1, r1, #3", "subsne r2, r0, #2", "movne r3, #1", "bhi 0"}, true},  // Y unknown after the re-test
      {{"addsne r0, r0, #1", "beq 0"}, false},                        // a flag setter in a short tail
      {{"moveq r1, #0", "movgt r2, #1", "beq 0"}, false},             // a third condition
  };
  for (const auto& r : rows) {
    Fn f = function_of(r.lines, true);
    const emit_context::Program program({f.fn}, false);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    // A pending park is state that a form could change before it gives up. A refusal must leave it
    // set and both the stream and the guest flags as they were, so that another form can still
    // take the block; the checks cover the main stream and park_pending.
    set_flag_state(e, FlagsAt::HostPending);
    const ir::IrBlock& b = program.functions[0].blocks[0];
    const bool done = r.long_tail ? try_emit_long_tail(e, b, 0, translate) : try_emit_short_tail(e, b, 0, translate);
    EXPECT_FALSE(done) << r.lines[0];
    EXPECT_TRUE(e.main_stream().ops().empty()) << r.lines[0];
    EXPECT_TRUE(e.park_pending) << r.lines[0];
  }
}

TEST(CondFormsExec, CompareChainTailBranchesOnTheRefinedZ) {
  for (const char* br : {"beq 0", "bne 0"}) {
    Fn f = function_of({"cmpne r0, #2", "cmpne r0, #3", br}, true);
    const emit_context::Program program({f.fn}, false);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    set_flag_state(e, FlagsAt::HostPending);
    e.block_flags_entry[f.fall] = 0;
    e.block_flags_entry[f.target] = 0;
    ASSERT_TRUE(try_emit_chain_tail(e, program.functions[0].blocks[0], 0));
    const auto words = finish(em, e, f);
    std::vector<std::uint32_t> guest;
    for (const auto& i : program.functions[0].blocks[0].insns) guest.push_back(i.word);
    std::vector<Case> cases;
    std::vector<std::uint64_t> want;
    // The CMP with 1 and the two conditional compares together set Z when r0 is 1, 2 or 3. BEQ is
    // therefore taken for the first three values and BNE for 4 alone.
    for (std::uint32_t r0 : {1u, 2u, 3u, 4u}) {
      // The flags of the CMP r0, #1 in front of the tail.
      arm_cpu cmp{};
      cmp.r[0] = r0;
      cmp.cpsr = 0x10;
      EXPECT_EQ(interp_exec_word(&cmp, &kNoMem, 0xE3500001, kEntry - 4, nullptr), INTERP_OK);
      const std::uint32_t regs[1] = {r0};
      cases.push_back(case_of(cmp.cpsr & 0xF0000000, FlagsAt::HostPending, regs, 1, r0));
      want.push_back(interpret(guest, cmp.cpsr & 0xF0000000, regs, 1).r[15] == f.target ? 2 : 1);
    }
    const auto out = run(words, cases);
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k].x[0], want[k]) << br << " r0 " << k + 1;
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter
