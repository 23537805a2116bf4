// Transform analyses on synthetic programs: a skinned position transform with
// its normal matrix, a uniform-selected texture-coordinate transform, and the
// shapes that must report nothing.
#include "shader_pack_tool/pica_glsl/vertex_analysis.hpp"

#include <gtest/gtest.h>

#include <map>

#include "shader_pack_tool/pica_glsl/pica_words_test.hpp"

namespace {

using namespace pica_words;
using namespace pica_glsl;
using namespace Ko2vrNativeGame;

// Descriptor slots the programs below use.
enum Desc : std::uint32_t { kX, kY, kZ, kW, kXyzw, kMulX_xxxx, kMulW_xxxx, kMulX_yyyy, kMulW_yyyy, kXy_zzzz, kXy_wwww,
                            kXy_xxxx, kZw_yyyy, kXy, kNegX, kNegY, kNegZ, kAll_xxxx, kAll_yyyy, kAll_zzzz,
                            kAll_wwww, kCmp_xxzw };

struct Builder {
  Program p;
  std::map<std::uint32_t, std::uint32_t> words;
  Builder() {
    const char* m[] = {"x", "y", "z", "w"};
    for (unsigned i = 0; i < 4; ++i) p.desc[i] = identity(m[i]);
    p.desc[kXyzw] = identity();
    p.desc[kMulX_xxxx] = mask("x") | swz("xxxx", 1) | swz("xyzw", 2);
    p.desc[kMulW_xxxx] = mask("w") | swz("xxxx", 1) | swz("xyzw", 2);
    p.desc[kMulX_yyyy] = mask("x") | swz("yyyy", 1) | swz("xyzw", 2);
    p.desc[kMulW_yyyy] = mask("w") | swz("yyyy", 1) | swz("xyzw", 2);
    p.desc[kXy_zzzz] = mask("xy") | swz("zzzz", 1) | swz("xyzw", 2);
    p.desc[kXy_wwww] = mask("xy") | swz("wwww", 1) | swz("xyzw", 2);
    p.desc[kXy_xxxx] = mask("xy") | swz("xxxx", 1) | swz("xyzw", 2);
    p.desc[kZw_yyyy] = mask("zw") | swz("yyyy", 1) | swz("xyzw", 2);
    p.desc[kXy] = identity("xy");
    for (unsigned i = 0; i < 3; ++i) p.desc[kNegX + i] = mask(m[i]) | swz("xyzw", 1, true) | swz("xyzw", 2);
    const char* all[] = {"xxxx", "yyyy", "zzzz", "wwww"};
    for (unsigned i = 0; i < 4; ++i) p.desc[kAll_xxxx + i] = mask("xyzw") | swz(all[i], 1) | swz("xyzw", 2);
    p.desc[kCmp_xxzw] = mask("xyzw") | swz("xxzw", 1) | swz("xyzw", 2);
  }
  Builder& at(std::uint32_t i, std::uint32_t w) {
    words[i] = w;
    return *this;
  }
  // n rows of a matrix product: dest.row = c(u + row) . vec, relative to address when given.
  Builder& rows(std::uint32_t i, std::uint32_t opcode, unsigned n, std::uint32_t dest, std::uint32_t u,
                std::uint32_t vec, std::uint32_t address = 0) {
    for (unsigned r = 0; r < n; ++r) at(i + r, arith(opcode, dest, c(u + r), vec, r, address));
    return *this;
  }
  PicaProgramView view() {
    std::uint32_t count = 0;
    for (auto [i, w] : words) {
      p.code[i] = w;
      count = std::max(count, i + 1);
    }
    for (std::uint32_t i = 0; i < count; ++i)
      if (!words.count(i)) p.code[i] = flow(op::kNop);
    return {p.code.data(), count, p.desc.data(), 32};
  }
};

PicaSemanticMap position_in(std::uint32_t reg) {
  PicaSemanticMap m{};
  for (std::uint8_t s = 0; s < 4; ++s) m[s] = {true, static_cast<std::uint8_t>(reg), s};
  return m;
}

// A skinned program: the bone loop runs in the if part of IFU b1 (four calls
// of the bone routine, one or three of them under IFU b2), the rigid model
// transform in its else part, then view and projection.
Builder skinned() {
  Builder b;
  b.at(0, flow(op::kIfu, 20, 4, bool_uniform(1)));
  const std::uint32_t call = flow(op::kCall, 40, 12);
  auto bone = [&](std::uint32_t i, bool second) {
    b.at(i, arith(op::kMul, r(0), v(3), r(15), second ? kMulX_yyyy : kMulX_xxxx))
        .at(i + 1, arith(op::kMul, r(0), v(4), r(15), second ? kMulW_yyyy : kMulW_xxxx))
        .at(i + 2, call);
  };
  bone(1, false);
  b.at(3, flow(op::kIfu, 6, 10, bool_uniform(2))).at(4, call);
  bone(6, true);
  bone(9, false);
  bone(12, true);
  b.rows(20, op::kDp4, 3, r(1), 8, v(0))   // model
      .rows(24, op::kDp4, 3, r(2), 4, r(1))  // view
      .rows(27, op::kDp4, 4, o(0), 0, r(2))  // projection
      .rows(31, op::kDp3, 3, r(7), 8, v(1))  // normal matrix
      .at(34, end())
      .at(40, arith(op::kMova, 0, r(0), 0, kX))
      .rows(41, op::kDp4, 3, r(1), 8, r(5), 1)
      .rows(44, op::kDp3, 3, r(6), 8, r(9), 1)
      .at(51, flow(op::kNop));
  return b;
}

TEST(VertexAnalysis, SkinnedPositionTransform) {
  Builder b = skinned();
  const auto result = AnalyzeKo2vrPicaPositionTransform(b.view(), position_in(0));
  ASSERT_TRUE(result.position);
  EXPECT_EQ(*result.position, (Ko2vrPicaPositionRecord{1, 0, 4, 4, 3, 8, 3, 0, 1}));
  ASSERT_TRUE(result.skinning);
  // Two bone components, raised to three by the branch with three calls.
  EXPECT_EQ(*result.skinning, (Ko2vrPicaSkinningRecord{1, 1, 2, 8, 3, 3, 4, 3}));
}

// The view-space normal r13 and, after the end, the normal-quaternion block
// under IFU b3 with its nested scale of v2 under IFU b6.
Builder with_normal(Builder b) {
  b.rows(55, op::kDp3, 3, r(13), 4, r(7)).at(58, end()).at(60, flow(op::kIfu, 76, 0, bool_uniform(3)));
  b.at(61, arith(op::kMov, r(14), c(40), 0, kXyzw)).at(62, arith(op::kMov, r(14), c(41), 0, kXyzw));
  for (unsigned r3 = 0; r3 < 3; ++r3)
    b.at(63 + r3, arith(op::kDp3, r(8), c(42 + r3), r(13), kNegX + r3))
        .at(68 + r3, arith(op::kMov, r(9), c(42 + r3), 0, kAll_wwww));
  b.at(71, arith(op::kCmp, 0, c(45), r(9), kCmp_xxzw))
      .at(72, flow(op::kIfu, 75, 0, bool_uniform(6)))
      .at(73, arith(op::kMul, r(10), c(46), v(2), kAll_zzzz))
      .at(76, flow(op::kNop));
  return b;
}

TEST(VertexAnalysis, NormalTransform) {
  Builder rigid = with_normal(skinned());
  rigid.at(40, flow(op::kNop));  // no skinning
  const auto position = AnalyzeKo2vrPicaPositionTransform(rigid.view(), position_in(0));
  ASSERT_TRUE(position.position);
  ASSERT_FALSE(position.skinning);
  const auto normal = AnalyzeKo2vrPicaNormalTransform(rigid.view(), position);
  ASSERT_TRUE(normal);
  Ko2vrPicaNormalRecord expected;
  expected.fill(255);
  const std::uint8_t head[] = {13, 3, 40, 41, 6, 2, 46, 2, 45, 0, 42, 43, 44};
  std::copy(std::begin(head), std::end(head), expected.begin());
  EXPECT_EQ(*normal, expected);

  // With skinning, the scales of the skinning and position inputs and the
  // compare against a moved uniform must be found too.
  Builder skin = with_normal(skinned());
  const auto skinned_position = AnalyzeKo2vrPicaPositionTransform(skin.view(), position_in(0));
  ASSERT_TRUE(skinned_position.skinning);
  EXPECT_FALSE(AnalyzeKo2vrPicaNormalTransform(skin.view(), skinned_position));
  skin.at(80, arith(op::kMul, r(11), c(50), v(3), kAll_xxxx))
      .at(81, arith(op::kMul, r(11), c(51), v(4), kAll_yyyy))
      .at(82, arith(op::kMul, r(11), c(52), v(1), kAll_zzzz))
      .at(83, arith(op::kMul, r(11), c(53), v(0), kAll_wwww))
      .at(84, arith(op::kMov, r(12), c(54), 0, kAll_yyyy))
      .at(85, arith(op::kCmp, 0x1B, c(55), r(12), kXyzw));
  const auto full = AnalyzeKo2vrPicaNormalTransform(skin.view(), skinned_position);
  ASSERT_TRUE(full);
  const std::uint8_t tail[] = {50, 0, 51, 1, 52, 2, 53, 3, 54, 1, 55, 0, 55, 1};
  std::copy(std::begin(tail), std::end(tail), expected.begin() + 13);
  EXPECT_EQ(*full, expected);

  // A later write of the view-space normal hides it.
  skin.at(86, arith(op::kAdd, r(13), r(13), v(0), kXyzw));
  EXPECT_FALSE(AnalyzeKo2vrPicaNormalTransform(skin.view(), skinned_position));
}

TEST(VertexAnalysis, PositionShapesWithoutARecord) {
  {
    Builder b = skinned();
    b.rows(35, op::kDp4, 4, o(0), 12, r(2));  // a second projection from other uniforms
    EXPECT_FALSE(AnalyzeKo2vrPicaPositionTransform(b.view(), position_in(0)).position);
  }
  {
    Builder b = skinned();
    b.rows(27, op::kDp4, 4, o(0), 0, v(2));  // projection straight from an input
    EXPECT_FALSE(AnalyzeKo2vrPicaPositionTransform(b.view(), position_in(0)).position);
  }
  {
    Builder b = skinned();
    PicaSemanticMap split = position_in(0);
    split[3].reg = 1;  // w from another register
    EXPECT_FALSE(AnalyzeKo2vrPicaPositionTransform(b.view(), split).position);
  }
  {
    Builder b = skinned();
    b.at(40, flow(op::kNop));  // no MOVA before the bone rows: rigid only
    const auto result = AnalyzeKo2vrPicaPositionTransform(b.view(), position_in(0));
    EXPECT_TRUE(result.position);
    EXPECT_FALSE(result.skinning);
  }
}

// The texture coordinate 0 of output o2 (u = x, v = y) from rows c30/c31 of
// r12, whose xy is chosen in a routine by three uniform-selected modes.
Builder texcoord_program() {
  Builder b;
  b.at(0, flow(op::kIfu, 12, 0, bool_uniform(4)))
      .at(1, arith(op::kMov, r(10), c(20), 0, kXy_zzzz))
      .at(2, arith(op::kCmp, 0, c(21), r(10), kXyzw))
      .at(3, flow(op::kIfc, 5, 0, cond(1, false, false)))
      .at(4, arith(op::kMov, r(11), c(22), 0, kXy_wwww))
      .at(6, arith(op::kDp4, r(4), c(30), r(12), kX))
      .at(7, arith(op::kDp4, r(4), c(31), r(12), kY))
      .at(9, flow(op::kCall, 20, 14))
      .at(10, arith(op::kMov, o(2), r(4), 0, kXy))
      .at(12, end())
      .at(20, arith(op::kCmp, 0, c(23), r(11), kXyzw))
      .at(22, flow(op::kIfc, 26, 0, cond(1, true, false)));
  auto mode = [&](std::uint32_t i, std::uint32_t boolean, std::uint32_t uniform, std::uint32_t input) {
    b.at(i, flow(op::kIfu, i + 3, 0, bool_uniform(boolean)))
        .at(i + 1, arith(op::kMul, r(12), c(uniform), v(input), kXy_xxxx))
        .at(i + 2, arith(op::kMov, r(12), c(25), 0, kZw_yyyy));
  };
  mode(23, 5, 24, 5);
  b.at(26, flow(op::kIfc, 30, 3, cond(1, false, true)));
  mode(27, 6, 26, 6);
  mode(30, 7, 27, 7);
  b.at(33, flow(op::kNop));
  return b;
}

PicaSemanticMap texcoord0_in(std::uint32_t reg) {
  PicaSemanticMap m{};
  m[12] = {true, static_cast<std::uint8_t>(reg), 0};
  m[13] = {true, static_cast<std::uint8_t>(reg), 1};
  return m;
}

TEST(VertexAnalysis, UniformSelectedTexcoordTransform) {
  Builder b = texcoord_program();
  const auto rec = AnalyzeKo2vrPicaTexcoordTransform(b.view(), texcoord0_in(2));
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (Ko2vrPicaTexcoordRecord{1, 4, 22, 3, 23, 0, 1, 20, 2, 21, 0, 1, 30, 31, 25, 1,  //
                                           5, 24, 0, 5, 6, 26, 0, 6, 7, 27, 0, 7, 3}));
}

TEST(VertexAnalysis, TexcoordShapesWithoutARecord) {
  {
    Builder b = texcoord_program();
    b.p.desc[kXy] = mask("xy") | swz("xxzw", 1);  // u and v from one component
    EXPECT_FALSE(AnalyzeKo2vrPicaTexcoordTransform(b.view(), texcoord0_in(2)));
  }
  {
    Builder b = texcoord_program();
    b.at(31, arith(op::kMul, r(12), c(27), r(3), kXy_xxxx));  // third mode multiplies no input
    EXPECT_FALSE(AnalyzeKo2vrPicaTexcoordTransform(b.view(), texcoord0_in(2)));
  }
  Builder b = texcoord_program();
  EXPECT_FALSE(AnalyzeKo2vrPicaTexcoordTransform(b.view(), PicaSemanticMap{}));
}

TEST(VertexAnalysis, RecordRangeChecks) {
  EXPECT_TRUE(PositionTransformRecordValid({1, 92, 4, 93, 3, 93, 3, 15, 15}));
  EXPECT_FALSE(PositionTransformRecordValid({1, 93, 4, 93, 3, 93, 3, 15, 15}));
  EXPECT_TRUE(SkinningRecordValid({1, 15, 255, 93, 3, 15, 15, 4}));
  EXPECT_FALSE(SkinningRecordValid({1, 15, 16, 93, 3, 15, 15, 4}));
  EXPECT_FALSE(SkinningRecordValid({1, 15, 255, 93, 3, 15, 15, 5}));
}

}  // namespace
