// Test support: runs AArch64 words under qemu-aarch64 through the static runner,
// one case per register, flag and memory state, and reads the states back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <vector>

#include "a64_elf/builder.hpp"
#include "a64_elf/elf64.hpp"
#include "arm32_to_a64/code/cold_buf.hpp"

namespace a64_exec {

using arm32_to_a64::ColdBuf;
using arm32_to_a64::ColdKind;
using arm32_to_a64::ColdOp;

constexpr uint64_t kWindow = 0x10000000;  // guest-visible address of Case::mem
constexpr size_t kWindowSize = 4096;

// The runner's record: registers x0-x29 (x30 is the return address), SP, NZCV,
// the code address it fills in, and the memory window.
struct Case {
  uint64_t x[31] = {};
  uint64_t sp = 0;
  uint64_t nzcv = 0;
  uint64_t code = 0;
  uint8_t mem[kWindowSize] = {};
  uint32_t u32(size_t off) const {
    uint32_t v;
    std::memcpy(&v, mem + off, 4);
    return v;
  }
  uint64_t u64(size_t off) const {
    uint64_t v;
    std::memcpy(&v, mem + off, 8);
    return v;
  }
  void set_u64(size_t off, uint64_t v) { std::memcpy(mem + off, &v, 8); }
};
static_assert(sizeof(Case) == 272 + kWindowSize);

// A case with every register holding a distinct recognisable value.
inline Case seeded_case(uint64_t seed) {
  Case c;
  for (int r = 0; r < 30; ++r) c.x[r] = 0x5EED000000000000ull ^ (seed << 16) ^ (uint64_t(r) * 0x0101010101ull);
  for (size_t i = 0; i < kWindowSize; ++i) c.mem[i] = static_cast<uint8_t>(i * 7 + seed);
  return c;
}

inline std::vector<Case> run(const std::vector<uint32_t>& words, std::vector<Case> cases) {
  namespace fs = std::filesystem;
  if (!fs::exists(A64_EXEC_RUNNER)) {
    ADD_FAILURE() << "AArch64 runner missing (needs aarch64-linux-gnu-gcc): " << A64_EXEC_RUNNER;
    return {};
  }
  std::string dir = (fs::temp_directory_path() / "ko2vr-a64exec-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    ADD_FAILURE() << "mkdtemp";
    return {};
  }
  {
    std::ofstream code(dir + "/code.bin", std::ios::binary);
    code.write(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    std::ofstream in(dir + "/cases.bin", std::ios::binary);
    in.write(reinterpret_cast<const char*>(cases.data()), cases.size() * sizeof(Case));
  }
  const std::string cmd = std::string("qemu-aarch64 ") + A64_EXEC_RUNNER + " " + dir + "/code.bin " + dir +
                          "/cases.bin " + dir + "/out.bin";
  const int rc = std::system(cmd.c_str());
  std::vector<Case> out;
  if (rc != 0) {
    ADD_FAILURE() << "runner failed (" << rc << "): " << cmd;
  } else {
    out.resize(cases.size());
    std::ifstream f(dir + "/out.bin", std::ios::binary);
    f.read(reinterpret_cast<char*>(out.data()), out.size() * sizeof(Case));
    if (!f) {
      ADD_FAILURE() << "short runner output";
      out.clear();
    }
  }
  fs::remove_all(dir);
  return out;
}

inline std::vector<uint32_t> words_of(const ColdBuf& buf) {
  std::vector<uint32_t> w;
  for (const ColdOp& op : buf.ops()) {
    EXPECT_EQ(op.kind, ColdKind::InsnWord);
    w.push_back(op.a);
  }
  return w;
}

// The first section's words, with the page-address relocations of references
// inside it applied as a linker would for the runner's page-aligned load address.
inline std::vector<uint32_t> text_words(a64_elf::A64ObjectBuilder&& b) {
  auto unit = std::move(b).into_compiled_unit();
  EXPECT_TRUE(unit.ok()) << (unit.ok() ? "" : unit.error());
  std::vector<uint32_t> w(unit.ok() ? unit->sections[0].data.size() / 4 : 0);
  if (w.empty()) return w;
  std::memcpy(w.data(), unit->sections[0].data.data(), w.size() * 4);
  for (const auto& r : unit->sections[0].relocs) {
    const bool local = r.target_section && *r.target_section == 0 && r.symbol.empty();
    uint32_t& word = w.at(r.offset / 4);
    const uint64_t target = static_cast<uint64_t>(r.addend);
    if (local && r.r_type == a64_elf::R_AARCH64_ADR_PREL_PG_HI21) {
      const uint32_t pages = static_cast<uint32_t>((target >> 12) - (r.offset >> 12));
      word |= (pages & 3) << 29 | ((pages >> 2) & 0x7FFFF) << 5;
    } else if (local && r.r_type == a64_elf::R_AARCH64_ADD_ABS_LO12_NC) {
      word |= static_cast<uint32_t>(target & 0xFFF) << 10;
    } else {
      ADD_FAILURE() << "relocation type " << r.r_type << " cannot be applied here";
    }
  }
  return w;
}

// Registers other than the listed ones keep their values.
inline void expect_others_kept(const Case& before, const Case& after, std::initializer_list<int> clobbered) {
  for (int r = 0; r < 30; ++r) {
    if (std::find(clobbered.begin(), clobbered.end(), r) != clobbered.end()) continue;
    EXPECT_EQ(after.x[r], before.x[r]) << "x" << r;
  }
}

constexpr size_t kState = 0x100;  // the guest state block inside the window

}  // namespace a64_exec
