// ELF64 vocabulary shared by the object builder, the .eh_frame writer and the
// ET_DYN linker: the published AArch64 numbers as named constants, little-endian
// field writers over a byte vector, and the de-duplicating string table. Only
// what the plugin file uses is named here; nothing is read back from ELF files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace a64_elf {

using Bytes = std::vector<std::uint8_t>;

// Section flags and types.
inline constexpr std::uint64_t SHF_WRITE = 1;
inline constexpr std::uint64_t SHF_ALLOC = 2;
inline constexpr std::uint64_t SHF_EXECINSTR = 4;
inline constexpr std::uint32_t SHT_PROGBITS = 1;
inline constexpr std::uint32_t SHT_STRTAB = 3;
inline constexpr std::uint32_t SHT_DYNAMIC = 6;
inline constexpr std::uint32_t SHT_NOBITS = 8;
inline constexpr std::uint32_t SHT_DYNSYM = 11;

// Symbol types and visibilities.
inline constexpr std::uint8_t STT_NOTYPE = 0;
inline constexpr std::uint8_t STT_OBJECT = 1;
inline constexpr std::uint8_t STT_FUNC = 2;
inline constexpr std::uint8_t STV_DEFAULT = 0;
inline constexpr std::uint8_t STV_HIDDEN = 2;

// AArch64 relocation numbers.
inline constexpr std::uint32_t R_AARCH64_ABS64 = 257;
inline constexpr std::uint32_t R_AARCH64_ABS32 = 258;
inline constexpr std::uint32_t R_AARCH64_PREL32 = 261;
inline constexpr std::uint32_t R_AARCH64_ADR_PREL_LO21 = 274;
inline constexpr std::uint32_t R_AARCH64_ADR_PREL_PG_HI21 = 275;
inline constexpr std::uint32_t R_AARCH64_ADD_ABS_LO12_NC = 277;
inline constexpr std::uint32_t R_AARCH64_LDST8_ABS_LO12_NC = 278;
inline constexpr std::uint32_t R_AARCH64_TSTBR14 = 279;
inline constexpr std::uint32_t R_AARCH64_CONDBR19 = 280;
inline constexpr std::uint32_t R_AARCH64_JUMP26 = 282;
inline constexpr std::uint32_t R_AARCH64_CALL26 = 283;
inline constexpr std::uint32_t R_AARCH64_LDST16_ABS_LO12_NC = 284;
inline constexpr std::uint32_t R_AARCH64_LDST32_ABS_LO12_NC = 285;
inline constexpr std::uint32_t R_AARCH64_LDST64_ABS_LO12_NC = 286;
inline constexpr std::uint32_t R_AARCH64_LDST128_ABS_LO12_NC = 299;
inline constexpr std::uint32_t R_AARCH64_JUMP_SLOT = 1026;
inline constexpr std::uint32_t R_AARCH64_RELATIVE = 1027;

// Dynamic tags.
inline constexpr std::uint64_t DT_NULL = 0;
inline constexpr std::uint64_t DT_PLTRELSZ = 2;
inline constexpr std::uint64_t DT_STRTAB = 5;
inline constexpr std::uint64_t DT_SYMTAB = 6;
inline constexpr std::uint64_t DT_RELA = 7;
inline constexpr std::uint64_t DT_RELASZ = 8;
inline constexpr std::uint64_t DT_RELAENT = 9;
inline constexpr std::uint64_t DT_STRSZ = 10;
inline constexpr std::uint64_t DT_SYMENT = 11;
inline constexpr std::uint64_t DT_PLTREL = 20;
inline constexpr std::uint64_t DT_JMPREL = 23;

// Fixed A64 words the builder and linker write themselves.
inline constexpr std::uint32_t A64_NOP = 0xD503201F;
inline constexpr std::uint32_t A64_B = 0x14000000;
inline constexpr std::uint32_t A64_BL = 0x94000000;

// Little-endian stores: append, or overwrite in place (the caller has checked
// the range).
inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void store_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t load_u32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
         std::uint32_t(at[3]) << 24;
}

inline std::uint64_t align_up(std::uint64_t v, std::uint64_t a) {
  return a < 2 ? v : (v + a - 1) / a * a;
}

// ELF string table: starts with one NUL; the empty name is offset 0 and a name
// seen before returns its first offset.
class StringTable {
 public:
  StringTable() : bytes_(1, 0) {}
  std::uint32_t add(std::string_view name);
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::unordered_map<std::string, std::uint32_t> offsets_;
};

// 24-byte records of .dynsym and .rela.dyn / .rela.plt.
struct RawDynSym {
  std::uint32_t st_name = 0;
  std::uint8_t st_info = 0;
  std::uint8_t st_other = 0;
  std::uint16_t st_shndx = 0;
  std::uint64_t st_value = 0;
  std::uint64_t st_size = 0;
};
struct RawRela {
  std::uint64_t r_offset = 0;
  std::uint64_t r_info = 0;
  std::int64_t r_addend = 0;
};
void put_dynsym(Bytes& out, const RawDynSym& s);
void put_rela(Bytes& out, const RawRela& r);

}  // namespace a64_elf
