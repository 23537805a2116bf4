// The emission context built for assembled functions and for functions of the
// sample title: the construction invariants, what retry modes and options
// change, flag and control-flow maps, and golden developer dumps (rewritten with
// KO2VR_UPDATE_GOLDEN=1) that must not depend on runs or hash order. The pins a
// dump names are checked on the function's compiled code as llvm-mc reads it
// back, so a rewritten golden file cannot describe code that is not emitted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "arm32_to_a64/emitter/context/dump.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/framed/framed.hpp"
#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "ctr_discover/discover.hpp"
#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/text_sections.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;

// Small functions for the edge cases, each a whole program of its own.
std::vector<std::pair<std::string, std::vector<ir::IrFunction>>> assembled_cases() {
  // Tests pick cases by position (1 flagless_leaf, 2 flag_loop, up to 8 pc_loads), so a new case
  // goes at the end; inserting one in the middle would silently hand later tests another function.
  std::vector<std::pair<std::string, std::vector<ir::IrFunction>>> c;
  ir::IrFunction empty;
  empty.entry = 0x1000;
  empty.symbol = "empty";
  c.push_back({"no_blocks", {empty}});
  c.push_back({"flagless_leaf", {function(0x1000, {{0x1000, {"add r0, r0, r1", "bx lr"}, {ret()}}})}});
  // The carry crosses a block edge here: ADDS sets C, SUBS overwrites it, and the MOVCS after the
  // loop reads what the last SUBS left. C must therefore stay live out of the loop.
  c.push_back({"flag_loop", {function(0x1000, {{0x1000, {"mov r2, #0"}, {fall(0x1004)}},
                                              {0x1004, {"adds r2, r2, r0", "subs r1, r1, #1", "bne @0x1004"},
                                               {br(0x1004, true), fall(0x1010)}},
                                              {0x1010, {"movcs r0, r2", "bx lr"}, {ret()}}})}});
  // The ADDLS sits at 0x1004 and reads pc as 0x100c, so r2 = 0 lands on 0x100c and r2 = 1 on
  // 0x1010. A larger r2 fails the LS condition and runs on into 0x1008.
  c.push_back({"jump_table", {function(0x1000, {{0x1000, {"cmp r2, #1", "addls pc, pc, r2, lsl #2"},
                                               {{EdgeKind::switch_case, 0x100c}, {EdgeKind::switch_case, 0x1010},
                                                {EdgeKind::indirect_branch, {}}}},
                                              {0x1008, {"b @0x1014"}, {br(0x1014)}},
                                              {0x100c, {"b @0x1014"}, {br(0x1014)}},
                                              {0x1010, {"mov r0, #7"}, {fall(0x1014)}},
                                              {0x1014, {"bx lr"}, {ret()}}})}});
  // The loop body spans two blocks, 0x1004 as header and 0x100c as latch, and the tail branches
  // back to the entry. The entry is thus a branch target as well, which ControlFlowMaps relies on.
  c.push_back({"natural_loop", {function(0x1000, {{0x1000, {"mov r3, #0"}, {fall(0x1004)}},
                                                 {0x1004, {"ldr r2, [r0], #4", "cmp r2, #0"}, {fall(0x100c)}},
                                                 {0x100c, {"addne r3, r3, r2", "subs r1, r1, #1", "bne @0x1004"},
                                                  {br(0x1004, true), fall(0x1018)}},
                                                 {0x1018, {"mov r0, r3", "b @0x1000"}, {br(0x1000)}}})}});
  // r1 arrives as an argument: a write of it before the loop would end its use as a stream base.
  c.push_back({"byte_scan", {function(0x1000, {{0x1000, {"mov r3, #0"}, {fall(0x1004)}},
                                              {0x1004, {"ldrb r2, [r1], #1", "cmp r2, #0", "bne @0x1004"},
                                               {br(0x1004, true), fall(0x1010)}},
                                              {0x1010, {"sub r0, r1, r3", "bx lr"}, {ret()}}})}});
  // The store counterpart of byte_scan: r0 advances one byte a round while r2 counts down.
  // RetryModesAndOptions uses it to see what turning the write cache off removes.
  c.push_back({"store_stream", {function(0x1000, {{0x1000, {"mov r3, #0"}, {fall(0x1004)}},
                                                 {0x1004, {"strb r1, [r0], #1", "subs r2, r2, #1", "bne @0x1004"},
                                                  {br(0x1004, true), fall(0x1010)}},
                                                 {0x1010, {"bx lr"}, {ret()}}})}});
  // r4 is set before the call and read after it, so its value has to survive the BL. The callee is
  // part of the same program; the dumps and context tests look at the first function, the caller.
  c.push_back({"calls_and_cache_seeds",
               {function(0x1000, {{0x1000, {"push {r4, r5, lr}", "sub sp, sp, #8", "ldr r4, [r0, #4]", "ldr r5, [r0, #8]",
                                            "add r4, r4, r5", "add r4, r4, r5", "add r4, r4, r5", "bl @0x2000"},
                                   {call(0x2000), fall(0x1020)}},
                                  {0x1020, {"add r0, r4, r0", "add r0, r0, r4", "add sp, sp, #8", "pop {r4, r5, pc}"},
                                   {ret()}}}),
                function(0x2000, {{0x2000, {"str r0, [r1]", "str r0, [r1, #4]", "bx lr"}, {ret()}}})}});
  // Two ways of loading the pc: through r0, with no known target, and by popping it from the
  // stack, which counts as a return. ControlFlowMaps removes the first block to tell their effects
  // apart.
  auto pc_loads = function(0x1000, {{0x1000, {"ldr pc, [r0]"}, {{EdgeKind::indirect_branch, {}}}},
                                    {0x1004, {"ldr pc, [sp], #4"}, {ret()}}});
  pc_loads.blocks[0].insns[0].word = 0xE5D0F000;  // LDRB PC, [R0], which llvm-mc refuses to assemble
  c.push_back({"pc_loads", {pc_loads}});
  // S2 and S3 pinned; the moves between them and the file are selects.
  c.push_back({"vfp_pins_loop",
               {function(0x1000, {{0x1000, {"mov r0, #4"}, {fall(0x1004)}},
                                  {0x1004, {"cmp r0, #2", "vmovle.f32 s3, s2", "vmovgt.f32 s0, s3",
                                            "vadd.f32 s2, s2, s3", "vmul.f32 s3, s3, s2", "subs r0, r0, #1",
                                            "bne @0x1004"},
                                   {br(0x1004, true), fall(0x101c)}},
                                  {0x101c, {"bx lr"}, {ret()}}})}});
  return c;
}

// The path starts at the source directory, so an update run rewrites the files in the source tree
// and not copies beside the binary.
std::filesystem::path golden(const std::string& name) {
  return std::filesystem::path(KO2VR_SOURCE_DIR) / "arm32_to_a64/emitter/context/testdata/emitter" / (name + ".txt");
}

// An update run writes the text and returns without comparing, so it passes whatever the dump
// says. A second run with the variable unset does the checking. Only the first character of the
// variable is looked at.
void expect_golden(const std::string& name, const std::string& text) {
  const auto path = golden(name);
  if (const char* u = std::getenv("KO2VR_UPDATE_GOLDEN"); u && *u == '1') {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps line ends untranslated, so the file holds the very bytes of the dump.
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(test_support::slurp(path), text) << "golden dump " << path;
}

// Builds a new Emission for each dump, so labels and other emission state left by an earlier call
// cannot reach the text. That is what lets two calls with equal arguments be compared byte for
// byte.
std::string dump_of(const emit_context::Program& p, std::uint32_t entry, emit_context::Options o = {},
                    std::uint8_t mode = 0, bool allow = true) {
  emit_context::Emission em(p, o);
  const auto e = em.context(p.at(entry), mode, allow);
  return dump_emission_context(e);
}

// The dump is taken twice and compared before the golden file is touched, so text that varies
// between calls fails even in an update run.
TEST(EmissionContextDump, AssembledEdgeCasesMatchTheirGoldenDumps) {
  for (auto& [name, fns] : assembled_cases()) {
    const emit_context::Program p(fns);
    const std::string text = dump_of(p, fns[0].entry);
    EXPECT_EQ(dump_of(p, fns[0].entry), text) << name;
    expect_golden(name, text);
  }
}

// The guest-file slots (x21 + 4n for rn, x23 + 0x4c + 4n for Sn) that the
// words llvm-mc reads back load into or store from host registers.
struct SlotMoves {
  std::set<std::tuple<bool, char, unsigned, unsigned>> moves;  // load, w or s, slot, host
  explicit SlotMoves(const std::vector<std::string>& text) {
    // Groups are the operation, the register kind, the first host register, the optional second
    // one of a pair, the base and the decimal offset. The whole line has to match, so write-back
    // forms, negative offsets and register offsets are passed over.
    static const std::regex form(R"(^(ldr|str|ldp|stp) ([ws])(\d+), (?:[ws](\d+), )?\[(x21|x23)(?:, #(\d+))?\]$)");
    for (const std::string& line : text) {
      std::smatch m;
      // A w register counts only with x21 and an s register only with x23. A w load from x23, say,
      // touches some other field and would otherwise be taken for a slot.
      if (!std::regex_match(line, m, form) || (m[2] == "w") != (m[5] == "x21")) continue;
      const bool load = m[1].str()[0] == 'l';
      const char kind = m[2].str()[0];
      const unsigned off = m[6].matched ? std::stoul(m[6]) : 0, first = kind == 'w' ? 0 : 0x4c;
      // Offsets below the first slot are dropped before the subtraction, which is unsigned and
      // would wrap. The S slots start at 0x4c = 76, so "str s9, [x23, #84]" gives (84 - 76) / 4 =
      // slot 2 in host register 9.
      if (off < first || off % 4) continue;
      moves.insert({load, kind, (off - first) / 4, std::stoul(m[3])});
      // The second register of a pair uses the next four bytes, hence the next slot: "ldp w25,
      // w26, [x21, #16]" records r4 in w25 and r5 in w26.
      if (m[4].matched) moves.insert({load, kind, (off - first) / 4 + 1, std::stoul(m[4])});
    }
  }
  // Tells whether such a move occurs anywhere in the text; where it stands and how often it occurs
  // are not kept.
  bool has(bool load, char kind, unsigned slot, unsigned host) const {
    return moves.count({load, kind, slot, host}) != 0;
  }
};

// The pins a golden dump names, checked on the code the function compiles
// to: a pin the entry reads is loaded from its slot into its host register,
// and a written pin goes back to its slot.
void expect_dumped_pins_in_code(const emit_context::Program& p, std::uint32_t entry) {
  // Both emissions below share these options, since the pins planned by one are looked for in the
  // code of the other.
  emit_context::Options o;
  o.frameless = shard::FramelessForm::Off;
  // Building a context takes labels from its emission's builder, so the plan is made in an
  // emission of its own and the one that produces code starts fresh.
  emit_context::Emission plan(p, o), code(p, o);
  const auto e = plan.context(p.at(entry));
  emit_function_with_retry(p.at(entry), code.config, code.builder, code.scratch);
  code.scratch.helpers.emit_all(code.builder, 0, false);
  const SlotMoves moves(emit_context::text_sections(code));
  // The checks run one way: a needed move must be there, but an extra one is no failure. A pin
  // that is neither read at entry nor written is not checked at all.
  auto expect_moves = [&](char kind, unsigned n, std::uint8_t host, bool read_at_entry, bool written) {
    const std::string name = (kind == 'w' ? "r" : "s") + std::to_string(n);
    if (read_at_entry) {
      EXPECT_TRUE(moves.has(true, kind, n, host)) << "load of " << name;
    }
    if (written) {
      EXPECT_TRUE(moves.has(false, kind, n, host)) << "store of " << name;
    }
  };
  // A set bit in entry_gpr_written means the entry needs no load of that register. With 0x30, r4
  // and r5 are exempt from the load check, while their stores are still expected if
  // written_gpr_pins names them.
  for (unsigned r = 0; r < 15; ++r)
    if (e.plan.gpr_pins[r].pinned)
      expect_moves('w', r, e.plan.gpr_pins[r].host, !((e.entry_gpr_written >> r) & 1), (e.written_gpr_pins >> r) & 1);
  // The same rule for S0-S31, with one bit per single register in the 32-bit masks.
  for (unsigned n = 0; n < 32; ++n)
    if (e.plan.vfp_pins[n].pinned)
      expect_moves('s', n, e.plan.vfp_pins[n].host, !((e.entry_vfp_written >> n) & 1), (e.written_vfp_pins >> n) & 1);
}

TEST(EmissionContextDump, TheDumpedPinsOfTheAssembledCasesAreTheirCodesRegisters) {
  for (auto& [name, fns] : assembled_cases()) {
    SCOPED_TRACE(name);
    // The case without blocks is skipped, as it has no instructions to use a pin.
    if (!fns[0].blocks.empty()) expect_dumped_pins_in_code(emit_context::Program(fns), fns[0].entry);
  }
}

// Loads the sample program and its symbol table. A file that cannot be read or a failed discovery
// leaves functions empty, because a constructor cannot use the fatal ASSERT macros; the test using
// it must check for that first.
struct SampleTitle {
  std::vector<ir::IrFunction> functions;
  std::unordered_map<std::string, std::uint32_t> symbols;
  SampleTitle() {
    auto code = platform::read_file(ko2vr_fixtures::sample("title/code.bin"));
    auto exh = platform::read_file(ko2vr_fixtures::sample("title/exheader.bin"));
    if (!code.ok() || !exh.ok()) return;
    auto program = ctr_discover::discover::discover_program(*code, *exh, "ctr");
    if (!program.ok()) return;
    functions = ir::build_ir_from_program(*program, *code, std::nullopt, {});
    std::istringstream lines(test_support::slurp(ko2vr_fixtures::sample("title/symbols.txt")));
    std::string line, addr, size, mode, sym;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      if (line.empty() || line[0] == '#') continue;
      // A line holds address, size, mode and name; size and mode are read just to get past them.
      // Lines with fewer than four fields are skipped, and a repeated name keeps its last address.
      // The address is parsed as hexadecimal, with or without 0x.
      if (fields >> addr >> size >> mode >> sym) symbols[sym] = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16));
    }
  }
};

TEST(EmissionContextDump, OptionsAndRetryArgumentsMatchTheirGoldenDumps) {
  const auto cases = assembled_cases();
  // The variant's name is its golden file and differs from the plain case names, so the default
  // dump of the same function is not overwritten. The number after it is the position in
  // assembled_cases.
  struct Variant {
    const char* name;
    std::size_t which;
    emit_context::Options options;
    std::uint8_t mode;
    bool allow;
  } variants[] = {
      {"hooks_calls_and_cache_seeds", 7, {.block_entry_hooks = true}, 0, true},
      {"disallowed_x24_flag_loop", 2, {}, 0, false},
      {"mode2_byte_scan", 5, {}, 2, true},
      {"uncached_store_stream", 6, {.write_cache = false}, 0, true},
      {"sampled_natural_loop", 4, {.sample_profile = true}, 1, true},
  };
  for (const auto& v : variants) {
    const auto& fns = cases[v.which].second;
    const emit_context::Program p(fns);
    expect_golden(v.name, dump_of(p, fns[0].entry, v.options, v.mode, v.allow));
  }
}

TEST(EmissionContextDump, SampleTitleFunctionsMatchTheirGoldenDumps) {
  SampleTitle t;
  // Fatal on purpose: with no functions, the lookups below would have nothing to work on.
  ASSERT_FALSE(t.functions.empty()) << "sample title missing under " << ko2vr_fixtures::sample("title");
  const emit_context::Program p(t.functions);
  for (const char* name : {"memcpy", "dispatch_command", "newton_sqrt", "tree_sum", "main"}) {
    ASSERT_TRUE(t.symbols.count(name)) << name;
    const std::uint32_t entry = t.symbols.at(name);
    // The address comes from the symbol file and the function from discovery. This confirms that
    // the two agree on where the function starts before its dump is compared.
    ASSERT_EQ(p.at(entry).entry, entry) << name;
    const std::string text = dump_of(p, entry);
    // The same bytes from a second program built by itself, so no state is shared.
    const emit_context::Program again(t.functions);
    EXPECT_EQ(dump_of(again, entry), text) << name;
    expect_golden(std::string("sample_") + name, text);
    SCOPED_TRACE(name);
    expect_dumped_pins_in_code(p, entry);
  }
}

TEST(EmissionContext, EveryBlockHasItsLabelsAndTheSharedLabelsFollow) {
  const auto cases = assembled_cases();
  for (const auto& [name, fns] : cases) {
    const emit_context::Program p(fns);
    emit_context::Emission em(p);
    // A throwaway label shows where the builder's numbering stands; the context's own labels must
    // follow directly after it.
    const std::uint32_t first = em.builder.new_label().index + 1;
    const auto e = em.context(fns[0]);
    std::uint32_t expect = first;
    // Blocks are walked in the function's order, three labels apiece. For the three blocks of
    // flag_loop these are first to first + 8, so exit_labels[0] is first + 9 and csvr_label is
    // first + 23. With no blocks, exit_labels[0] is first itself.
    for (const auto& b : fns[0].blocks) {
      EXPECT_EQ(e.block_labels.at(b.start).index, expect++) << name;
      EXPECT_EQ(e.backedge_labels.at(b.start).index, expect++) << name;
      EXPECT_EQ(e.block_extra_labels.at(b.start).index, expect++) << name;
      EXPECT_TRUE(e.local_targets.count(b.start) && e.emit_positions.count(b.start)) << name;
    }
    EXPECT_EQ(e.exit_labels[0].index, expect) << name;
    EXPECT_EQ(e.csvr_label.index, expect + 14) << name;
    // A new context must start with no guest register cached in a host register and no flags held
    // in NZCV, since no code has run yet to put them there.
    for (auto c : e.gpr_cache) EXPECT_EQ(c, kNoHost);
    EXPECT_FALSE(e.flags_in_nzcv || e.nz_in_nzcv || e.park_pending);
  }
}

TEST(EmissionContext, RetryModesAndOptions) {
  const auto cases = assembled_cases();
  for (const auto& [name, fns] : cases) {
    const emit_context::Program p(fns);
    const std::string mode0 = dump_of(p, fns[0].entry, {}, 0);
    // Cuts the text of the options line and keeps its newline, so dumps of different modes can be
    // compared on all other lines. A dump lacking that line makes erase throw, which fails the
    // test.
    auto strip_options = [](std::string s) {
      const auto at = s.find("  options:");
      return s.erase(at, s.find('\n', at) - at);
    };
    EXPECT_EQ(strip_options(dump_of(p, fns[0].entry, {}, 1)), strip_options(mode0)) << name;
    // byte_scan is left out because mode 2 drops its swar_read_loops, as checked below, so its
    // dump does differ.
    if (name != "byte_scan") {
      EXPECT_EQ(strip_options(dump_of(p, fns[0].entry, {}, 2)), strip_options(mode0)) << name;
    }
  }
  const auto cs = cases[5].second;  // byte_scan
  const emit_context::Program scan(cs);
  // One emission serves all these contexts, which also shows that the loops found in mode 0 do not
  // linger into mode 2.
  emit_context::Emission em(scan);
  EXPECT_FALSE(em.context(cs[0], 0).swar_read_loops.empty());
  EXPECT_TRUE(em.context(cs[0], 2).swar_read_loops.empty());
  // Mode 1 turns near_branches on and mode 2 has it off again; neither counts as the primary mode.
  const auto m1 = em.context(cs[0], 1);
  EXPECT_TRUE(m1.near_branches && !m1.primary_mode);
  const auto m2 = em.context(cs[0], 2);
  EXPECT_FALSE(m2.near_branches || m2.primary_mode);

  const auto st = cases[6].second;  // store_stream
  const emit_context::Program stores(st);
  emit_context::Emission cached(stores);
  EXPECT_TRUE(cached.context(st[0]).plan.scratch1.present);
  // The same function with just the write cache switched off: the scratch registers of the plan
  // and the store stream headers must both go.
  emit_context::Emission uncached(stores, {.write_cache = false});
  const auto no_cache = uncached.context(st[0]);
  EXPECT_FALSE(no_cache.plan.scratch1.present || no_cache.plan.scratch2.present);
  EXPECT_TRUE(no_cache.store_stream_headers.empty());
}

TEST(EmissionContext, FlagMaps) {
  const auto cases = assembled_cases();
  const auto& flagless = cases[1].second;
  const emit_context::Program p1(flagless);
  emit_context::Emission e1(p1);
  const auto a = e1.context(flagless[0]);
  // With no flag use in the function nothing is tracked, and the flags_dead fields stay false too.
  // False there does not mean that the flags are live.
  EXPECT_FALSE(a.flags_tracked || a.x24_pinned || a.x24_allowed || a.flags_dead_at_entries || a.flags_dead_at_entry);
  EXPECT_TRUE(a.flags_live_in.empty() && a.flag_free_blocks.empty());

  const auto& loop = cases[2].second;
  const emit_context::Program p2(loop);
  emit_context::Emission e2(p2);
  const auto b = e2.context(loop[0]);
  EXPECT_TRUE(b.flags_tracked);
  EXPECT_TRUE(b.flags_live_in.at(0x1010));  // MOVCS reads the C of the loop's SUBS
  // Bit 13 is sp, which has to be live at a return.
  EXPECT_EQ(b.ret_live_gprs & 0x2000, 0x2000);

  // Moves the leaf from 0x1000 to 0x5000. Entry, block bounds and instruction addresses have to
  // shift by the same 0x4000 to stay consistent; its single edge is a return without a target, so
  // no edge needs changing.
  ir::IrFunction lone = flagless[0];
  lone.entry = 0x5000;
  for (auto& blk : lone.blocks) {
    blk.start += 0x4000;
    blk.end += 0x4000;
    for (auto& i : blk.insns) i.address += 0x4000;
  }
  const emit_context::Program p3({lone}, false);
  emit_context::Emission e3(p3);
  const auto c = e3.context(p3.functions[0]);
  // Here the return must assume the most: 0x7FFF is r0-r14, and the other mask has all 32 S
  // registers set.
  EXPECT_EQ(c.ret_live_gprs, 0x7FFF);
  EXPECT_EQ(c.ret_live_sregs, 0xFFFFFFFFu);
}

TEST(EmissionContext, ControlFlowMaps) {
  const auto cases = assembled_cases();
  const auto& jt = cases[3].second;
  const emit_context::Program p(jt);
  emit_context::Emission em(p);
  const auto e = em.context(jt[0]);
  // The block has an indirect edge with no target, so whatever runs next may read any register and
  // all of them are live out.
  EXPECT_EQ(e.block_live_out.at(0x1000), liveness::kAllRegs);
  EXPECT_TRUE(e.dispatch_entries.count(0x100c) && e.dispatch_entries.count(0x1010));
  // The listed switch cases become dispatch entries, but this indirect branch does not open all
  // blocks to entry, unlike the LDR PC through r0 below.
  EXPECT_FALSE(e.any_block_entry);

  const auto& nl = cases[4].second;
  const emit_context::Program pn(nl);
  emit_context::Emission en(pn);
  const auto n = en.context(nl[0]);
  ASSERT_TRUE(n.loop_carry_headers.count(0x1004));
  const auto& h = n.loop_carry_headers.at(0x1004);
  // 0x1000 falls into the header from outside and 0x100c branches back to it from inside. The body
  // is just those two loop blocks, 0x1004 and 0x100c.
  EXPECT_EQ(h.entry_preds, (std::vector<std::uint32_t>{0x1000}));
  EXPECT_EQ(h.latch_preds, (std::vector<std::uint32_t>{0x100c}));
  EXPECT_EQ(h.body.size(), 2u);
  EXPECT_FALSE(n.loop_carry_headers.count(0x1000));  // the entry is a dispatch entry
  EXPECT_FALSE(n.forward_join_preds.count(0x1000));
  EXPECT_TRUE(n.pc_switch_targets.count(0x1000) && n.pc_switch_targets.count(0x1004));

  const auto& pc = cases[8].second;
  const emit_context::Program pp(pc);
  emit_context::Emission ep(pp);
  EXPECT_TRUE(ep.context(pc[0]).any_block_entry);
  // Dropping the first block leaves only the pop into pc. The entry must move to 0x1004 with it,
  // since no block starts at 0x1000 any more.
  auto pop_only = pc[0];
  pop_only.blocks.erase(pop_only.blocks.begin());
  pop_only.entry = 0x1004;
  const emit_context::Program ppop({pop_only});
  emit_context::Emission epop(ppop);
  EXPECT_FALSE(epop.context(ppop.functions[0]).any_block_entry);
}

TEST(EmissionContext, NaturalLoopsOfAtMost32Blocks) {
  // The two sizes on either side of the limit: 32 loop blocks are still recorded, 33 are not.
  for (std::uint32_t n : {32u, 33u}) {
    // entry, then a chain of n loop blocks whose last one branches back to the first.
    std::vector<B> blocks{{0x1000, {"mov r0, #0"}, {fall(0x1004)}}};
    // Each loop block is one word long. For n = 32 the last one is at 0x1004 + 4 * 31 = 0x1080 and
    // the exit at 0x1084. The BNE tests flags that no block sets, which does no harm as only the
    // graph is examined.
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t at = 0x1004 + 4 * i;
      if (i + 1 < n) {
        blocks.push_back({at, {"add r0, r0, #1"}, {fall(at + 4)}});
      } else {
        blocks.push_back({at, {"bne @0x1004"}, {br(0x1004, true), fall(at + 4)}});
      }
    }
    blocks.push_back({0x1004 + 4 * n, {"bx lr"}, {ret()}});
    const auto f = function(0x1000, blocks);
    const emit_context::Program p({f});
    emit_context::Emission em(p);
    EXPECT_EQ(em.context(f).loop_carry_headers.count(0x1004), n == 32 ? 1u : 0u) << n;
  }
}

TEST(EmissionContext, BlockEntryHooksAndTheFrameLayout) {
  const auto cases = assembled_cases();
  const auto& fns = cases[7].second;  // calls_and_cache_seeds: loads and stores
  const emit_context::Program p(fns);
  emit_context::Emission hooked(p, {.block_entry_hooks = true});
  const auto h = hooked.context(fns[0]);
  for (std::uint8_t r : {20, 21, 22})
    EXPECT_NE(std::find(h.saved_gprs.begin(), h.saved_gprs.end(), r), h.saved_gprs.end()) << int(r);
  // With hooks on, all local targets can be switched to, and the liveness, dirty mask and store
  // maps that carry facts between blocks are left empty.
  EXPECT_EQ(h.pc_switch_targets, h.local_targets);
  EXPECT_TRUE(h.block_live_in.empty() && h.call_dirty_masks.empty() && h.store_gen_blocks.empty());
  EXPECT_TRUE(h.hook_block_labels.count(0x1000));
  EXPECT_EQ(h.fast_frame_slot, 24u);
  EXPECT_EQ(h.fast_frame_slot2, 28u);
  emit_context::Emission sampled(p, {.sample_profile = true});
  // Sampling puts its own slot at 24, the offset fast_frame_slot has in the hooked layout above.
  // The slots then end at 32 and spare_slot stays -1.
  const auto s = sampled.context(fns[0]);
  EXPECT_EQ(s.sample_slot, 24);
  EXPECT_EQ(s.frame_slot_end, 32u);
  EXPECT_EQ(s.spare_slot, -1);
}

TEST(EmissionContext, EntryWritesJumpTablesAndScanVariants) {
  const auto entry = function(0x1000, {{0x1000, {"mov r4, #0", "ldr r5, [r4]", "add r5, r5, r4", "add r5, r5, r4", "bx lr"},
                                        {ret()}}});
  const emit_context::Program p({entry});
  emit_context::Emission em(p);
  const auto e = em.context(entry);
  ASSERT_TRUE(e.plan.gpr_pins[4].pinned && e.plan.gpr_pins[5].pinned);
  // 0x30 is bits 4 and 5: the MOV writes r4 and the LDR writes r5 before anything reads r5, so
  // neither incoming value is needed.
  EXPECT_EQ(e.entry_gpr_written, 0x30);

  // An LDR PC table cannot be read without literal folding: no dirty masks then.
  const auto table = function(0x1000, {{0x1000, {"add r4, r4, #1", "add r4, r4, #1", "bl @0x2000"},
                                        {call(0x2000), fall(0x100c)}},
                                       {0x100c, {"ldr pc, [pc, r4, lsl #2]"}, {{EdgeKind::indirect_branch, {}}}}});
  const emit_context::Program pt({table});
  emit_context::Emission et(pt);
  const auto t = et.context(table);
  EXPECT_TRUE(t.table_unreadable);
  EXPECT_TRUE(t.call_dirty_masks.empty());

  // Differs from byte_scan in one operand: CMP tests r3 and not the loaded byte in r2. The exit
  // then no longer depends on the byte read, so the loop must not be taken for a scan.
  const auto other_reg = function(0x1000, {{0x1000, {"mov r3, #0"}, {fall(0x1004)}},
                                           {0x1004, {"ldrb r2, [r1], #1", "cmp r3, #0", "bne @0x1004"},
                                            {br(0x1004, true), fall(0x1010)}},
                                           {0x1010, {"sub r0, r1, r3", "bx lr"}, {ret()}}});
  const emit_context::Program po({other_reg});
  emit_context::Emission eo(po);
  EXPECT_TRUE(eo.context(other_reg).swar_read_loops.empty());
}

}  // namespace
}  // namespace arm32_to_a64::emitter
