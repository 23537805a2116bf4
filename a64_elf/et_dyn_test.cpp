// ET_DYN linker: files linked from builder units are read back by
// llvm-readelf, llvm-objdump and llvm-dwarfdump; the failure cases compare
// the exact messages.
#include "a64_elf/et_dyn.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "a64_elf/oracle_test_util.hpp"

namespace a64_elf::et_dyn {
namespace {

using testing::oracle;

constexpr std::uint32_t kRet = 0xD65F03C0;

CompiledObjectUnit finish(A64ObjectBuilder& b) {
  auto r = std::move(b).into_compiled_unit();
  EXPECT_TRUE(r.ok()) << r.error();
  return std::move(r).value();
}

EtDynOutput link_ok(const std::vector<CompiledObjectUnit>& units) {
  auto r = link_aarch64_et_dyn(units);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : EtDynOutput{};
}

std::string link_error(const std::vector<CompiledObjectUnit>& units) {
  auto r = link_aarch64_et_dyn(units);
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error();
}

// A linked file on disk, for the oracles.
struct Linked {
  EtDynOutput out;
  std::filesystem::path path;
  std::string readelf(const std::string& opts) const { return oracle("llvm-readelf " + opts + " " + path.string()); }
  std::string objdump(std::uint64_t from, std::uint64_t to) const {
    char range[96];
    std::snprintf(range, sizeof range, " --start-address=0x%llx --stop-address=0x%llx ",
                  static_cast<unsigned long long>(from), static_cast<unsigned long long>(to));
    return oracle("llvm-objdump -d --no-show-raw-insn -D" + std::string(range) + path.string());
  }
};

Linked link_to_file(const std::vector<CompiledObjectUnit>& units, const std::string& tag) {
  Linked l;
  l.out = link_ok(units);
  l.path = testing::scratch_dir("et_dyn") / (tag + ".so");
  std::ofstream(l.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(l.out.bytes.data()), static_cast<std::streamsize>(l.out.bytes.size()));
  return l;
}

std::uint64_t read_u64(const Bytes& b, std::uint64_t at) {
  return static_cast<std::uint64_t>(load_u32(b.data() + at)) | static_cast<std::uint64_t>(load_u32(b.data() + at + 4)) << 32;
}

// The first line of `text` whose words, joined by single spaces, contain
// `needle`, from the needle on; empty when no line has it.
std::string words_at(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string joined, word;
    while (w >> word) joined += (joined.empty() ? "" : " ") + word;
    auto at = joined.find(needle);
    if (at != std::string::npos) return joined.substr(at);
  }
  return {};
}

// Words of a --dyn-syms row after "Num:", found by its name.
std::string dynsym_row(const std::string& syms, const std::string& name) {
  std::istringstream in(syms);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::vector<std::string> words;
    std::string word;
    while (w >> word) words.push_back(word);
    if (words.size() == 8 && words[7] == name) {
      std::string out;
      for (std::size_t i = 1; i < 8; ++i) out += (i > 1 ? " " : "") + words[i];
      return out;
    }
  }
  return {};
}

// A unit with exported function `name`: `words` instruction words then RET.
CompiledObjectUnit one_function(const std::string& name, bool hidden = false) {
  A64ObjectBuilder b;
  SymId f = b.define_func_sym(name, hidden);
  b.emit_instruction_word(kRet);
  b.set_sym_size(f);
  return finish(b);
}

TEST(EtDyn, OneExportNoImports) {
  std::vector<CompiledObjectUnit> units;
  units.push_back(one_function("ko2vr_title_rust_aot_query"));
  Linked l = link_to_file(units, "one");
  const std::string h = l.readelf("-h");
  EXPECT_NE(h.find("DYN (Shared object file)"), std::string::npos) << h;
  EXPECT_NE(h.find("AArch64"), std::string::npos);
  EXPECT_NE(h.find("Number of program headers:         3"), std::string::npos);
  EXPECT_NE(h.find("Number of section headers:         7"), std::string::npos);
  EXPECT_NE(h.find("Section header string table index: 6"), std::string::npos);

  const std::string s = l.readelf("-S");
  // .dynsym: 2 entries (48 bytes) at 232; .dynstr right after it.
  EXPECT_EQ(words_at(s, ".dynsym"), ".dynsym DYNSYM 00000000000000e8 0000e8 000030 18 A 4 1 8") << s;
  EXPECT_EQ(words_at(s, ".dynstr"), ".dynstr STRTAB 0000000000000118 000118 00001c 00 A 0 0 1");
  EXPECT_EQ(words_at(s, ".text"), ".text PROGBITS 0000000000000140 000140 000004 00 AX 0 0 16");
  EXPECT_EQ(words_at(s, ".eh_frame"), ".eh_frame PROGBITS 0000000000000148 000148 000000 00 A 0 0 8");
  EXPECT_EQ(words_at(s, ".dynamic"), ".dynamic DYNAMIC 0000000000001000 001000 000050 10 WA 4 0 8");
  EXPECT_EQ(words_at(s, ".shstrtab"), ".shstrtab STRTAB 0000000000000000 001050 000034 00 0 0 1");

  const std::string d = l.readelf("-d");
  EXPECT_NE(d.find("contains 5 entries"), std::string::npos) << d;
  EXPECT_EQ(words_at(d, "(STRTAB)"), "(STRTAB) 0x118");
  EXPECT_EQ(words_at(d, "(STRSZ)"), "(STRSZ) 28 (bytes)");
  EXPECT_EQ(words_at(d, "(SYMTAB)"), "(SYMTAB) 0xe8");
  EXPECT_EQ(words_at(d, "(SYMENT)"), "(SYMENT) 24 (bytes)");
  EXPECT_EQ(words_at(d, "(NULL)"), "(NULL) 0x0");
  for (const char* tag : {"(RELA)", "(JMPREL)", "(NEEDED)", "(SONAME)", "(PLTGOT)", "(HASH)", "(GNU_HASH)"})
    EXPECT_EQ(d.find(tag), std::string::npos) << tag;

  const std::string syms = l.readelf("--dyn-syms");
  EXPECT_NE(syms.find("contains 2 entries"), std::string::npos) << syms;
  EXPECT_EQ(dynsym_row(syms, "ko2vr_title_rust_aot_query"),
            "0000000000000140 4 FUNC GLOBAL DEFAULT 2 ko2vr_title_rust_aot_query");
  EXPECT_EQ(l.readelf("--dyn-relocations").find("R_AARCH64"), std::string::npos);

  const std::string ph = l.readelf("-l");
  EXPECT_EQ(words_at(ph, "LOAD"), "LOAD 0x000000 0x0000000000000000 0x0000000000000000 0x000148 0x000148 R E 0x1000")
      << ph;
  EXPECT_EQ(words_at(ph, "LOAD 0x001000"),
            "LOAD 0x001000 0x0000000000001000 0x0000000000001000 0x000050 0x000050 RW 0x1000");
  EXPECT_EQ(words_at(ph, "DYNAMIC"), "DYNAMIC 0x001000 0x0000000000001000 0x0000000000001000 0x000050 0x000050 RW 0x8");

  EXPECT_EQ(l.out.export_count, 1u);
  EXPECT_EQ(l.out.import_count, 0u);
  EXPECT_EQ(l.out.plt_count, 0u);
  EXPECT_EQ(l.out.dyn_reloc_count, 0u);
  EXPECT_EQ(l.out.eh_frame_size, 0u);
  EXPECT_EQ(l.out.rx_size, 0x148u);
  EXPECT_EQ(l.out.file_size, l.out.bytes.size());
  EXPECT_EQ(l.out.file_size, 0x1088u + 7 * 64);
}

}  // namespace
}  // namespace a64_elf::et_dyn
