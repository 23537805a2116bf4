// Developer dump of a function's host-register plan and emission context, as
// text with every set and map sorted, so the same function gives the same bytes
// on every run and with any hash seed. Labels are numbered from the context's
// first label. Tests compare it against golden files.
#pragma once

#include <string>

#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter {

std::string dump_plan(const planner::FunctionResourcePlan& plan);
std::string dump_emission_context(const FnEmitter& e);

}  // namespace arm32_to_a64::emitter
