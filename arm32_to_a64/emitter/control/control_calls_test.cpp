// Streams of the guest calls, the execution helper and the LDR PC jump table:
// which entry a call goes to and how its result is checked for each kind of
// callee, the order of the target read and the link-register write of BLX, the
// helper call's arguments and exit test, and where the pool of a table ends.
// Words are compared against llvm-mc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arm32_to_a64/analysis/program_info.hpp"
#include "arm32_to_a64/emitter/control/control_terminal.hpp"
#include "arm32_to_a64/manifest/abi.hpp"
#include "arm32_to_a64/manifest/game_config.hpp"
#include "tests/support/a64_mc.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/terminal_walk.hpp"

namespace arm32_to_a64::emitter {
namespace {

// The block under test starts at kCaller and its return address is kCaller + 4. kCallee counts as
// a compiled entry only where callee() is added to the program; no function is ever built at
// kOutside, so a BL there has to take the runtime path.
constexpr std::uint32_t kCaller = 0x100000, kCallee = 0x200000, kOutside = 0x300000;

// One block ending in `word`, a BX LR block after it; the callee is a BX LR.
ir::IrFunction caller(std::uint32_t word, ir::EdgeKind kind, std::uint32_t target) {
  // The first edge carries `kind` and `target`, the second is the resume edge to kCaller + 4,
  // which a call-shaped jump cannot do without. For the indirect kinds `target` is passed as 0 and
  // is stored as the value 0, not as an absent target. fn.calls gets an entry for a direct call
  // only.
  ir::IrFunction fn;
  fn.entry = kCaller;
  fn.symbol = "caller";
  ir::IrBlock call{{{kCaller, word}}, {{target, kCaller, false, kind}, {kCaller + 4, kCaller, false, ir::EdgeKind::resume}}};
  call.start = kCaller;
  call.end = kCaller + 4;
  ir::IrBlock after{{{kCaller + 4, 0xE12FFF1E}}, {{std::nullopt, kCaller + 4, false, ir::EdgeKind::return_}}};
  after.start = kCaller + 4;
  after.end = kCaller + 8;
  fn.blocks = {call, after};
  if (kind == ir::EdgeKind::direct_call) fn.calls.emplace_back(kCaller, target);
  return fn;
}

// The smallest compiled callee: a single BX LR with a return edge. Adding it to a program is what
// turns a call to kCallee from a runtime call into a call of a compiled entry.
ir::IrFunction callee() {
  ir::IrFunction fn;
  fn.entry = kCallee;
  fn.symbol = "callee";
  ir::IrBlock b{{{kCallee, 0xE12FFF1E}}, {{std::nullopt, kCallee, false, ir::EdgeKind::return_}}};
  b.start = kCallee;
  b.end = kCallee + 4;
  fn.blocks = {b};
  return fn;
}

// The offset counts words from the branch address + 8, as the ARM PC reads ahead. For kCallee it
// is (0x200000 - 0x100000 - 8) >> 2 = 0x3FFFE, giving 0xEB03FFFE. The top nibble E means always;
// clearing it makes the call conditional on EQ.
std::uint32_t bl_to(std::uint32_t target) { return 0xEB000000 | (((target - kCaller - 8) >> 2) & 0xFFFFFF); }

// `ops` holds every operation of the main stream, `words` only its plain instruction words, so an
// index into one is no index into the other. Cold operations are kept apart: has() and at() do not
// see what an exit path in the cold stream stores.
struct Emitted {
  std::vector<std::uint32_t> words;
  std::vector<ColdOp> ops;
  std::vector<ColdOp> cold_ops;
  // A BL to the symbol in either stream.
  bool calls(emit_context::Emission& em, const std::string& sym) const {
    // Interning the same name again has to yield the id the emitter was given, so symbols are
    // compared by index and not by text. Pass the Emission the stream came from; ids of another
    // builder would not match.
    const auto id = em.scratch.intern_sym(em.builder, sym);
    auto bl = [&](const ColdOp& op) { return op.kind == ColdKind::BlSym && op.a == id.index; };
    return std::any_of(ops.begin(), ops.end(), bl) || std::any_of(cold_ops.begin(), cold_ops.end(), bl);
  }
  bool has(std::uint32_t w) const { return std::find(words.begin(), words.end(), w) != words.end(); }
  // An absent word gives words.size(), so a comparison with the size is a presence check. When two
  // positions are compared, the later word has to be known to be present, or its absence would
  // pass as coming last.
  std::size_t at(std::uint32_t w) const { return std::find(words.begin(), words.end(), w) - words.begin(); }
};

// Emits the terminator of block 0 with block 1 laid out next, so `fn` needs at least two blocks.
// The MemoryEmitter lives only in here; a case that sets its options or looks at its state
// afterwards has to build its own.
Emitted terminate(FnEmitter& e, const ir::IrFunction& fn) {
  MemoryEmitter m{e};
  terminal_walk::Walk walk(e, m);
  walk.control().emit_terminal(fn.blocks[0], &fn.blocks[1]);
  Emitted out;
  for (const ColdOp& op : e.main_stream().ops()) {
    out.ops.push_back(op);
    if (op.kind == ColdKind::InsnWord) out.words.push_back(op.a);
  }
  for (const ColdOp& op : e.cold_stream().ops()) out.cold_ops.push_back(op);
  return out;
}

// Gives the encoding of a single A64 line, so that expectations can be written as assembly and
// compared with the emitted words.
std::uint32_t w(const std::string& line) { return a64_mc::assemble({line}).at(0); }

// The rows follow the order in which emit_bl decides: a fast entry first, then any other compiled
// entry under its mangled name, then the external call. Only a fast entry can return a bare
// status; the other results are compared with the return word.
TEST(GuestCall, EachKindOfCalleeHasItsEntryAndReturnCheck) {
  struct Row {
    const char* what;
    bool fast, status, compiled;
    std::string symbol;
  };
  const Row rows[] = {
      {"fast entry returning a status", true, true, true, "ko2vr_afast_00200000"},
      {"fast entry", true, false, true, "ko2vr_afast_00200000"},
      {"mangled entry", false, false, true, abi::mangle_execute_symbol("callee")},
      {"outside routine", false, false, false, "ko2vr_asm_call_external"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::uint32_t target = row.compiled ? kCallee : kOutside;
    std::vector<ir::IrFunction> fns = {caller(bl_to(target), ir::EdgeKind::direct_call, target)};
    if (row.compiled) fns.push_back(callee());
    emit_context::Program program(fns, false);
    // Both sets are filled before the Emission is built from the program. The callee is compiled
    // in either case, so membership in fast_entries alone separates the fast entry rows from the
    // mangled one.
    if (row.fast) program.info.fast_entries.insert(kCallee);
    if (row.status) program.info.status_return_entries.insert(kCallee);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.near_branches = true;
    const Emitted out = terminate(e, program.functions[0]);
    EXPECT_TRUE(out.calls(em, row.symbol));
    // LR = the return address before the call.
    EXPECT_LT(out.at(w("str w9, [x21, #56]")), out.words.size());
    EXPECT_EQ(out.has(w("cmp x0, x10")), !row.status) << "compare with the return word";
    // emit_bl stores w4 into the context before a mangled or external call and loads it back
    // afterwards. A fast entry gets neither, so this load is missing exactly in the fast rows.
    EXPECT_EQ(out.has(w("ldr w4, [x20, #76]")), !row.fast) << "budget reloaded after a runtime-side call";
    EXPECT_TRUE(std::none_of(out.ops.begin(), out.ops.end(), [](const ColdOp& op) { return op.kind == ColdKind::BLabel; }))
        << "the return address is the block laid out next: no branch to it";
    if (!row.compiled) {
      EXPECT_TRUE(out.has(w("mov w1, #0x300000")));
    }
    if (row.status) {
      // No pins are held back from the guest state in this setup, so there is no separate exit
      // path and the branch goes straight to the common exit. The label index sits in the upper
      // half of op.b and the register number, 0, in the lower.
      const bool cbnz_w0 = std::any_of(out.ops.begin(), out.ops.end(), [&](const ColdOp& op) {
        return op.kind == ColdKind::CbnzLabel && op.a == 0 && (op.b & 0xFFFFFFFF) == 0 &&
               (op.b >> 32) == e.exit_common_label.index;
      });
      EXPECT_TRUE(cbnz_w0) << "a status is passed up";
    } else {
      // The return word holds the guest address in its upper half: 4 at bit 32 and 0x10 at bit 48
      // make 0x0010000400000000. Its low half is zero, so a result with the right address but a
      // non-zero low byte fails the comparison as well.
      EXPECT_TRUE(out.has(w("movz x10, #4, lsl #32")) && out.has(w("movk x10, #0x10, lsl #48")))
          << "return word of 0x100004";
    }
  }
}

// r4 pinned in x19 (kept by calls), r6 in x5 (destroyed by any call), both
// written; not neighbours, so each has its own store and load.
void pin_r4_r6(FnEmitter& e) {
  // Pins the plan chose itself are cleared first, so that the masks in the callers hold r4 and r6
  // and nothing else.
  for (auto& pin : e.plan.gpr_pins) pin.pinned = false;
  e.plan.gpr_pins[4] = {true, 19};
  e.plan.gpr_pins[6] = {true, 5};
  // This list names the pins that no call keeps. Its mask, 0x40 for r6, is added to any known
  // store or reload mask, whatever the callee's summary says.
  e.cs_gpr_pins = {{6, 5}};
  e.has_cs_gpr_pins = true;
  // 0x50 is bit 4 and bit 6. With no per-call dirty masks left, emit_bl takes this value as the
  // set of registers to store and narrows it by the callee's mask.
  e.written_gpr_pins = 0x50;
  e.call_dirty_masks.clear();
}

// Worked through for the callee that leaves r4 alone: the pins 0x50 and the callee's registers
// 0x4001 have nothing in common, r6 adds 0x40, so only w5 is stored and reloaded. For the one
// reading r4 the store mask becomes 0x50 and the reload mask stays 0x40. An opaque callee has no
// store mask, so everything written is stored, but its preserved mask still spares r4 the reload.
TEST(GuestCall, SummariesNarrowTheStoresAndReloadsAroundTheCall) {
  struct Row {
    const char* what;
    std::optional<program_info::CalleeSummary> summary;
    bool r4_stored, r4_reloaded;
  };
  program_info::CalleeSummary leaves_r4{.gpr_in = 0x1, .gpr_out = 0x1, .gpr_preserved = 0x10};
  program_info::CalleeSummary reads_r4{.gpr_in = 0x10, .gpr_out = 0x1, .gpr_preserved = 0x10};
  program_info::CalleeSummary opaque{.gpr_preserved = 0x10, .opaque = true};
  const Row rows[] = {
      {"no summary", std::nullopt, true, true},
      {"callee neither reads nor changes r4", leaves_r4, false, false},
      {"callee reads r4 and keeps it", reads_r4, true, false},
      {"opaque callee keeping r4", opaque, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    emit_context::Program program({caller(bl_to(kCallee), ir::EdgeKind::direct_call, kCallee), callee()}, false);
    program.info.fast_entries.insert(kCallee);
    if (row.summary) program.info.callee_summaries[kCallee] = *row.summary;
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.near_branches = true;
    pin_r4_r6(e);
    const Emitted out = terminate(e, program.functions[0]);
    // This looks at the main stream only. When r4 is not stored before the call, emit_bl places a
    // store of it on the exit path in the cold stream, because the guest state must be complete if
    // the call does not return normally.
    EXPECT_EQ(out.has(w("str w19, [x21, #16]")), row.r4_stored);
    EXPECT_EQ(out.has(w("ldr w19, [x21, #16]")), row.r4_reloaded);
    // A pin no call keeps goes to the guest state and back in every case.
    EXPECT_TRUE(out.has(w("str w5, [x21, #24]")));
    EXPECT_TRUE(out.has(w("ldr w5, [x21, #24]")));
  }
}

// The callee may write the flags even where this function has not yet: they
// come back from the guest state unless no one reads them after the return.
TEST(GuestCall, FlagsAreReloadedAfterTheCallUnlessDeadAtTheReturn) {
  // The value is the set of flags read from the return address on before they are written.
  // flags_dead_after_call accepts zero alone as dead; an address without an entry counts as live.
  for (const std::uint8_t needed_after : {std::uint8_t{15}, std::uint8_t{0}}) {
    SCOPED_TRACE(needed_after);
    emit_context::Program program({caller(bl_to(kCallee), ir::EdgeKind::direct_call, kCallee), callee()}, false);
    program.info.fast_entries.insert(kCallee);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.near_branches = e.flags_tracked = true;
    e.flags_live_in[kCaller + 4] = false;  // not written here since the entry
    e.block_flags_entry[kCaller + 4] = needed_after;
    const Emitted out = terminate(e, program.functions[0]);
    const std::size_t bl = std::find_if(out.ops.begin(), out.ops.end(), [](const ColdOp& op) {
                             return op.kind == ColdKind::BlSym;
                           }) - out.ops.begin();
    bool reloaded = false;
    // The search starts at the call, because a load of the flag word ahead of it would say nothing
    // about what the callee left behind.
    for (std::size_t k = bl; k < out.ops.size(); ++k)
      reloaded |= out.ops[k].kind == ColdKind::InsnWord && out.ops[k].a == w("ldr w11, [x21, #60]");
    EXPECT_EQ(reloaded, needed_after != 0);
  }
}

// Flags stored for a callee that never changes them are still in x24 and the
// guest state after it: no reload. A callee that may write them, or one of
// unknown effects, sends them back through the guest state.
TEST(GuestCall, FlagsStoredForACalleeThatKeepsThemAreNotReloaded) {
  // Skipping the reload takes three things together: the flags were stored rather than dropped,
  // the return address is in flag_reload_skip, and the call is unconditional. The last row differs
  // from the first only in its condition, and that is enough to bring the reload back.
  struct Row {
    const char* what;
    bool may_write, opaque, conditional;
    bool reloaded;
  } const rows[] = {
      {"callee keeps the flags", false, false, false, false},
      {"callee may write them", true, false, false, true},
      {"callee of unknown effects", false, true, false, true},
      {"conditional call", false, false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Clearing the top nibble turns the BL into a BLEQ with the same target.
    const std::uint32_t word = row.conditional ? (bl_to(kCallee) & 0x0FFFFFFF) : bl_to(kCallee);
    emit_context::Program program({caller(word, ir::EdgeKind::direct_call, kCallee), callee()}, false);
    program.info.fast_entries.insert(kCallee);
    // The test does not touch flag_reload_skip itself, so the summary has to be in place before
    // the context is taken. An opaque callee is also marked as possibly writing the flags.
    program.info.callee_summaries[kCallee] =
        program_info::CalleeSummary{.opaque = row.opaque, .may_write_flags = row.may_write || row.opaque};
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    // With the flags live here and read after the return, emit_bl cannot park them or treat them
    // as dead; it has to store them for a callee that may need them.
    e.near_branches = e.flags_tracked = e.block_flags_live = true;
    e.block_flags_entry[kCaller + 4] = 15;
    const Emitted out = terminate(e, program.functions[0]);
    const std::size_t bl = std::find_if(out.ops.begin(), out.ops.end(), [](const ColdOp& op) {
                             return op.kind == ColdKind::BlSym;
                           }) - out.ops.begin();
    bool stored = false, reloaded = false;
    for (std::size_t k = 0; k < out.ops.size(); ++k) {
      if (out.ops[k].kind != ColdKind::InsnWord) continue;
      // The store counts only ahead of the call and the load only behind it, so neither can stand
      // in for the other.
      stored |= k < bl && out.ops[k].a == w("str w11, [x21, #60]");
      reloaded |= k > bl && out.ops[k].a == w("ldr w11, [x21, #60]");
    }
    EXPECT_TRUE(stored) << "the callee may read them";
    EXPECT_EQ(reloaded, row.reloaded);
  }
}

TEST(GuestCall, BlxLrReadsTheTargetBeforeWritingLr) {
  const ir::IrFunction fn = caller(0xE12FFF3E, ir::EdgeKind::indirect_call, 0);  // BLX LR
  emit_context::Program program({fn}, false);
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  e.near_branches = true;
  const Emitted out = terminate(e, program.functions[0]);
  // Offset 56 is r14, at 4 bytes per register. The first word loads the target into w3, the second
  // writes the return address; in the opposite order the call would go to its own return address.
  // The write is checked for presence first, since a missing word would also compare as later.
  const std::size_t read = out.at(w("ldr w3, [x21, #56]")), write = out.at(w("str w9, [x21, #56]"));
  ASSERT_LT(write, out.words.size());
  EXPECT_LT(read, write);
  EXPECT_TRUE(out.calls(em, "ko2vr_afast_indirect")) << "the miss path";
}

// When no possible target of an indirect call touches the VFP state, a pinned
// S register stays in its host register across the call; a pin that no call
// keeps still goes to the guest state and back.
TEST(GuestCall, IndirectCallKeepsSPinsWhenNoTargetTouchesVfp) {
  // The pinned registers are s16 in host s8 and s0 in host s16, where only s0 is listed as lost in
  // a call. Written mask 0x10001 is cut to 0x1 when no target touches the VFP state, so s16 stays
  // where it is. The offsets are 4 bytes per register from 76: s0 at 76, s16 at 76 + 64 = 140.
  for (const bool may_touch : {true, false}) {
    SCOPED_TRACE(may_touch);
    const ir::IrFunction fn = caller(0xE12FFF33, ir::EdgeKind::indirect_call, 0);  // BLX R3
    emit_context::Program program({fn}, false);
    program.info.indirect_may_touch_vfp = may_touch;
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.near_branches = true;
    for (auto& pin : e.plan.vfp_pins) pin.pinned = false;
    e.plan.vfp_pins[16] = {true, 8};
    e.plan.vfp_pins[0] = {true, 16};
    e.cs_vfp_pins = {{0, 16}};
    e.has_cs_vfp_pins = true;
    e.written_vfp_pins = 1u << 16 | 1u;
    e.call_dirty_masks.clear();
    const Emitted out = terminate(e, program.functions[0]);
    EXPECT_EQ(out.has(w("str s8, [x23, #140]")), may_touch);
    EXPECT_EQ(out.has(w("ldr s8, [x23, #140]")), may_touch);
    EXPECT_TRUE(out.has(w("str s16, [x23, #76]")));
    EXPECT_TRUE(out.has(w("ldr s16, [x23, #76]")));
  }
}

// Flags stored for an indirect call whose possible targets never change them
// stay in x24; otherwise they come back from the guest state.
TEST(GuestCall, IndirectCallKeepsStoredFlagsWhenNoTargetWritesThem) {
  // The flags are live in the block and read after the return, so the store is due whichever way
  // the interprocedural facts decide. What the option changes is the way back: the reload is
  // dropped only if the return address is in flag_reload_skip.
  for (const bool may_write : {true, false}) {
    SCOPED_TRACE(may_write);
    const ir::IrFunction fn = caller(0xE12FFF33, ir::EdgeKind::indirect_call, 0);  // BLX R3
    emit_context::Program program({fn}, false);
    program.info.indirect_may_write_flags = may_write;
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.near_branches = e.flags_tracked = e.block_flags_live = true;
    e.block_flags_entry[kCaller + 4] = 15;
    const Emitted out = terminate(e, program.functions[0]);
    EXPECT_TRUE(out.has(w("str w11, [x21, #60]")));
    EXPECT_EQ(out.has(w("ldr w11, [x21, #60]")), may_write);
  }
}

// A call whose return address enters a block that takes x3 as the write
// generation reloads it after the call; the stores behind it then use it.
// Direct and indirect calls alike, and only where the option allows it.
TEST(GuestCall, ReturnIntoABlockExpectingTheGenerationReloadsX3) {
  // Both conditions of reload_generation_at are switched off in turn: the return address missing
  // from gen_reload_returns, and gen_reuse_in_cond false. Either one alone suppresses the load.
  struct Row {
    const char* what;
    std::uint32_t word;
    ir::EdgeKind kind;
    bool listed, reuse, reloaded;
  } const rows[] = {
      {"direct call", bl_to(kCallee), ir::EdgeKind::direct_call, true, true, true},
      {"indirect call", 0xE12FFF33, ir::EdgeKind::indirect_call, true, true, true},  // BLX R3
      {"return not listed", bl_to(kCallee), ir::EdgeKind::direct_call, false, true, false},
      {"option off", bl_to(kCallee), ir::EdgeKind::direct_call, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::uint32_t target = row.kind == ir::EdgeKind::direct_call ? kCallee : 0;
    emit_context::Program program({caller(row.word, row.kind, target), callee()}, false);
    program.info.fast_entries.insert(kCallee);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.near_branches = true;
    // The two options belong to the MemoryEmitter, and its state is read after the emission, so
    // this case builds its own instead of going through terminate().
    MemoryEmitter m{e};
    m.gen_reuse_in_cond = row.reuse;
    if (row.listed) m.gen_reload_returns.insert(kCaller + 4);
    terminal_walk::Walk walk(e, m);
    walk.control().emit_terminal(program.functions[0].blocks[0], &program.functions[0].blocks[1]);
    const auto ops = e.main_stream().ops();
    // The stream size stands for "no reload found". last_call ends up at the last call by symbol
    // or label, so the load has to follow all of these and not merely the first.
    std::size_t last_call = 0, reload = ops.size();
    for (std::size_t k = 0; k < ops.size(); ++k) {
      if (ops[k].kind == ColdKind::BlSym || ops[k].kind == ColdKind::BlLabel) last_call = k;
      if (ops[k].kind == ColdKind::InsnWord && ops[k].a == w("ldur x3, [x22, #-32]")) reload = k;
    }
    EXPECT_EQ(reload < ops.size(), row.reloaded);
    if (row.reloaded) {
      EXPECT_GT(reload, last_call) << "after the call";
      // Both call paths clear gen_in_x3 before the call, so finding it set here shows that the
      // reload was also recorded, not just emitted.
      EXPECT_TRUE(m.gen_in_x3) << "the stores behind the call take x3 as it is";
    }
  }
}

// The edge kind makes this jump a call. The operand is placed in w3 directly, here from r3 at
// offset 12, and the block continues at its resume edge, because the instruction itself names no
// return address.
TEST(GuestCall, CallShapedMovPcCallsThroughTheFastEntryCache) {
  ir::IrFunction fn = caller(0xE1A0F003, ir::EdgeKind::indirect_call, 0);  // MOV PC, R3 after MOV LR, PC
  emit_context::Program program({fn}, false);
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  e.near_branches = true;
  const Emitted out = terminate(e, program.functions[0]);
  EXPECT_TRUE(out.has(w("ldr w3, [x21, #12]")));
  EXPECT_FALSE(out.has(w("str w9, [x21, #56]"))) << "the guest code set LR itself";
  EXPECT_TRUE(out.has(w("blr x16")));
}

TEST(GuestCallDeath, CallShapedJumpWithoutResumeEdge) {
  ir::IrFunction fn = caller(0xE08FF003, ir::EdgeKind::indirect_call, 0);  // ADD PC, PC, R3
  // The resume edge is the last one caller() adds. emit_call_form looks for it before emitting the
  // operands and stops with the block's address in the message. EXPECT_DEATH runs the emission in
  // a child process.
  fn.blocks[0].edges.pop_back();
  emit_context::Program program({fn}, false);
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  EXPECT_DEATH(terminate(e, program.functions[0]), "resume edge");
}

// The lines appear in this order among the words (others may lie between).
void expect_in_order(const std::vector<std::uint32_t>& words, const std::vector<std::string>& lines) {
  // The position is kept from one line to the next, so A, C, B satisfies the lines A, B but B, A
  // does not. Each match is consumed: a line listed twice needs two occurrences. Once a line is
  // missing the end has been reached, and all lines after it are reported too.
  const auto want = a64_mc::assemble(lines);
  std::size_t at = 0;
  for (std::size_t k = 0; k < want.size(); ++k) {
    while (at < words.size() && words[at] != want[k]) ++at;
    EXPECT_LT(at, words.size()) << "missing or out of order: " << lines[k];
    ++at;
  }
}

TEST(ExecHelper, StoresWhatItReadsAndLeavesOnANonZeroCode) {
  struct Row {
    bool reads_flags, writes_flags, vfp;
  };
  // The rows cover a helper that only reads the flags, one that reads and writes them, and one for
  // VFP that does neither. The flags are live in every row, so a store in the last one would come
  // from the helper call ignoring reads_flags.
  for (const Row row : {Row{true, false, false}, Row{true, true, false}, Row{false, false, true}}) {
    SCOPED_TRACE(std::to_string(row.reads_flags) + std::to_string(row.writes_flags) + std::to_string(row.vfp));
    emit_context::Program program({callee()}, false);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.flags_tracked = e.block_flags_live = true;
    MemoryEmitter m{e};
    terminal_walk::Walk walk(e, m);
    const std::string sym = row.vfp ? "ko2vr_asm_exec_vfp" : "ko2vr_asm_exec_misc";
    walk.control().emit_exec_helper(sym, 0xE10F0000, kCallee, row.reads_flags, row.writes_flags, row.vfp);
    std::vector<std::uint32_t> words;
    std::size_t bl = 0, store_flags = 0, reload_flags = 0;
    const auto sym_id = em.scratch.intern_sym(em.builder, sym);
    // `bl` is the number of words ahead of the call and so the index at which the list is split.
    // The flag positions are kept one higher than the index, leaving 0 for "not seen": with bl =
    // 6, a store at index 3 gives 4 <= 6 and a load at index 6 gives 7 > 6.
    for (const ColdOp& op : e.main_stream().ops()) {
      if (op.kind == ColdKind::BlSym && op.a == sym_id.index) bl = words.size();
      if (op.kind != ColdKind::InsnWord) continue;
      // The flag bytes at x21 + 0x3c: stored before the call, loaded after it.
      if (op.a == w("str w11, [x21, #60]")) store_flags = words.size() + 1;
      if (op.a == w("ldr w11, [x21, #60]")) reload_flags = words.size() + 1;
      words.push_back(op.a);
    }
    ASSERT_GT(bl, 0u) << "no call of the helper";
    EXPECT_EQ(store_flags != 0 && store_flags <= bl, row.reads_flags) << "flags stored for the helper";
    EXPECT_EQ(reload_flags > bl, row.writes_flags) << "flags reloaded after it";
    std::vector<std::string> before = {"str w4, [x20, #76]", "mov w0, #0xe10f0000", "mov w1, #0x200000",
                                       "mov x3, x20", "mov x4, x21"};
    if (row.vfp) before.push_back("mov w5, #2");
    expect_in_order({words.begin(), words.begin() + bl}, before);
    // The mask keeps the upper half of the result and its low byte. The budget is loaded back
    // before that byte is tested, so w4 is current on the exit as well as on the way on.
    expect_in_order({words.begin() + bl, words.end()},
                    {"and x0, x0, #0xffffffff000000ff", "ldr w4, [x20, #76]", "tst w0, #0xff"});
    // The exit branch must be the last operation, directly usable with the condition set by the
    // test of the low byte; condition 1 is NE, so a zero code continues.
    const ColdOp& exit = e.main_stream().ops().back();
    ASSERT_EQ(exit.kind, ColdKind::BCondLabel);
    EXPECT_EQ(exit.a, 1u) << "b.ne";
    if (row.writes_flags) {
      EXPECT_EQ(exit.b, e.exit_labels[0].index) << "the exit that stores the reloaded flags";
    }
  }
}

TEST(ExecHelper, EmptiesTheReadCacheRegisterWhenItHoldsAPage) {
  for (bool stream : {false, true}) {
    emit_context::Program program({callee()}, false);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    // The plan is set by hand both ways, since the register needs resetting only when a stream
    // base is present. The reset has to come after the test of the helper's exit code, and without
    // a stream base it must not appear at all.
    e.plan.stream_base.present = stream;
    MemoryEmitter m{e};
    terminal_walk::Walk walk(e, m);
    walk.control().emit_exec_helper("ko2vr_asm_exec_misc", 0xE10F0000, kCallee, false, false, false);
    std::vector<std::uint32_t> words;
    for (const ColdOp& op : e.main_stream().ops())
      if (op.kind == ColdKind::InsnWord) words.push_back(op.a);
    const auto reset = std::find(words.begin(), words.end(), w("mov w16, #0x2000"));
    EXPECT_EQ(reset != words.end(), stream) << "stream slot 0 " << stream;
    if (stream) expect_in_order(words, {"tst w0, #0xff", "mov w16, #0x2000"});
  }
}

// Unlike a register jump, the target comes from guest memory: the loaded value arrives in w0 and
// is moved to w3, where the indirect call sequence expects it, before the BLR.
TEST(GuestCall, CallShapedLoadIntoPcCallsThroughTheFastEntryCache) {
  ir::IrFunction fn = caller(0xE595F004, ir::EdgeKind::indirect_call, 0);  // LDR PC, [R5, #4] after MOV LR, PC
  emit_context::Program program({fn}, false);
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  e.near_branches = true;
  const Emitted out = terminate(e, program.functions[0]);
  ASSERT_TRUE(out.has(w("mov w3, w0"))) << "the loaded target";
  EXPECT_LT(out.at(w("mov w3, w0")), out.at(w("blr x16")));
  EXPECT_TRUE(out.calls(em, "ko2vr_afast_indirect")) << "the miss path";
  EXPECT_FALSE(out.has(w("str w9, [x21, #56]"))) << "the guest code set LR itself";
}

TEST(GuestCall, LoadIntoPcThatStaysInTheFunctionDispatchesOverItsBlocks) {
  // LDR PC, [SP, #4]: the pc switch over both block starts, then a continue exit.
  ir::IrFunction fn = caller(0xE59DF004, ir::EdgeKind::indirect_branch, 0);
  emit_context::Program program({fn}, false);
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  e.near_branches = true;
  const Emitted out = terminate(e, program.functions[0]);
  // The loaded address in w10 is compared with each block start in turn. 0x100000 fits one MOV,
  // while 0x100004 takes two: 4, then 0x10 shifted left by 16.
  expect_in_order(out.words, {"mov w10, w0", "mov w9, #0x100000", "cmp w10, w9", "mov w9, #4",
                              "movk w9, #0x10, lsl #16", "cmp w10, w9"});
  EXPECT_FALSE(out.has(w("blr x16")));
  std::size_t to_blocks = 0;
  for (const ColdOp& op : out.ops)
    to_blocks += op.kind == ColdKind::BCondLabel &&
                 (op.b == e.block_labels.at(kCaller).index || op.b == e.block_labels.at(kCaller + 4).index);
  // One conditional branch for each of the two blocks. Together with the absent BLR this shows
  // that the edge kind indirect_branch keeps the jump off the fast entry cache.
  EXPECT_EQ(to_blocks, 2u);
}

TEST(CondBranchDeath, OwedFlagsMustAllBeInHostNzcv) {
  // The branch target is 0x100000 + 8 + 1 * 4 = kCaller + 12. caller() supplies call edges, so
  // they are replaced by a taken and a fall-through edge, and a block is added at the target.
  ir::IrFunction fn = caller(0x0A000001, ir::EdgeKind::branch, kCaller + 12);  // BEQ
  fn.blocks[0].edges = {{kCaller + 12, kCaller, true, ir::EdgeKind::branch},
                        {kCaller + 4, kCaller, false, ir::EdgeKind::fallthrough}};
  ir::IrBlock t{{{kCaller + 12, 0xE12FFF1E}}, {{std::nullopt, kCaller + 12, false, ir::EdgeKind::return_}}};
  t.start = kCaller + 12;
  t.end = kCaller + 16;
  fn.blocks.push_back(t);
  emit_context::Program program({fn}, false);
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  e.near_branches = true;
  // The flags are still to be saved, but only N and Z are marked as being in NZCV. A conditional
  // branch has no complete flag set to hand on in this state, so the emission must stop.
  e.park_pending = e.nz_in_nzcv = true;
  e.flags_in_nzcv = false;
  EXPECT_DEATH(terminate(e, program.functions[0]), "not all in host NZCV");
}

// LDR PC, [PC, R2, LSL #2] at kCaller over a pool of `pool` words.
struct PoolCase {
  // `excluded` holds address ranges that may not be read as literals. The pool begins at kCaller +
  // 8, because the guest PC reads 8 ahead and index 0 adds nothing to it.
  const char* what;
  std::vector<std::uint32_t> pool;
  bool near, folding;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> excluded;
  std::size_t cases;  // 0: declined
};

TEST(JumpTable, LdrPcPoolEndsAtTheFirstWordThatIsNoCase) {
  // These are the starts of the two extra blocks, and a pool word is a case only if it is such a
  // start: 0 and 0x7 end the pool. In the second row the 0x7 leaves one case, too few for a table,
  // and the b behind it no longer counts. Repeated targets count each time, which is how 600 equal
  // words reach the limit of 512. Excluding kCaller + 16 removes the third word and leaves two
  // cases.
  const std::uint32_t a = kCaller + 0x800, b = kCaller + 0x804;
  std::vector<std::uint32_t> big(600, a);
  const PoolCase rows[] = {
      {"two cases", {a, b, 0}, true, true, {}, 2},
      {"one case", {a, 0x7, b}, true, true, {}, 0},
      {"far mode", {a, b, a}, false, true, {}, 0},
      {"folding off", {a, b, a}, true, false, {}, 0},
      {"excluded word ends it", {a, b, a, b}, true, true, {{kCaller + 16, 4}}, 2},
      {"excluded second word", {a, b, a}, true, true, {{kCaller + 12, 1}}, 0},
      {"at most 512", big, true, true, {}, 512},
  };
  for (const PoolCase& row : rows) {
    SCOPED_TRACE(row.what);
    ir::IrFunction fn = caller(0xE79FF102, ir::EdgeKind::switch_case, 0);
    for (std::uint32_t s : {a, b}) {
      ir::IrBlock blk{{{s, 0xE12FFF1E}}, {{std::nullopt, s, false, ir::EdgeKind::return_}}};
      blk.start = s;
      blk.end = s + 4;
      fn.blocks.push_back(blk);
    }
    // The image starts at kCaller, so its first 8 bytes cover the two instruction words ahead of
    // the pool; they stay zero, as only the pool is of interest.
    std::vector<std::uint8_t> image(8 + 4 * row.pool.size());
    std::memcpy(image.data() + 8, row.pool.data(), 4 * row.pool.size());
    game_config::LiteralRanges excluded(row.excluded.begin(), row.excluded.end());
    const shard::CodeImageView view(excluded, image, kCaller);
    emit_context::Program program({fn}, false);
    emit_context::Emission em(program, {.literal_folding = row.folding});
    // The config holds a pointer to the view, so the view must outlive the emission, and it is set
    // before the context is taken from it.
    em.config.code_image = &view;
    auto e = em.context(program.functions[0]);
    e.near_branches = row.near;
    MemoryEmitter m{e};
    terminal_walk::Walk walk(e, m);
    // The method is called directly and not through emit_terminal, since its return value is what
    // tells a table from a decline.
    EXPECT_EQ(walk.control().emit_ldr_pc_jump_table(0xE79FF102, kCaller), row.cases != 0);
    // The table's entries are bare label differences; the default path's pc
    // switch pairs each of its own with a key.
    const auto& cold = e.cold_stream().ops();
    std::size_t entries = 0;
    for (std::size_t i = 0; i < cold.size(); ++i)
      entries += cold[i].kind == ColdKind::LabelDiff && (i == 0 || cold[i - 1].kind != ColdKind::DataWord);
    EXPECT_EQ(entries, row.cases);
    // A decline must leave the main stream untouched, so that the jump can still be emitted in
    // another form without stray instructions in front of it.
    if (row.cases == 0) {
      EXPECT_TRUE(e.main_stream().empty()) << "a decline emits nothing";
    }
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter
