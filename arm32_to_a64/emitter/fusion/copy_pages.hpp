// A copy loop's host pointers move from page to page out of line: a source
// page through the guest page table into x15 (host address) and w16 (page
// offset), a destination page through the region table into a page record,
// w17 and a host register. The block copies' counted loop form and the
// pipelined copy loops both carry these registers across their passes and
// resolve only when an offset register says the next pass leaves its page
// (the 0x2000 marker says the same for a pointer nobody resolved yet).
#pragma once

#include <cstdint>

#include "arm32_to_a64/code/cold_buf.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"

namespace arm32_to_a64::emitter {

// Cold: w16 and x15 for the guest address in `ws`; `slow` when the next
// `bytes` would cross the page end or the page has no host page.
void emit_cold_source_page(FnEmitter& e, const MemoryEmitter& m, std::uint8_t ws, std::uint32_t bytes,
                           LabelId slow);
// Cold: the page record in `record`, w17 and the host address in `host` for
// the guest address in `wd`; `slow` when the next `bytes` would cross the
// page end, the region has no page records or the page no direct host page.
void emit_cold_destination_page(FnEmitter& e, std::uint8_t wd, std::uint32_t bytes, std::uint8_t record,
                                std::uint8_t host, LabelId slow);

}  // namespace arm32_to_a64::emitter
