// Register, VFP and flag effects checked by running each word. One static ARM
// program built with arm-linux-gnueabi-gcc runs every word under qemu-arm
// -cpu arm11mpcore from four states (edge-case core registers with NZCV all
// clear and all set, then twice random registers and flags), and from each state
// once more for each classifier with every core register, flag and (for
// insn_gpr_vfp_rw) VFP register it does not report as read changed. Each run
// dumps the state before and after and the memory window its loads and
// stores use. Then:
// - every register, VFP register or flag that changed is in the reported writes;
// - a perturbed run ends with the same values wherever something was written,
//   and the same memory;
// - a word that reads no flag ends its aux flags alike from both flag states.
// Registers that must address the window (bases, offsets, sp) take one of two
// values, and the perturbed run gives them the other. Missing tools fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/test_support.hpp"

namespace arm32_to_a64 {
namespace {

// Edge-case values of r0-r12 in the first two states: sign and carry edges,
// shift amounts 0 (r2) and 3 (r3).
constexpr std::uint32_t kStart[13] = {0x80000001, 0x7FFFFFFF, 0x00000100, 0x00000003, 0xFFFFFFFF,
                                      0x00000000, 0x12345678, 0x00000020, 0x80000000, 0x00000001,
                                      0x0000FFFF, 0xDEADBEEF, 0x00000007};

constexpr std::size_t kWindow = 256;  // bytes of the memory window
constexpr std::uint32_t kFpscr = 0x60000000;  // Z and C, so VMRS APSR_nzcv moves flags

// How a register must be set for the word to stay inside the window.
enum class Use : char {
  free = 0,
  pointer = 'p',  // window + 64 or window + 128
  index = 'i',    // 8 or 16
  next = 'n',     // the address of the word after: a branch target
};

struct Case {
  std::string text;
  std::string fixed = "";  // e.g. "1p 2i": r1 a pointer, r2 an index
};

// One register value as the harness writes it: a number, an offset into the
// window, or the label after the word.
struct Val {
  Use kind = Use::free;
  std::uint32_t v = 0;
};

struct RunInput {
  std::uint32_t word = 0;
  std::array<Val, 15> regs{};
  std::array<std::uint32_t, 32> vfp{};
  std::uint8_t flags = 0;  // analysis set N=1 Z=2 C=4 V=8
};

struct Record {
  std::uint32_t before[15], after[15], apsr;
  std::uint32_t next;  // the address after the word: what BL leaves in lr
  std::uint32_t vfp[32];
  std::uint8_t mem[kWindow];
};
static_assert(sizeof(Record) == 256 + kWindow);

// Architectural NZCV (bits 31-28) as the analyses' flag set, and back.
std::uint8_t flag_set(std::uint32_t apsr) {
  return ((apsr >> 31) & 1) | (((apsr >> 30) & 1) << 1) | (((apsr >> 29) & 1) << 2) | (((apsr >> 28) & 1) << 3);
}
std::uint32_t apsr_of(std::uint8_t f) {
  return (f & 1 ? 1u << 31 : 0) | (f & 2 ? 1u << 30 : 0) | (f & 4 ? 1u << 29 : 0) | (f & 8 ? 1u << 28 : 0);
}

std::array<Use, 15> parse_fixed(const std::string& fixed) {
  std::array<Use, 15> uses{};
  std::istringstream in(fixed);
  std::string tok;
  while (in >> tok) uses.at(std::stoul(tok)) = static_cast<Use>(tok.back());
  return uses;
}

// The two values of a constrained register; `other` picks the second.
Val constrained(Use use, bool other) {
  switch (use) {
    case Use::pointer: return {Use::pointer, other ? 128u : 64u};
    case Use::index: return {Use::free, other ? 16u : 8u};
    default: return {Use::next, 0};
  }
}

std::string operand(const Val& v, std::size_t slot) {
  switch (v.kind) {
    case Use::pointer: return "window+" + std::to_string(v.v);
    case Use::next: return "n" + std::to_string(slot);
    default: return std::to_string(v.v);
  }
}

// The program: per run, reset the window, FPSCR, the exclusive monitor and
// the user thread register, load VFP, flags and r0-r14, run the word, store
// everything into the record and write it out, so that a word that traps
// shows where it stands. The text is writable (-N) so that r0 can be parked
// pc-relative while the others are stored.
std::string program(const std::vector<RunInput>& runs) {
  std::ostringstream s;
  s << ".syntax unified\n.arm\n.fpu vfpv2\n.global _start\n.text\n_start:\n";
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const RunInput& r = runs[k];
    s << "  clrex\n  ldr r0, =pattern\n  ldr r1, =window\n  mov r2, #" << kWindow / 32 << "\n"
      << "1: ldmia r0!, {r3-r10}\n  stmia r1!, {r3-r10}\n  subs r2, r2, #1\n  bne 1b\n"
      << "  ldr r0, =" << kFpscr << "\n  vmsr fpscr, r0\n  mcr p15, 0, r0, c13, c0, 2\n"
      << "  ldr r0, =v" << k << "\n  vldmia r0, {d0-d15}\n"
      << "  msr CPSR_fs, #" << apsr_of(r.flags) << "\n"
      << "  ldr r0, =r" << k << "\n  ldm r0, {r0-r14}\n"
      << "  .word " << r.word << "\n"
      << "n" << k << ":\n  str r0, t" << k << "\n  mrs r0, apsr\n  str r0, f" << k << "\n"
      << "  ldr r0, =rec+64\n  stmia r0, {r1-r14}\n  ldr r1, =rec\n"
      << "  ldr r0, t" << k << "\n  str r0, [r1, #60]\n  ldr r0, f" << k << "\n  str r0, [r1, #120]\n"
      << "  ldr r0, =n" << k << "\n  str r0, [r1, #124]\n  add r0, r1, #128\n  vstmia r0, {d0-d15}\n"
      << "  ldr r0, =r" << k << "\n  ldmia r0!, {r2-r9}\n  stmia r1!, {r2-r9}\n"
      << "  ldmia r0!, {r2-r8}\n  stmia r1!, {r2-r8}\n"
      << "  ldr r0, =window\n  add r1, r1, #196\n  mov r2, #" << kWindow / 32 << "\n"
      << "1: ldmia r0!, {r3-r10}\n  stmia r1!, {r3-r10}\n  subs r2, r2, #1\n  bne 1b\n"
      << "  mov r0, #1\n  ldr r1, =rec\n  mov r2, #" << sizeof(Record) << "\n  mov r7, #4\n  svc #0\n"
      << "  b s" << k << "\n  .ltorg\nt" << k << ": .word 0\nf" << k << ": .word 0\ns" << k << ":\n";
  }
  s << "  mov r0, #0\n  mov r7, #1\n  svc #0\n.data\n.balign 8\npattern:";
  for (std::size_t i = 0; i < kWindow / 4; ++i) s << (i % 8 ? ", " : "\n  .word ") << (0x9E3779B9u * (i + 1));
  for (std::size_t k = 0; k < runs.size(); ++k) {
    s << "\nr" << k << ": .word ";
    for (std::size_t i = 0; i < 15; ++i) s << (i ? ", " : "") << operand(runs[k].regs[i], k);
    s << "\nv" << k << ": .word ";
    for (std::size_t i = 0; i < 32; ++i) s << (i ? ", " : "") << runs[k].vfp[i];
  }
  s << "\n.bss\n.balign 8\nwindow: .space " << kWindow << "\nrec: .space " << sizeof(Record) << "\n";
  return s.str();
}

std::vector<Record> execute(const std::vector<RunInput>& runs) {
  const auto dir = test_support::scratch_dir("qemu-effects");
  { std::ofstream(dir / "run.S") << program(runs); }
  const std::string exe = (dir / "run").string();
  const auto build = test_support::run_command("arm-linux-gnueabi-gcc -static -nostdlib -marm -march=armv6k "
                                               "-mfpu=vfp -Wl,-N -o " + exe + " " + (dir / "run.S").string());
  std::vector<Record> out;
  if (build.status != 0) {
    ADD_FAILURE() << "cannot build the harness (arm-linux-gnueabi-gcc):\n" << build.out.substr(0, 2000);
    return out;
  }
  const auto run = test_support::run_command("qemu-arm -cpu arm11mpcore " + exe, false);
  if (run.status != 0) ADD_FAILURE() << "qemu-arm failed (" << run.status << ")";
  out.resize(run.out.size() / sizeof(Record));
  std::memcpy(out.data(), run.out.data(), out.size() * sizeof(Record));
  return out;
}

// Every class the decoder accepts that qemu-arm runs in user mode on an
// ARMv6K core without leaving straight-line code. Not here: SVC (its effects
// are the kernel's, which the analyses take through the block's edges), UDF
// and the coprocessor transfers that trap in user mode (their table is in
// insn_effects_test), loads of pc, and the ARMv7 encodings.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = [] {
    std::vector<Case> t = {
        // Data processing.
        {"adds r0, r1, r9"}, {"subs r0, r5, r9"}, {"rsbs r0, r9, r5"}, {"cmp r1, r9"}, {"cmn r4, r9"},
        {"tst r6, #0xff000000"}, {"tst r6, #0xff"}, {"teq r4, r0"}, {"movs r0, r1, lsl r2"},
        {"movs r0, r1, lsl r3"}, {"movs r0, r1, lsr #1"}, {"movs r0, r1"}, {"mvns r0, r5"},
        {"ands r0, r4, r6"}, {"orrs r0, r1, #0xff000000"}, {"bics r0, r4, r8, asr #31"},
        {"eors r0, r0, r8, ror #4"}, {"rrxs r0, r1"}, {"adcs r0, r1, r9"}, {"sbcs r3, r4, r5, lsl r6"},
        {"rscs r2, r3, #7"}, {"mov r0, r1, rrx"}, {"movne r0, #1"}, {"addcs r13, r14, r1"},
        {"mov lr, r13"}, {"sub sp, sp, #8"},
        // Status registers.
        {"msr APSR_nzcvq, r11"}, {"msr APSR_nzcvq, #0xa0000000"}, {"msr APSR_nzcvq, #0"},
        {"msr APSR_g, r4"}, {"msrne APSR_nzcvq, #0x50000000"}, {"mrs r0, apsr"}, {"mrsvs r12, apsr"},
        // Multiplies.
        {"mul r0, r1, r3"}, {"muls r0, r1, r3"}, {"mla r0, r1, r3, r4"}, {"mlas r0, r1, r3, r4"},
        {"umull r0, r1, r3, r4"}, {"umulls r0, r1, r3, r4"}, {"umlal r0, r1, r3, r4"}, {"smull r5, r6, r7, r8"},
        {"smlals r0, r1, r3, r4"}, {"umaal r0, r1, r3, r4"}, {"smulbb r0, r6, r3"}, {"smultt r0, r6, r3"},
        {"smlabb r0, r6, r3, r9"}, {"smlatb r10, r6, r3, r9"}, {"smlawb r0, r6, r3, r9"},
        {"smulwt r0, r6, r3"}, {"smlalbt r0, r1, r6, r3"},
        // Saturating arithmetic and CLZ.
        {"qadd r0, r1, r9"}, {"qsub r0, r8, r1"}, {"qdadd r0, r1, r9"}, {"qdsub r0, r8, r1"}, {"clz r0, r6"},
        // Media.
        {"sxtb r0, r6"}, {"sxth r0, r6, ror #8"}, {"sxtb16 r0, r6"}, {"uxtb r0, r6"}, {"uxth r0, r6"},
        {"uxtb16 r0, r6, ror #16"}, {"sxtab r0, r1, r6"}, {"sxtah r0, r1, r6"}, {"sxtab16 r0, r1, r6"},
        {"uxtab r0, r1, r6, ror #24"}, {"uxtah r0, r1, r6"}, {"uxtab16 r0, r1, r6"}, {"rev r0, r6"},
        {"rev16 r0, r6"}, {"revsh r0, r6"}, {"ssat r0, #8, r6"}, {"ssat r0, #16, r6, lsl #4"},
        {"usat r0, #8, r6, asr #2"}, {"ssat16 r0, #8, r6"}, {"usat16 r0, #4, r6"}, {"pkhbt r0, r1, r6"},
        {"pkhtb r0, r1, r6, asr #16"}, {"sel r0, r1, r2"}, {"usad8 r0, r6, r1"}, {"usada8 r0, r6, r1, r9"},
        {"smlad r0, r1, r2, r3"}, {"smladx r0, r1, r2, r3"}, {"smlsd r0, r1, r2, r3"}, {"smuad r0, r1, r2"},
        {"smusdx r0, r1, r2"}, {"smlald r0, r1, r2, r3"}, {"smlsldx r0, r1, r2, r3"}, {"smmla r0, r1, r2, r3"},
        {"smmlsr r0, r1, r2, r3"}, {"smmul r0, r1, r2"}, {"smmulr r0, r1, r2"},
        // Single loads and stores, every addressing mode.
        {"ldr r0, [r1]", "1p"}, {"ldr r0, [r1, #4]", "1p"}, {"ldr r0, [r1, #-8]!", "1p"},
        {"ldr r0, [r1], #12", "1p"}, {"ldr r0, [r1, r2]", "1p 2i"}, {"ldr r0, [r1, -r2]!", "1p 2i"},
        {"ldr r0, [r1], r2", "1p 2i"}, {"ldr r0, [r1, r2, lsl #2]", "1p 2i"}, {"ldr r0, [r1, r2, lsr #1]!", "1p 2i"},
        {"ldr r0, [r1], -r2, asr #2", "1p 2i"}, {"ldrb r3, [r1, #3]", "1p"}, {"ldrb r3, [r1], -r2", "1p 2i"},
        {"ldrt r0, [r1], #4", "1p"}, {"ldrbt r0, [r1], r2", "1p 2i"}, {"str r0, [r1, #-4]", "1p"},
        {"str r0, [r1, #4]!", "1p"}, {"str r5, [r1], r2, lsl #1", "1p 2i"}, {"strb r6, [r1, -r2]", "1p 2i"},
        {"strt r0, [r1], #-4", "1p"}, {"str r1, [r1, #8]", "1p"}, {"ldr r1, [r1, #8]", "1p"},
        {"ldrne r0, [r1], #4", "1p"}, {"str r0, [sp, #-4]!", "13p"}, {"ldr lr, [sp], #4", "13p"},
        // Halfword, signed and doubleword transfers.
        {"ldrh r0, [r1, #2]", "1p"}, {"ldrh r0, [r1, -r2]!", "1p 2i"}, {"ldrsh r0, [r1], #6", "1p"},
        {"ldrsb r0, [r1, r2]", "1p 2i"}, {"ldrsb r0, [r1], -r2", "1p 2i"}, {"strh r6, [r1, #-2]!", "1p"},
        {"strh r6, [r1], r2", "1p 2i"}, {"ldrd r4, r5, [r1, #8]", "1p"}, {"ldrd r4, r5, [r1, #-8]!", "1p"},
        {"ldrd r2, r3, [r1], r6", "1p 6i"}, {"strd r4, r5, [r1, #16]", "1p"}, {"strd r4, r5, [r1], #-16", "1p"},
        {"strd r8, r9, [r1, -r6]!", "1p 6i"},
        // Exclusive transfers and swaps (every STREX fails after the reset CLREX).
        {"ldrex r0, [r1]", "1p"}, {"strex r2, r0, [r1]", "1p"}, {"ldrexb r0, [r1]", "1p"},
        {"strexb r2, r0, [r1]", "1p"}, {"ldrexh r0, [r1]", "1p"}, {"strexh r2, r0, [r1]", "1p"},
        {"ldrexd r2, r3, [r1]", "1p"}, {"strexd r0, r2, r3, [r1]", "1p"}, {"swp r0, r2, [r1]", "1p"},
        {"swpb r0, r0, [r1]", "1p"},
        // Block transfers.
        {"ldmia r1, {r0, r2-r5}", "1p"}, {"ldmia r1!, {r2, r4, r6}", "1p"}, {"ldmib r1!, {r2-r12, lr}", "1p"},
        {"ldmda r1, {r2, r3}", "1p"}, {"ldmdb r1!, {r0, r2, r14}", "1p"}, {"ldm r1, {r0, r1}", "1p"},
        {"stmia r1, {r0, r2-r5}", "1p"}, {"stmib r1!, {r2, sp, lr}", "1p"}, {"stmda r1!, {r0-r12}", "1p"},
        {"stmdb r1, {r5, r9}", "1p"}, {"push {r0-r12, lr}", "13p"}, {"pop {r4-r8, lr}", "13p"},
        {"pop {r0}", "13p"}, {"push {r4}", "13p"}, {"ldmeq r1!, {r2, r3}", "1p"},
        // VFP transfers.
        {"vmov s3, r4"}, {"vmov r4, s3"}, {"vmov d2, r5, r6"}, {"vmov r5, r6, d2"},
        {"vmov s8, s9, r2, r3"}, {"vmov r2, r3, s8, s9"}, {"vmov s30, s31, r7, r8"}, {"vmovne r2, r3, s4, s5"},
        {"vmrs r0, fpscr"}, {"vmrs APSR_nzcv, fpscr"}, {"vmrs r3, fpsid"}, {"vmsr fpscr, r5"},
        {"vldr s5, [r1, #8]", "1p"}, {"vldr d7, [r1, #-16]", "1p"}, {"vstr s5, [r1, #-4]", "1p"},
        {"vstr d3, [r1]", "1p"}, {"vldmia r1, {s4-s9}", "1p"}, {"vldmia r1!, {d1-d4}", "1p"},
        {"vldmdb r1!, {s0-s2}", "1p"}, {"vstmia r1!, {s10-s12}", "1p"}, {"vstmdb r1!, {d0-d7}", "1p"},
        {"vstmia r1, {d14-d15}", "1p"}, {"vpush {d8-d15}", "13p"}, {"vpop {s2-s5}", "13p"},
        {"vldmiane r1!, {s0, s1}", "1p"},
        // VFP data processing (no core register).
        {"vadd.f32 s0, s1, s2"}, {"vmul.f64 d0, d1, d2"}, {"vmla.f32 s4, s5, s6"}, {"vneg.f64 d3, d4"},
        {"vcvt.s32.f32 s0, s1"}, {"vcmp.f32 s0, s1"}, {"vmov.f32 s0, s1"},
        // Coprocessor transfers.
        {"mrc p15, 0, r3, c13, c0, 3"}, {"mrc p15, 0, r3, c13, c0, 2"}, {"mcr p15, 0, r6, c13, c0, 2"},
        {"mcr p15, 0, r0, c7, c10, 4"}, {"mcr p15, 0, r0, c7, c10, 5"}, {"mrc p14, 0, r4, c0, c0, 0"},
        {"mrc p14, 0, APSR_nzcv, c0, c0, 0"},
        // Hints, system instructions, and branches to the next word.
        {"nop"}, {"yield"}, {"sev"}, {"wfi"}, {"clrex"}, {"pld [r1, #4]", "1p"}, {"pld [r1, r2]", "1p 2i"},
        {"setend le"}, {"cpsie i"}, {"b #-4"}, {"bl #-4"}, {"blne #-4"}, {"bx r5", "5n"}, {"blx r5", "5n"},
    };
    // The parallel add and subtract, every prefix and operation.
    for (const char* p : {"s", "q", "sh", "u", "uq", "uh"})
      for (const char* op : {"add16", "asx", "sax", "sub16", "add8", "sub8"})
        t.push_back({std::string(p) + op + " r0, r1, r2"});
    return t;
  }();
  return table;
}


std::uint32_t random_value(std::mt19937& rng) {
  static constexpr std::uint32_t kEdges[] = {0, 1, 31, 32, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  return rng() % 4 == 0 ? kEdges[rng() % 7] : std::uint32_t(rng());
}

// A copy of `base` with every core register outside gpr_read, every flag
// outside flags_read and (when given) every single outside vfp_read changed.
RunInput perturbed(const RunInput& base, const std::array<Use, 15>& uses, std::uint16_t gpr_read, std::uint8_t flags_read,
              std::optional<std::uint32_t> vfp_read, std::mt19937& rng) {
  RunInput p = base;
  for (std::size_t r = 0; r < 15; ++r) {
    if ((gpr_read >> r) & 1) continue;
    if (uses[r] == Use::pointer || uses[r] == Use::index)
      p.regs[r] = constrained(uses[r], base.regs[r].v == constrained(uses[r], false).v);
    else if (uses[r] == Use::free)
      p.regs[r].v ^= std::uint32_t(rng()) | 1;
  }
  p.flags ^= ~flags_read & 15;
  if (vfp_read)
    for (std::size_t i = 0; i < 32; ++i)
      if (!((*vfp_read >> i) & 1)) p.vfp[i] ^= std::uint32_t(rng()) | 1;
  return p;
}

struct Slot {
  std::size_t base;  // index of the unperturbed run of the same state
  char kind;         // 'b' base, 'e' outside the reads of instruction_effects_raw, 'v' of insn_gpr_vfp_rw
};

// A value that is the run's own next-word address compares as that label.
std::uint64_t norm(std::uint32_t v, const Record& rec) { return v == rec.next ? 1ull << 32 : v; }

// What differs between a base run and its perturbed run, where something
// was written in at least one of them.
std::string differences(const RunInput& br, const Record& b, const RunInput& pr, const Record& p) {
  std::ostringstream out;
  auto same = [](std::uint64_t ab, std::uint64_t bb, std::uint64_t ap, std::uint64_t bp) {
    return ab == ap || (ab == bb && ap == bp);
  };
  for (int r = 0; r < 15; ++r)
    if (!same(norm(b.after[r], b), norm(b.before[r], b), norm(p.after[r], p), norm(p.before[r], p)))
      out << " r" << r;
  std::uint8_t fb = flag_set(b.apsr), fp = flag_set(p.apsr);
  for (int f = 0; f < 4; ++f)
    if (!same((fb >> f) & 1, (br.flags >> f) & 1, (fp >> f) & 1, (pr.flags >> f) & 1)) out << " flag" << f;
  for (int i = 0; i < 32; ++i)
    if (!same(b.vfp[i], br.vfp[i], p.vfp[i], pr.vfp[i])) out << " s" << i;
  if (std::memcmp(b.mem, p.mem, kWindow) != 0) out << " memory";
  return out.str();
}

TEST(QemuOracle, RegisterAndFlagEffectsOfEveryClass) {
  const auto& table = cases();
  std::vector<std::string> text;
  for (const auto& c : table) text.push_back(c.text);
  const auto words = arm_mc::assemble(text);
  std::mt19937 rng(20261219);
  std::vector<RunInput> runs;
  std::vector<Slot> slots;
  std::vector<std::size_t> first(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto uses = parse_fixed(table[i].fixed);
    const auto raw = liveness::instruction_effects_raw(words[i]);
    const auto rw = program_info::insn_gpr_vfp_rw(words[i]);
    first[i] = runs.size();
    RunInput shared;
    shared.word = words[i];
    for (std::size_t r = 0; r < 15; ++r)
      shared.regs[r] = uses[r] != Use::free ? constrained(uses[r], false)
                       : r < 13             ? Val{Use::free, kStart[r]}
                                            : Val{Use::free, random_value(rng)};
    for (auto& v : shared.vfp) v = random_value(rng);
    for (int state = 0; state < 4; ++state) {
      RunInput base = shared;
      base.flags = state == 0 ? 0 : state == 1 ? 15 : rng() & 15;
      if (state >= 2) {
        for (std::size_t r = 0; r < 15; ++r)
          base.regs[r] = uses[r] != Use::free ? constrained(uses[r], state == 2) : Val{Use::free, random_value(rng)};
        for (auto& v : base.vfp) v = random_value(rng);
      }
      const std::size_t b = runs.size();
      runs.push_back(base);
      slots.push_back({b, 'b'});
      if (!raw.unknown) {
        runs.push_back(perturbed(base, uses, raw.gpr_read, raw.flags_read, std::nullopt, rng));
        slots.push_back({b, 'e'});
      }
      if (!rw.unknown) {
        runs.push_back(perturbed(base, uses, rw.gpr_read, 15, rw.vfp_read, rng));
        slots.push_back({b, 'v'});
      }
    }
  }
  const auto recs = execute(runs);
  if (recs.size() < runs.size()) {
    std::size_t i = std::upper_bound(first.begin(), first.end(), recs.size()) - first.begin() - 1;
    FAIL() << "the harness stopped at run " << recs.size() << " of " << runs.size() << ", a run of "
           << table[i].text;
  }
  ASSERT_EQ(recs.size(), runs.size());
  // The harness sees the words run: ADDS wrote r0, and a register shift by
  // zero (r2 = 0x100) kept the incoming carry, so C is no kill of that MOVS.
  EXPECT_EQ(recs[first[0]].after[0], 0x80000000u);
  const std::size_t lsl = std::find_if(table.begin(), table.end(), [](const Case& c) {
                            return c.text == "movs r0, r1, lsl r2";
                          }) - table.begin();
  std::size_t clear = first[lsl], set = clear + 1;
  while (slots[set].kind != 'b') ++set;
  EXPECT_EQ((flag_set(recs[clear].apsr) ^ flag_set(recs[set].apsr)) & liveness::kFlagC, liveness::kFlagC);

  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto raw = liveness::instruction_effects_raw(words[i]);
    const auto rw = program_info::insn_gpr_vfp_rw(words[i]);
    const std::size_t end = i + 1 < table.size() ? first[i + 1] : runs.size();
    std::uint16_t changed = 0;
    std::uint8_t flags_changed = 0;
    std::uint32_t vfp_changed = 0;
    std::vector<std::uint8_t> state_flags;
    for (std::size_t k = first[i]; k < end; ++k) {
      const Record& rec = recs[k];
      for (int r = 0; r < 15; ++r)
        if (norm(rec.after[r], rec) != norm(rec.before[r], rec)) changed |= 1u << r;
      flags_changed |= flag_set(rec.apsr) ^ runs[k].flags;
      for (int s = 0; s < 32; ++s)
        if (rec.vfp[s] != runs[k].vfp[s]) vfp_changed |= 1u << s;
      if (slots[k].kind == 'b') {
        state_flags.push_back(flag_set(rec.apsr));
        continue;
      }
      const std::size_t b = slots[k].base;
      const std::string diff = differences(runs[b], recs[b], runs[k], rec);
      EXPECT_EQ(diff, "") << table[i].text << ": a register outside the reads of "
                          << (slots[k].kind == 'e' ? "instruction_effects_raw" : "insn_gpr_vfp_rw")
                          << " changed the result";
    }
    const auto& name = table[i].text;
    if (!raw.unknown) {
      EXPECT_EQ(changed & ~raw.gpr_write, 0) << name << ": instruction_effects_raw misses writes 0x" << std::hex
                                             << (changed & ~raw.gpr_write);
      EXPECT_EQ(flags_changed & ~raw.flags_write, 0) << name << ": flags " << int(flags_changed);
      if (raw.flags_read == 0) {
        EXPECT_EQ((state_flags[0] ^ state_flags[1]) & raw.aux, 0) << name << ": aux " << int(raw.aux);
      }
    }
    if (!rw.unknown) {
      EXPECT_EQ(changed & ~rw.gpr_write, 0) << name << ": insn_gpr_vfp_rw misses writes 0x" << std::hex
                                            << (changed & ~rw.gpr_write);
      EXPECT_EQ(vfp_changed & ~rw.vfp_write, 0u) << name << ": insn_gpr_vfp_rw misses VFP writes 0x" << std::hex
                                                 << (vfp_changed & ~rw.vfp_write);
    }
  }
}

}  // namespace
}  // namespace arm32_to_a64
