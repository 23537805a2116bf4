// Guest memory access emission: every guest load, store and block transfer of one
// function. Reads probe the runtime's page table, writes resolve the page record
// through the region table and stamp the write generation; each access has its
// fast path in the main stream and a cold path that calls the shard's helper stub
// and comes back behind the fast path. The memory emitter lives beside the
// function's emission context for one attempt and keeps the state only memory
// code reads (write generation in x3, the per-instruction seed and constant
// tables, the call-site wrappers). The translation caches, stream forms and the
// write TLB are planned elsewhere; while their tables are empty they decline and
// the plain paths run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/runtime/helpers.hpp"

namespace arm32_to_a64::emitter {

using helpers::HelperKind;

// A read's request to leave the host address in x15 and the page offset in w16
// for later accesses through `base` (offset = accessed address - base value).
struct RcacheSeed {
  bool enable = false;
  std::uint8_t base = 0;
  std::int32_t offset = 0;
};
// A store's request to keep the page record, offset and host address of its page.
struct WcacheSeed {
  bool enable = false;
  std::uint8_t base = 0;
  std::int32_t offset = 0;
};

// One load or store multiple, decoded.
struct BlockTransfer {
  bool p = false, u = false, w = false, l = false;
  std::uint8_t rn = 0;
  std::uint16_t list = 0;
  std::uint32_t count = 0, bytes = 0, pc = 0, start_adj = 0, wb_adj = 0;
};
BlockTransfer decode_block_transfer(std::uint32_t word, std::uint32_t pc, std::uint32_t start_adj,
                                    std::uint32_t wb_adj);
// The list's registers in ascending order, and the size of the transfer group
// at position i of them at offset o from the transfer's host base: 8 or 4
// consecutive unpinned registers at a suitably aligned offset, else 2 or 1.
std::vector<std::uint8_t> block_list_regs(const BlockTransfer& t);
std::uint32_t block_group_size(const std::vector<std::uint8_t>& regs, std::size_t i, std::uint32_t o,
                               const planner::FunctionResourcePlan& plan);

// The call and dispatch paths of a load into PC, which the control-flow
// emitter owns; the memory paths only hand the loaded address over.
class LoadedPcSink {
 public:
  virtual void emit_loaded_pc(std::uint32_t word, std::uint32_t pc, std::uint64_t mode) = 0;

 protected:
  ~LoadedPcSink() = default;
};

// The host registers of a stream slot: the host address of the base's next
// access, and its page offset minus 4096 (0 or above: no translation).
struct StreamSlotRegs {
  std::uint8_t pointer, distance;
};

class MemoryEmitter {
 public:
  explicit MemoryEmitter(FnEmitter& e) : e_(e) {}

  // ---- state the framed emitter sets ----
  bool host_flags_mode = false;    // guest flags may stay in host NZCV across an access
  bool gen_in_x3 = false;          // x3 holds the write generation
  bool gen_reuse_in_cond = false;  // keep x3 inside conditional regions
  // Blocks and return addresses entered with x3 holding the write generation:
  // a call that comes back to one reloads it.
  AddrSet gen_reload_returns;
  std::uint32_t gen_stamp_deferred = 0;
  bool deferred_flush_skip = false;  // one shot: no deferred flush before the next helper call
  std::uint8_t wtlb_slot_mask = 0;   // s0-s3 holding live write-TLB keys
  bool call_site_wrappers = false;   // helper calls go through the per-function wrappers
  bool cache_refill = false;         // cold paths may refill a translation cache after a miss
  bool read_cache_on = false;        // x15/w16 belong to the read cache in this attempt
  bool loop_read_cache = false;      // the read cache outlives calls: each leaves the miss marker in w16
  bool frameless_attempt = false;
  bool stream_reads = false;          // the planner's stream bases read through their slots
  bool last_word_streamed = false;    // the word just translated was a stream read
  std::map<std::pair<std::uint8_t, std::uint16_t>, LabelId> wrapper_labels;
  std::optional<std::uint32_t> fpscr_cache_slot;  // set while w8 holds the FPSCR-mode cache
  std::optional<std::uint8_t> wcache_host_reg;
  std::optional<std::uint8_t> page_table_reg;  // pinned page-table register
  std::optional<std::uint32_t> w14_save_slot;  // frame slot for w14 across a direct runtime call
  AddrMap<std::uint32_t> const_addrs;          // instruction address -> constant guest address
  LoadedPcSink* control = nullptr;             // the call and dispatch paths of a load into PC
  AddressSet32 rcache_seeds;                   // loads that establish the read cache of their base
  AddressSet32 wcache_seeds;                   // stores that establish the write cache of theirs
  // In a carried store-stream loop: w17 holds the page offset of rn's value
  // and xH, when there is one, its host address (else each store loads the
  // host page from the record); the positions of the words that keep them so.
  struct StreamStore {
    std::uint8_t rn;
    std::optional<std::uint8_t> host;
  };
  std::optional<StreamStore> stream_store;
  // Self-loop blocks whose planned split copy carries its host pointers from
  // pass to pass (x15/w16, the write cache's record, w17 and host register):
  // every way in from outside leaves the miss marker in w16 and w17.
  AddressSet32 copy_loop_blocks;
  // Pipelined copy loops whose set-up entry translates the source into the
  // read cache and the destination into the write cache's registers (the
  // loop's own destination registers then), with a stamp of the page.
  AddressSet32 seeded_copy_loops;
  std::set<std::size_t> stream_store_words;

  // x3 was just loaded with the write generation (LDUR X3, [X22, #-0x20]) by
  // the caller's own word: at conditional depth 0, stores from here on use it.
  void note_generation_loaded();
  // x3 holds the write generation from here on: loaded unless it still does.
  void generation_load();
  // Where x3 last received the generation, when nothing in the main stream
  // since then may have changed it (no other write of x3, call, or join but
  // those of this emitter's helper paths); nothing otherwise.
  std::optional<std::size_t> generation_held_since() const;

  // ---- helper calls and faults ----
  void append_shard_mem_call(HelperKind kind, std::uint32_t arg, bool allow_wrapper);
  // Cold, through w13: the live keys (or those of `mask`) poisoned after a call.
  void emit_cold_wtlb_poison();
  void emit_cold_wtlb_poison(std::uint8_t mask);
  void emit_memory_fault(std::uint32_t pc, std::uint8_t addr_reg);
  void emit_cold_sw_deferred_flush(std::uint8_t record_reg);
  // Cold: the helper read of `size` bytes at guest address wA into wD
  // (sign-extended when asked); a fault leaves through the fault epilogue.
  void emit_cold_helper_read(std::uint32_t size, bool is_signed, std::uint32_t pc, std::uint8_t a, std::uint8_t d);

  // ---- read path ----
  void emit_fast_read_check_ex(std::uint8_t a, std::uint32_t size, LabelId slow, std::uint8_t o, bool keep_request);
  bool emit_fast_read_check_const_addr_ex(std::uint32_t c, std::uint32_t size, LabelId slow, std::uint8_t o,
                                          bool seed, bool request);
  // (constant probe used, flags kept in host NZCV)
  std::pair<bool, bool> emit_fast_read_check_for_pc_ex(std::uint32_t pc, std::uint8_t a, std::uint32_t size,
                                                       LabelId slow, std::uint8_t o, bool seed, bool request);
  void emit_fast_read(std::uint32_t size, std::uint32_t pc, std::uint8_t a, std::uint8_t d, bool to_s,
                      std::uint8_t sreg, RcacheSeed seed, bool is_signed);
  void emit_fast_read64(std::uint32_t pc, std::uint8_t a, RcacheSeed seed);
  void emit_fast_read64_pair(std::uint32_t pc, std::uint8_t a, std::uint8_t rl, std::uint8_t rh, RcacheSeed seed);

  // ---- translation caches ----
  // A load at `offset` from guest register `base` through the read cache
  // (x15/w16), or through the write cache (xH/w17) when only that holds the
  // base; false, with nothing emitted, when neither holds the base with the
  // offset in its window. Size 8 loads x0.
  bool try_emit_cached_read(std::uint32_t size, std::uint32_t pc, std::uint8_t base, std::int32_t offset,
                            std::uint8_t d, bool to_s, std::uint8_t sreg, bool is_signed);

  // A load of 1 or 4 bytes at Rn + (Rm shifted) through the read cache (or
  // the write cache with its host pointer) when it holds Rn at offset 0
  // (shift 0 LSL, 1 LSR, 2 ASR); false, with nothing emitted, otherwise and
  // inside conditional regions.
  bool try_emit_cached_reg_read(std::uint32_t size, std::uint32_t pc, std::uint8_t rn, std::uint8_t rm,
                                std::uint32_t shift_type, std::uint32_t amount, std::uint8_t d);
  // Whether the write cache holds `base` with `offset` inside its window.
  bool cached_base_offset_fits(std::uint32_t size, std::uint8_t base, std::int32_t offset) const;
  // A store through the write cache (page record in deferred_gen_reg, w17, and
  // the host pointer in wcache_host_reg when there is one); false, with nothing
  // emitted, when cached_base_offset_fits says no. Size 8 stores x2.
  bool try_emit_cached_write(std::uint32_t size, std::uint32_t pc, std::uint8_t base, std::int32_t offset,
                             std::uint8_t v, bool from_s, std::uint8_t sreg);

  // A load of 1, 2 or 4 bytes at wA through the write path's page resolve,
  // which leaves the write cache on (seed_base, seed_offset) for the stores
  // that follow; the cold path reads through the runtime.
  void emit_fast_read_seed_wcache(std::uint32_t size, std::uint32_t pc, std::uint8_t a, std::uint8_t d, bool to_s,
                                  std::uint8_t sreg, std::uint8_t seed_base, std::int32_t seed_offset,
                                  bool is_signed);
  // An unconditional immediate-offset load (single or extra transfer, LDRD
  // too, not into the pc) through a translation cache, its base written back
  // when the form says so; false, with nothing emitted, when no cache serves it.
  bool try_emit_cached_load(std::uint32_t word, std::uint32_t pc);
  // LDR or LDRB Rt, [Rn, +Rm, shift #n] through the read cache on Rn.
  bool try_emit_cached_reg_load(std::uint32_t word, std::uint32_t pc);
  // A store of 1 or 4 bytes of guest register rt at Rn + (Rm shifted) through
  // the write cache when it holds Rn at offset 0; false, with nothing
  // emitted, otherwise, inside conditional regions and carried write regions.
  bool try_emit_cached_reg_write(std::uint32_t size, std::uint32_t pc, std::uint8_t rn, std::uint8_t rm,
                                 std::uint8_t rt, std::uint32_t shift_type, std::uint32_t amount);
  // STR or STRB Rt, [Rn, +Rm, shift #n] through the write cache on Rn.
  bool try_emit_cached_reg_store(std::uint32_t word, std::uint32_t pc);
  // The same for an immediate-offset STR, STRB, STRH or STRD through the write cache.
  bool try_emit_cached_store(std::uint32_t word, std::uint32_t pc);
  // The block's address alias of the base of the access at `pc`, when it
  // names another register; the base and offset an offset-form access at
  // `offset` from `rn` is counted through (the alias root when its summed
  // offset stays within 4095).
  const AddressAlias* base_alias(std::uint32_t pc, std::uint8_t rn);
  std::pair<std::uint8_t, std::int32_t> substituted_base(std::uint32_t pc, std::uint8_t rn, std::int32_t offset);
  std::pair<std::uint8_t, std::int32_t> cached_access_base(std::uint32_t pc, std::uint8_t rn, bool offset_form,
                                                           std::int32_t at);
  // The cache requests of an immediate transfer at `pc` through `rn` at
  // `offset` (its access offset, or 0 after a post-indexed write-back)
  // that writes the registers `written` (loads only).
  struct AccessSeeds {
    RcacheSeed read;
    WcacheSeed write;
    bool any() const { return read.enable || write.enable; }
  };
  AccessSeeds access_seeds(std::uint32_t pc, bool load, bool offset_form, std::uint8_t rn, std::int32_t offset,
                           std::initializer_list<std::uint8_t> written, bool load_seeds_write = true);
  // The cache requests of an access at `pc` through `rn` at `offset`.
  RcacheSeed read_seed(std::uint32_t pc, std::uint8_t rn, std::int32_t offset) const;
  WcacheSeed write_seed(std::uint32_t pc, std::uint8_t rn, std::int32_t offset) const;
  // Base write-back by `delta` (emitted by `update`) that moves the caches on
  // `rn` with it instead of dropping them.
  void writeback_moving_caches(std::uint8_t rn, std::int32_t delta, const std::function<void()>& update);
  void emit_imm_writeback(std::uint8_t rn, std::int32_t delta, std::uint32_t pc);

  // ---- stream reads ----
  // The slot (0 or 1) and host registers of a pinned stream base; none for
  // any other register or with stream reads off. Code that moves a stream
  // base other than through try_emit_stream_read calls emit_stream_slot_lost.
  std::optional<std::uint32_t> stream_slot(std::uint8_t reg) const;
  std::optional<StreamSlotRegs> stream_slot_regs(std::uint8_t reg) const;
  void emit_stream_slot_lost(std::uint8_t reg);
  // At the function entry: the stream slots translated or marked lost, the
  // write-TLB keys poisoned.
  void emit_memory_function_entry();
  // LDR/LDRB/LDRH/LDRSB/LDRSH Rt, [Rn], #c through Rn's slot; false, with
  // nothing emitted, when the word or its base does not qualify.
  bool try_emit_stream_load(std::uint32_t word, std::uint32_t pc);
  bool try_emit_stream_read(std::uint32_t size, bool is_signed, std::uint32_t pc, std::uint8_t rn, std::uint8_t rt,
                            std::uint32_t c);

  // STR or STRB Rt, [Rn], #1..255 through the carried write cache of Rn,
  // its stamp deferred; false, with nothing emitted, for any other word.
  bool try_emit_stream_store(std::uint32_t word, std::uint32_t pc);

  // ---- write TLB ----
  // A guest load (1 or 4 bytes, into wD) or store (1, 2 or 4 bytes of wV)
  // at the address in wA through write-TLB slot k.
  void emit_wtlb_read(std::uint32_t size, std::uint32_t pc, std::uint8_t a, std::uint8_t d, WtlbSlot k);
  void emit_wtlb_write(std::uint32_t size, std::uint32_t pc, std::uint8_t a, std::uint8_t v, WtlbSlot k);
  // movn w9, #0 and the keys of `mask` set from it.
  void emit_wtlb_poison(std::uint8_t mask);
  // An offset-form transfer of Rt at wA that the slot choice gave a slot live
  // in this block; false, with nothing emitted, otherwise.
  bool try_emit_wtlb_transfer(bool load, std::uint32_t size, std::uint32_t pc, std::uint8_t a, std::uint8_t rt);

  // ---- write path ----
  std::pair<std::uint8_t, std::uint8_t> emit_write_page_resolve_into_ex(std::uint8_t a, std::uint32_t size,
                                                                        LabelId slow, std::uint8_t r, std::uint8_t o,
                                                                        bool preserve_request);
  std::pair<std::uint8_t, std::uint8_t> emit_write_page_resolve_const_ex(std::uint32_t c, LabelId slow,
                                                                         std::uint8_t r, bool with_offset,
                                                                         std::uint8_t o, bool preserve_request);
  void emit_write_gen_update(std::uint8_t r, std::uint32_t n, LabelId join, bool bind);
  void emit_wcache_hit_write_gen_update(std::uint8_t r, std::uint32_t n, LabelId join, bool bind);
  // The same stamp of one store for a hit whose flags are owed in host NZCV:
  // words that leave NZCV alone, on the main stream.
  void emit_wcache_hit_stamp_keeping_nzcv(std::uint8_t r);
  void emit_fast_write(std::uint32_t size, std::uint32_t pc, std::uint8_t a, std::uint8_t v, bool from_s,
                       std::uint8_t sreg, WcacheSeed seed);
  void emit_fast_write64(std::uint32_t pc, std::uint8_t a, WcacheSeed seed);

  // ---- instruction front ends ----
  // mode: low byte 0/1 dispatch inside the function, 2 indirect call, 3+ leave;
  // bit 8 allows the flag-free exit; bits 63-32 the return address of mode 2.
  void emit_single_memory(std::uint32_t word, std::uint32_t pc, std::uint64_t mode);
  void emit_load_to_pc(std::uint32_t word, std::uint32_t pc, bool writeback, std::uint8_t rn, std::uint64_t mode);
  void emit_extra_memory(std::uint32_t word, std::uint32_t pc);
  void emit_load_guest_pair_x(std::uint8_t rt, std::uint32_t pc);
  void emit_store_guest_pair_x(std::uint8_t rt);
  void emit_block_transfer_with_sp_adj(std::uint32_t word, std::uint32_t pc, std::uint32_t start_adj,
                                       std::uint32_t wb_adj);
  // x15/w16 may hold the read cache: the write cache's host pointer is elsewhere.
  bool read_cache_free() const;
  // No seed may take the write-cache registers a carried write region keeps.
  bool seeds_allowed() const;
  std::uint8_t emit_block_transfer_address(const BlockTransfer& t, bool skip_writeback);

 private:
  // One read: the stub kind, the probe's size, the fast load from the host
  // address base (x11 with the guest address as index, or x15 when seeding) and
  // the result moves after the stub.
  struct ReadShape {
    HelperKind kind;
    std::uint32_t size, pc;
    std::uint8_t a, d;
    bool to_s, protect;
    RcacheSeed seed;
    std::function<void(EmitSink&, std::uint8_t)> fast;
    std::function<void(ColdBuf&)> cold_result;
  };
  // One store: the store word at (base, index register or immediate offset) and
  // the value move before the stub.
  struct WriteShape {
    HelperKind kind;
    std::uint32_t size, pc;
    std::uint8_t a;
    WcacheSeed seed;
    bool bookkeeping, const_ok;
    std::function<void(EmitSink, std::uint8_t, std::uint8_t, std::uint32_t)> store_at;
    std::function<void(ColdBuf&)> cold_value;
  };

  FnEmitter& e_;
  // Where x3 last received the generation, and the joins behind helper paths
  // (every stub returns the generation in x3, so those joins keep it).
  std::size_t gen_mark_ = 0;
  std::set<std::uint32_t> gen_joins_;

  // How a cached access treats guest flags owed in host NZCV: parked first
  // (None), kept with x24 holding a copy (Restore), kept and saved on the cold
  // path (SaveRestore).
  enum class FlagForm : std::uint8_t { None, Restore, SaveRestore };
  FlagForm cached_flag_form(std::int32_t d, std::uint32_t size);
  FlagForm cached_index_flag_form(std::uint32_t size);
  void emit_cached_page_check(std::int32_t d, std::uint32_t size, std::uint8_t page, FlagForm form, LabelId slow,
                              bool store);
  void emit_cached_index_page_check(std::uint32_t size, FlagForm form, std::uint8_t scratch, LabelId slow);
  void bind_cached_join(LabelId join, FlagForm form);
  void emit_cold_base_address(std::uint8_t base, std::int32_t offset);
  // w1 = Rn + (Rm shifted), on the cold path (w9 holds an unpinned index).
  void emit_cold_index_address(std::uint8_t rn, std::uint8_t rm, std::uint32_t shift_type, std::uint32_t amount);
  void emit_cold_rcache_refill(std::int32_t d, LabelId done);
  void emit_cold_wcache_refill(std::int32_t d, LabelId refilled);
  void emit_cold_wcache_load_refill(std::int32_t d, LabelId done);
  // The host registers of the cache a load reads through (x15/w16, or xH/w17)
  // and its distance from the cached address.
  struct CachedPage {
    std::uint8_t pointer, offset_reg;
    std::int32_t d;
  };
  std::optional<CachedPage> cached_read_page(std::uint8_t base, std::int32_t offset, std::uint32_t size,
                                             bool indexed) const;
  bool write_cache_refill_allowed() const;

  void emit_wtlb_access(bool write, std::uint32_t size, std::uint32_t pc, std::uint8_t a, std::uint8_t r, WtlbSlot k);
  void read_access(const ReadShape& r);
  void write_access(const WriteShape& w);
  bool x3_still_generation() const;
  void park_owed_and_forget_flags();
  std::uint8_t page_table_base(EmitSink& s);
  void bind_join(LabelId label);
  // Guest registers cached in w14 / w0 before an access, recorded again behind it.
  void remember_cached_in(std::uint8_t t14, std::uint8_t t0);
  // Binds a cold path; save_flags keeps the owed guest flags in x24 across it.
  void open_cold_path(LabelId slow, bool save_flags);
  void reload_fpscr_cache();
  void drop_caches_of(std::uint8_t rt);
  void finish_load(std::uint8_t rt, std::uint8_t d);
  std::uint8_t store_value(std::uint8_t rt, std::uint32_t pc, std::uint8_t addr);
  // Register-offset cached accesses: the index register kept readable through
  // the sequence (its pin, else a copy in w10), then X9 = base + scaled index.
  struct CachedIndex {
    std::uint8_t reg;  // the index as the access reads it
    bool lsl2;         // a word index whose LSL #2 the access's extend applies
  };
  static void check_cached_index_args(std::uint32_t size, std::uint32_t shift_type, std::uint32_t amount,
                                      std::uint8_t rm);
  std::uint8_t cached_index_reg(std::uint8_t rm, std::uint32_t pc, bool avoid_w11);
  CachedIndex emit_cached_index_add(std::uint8_t index, std::uint32_t shift_type, std::uint32_t amount,
                                    std::uint32_t size, std::uint8_t base);
  bool fold_literal(std::uint32_t word, std::uint32_t pc, std::uint64_t mode);
  bool fold_extra_literal(std::uint32_t word, std::uint32_t pc);
  // The guest registers an LDM leaves in w14 and w0 (255: none).
  struct KeptRegs {
    std::uint8_t in_w14 = 255, in_w0 = 255;
  };
  struct BlockBase;
  KeptRegs block_load_kept_regs(const BlockTransfer& t, const std::vector<std::uint8_t>& regs, BlockBase base,
                                bool w14_busy) const;
  void emit_block_load(const BlockTransfer& t);
  void emit_block_store(const BlockTransfer& t);
  // The base written back (moving its caches along), the caches dropped in a conditional region.
  void emit_block_writeback(const BlockTransfer& t, const std::function<void()>& update);

  // Block transfers through the translation caches (memory_block_cached.cpp).
  enum class BlockCacheForm : std::uint8_t { Plain, ReadHit, WriteHit, ReadSeed, WriteSeed };
  struct BlockCacheUse {
    BlockCacheForm form = BlockCacheForm::Plain;
    std::int32_t at = 0;  // hit: start relative to the cached address; seed: cache offset from the new base
    bool region = false;  // seed of a push fused with SUB SP: the whole new stack area from offset 0
    bool hit() const { return form == BlockCacheForm::ReadHit || form == BlockCacheForm::WriteHit; }
  };
  // Host base register of the transfer groups and their offset from it.
  struct BlockBase {
    std::uint8_t reg;
    std::uint32_t offset;
  };
  std::optional<AddrMap<AddressAlias>> block_base_aliases_;
  std::pair<std::uint8_t, std::int32_t> block_cache_base(const BlockTransfer& t);
  BlockCacheUse block_load_cache_use(const BlockTransfer& t);
  BlockCacheUse block_store_cache_use(const BlockTransfer& t);
  BlockBase block_base_at(const BlockTransfer& t, std::uint8_t x, std::int32_t m);
  BlockBase emit_block_cache_hit(const BlockTransfer& t, const BlockCacheUse& use, bool inplace, LabelId slow);
  BlockBase emit_block_load_seed(const BlockTransfer& t, const BlockCacheUse& use, std::uint8_t start,
                                 LabelId slow);
  // (groups' base, page record register of the stamp)
  std::pair<BlockBase, std::uint8_t> emit_block_store_seed(const BlockTransfer& t, const BlockCacheUse& use,
                                                           std::uint8_t start, LabelId slow);
  std::uint8_t emit_block_region_start(const BlockTransfer& t);
  void emit_cold_block_base(const BlockTransfer& t, std::uint8_t to);
  std::uint8_t emit_cold_block_load_start(const BlockTransfer& t);
  void emit_cold_block_store_start(const BlockTransfer& t);
  void emit_cold_block_cache_reset(const BlockCacheUse& use);
  void set_block_cache_state(const BlockTransfer& t, const BlockCacheUse& use);
};

}  // namespace arm32_to_a64::emitter
