// Per-function wrappers around the shard's helper stubs. A cold path that
// calls a stub through its wrapper is MOVZ W3 and one BL: the wrapper stores
// the written caller-saved pins, calls the stub and loads every caller-saved
// pin again, once for all of the function's call sites of that stub. Flush
// or reload lists longer than two words go through the function's shared
// register stubs instead of being repeated in each wrapper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter {

// (helper kind, upper half of the argument) -> the wrapper's label.
using WrapperMap = std::map<std::pair<std::uint8_t, std::uint16_t>, LabelId>;

// Words of the flush (written caller-saved pins, S list then core list) and
// of the reload (every caller-saved pin) around a stub call.
std::size_t wrapper_flush_words(const FnEmitter& e);
std::size_t wrapper_reload_words(const FnEmitter& e);

// Cold paths call their stubs through wrappers when the flush and reload at
// each call site would take more than two words.
bool wants_call_site_wrappers(const FnEmitter& e);

// Marks the register stubs the wrappers will call; before emit_call_site_stubs.
void request_wrapper_register_stubs(FnEmitter& e, const WrapperMap& wrappers);

// The wrappers, after the body's call-frame record is closed: each a local
// function "ko2vr_csw_{entry:08x}_{kind}" (with "_hi{upper:04x}" for a
// non-zero upper half) with a call-frame record of its own.
void emit_helper_wrappers(FnEmitter& e, const WrapperMap& wrappers);

}  // namespace arm32_to_a64::emitter
