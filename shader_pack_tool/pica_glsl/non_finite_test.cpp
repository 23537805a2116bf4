// Non-finite analysis: where the marks of exp, log, rcp and rsq reach, seen
// through the multiplications that become NaN-safe.
#include <gtest/gtest.h>

#include "shader_pack_tool/pica_glsl/pica_words_test.hpp"

namespace {

using namespace pica_words;
using namespace pica_glsl;

std::string decompile(Program p) {
  auto name = [](std::uint32_t n) { return "v" + std::to_string(n); };
  return Pica::Shader::Generator::GLSL::DecompileProgram(p.code, p.desc, 0, name, name, true);
}

// Takes the text from the "// offset: " label to the end of the following line, so the statement
// must directly follow its label. The colon keeps offset 1 from matching 11. A missing label makes
// substr throw instead of passing as unsanitized.
bool sanitized_at(const std::string& text, std::uint32_t offset) {
  const auto at = text.find("// " + std::to_string(offset) + ": ");
  const auto line = text.find('\n', text.find('\n', at) + 1);
  return text.substr(at, line - at).find("sanitize_mul(") != std::string::npos;
}

TEST(NonFinite, MarksReachMultiplications) {
  // The last argument picks the descriptor, here 1, which writes x alone.
  const std::uint32_t rcp_x = arith(op::kRcp, r(0), v(0), 0, 1);  // reg_tmp0.x may be infinite
  const std::uint32_t mul_x = arith(op::kMul, r(1), r(0), v(1), 1);
  struct Case {
    const char* what;
    std::vector<std::uint32_t> words;
    std::uint32_t mul_offset;
    bool sanitized;
  };
  // Offsets count words from 0. In the call case word 3 is the routine, placed behind the end at
  // word 2, so its mark can reach word 1 only through the call's return. In the loop case the mark
  // from word 2 gets to word 1 only by way of the next round.
  const Case cases[] = {
      {"rcp then mul", {rcp_x, mul_x}, 1, true},
      {"a comparison between clears the mark", {rcp_x, arith(op::kSge, r(0), v(0), v(1), 1), mul_x}, 2, false},
      {"a uniform moved over the mark clears it", {rcp_x, arith(op::kMov, r(0), c(3), 0, 1), mul_x}, 2, false},
      {"another component stays finite", {rcp_x, arith(op::kMul, r(1), r(0), v(1), 2)}, 1, false},
      {"an output register marks nothing", {arith(op::kRcp, o(0), v(0), 0, 1), mul_x}, 1, false},
      {"mov carries the mark", {rcp_x, arith(op::kMov, r(2), r(0), 0, 1), arith(op::kMul, r(1), r(2), v(1), 1)}, 2, true},
      {"dp4 spreads over every component", {rcp_x, arith(op::kDp4, r(2), r(0), v(1), 2), arith(op::kMul, r(1), r(2), v(1), 2)}, 2, true},
      {"mad reads the mark", {rcp_x, mad(r(1), r(0), v(1), v(2), 1)}, 1, true},
      {"mad's addend does not make the product unsafe", {rcp_x, mad(r(1), v(1), v(2), r(0), 1)}, 1, false},
      {"a mark from a called routine reaches after the call", {flow(op::kCall, 3, 1), mul_x, end(), rcp_x}, 1, true},
      {"after an if without else: the state before the if", {rcp_x, flow(op::kIfu, 3, 0), arith(op::kMov, r(0), c(1), 0, 1), mul_x}, 3, true},
      {"both branches clear the mark", {rcp_x, flow(op::kIfu, 4, 1), arith(op::kMov, r(0), c(1), 0, 1), flow(op::kNop),
                                        arith(op::kMov, r(0), c(2), 0, 1), mul_x}, 5, false},
      {"a mark made later in a loop body reaches its start", {flow(op::kLoop, 2), mul_x, rcp_x}, 1, true},
  };
  for (const Case& c : cases) {
    Program p;
    // The three descriptors differ in the components they write: the full mask, x alone and y
    // alone. A case using 2 therefore reads y, which rcp_x never marks.
    p.desc[0] = identity();
    p.desc[1] = identity("x");
    p.desc[2] = identity("y");
    for (auto w : c.words) p << w;
    p << end();
    const std::string text = decompile(p);
    // An empty text means that the program was refused; stopping here keeps sanitized_at from
    // searching it.
    ASSERT_FALSE(text.empty()) << c.what;
    EXPECT_EQ(sanitized_at(text, c.mul_offset), c.sanitized) << c.what << "\n" << text;
  }
}

}  // namespace
