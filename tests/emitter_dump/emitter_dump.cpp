// ko2vr-emitctx-dump (--title DIR | --asm FILE) [--fn ADDR]... [--threads N]:
// prints the plan and emission context of the chosen functions (all when none is
// named) of the title in DIR, or of the one function written in FILE, in entry
// order. Contexts are built on N threads, each with its own builder and scratch,
// and printed in entry order, so the output does not depend on N.
//
// FILE: "block ADDR -> EDGE, EDGE..." starts a block (edges: "fall T", "br T",
// "cbr T" (conditional), "call T", "resume T", "ret", "indirect", "svc"), and
// every other non-empty line not starting with "#" is one ARMv6K instruction,
// assembled by llvm-mc; "@ADDR" stands for a branch target.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "arm32_to_a64/emitter/context/dump.hpp"
#include "ctr_discover/discover.hpp"
#include "platform/fs.hpp"
#include "tests/support/emit_context.hpp"

#include <unistd.h>

namespace {

// Prints the reason and exits with status 2. It never returns, so callers go on without an else
// branch after a failed check; run-time failures such as an unreadable input end here too.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "ko2vr-emitctx-dump: %s\nusage: ko2vr-emitctx-dump --title DIR [--fn ADDR]... [--threads N]\n",
               why.c_str());
  std::exit(2);
}


// One ARMv6K word per line from llvm-mc.
std::vector<std::uint32_t> assemble(const std::vector<std::string>& lines) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/ko2vr-emitctx-dump-XXXXXX";
  if (!mkdtemp(dir)) usage("cannot make a temporary folder");
  const std::string in = std::string(dir) + "/in.s";
  {
    // The inner scope closes and flushes the file before llvm-mc opens it.
    std::ofstream f(in);
    for (const auto& l : lines) f << l << '\n';
  }
  const std::string cmd = "llvm-mc -triple=armv6k-none-eabi -mattr=+vfp2 -show-encoding '" + in + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) usage("cannot run llvm-mc");
  std::string out;
  char buf[4096];
  // Reads to end of file before pclose, so llvm-mc cannot block on a full pipe while it is being
  // waited for.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(in.c_str());
  rmdir(dir);
  std::vector<std::uint32_t> words;
  // The bytes are listed lowest address first, so [0x02,0x00,0x00,0xea] becomes 0xea000002. An
  // encoding that is not four plain hex bytes, such as one with an unresolved fixup, adds no word
  // and fails the count check below.
  for (std::size_t at = 0; (at = out.find("encoding: [", at)) != std::string::npos; ++at) {
    unsigned b[4];
    if (std::sscanf(out.c_str() + at, "encoding: [0x%x,0x%x,0x%x,0x%x]", &b[0], &b[1], &b[2], &b[3]) == 4)
      words.push_back(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24);
  }
  // Callers match words to lines by index alone, so one word per line is required, not just a
  // successful exit.
  if (status != 0 || words.size() != lines.size()) usage("llvm-mc did not assemble every line");
  return words;
}

// Works in two passes: the text is parsed into blocks whose instructions hold word 0, then all
// lines are assembled in one llvm-mc run and the words are handed back to their blocks. Edge sites
// are set last, because they depend on where each block ends.
arm32_to_a64::ir::IrFunction read_asm_function(const std::string& path) {
  using arm32_to_a64::ir::EdgeKind;
  std::ifstream in(path);
  if (!in) usage("cannot read " + path);
  arm32_to_a64::ir::IrFunction f;
  std::vector<std::string> lines;
  std::vector<std::size_t> owner;  // block index of every line
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first);
    if (line.rfind("block ", 0) != 0) {
      if (f.blocks.empty()) usage("an instruction before the first block");
      auto& b = f.blocks.back();
      // A block's end grows by 4 with each instruction, so it is also the address of the next one.
      const std::uint32_t at = b.end;
      if (auto t = line.find('@'); t != std::string::npos) {
        // An ARM branch offset counts from the instruction's address plus 8: at 0x1000, "b
        // @0x1010" becomes "b #8", and a backward target gives a negative number.
        const long off = long(std::stoul(line.substr(t + 1), nullptr, 0)) - long(at) - 8;
        line = line.substr(0, t) + "#" + std::to_string(off);
      }
      b.insns.push_back({at, 0});
      b.end = at + 4;
      lines.push_back(line);
      owner.push_back(f.blocks.size() - 1);
      continue;
    }
    arm32_to_a64::ir::IrBlock b;
    std::istringstream head(line.substr(6));
    std::string addr, arrow;
    // The arrow is read only to step over it; a header without edges leaves the rest empty and the
    // block with none.
    head >> addr >> arrow;
    b.start = b.end = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 0));
    std::string rest;
    std::getline(head, rest);
    std::istringstream edges(rest);
    for (std::string e; std::getline(edges, e, ',');) {
      std::istringstream fields(e);
      std::string kind, target;
      fields >> kind >> target;
      if (kind.empty()) continue;
      arm32_to_a64::ir::IrEdge edge;
      // Edges written without a target, such as "ret", leave it unset.
      if (!target.empty()) edge.target = static_cast<std::uint32_t>(std::stoul(target, nullptr, 0));
      edge.kind = kind == "fall"                   ? EdgeKind::fallthrough
                  : kind == "br" || kind == "cbr"  ? EdgeKind::branch
                  : kind == "call"                 ? EdgeKind::direct_call
                  : kind == "resume"               ? EdgeKind::resume
                  : kind == "ret"                  ? EdgeKind::return_
                  : kind == "indirect"             ? EdgeKind::indirect_branch
                  : kind == "svc"                  ? EdgeKind::svc
                                                   : EdgeKind::unknown;
      edge.conditional = kind == "cbr";
      b.edges.push_back(edge);
    }
    // The first block in the file is the entry, even if a later one has a lower address.
    if (f.blocks.empty()) f.entry = b.start;
    f.blocks.push_back(b);
  }
  if (f.blocks.empty()) usage("no block in " + path);
  const auto words = assemble(lines);
  // Next free instruction slot per block. With owners 0, 0, 1 the words go to block 0 slot 0,
  // block 0 slot 1 and block 1 slot 0.
  std::vector<std::size_t> next(f.blocks.size(), 0);
  for (std::size_t i = 0; i < words.size(); ++i) f.blocks[owner[i]].insns[next[owner[i]]++].word = words[i];
  for (auto& b : f.blocks) {
    // Edges leave from the last instruction: a block at 0x1000 with three instructions ends at
    // 0x100c, giving site 0x1008. An empty block uses its start.
    const std::uint32_t site = b.insns.empty() ? b.start : b.end - 4;
    for (auto& e : b.edges) {
      e.site = site;
      if (e.kind == EdgeKind::direct_call && e.target) f.calls.push_back({site, *e.target});
    }
    // The entry is left out of the block starts, which are sorted below because blocks may be
    // written in any order.
    if (b.start != f.entry) f.block_starts.push_back(b.start);
  }
  std::sort(f.block_starts.begin(), f.block_starts.end());
  f.name = "asm";
  f.symbol = arm32_to_a64::ir::sanitize_symbol(f.entry, f.name);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string title, asm_file;
  std::vector<std::uint32_t> chosen;
  std::size_t threads = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Every option takes a value, so arguments are consumed in pairs.
    if (i + 1 >= argc) usage("missing value after " + a);
    const std::string v = argv[++i];
    if (a == "--title") {
      title = v;
    } else if (a == "--asm") {
      asm_file = v;
    } else if (a == "--fn") {
      chosen.push_back(static_cast<std::uint32_t>(std::stoul(v, nullptr, 0)));
    } else if (a == "--threads") {
      // At least one worker, or no context would be built.
      threads = std::max<std::size_t>(1, std::stoul(v));
    } else {
      usage("unknown option " + a);
    }
  }
  // Equal emptiness means both inputs or neither were given.
  if (title.empty() == asm_file.empty()) usage("one of --title and --asm");
  std::vector<arm32_to_a64::ir::IrFunction> functions;
  if (!asm_file.empty()) {
    functions.push_back(read_asm_function(asm_file));
  } else {
    auto code = platform::read_file(title + "/code.bin");
    auto exheader = platform::read_file(title + "/exheader.bin");
    if (!code.ok() || !exheader.ok()) usage("cannot read code.bin and exheader.bin in " + title);
    auto discovered = ctr_discover::discover::discover_program(*code, *exheader, "ctr");
    if (!discovered.ok()) usage(discovered.error());
    functions = arm32_to_a64::ir::build_ir_from_program(*discovered, *code, std::nullopt, {});
  }
  // Must outlive the workers: the chosen functions are pointers into it.
  const emit_context::Program program(std::move(functions));
  std::vector<const arm32_to_a64::ir::IrFunction*> fns;
  for (const auto& f : program.functions)
    if (chosen.empty() || std::find(chosen.begin(), chosen.end(), f.entry) != chosen.end()) fns.push_back(&f);
  // Sized up front so that each worker writes only its own slots and needs no lock.
  std::vector<std::string> out(fns.size());
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      emit_context::Emission em(program);
      // Workers stride through the list: with 3 threads and 7 functions, worker 0 takes 0, 3 and
      // 6.
      for (std::size_t i = t; i < fns.size(); i += threads) {
        // The scratch is reused between functions, so both streams are emptied before each
        // context.
        em.scratch.main_stream.clear();
        em.scratch.cold_stream.clear();
        out[i] = arm32_to_a64::emitter::dump_emission_context(em.context(*fns[i]));
      }
    });
  for (auto& w : workers) w.join();
  for (const auto& s : out) std::fwrite(s.data(), 1, s.size(), stdout);
  return 0;
}
