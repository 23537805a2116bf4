// ET_DYN linker: files linked from builder units are read back by
// llvm-readelf, llvm-objdump and llvm-dwarfdump; the failure cases compare
// the exact messages.
#include "a64_elf/et_dyn.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "a64_elf/oracle_test_util.hpp"

namespace a64_elf::et_dyn {
namespace {

using testing::oracle;

// Builds small object units with A64ObjectBuilder, links them with link_aarch64_et_dyn and checks
// the image, the counts in EtDynOutput or the error text. Most layout tests go through
// link_to_file, which keeps the linked bytes in memory and on disk, so one test can read raw words
// and also search tool output with words_at and dynsym_row. Expected addresses are worked out by
// hand from header, symbol and string sizes, so a change in the linker's layout shifts many
// numbers at once. Error tests link from memory without the tools, and the last groups cover
// repeatable output, branch islands and writable code.
constexpr std::uint32_t kRet = 0xD65F03C0;

// Moves the builder's contents out although it takes a plain reference, so the caller's builder is
// spent after this call. Emit all code, data and relocations first.
CompiledObjectUnit finish(A64ObjectBuilder& b) {
  auto r = std::move(b).into_compiled_unit();
  EXPECT_TRUE(r.ok()) << r.error();
  return std::move(r).value();
}

// On a failed link the error is recorded and an empty output is returned, so the calling test
// carries on with no bytes and zero-length data.
EtDynOutput link_ok(const std::vector<CompiledObjectUnit>& units) {
  auto r = link_aarch64_et_dyn(units);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : EtDynOutput{};
}

// A linked file on disk, for the oracles.
struct Linked {
  // The same bytes as the file at path, kept so that single words can be read by file offset
  // without a tool.
  EtDynOutput out;
  std::filesystem::path path;
  std::string readelf(const std::string& opts) const { return oracle("llvm-readelf " + opts + " " + path.string()); }
  // The range is given in virtual addresses, with the end excluded. -D makes the tool decode data
  // sections too, and the range keeps a dump of a very large file short.
  std::string objdump(std::uint64_t from, std::uint64_t to) const {
    char range[96];
    // With 16 hex digits for each address the text is 70 characters plus the terminator, so it
    // fits in 96. The trailing space separates the options from the path.
    std::snprintf(range, sizeof range, " --start-address=0x%llx --stop-address=0x%llx ",
                  static_cast<unsigned long long>(from), static_cast<unsigned long long>(to));
    return oracle("llvm-objdump -d --no-show-raw-insn -D" + std::string(range) + path.string());
  }
};

// The tag becomes the file name, and each test passes its own so that the outputs stay apart in
// the scratch directory.
Linked link_to_file(const std::vector<CompiledObjectUnit>& units, const std::string& tag) {
  Linked l;
  l.out = link_ok(units);
  l.path = testing::scratch_dir("et_dyn") / (tag + ".so");
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The tools
  // run later and find the complete file.
  std::ofstream(l.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(l.out.bytes.data()), static_cast<std::streamsize>(l.out.bytes.size()));
  return l;
}

// Joins two 32-bit loads, the one at the lower offset as the low half. There is no bounds check,
// so at + 8 must not pass the end of b.
std::uint64_t read_u64(const Bytes& b, std::uint64_t at) {
  return static_cast<std::uint64_t>(load_u32(b.data() + at)) | static_cast<std::uint64_t>(load_u32(b.data() + at + 4)) << 32;
}

// The first line of `text` whose words, joined by single spaces, contain
// `needle`, from the needle on; empty when no line has it.
std::string words_at(const std::string& text, const std::string& needle) {
  // Collapsing runs of blanks frees the expectations from the tools' column widths. Because the
  // result runs to the end of the line, EXPECT_EQ pins every later column, while a comparison with
  // "" only asks whether the needle occurs. The needle is matched as plain text and may begin or
  // end inside a word.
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
  // A named row splits into exactly eight words: number, value, size, type, binding, visibility,
  // section index and name. The unnamed null symbol has seven and is passed over. The result
  // begins with the 16-digit value, which callers cut off with substr(0, 16), and an empty result
  // is how tests see that a symbol was not exported.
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
  // The body is a single RET. The size is set after the word is emitted so that it spans it, which
  // gives the 4 in the symbol row of the first test. A hidden function can still be referenced by
  // other units but gets no dynamic symbol.
  A64ObjectBuilder b;
  SymId f = b.define_func_sym(name, hidden);
  b.emit_instruction_word(kRet);
  b.set_sym_size(f);
  return finish(b);
}

// The smallest useful link: one unit, one exported RET. With no imports there is no PLT, GOT or
// relocation table, so nearly every offset in the file can be checked as a constant.
TEST(EtDyn, OneExportNoImports) {
  std::vector<CompiledObjectUnit> units;
  units.push_back(one_function("ko2vr_title_rust_aot_query"));
  Linked l = link_to_file(units, "one");
  const std::string h = l.readelf("-h");
  EXPECT_NE(h.find("DYN (Shared object file)"), std::string::npos) << h;
  EXPECT_NE(h.find("AArch64"), std::string::npos);
  // Two LOAD headers and one DYNAMIC. The 64-byte ELF header plus 3 * 56 bytes ends at 232, where
  // .dynsym begins.
  EXPECT_NE(h.find("Number of program headers:         3"), std::string::npos);
  EXPECT_NE(h.find("Number of section headers:         7"), std::string::npos);
  EXPECT_NE(h.find("Section header string table index: 6"), std::string::npos);

  const std::string s = l.readelf("-S");
  // .dynsym: 2 entries (48 bytes) at 232; .dynstr right after it.
  EXPECT_EQ(words_at(s, ".dynsym"), ".dynsym DYNSYM 00000000000000e8 0000e8 000030 18 A 4 1 8") << s;
  // The string table holds a leading zero byte, then 26 name characters and their terminator: 28
  // bytes, or 0x1c. It ends at 0x134, and .text moves up to 0x140 for its 16-byte alignment.
  EXPECT_EQ(words_at(s, ".dynstr"), ".dynstr STRTAB 0000000000000118 000118 00001c 00 A 0 0 1");
  EXPECT_EQ(words_at(s, ".text"), ".text PROGBITS 0000000000000140 000140 000004 00 AX 0 0 16");
  // .text ends at 0x144 and .eh_frame is aligned to 8, hence 0x148. It keeps its section header
  // even with no unwind data in it.
  EXPECT_EQ(words_at(s, ".eh_frame"), ".eh_frame PROGBITS 0000000000000148 000148 000000 00 A 0 0 8");
  // Five entries of 16 bytes make 0x50. The read-write part starts on a fresh page, with file
  // offset equal to address.
  EXPECT_EQ(words_at(s, ".dynamic"), ".dynamic DYNAMIC 0000000000001000 001000 000050 10 WA 4 0 8");
  EXPECT_EQ(words_at(s, ".shstrtab"), ".shstrtab STRTAB 0000000000000000 001050 000034 00 0 0 1");

  const std::string d = l.readelf("-d");
  // STRTAB, STRSZ, SYMTAB, SYMENT and the closing NULL. Tags for tables that would be empty are
  // left out, which the loop below checks together with tags for names and hashes.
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
  // The first LOAD starts at offset 0, so the headers and dynamic tables are mapped along with the
  // code. A bare "LOAD" finds this segment because words_at stops at the first match; the second
  // one needs its offset in the needle.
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
  // .shstrtab starts at 0x1050 and is 52 bytes long, so it ends at 0x1084. The section headers are
  // aligned up to 0x1088, and seven of 64 bytes finish the file.
  EXPECT_EQ(l.out.file_size, 0x1088u + 7 * 64);
}

// Exports sorted by bytes; PLT imports before data imports; a name both
// called and stored is one function import.
TEST(EtDyn, ImportsPltAndDynamicRelocations) {
  A64ObjectBuilder b;
  b.define_func_sym("a", false);
  b.emit_instruction_word(kRet);
  // .text holds a at 0, caller at 4 and B at 12. The definitions are out of byte order on purpose,
  // so the symbol table order below can only come from sorting.
  SymId caller = b.define_func_sym("caller", false);
  b.emit_bl_sym(b.intern_sym("ext_call"));
  b.emit_b_sym(b.intern_sym("both"));
  b.set_sym_size(caller);
  b.define_func_sym("B", false);
  b.emit_instruction_word(kRet);
  b.switch_section(".data", SHF_ALLOC | SHF_WRITE, 8);
  b.emit_data_u64(0);
  // The word at offset 0 gets a non-zero addend to show that 5 is carried into the dynamic record.
  // The next one refers to a name that is also branched to, which must not create a second import.
  b.add_sym_reloc(0, b.intern_sym("ext_data"), R_AARCH64_ABS64, 5);
  b.emit_data_u64(0);
  b.add_sym_reloc(8, b.intern_sym("both"), R_AARCH64_ABS64, 0);
  std::vector<CompiledObjectUnit> units;
  units.push_back(finish(b));
  Linked l = link_to_file(units, "imports");
  EXPECT_EQ(l.out.export_count, 3u);
  // Imports are both, ext_call and ext_data. Only the first two are branch targets and need stubs.
  // The relocation count covers the two data words and leaves out the jump slots.
  EXPECT_EQ(l.out.import_count, 3u);
  EXPECT_EQ(l.out.plt_count, 2u);
  EXPECT_EQ(l.out.dyn_reloc_count, 2u);

  const std::string syms = l.readelf("--dyn-syms");
  std::vector<std::string> order;
  {
    std::istringstream in(syms);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::vector<std::string> words;
      std::string word;
      while (w >> word) words.push_back(word);
      // The column header line also has eight words, so it is excluded by its first one. Name and
      // type are enough to compare the order.
      if (words.size() == 8 && words[0] != "Num:") order.push_back(words[7] + ":" + words[3]);
    }
  }
  // Uppercase B sorts before a by byte value. Counting the null symbol as 0, both is 4, ext_call
  // is 5 and ext_data is 6, and the relocation checks below depend on these indices.
  const std::vector<std::string> expect_order = {"B:FUNC", "a:FUNC", "caller:FUNC", "both:FUNC", "ext_call:FUNC",
                                                 "ext_data:NOTYPE"};
  EXPECT_EQ(order, expect_order) << syms;
  EXPECT_EQ(dynsym_row(syms, "ext_data"), "0000000000000000 0 NOTYPE GLOBAL DEFAULT UND ext_data");

  const std::string d = l.readelf("-d");
  // The five entries of an import-free file plus three for the data relocations and three for the
  // PLT relocations. The count also sets the size of .dynamic, and so where the GOT starts.
  EXPECT_NE(d.find("contains 11 entries"), std::string::npos) << d;
  EXPECT_EQ(words_at(d, "(RELASZ)"), "(RELASZ) 48 (bytes)");
  EXPECT_EQ(words_at(d, "(RELAENT)"), "(RELAENT) 24 (bytes)");
  EXPECT_EQ(words_at(d, "(PLTRELSZ)"), "(PLTRELSZ) 48 (bytes)");
  EXPECT_EQ(words_at(d, "(PLTREL)"), "(PLTREL) RELA");
  EXPECT_NE(words_at(d, "(JMPREL)"), "");

  // .dynamic takes 11 * 16 bytes, so the GOT is at 0x10b0. It has one 8-byte slot for each stub
  // and no reserved slots in front, which puts .data at 0x10c0.
  const std::uint64_t rw = 0x1000, got = rw + 16 * 11, data = got + 16;
  const std::string r = l.readelf("--dyn-relocations");
  char line[160];
  // The info column is the symbol index in the high 32 bits and the type in the low ones: index 6
  // with type 257, which is 0x101.
  std::snprintf(line, sizeof line, "%016llx 0000000600000101 R_AARCH64_ABS64 0000000000000000 ext_data + 5",
                static_cast<unsigned long long>(data));
  EXPECT_NE(words_at(r, line), "") << r;
  std::snprintf(line, sizeof line, "%016llx 0000000400000101 R_AARCH64_ABS64 0000000000000000 both + 0",
                static_cast<unsigned long long>(data + 8));
  EXPECT_NE(words_at(r, line), "") << r;
  // Slot i belongs to symbol 4 + i, because function imports directly follow the three exports.
  // Type 1026 is the jump slot relocation.
  for (int i = 0; i < 2; ++i) {
    std::snprintf(line, sizeof line, "%016llx %016llx R_AARCH64_JUMP_SLOT 0000000000000000 %s + 0",
                  static_cast<unsigned long long>(got + 8 * i), static_cast<unsigned long long>((4ull + i) << 32 | 1026),
                  i == 0 ? "both" : "ext_call");
    EXPECT_NE(words_at(r, line), "") << line << "\n" << r;
  }

  // PLT right after .rela.plt (16-aligned); stubs load their GOT slots.
  const std::uint64_t dynstr_end = 232 + 24 * 7 + 1 + (2 + 2 + 7 + 5 + 9 + 9);
  // 435 rounds up to 440, two tables of two 24-byte records reach 536, and the 16-byte alignment
  // puts the PLT at 544. Adding an import or renaming a symbol in this test moves it.
  const std::uint64_t plt = align_up(align_up(dynstr_end, 8) + 24 * 2 + 24 * 2, 16);
  std::vector<std::uint32_t> stub_words;
  for (std::uint64_t at = plt; at < plt + 32; at += 4) stub_words.push_back(load_u32(l.out.bytes.data() + at));
  const auto stubs = testing::disassemble(stub_words);
  ASSERT_EQ(stubs.size(), 8u);
  for (int i = 0; i < 2; ++i) {
    // The printed operand is the distance between the page of the GOT and the page of the stub.
    // Here these are 0x1000 and 0, so it is 4096, and the load then adds the slot's offset in its
    // page, 176 for the first stub and 184 for the second.
    EXPECT_EQ(stubs[4 * i], "adrp x16, #" + std::to_string((got & ~0xFFFull) - ((plt + 16 * i) & ~0xFFFull)));
    EXPECT_EQ(stubs[4 * i + 1], "ldr x16, [x16, #" + std::to_string((got + 8 * i) & 0xFFF) + "]");
    EXPECT_EQ(stubs[4 * i + 2], "br x16");
    // The nop fills the stub to 16 bytes, which is the step used for plt + 16 * i here and in the
    // branch checks.
    EXPECT_EQ(stubs[4 * i + 3], "nop");
  }
  // Two 16-byte stubs separate the start of the PLT from .text, and a's single word comes before
  // caller. The call to ext_call must land on the second stub and the jump to both on the first.
  const std::uint64_t text = plt + 32, call = text + 4;
  const std::string body = l.objdump(text, text + 16);
  std::snprintf(line, sizeof line, "%llx: bl 0x%llx", static_cast<unsigned long long>(call),
                static_cast<unsigned long long>(plt + 16));
  EXPECT_NE(words_at(body, line), "") << body;
  std::snprintf(line, sizeof line, "%llx: b 0x%llx", static_cast<unsigned long long>(call + 4),
                static_cast<unsigned long long>(plt));
  EXPECT_NE(words_at(body, line), "") << body;
  EXPECT_EQ(read_u64(l.out.bytes, data), 0u);  // left to the loader
}

// Symbol resolution across units: hidden globals link but are not exported;
// a unit's own local definition wins over another unit's global.
TEST(EtDyn, HiddenAndLocalResolution) {
  std::vector<CompiledObjectUnit> units;
  {
    // entry calls one name that exists only in the other unit and one that both units define. Both
    // calls are emitted before the local shared_name is defined, so the choice must not depend on
    // the order of definition.
    A64ObjectBuilder b;
    b.define_func_sym("entry", false);
    b.emit_bl_sym(b.intern_sym("helper"));
    b.emit_bl_sym(b.intern_sym("shared_name"));
    b.emit_instruction_word(kRet);
    b.define_local_func_sym("shared_name");
    b.emit_instruction_word(kRet);
    units.push_back(finish(b));
  }
  {
    A64ObjectBuilder b;
    // helper has to satisfy the call from the first unit and yet be missing from the dynamic
    // symbols.
    b.define_func_sym("helper", true);
    b.emit_instruction_word(kRet);
    b.define_func_sym("shared_name", false);
    b.emit_bl_sym(b.intern_sym("shared_name"));
    b.emit_instruction_word(kRet);
    units.push_back(finish(b));
  }
  Linked l = link_to_file(units, "resolve");
  EXPECT_EQ(l.out.import_count, 0u);
  const std::string syms = l.readelf("--dyn-syms");
  EXPECT_EQ(dynsym_row(syms, "helper"), "");
  const std::string text = l.readelf("-S");
  const std::string t = words_at(text, ".text PROGBITS");
  // The search starts at index 15, the first digit of the address, so the space it finds is the
  // one after the address and the number read is the file offset. stoull stops at the next blank.
  // In the first segment offset and address are equal, so the value also serves as an address.
  const std::uint64_t start = std::stoull(t.substr(t.find(' ', 15) + 1, 16), nullptr, 16);
  // The first unit's text is four words: two calls, a RET and the local function at offset 12. The
  // second unit follows at 16, with helper first and its shared_name at 4 within the unit.
  const std::uint64_t unit1 = start + 16;
  const std::string dis = l.objdump(start, start + 28);
  char line[96];
  std::snprintf(line, sizeof line, "%llx: bl 0x%llx", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(unit1));
  EXPECT_NE(words_at(dis, line), "") << dis;
  // The call goes to start + 12, the local copy, and not to the exported function of that name at
  // start + 20.
  std::snprintf(line, sizeof line, "%llx: bl 0x%llx", static_cast<unsigned long long>(start + 4),
                static_cast<unsigned long long>(start + 12));
  EXPECT_NE(words_at(dis, line), "") << dis;
  std::snprintf(line, sizeof line, "%llx: bl 0x%llx", static_cast<unsigned long long>(unit1 + 4),
                static_cast<unsigned long long>(unit1 + 4));
  EXPECT_NE(words_at(dis, line), "") << dis;
  // The exported value must be the second unit's global definition, the one that the first unit's
  // own call did not pick.
  EXPECT_EQ(dynsym_row(syms, "shared_name").substr(0, 16), [&] {
    char v[17];
    std::snprintf(v, sizeof v, "%016llx", static_cast<unsigned long long>(unit1 + 4));
    return std::string(v);
  }());
}

TEST(EtDyn, DataAndBssSegments) {
  A64ObjectBuilder b;
  b.define_func_sym("f", false);
  b.emit_instruction_word(kRet);
  b.switch_section(".rodata", SHF_ALLOC, 16);
  b.emit_data_u32(0x11223344);
  b.switch_section(".data", SHF_ALLOC | SHF_WRITE, 8);
  b.emit_bytes(std::vector<std::uint8_t>(20, 0xAB));
  b.switch_bss(64);
  b.emit_zero_bytes(100);
  // Returns to .text, because the unwind directives have to enclose code. Only this second RET
  // gets a frame description.
  b.switch_section(".text", 0, 0);
  b.cfi_startproc();
  b.emit_instruction_word(kRet);
  b.cfi_endproc();
  std::vector<CompiledObjectUnit> units;
  units.push_back(finish(b));
  Linked l = link_to_file(units, "segments");
  // .dynamic has five entries and there is no GOT, so .data is at 0x1050 and ends at 0x1064. The
  // 64-byte alignment moves .bss to 0x1080. The segment is therefore 0x64 bytes in the file and
  // 0x80 + 100 = 0xe4 in memory.
  const std::uint64_t rw = 0x1000, data = rw + 80, bss = align_up(data + 20, 64);
  EXPECT_EQ(l.out.rw_file_size, data + 20 - rw);
  EXPECT_EQ(l.out.rw_mem_size, bss + 100 - rw);
  const std::string s = l.readelf("-S");
  char line[96];
  // .bss takes no file space, so the section name table comes straight after the last data byte.
  // Its size is still 0x34, as in the one-function file, so the input's .rodata, .data and .bss
  // add no names to it.
  std::snprintf(line, sizeof line, ".shstrtab STRTAB 0000000000000000 %06llx 000034",
                static_cast<unsigned long long>(data + 20));
  EXPECT_NE(words_at(s, line), "") << s;
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(l.out.bytes[data + i], 0xAB);
  const std::string ph = l.readelf("-l");
  std::snprintf(line, sizeof line, "LOAD 0x001000 0x0000000000001000 0x0000000000001000 0x%06llx 0x%06llx RW 0x1000",
                static_cast<unsigned long long>(l.out.rw_file_size), static_cast<unsigned long long>(l.out.rw_mem_size));
  EXPECT_NE(words_at(ph, line), "") << ph;
  // .eh_frame follows the rodata; the read-write segment starts on the next page.
  const std::string eh = words_at(s, ".eh_frame PROGBITS");
  EXPECT_NE(eh, "");
  // One CIE, one FDE and a four-byte zero terminator. Without any unwind data the size is 0, as
  // the first test shows, so the terminator comes only with frames.
  EXPECT_EQ(l.out.eh_frame_size, 24u + 24u + 4u);
}

// make builds the units when the case runs. An empty error marks a message with a number that
// depends on the layout, which the loop checks in pieces instead of as a whole.
struct ErrorCase {
  const char* what;
  std::function<std::vector<CompiledObjectUnit>()> make;
  std::string error;
};

CompiledObjectUnit unit_with(const std::function<void(A64ObjectBuilder&)>& fill) {
  A64ObjectBuilder b;
  fill(b);
  return finish(b);
}

// The position of a function in the list is the unit number that the messages quote, so reordering
// the entries of a case changes its expected text.
std::vector<CompiledObjectUnit> units_of(std::initializer_list<std::function<void(A64ObjectBuilder&)>> fills) {
  std::vector<CompiledObjectUnit> units;
  for (const auto& f : fills) units.push_back(unit_with(f));
  return units;
}

// Most cases start with this so that the link has executable code and gets as far as the fault
// being tested. It is one word long, so a word emitted after it in .text is at offset 4.
void text_fn(A64ObjectBuilder& b) {
  b.define_func_sym("text_fn", false);
  b.emit_instruction_word(kRet);
}

TEST(EtDyn, FailuresAreMessages) {
  const ErrorCase cases[] = {
      {"no units", [] { return std::vector<CompiledObjectUnit>{}; }, "link_aarch64_et_dyn: no input units"},
      {"data only",
       [] {
         auto u = units_of({[](A64ObjectBuilder& b) {
           b.switch_section(".rodata", SHF_ALLOC, 4);
           b.define_object_sym("table", false);
           b.emit_data_u32(1);
         }});
         u[0].sections[0].flags = SHF_ALLOC;  // the empty .text, made data
         return u;
       },
       "link_aarch64_et_dyn: no executable sections"},
      {"invalid section",
       [] {
         auto u = units_of({text_fn});
         // The unit is altered after it was built, to give the linker a symbol with a section
         // index beyond the unit's sections.
         u[0].symbols.push_back({3, "broken", 0, 0, true, STT_FUNC, STV_DEFAULT});
         return u;
       },
       "unit 0 symbol 'broken' references invalid section 3"},
      {"duplicate hidden global",
       [] {
         // Units 1 and 2 both define local_ok as a local, which is accepted. The clash is text_fn:
         // hidden visibility keeps a symbol out of the exports but it is still global between
         // units. The message names the later unit.
         return units_of({text_fn,
                          [](A64ObjectBuilder& b) {
                            b.define_local_func_sym("local_ok");
                            b.emit_instruction_word(kRet);
                          },
                          [](A64ObjectBuilder& b) {
                            b.define_local_func_sym("local_ok");
                            b.define_func_sym("text_fn", true);
                            b.emit_instruction_word(kRet);
                          }});
       },
       "duplicate global symbol definition 'text_fn' in unit 2"},
      {"bss relocation",
       [] {
         return units_of({[](A64ObjectBuilder& b) {
           text_fn(b);
           std::size_t bss = b.switch_bss(8);
           b.emit_zero_bytes(8);
           b.add_section_reloc(bss, {std::nullopt, "text_fn", 0, 0, R_AARCH64_ABS64});
         }});
       },
       "SHT_NOBITS section '.bss' (unit 0) has relocations"},
      {"relative in rodata",
       [] {
         return units_of({text_fn, [](A64ObjectBuilder& b) {
                            std::size_t ro = b.switch_section(".rodata", SHF_ALLOC, 8);
                            b.emit_data_u64(0);
                            // Neither a section nor a symbol is given, only the addend. The loader
                            // would have to write to this word, so the section must be writable.
                            b.add_section_reloc(ro, {std::nullopt, {}, 0, 16, R_AARCH64_RELATIVE});
                          }});
       },
       "R_AARCH64_RELATIVE in non-writable section '.rodata' (unit 1, sec 1)"},
      {"abs64 in rodata",
       [] {
         return units_of({[](A64ObjectBuilder& b) {
           text_fn(b);
           b.switch_section(".rodata", SHF_ALLOC, 8);
           b.emit_data_u64(0);
           b.add_sym_reloc(0, b.intern_sym("text_fn"), R_AARCH64_ABS64, 0);
         }});
       },
       "R_AARCH64_ABS64 in non-writable section '.rodata' referencing 'text_fn' (use R_AARCH64_ABS32 for RO offsets)"},
      {"section-relative abs64 in rodata",
       [] {
         return units_of({[](A64ObjectBuilder& b) {
           text_fn(b);
           std::size_t ro = b.switch_section(".rodata", SHF_ALLOC, 8);
           b.emit_data_u64(0);
           // The first field selects section 0, the unit's .text, as the target. There is no
           // symbol, which is why the message has an empty name between the quotes.
           b.add_section_reloc(ro, {0, {}, 0, 0, R_AARCH64_ABS64});
         }});
       },
       "R_AARCH64_ABS64 in non-writable section '.rodata' referencing '' (use R_AARCH64_ABS32 for RO offsets)"},
      {"plt addend",
       [] {
         return units_of({[](A64ObjectBuilder& b) {
           text_fn(b);
           b.emit_instruction_word(A64_BL);
           // A branch to an import is sent to the start of its stub, where an offset of -8 has no
           // meaning, so the link is refused and the addend is not dropped silently.
           b.add_sym_reloc(4, b.intern_sym("runtime_fn"), R_AARCH64_CALL26, -8);
         }});
       },
       "non-zero addend -8 on PLT branch to external 'runtime_fn'"},
      {"external abs64 in rodata",
       [] {
         return units_of({[](A64ObjectBuilder& b) {
           text_fn(b);
           b.switch_section(".rodata", SHF_ALLOC, 8);
           b.emit_data_u64(0);
           b.add_sym_reloc(0, b.intern_sym("runtime_data"), R_AARCH64_ABS64, 0);
         }});
       },
       "R_AARCH64_ABS64 to external 'runtime_data' in non-writable section '.rodata'"},
      {"external adrp",
       [] {
         // An ADRP needs the target's page at link time, and the address of an import is known
         // only to the loader. Type 275 is the relocation this instruction carries.
         return units_of({text_fn, [](A64ObjectBuilder& b) { b.emit_adrp_sym(0, b.intern_sym("runtime_data")); }});
       },
       "unsupported relocation type 275 referencing external symbol 'runtime_data' in section '.text' (unit 1)"},
      {"far branch to data",
       [] {
         return units_of({[](A64ObjectBuilder& b) {
           b.define_func_sym("text_fn", false);
           b.emit_b_sym(b.intern_sym("table"));
           // The filler is 2^27 bytes, while a 26-bit branch reaches at most 2^27 - 4 forward, so
           // table is out of range wherever .rodata lands.
           b.emit_zero_bytes(std::size_t(1) << 27);
           b.switch_section(".rodata", SHF_ALLOC, 4);
           b.define_object_sym("table", false);
           b.emit_data_u32(0);
         }});
       },
       ""},  // filled below: the distance depends on the layout
  };
  for (const ErrorCase& c : cases) {
    auto units = c.make();
    // The same units are linked again with four threads and must give the identical message, so
    // the error reported may not depend on which thread finds it first.
    for (std::size_t threads : {1, 4}) {
      auto r = link_aarch64_et_dyn(units, threads);
      ASSERT_FALSE(r.ok()) << c.what;
      if (c.error.empty()) {
        // Only the text around the distance is compared, since the distance changes with the
        // layout. rfind with position 0 tests for a prefix.
        EXPECT_EQ(r.error().rfind("branch26 out of range (", 0), 0u) << c.what << ": " << r.error();
        EXPECT_NE(r.error().find(") to 'table'"), std::string::npos) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.error) << c.what << " on " << threads << " threads";
      }
    }
  }
}

// Lowercase, without a prefix or leading zeros, the form in which the disassembler prints
// instruction addresses and branch targets.
std::string hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

// Every internal relocation type, patched and read back by llvm-objdump.
TEST(EtDyn, InternalRelocationsPatchTheirFields) {
  std::vector<CompiledObjectUnit> units;
  {
    A64ObjectBuilder b;
    b.define_func_sym("f", false);
    SymId tbl = b.intern_sym("tbl"), g = b.intern_sym("g");
    // The numbers at the line ends are offsets in .text. Each add_sym_reloc call repeats the
    // offset of the word just emitted, so inserting an instruction means renumbering all later
    // ones. Twelve words put g at f + 48.
    b.emit_adrp_sym(1, tbl);                                              // 0
    b.emit_add_lo12_sym(1, 1, tbl);                                       // 4
    b.emit_instruction_word(0xF9400022);                                  // 8: ldr x2, [x1]
    b.add_sym_reloc(8, tbl, R_AARCH64_LDST64_ABS_LO12_NC, 8);
    b.emit_instruction_word(0x39400023);                                  // 12: ldrb w3, [x1]
    b.add_sym_reloc(12, tbl, R_AARCH64_LDST8_ABS_LO12_NC, 3);
    b.emit_instruction_word(A64_BL);                                      // 16: JUMP26 makes it a B
    b.add_sym_reloc(16, g, R_AARCH64_JUMP26, 0);
    b.emit_instruction_word(0x10000004);                                  // 20: adr x4
    b.add_sym_reloc(20, tbl, R_AARCH64_ADR_PREL_LO21, 0);
    b.emit_instruction_word(0x3600000A);                                  // 24: tbz w10, #0
    b.add_sym_reloc(24, g, R_AARCH64_TSTBR14, 0);
    b.emit_instruction_word(0xB4000005);                                  // 28: cbz x5
    b.add_sym_reloc(28, g, R_AARCH64_CONDBR19, 0);
    b.emit_instruction_word(0x79400026);                                  // 32: ldrh w6, [x1]
    b.add_sym_reloc(32, tbl, R_AARCH64_LDST16_ABS_LO12_NC, 2);
    b.emit_instruction_word(0xB9400027);                                  // 36: ldr w7, [x1]
    b.add_sym_reloc(36, tbl, R_AARCH64_LDST32_ABS_LO12_NC, 4);
    b.emit_instruction_word(0x3DC00028);                                  // 40: ldr q8, [x1]
    b.add_sym_reloc(40, tbl, R_AARCH64_LDST128_ABS_LO12_NC, 0);
    b.emit_instruction_word(kRet);
    b.define_func_sym("g", false);
    b.emit_instruction_word(kRet);
    b.switch_section(".rodata", SHF_ALLOC, 16);
    b.emit_zero_bytes(4080);  // tbl's low 12 bits are 0xff0 when rodata is page-aligned plus 0
    b.define_object_sym("tbl", false);
    b.emit_zero_bytes(16);
    // tbl is at 4080 and 16 bytes long, so this word is at 4096, or tbl + 16, and the next at tbl
    // + 20. The first receives g's address, the second g - 4 minus its own address.
    b.emit_data_u32(0);
    b.add_sym_reloc(4096, g, R_AARCH64_ABS32, 0);
    b.emit_data_u32(0);
    b.add_sym_reloc(4100, g, R_AARCH64_PREL32, -4);
    b.switch_section(".data", SHF_ALLOC | SHF_WRITE, 8);
    // A non-zero word, so that the check at the end can tell an untouched word from a cleared one.
    b.emit_data_u64(0x1234);
    b.add_sym_reloc(0, b.intern_sym("other_fn"), R_AARCH64_ABS64, 0);
    units.push_back(finish(b));
  }
  units.push_back(one_function("other_fn", true));
  Linked l = link_to_file(units, "internal");
  const std::string syms = l.readelf("--dyn-syms");
  // Reads an address back from the dynamic symbols, so it works only for exported names. For a
  // missing one stoull gets an empty string and throws.
  auto value = [&](const std::string& name) { return std::stoull(dynsym_row(syms, name).substr(0, 16), nullptr, 16); };
  const std::uint64_t f = value("f"), g = value("g"), t = value("tbl");
  const std::string dis = l.objdump(f, f + 48);
  // All loads share the ADRP of tbl's own page. tbl is 16-byte aligned, so addends up to 8 stay
  // inside that page and the low 12 bits with the addend still form the right address.
  const std::string lines[] = {
      hex(f) + ": adrp x1, 0x" + hex(t & ~0xFFFull),
      hex(f + 4) + ": add x1, x1, #" + std::to_string(t & 0xFFF),
      hex(f + 8) + ": ldr x2, [x1, #" + std::to_string((t + 8) & 0xFFF) + "]",
      hex(f + 12) + ": ldrb w3, [x1, #" + std::to_string((t + 3) & 0xFFF) + "]",
      hex(f + 16) + ": b 0x" + hex(g),
      hex(f + 20) + ": adr x4, #" + std::to_string(static_cast<std::int64_t>(t - (f + 20))),
      hex(f + 24) + ": tbz w10, #0, 0x" + hex(g),
      hex(f + 28) + ": cbz x5, 0x" + hex(g),
      hex(f + 32) + ": ldrh w6, [x1, #" + std::to_string((t + 2) & 0xFFF) + "]",
      hex(f + 36) + ": ldr w7, [x1, #" + std::to_string((t + 4) & 0xFFF) + "]",
      hex(f + 40) + ": ldr q8, [x1, #" + std::to_string(t & 0xFFF) + "]",
  };
  for (const std::string& line : lines) EXPECT_NE(words_at(dis, line), "") << line << "\n" << dis;
  EXPECT_EQ(load_u32(l.out.bytes.data() + t + 16), g);
  EXPECT_EQ(load_u32(l.out.bytes.data() + t + 20), static_cast<std::uint32_t>(g - 4 - (t + 20)));

  // ABS64 to another unit's hidden function: a RELATIVE record whose addend is
  // the function's address (right after g); the data word stays as it was.
  EXPECT_EQ(dynsym_row(syms, "other_fn"), "");
  const std::string r = l.readelf("--dyn-relocations");
  // The needle starts at the info column: symbol 0, type 0x403. The words that follow are the type
  // and the addend, and since no symbol is named the addend is the complete target address.
  std::istringstream rel(words_at(r, "0000000000000403 R_AARCH64_RELATIVE"));
  std::string info, type, addend;
  rel >> info >> type >> addend;
  // words_at cuts off what stands before the needle, so the raw line is searched again to get the
  // offset column at its start.
  const std::string row = [&] {
    std::istringstream in(r);
    std::string line;
    while (std::getline(in, line))
      if (line.find("R_AARCH64_RELATIVE") != std::string::npos) return line;
    return std::string();
  }();
  ASSERT_NE(row, "") << r;
  const std::uint64_t data = std::stoull(row.substr(0, 16), nullptr, 16);
  EXPECT_EQ(std::stoull(addend, nullptr, 16), g + 4) << r;
  EXPECT_EQ(read_u64(l.out.bytes, data), 0x1234u);
  // References within the file are settled while linking, apart from the one absolute 64-bit
  // pointer, which has to be adjusted to the load address.
  EXPECT_EQ(l.out.dyn_reloc_count, 1u);
}

// The per-type range and alignment checks. ABS32 is probed at 0xFFFFFFFF and
// 2^32 through a section-relative addend fitted to the layout.
TEST(EtDyn, RelocationChecks) {
  // Links twice. The first link, with addend 0, reveals where .text lands; the second uses target
  // - text as the addend, so that the sum is exactly the wanted value. This works because the
  // addend does not alter the layout.
  auto abs32_at = [](std::uint64_t target) {
    auto make = [](std::int64_t addend) {
      A64ObjectBuilder b;
      text_fn(b);
      std::size_t ro = b.switch_section(".rodata", SHF_ALLOC, 4);
      b.emit_data_u32(0);
      b.add_section_reloc(ro, {0, {}, 0, addend, R_AARCH64_ABS32});
      std::vector<CompiledObjectUnit> u;
      u.push_back(finish(b));
      return u;
    };
    // text_fn, the only export, starts .text: .dynsym entry 1's st_value.
    const std::uint64_t text = read_u64(link_ok(make(0)).bytes, 232 + 24 + 8);
    return link_aarch64_et_dyn(make(static_cast<std::int64_t>(target - text)));
  };
  {
    // 0xFFFFFFFF is the largest value the unsigned field can hold, and one more must be rejected.
    // Probing both sides of the limit catches an off-by-one comparison or a signed one.
    auto ok = abs32_at(0xFFFFFFFF);
    EXPECT_TRUE(ok.ok()) << ok.error();
    auto bad = abs32_at(0x100000000);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "R_AARCH64_ABS32 overflow for '' (0x100000000)");
  }
  struct Case {
    const char* what;
    std::function<void(A64ObjectBuilder&)> fill;
    std::string error_prefix;
  };
  // The two prefixes ending in 0x stop before an address that depends on the layout. An empty
  // prefix means that the link must succeed.
  const Case cases[] = {
      {"ldst64 unaligned",
       [](A64ObjectBuilder& b) {
         text_fn(b);
         b.emit_instruction_word(0xF9400022);
         // text_fn is at the 16-aligned start of .text, so adding 4 gives an address that is no
         // multiple of 8. The scaled offset of a 64-bit load cannot express it.
         b.add_sym_reloc(4, b.intern_sym("text_fn"), R_AARCH64_LDST64_ABS_LO12_NC, 4);
       },
       "unaligned LDST_LO12 target 0x"},
      {"ldst16 unaligned",
       [](A64ObjectBuilder& b) {
         text_fn(b);
         b.emit_instruction_word(0x79400026);
         b.add_sym_reloc(4, b.intern_sym("text_fn"), R_AARCH64_LDST16_ABS_LO12_NC, 1);
       },
       "unaligned LDST_LO12 target 0x"},
      {"condbr19 across sections",
       [](A64ObjectBuilder& b) {
         text_fn(b);
         LabelId far = b.new_label();
         // The branch is at offset 4 and .text ends at 8, where .text.far follows. The label is
         // 2^20 bytes further on, so the distance is 2^20 + 4 = 1048580, beyond the limit of 2^20
         // - 4. The label lies in another section, so the range is checked by the linker and not
         // when the unit is built. The next two cases use the same arithmetic.
         b.emit_cbz_label(0, 1, far);
         b.switch_section(".text.far", SHF_ALLOC | SHF_EXECINSTR, 4);
         b.emit_zero_bytes(1 << 20);
         b.bind_label(far);
         b.emit_instruction_word(kRet);
       },
       "condbr19 out of range (1048580)"},
      {"tstbr14 across sections",
       [](A64ObjectBuilder& b) {
         text_fn(b);
         LabelId far = b.new_label();
         b.emit_tbz_label(1, far);
         b.switch_section(".text.far", SHF_ALLOC | SHF_EXECINSTR, 4);
         // The 14-bit field reaches just under 2^15 bytes, so a smaller filler is enough: 2^15 + 4
         // = 32772.
         b.emit_zero_bytes(1 << 15);
         b.bind_label(far);
       },
       "tstbr14 out of range (32772)"},
      {"adr21 across sections",
       [](A64ObjectBuilder& b) {
         text_fn(b);
         LabelId far = b.new_label();
         b.emit_label_fixup_word(0x10000000, FixupKind::Adr21, far);
         b.switch_section(".text.far", SHF_ALLOC | SHF_EXECINSTR, 4);
         b.emit_zero_bytes(1 << 20);
         b.bind_label(far);
       },
       "adr21 out of range (1048580)"},
      {"unknown type",
       [](A64ObjectBuilder& b) {
         text_fn(b);
         b.emit_instruction_word(0);
         b.add_sym_reloc(4, b.intern_sym("text_fn"), 999, 0);
       },
       "unsupported internal relocation type 999 for 'text_fn'"},
      {"prel32 unaligned is fine, ldst8 never fails",
       [](A64ObjectBuilder& b) {
         text_fn(b);
         b.emit_instruction_word(0x39400023);
         // A byte load has an unscaled offset, so the odd addend 7 is valid. The 32-bit relative
         // word below takes an odd result as well.
         b.add_sym_reloc(4, b.intern_sym("text_fn"), R_AARCH64_LDST8_ABS_LO12_NC, 7);
         b.emit_data_u32(0);
         b.add_sym_reloc(8, b.intern_sym("text_fn"), R_AARCH64_PREL32, 3);
       },
       ""},
  };
  for (const Case& c : cases) {
    auto units = units_of({c.fill});
    auto r = link_aarch64_et_dyn(units);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << c.what << ": " << r.error();
    // For the alignment messages the text after the address is checked too: the symbol name and
    // the start of the shift.
    if (c.error_prefix.back() == 'x') {
      EXPECT_NE(r.error().find(" for 'text_fn' (shift="), std::string::npos) << r.error();
    }
  }
}

// The same units give the same bytes, however often they are linked.
TEST(EtDyn, RelinkingGivesIdenticalBytes) {
  // Each call builds new units, so the comparison also covers the builder and would show any order
  // that depends on memory addresses or hashing.
  auto make = [] {
    std::vector<CompiledObjectUnit> units;
    for (int u = 0; u < 4; ++u) {
      A64ObjectBuilder b;
      for (int i = 0; i < 50; ++i) {
        const std::string name = "fn_" + std::to_string(u) + "_" + std::to_string(i);
        // Every third function is hidden: i = 0, 3, up to 48, which is 17 of the 50 in each unit.
        SymId f = b.define_func_sym(name, i % 3 == 0);
        b.cfi_startproc();
        // Calls the function with the same number in the next unit, and unit 3 wraps round to unit
        // 0. Each unit therefore refers to another one, in part through hidden symbols.
        b.emit_bl_sym(b.intern_sym("fn_" + std::to_string((u + 1) % 4) + "_" + std::to_string(i)));
        b.emit_bl_sym(b.intern_sym("runtime_" + std::to_string(i % 7)));
        b.cfi_def_cfa_offset(16);
        b.emit_instruction_word(kRet);
        b.cfi_endproc();
        b.set_sym_size(f);
      }
      b.switch_section(".data.rel.ro", SHF_ALLOC | SHF_WRITE, 8);
      for (int i = 0; i < 10; ++i) {
        b.emit_data_u64(0);
        b.add_sym_reloc(8 * i, b.intern_sym("data_" + std::to_string(i % 4)), R_AARCH64_ABS64, i);
      }
      units.push_back(finish(b));
    }
    return units;
  };
  const auto first = link_ok(make());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(link_ok(make()).bytes, first.bytes);
  // The result with two or eight threads is compared with the default link, so work done in
  // parallel must be put together in a fixed order.
  for (std::size_t threads : {2, 8}) {
    auto r = link_aarch64_et_dyn(make(), threads);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->bytes, first.bytes) << threads << " threads";
  }
  // 200 functions less 4 * 17 hidden ones leave 132 exports. The imports are runtime_0 to
  // runtime_6, called through stubs, and data_0 to data_3, which are only stored in data: 11 in
  // all.
  EXPECT_EQ(first.export_count, 4u * 50 - 4 * 17);
  EXPECT_EQ(first.plt_count, 7u);
  EXPECT_EQ(first.import_count, 11u);
}

// A text of 144 MiB: calls across it go through one island placed before the
// text section nearest the middle; far calls to the PLT take it too.
TEST(EtDyn, BranchIslandOnALargeText) {
  // Three sections of 48 MiB put far_fn more than 128 MiB from start, too far for a direct branch.
  // They are separate sections because the island is placed between sections.
  constexpr std::size_t kFill = std::size_t(48) << 20;
  A64ObjectBuilder b;
  b.define_func_sym("start", false);
  SymId far = b.intern_sym("far_fn"), ext = b.intern_sym("ext_import");
  // Two calls to one target show that they share an island entry.
  b.emit_bl_sym(far);
  b.emit_bl_sym(far);
  b.emit_b_sym(ext);
  b.emit_instruction_word(kRet);
  b.emit_instruction_word(kRet);
  for (const char* name : {".text.f1", ".text.f2", ".text.f3"}) {
    b.switch_section(name, SHF_ALLOC | SHF_EXECINSTR, 4);
    b.emit_zero_bytes(kFill);
  }
  b.switch_section(".text.end", SHF_ALLOC | SHF_EXECINSTR, 4);
  b.define_func_sym("far_fn", false);
  b.emit_bl_sym(ext);
  b.emit_bl_sym(b.intern_sym("start"));
  b.emit_instruction_word(kRet);
  std::vector<CompiledObjectUnit> units;
  units.push_back(finish(b));
  Linked l = link_to_file(units, "island");
  const std::string syms = l.readelf("--dyn-syms");
  auto value = [&](const std::string& name) { return std::stoull(dynsym_row(syms, name).substr(0, 16), nullptr, 16); };
  const std::uint64_t start = value("start"), far_fn = value("far_fn");
  // There is a single import, so one 16-byte stub lies directly in front of .text.
  const std::uint64_t plt = start - 16;
  // The island sits before .text.f2 (start + 20 + 48 MiB, aligned to 16) and
  // reserves (3 + 64) entries; f2, f3 and far_fn move up by that much.
  const std::uint64_t island = align_up(start + 20 + kFill, 16);
  // The reserved entries are four bytes each, 268 in total. Leaving them out of the sum would put
  // far_fn too low, as two fillers follow the island.
  EXPECT_EQ(far_fn, island + 67 * 4 + 2 * kFill);
  const std::string near = l.objdump(start, start + 12);
  // Entries are in order of target address: the stub, start, then far_fn, at offsets 0, 4 and 8.
  // From the island the targets are about 48 MiB back and 96 MiB ahead, so each entry reaches its
  // own with one branch.
  EXPECT_NE(words_at(near, hex(start) + ": bl 0x" + hex(island + 8)), "") << near;
  EXPECT_NE(words_at(near, hex(start + 4) + ": bl 0x" + hex(island + 8)), "") << near;
  // The stub is only 24 bytes behind this branch, so it goes there directly although the island
  // has an entry for the same target.
  EXPECT_NE(words_at(near, hex(start + 8) + ": b 0x" + hex(plt)), "") << near;
  const std::string entries = l.objdump(island, island + 16);
  EXPECT_NE(words_at(entries, hex(island) + ": b 0x" + hex(plt)), "") << entries;
  EXPECT_NE(words_at(entries, hex(island + 4) + ": b 0x" + hex(start)), "") << entries;
  EXPECT_NE(words_at(entries, hex(island + 8) + ": b 0x" + hex(far_fn)), "") << entries;
  EXPECT_EQ(load_u32(l.out.bytes.data() + island + 12), 0u);  // spare entries stay zero
  const std::string back = l.objdump(far_fn, far_fn + 8);
  // The same stub is out of reach from far_fn, so this call uses the first island entry and the
  // next one uses the second.
  EXPECT_NE(words_at(back, hex(far_fn) + ": bl 0x" + hex(island)), "") << back;
  EXPECT_NE(words_at(back, hex(far_fn + 4) + ": bl 0x" + hex(island + 4)), "") << back;
  const std::string s = l.readelf("-S");
  // The header's address column is padded to 16 digits, so the needle is padded in the same way.
  EXPECT_NE(words_at(s, ".text PROGBITS " + std::string(16 - hex(start).size(), '0') + hex(start)), "") << s;
}

TEST(EtDyn, IslandHelpers) {
  // The result is an index into starts. A midpoint outside the list gives the first or last entry,
  // and a tie goes to the lower one: 150 is 50 from both 100 and 200 and gives 0, while 151 gives
  // 1.
  const std::uint64_t starts[] = {100, 200, 300, 400};
  struct Mid {
    std::uint64_t midpoint;
    std::size_t pos;
  };
  for (const Mid m : {Mid{0, 0}, Mid{149, 0}, Mid{150, 0}, Mid{151, 1}, Mid{250, 1}, Mid{399, 3}, Mid{1000, 3}})
    EXPECT_EQ(nearest_text_section(starts, m.midpoint), m.pos) << m.midpoint;

  // island_targets is sorted, and the entry for target k is at island_start + 4 * k. So
  // 0x10000004, at index 2, is served by 0x8000008.
  IslandPlan plan;
  plan.island_start = 0x8000000;
  plan.island_targets = {0x100, 0x10000000, 0x10000004};
  struct Reach {
    std::uint64_t p, t;
    std::optional<std::uint64_t> entry;
  };
  // p is the branch and t its final target; entry is the island address to branch to, if there is
  // one. The third case shows that a target close to the branch still yields its entry. In the
  // last case the distance to the entry, 0x7ffff02, is within reach but not a multiple of 4.
  const Reach cases[] = {
      {0x100000, 0x10000000, 0x8000004},
      {0x200, 0x10000004, 0x8000008},
      {0x200, 0x100, 0x8000000},
      {0x100000, 0x10000008, std::nullopt},                  // not a target
      {0x8000000 + (std::uint64_t(1) << 27) + 4, 0x100, std::nullopt},  // entry behind reach
      {0x102, 0x10000000, std::nullopt},                     // misaligned branch
  };
  for (const Reach& c : cases) EXPECT_EQ(island_reaches(plan, c.p, c.t), c.entry) << hex(c.p) << " " << hex(c.t);
}

// A writable executable section is data: it follows the GOT in the
// read-write segment. The same local name in two units is no conflict.
TEST(EtDyn, WritableCodeIsDataAndLocalsMayRepeat) {
  // The units differ in more than the repeated local name: the first also has a section that is
  // both writable and executable, to see which of the two flags decides its segment.
  auto units = units_of({[](A64ObjectBuilder& b) {
                           text_fn(b);
                           b.define_local_func_sym("same_local");
                           b.emit_instruction_word(kRet);
                           b.switch_section(".wx", SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR, 16);
                           b.define_func_sym("wx_fn", false);
                           b.emit_instruction_word(kRet);
                         },
                         [](A64ObjectBuilder& b) {
                           b.define_local_func_sym("same_local");
                           b.emit_instruction_word(kRet);
                         }});
  Linked l = link_to_file(units, "wx");
  const std::string syms = l.readelf("--dyn-syms");
  // .dynamic has 5 entries (80 bytes) at 0x1000, no GOT; .wx at the next 16.
  EXPECT_EQ(dynsym_row(syms, "wx_fn"), "0000000000001050 0 FUNC GLOBAL DEFAULT 2 wx_fn") << syms;
  EXPECT_EQ(load_u32(l.out.bytes.data() + 0x1050), kRet);
  // 80 bytes of .dynamic plus the single RET in .wx give 84, or 0x54.
  EXPECT_EQ(l.out.rw_file_size, 0x54u);
}

}  // namespace
}  // namespace a64_elf::et_dyn
