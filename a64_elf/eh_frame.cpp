// .eh_frame bytes (see eh_frame.hpp). Every FDE is padded with DW_CFA_nop to
// a multiple of 8 so that the next one starts aligned.
#include "a64_elf/eh_frame.hpp"

namespace a64_elf::eh_frame {
namespace {

// The CIE: "zR", code alignment 4, data alignment -8, return address x30,
// FDE pointers pcrel|sdata4, CFA = sp + 0, padded with four DW_CFA_nop.
constexpr std::uint8_t kCie[24] = {
    0x14, 0x00, 0x00, 0x00,  // length 20
    0x00, 0x00, 0x00, 0x00,  // CIE id
    0x01,                    // version
    0x7A, 0x52, 0x00,        // "zR"
    0x04,                    // code alignment factor
    0x78,                    // data alignment factor -8
    0x1E,                    // return address register
    0x01,                    // augmentation data length
    0x1B,                    // DW_EH_PE_pcrel | DW_EH_PE_sdata4
    0x0C, 0x1F, 0x00,        // DW_CFA_def_cfa sp, 0
    0x00, 0x00, 0x00, 0x00,  // DW_CFA_nop
};

// Call-frame instruction opcodes.
constexpr std::uint8_t DW_CFA_advance_loc = 0x40;
constexpr std::uint8_t DW_CFA_advance_loc1 = 0x02;
constexpr std::uint8_t DW_CFA_advance_loc2 = 0x03;
constexpr std::uint8_t DW_CFA_advance_loc4 = 0x04;
constexpr std::uint8_t DW_CFA_offset = 0x80;
constexpr std::uint8_t DW_CFA_offset_extended = 0x05;
constexpr std::uint8_t DW_CFA_offset_extended_sf = 0x11;
constexpr std::uint8_t DW_CFA_remember_state = 0x0A;
constexpr std::uint8_t DW_CFA_restore_state = 0x0B;
constexpr std::uint8_t DW_CFA_def_cfa_offset = 0x0E;

void put_uleb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? b | 0x80 : b);
  } while (v);
}

void put_sleb(Bytes& out, std::int64_t v) {
  for (;;) {
    const std::uint8_t b = v & 0x7F;
    v >>= 7;  // arithmetic: the sign bit is kept
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      out.push_back(b);
      return;
    }
    out.push_back(b | 0x80);
  }
}

void put_advance(Bytes& out, std::uint32_t delta) {
  const std::uint32_t f = delta / 4;
  if (delta < 256) {
    out.push_back(static_cast<std::uint8_t>(DW_CFA_advance_loc + f));
  } else if (delta < 1024) {
    out.push_back(DW_CFA_advance_loc1);
    out.push_back(static_cast<std::uint8_t>(f));
  } else if (delta < 0x40000) {
    out.push_back(DW_CFA_advance_loc2);
    put_u16(out, static_cast<std::uint16_t>(f));
  } else {
    out.push_back(DW_CFA_advance_loc4);
    put_u32(out, f);
  }
}

void put_op(Bytes& out, const CfiOp& op) {
  switch (op.kind) {
    case CfiKind::DefCfaOffset:
      out.push_back(DW_CFA_def_cfa_offset);
      put_uleb(out, op.a);
      return;
    case CfiKind::Offset: {
      // Factored by the data alignment -8: an offset the factor cannot express
      // would describe a different slot, so it is the emitter's bug.
      if (op.b % 8 != 0) {
        platform::die("call-frame offset " + std::to_string(op.b) + " of register " + std::to_string(op.a) +
                      " is not a multiple of 8");
      }
      const std::int64_t factored = -static_cast<std::int64_t>(op.b) / 8;
      if (factored < 0) {  // above the CFA: only the signed form holds it
        out.push_back(DW_CFA_offset_extended_sf);
        put_uleb(out, op.a);
        put_sleb(out, factored);
        return;
      }
      if (op.a < 64) {
        out.push_back(static_cast<std::uint8_t>(DW_CFA_offset + op.a));
      } else {
        out.push_back(DW_CFA_offset_extended);
        put_uleb(out, op.a);
      }
      put_uleb(out, static_cast<std::uint64_t>(factored));
      return;
    }
    case CfiKind::RememberState: out.push_back(DW_CFA_remember_state); return;
    case CfiKind::RestoreState: out.push_back(DW_CFA_restore_state); return;
  }
  platform::die("unknown call-frame operation kind " + std::to_string(static_cast<std::uint32_t>(op.kind)));
}

}  // namespace

EhFrame build_eh_frame(std::span<const FdeRecord> records) {
  EhFrame out;
  if (records.empty()) return out;
  out.bytes.reserve(sizeof kCie + records.size() * 32);
  out.bytes.insert(out.bytes.end(), std::begin(kCie), std::end(kCie));
  out.relocs.reserve(records.size());
  for (const FdeRecord& r : records) {
    const std::size_t o = out.bytes.size();
    put_u32(out.bytes, 0);  // length, set below
    put_u32(out.bytes, static_cast<std::uint32_t>(o + 4));
    put_u32(out.bytes, 0);  // pc_begin, fixed up by the linker
    out.relocs.push_back({o + 8, r.section, static_cast<std::int64_t>(r.start)});
    put_u32(out.bytes, r.length);
    out.bytes.push_back(0);  // augmentation data length
    std::uint32_t loc = 0;
    for (const CfiOp& op : r.ops) {
      if (op.pc_delta > loc) {
        put_advance(out.bytes, op.pc_delta - loc);
        loc = op.pc_delta;
      }
      put_op(out.bytes, op);
    }
    out.bytes.resize(align_up(out.bytes.size(), 8), 0);
    store_u32(out.bytes.data() + o, static_cast<std::uint32_t>(out.bytes.size() - o - 4));
  }
  return out;
}

}  // namespace a64_elf::eh_frame
