// Abstract states of the return-address check (FrameRecord) and of the
// callee-saved-register analysis (SavedRegState), with their per-instruction
// transfers. Offsets are signed bytes from sp at function entry. The states
// are small fixed-size values so the drivers copy them per block and word.
#pragma once

#include <array>
#include <cstdint>

namespace arm32_to_a64::program_info {

struct FrameRecord {
  std::uint8_t frame_state = 0;  // 0 return address in lr, 1 saved at lr_slot, 2 unknown
  std::uint8_t lr_live = 0;      // state 1: lr still holds it as well
  std::int32_t sp_offset = 0;
  std::int32_t lr_slot = 0;
};

FrameRecord frame_record_transfer(FrameRecord state, std::uint32_t w);

struct SavedRegSlot {
  std::uint8_t kind = 0;        // 0 in register (see reg_state), 1 copy at slot_offset, 2 lost
  std::uint8_t reg_state = 0;   // 0 entry value, 1 entry value if callees preserve, 2 other
  std::uint8_t copy_state = 0;  // kind 1: reg_state when the copy was stored
  std::int32_t slot_offset = 0;
};

// Slots 0-7 are r4-r11, slots 8-23 are s16-s31.
constexpr int kCoreSlots = 8, kSavedSlots = 24;

struct SavedRegState {
  std::uint32_t sp_known = 1;  // 1 known, 0 unknown (the driver also uses 2: not reached)
  std::int32_t sp_offset = 0;
  std::array<SavedRegSlot, kSavedSlots> slots{};
};

// Header unknown, every slot lost.
SavedRegState saved_reg_lost();

SavedRegState saved_reg_transfer(SavedRegState state, std::uint32_t w);
SavedRegState saved_reg_join(const SavedRegState& a, const SavedRegState& b);
bool saved_reg_equal(const SavedRegState& a, const SavedRegState& b);
SavedRegState forget_stack_slots(SavedRegState state);
SavedRegState drop_popped_slots(SavedRegState state, std::int32_t new_sp);
SavedRegState drop_overlapping_slots(SavedRegState state, std::int32_t lo, std::int32_t hi);
SavedRegState clobber_for_unknown_call(SavedRegState state);
SavedRegState mark_callee_preserved(SavedRegState state);

// A single load into pc, an LDM listing pc, or a data-processing word with
// Rd = pc that is not a test op.
bool writes_pc(std::uint32_t w);

}  // namespace arm32_to_a64::program_info
