// The framed body and its compile driver. Every attempt writes into the two
// pending streams of the shard only; the builder sees the function once an
// attempt fits its mode's limits, so a retry leaves nothing behind but labels.
#include "arm32_to_a64/emitter/framed.hpp"

#include <algorithm>
#include <string>

#include "arm32_to_a64/emit_ops.hpp"
#include "arm32_to_a64/emitter/frameless.hpp"
#include "arm32_to_a64/emitter/mod.hpp"
#include "arm32_to_a64/insn_bits.hpp"
#include "arm32_to_a64/runtime_abi.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace abi = runtime_abi;
using a64_elf::LabelId;

// Fixed words of the frame, the exits and the helper call.
constexpr std::uint32_t kPushFrame = 0xA9BE7BFD;    // STP X29, X30, [SP, #-32]!
constexpr std::uint32_t kMovFpSp = 0x910003FD;      // MOV X29, SP
constexpr std::uint32_t kStoreVfpSlot = 0xF9000BF7;  // STR X23, [SP, #16]: the frame record's VFP block
constexpr std::uint32_t kPopFrame = 0xA8C27BFD;     // LDP X29, X30, [SP], #32
constexpr std::uint32_t kRet = 0xD65F03C0;          // RET
constexpr std::uint32_t kFrameArg = 0x910043E2;     // ADD X2, SP, #16
constexpr std::uint32_t kMovX3Ctx = 0xAA1403E3;     // MOV X3, X20
constexpr std::uint32_t kMovX4State = 0xAA1503E4;   // MOV X4, X21
constexpr std::uint32_t kMovzW5 = 0x52800005;     // MOVZ W5, #imm16 (imm at bit 5)
constexpr std::uint32_t kStoreBudget = 0xB9004E84;  // STR W4, [X20, #0x4C]
constexpr std::uint32_t kLoadBudget = 0xB9404E84;   // LDR W4, [X20, #0x4C]
constexpr std::uint32_t kSubBudget = 0x51000484;    // SUB W4, W4, #1
constexpr std::uint32_t kCmpW3W9 = 0x6B09007F;      // CMP W3, W9
constexpr std::uint32_t kMovW9W3 = 0x2A0303E9;      // MOV W9, W3
constexpr std::uint32_t kLslX0X9 = 0xD3607D20;      // LSL X0, X9, #32
constexpr std::uint32_t kAddX0Imm = 0x91000000;     // ADD X0, X0, #imm12 (imm at bit 10)
constexpr std::uint32_t kMovX1Zero = 0xAA1F03E1;    // MOV X1, XZR
constexpr std::uint32_t kFrameSize = 32;

// Flag transfers between the guest flag bytes (N, Z, C, V at x21 + 0x3C, each
// 0 or 1) and host NZCV (bits 31-28). A multiply by a sum of powers of two
// moves the four bits at once: the partial products never meet.
constexpr std::uint32_t kLoadFlagWord = 0xB9403EA9;  // LDR W9, [X21, #0x3C]
constexpr std::uint32_t kGatherFlags = 0x80402010;   // bytes 0-3 bit 0 -> bits 31, 30, 29, 28
constexpr std::uint32_t kMulW9W10 = 0x1B0A7D29;      // MUL W9, W9, W10
constexpr std::uint32_t kMsrNzcvX9 = 0xD51B4209;     // MSR NZCV, X9
constexpr std::uint32_t kMrsX9Nzcv = 0xD53B4209;     // MRS X9, NZCV
constexpr std::uint32_t kRbitW9 = 0x5AC00129;        // RBIT W9, W9: N, Z, C, V to bits 0-3
constexpr std::uint32_t kScatterFlags = 0x00204081;  // bits 0-3 -> bytes 0-3 bit 0
constexpr std::uint32_t kStoreFlagWord = 0xB9003EA9;  // STR W9, [X21, #0x3C]
constexpr std::uint32_t kCsetW9Mi = 0x1A9F57E9;      // CSET W9, MI
constexpr std::uint32_t kCsetW9Eq = 0x1A9F17E9;      // CSET W9, EQ
constexpr std::uint32_t kStrb = 0x39000000;          // STRB Wt, [Xn, #imm12]
constexpr std::uint32_t kLdrb = 0x39400000;          // LDRB Wt, [Xn, #imm12]
constexpr std::uint32_t kLdrW = 0xB9400000;          // LDR Wt, [Xn, #imm12 * 4]
constexpr std::uint32_t kStrW = 0xB9000000;          // STR Wt, [Xn, #imm12 * 4]

constexpr std::uint32_t kCondAl = 14;

std::uint32_t state_byte(std::uint32_t op, std::uint32_t host, std::uint32_t offset) {
  return op | offset << 10 | abi::reg::kState << 5 | host;
}

std::uint32_t branch_target(std::uint32_t word, std::uint32_t pc) {
  const std::int32_t off = static_cast<std::int32_t>(word << 8) >> 6;
  return pc + 8 + static_cast<std::uint32_t>(off);
}

// Coprocessor 10 and 11 words: loads, stores, register transfers and operations.
bool is_vfp_word(std::uint32_t w) {
  if (insn_bits::cond(w) == 0xF) return false;
  return (w & 0x0E000E00) == 0x0C000A00 || (w & 0x0F000E00) == 0x0E000A00;
}

bool is_branch_imm(std::uint32_t w) { return (w & 0x0F000000) == 0x0A000000 && insn_bits::cond(w) != 0xF; }

}  // namespace

FramedBody::FramedBody(const ir::IrFunction& func, a64_elf::A64ObjectBuilder& builder, shard::ShardScratch& scratch,
                       std::uint8_t mode, std::uint8_t vfp_level)
    : func_(func), builder_(builder), scratch_(scratch), main_(scratch.main_stream), cold_(scratch.cold_stream),
      mode_(mode), vfp_level_(vfp_level) {
  main_.clear();
  cold_.clear();
  std::vector<std::uint32_t> starts;
  for (const auto& b : func.blocks) starts.push_back(b.start);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (std::uint32_t s : starts) labels_.emplace_back(s, builder.new_label());
  exit_common_ = builder.new_label();
  for (auto& l : exit_w9_) l = builder.new_label();
}

const LabelId* FramedBody::block_label(std::uint32_t address) const {
  auto it = std::lower_bound(labels_.begin(), labels_.end(), address,
                             [](const auto& p, std::uint32_t a) { return p.first < a; });
  return it != labels_.end() && it->first == address ? &it->second : nullptr;
}

void FramedBody::imm32(std::uint32_t rd, std::uint32_t value) { emit_ops::emit_mov_w_imm32(main_, rd, value); }

void FramedBody::load_reg(std::uint32_t host, std::uint32_t n, std::uint32_t pc) {
  if (n == 15) return imm32(host, pc + 8);
  word(kLdrW | n << 10 | abi::reg::kState << 5 | host);
}

void FramedBody::store_reg(std::uint32_t host, std::uint32_t n) {
  if (n >= 15) platform::die("guest pc stored as a register");
  word(kStrW | n << 10 | abi::reg::kState << 5 | host);
}

void FramedBody::load_flags_to_nzcv() {
  word(kLoadFlagWord);
  imm32(10, kGatherFlags);
  word(kMulW9W10);
  emit_ops::emit_and_w_imm(main_, 9, 9, 0xF0000000u);
  word(kMsrNzcvX9);
}

void FramedBody::store_nzcv_flags() {
  word(kMrsX9Nzcv);
  word(kRbitW9);
  imm32(10, kScatterFlags);
  word(kMulW9W10);
  emit_ops::emit_and_w_imm(main_, 9, 9, 0x01010101u);
  word(kStoreFlagWord);
}

void FramedBody::store_nz_flags() {
  word(kCsetW9Mi);
  store_flag_byte(9, 0);
  word(kCsetW9Eq);
  store_flag_byte(9, 1);
}

void FramedBody::store_flag_byte(std::uint32_t host, std::uint32_t index) {
  word(state_byte(kStrb, host, abi::state::kFlagN + index));
}

void FramedBody::load_flag_byte(std::uint32_t host, std::uint32_t index) {
  word(state_byte(kLdrb, host, abi::state::kFlagN + index));
}

void FramedBody::branch_cond(std::uint32_t cond, LabelId l) {
  if (mode_ != 2) return main_.push({ColdKind::BCondLabel, cond, l.index});
  const LabelId over = new_label();
  main_.push({ColdKind::BCondLabel, cond ^ 1, over.index});
  branch(l);
  bind(over);
}

std::optional<LabelId> FramedBody::begin_cond(std::uint32_t w) {
  const std::uint32_t cond = insn_bits::cond(w);
  if (cond == kCondAl) return std::nullopt;
  const LabelId skip = new_label();
  load_flags_to_nzcv();
  branch_cond(cond ^ 1, skip);  // ARM and A64 number the conditions alike
  return skip;
}

void FramedBody::cold_exit_at(std::uint32_t pc, std::uint32_t code) {
  emit_ops::emit_mov_w_imm32(cold_, 9, pc);
  exit_w9_used_[code] = true;
  cold_.push({ColdKind::BLabel, exit_w9_[code].index, 0});
}

void FramedBody::emit_body() {
  word(kPushFrame);
  main_.push({ColdKind::CfaOffset, kFrameSize, 0});
  main_.push({ColdKind::RegSaved, 29, pack(static_cast<std::uint32_t>(-32), 0)});
  main_.push({ColdKind::RegSaved, 30, pack(static_cast<std::uint32_t>(-24), 0)});
  word(kMovFpSp);
  word(kStoreVfpSlot);
  emit_entry_dispatch();
  std::vector<const ir::IrBlock*> order;
  for (const auto& b : func_.blocks) order.push_back(&b);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->start < b->start; });
  // A block discovered twice at one start is emitted once.
  order.erase(std::unique(order.begin(), order.end(), [](auto* a, auto* b) { return a->start == b->start; }),
              order.end());
  if (order.empty()) {
    // No code: leave through the runtime at the entry.
    imm32(9, func_.entry);
    exit_w9_used_[5] = true;
    branch(exit_w9_[5]);
  } else if (order.front()->start != func_.entry) {
    const LabelId* l = block_label(func_.entry);
    if (!l) platform::die("function entry without a block label");
    branch(*l);
  }
  for (std::size_t i = 0; i < order.size(); ++i) emit_block(*order[i], i + 1 < order.size() ? order[i + 1] : nullptr);
  emit_shared_exits();
}

// Entered with w0 = 0 at the entry; otherwise w3 names a block start to resume
// at, and any other address goes back to the runtime.
void FramedBody::emit_entry_dispatch() {
  const auto& list = func_.block_starts.empty() ? func_.resume_points : func_.block_starts;
  std::vector<std::uint32_t> resume;
  for (std::uint32_t a : list)
    if (a != func_.entry && block_label(a)) resume.push_back(a);
  if (resume.empty() && func_.block_starts.empty() && func_.resume_points.empty()) return;
  const LabelId n = new_label();
  if (mode_ != 2) {
    main_.push({ColdKind::CbnzLabel, 0, pack(abi::reg::kEntryResume, n.index)});
  } else {
    const LabelId m = new_label();
    main_.push({ColdKind::CbzLabel, 0, pack(abi::reg::kEntryResume, m.index)});
    branch(n);
    bind(m);
  }
  cold_.push({ColdKind::BindLabel, n.index, 0});
  for (std::uint32_t a : resume) {
    emit_ops::emit_mov_w_imm32(cold_, 9, a);
    cold_.emit_word(kCmpW3W9);
    const LabelId target = *block_label(a);
    if (mode_ != 2) {
      cold_.push({ColdKind::BCondLabel, 0 /* EQ */, target.index});
    } else {
      const LabelId over = new_label();
      cold_.push({ColdKind::BCondLabel, 1 /* NE */, over.index});
      cold_.push({ColdKind::BLabel, target.index, 0});
      cold_.push({ColdKind::BindLabel, over.index, 0});
    }
  }
  cold_.emit_word(kMovW9W3);
  exit_w9_used_[5] = true;
  cold_.push({ColdKind::BLabel, exit_w9_[5].index, 0});
}

void FramedBody::emit_block(const ir::IrBlock& block, const ir::IrBlock* next) {
  bind(*block_label(block.start));
  // Budget: a block entered with w4 = 0 leaves with code 3 at its start.
  const LabelId blim = new_label();
  if (mode_ != 2) {
    main_.push({ColdKind::CbzLabel, 0, pack(abi::reg::kBudget, blim.index)});
  } else {
    const LabelId m = new_label();
    main_.push({ColdKind::CbnzLabel, 0, pack(abi::reg::kBudget, m.index)});
    branch(blim);
    bind(m);
  }
  word(kSubBudget);
  cold_.push({ColdKind::BindLabel, blim.index, 0});
  cold_exit_at(block.start, static_cast<std::uint32_t>(abi::ExitCode::BudgetExhausted));

  bool falls_through = true;
  for (std::size_t i = 0; i < block.insns.size(); ++i) {
    const auto& insn = block.insns[i];
    emit_insn(block, insn, i + 1 == block.insns.size());
    if (i + 1 == block.insns.size())
      falls_through = !(is_branch_imm(insn.word) && insn_bits::cond(insn.word) == kCondAl);
  }
  if (!falls_through || (next && next->start == block.end)) return;
  if (const LabelId* l = block_label(block.end)) return branch(*l);
  imm32(9, block.end);
  exit_w9_used_[1] = true;
  branch(exit_w9_[1]);
}

void FramedBody::emit_insn(const ir::IrBlock&, const ir::IrInsn& insn, bool last) {
  const std::uint32_t w = insn.word, pc = insn.address;
  if (w == 0) {
    // Not wholly inside the image (or ANDEQ r0, r0, r0): the runtime reads the real word.
    imm32(9, pc);
    exit_w9_used_[5] = true;
    return branch(exit_w9_[5]);
  }
  if (try_emit_local_branch(insn)) return;
  if (try_emit_data_processing(*this, w, pc)) return;
  if (try_emit_multiply(*this, w, pc)) return;
  if (try_emit_media(*this, w, pc)) return;
  if (!last) return emit_exec_helper(w, pc);
  // The block's end (a call, return, indirect branch, supervisor call): the
  // runtime executes it where it stands, so it also knows the last guest pc.
  imm32(9, pc);
  exit_w9_used_[5] = true;
  branch(exit_w9_[5]);
}

// B and B<cond>: to a block of this function directly, elsewhere through a
// continue exit at the target. BL sets lr and continues at the callee's entry
// the same way; the callee's return comes back at the resume block after it.
bool FramedBody::try_emit_local_branch(const ir::IrInsn& insn) {
  if (!is_branch_imm(insn.word)) return false;
  const std::uint32_t cond = insn_bits::cond(insn.word), target = branch_target(insn.word, insn.address);
  const bool link = insn_bits::bit(insn.word, 24);
  const LabelId* l = link ? nullptr : block_label(target);
  if (l) {
    if (cond == kCondAl) return branch(*l), true;
    load_flags_to_nzcv();
    branch_cond(cond, *l);
    return true;
  }
  const LabelId skip = new_label();
  if (cond != kCondAl) {
    load_flags_to_nzcv();
    branch_cond(cond ^ 1, skip);
  }
  if (link) {
    imm32(9, insn.address + 4);
    store_reg(9, 14);
  }
  imm32(9, target);
  exit_w9_used_[1] = true;
  branch(exit_w9_[1]);
  bind(skip);
  return true;
}

// The runtime executes the word on the stored guest state: x0 = 0 continues
// after it, anything else is the exit pair of the function.
void FramedBody::emit_exec_helper(std::uint32_t w, std::uint32_t pc) {
  const bool vfp = is_vfp_word(w);
  imm32(0, w);
  imm32(1, pc);
  word(kStoreBudget);
  word(kFrameArg);
  word(kMovX3Ctx);
  word(kMovX4State);
  if (vfp) word(kMovzW5 | std::uint32_t{vfp_level_} << 5);
  const a64_elf::SymId helper = scratch_.intern_sym(builder_, vfp ? abi::import::kExecVfp : abi::import::kExecMisc);
  main_.push({ColdKind::BlSym, helper.index, 0});
  word(kLoadBudget);
  if (mode_ != 2) {
    main_.push({ColdKind::CbnzLabel, 1, pack(0, exit_common_.index)});
  } else {
    const LabelId m = new_label();
    main_.push({ColdKind::CbzLabel, 1, pack(0, m.index)});
    branch(exit_common_);
    bind(m);
  }
}

// Exit pair from w9 and a code, then the epilogue (last, so that its
// call-frame change covers nothing after it).
void FramedBody::emit_shared_exits() {
  for (std::uint32_t code = 0; code < 6; ++code) {
    if (!exit_w9_used_[code]) continue;
    cold_.push({ColdKind::BindLabel, exit_w9_[code].index, 0});
    cold_.emit_word(kLslX0X9);
    if (code) cold_.emit_word(kAddX0Imm | code << 10);
    cold_.emit_word(kMovX1Zero);
    cold_.push({ColdKind::BLabel, exit_common_.index, 0});
  }
  cold_.push({ColdKind::BindLabel, exit_common_.index, 0});
  cold_.emit_word(kPopFrame);
  cold_.push({ColdKind::CfaOffset, 0, 0});
  cold_.emit_word(kRet);
}

namespace {

std::uint64_t stream_bytes(const ColdBuf& s) {
  std::uint64_t n = 0;
  for (const auto& op : s.ops()) {
    switch (op.kind) {
      case ColdKind::BindLabel:
      case ColdKind::CfaOffset:
      case ColdKind::RegSaved:
      case ColdKind::RememberState:
      case ColdKind::RestoreState:
        break;
      case ColdKind::Align: n += op.b; break;
      default: n += 4;
    }
  }
  return n;
}

}  // namespace

void emit_function_with_retry(const ir::IrFunction& func, const shard::EmitConfig& cfg,
                              a64_elf::A64ObjectBuilder& builder, shard::ShardScratch& scratch,
                              const AttemptLimits& limits) {
  if (!cfg.sample_profile) {
    FnEmitter leaf = FnEmitter::new_with_options(func, cfg, builder, scratch, 0, true);
    if (try_emit_frameless_leaf(leaf)) return;
  }
  std::uint8_t mode = 0;
  for (;;) {
    FramedBody body(func, builder, scratch, mode, cfg.vfp_mode);
    body.emit_body();
    const std::uint64_t main = stream_bytes(body.main()), total = main + stream_bytes(body.cold());
    if (mode < 2 && total > limits.total_bytes) {
      mode = 2;
      continue;
    }
    if (mode == 0 && main > limits.main_bytes) {
      mode = 1;
      continue;
    }
    break;
  }
  builder.align(4);
  const a64_elf::SymId sym = builder.define_func_sym(abi::sym::fast_entry(func.entry), /*hidden=*/true);
  builder.cfi_startproc();
  scratch.main_stream.flush_into(builder);
  scratch.cold_stream.flush_into(builder);
  builder.cfi_endproc();
  builder.set_sym_size(sym);
  scratch.main_stream.clear();
  scratch.cold_stream.clear();
}

}  // namespace arm32_to_a64::emitter
