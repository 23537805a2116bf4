// ELF64 string table and record writers (see elf64.hpp).
#include "a64_elf/elf64.hpp"

namespace a64_elf {

std::uint32_t StringTable::add(std::string_view name) {
  if (name.empty()) return 0;
  // The 0 is a placeholder; a new name gets the size before its bytes are appended. In a new table
  // "ab" gets offset 1 and the next new name 4, past the NUL.
  auto [it, fresh] = offsets_.try_emplace(std::string(name), 0);
  if (fresh) {
    it->second = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    bytes_.push_back(0);
  }
  return it->second;
}

// Written field by field, so host padding and byte order cannot leak into the record.
void put_dynsym(Bytes& out, const RawDynSym& s) {
  put_u32(out, s.st_name);
  put_u8(out, s.st_info);
  put_u8(out, s.st_other);
  put_u16(out, s.st_shndx);
  put_u64(out, s.st_value);
  put_u64(out, s.st_size);
}

void put_rela(Bytes& out, const RawRela& r) {
  put_u64(out, r.r_offset);
  put_u64(out, r.r_info);
  put_u64(out, static_cast<std::uint64_t>(r.r_addend));
}

}  // namespace a64_elf
