// PICA200 vertex-program words: the opcode table and the bit fields of the
// instruction words and operand descriptors. One table serves the decompiler,
// its non-finite analysis and the program analyses, so the three never
// disagree on what an opcode is.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pica_glsl {

enum class OpType : std::uint8_t { Arithmetic, MultiplyAdd, Other };

inline constexpr std::uint8_t kOpSecondSource = 0x04;   // arithmetic with two sources
inline constexpr std::uint8_t kOpInvertedLayout = 0x20; // 7-bit second, 5-bit first source

struct OpInfo {
  std::string_view name;
  OpType type;
  std::uint8_t flags;
};

namespace op {
inline constexpr std::uint32_t kAdd = 0x00, kDp3 = 0x01, kDp4 = 0x02, kDph = 0x03, kDst = 0x04, kExp = 0x05,
                               kLog = 0x06, kLit = 0x07, kMul = 0x08, kSge = 0x09, kSlt = 0x0A, kFlr = 0x0B,
                               kMax = 0x0C, kMin = 0x0D, kRcp = 0x0E, kRsq = 0x0F, kMova = 0x12, kMov = 0x13,
                               kDphi = 0x18, kDsti = 0x19, kSgei = 0x1A, kSlti = 0x1B, kBreak = 0x20,
                               kNop = 0x21, kEnd = 0x22, kBreakc = 0x23, kCall = 0x24, kCallc = 0x25,
                               kCallu = 0x26, kIfu = 0x27, kIfc = 0x28, kLoop = 0x29, kEmit = 0x2A,
                               kSetemit = 0x2B, kJmpc = 0x2C, kJmpu = 0x2D, kCmp = 0x2E, kMadi = 0x30,
                               kMad = 0x38;
}  // namespace op

namespace detail {
constexpr std::array<OpInfo, 64> make_op_table() {
  constexpr OpType A = OpType::Arithmetic, O = OpType::Other;
  constexpr std::uint8_t two = kOpSecondSource, inv = kOpSecondSource | kOpInvertedLayout;
  std::array<OpInfo, 64> t{};
  for (auto& e : t) e = {"UNK", O, 0};
  // opcode      name       type  flags
  t[0x00] = {"add", A, two};
  t[0x01] = {"dp3", A, two};
  t[0x02] = {"dp4", A, two};
  t[0x03] = {"dph", A, two};
  t[0x04] = {"dst", A, two};
  t[0x05] = {"exp", A, 0};
  t[0x06] = {"log", A, 0};
  t[0x07] = {"lit", A, 0};
  t[0x08] = {"mul", A, two};
  t[0x09] = {"sge", A, two};
  t[0x0A] = {"slt", A, two};
  t[0x0B] = {"flr", A, 0};
  t[0x0C] = {"max", A, two};
  t[0x0D] = {"min", A, two};
  t[0x0E] = {"rcp", A, 0};
  t[0x0F] = {"rsq", A, 0};
  t[0x12] = {"mova", A, 0};
  t[0x13] = {"mov", A, 0};
  t[0x18] = {"dphi", A, inv};
  t[0x19] = {"dsti", A, inv};
  t[0x1A] = {"sgei", A, inv};
  t[0x1B] = {"slti", A, inv};
  constexpr std::string_view flow[] = {"break", "nop",  "end",  "breakc",  "call", "callc", "callu",
                                       "ifu",   "ifc",  "loop", "emit", "setemit", "jmpc", "jmpu"};
  for (std::size_t i = 0; i < std::size(flow); ++i) t[0x20 + i] = {flow[i], O, 0};
  t[0x2E] = t[0x2F] = {"cmp", A, two};
  for (std::size_t i = 0x30; i < 0x38; ++i) t[i] = {"madi", OpType::MultiplyAdd, 0};
  for (std::size_t i = 0x38; i < 0x40; ++i) t[i] = {"mad", OpType::MultiplyAdd, 0};
  return t;
}
}  // namespace detail

inline constexpr std::array<OpInfo, 64> kOpTable = detail::make_op_table();

constexpr std::uint32_t bits(std::uint32_t w, unsigned lo, unsigned n) { return (w >> lo) & ((1u << n) - 1); }
constexpr std::uint32_t opcode_of(std::uint32_t word) { return word >> 26; }
constexpr const OpInfo& op_info(std::uint32_t word) { return kOpTable[opcode_of(word)]; }

// Register numbers of sources: inputs 0x00-0x0F, temporaries 0x10-0x1F,
// float uniforms from 0x20; destinations: outputs 0x00-0x0F, temporaries 0x10-0x1F.
constexpr bool is_temporary(std::uint32_t reg) { return reg >= 16 && reg < 32; }

// Operand fields of one arithmetic or multiply-add word, decoded per layout.
struct Operands {
  std::uint32_t desc_index;
  std::uint32_t src[3];       // first, second, third source register
  unsigned sources;           // how many sources the instruction has
  std::uint32_t address_index;
  unsigned address_operand;   // 1-3: which source the address register applies to
  std::uint32_t dest;
};

constexpr Operands decode_operands(std::uint32_t word) {
  const OpInfo& info = op_info(word);
  Operands o{};
  if (info.type == OpType::MultiplyAdd) {
    const bool madi = opcode_of(word) < op::kMad;
    o.desc_index = bits(word, 0, 5);
    o.src[2] = madi ? bits(word, 5, 7) : bits(word, 5, 5);
    o.src[1] = madi ? bits(word, 12, 5) : bits(word, 10, 7);
    o.src[0] = bits(word, 17, 5);
    o.sources = 3;
    o.address_index = bits(word, 22, 2);
    o.address_operand = madi ? 3 : 2;
    o.dest = bits(word, 24, 5);
    return o;
  }
  const bool inverted = info.flags & kOpInvertedLayout;
  o.desc_index = bits(word, 0, 7);
  o.src[1] = inverted ? bits(word, 7, 7) : bits(word, 7, 5);
  o.src[0] = inverted ? bits(word, 14, 5) : bits(word, 12, 7);
  o.sources = info.flags & kOpSecondSource ? 2 : 1;
  o.address_index = bits(word, 19, 2);
  o.address_operand = inverted ? 2 : 1;
  o.dest = bits(word, 21, 5);
  return o;
}

// Operand descriptor: destination mask in bits 0-3 (x is bit 3), then per
// source k (1-3) a negate bit and four 2-bit selectors, w lowest.
constexpr unsigned selector_base(unsigned k) { return 5 + 9 * (k - 1); }
constexpr bool source_negated(std::uint32_t desc, unsigned k) { return (desc >> (selector_base(k) - 1)) & 1; }
// Selector of component c (0 x .. 3 w) of source k.
constexpr unsigned selector(std::uint32_t desc, unsigned k, unsigned c) {
  return bits(desc, selector_base(k) + 2 * (3 - c), 2);
}
constexpr bool dest_enabled(std::uint32_t desc, unsigned c) { return (desc >> (3 - c)) & 1; }

// Flow-control word fields.
constexpr std::uint32_t flow_count(std::uint32_t w) { return bits(w, 0, 8); }
constexpr std::uint32_t flow_target(std::uint32_t w) { return bits(w, 10, 12); }

inline constexpr std::uint32_t kProgramWords = 4096;

}  // namespace pica_glsl
