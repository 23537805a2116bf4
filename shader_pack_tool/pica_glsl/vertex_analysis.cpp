// Matchers over decoded PICA instructions and the four transform analyses.
// Every scan is bounded by the program's word count, and runs are matched
// from each start once per run kind, so the work stays a small multiple of
// the program length.
#include "shader_pack_tool/pica_glsl/vertex_analysis.hpp"

#include <set>
#include <vector>

#include "shader_pack_tool/pica_glsl/pica_opcodes.hpp"

namespace Ko2vrNativeGame {

using namespace pica_glsl;

namespace {

// Recognises certain vertex shader code shapes in a PICA program and records which uniforms,
// inputs and boolean ids they use. One decoder turns a word into an arithmetic instruction or a
// not-found value, small matchers test one instruction or a fixed run, and the analyses chain
// them, starting from the output registers. The position analysis has to run first, because its
// record tells the normal analysis which uniforms and inputs to look for. In the main searches,
// two matches that disagree end the analysis without a result. In the byte records 255 marks a
// value that was not found.
constexpr std::uint8_t kNone = 255;
// The swizzle xyzw is 0x1B, two bits per component with x on top. Source 1 holds it from bit 5 and
// source 2 from bit 14: 0x1B << 5 is 0x360 and 0x1B << 14 is 0x6C000, together 0x6C360.
constexpr std::uint32_t kIdentityBoth = 0x6C360;   // both sources unnegated, swizzle xyzw
// Bit 4 negates source 1, so this is 0x6C360 + 0x10.
constexpr std::uint32_t kNegatedFirst = 0x6C370;   // the same with the first source negated
// Covers bits 4 to 21. The write mask in bits 0 to 3 stays out, so that matchers can test it
// separately.
constexpr std::uint32_t kSourceFields = 0x3FFFF0;  // negate and swizzle bits of sources 1 and 2

// Source registers share one numbering: 0 to 15 are inputs, 16 to 31 temporaries, 32 and up
// uniforms. As a destination a number below 16 is an output, so this test suits sources only.
bool is_input(std::uint32_t reg) { return reg < 16; }
bool is_uniform(std::uint32_t reg) { return reg >= 32; }
// The register file is lost here: input 3, temporary 19 and uniform 35 all become 3. The position
// of a byte in a record tells which file it means.
std::uint8_t byte_index(std::uint32_t reg) { return static_cast<std::uint8_t>(reg < 16 ? reg : reg < 32 ? reg - 16 : reg - 32); }

// Component x is bit 0 of the result, so row i of a matrix compares with 1 << i, and 0b0011 tests
// for a write to x or y.
unsigned written_components(std::uint32_t desc) {
  unsigned bits_set = 0;
  for (unsigned c = 0; c < 4; ++c) bits_set |= unsigned(dest_enabled(desc, c)) << c;
  return bits_set;  // bit c: component c written
}

// The one component a source selects for every written component, if any.
std::optional<std::uint8_t> single_selected(std::uint32_t desc, unsigned k) {
  // Stays empty when nothing is written, so the caller gets nullopt just as for mixed selectors.
  // With x and y written, a source swizzled zz gives 2 and one swizzled zw gives nullopt.
  std::optional<std::uint8_t> sel;
  for (unsigned c = 0; c < 4; ++c) {
    if (!dest_enabled(desc, c)) continue;
    const auto s = static_cast<std::uint8_t>(selector(desc, k, c));
    if (sel && *sel != s) return std::nullopt;
    sel = s;
  }
  return sel;
}

// Checks four selectors whatever the write mask says, so a different selector on an unwritten
// component fails too.
bool identity_swizzle(std::uint32_t desc, unsigned k) {
  for (unsigned c = 0; c < 4; ++c)
    if (selector(desc, k, c) != c) return false;
  return true;
}

// Whether the address register reads source k of the instruction.
bool relative(const DecodedPicaInstruction& d, unsigned k) {
  // The address register applies to the operand with the wide register field. That is source 1 in
  // the normal layout and source 2 in the inverted one.
  const bool inverted = op_info(d.word).flags & kOpInvertedLayout;
  return d.address_index != 0 && (inverted ? k == 2 : k == 1);
}

// k must be 1 or 2; callers pass 3 - k to reach the other operand.
std::uint32_t source(const DecodedPicaInstruction& d, unsigned k) { return k == 1 ? d.src1 : d.src2; }

struct UniformComponent {
  std::uint8_t uniform = kNone, component = kNone;
  bool found = false;
};

// The if part is [then_begin, else_begin) and the else part [else_begin, else_end). The else part
// is empty when the instruction's count is 0.
struct IfuBlock {
  std::uint32_t index, then_begin, else_begin, else_end;
  std::uint8_t boolean_id;
  bool found = false;
};

}  // namespace

// Bad indexes, other instruction types and descriptor numbers past the table give found = false.
// Matchers rely on this to probe words such as index + 1 without a bounds check of their own.
DecodedPicaInstruction DecodePicaArithmeticInstruction(const PicaProgramView& p, std::uint32_t index) {
  DecodedPicaInstruction d;
  if (index >= p.count || index >= kProgramWords) return d;
  const std::uint32_t word = p.code[index];
  const OpInfo& info = op_info(word);
  if (info.type != OpType::Arithmetic) return d;
  const Operands ops = decode_operands(word);
  if (ops.desc_index >= p.descriptor_count) return d;
  const std::uint32_t opcode = opcode_of(word);
  // CMP occupies opcodes 0x2E and 0x2F because its lowest opcode bit is also the top bit of a
  // comparison field. Both become class 46 (0x2E), and matchers that care about the comparison
  // read it from the word.
  d.opcode_class = opcode >= 0x30 ? opcode & 0x38 : (opcode == 0x2E || opcode == 0x2F) ? 46 : opcode;
  d.word = word;
  d.descriptor = p.descriptors[ops.desc_index];
  d.dest = ops.dest;
  d.src1 = ops.src[0];
  d.src2 = ops.src[1];
  d.has_src2 = ops.sources == 2;
  d.address_index = ops.address_index;
  d.found = true;
  return d;
}

// Matches consecutive dot products that multiply one vector by a matrix held in consecutive
// uniforms. Row i writes only component i and reads uniform base + i. For example, three rows
// writing x, y and z of one register from uniforms 4, 5 and 6 give a run with uniform 4. Running
// past the program's end is a failed match.
PicaMatrixRun MatchPicaMatrixRun(const PicaProgramView& p, std::uint32_t start, std::uint32_t opcode_class,
                                 std::uint32_t rows) {
  PicaMatrixRun run;
  for (std::uint32_t i = 0; i < rows; ++i) {
    const DecodedPicaInstruction d = DecodePicaArithmeticInstruction(p, start + i);
    if (!d.found || d.opcode_class != opcode_class || (d.descriptor & kSourceFields) != kIdentityBoth) return {};
    if (written_components(d.descriptor) != 1u << i) return {};
    // Exactly one operand must be a uniform. Either order is accepted, since a dot product is
    // symmetric.
    if (is_uniform(d.src1) == is_uniform(d.src2)) return {};
    const std::uint32_t uniform = is_uniform(d.src1) ? d.src1 - 32 : d.src2 - 32;
    const std::uint32_t vector = is_uniform(d.src1) ? d.src2 : d.src1;
    // The first row sets the reference that the later rows are compared with.
    if (i == 0) {
      run = {start, uniform, d.address_index, d.dest, vector, true};
    } else if (uniform != run.uniform + i || d.address_index != run.address_index || d.dest != run.dest ||
               vector != run.vector) {
      return {};
    }
  }
  return run;
}

namespace {

// Every run of one kind in the program that passes `keep`, all of which must
// agree on `same`; nullopt when none exists or two disagree.
template <typename Keep, typename Same>
std::optional<PicaMatrixRun> agreeing_run(const PicaProgramView& p, std::uint32_t opcode_class, std::uint32_t rows,
                                          Keep keep, Same same) {
  std::optional<PicaMatrixRun> found;
  // A program shorter than the run gives no iterations. A four-row run also matches here as a
  // three-row one, so callers must filter on registers to tell the two apart.
  for (std::uint32_t s = 0; s + rows <= p.count; ++s) {
    const PicaMatrixRun run = MatchPicaMatrixRun(p, s, opcode_class, rows);
    if (!run.found || !keep(run)) continue;
    if (found && !same(*found, run)) return std::nullopt;
    // The first match is kept, so start in the result is the earliest one. Later code uses that
    // position.
    if (!found) found = run;
  }
  return found;
}

bool same_dest_and_vector(const PicaMatrixRun& a, const PicaMatrixRun& b) {
  return a.dest == b.dest && a.vector == b.vector;
}

IfuBlock DecodePicaIfuBlock(const PicaProgramView& p, std::uint32_t index) {
  if (index >= p.count) return {};
  const std::uint32_t word = p.code[index];
  if (opcode_of(word) != op::kIfu) return {};
  const std::uint32_t target = flow_target(word), count = flow_count(word);
  // The target must lie ahead of the IFU and the else part must end inside the program, so users
  // of the block can scan both parts without further checks.
  if (target <= index || target + count > p.count) return {};
  return {index, index + 1, target, target + count, static_cast<std::uint8_t>(bits(word, 22, 4)), true};
}

// The last IFU in [range_start, index) whose if part reaches past index.
std::optional<std::uint8_t> EnclosingIfuBoolean(const PicaProgramView& p, std::uint32_t range_start,
                                                std::uint32_t index) {
  std::optional<std::uint8_t> id;
  // A later IFU overrides an earlier one, which picks the innermost of properly nested blocks. An
  // IFU at 4 with target 12 covers words 5 to 11; word 12 starts its else part and does not count.
  for (std::uint32_t j = range_start; j < index && j < p.count; ++j)
    if (opcode_of(p.code[j]) == op::kIfu && flow_target(p.code[j]) > index)
      id = static_cast<std::uint8_t>(bits(p.code[j], 22, 4));
  return id;
}

// Source k as one component of a non-relative, unnegated uniform.
UniformComponent UniformSourceOf(const DecodedPicaInstruction& d, unsigned k) {
  const std::uint32_t reg = source(d, k);
  if (!is_uniform(reg) || relative(d, k) || source_negated(d.descriptor, k)) return {};
  // The selector must be the same for each written component: a MOV to x and y from uniform 7
  // swizzled ww gives uniform 7, component 3.
  const auto sel = single_selected(d.descriptor, k);
  if (!sel) return {};
  return {byte_index(reg), *sel, true};
}

// A MUL of reg (one unnegated source) by one component of a uniform.
UniformComponent UniformScaleOf(const DecodedPicaInstruction& d, std::uint32_t reg) {
  if (!d.found || d.opcode_class != op::kMul) return {};
  // The register may be either operand, so both places are tried and the other operand has to be
  // the uniform.
  for (unsigned k = 1; k <= 2; ++k) {
    if (source(d, k) != reg || source_negated(d.descriptor, k)) continue;
    const UniformComponent u = UniformSourceOf(d, 3 - k);
    if (u.found) return u;
  }
  return {};
}

bool is_op(const DecodedPicaInstruction& d, std::uint32_t opcode_class) { return d.found && d.opcode_class == opcode_class; }

// A non-relative MOV into a temporary, writing at least the two components,
// from one component of a uniform.
struct ComponentMove {
  // A full register number, unlike the uniform in value, so it can be compared directly with the
  // sources of later instructions.
  std::uint32_t temp;
  UniformComponent value;
};
std::optional<ComponentMove> MatchUniformComponentMove(const PicaProgramView& p, std::uint32_t index, unsigned c0,
                                                       unsigned c1) {
  const DecodedPicaInstruction d = DecodePicaArithmeticInstruction(p, index);
  if (!is_op(d, op::kMov) || d.address_index != 0 || !is_temporary(d.dest)) return std::nullopt;
  // Further components may be written too, but UniformSourceOf then requires them to take the same
  // uniform component.
  if (!dest_enabled(d.descriptor, c0) || !dest_enabled(d.descriptor, c1)) return std::nullopt;
  const UniformComponent u = UniformSourceOf(d, 1);
  if (!u.found) return std::nullopt;
  return ComponentMove{d.dest, u};
}

// A non-relative, unnegated CMP of a uniform (first source) with temp, both
// comparisons "==": the uniform and its x and y selectors.
std::optional<std::array<std::uint8_t, 3>> MatchUniformCompare(const PicaProgramView& p, std::uint32_t index,
                                                               std::uint32_t temp) {
  const DecodedPicaInstruction d = DecodePicaArithmeticInstruction(p, index);
  // Bits 21 to 26 hold the two 3-bit comparison fields. Zero in both means "==" for x and y, and
  // it also excludes opcode 0x2F, whose low bit is bit 26.
  if (!is_op(d, 46) || d.address_index != 0 || bits(d.word, 21, 6) != 0) return std::nullopt;
  if (source_negated(d.descriptor, 1) || source_negated(d.descriptor, 2)) return std::nullopt;
  if (!is_uniform(d.src1) || d.src2 != temp) return std::nullopt;
  return std::array<std::uint8_t, 3>{byte_index(d.src1), static_cast<std::uint8_t>(selector(d.descriptor, 1, 0)),
                                     static_cast<std::uint8_t>(selector(d.descriptor, 1, 1))};
}

// Bits 22 and 23 hold the way the two flags are combined, where 1 is AND. Bit 25 is the value
// expected of the x flag and bit 24 that of the y flag, so the arguments choose one of four
// branches.
bool MatchAndIfc(const PicaProgramView& p, std::uint32_t index, bool ref_x, bool ref_y) {
  if (index >= p.count) return false;
  const std::uint32_t w = p.code[index];
  return opcode_of(w) == op::kIfc && bits(w, 22, 2) == 1 && bits(w, 25, 1) == ref_x && bits(w, 24, 1) == ref_y;
}

struct TexcoordRow {
  std::uint8_t uniform;
  // Kept as a full register number, because the texture coordinate analysis goes on to look for
  // instructions that write this register.
  std::uint32_t source;
};
// A DP4 writing only component c of temp, identity swizzles, first source
// unnegated, non-relative, from one temporary and one uniform.
std::optional<TexcoordRow> MatchTexcoordRow(const PicaProgramView& p, std::uint32_t index, std::uint32_t temp,
                                            unsigned c) {
  const DecodedPicaInstruction d = DecodePicaArithmeticInstruction(p, index);
  if (!is_op(d, op::kDp4) || d.address_index != 0 || d.dest != temp) return std::nullopt;
  if (written_components(d.descriptor) != 1u << c || source_negated(d.descriptor, 1)) return std::nullopt;
  if (!identity_swizzle(d.descriptor, 1) || !identity_swizzle(d.descriptor, 2)) return std::nullopt;
  if (is_uniform(d.src1) && is_temporary(d.src2)) return TexcoordRow{byte_index(d.src1), d.src2};
  if (is_uniform(d.src2) && is_temporary(d.src1)) return TexcoordRow{byte_index(d.src2), d.src1};
  return std::nullopt;
}

struct ModeMultiply {
  std::array<std::uint8_t, 4> sub;  // input register, uniform, component, boolean id
  UniformComponent move;            // the z/w MOV that follows
};
// The first MUL in [begin, end) writing x and y of temp from an input's x
// and y and a uniform component, inside an IFU of the same range, followed
// by a MOV of one uniform component into z and w of temp.
std::optional<ModeMultiply> FindTexcoordModeMultiply(const PicaProgramView& p, std::uint32_t begin,
                                                     std::uint32_t end, std::uint32_t temp) {
  // A candidate that fails one test is skipped and the scan goes on, so an unrelated multiply
  // earlier in the range does no harm.
  for (std::uint32_t i = begin; i < end && i < p.count; ++i) {
    const DecodedPicaInstruction d = DecodePicaArithmeticInstruction(p, i);
    if (!is_op(d, op::kMul) || d.address_index != 0 || d.dest != temp) continue;
    if (!dest_enabled(d.descriptor, 0) || !dest_enabled(d.descriptor, 1)) continue;
    if (source_negated(d.descriptor, 1) || source_negated(d.descriptor, 2)) continue;
    // Source 1 wins if both operands are inputs, and the uniform test on the other operand then
    // rejects the instruction.
    const unsigned in = is_input(d.src1) ? 1 : is_input(d.src2) ? 2 : 0;
    if (in == 0 || selector(d.descriptor, in, 0) != 0 || selector(d.descriptor, in, 1) != 1) continue;
    const UniformComponent u = UniformSourceOf(d, 3 - in);
    if (!u.found) continue;
    // The search starts at begin, so an IFU that encloses the whole range from outside is not
    // taken for the one guarding this multiply.
    const auto ifu = EnclosingIfuBoolean(p, begin, i);
    if (!ifu) continue;
    const auto mov = MatchUniformComponentMove(p, i + 1, 2, 3);
    if (!mov || mov->temp != temp) continue;
    return ModeMultiply{{byte_index(source(d, in)), u.uniform, u.component, *ifu}, mov->value};
  }
  return std::nullopt;
}

// One (temporary, component) feeding output component c of register reg.
std::optional<std::pair<std::uint32_t, std::uint8_t>> single_feed(const PicaProgramView& p, std::uint32_t reg,
                                                                  unsigned c) {
  // The set folds repeats, so the same MOV in several branches counts once. Two different feeds,
  // or none, give nullopt.
  std::set<std::pair<std::uint32_t, std::uint8_t>> feeds;
  for (std::uint32_t i = 0; i < p.count; ++i) {
    const DecodedPicaInstruction d = DecodePicaArithmeticInstruction(p, i);
    if (!is_op(d, op::kMov) || d.address_index != 0 || d.dest != reg || !dest_enabled(d.descriptor, c)) continue;
    if (!is_temporary(d.src1) || source_negated(d.descriptor, 1)) continue;
    feeds.insert({d.src1, static_cast<std::uint8_t>(selector(d.descriptor, 1, c))});
  }
  if (feeds.size() != 1) return std::nullopt;
  return *feeds.begin();
}

// All rows of one texture coordinate must name one uniform and one source.
std::optional<TexcoordRow> agreeing_rows(const PicaProgramView& p, std::uint32_t temp, unsigned c) {
  std::optional<TexcoordRow> found;
  for (std::uint32_t i = 0; i < p.count; ++i) {
    const auto row = MatchTexcoordRow(p, i, temp, c);
    if (!row) continue;
    // Copies of a row in different branches are fine as long as both the uniform and the source
    // agree.
    if (found && (found->uniform != row->uniform || found->source != row->source)) return std::nullopt;
    found = row;
  }
  return found;
}

}  // namespace

// Starts from the two mapped outputs, finds the temporary t that feeds them and the DP4 rows that
// fill t, and takes the register x those rows read. It then slides k over the program, looking for
// a MOV, CMP and IFC at k to k + 2, a second MOV at k + 3, the rows at k + 5 and k + 6 and a CALL
// at k + 8. The called routine must choose between three ways of writing x.
std::optional<Ko2vrPicaTexcoordRecord> AnalyzeKo2vrPicaTexcoordTransform(const PicaProgramView& p,
                                                                         const PicaSemanticMap& semantics) {
  const PicaSemanticEntry u = semantics[12], v = semantics[13];
  if (!u.mapped || !v.mapped || p.count == 0) return std::nullopt;
  const auto feed_u = single_feed(p, u.reg, u.component), feed_v = single_feed(p, v.reg, v.component);
  // Both outputs must come from one temporary but from different components, since each DP4 row
  // fills one component.
  if (!feed_u || !feed_v || feed_u->first != feed_v->first || feed_u->second == feed_v->second) return std::nullopt;
  const std::uint32_t t = feed_u->first;
  const auto row_u = agreeing_rows(p, t, feed_u->second), row_v = agreeing_rows(p, t, feed_v->second);
  if (!row_u || !row_v || row_u->source != row_v->source) return std::nullopt;
  const std::uint32_t x = row_u->source;

  for (std::uint32_t k = 0; k + 6 < p.count; ++k) {
    // The rows are tested first; they tie k to the registers and uniforms already agreed on for
    // the whole program.
    const auto ru = MatchTexcoordRow(p, k + 5, t, feed_u->second), rv = MatchTexcoordRow(p, k + 6, t, feed_v->second);
    if (!ru || !rv || ru->uniform != row_u->uniform || rv->uniform != row_v->uniform || ru->source != x ||
        rv->source != x)
      continue;
    Ko2vrPicaTexcoordRecord rec;
    rec.fill(kNone);
    const auto mov0 = MatchUniformComponentMove(p, k, 0, 1);
    if (!mov0) continue;
    const auto cmp0 = MatchUniformCompare(p, k + 1, mov0->temp);
    if (!cmp0 || !MatchAndIfc(p, k + 2, false, false)) continue;
    const auto mov3 = MatchUniformComponentMove(p, k + 3, 0, 1);
    if (!mov3) continue;
    // The loop bound covers k + 6 only, so k + 8 needs its own check.
    if (k + 8 >= p.count || opcode_of(p.code[k + 8]) != op::kCall) continue;
    const std::uint32_t s = flow_target(p.code[k + 8]), s_end = s + flow_count(p.code[k + 8]);
    // The routine needs more than three words: its CMP is at s, its IFC at s + 2, and the first
    // multiply is searched for from s + 3.
    if (flow_count(p.code[k + 8]) <= 3 || s_end > p.count) continue;
    const auto outer = EnclosingIfuBoolean(p, 0, k);
    if (!outer) continue;
    // The CMP in the routine uses the temporary loaded at k + 3, before the call, which ties the
    // routine to this call site.
    const auto cmp_s = MatchUniformCompare(p, s, mov3->temp);
    if (!cmp_s || !MatchAndIfc(p, s + 2, true, false)) continue;
    const std::uint32_t n = flow_target(p.code[s + 2]);
    // The else part of the first IFC must itself begin with an IFC at n. That turns two tests into
    // a choice of three.
    if (n <= s + 2 || n >= s_end || !MatchAndIfc(p, n, false, true)) continue;
    const std::uint32_t r = flow_target(p.code[n]), r_end = r + flow_count(p.code[n]);
    if (r <= n || r_end > s_end) continue;
    // The three cases are [s + 3, n), [n + 1, r) and [r, r_end). With s = 100, n = 106, r = 110
    // and a count of 3, these are words 103 to 105, 107 to 109 and 110 to 112.
    const auto m1 = FindTexcoordModeMultiply(p, s + 3, n, x);
    const auto m2 = FindTexcoordModeMultiply(p, n + 1, r, x);
    const auto m3 = FindTexcoordModeMultiply(p, r, r_end, x);
    if (!m1 || !m2 || !m3) continue;
    auto same_move = [](const ModeMultiply& a, const ModeMultiply& b) {
      return a.move.uniform == b.move.uniform && a.move.component == b.move.component;
    };
    // The record has one slot pair, bytes 14 and 15, for the z and w value, so the three cases
    // must load the same one.
    if (!same_move(*m1, *m2) || !same_move(*m1, *m3)) continue;
    rec[0] = 1;
    rec[1] = *outer;
    rec[2] = mov3->value.uniform;
    rec[3] = mov3->value.component;
    rec[4] = (*cmp_s)[0];
    rec[5] = (*cmp_s)[1];
    rec[6] = (*cmp_s)[2];
    rec[7] = mov0->value.uniform;
    rec[8] = mov0->value.component;
    rec[9] = (*cmp0)[0];
    rec[10] = (*cmp0)[1];
    rec[11] = (*cmp0)[2];
    rec[12] = row_u->uniform;
    rec[13] = row_v->uniform;
    rec[14] = m1->move.uniform;
    rec[15] = m1->move.component;
    const ModeMultiply* modes[] = {&*m1, &*m2, &*m3};
    // Four bytes for each case fill bytes 16 to 27; the last is 16 + 4 * 2 + 3 = 27. Byte 28 is
    // the number of cases.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) rec[16 + 4 * i + j] = modes[i]->sub[j];
    rec[28] = 3;
    // A record out of range does not end the search; the next k is tried.
    if (TexcoordRecordValid(rec)) return rec;
  }
  return std::nullopt;
}

// Follows the matrix chain backwards from the output: a four-row run writes it, a three-row run
// writes that run's source, and another three-row run writes the next source from an input. A
// break in the chain returns an empty result. Skinning is added only once the chain is complete.
Ko2vrPicaPositionTransform AnalyzeKo2vrPicaPositionTransform(const PicaProgramView& p,
                                                             const PicaSemanticMap& semantics) {
  Ko2vrPicaPositionTransform result;
  // The four position components must be x, y, z and w of one register in that order, since a
  // matrix run writes its rows in that order.
  for (unsigned s = 0; s < 4; ++s)
    if (!semantics[s].mapped || semantics[s].reg != semantics[0].reg || semantics[s].component != s) return result;
  if (p.count <= 3) return result;
  const std::uint32_t out = semantics[0].reg;

  const auto projection = agreeing_run(
      p, kPicaClassDp4, 4, [&](const PicaMatrixRun& r) { return r.address_index == 0 && r.dest == out; },
      [](const PicaMatrixRun& a, const PicaMatrixRun& b) { return a.uniform == b.uniform && a.vector == b.vector; });
  if (!projection || !is_temporary(projection->vector)) return result;
  // The first three rows of the projection also match as a three-row run. The filter on the
  // destination keeps them out.
  const auto view = agreeing_run(
      p, kPicaClassDp4, 3,
      [&](const PicaMatrixRun& r) { return r.address_index == 0 && r.dest == projection->vector && is_temporary(r.vector); },
      [](const PicaMatrixRun& a, const PicaMatrixRun& b) { return a.uniform == b.uniform && same_dest_and_vector(a, b); });
  if (!view) return result;
  const auto model = agreeing_run(
      p, kPicaClassDp4, 3,
      [&](const PicaMatrixRun& r) { return r.address_index == 0 && r.dest == view->vector && is_input(r.vector); },
      [](const PicaMatrixRun& a, const PicaMatrixRun& b) { return a.uniform == b.uniform && same_dest_and_vector(a, b); });
  if (!model) return result;
  // The normal is identified by using the same uniforms as the model matrix, with DP3 instead of
  // DP4 and an input as its vector.
  const auto normal = agreeing_run(
      p, kPicaClassDp3, 3,
      [&](const PicaMatrixRun& r) { return r.uniform == model->uniform && r.address_index == 0 && is_input(r.vector); },
      same_dest_and_vector);
  if (!normal) return result;
  const Ko2vrPicaPositionRecord rec{1,
                                    static_cast<std::uint8_t>(projection->uniform),
                                    4,
                                    static_cast<std::uint8_t>(view->uniform),
                                    3,
                                    static_cast<std::uint8_t>(model->uniform),
                                    3,
                                    byte_index(model->vector),
                                    byte_index(normal->vector)};
  if (!PositionTransformRecordValid(rec)) return result;
  // Stored before the skinning checks, so each return below still delivers the position transform
  // and merely leaves skinning empty.
  result.position = rec;

  // Skinning: the model matrix read relative to a bone index that a MOVA
  // loads from a temporary, in a routine called once per bone.
  const std::uint32_t m = model->uniform;
  const auto skin = agreeing_run(
      p, kPicaClassDp4, 3,
      [&](const PicaMatrixRun& r) { return r.address_index != 0 && r.uniform == m && is_temporary(r.vector); },
      [](const PicaMatrixRun& a, const PicaMatrixRun& b) {
        return a.address_index == b.address_index && same_dest_and_vector(a, b);
      });
  // The MOVA is expected in the word before the run, so a run at word 0 has no place for one, and
  // k - 1 would wrap around.
  if (!skin || skin->start == 0) return result;
  bool skin_normal = false;
  // One relative DP3 run over the same matrix is enough; its registers are not compared with those
  // of the position run.
  for (std::uint32_t s = 0; s + 3 <= p.count && !skin_normal; ++s) {
    const PicaMatrixRun r = MatchPicaMatrixRun(p, s, kPicaClassDp3, 3);
    skin_normal = r.found && r.uniform == m && r.address_index != 0;
  }
  if (!skin_normal) return result;
  const std::uint32_t k = skin->start;
  const DecodedPicaInstruction mova = DecodePicaArithmeticInstruction(p, k - 1);
  if (!is_op(mova, op::kMova) || !is_temporary(mova.src1) || source_negated(mova.descriptor, 1)) return result;
  // The register that carries the bone index into the routine. The callers' multiplies are
  // recognised by writing it.
  const std::uint32_t x = mova.src1;

  std::optional<std::uint32_t> bone_in, weight_in;
  unsigned bone_components = 0;
  std::vector<std::uint32_t> calls;
  bool consistent = true;
  for (std::uint32_t i = 0; i < p.count; ++i) {
    // A call counts only if it enters exactly at the MOVA, one word before the matrix run.
    if (opcode_of(p.code[i]) != op::kCall || flow_target(p.code[i]) != k - 1) continue;
    calls.push_back(i);
    // Looks at the three words before the call, or fewer near the program's start: a call at 40
    // checks 37 to 39, a call at 2 checks 0 and 1.
    for (std::uint32_t j = i >= 3 ? i - 3 : 0; j < i; ++j) {
      const DecodedPicaInstruction d = DecodePicaArithmeticInstruction(p, j);
      if (!is_op(d, op::kMul) || d.dest != x || d.address_index != 0) continue;
      if (source_negated(d.descriptor, 1) || source_negated(d.descriptor, 2)) continue;
      unsigned in;
      // An input in source 1 is accepted only with register 0x1F, the last temporary, as its
      // factor. An input in source 2 needs a uniform in source 1.
      if (is_input(d.src1) && d.src2 == 0x1F)
        in = 1;
      else if (is_input(d.src2) && is_uniform(d.src1))
        in = 2;
      else
        continue;
      const auto comp = single_selected(d.descriptor, in);
      if (!comp) continue;
      const std::uint32_t reg = source(d, in);
      const unsigned written = written_components(d.descriptor);
      // A write to x or y marks the bone index and a write to w the weight. One multiply that
      // writes all of them sets both.
      if (written & 0b0011) {
        if (bone_in && *bone_in != reg) consistent = false;
        bone_in = reg;
        // Collects which components of the bone input the calls use. Calls reading x, y and z
        // leave 0b0111, which counts as three bones below.
        bone_components |= 1u << *comp;
      }
      if (written & 0b1000) {
        if (weight_in && *weight_in != reg) consistent = false;
        weight_in = reg;
      }
    }
  }
  // All bone multiplies must share one input register, and so must the weight multiplies; the
  // record has one byte for each.
  if (!consistent || !bone_in || !weight_in || calls.empty()) return result;
  unsigned weights = static_cast<unsigned>(__builtin_popcount(bone_components));
  std::optional<std::uint8_t> selector_id;
  std::uint8_t one_and_several = kNone;
  for (std::uint32_t i = 0; i < p.count; ++i) {
    const IfuBlock b = DecodePicaIfuBlock(p, i);
    if (!b.found) continue;
    auto calls_in = [&](std::uint32_t lo, std::uint32_t hi) {
      unsigned n = 0;
      for (std::uint32_t c : calls) n += c >= lo && c < hi;
      return n;
    };
    const unsigned then_calls = calls_in(b.then_begin, b.else_begin), else_calls = calls_in(b.else_begin, b.else_end);
    // One call on one side and several on the other marks the boolean that chooses between a
    // single bone and several. The larger number of calls may raise the weight count, for instance
    // when the calls repeat a component.
    if ((then_calls == 1 && else_calls > 1) || (else_calls == 1 && then_calls > 1)) {
      weights = std::max(weights, std::max(then_calls, else_calls));
      one_and_several = b.boolean_id;
    }
    const bool model_in_then = model->start >= b.then_begin && model->start < b.else_begin;
    const bool model_in_else = model->start >= b.else_begin && model->start < b.else_end;
    // The unskinned model matrix in one part and bone calls in the other mark the boolean that
    // turns skinning on. If several blocks qualify, the last one is kept.
    if ((model_in_else && then_calls > 0) || (model_in_then && else_calls > 0)) selector_id = b.boolean_id;
  }
  const Ko2vrPicaSkinningRecord skinning{1,
                                         selector_id.value_or(kNone),
                                         one_and_several,
                                         static_cast<std::uint8_t>(m),
                                         3,
                                         byte_index(*bone_in),
                                         byte_index(*weight_in),
                                         static_cast<std::uint8_t>(weights)};
  // The count is tested before use because the record holds it narrowed to a byte, where 257 would
  // read as 1. The selector is required, whereas the one-or-several boolean may stay 255.
  if (weights >= 1 && weights <= 4 && selector_id && SkinningRecordValid(skinning)) result.skinning = skinning;
  return result;
}

// Follows the normal input through the model and view matrices to a temporary f, then looks for
// the one IFU block that uses f. Without skinning the record ends there, and its bytes from 13 on
// stay 255.
std::optional<Ko2vrPicaNormalRecord> AnalyzeKo2vrPicaNormalTransform(const PicaProgramView& p,
                                                                     const Ko2vrPicaPositionTransform& position) {
  if (!position.position || p.count < 3) return std::nullopt;
  const Ko2vrPicaPositionRecord& pos = *position.position;
  // Inputs are registers 0 to 15, so the bytes from the position record can be compared with
  // register numbers directly.
  const std::uint32_t w = pos[3], m = pos[5], n_in = pos[8], i_in = pos[7];
  const auto model_normal = agreeing_run(
      p, kPicaClassDp3, 3,
      [&](const PicaMatrixRun& r) { return r.address_index == 0 && r.uniform == m && r.vector == n_in; },
      [](const PicaMatrixRun& a, const PicaMatrixRun& b) { return a.dest == b.dest; });
  if (!model_normal || !is_temporary(model_normal->dest)) return std::nullopt;
  const std::uint32_t l = model_normal->dest;
  std::optional<PicaMatrixRun> view_normal;
  for (std::uint32_t s = 0; s + 3 <= p.count; ++s) {
    const PicaMatrixRun r = MatchPicaMatrixRun(p, s, kPicaClassDp3, 3);
    if (!r.found || r.address_index != 0 || r.uniform != w || r.vector != l) continue;
    // A run that writes a non-temporary ends the analysis here, where a filter in agreeing_run
    // would merely skip it.
    if (!is_temporary(r.dest) || (view_normal && view_normal->dest != r.dest)) return std::nullopt;
    if (!view_normal) view_normal = r;
  }
  if (!view_normal) return std::nullopt;
  const std::uint32_t f = view_normal->dest;
  // No word after the run may write f, or the later block could read something other than this
  // normal. A second copy of the run counts as such a write.
  for (std::uint32_t i = view_normal->start + 3; i < p.count; ++i) {
    const std::uint32_t word = p.code[i];
    const OpInfo& info = op_info(word);
    const std::uint32_t opcode = opcode_of(word);
    // MOVA and CMP write the address register and the flags, so their bits 21 to 25 are not a
    // destination and must not be compared with f.
    if (info.type == OpType::Arithmetic && opcode != op::kMova && opcode != 0x2E && opcode != 0x2F &&
        bits(word, 21, 5) == f)
      return std::nullopt;
    if (info.type == OpType::MultiplyAdd && bits(word, 24, 5) == f) return std::nullopt;
  }

  Ko2vrPicaNormalRecord rec;
  rec.fill(kNone);
  rec[0] = byte_index(f);
  std::optional<IfuBlock> block;
  for (std::uint32_t mi = 0; mi < p.count; ++mi) {
    const IfuBlock b = DecodePicaIfuBlock(p, mi);
    // The block is matched at fixed offsets: two MOVs at mi + 1 and mi + 2, three DP3s from mi +
    // 3, three MOVs from mi + 8 and a CMP at mi + 11. The if part must reach past mi + 12.
    if (!b.found || mi + 12 >= b.else_begin) continue;
    auto plain_uniform_move = [&](std::uint32_t i) -> std::optional<std::uint8_t> {
      const DecodedPicaInstruction d = DecodePicaArithmeticInstruction(p, i);
      if (!is_op(d, op::kMov) || d.address_index != 0 || !is_uniform(d.src1)) return std::nullopt;
      if (source_negated(d.descriptor, 1) || !identity_swizzle(d.descriptor, 1)) return std::nullopt;
      return byte_index(d.src1);
    };
    const auto k1 = plain_uniform_move(mi + 1), k2 = plain_uniform_move(mi + 2);
    if (!k1 || !k2) continue;
    std::array<std::uint8_t, 3> rows{};
    bool ok = true;
    for (unsigned r = 0; r < 3 && ok; ++r) {
      const DecodedPicaInstruction dp = DecodePicaArithmeticInstruction(p, mi + 3 + r);
      const DecodedPicaInstruction mv = DecodePicaArithmeticInstruction(p, mi + 8 + r);
      // Row r is a DP3 of a negated uniform with f. The MOV five words later must take its
      // component r from w of the same uniform, which pairs the two as one matrix row.
      ok = is_op(dp, op::kDp3) && dp.address_index == 0 && is_uniform(dp.src1) && dp.src2 == f &&
           (dp.descriptor & kSourceFields) == kNegatedFirst && is_op(mv, op::kMov) && mv.address_index == 0 &&
           mv.src1 == dp.src1 && selector(mv.descriptor, 1, r) == 3;
      rows[r] = byte_index(dp.src1);
    }
    const DecodedPicaInstruction cmp = DecodePicaArithmeticInstruction(p, mi + 11);
    // Both halves of the CMP must read the same uniform component, since the record keeps one
    // selector for it.
    if (!ok || !is_op(cmp, 46) || !is_uniform(cmp.src1) ||
        selector(cmp.descriptor, 1, 0) != selector(cmp.descriptor, 1, 1) || bits(cmp.word, 21, 6) != 0)
      continue;
    // A second matching block makes the choice ambiguous, so the analysis gives up.
    if (block) return std::nullopt;
    block = b;
    rec[1] = b.boolean_id;
    rec[2] = *k1;
    rec[3] = *k2;
    rec[8] = byte_index(cmp.src1);
    rec[9] = static_cast<std::uint8_t>(selector(cmp.descriptor, 1, 0));
    rec[10] = rows[0];
    rec[11] = rows[1];
    rec[12] = rows[2];
  }
  if (!block) return std::nullopt;

  // The one scaled input inside the block's if part, under a nested IFU.
  bool scale_found = false;
  for (std::uint32_t j = block->then_begin; j < block->else_begin; ++j) {
    const IfuBlock nested = DecodePicaIfuBlock(p, j);
    // The multiply must lie inside the nested if part, so that part needs at least the word j + 1.
    if (!nested.found || nested.else_begin <= j + 1) continue;
    const DecodedPicaInstruction mul = DecodePicaArithmeticInstruction(p, j + 1);
    if (!is_op(mul, op::kMul)) continue;
    const unsigned in = is_input(mul.src1) ? 1 : is_input(mul.src2) ? 2 : 0;
    if (in == 0 || !identity_swizzle(mul.descriptor, in)) continue;
    const UniformComponent scale = UniformScaleOf(mul, source(mul, in));
    // Once an input is multiplied under a nested IFU, a factor that is not a uniform component, or
    // a second such multiply, ends the analysis.
    if (!scale.found || scale_found) return std::nullopt;
    scale_found = true;
    rec[4] = nested.boolean_id;
    rec[5] = byte_index(source(mul, in));
    rec[6] = scale.uniform;
    rec[7] = scale.component;
  }
  // A missing value is still 255, which is above the limits, so this also proves that the earlier
  // bytes were filled.
  if (!scale_found || !NormalRecordValid(rec, false)) return std::nullopt;
  if (!position.skinning) return rec;

  // Scales of the skinning inputs, the normal and the position, and the
  // compare against a moved uniform component; a conflicting later find ends
  // the scan.
  const Ko2vrPicaSkinningRecord& skin = *position.skinning;
  // The order fixes the slots: entry s uses bytes 13 + 2 * s and 14 + 2 * s, so the bone input
  // gets 13 and 14 and the position input 19 and 20.
  const std::uint32_t scaled[4] = {skin[5], skin[6], n_in, i_in};
  bool position_scale_conflict = false;
  for (std::uint32_t i = 0; i < p.count; ++i) {
    const DecodedPicaInstruction d = DecodePicaArithmeticInstruction(p, i);
    if (!d.found) continue;
    bool stop = false;
    for (unsigned s = 0; s < 4 && !stop; ++s) {
      const UniformComponent u = UniformScaleOf(d, scaled[s]);
      if (!u.found) continue;
      std::uint8_t* slot = &rec[13 + 2 * s];
      if (slot[0] == kNone) {
        slot[0] = u.uniform;
        slot[1] = u.component;
      } else if (slot[0] != u.uniform || slot[1] != u.component) {
        // A position conflict is only noted, and the scan goes on. A conflict in the other three
        // keeps the first value and stops the scan.
        if (s == 3)
          position_scale_conflict = true;
        else
          stop = true;
      }
    }
    // Looks for a uniform component moved to a temporary and compared with another uniform by the
    // very next word. 0x1B is 011 011, so both comparison fields must be 3.
    if (!stop && is_op(d, op::kMov) && is_temporary(d.dest)) {
      const UniformComponent moved = UniformSourceOf(d, 1);
      const DecodedPicaInstruction next = DecodePicaArithmeticInstruction(p, i + 1);
      if (moved.found && is_op(next, 46) && is_uniform(next.src1) && next.src2 == d.dest &&
          bits(next.word, 21, 6) == 0x1B) {
        // The compared uniform is stored twice, once with its x selector and once with its y
        // selector, to make three uniform and component pairs.
        const std::array<std::uint8_t, 6> cmp{moved.uniform,
                                              moved.component,
                                              byte_index(next.src1),
                                              static_cast<std::uint8_t>(selector(next.descriptor, 1, 0)),
                                              byte_index(next.src1),
                                              static_cast<std::uint8_t>(selector(next.descriptor, 1, 1))};
        if (rec[21] == kNone)
          std::copy(cmp.begin(), cmp.end(), rec.begin() + 21);
        else if (!std::equal(cmp.begin(), cmp.end(), rec.begin() + 21))
          stop = true;
      }
    }
    if (stop) break;
  }
  // Two different scales cannot share the slot, so it is emptied. The check below skips bytes 19
  // and 20, so the record can still pass.
  if (position_scale_conflict) rec[19] = rec[20] = kNone;
  if (!NormalRecordValid(rec, true)) return std::nullopt;
  return rec;
}

namespace {
// Each pair: byte index and its largest value (255 stands for "any").
bool within(const std::uint8_t* r, std::initializer_list<std::pair<int, int>> limits) {
  // A found value of 255 fails any smaller limit, so a missing byte makes the record invalid
  // unless its test allows for it.
  for (auto [i, max] : limits)
    if (r[i] > max) return false;
  return true;
}
}  // namespace

// The limits on the first uniform leave room for the rows: 92 + 3 and 93 + 2 both end at uniform
// 95.
bool PositionTransformRecordValid(const Ko2vrPicaPositionRecord& r) {
  return r[0] == 1 && r[2] == 4 && r[4] == 3 && r[6] == 3 &&
         within(r.data(), {{1, 92}, {3, 93}, {5, 93}, {7, 15}, {8, 15}});
}

// Byte 2 may be 255, for a shader without a choice between one bone and several. Byte 1 may not,
// so a selector is mandatory.
bool SkinningRecordValid(const Ko2vrPicaSkinningRecord& r) {
  return r[0] == 1 && (r[2] <= 15 || r[2] == kNone) && r[4] == 3 && r[7] >= 1 && r[7] <= 4 &&
         within(r.data(), {{1, 15}, {3, 93}, {5, 15}, {6, 15}});
}

bool TexcoordRecordValid(const Ko2vrPicaTexcoordRecord& r) {
  if (r[0] == 0 || r[28] < 1 || r[28] > 3) return false;
  if (!within(r.data(), {{1, 15}, {2, 95}, {3, 3}, {4, 95}, {5, 3}, {6, 3}, {7, 95}, {8, 3}, {9, 95}, {10, 3},
                         {11, 3}, {12, 95}, {13, 95}, {14, 95}, {15, 3}}))
    return false;
  // Only the cases counted in byte 28 are checked; bytes of unused cases are ignored.
  for (int i = 0; i < r[28]; ++i)
    if (!within(r.data() + 16 + 4 * i, {{0, 15}, {1, 95}, {2, 3}, {3, 15}})) return false;
  return true;
}

// With skinning only the extra bytes are checked, so a caller must also have passed the record
// through the form without it.
bool NormalRecordValid(const Ko2vrPicaNormalRecord& r, bool with_skinning) {
  if (!with_skinning)
    return within(r.data(), {{0, 15}, {1, 15}, {2, 95}, {3, 95}, {4, 15}, {5, 15}, {6, 95}, {7, 3}, {8, 95},
                             {9, 3}, {10, 93}, {11, 93}, {12, 93}});
  return within(r.data(), {{13, 95}, {14, 3}, {15, 95}, {16, 3}, {17, 95}, {18, 3}, {21, 95}, {22, 3}, {23, 95},
                           {24, 3}, {25, 95}, {26, 3}});
}

}  // namespace Ko2vrNativeGame
