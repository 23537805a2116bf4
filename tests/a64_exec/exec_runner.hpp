// The qemu-aarch64 runner's case record and the call that runs emitted words
// over a batch of cases; shared by the execution tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/cold_buf.hpp"

namespace a64_exec {

using std::uint8_t;
using std::uint32_t;
using std::uint64_t;
using std::size_t;
using arm32_to_a64::ColdBuf;
using arm32_to_a64::ColdKind;
using arm32_to_a64::ColdOp;

// Test bodies become instruction words through words_of or text_words, and run() writes those
// words and the raw Case records to files, starts the runner under qemu and reads back one Case
// per input, in the same order. Errors are reported as test failures and give an empty result, so
// callers check the size of the returned vector before indexing it.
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
    // memcpy permits unaligned offsets; off must be at most kWindowSize - 4, as there is no bounds
    // check.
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
// Records cross the file boundary as raw bytes, so padding would shift fields: 31 registers plus
// sp, nzcv and code are 34 * 8 = 272.
static_assert(sizeof(Case) == 272 + kWindowSize);

// A case with every register holding a distinct recognisable value.
inline Case seeded_case(uint64_t seed) {
  Case c;
  // Seed 1 and r = 2 give 0x5EED000202030202; x30 stays zero.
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
  // mkdtemp overwrites the X's in place, so dir then holds the real, unique name.
  std::string dir = (fs::temp_directory_path() / "ko2vr-a64exec-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    ADD_FAILURE() << "mkdtemp";
    return {};
  }
  {
    // The block closes both streams, flushing them before the runner opens the files.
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
    // A read shorter than the full batch sets failbit, and partly filled cases are dropped.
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
    // EXPECT does not stop the loop, so a mismatch is reported and its word still appended.
    EXPECT_EQ(op.kind, ColdKind::InsnWord);
    w.push_back(op.a);
  }
  return w;
}

inline std::vector<uint32_t> text_words(a64_elf::A64ObjectBuilder&& b) {
  auto unit = std::move(b).into_compiled_unit();
  EXPECT_TRUE(unit.ok()) << (unit.ok() ? "" : unit.error());
  // A failed build yields no words, and sections is never touched.
  std::vector<uint32_t> w(unit.ok() ? unit->sections[0].data.size() / 4 : 0);
  if (!w.empty()) std::memcpy(w.data(), unit->sections[0].data.data(), w.size() * 4);
  return w;
}

}  // namespace a64_exec
