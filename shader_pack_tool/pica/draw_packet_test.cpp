// Paged and shared arrays of a draw packet: zero pages, slot use, copy on
// write between copies, mutation identities, and the pool's weak ownership.
#include "shader_pack_tool/pica/draw_packet.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "shader_pack_tool/pica/draw_state.hpp"

namespace Ko2vrNativeGame {
namespace {

TEST(DrawPacket, FreshPacketReadsZeroAndHoldsNoBlock) {
  Ko2vrPicaDrawPacket p;
  for (std::uint32_t r = 0; r < 0x300; ++r) ASSERT_EQ(p.Reg(r), 0u) << r;
  for (std::size_t u = 0; u < 96; ++u) ASSERT_EQ(p.vertex_shader.float_uniforms.Get(u), (std::array<float, 4>{}));
  EXPECT_EQ(p.registers.block(), nullptr);
  // With no block, reads go to one static page of zeros, so a fresh packet needs no allocation for
  // its registers.
  EXPECT_EQ(p.registers.page_base(), Ko2vrPicaRegisterArray::kZeroPage.data());
  EXPECT_EQ(Fast::Renderer3ds::PicaPagedRegisterView::Of(p).page_identity_token, 0u);
  EXPECT_EQ(p.vertex_shader.float_uniforms.block(), nullptr);
  EXPECT_TRUE(p.fog_table.empty());
  // Unlike the registers and the fog table, the program has a payload of its own from the start.
  EXPECT_EQ(p.vertex_shader.program.payload()->reference_count.load(), 1);
  EXPECT_NE(p.vertex_shader.program.MutationIdentity(), p.vertex_shader.operand_descriptors.MutationIdentity());
}

TEST(DrawPacket, WritesInOnePageShareOneSlot) {
  Ko2vrPicaDrawPacket p;
  p.SetReg(0x041, 7);
  ASSERT_NE(p.registers.block(), nullptr);
  EXPECT_EQ(p.registers.block()->next_free_slot.load(), 2u);  // slots 0 and 1
  // Pages have 32 registers, so 0x041 lies in page 2, which covers 0x040 to 0x05F. Slot 0 is
  // already counted in a new block, and the first written page gets slot 1.
  EXPECT_EQ(p.registers.page_index()[2], 1);
  p.SetReg(0x05F, 9);
  EXPECT_EQ(p.registers.block()->next_free_slot.load(), 2u);
  EXPECT_EQ(p.Reg(0x041), 7u);
  EXPECT_EQ(p.Reg(0x05F), 9u);
  // A register beside the written ones reads zero, so a new slot must not show old memory.
  EXPECT_EQ(p.Reg(0x040), 0u);
}

TEST(DrawPacket, CopyThenWriteLeavesTheOriginalAlone) {
  Ko2vrPicaDrawPacket a;
  a.SetReg(0x041, 1);
  a.SetReg(0x2BA, 2);
  a.SetReg(0x080, 3);
  Ko2vrPicaDrawPacket b = a;
  EXPECT_EQ(a.registers.block(), b.registers.block());
  EXPECT_EQ(a.registers.block()->reference_count.load(), 2);
  // The three registers lie in pages 2, 21 and 4. The block is shared and not pooled, so this
  // write moves b to a block of its own and drops a's count back to 1.
  b.SetReg(0x080, 4);
  EXPECT_EQ(a.Reg(0x080), 3u);
  EXPECT_EQ(b.Reg(0x080), 4u);
  ASSERT_NE(a.registers.block(), b.registers.block());
  EXPECT_EQ(a.registers.block()->reference_count.load(), 1);
  EXPECT_EQ(b.registers.block()->next_free_slot.load(), 4u);  // three non-zero pages, copied
  EXPECT_EQ(b.Reg(0x041), 1u);
  EXPECT_EQ(b.Reg(0x2BA), 2u);
  // Every page of the full file can be written in one block.
  for (std::uint32_t r = 0; r < 0x300; r += 32) b.SetReg(r + 5, r);
  // All 24 pages plus slot 0 take 25 slots.
  for (std::uint32_t r = 0; r < 0x300; r += 32) EXPECT_EQ(b.Reg(r + 5), r);
}

TEST(DrawPacket, MutableDataOnExclusiveKeepsPayloadOnSharedCopies) {
  Ko2vrPicaDrawPacket a;
  const auto* payload = a.vertex_shader.program.payload();
  const auto id = a.vertex_shader.program.MutationIdentity();
  a.vertex_shader.program.MutableData()[0] = 0x4C000000;
  // A sole owner writes in place, yet the identity changes. Equal payload pointers therefore don't
  // mean equal contents; the identity has to be compared too.
  EXPECT_EQ(a.vertex_shader.program.payload(), payload);
  EXPECT_NE(a.vertex_shader.program.MutationIdentity(), id);

  Ko2vrPicaDrawPacket b = a;
  const auto shared_id = b.vertex_shader.program.MutationIdentity();
  b.vertex_shader.program.MutableData()[1] = 0x88000000;
  // The copy is made before the write: b keeps word 0 from a, while a doesn't see word 1.
  EXPECT_NE(b.vertex_shader.program.payload(), payload);
  EXPECT_NE(b.vertex_shader.program.MutationIdentity(), shared_id);
  EXPECT_EQ(a.vertex_shader.program.Data()[1], 0u);
  EXPECT_EQ(b.vertex_shader.program.Data()[0], 0x4C000000u);
}

TEST(DrawPacket, ZeroDefaultTablesStartEmptyAndCopyOnWrite) {
  Ko2vrPicaDrawPacket a;
  // An empty table can be read over its full length, and identity 0 stands for having no payload.
  EXPECT_EQ(a.fog_table.Data()[127], 0u);
  EXPECT_EQ(a.fog_table.MutationIdentity(), 0u);
  a.fog_table.MutableData()[3] = 5;
  a.fog_table.MarkPublished();
  Ko2vrPicaDrawPacket b = a;
  // The published mark belongs to the payload being shared. The write gives b an unmarked copy and
  // leaves a's mark in place.
  b.fog_table.MutableData()[3] = 6;
  EXPECT_EQ(a.fog_table.Data()[3], 5u);
  EXPECT_TRUE(a.fog_table.Published());
  EXPECT_FALSE(b.fog_table.Published());
  // Asking for the writable pointer is enough to clear the mark, as the table can't see what is
  // later written through it.
  a.fog_table.MutableData();
  EXPECT_FALSE(a.fog_table.Published());
}

TEST(DrawPacket, DefaultShaderStateIsZeroAndShared) {
  const auto& d = Ko2vrPicaSharedShaderState::DefaultValue();
  EXPECT_EQ(&d, &Ko2vrPicaSharedShaderState::DefaultValue());
  EXPECT_EQ(d.program.Data()[4095], 0u);
  EXPECT_EQ(d.program_size, 0u);
  EXPECT_EQ(d.float_uniforms.block(), nullptr);
}

using RegPool = Ko2vrPicaPagePool<std::uint32_t, 32>;

TEST(PagePool, PooledBlocksAppendSlotsAndReturnToThePool) {
  auto pool = RegPool::Create();
  {
    // The inner scope destroys both arrays before the pool's free blocks are counted.
    Ko2vrPicaRegisterArray a;
    a.Set(0x10, 1);
    // Adopting a block carries the present contents over, so the value set before stays readable.
    a.AdoptPooledBlock(pool->TakeBlock(0x77));
    EXPECT_EQ(a.Get(0x10), 1u);
    EXPECT_EQ(a.block()->page_identity_token, 0x77u);
    const auto view = Fast::Renderer3ds::PicaPagedRegisterView::Of(a);
    EXPECT_EQ(view.page_identity_token, 0x77u);
    EXPECT_EQ(view.Read(0x10), 1u);
    Ko2vrPicaRegisterArray b = a;
    // Both arrays keep the same block but differ in their page index: b's page 0 now points to its
    // own slot, with register 0x10 copied along.
    b.Set(0x11, 2);  // a fresh slot in the same pooled block
    EXPECT_EQ(a.block(), b.block());
    EXPECT_EQ(a.Get(0x11), 0u);
    EXPECT_EQ(b.Get(0x10), 1u);
    EXPECT_EQ(b.Get(0x11), 2u);
    // These writes hit one register, so they can use up the slots only if writes to a shared block
    // keep taking fresh ones.
    for (std::uint32_t i = 0; i < 40; ++i) b.Set(0x12, i);  // past the 25 slots: a private block
    EXPECT_FALSE(b.block()->pooled);
    EXPECT_EQ(b.Get(0x12), 39u);
    EXPECT_EQ(b.Get(0x10), 1u);
  }
  // Only the pooled block comes back, once its last holder is gone; b's private block doesn't join
  // the free list.
  EXPECT_EQ(pool->FreeCount(), 1u);
}

TEST(PagePool, BlockReleasedAfterItsPoolIsFreed) {
  auto pool = RegPool::Create();
  Ko2vrPicaRegisterArray a;
  a.AdoptPooledBlock(pool->TakeBlock(1));
  a.Set(3, 3);
  // The block must not rely on the pool still existing, neither for reads nor for its release.
  pool.reset();
  EXPECT_EQ(a.Get(3), 3u);
  // The array's destructor frees the block; the sanitizer build reports a leak otherwise.
}

TEST(PagePool, KeepsAtMostSixteenFreeBlocks) {
  auto pool = RegPool::Create();
  {
    // All 20 blocks are held at once, so none can be reused while they are taken. Sixteen are kept
    // on return and four are not.
    std::vector<Ko2vrPicaRegisterArray> arrays(20);
    for (auto& a : arrays) a.AdoptPooledBlock(pool->TakeBlock(1));
  }
  EXPECT_EQ(pool->FreeCount(), 16u);
}

TEST(DrawPacket, CopiesReleasedOnManyThreadsKeepCountsRight) {
  Ko2vrPicaDrawPacket base;
  base.SetReg(0x100, 1);
  base.vertex_shader.program.MutableData()[0] = 1;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&base, t] {
      for (int i = 0; i < 200; ++i) {
        Ko2vrPicaDrawPacket copy = base;
        // Register 0x101 shares page 8 with 0x100, so the write must copy that page away from base
        // while other threads read and copy it.
        copy.SetReg(0x101, static_cast<std::uint32_t>(t));
        ASSERT_EQ(copy.Reg(0x100), 1u);
      }
    });
  for (auto& t : threads) t.join();
  // The counts are read after the joins, when no copy is left; a lost or doubled release would
  // show here.
  EXPECT_EQ(base.registers.block()->reference_count.load(), 1);
  EXPECT_EQ(base.vertex_shader.program.payload()->reference_count.load(), 1);
  EXPECT_EQ(base.Reg(0x101), 0u);
}

// Random writes, copies, assignments and pool adoptions on a handful of
// register arrays, each checked against a plain array after every step.
TEST(PagedArray, SeededRandomOperationsMatchAPlainModel) {
  // The fixed seed gives the same sequence in each run, so a reported step can be reproduced.
  std::mt19937 rng(1219);
  auto pool = RegPool::Create();
  constexpr int kArrays = 5;
  std::vector<Ko2vrPicaRegisterArray> arrays(kArrays);
  std::vector<std::array<std::uint32_t, 768>> model(kArrays);
  for (int step = 0; step < 20000; ++step) {
    const int a = static_cast<int>(rng() % kArrays), b = static_cast<int>(rng() % kArrays);
    switch (rng() % 8) {
      case 0:
        // a and b may be the same index, which covers self-assignment too.
        arrays[a] = arrays[b];
        model[a] = model[b];
        break;
      case 1:
        if (rng() % 16 == 0) {
          // The model stays as it is, because adoption must not change what the array reads.
          arrays[a].AdoptPooledBlock(pool->TakeBlock(step));
        } else {
          arrays[a] = Ko2vrPicaRegisterArray();
          model[a].fill(0);
        }
        break;
      default: {
        const std::uint32_t r = rng() % 768, v = rng();
        arrays[a].Set(r, v);
        model[a][r] = v;
      }
    }
    // A stride of 7 touches each 32-register page at least four times, at far less cost than a
    // full comparison.
    for (std::uint32_t r = 0; r < 768; r += 7) ASSERT_EQ(arrays[a].Get(r), model[a][r]) << step;
    const std::uint32_t r = rng() % 768;
    // Looks at the other arrays as well, so a write that leaks through a shared page is noticed
    // near the step that made it.
    for (int i = 0; i < kArrays; ++i) ASSERT_EQ(arrays[i].Get(r), model[i][r]) << step;
  }
  for (int i = 0; i < kArrays; ++i)
    for (std::uint32_t r = 0; r < 768; ++r) ASSERT_EQ(arrays[i].Get(r), model[i][r]);
}

}  // namespace
}  // namespace Ko2vrNativeGame
