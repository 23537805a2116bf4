/* Runs every helper-stub kind of a test plugin (whose exports t_<kind> branch
 * to the shard's stubs) with prepared registers, tables and guest pages, and
 * checks outputs, guest memory, counters and import calls. One line per case:
 * "ok <case>" or "FAIL <case>: <what>". */
#include <stdio.h>
#include <string.h>

#include "runtime.h"

/* Drives a plugin's exported stubs from a register image and compares what they leave behind with
   expected values. A case runs as begin, prepare, input registers, call, checks, end: prepare
   rebuilds the guest pages and the shared g_r, call passes g_r through call_regs to the stub, and
   the checks read g_r, guest bytes and the counters in g_rt. Input registers must be set after
   prepare, which overwrites g_r. A failed check marks the case but lets it run on, and end counts
   that case once. run_stub_checks runs the groups in turn and derives its return value from the
   count. */
struct regs {
  uint64_t x[31];
};

/* Loads x0-x28 from r, calls fn, stores x0-x28 back. */
void call_regs(struct regs *r, void *fn);
/* x30 carries the target because x0-x28 are taken by inputs; blr reads it before writing the
   return address there. x19-x28 belong to the C caller, so they are saved first and restored last.
   After the call x0 is pushed to free a register, which moves the saved r from sp+96 to sp+112; a
   stub must therefore return with sp as it found it. Elements 29 and 30 of r are neither loaded
   nor stored. */
__asm__(
    ".text\n.global call_regs\n.type call_regs, %function\ncall_regs:\n"
    "  stp x29, x30, [sp, #-112]!\n  mov x29, sp\n"
    "  stp x19, x20, [sp, #16]\n  stp x21, x22, [sp, #32]\n  stp x23, x24, [sp, #48]\n"
    "  stp x25, x26, [sp, #64]\n  stp x27, x28, [sp, #80]\n  stp x0, x1, [sp, #96]\n"
    "  mov x30, x1\n"
    "  ldp x1, x2, [x0, #8]\n  ldp x3, x4, [x0, #24]\n  ldp x5, x6, [x0, #40]\n  ldp x7, x8, [x0, #56]\n"
    "  ldp x9, x10, [x0, #72]\n  ldp x11, x12, [x0, #88]\n  ldp x13, x14, [x0, #104]\n"
    "  ldp x15, x16, [x0, #120]\n  ldp x17, x18, [x0, #136]\n  ldp x19, x20, [x0, #152]\n"
    "  ldp x21, x22, [x0, #168]\n  ldp x23, x24, [x0, #184]\n  ldp x25, x26, [x0, #200]\n"
    "  ldp x27, x28, [x0, #216]\n  ldr x0, [x0]\n"
    "  blr x30\n"
    "  str x0, [sp, #-16]!\n  ldr x0, [sp, #112]\n"
    "  stp x1, x2, [x0, #8]\n  stp x3, x4, [x0, #24]\n  stp x5, x6, [x0, #40]\n  stp x7, x8, [x0, #56]\n"
    "  stp x9, x10, [x0, #72]\n  stp x11, x12, [x0, #88]\n  stp x13, x14, [x0, #104]\n"
    "  stp x15, x16, [x0, #120]\n  stp x17, x18, [x0, #136]\n  stp x19, x20, [x0, #152]\n"
    "  stp x21, x22, [x0, #168]\n  stp x23, x24, [x0, #184]\n  stp x25, x26, [x0, #200]\n"
    "  stp x27, x28, [x0, #216]\n  ldr x1, [sp], #16\n  str x1, [x0]\n"
    "  ldp x19, x20, [sp, #16]\n  ldp x21, x22, [sp, #32]\n  ldp x23, x24, [sp, #48]\n"
    "  ldp x25, x26, [sp, #64]\n  ldp x27, x28, [sp, #80]\n  ldp x29, x30, [sp], #112\n  ret\n");

static const struct plugin *g_plugin;
static int g_failures;
/* Set by CHECK and cleared by begin; zero_checks also polls it to leave its loops after the first
   mismatch. */
static int g_case_failed;
static const char *g_case;

/* Prints and goes on instead of leaving the case, so one case can give several FAIL lines. */
#define CHECK(cond, ...)                              \
  do {                                                \
    if (!(cond)) {                                    \
      printf("FAIL %s: ", g_case);                    \
      printf(__VA_ARGS__);                            \
      printf("\n");                                   \
      g_case_failed = 1;                              \
    }                                                 \
  } while (0)
/* Both sides are widened to 64 bits, so a check of a w register has to mask off the upper half
   itself. A failing check evaluates its arguments again for the message, so they must have no side
   effects. */
#define CHECK_EQ(actual, expected, what)                                                              \
  CHECK((uint64_t)(actual) == (uint64_t)(expected), "%s = 0x%llx, expected 0x%llx", what,             \
        (unsigned long long)(actual), (unsigned long long)(expected))

static void begin(const char *name) {
  g_case = name;
  g_case_failed = 0;
}
/* Has to be reached on each way out of a case, also before a continue, or a failure is lost when
   the next begin clears the flag. */
static void end(void) {
  if (g_case_failed) g_failures++; else printf("ok %s\n", g_case);
}

/* Guest pages of every case. */
#define P0 0x00100000u /* direct read and write */
/* P1 ends where PR begins, so a transfer that runs over the end of P1 starts on a direct page and
   finishes on a runtime-only one. */
#define P1 0x00101000u /* direct read and write, after P0 */
/* The page after it, 0x00103000, is not mapped, so an access that runs over the end of PR faults
   at PR + 0x1000. */
#define PR 0x00102000u /* runtime only */
#define PX 0x00300000u /* unmapped */
#define PE 0x001FF000u /* direct, last page of a region, before PF */
#define PF 0x00200000u /* direct, first page of the next region */
/* PL + 0x1000 does not fit in 32 bits and wraps to 0, so this page has no successor. */
#define PL 0xFFFFF000u /* direct, last page of the address space */
#define PC 0x00123458u /* guest pc passed in w3 */
#define BUDGET 0x00abcdefu

static struct regs g_r;

static void reset_regs(void);
/* Gives each case the same starting state, so that exact counter, stamp and generation values can
   be expected whatever ran before. reset_regs comes last because it takes its pointers from g_rt. */
static void prepare(void) {
  runtime_reset();
  runtime_map_page(P0, 1, 1);
  runtime_map_page(P1, 1, 1);
  /* Mapped without direct access: the bytes exist, but a stub has to call the runtime to reach
     them. */
  runtime_map_page(PR, 0, 0);
  runtime_map_page(PE, 1, 1);
  runtime_map_page(PF, 1, 1);
  runtime_map_page(PL, 1, 1);
  /* Each page gets its own byte pattern, so data taken from the wrong page or offset shows up.
     Byte 0x124 of P0, for example, is 0x124 * 7 + 1 = 0x7fd, stored as 0xfd. PE and PF are left
     unfilled; only stores use them. */
  for (uint32_t a = 0; a < 4096; ++a) {
    *runtime_host(P0 + a) = (uint8_t)(a * 7 + 1);
    *runtime_host(P1 + a) = (uint8_t)(a * 5 + 3);
    *runtime_host(PR + a) = (uint8_t)(a * 3 + 2);
    *runtime_host(PL + a) = (uint8_t)(a * 11 + 9);
  }
  /* Known start for the counter that direct stores advance: one stored unit makes it 0x43. */
  U64(g_rt.mem, MEM_GENERATION) = 0x42;
  /* Starts at 1 so that a stub clearing it on generation wrap can be told from one that leaves it
     alone. */
  g_rt.mem[MEM_WRAP_BYTE] = 1;
  reset_regs();
}

/* Rebuilds the register image without touching guest memory or counters, which lets zero_checks
   call it for each operand combination. */
static void reset_regs(void) {
  memset(&g_r, 0, sizeof g_r);
  /* Distinct filler per register, so a stub that leaves an output unwritten or mixes up two
     registers gives a recognisable value. */
  for (int i = 0; i < 31; ++i) g_r.x[i] = 0xdead0000u + i;
  g_r.x[3] = PC;
  g_r.x[4] = BUDGET;
  g_r.x[14] = 0x14141414u;
  /* Neither 0 nor the 0x2000 that the checks expect after a reset, so both a reset and an
     untouched register can be seen. */
  g_r.x[16] = g_r.x[17] = 0x5555;
  /* x19-x23 carry the base pointers the stubs work from: page table, context, guest registers,
     memory regions and VFP registers. */
  g_r.x[19] = (uint64_t)(uintptr_t)g_rt.page_table;
  g_r.x[20] = (uint64_t)(uintptr_t)g_rt.ctx;
  g_r.x[21] = (uint64_t)(uintptr_t)g_rt.state;
  g_r.x[22] = (uint64_t)(uintptr_t)(g_rt.mem + MEM_REGIONS);
  g_r.x[23] = (uint64_t)(uintptr_t)g_rt.vfp;
}

/* Runs the export t_<kind> on g_r and leaves the results there. If the export is missing the case
   fails and g_r keeps its inputs, so the checks after it may print further FAIL lines. */
static void call(const char *kind) {
  char name[64];
  snprintf(name, sizeof name, "t_%s", kind);
  void *fn = plugin_export(g_plugin, name);
  if (!fn) {
    CHECK(0, "no export %s", name);
    return;
  }
  call_regs(&g_r, fn);
}

/* Assembles n bytes in little-endian order, asking for the host address of each byte so that the
   range may cross pages. Two bytes at PR + 0x10 are 0x32 and 0x35, giving 0x3532. The range must
   be mapped. */
static uint64_t guest_value(uint32_t a, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= (uint64_t)*runtime_host(a + i) << (8 * i);
  return v;
}

/* Sum over the import counters; zero shows that a stub did its work, or refused it, without
   entering the runtime. */
static unsigned total_calls(void) {
  unsigned n = 0;
  for (int i = 0; i < IMP_COUNT; ++i) n += g_rt.calls[i];
  return n;
}

/* The exit pair and side effects of a memory fault at guest address `detail`. */
static void expect_fault(uint64_t detail) {
  /* The guest pc goes in the upper half and the exit code 4 in the lower: 0x0012345800000004. */
  CHECK_EQ(g_r.x[0], (uint64_t)PC << 32 | 4, "x0");
  CHECK_EQ(g_r.x[1], detail, "x1");
  CHECK_EQ(g_r.x[12] & 0xffffffff, 1, "w12");
  CHECK_EQ(U64(g_rt.counters, CNT_FAULT_EXITS), 1, "fault counter");
  /* The stub must write the budget held in w4 back to the context before it leaves. */
  CHECK_EQ(U32(g_rt.ctx, CTX_BUDGET), BUDGET, "budget copy");
}

/* After a successful runtime path: registers restored, generation reloaded, caches reset. */
static void expect_runtime_success(void) {
  CHECK_EQ(g_r.x[12] & 0xffffffff, 0, "w12");
  CHECK_EQ(g_r.x[14] & 0xffffffff, 0x14141414u, "w14");
  CHECK_EQ(g_r.x[4] & 0xffffffff, BUDGET, "w4");
  /* Compared with memory and not with a constant, since the runtime may have moved the generation
     during the call. */
  CHECK_EQ(g_r.x[3], U64(g_rt.mem, MEM_GENERATION), "x3");
  CHECK_EQ(g_r.x[16] & 0xffffffff, 0x2000, "w16");
  CHECK_EQ(g_r.x[17] & 0xffffffff, 0x2000, "w17");
}

/* Indexed by the base-2 logarithm of the access size in bytes: index 2 is "32", an access of 1 <<
   2 = 4 bytes. */
static const char *kSizeName[] = {"8", "16", "32", "64"};

/* The rc_rd stubs either read directly and answer w12 = 0, or refuse with w12 = 1. A refusal must
   not call the runtime or disturb x16. The boundary cases sit on both sides of the page end: for 4
   bytes, 0x00101ffc still fits in P1 while 0x00100ffd would leave P0. */
static void read_checks(void) {
  char name[64], kind[32];
  for (int f = 0; f < 2; ++f) {
    for (unsigned s = 0; s < 4; ++s) {
      const unsigned n = 1u << s;
      snprintf(kind, sizeof kind, "rc_rd%s%s", kSizeName[s], f ? "f" : "");
      const struct {
        const char *what;
        uint32_t address;
        int ok;
      } cases[] = {
          {"direct", P0 + 0x124, 1},           {"last fitting offset", P1 + 0x1000 - n, 1},
          {"page end", P0 + 0x1000 - n + 1, n == 1}, {"runtime page", PR + 0x10, 0},
          {"unmapped", PX + 0x10, 0},
      };
      for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (n == 1 && i == 2) continue; /* a byte never crosses */
        snprintf(name, sizeof name, "%s %s", kind, cases[i].what);
        begin(name);
        prepare();
        g_r.x[1] = cases[i].address;
        call(kind);
        CHECK_EQ(g_r.x[12] & 0xffffffff, cases[i].ok ? 0 : 1, "w12");
        /* Reads of up to 4 bytes are compared in the low half only; the upper half of x0 is not
           checked for them. */
        if (cases[i].ok) CHECK_EQ(n == 8 ? g_r.x[0] : g_r.x[0] & 0xffffffff, guest_value(cases[i].address, n), "value");
        CHECK_EQ(total_calls(), 0, "runtime calls");
        CHECK_EQ(g_r.x[16], 0x5555, "x16 untouched");
        end();
      }
    }
  }
}

/* Unlike the rc_rd stubs, try_rd falls back to the runtime when the page is not direct or the read
   crosses its end. One import call is expected then, also when that call ends in a fault. */
static void try_reads(void) {
  char name[64], kind[32];
  /* Same order as kSizeName, so s picks both the stub name and the import it may call. */
  static const unsigned kImp[] = {IMP_READ8, IMP_READ16, IMP_READ32};
  for (int f = 0; f < 2; ++f) {
    for (unsigned s = 0; s < 3; ++s) {
      const unsigned n = 1u << s;
      snprintf(kind, sizeof kind, "try_rd%s%s", kSizeName[s], f ? "f" : "");
      const struct {
        const char *what;
        uint32_t address;
        int direct, fault;
      } cases[] = {
          {"direct", P1 + 0x42, 1, 0},
          {"page end through the runtime", P0 + 0xfff, n == 1, 0},
          {"runtime page", PR + 0x20, 0, 0},
          {"fault", PX + 0x20, 0, 1},
      };
      for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (n == 1 && i == 1) continue;
        snprintf(name, sizeof name, "%s %s", kind, cases[i].what);
        begin(name);
        prepare();
        g_r.x[1] = cases[i].address;
        call(kind);
        CHECK_EQ(g_rt.calls[kImp[s]], cases[i].direct ? 0 : 1, "runtime read calls");
        if (cases[i].fault) {
          expect_fault(cases[i].address);
        } else {
          CHECK_EQ(g_r.x[0] & 0xffffffff, guest_value(cases[i].address, n), "value");
          CHECK_EQ(g_r.x[12] & 0xffffffff, 0, "w12");
          /* A read must not advance the generation, so x3 holds the value prepare set. */
          CHECK_EQ(g_r.x[3], 0x42, "x3");
          CHECK_EQ(g_r.x[16] & 0xffffffff, 0x2000, "w16");
          /* Adds the checks on w14, w4 and w17, which matter only once a runtime call could have
             overwritten them. */
          if (!cases[i].direct) expect_runtime_success();
        }
        end();
      }
    }
  }
}

/* A direct store advances the generation by one, stamps the page record with the new value and
   returns it in x3. A store through the runtime leaves the stamp to the runtime, so the record
   stays 0 here. */
static void try_writes(void) {
  char name[64], kind[32];
  static const unsigned kImp[] = {IMP_WRITE8, IMP_WRITE16, IMP_WRITE32};
  for (unsigned s = 0; s < 3; ++s) {
    const unsigned n = 1u << s;
    snprintf(kind, sizeof kind, "try_wr%s", kSizeName[s]);
    const struct {
      const char *what;
      uint32_t address;
      int direct, fault, wrap;
    } cases[] = {
        {"direct", P1 + 0x80, 1, 0, 0},
        {"direct generation wrap", P0 + 0x10, 1, 0, 1},
        {"page end through the runtime", P0 + 0xfff, n == 1, 0, 0},
        {"runtime page", PR + 0x30, 0, 0, 0},
        {"fault", PX + 0x30, 0, 1, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      if (n == 1 && i == 2) continue;
      snprintf(name, sizeof name, "%s %s", kind, cases[i].what);
      begin(name);
      prepare();
      /* With all bits set, the next store wraps the generation to 0, and the stub must clear the
         wrap byte. */
      if (cases[i].wrap) U64(g_rt.mem, MEM_GENERATION) = ~(uint64_t)0;
      const uint32_t a = cases[i].address;
      g_r.x[1] = a;
      /* Four different bytes, so a wrong width or byte order is visible: a 16-bit store must leave
         0xc3d4. */
      g_r.x[2] = 0xa1b2c3d4u;
      call(kind);
      CHECK_EQ(g_rt.calls[kImp[s]], cases[i].direct ? 0 : 1, "runtime write calls");
      if (cases[i].fault) {
        expect_fault(a);
        end();
        /* The remaining checks read the stored bytes back, and the faulting address has no page to
           read from. */
        continue;
      }
      /* The 4-byte mask is written out because shifting a 32-bit value by 32 is undefined in C. */
      CHECK_EQ(guest_value(a, n), 0xa1b2c3d4u & (n == 4 ? 0xffffffffu : (1u << 8 * n) - 1), "stored");
      CHECK_EQ(g_r.x[12] & 0xffffffff, 0, "w12");
      if (cases[i].direct) {
        const uint64_t gen = cases[i].wrap ? 0 : 0x43;
        CHECK_EQ(U64(g_rt.mem, MEM_GENERATION), gen, "generation");
        CHECK_EQ(g_r.x[3], gen, "x3");
        /* REC_GENERATION is a byte offset; dividing by 8 turns it into an index of the record's
           64-bit words. */
        CHECK_EQ(runtime_page_record(a)[REC_GENERATION / 8], gen, "page stamp");
        CHECK_EQ(g_rt.mem[MEM_WRAP_BYTE], cases[i].wrap ? 0 : 1, "wrap byte");
        CHECK_EQ(g_r.x[16], 0x5555, "x16 untouched");
      } else {
        expect_runtime_success();
        CHECK_EQ(g_r.x[11], 0, "x11");
        if (runtime_page_record(a)) CHECK_EQ(runtime_page_record(a)[REC_GENERATION / 8], 0, "no stamp");
      }
      end();
    }
  }
}

/* rd64 and wr64 are expected to call the runtime even for direct pages. The fault cases start
   inside PR and run over its end, so the reported address differs from the one passed in x1. */
static void wide_runtime_access(void) {
  begin("rd64 runtime");
  prepare();
  g_r.x[1] = P0 + 0xffc; /* any address goes through the runtime */
  call("rd64");
  CHECK_EQ(g_r.x[0], guest_value(P0 + 0xffc, 8), "value");
  CHECK_EQ(g_rt.calls[IMP_READ64], 1, "calls");
  expect_runtime_success();
  end();

  begin("rd64 fault detail");
  prepare();
  g_r.x[1] = PR + 0xffc; /* the runtime names the first unmapped byte */
  call("rd64");
  expect_fault(PR + 0x1000);
  end();

  begin("wr64 runtime");
  prepare();
  g_r.x[1] = PR + 0x100;
  g_r.x[2] = 0x0102030405060708ull;
  call("wr64");
  CHECK_EQ(guest_value(PR + 0x100, 8), 0x0102030405060708ull, "stored");
  CHECK_EQ(g_rt.calls[IMP_WRITE64], 1, "calls");
  expect_runtime_success();
  end();

  begin("wr64 fault detail");
  prepare();
  /* Six of the eight bytes still fit in PR, and the seventh is the one reported. */
  g_r.x[1] = PR + 0xffa;
  call("wr64");
  expect_fault(PR + 0x1000);
  end();

  static const char *kKinds[] = {"rd8", "rd16", "rd32", "wr8", "wr16", "wr32"};
  char name[64];
  for (int i = 0; i < 6; ++i) {
    snprintf(name, sizeof name, "%s fault", kKinds[i]);
    begin(name);
    prepare();
    /* Nothing is mapped here, so the first byte already faults and the detail equals the address
       passed in. */
    g_r.x[1] = PX + 4;
    call(kKinds[i]);
    expect_fault(PX + 4);
    end();
  }
}

/* The ldm stub takes the address in x1 and a register mask in x2. Lower registers take lower
   addresses, rN lands at byte 4 * N of the state, and r15 comes back in w0. */
static void block_loads(void) {
  begin("ldm across pages with r15");
  prepare();
  const uint32_t a = P0 + 0xff8; /* r0, r1 from P0; r5, r15 from P1 */
  g_r.x[1] = a;
  g_r.x[2] = 1u << 0 | 1u << 1 | 1u << 5 | 1u << 15;
  call("ldm");
  CHECK_EQ(U32(g_rt.state, 0), guest_value(a, 4), "r0");
  CHECK_EQ(U32(g_rt.state, 4), guest_value(a + 4, 4), "r1");
  CHECK_EQ(U32(g_rt.state, 20), guest_value(a + 8, 4), "r5");
  CHECK_EQ(g_r.x[0] & 0xffffffff, guest_value(a + 12, 4), "w0 (r15)");
  CHECK_EQ(total_calls(), 0, "runtime calls");
  CHECK_EQ(g_r.x[12] & 0xffffffff, 0, "w12");
  CHECK_EQ(g_r.x[3], 0x42, "x3");
  CHECK_EQ(g_r.x[16] & 0xffffffff, 0x2000, "w16");
  CHECK_EQ(g_r.x[14] & 0xffffffff, 0x14141414u, "w14 (block copies keep their base there)");
  end();

  const struct {
    const char *what;
    /* Mask 0x800f names r0-r3 and r15, so r15 is the fifth word, at offset 16. The transfer ends
       well inside PL, yet the runtime is expected to do it. */
    uint32_t address, list;
  } slow[] = {
      {"ldm last page through the runtime", PL + 0x10, 0x800f},
      {"ldm unaligned through the runtime", P0 + 0x12, 0x0003},
      {"ldm next page not direct", P1 + 0xffc, 0x0003},
  };
  for (size_t i = 0; i < 3; ++i) {
    begin(slow[i].what);
    prepare();
    g_r.x[1] = slow[i].address;
    g_r.x[2] = slow[i].list;
    call("ldm");
    CHECK_EQ(g_rt.calls[IMP_LDM], 1, "runtime ldm calls");
    CHECK_EQ(g_rt.last_args[1], slow[i].list, "list passed");
    if (slow[i].address == P1 + 0xffc) {
      /* the page after P1 is the runtime-only page PR */
      CHECK_EQ(U32(g_rt.state, 4), guest_value(PR, 4), "r1");
    } else {
      CHECK_EQ(U32(g_rt.state, 0), guest_value(slow[i].address, 4), "r0");
    }
    if (slow[i].list & 0x8000) CHECK_EQ(g_r.x[0] & 0xffffffff, guest_value(slow[i].address + 16, 4), "w0 (r15)");
    expect_runtime_success();
    end();
  }

  begin("ldm fault");
  prepare();
  /* This address lies in an unmapped page below PX, so the very first word faults. */
  g_r.x[1] = PX - 8;
  g_r.x[2] = 0x0007;
  call("ldm");
  expect_fault(PX - 8);
  end();
}

/* Each stored word advances the generation by one, and a page is stamped with the value reached
   after its last word. Starting at 0x42 with two words per page, the first stamp is 0x44 and the
   second 0x46. */
static void block_stores(void) {
  const struct {
    const char *what;
    uint32_t address;
    uint64_t gen;
    unsigned first, second; /* words in the first and second page */
  } fast[] = {
      {"stm across pages", P0 + 0xff8, 0x42, 2, 2},
      {"stm across regions", PE + 0xffc, 0x42, 1, 3},
      {"stm one page", P0 + 0x100, 0x42, 4, 0},
      {"stm generation wrap in the first page", P0 + 0xff8, ~(uint64_t)0 - 1, 2, 2},
      {"stm generation wrap in the second page", P0 + 0xff8, ~(uint64_t)0 - 3, 2, 2},
  };
  for (size_t i = 0; i < sizeof fast / sizeof fast[0]; ++i) {
    begin(fast[i].what);
    prepare();
    U64(g_rt.mem, MEM_GENERATION) = fast[i].gen;
    /* Has to stay in ascending order, because word k in memory is compared with entry k while the
       mask itself carries no order. */
    const uint32_t regs_list[4] = {2, 3, 9, 14};
    uint32_t list = 0;
    for (int k = 0; k < 4; ++k) {
      list |= 1u << regs_list[k];
      U32(g_rt.state, 4 * regs_list[k]) = 0x11110000u + regs_list[k];
    }
    const uint32_t a = fast[i].address;
    g_r.x[1] = a;
    g_r.x[2] = list;
    call("stm");
    for (int k = 0; k < 4; ++k) CHECK_EQ(guest_value(a + 4 * k, 4), 0x11110000u + regs_list[k], "stored word");
    CHECK_EQ(total_calls(), 0, "runtime calls");
    const uint64_t g1 = fast[i].gen + fast[i].first, g2 = g1 + fast[i].second;
    /* Unsigned sums wrap, so a result smaller than its starting value marks the page in which the
       wrap happened. */
    const int wrapped = g1 < fast[i].gen || g2 < g1;
    CHECK_EQ(runtime_page_record(a)[REC_GENERATION / 8], g1, "first page stamp");
    /* a + 16 is just past the last word, which still lies in the second page whenever that page
       receives words. */
    if (fast[i].second) CHECK_EQ(runtime_page_record(a + 16)[REC_GENERATION / 8], g2, "second page stamp");
    CHECK_EQ(U64(g_rt.mem, MEM_GENERATION), g2, "generation");
    CHECK_EQ(g_r.x[3], g2, "x3");
    CHECK_EQ(g_rt.mem[MEM_WRAP_BYTE], wrapped ? 0 : 1, "wrap byte");
    CHECK_EQ(g_r.x[12] & 0xffffffff, 0, "w12");
    CHECK_EQ(g_r.x[16] & 0xffffffff, 0x2000, "w16");
    CHECK_EQ(g_r.x[14] & 0xffffffff, 0x14141414u, "w14 (block copies keep their base there)");
    end();
  }

  begin("stm with r15 through the runtime");
  prepare();
  U32(g_rt.state, 0) = 0xabab0000u;
  g_r.x[1] = P0 + 0x40;
  /* Both pages are direct and the address is aligned, so r15 in the mask is what sends this store
     to the runtime. */
  g_r.x[2] = 1u | 1u << 15;
  call("stm");
  CHECK_EQ(g_rt.calls[IMP_STM], 1, "runtime stm calls");
  CHECK_EQ(g_rt.last_args[2], PC + 8, "w3 = pc + 8");
  CHECK_EQ(guest_value(P0 + 0x44, 4), PC + 8, "r15 word");
  CHECK_EQ(guest_value(P0 + 0x40, 4), 0xabab0000u, "r0 word");
  expect_runtime_success();
  end();

  /* The fast path needs both pages writable, even for a store within one. */
  const struct {
    const char *what;
    uint32_t address;
  } slow[] = {{"stm last page through the runtime", PL + 0x20}, {"stm next page not direct", P1 + 0x100},
              {"stm unaligned through the runtime", P0 + 0x102}};
  for (size_t i = 0; i < sizeof slow / sizeof slow[0]; ++i) {
    begin(slow[i].what);
    prepare();
    U32(g_rt.state, 4) = 0x0badf00du;
    g_r.x[1] = slow[i].address;
    g_r.x[2] = 0x0003;
    call("stm");
    CHECK_EQ(g_rt.calls[IMP_STM], 1, "runtime stm calls");
    CHECK_EQ(guest_value(slow[i].address + 4, 4), 0x0badf00du, "r1 word");
    CHECK_EQ(runtime_page_record(slow[i].address)[REC_GENERATION / 8], 0, "no stamp");
    expect_runtime_success();
    end();
  }

  begin("stm fault");
  prepare();
  /* r0 still fits in the last word of PR; r1 is the word that faults. */
  g_r.x[1] = PR + 0xffc; /* PR is runtime-only, the page after it unmapped */
  g_r.x[2] = 0x0003;
  call("stm");
  expect_fault(PR + 0x1000);
  end();
}

/* These stubs take the address in x1, a word count in x2 and the byte offset of the first S
   register in x10. They have no runtime path: a transfer they cannot do directly is refused with
   w12 = 1 and no import call. */
static void vfp_transfers(void) {
  begin("vldm across pages");
  prepare();
  g_r.x[1] = P0 + 0xff8;
  g_r.x[2] = 4;
  g_r.x[10] = VFP_SREG(3);
  call("vldm");
  for (int k = 0; k < 4; ++k) CHECK_EQ(U32(g_rt.vfp, VFP_SREG(3 + k)), guest_value(P0 + 0xff8 + 4 * k, 4), "S word");
  CHECK_EQ(g_r.x[12] & 0xffffffff, 0, "w12");
  CHECK_EQ(g_r.x[16] & 0xffffffff, 0x2000, "w16");
  end();

  begin("vstm across pages");
  prepare();
  for (int k = 0; k < 3; ++k) U32(g_rt.vfp, VFP_SREG(10 + k)) = 0x3f800000u + k;
  /* One word goes to P0 and two to P1, so the stamps are 0x42 + 1 = 0x43 and 0x43 + 2 = 0x45. */
  g_r.x[1] = P0 + 0xffc;
  g_r.x[2] = 3;
  g_r.x[10] = VFP_SREG(10);
  call("vstm");
  for (int k = 0; k < 3; ++k) CHECK_EQ(guest_value(P0 + 0xffc + 4 * k, 4), 0x3f800000u + k, "stored word");
  CHECK_EQ(runtime_page_record(P0)[REC_GENERATION / 8], 0x43, "first page stamp");
  CHECK_EQ(runtime_page_record(P1)[REC_GENERATION / 8], 0x45, "second page stamp");
  CHECK_EQ(g_r.x[3], 0x45, "x3");
  CHECK_EQ(g_r.x[12] & 0xffffffff, 0, "w12");
  end();

  const struct {
    const char *kind, *what;
    uint32_t address;
  } refuse[] = {
      {"vldm", "vldm unaligned refused", P0 + 2},     {"vldm", "vldm runtime page refused", PR},
      {"vldm", "vldm last page refused", PL},         {"vstm", "vstm next page not direct refused", P1 + 0xffc},
      {"vstm", "vstm last page refused", PL + 0x10},
  };
  for (size_t i = 0; i < sizeof refuse / sizeof refuse[0]; ++i) {
    begin(refuse[i].what);
    prepare();
    g_r.x[1] = refuse[i].address;
    g_r.x[2] = 1;
    g_r.x[10] = VFP_SREG(0);
    call(refuse[i].kind);
    CHECK_EQ(g_r.x[12] & 0xffffffff, 1, "w12");
    CHECK_EQ(g_r.x[16] & 0xffffffff, 0x2000, "w16");
    CHECK_EQ(total_calls(), 0, "runtime calls");
    end();
  }
}

/* Reference answers of the zero-operand checks: 1 unless the operation's
 * result is a signed zero that needs no special handling. */
static uint32_t mag(uint32_t v) { return v & 0x7fffffffu; }
/* True for normal numbers, infinities and NaNs; false for zeros and subnormals. */
static int has_exp(uint32_t v) { return (v & 0x7f800000u) != 0; }
/* Decides whether a zero product is plain. Two nonzero factors can only reach zero by underflow,
   so the answer is 1. With one zero factor the OR exposes the other's exponent, and a subnormal
   there also gives 1. */
static uint32_t product_zero(uint32_t x, uint32_t y) {
  if (mag(x) && mag(y)) return 1;
  if (!mag(x) && !mag(y)) return 0;
  return has_exp(x | y) ? 0 : 1;
}
/* w9 is the result under test, w10 and w11 are the operands, and for za_vmla and za_vmls w12 and
   w13 are the factors of the product. */
static uint32_t za_reference(const char *k, uint32_t w9, uint32_t w10, uint32_t w11, uint32_t w12, uint32_t w13) {
  if (mag(w9)) return 1;
  if (!strcmp(k, "za_sqrt")) return mag(w10) ? 1 : 0;
  if (!strcmp(k, "za_mul")) return product_zero(w10, w11);
  if (!strcmp(k, "za_div")) {
    /* A zero dividend gives a plain zero unless the divisor is zero or subnormal, that is, below
       0x800000. */
    if (!mag(w10)) return mag(w11) >= 0x800000u ? 0 : 1;
    /* The other plain case is a dividend with a nonzero exponent over infinity; further zero
       quotients come from underflow. */
    return mag(w11) == 0x7f800000u && has_exp(w10) ? 0 : 1;
  }
  const int add = !strcmp(k, "za_add") || !strcmp(k, "za_vmla");
  const int cancels = (w10 ^ w11) == (add ? 0x80000000u : 0); /* x + (-x), or x - x */
  if (!strcmp(k, "za_add") || !strcmp(k, "za_sub")) {
    /* Exact cancellation is plain for zeros and for operands with an exponent, but not for
       subnormals. Testing w10 is enough because both magnitudes are equal: 0x3f800000 ^ 0xbf800000
       = 0x80000000 cancels in an addition. */
    if (cancels) return !mag(w10) || has_exp(w10) ? 0 : 1;
    return mag(w10 | w11) ? 1 : 0;
  }
  /* With both terms zero, the sum depends on why the product is zero, so its factors decide. */
  if (!mag(w10 | w11)) return product_zero(w12, w13);
  return cancels && has_exp(w10) ? 0 : 1;
}

static void zero_checks(void) {
  /* Single-precision edge values: both zeros, 1 and -1, the smallest subnormal, the largest
     subnormal (negative), the smallest normal, both infinities and a NaN. */
  static const uint32_t kPatterns[] = {0x00000000u, 0x80000000u, 0x3f800000u, 0xbf800000u, 0x00000001u,
                                       0x807fffffu, 0x00800000u, 0x7f800000u, 0xff800000u, 0x7fc00000u};
  static const char *kKinds[] = {"za_sqrt", "za_mul", "za_add", "za_sub", "za_div", "za_vmla", "za_vmls"};
  const size_t np = sizeof kPatterns / sizeof kPatterns[0];
  for (int k = 0; k < 7; ++k) {
    begin(kKinds[k]);
    prepare();
    unsigned zeros = 0;
    for (size_t a = 0; a < 2 && !g_case_failed; ++a)
      for (size_t b = 0; b < np && !g_case_failed; ++b)
        for (size_t c = 0; c < np && !g_case_failed; ++c)
          for (size_t d = 0; d < (k >= 5 ? np : 1) && !g_case_failed; ++d) {
            const uint32_t w9 = a ? 0x80000000u : 0; /* +0 or -0 */
            /* Ties w13 to c and d instead of adding a fifth loop. As 3 and 10 share no factor, w13
               still takes each pattern once while d runs through its ten values. */
            const uint32_t w12 = kPatterns[d], w13 = kPatterns[(d * 3 + c) % np];
            /* The stub answers in w10, which is also an operand, so the image must be rebuilt
               before each call. */
            reset_regs();
            g_r.x[9] = w9;
            g_r.x[10] = kPatterns[b];
            g_r.x[11] = kPatterns[c];
            g_r.x[12] = w12;
            g_r.x[13] = w13;
            call(kKinds[k]);
            const uint32_t want = za_reference(kKinds[k], w9, kPatterns[b], kPatterns[c], w12, w13);
            /* Counts the expected zero answers, so that a stub which simply answers 1 each time
               cannot pass on patterns that never expect 0. */
            zeros += want == 0;
            CHECK((g_r.x[10] & 0xffffffff) == want, "w10 = %llu for %08x %08x %08x %08x, expected %u",
                  (unsigned long long)(g_r.x[10] & 0xffffffff), kPatterns[b], kPatterns[c], w12, w13, want);
          }
    /* A nonzero w9 always answers 1. */
    prepare();
    g_r.x[9] = 0x3f800000u;
    g_r.x[10] = g_r.x[11] = g_r.x[12] = g_r.x[13] = 0;
    call(kKinds[k]);
    CHECK_EQ(g_r.x[10] & 0xffffffff, 1, "w10 with w9 nonzero");
    CHECK(zeros > 0, "no zero case exercised");
    end();
  }
}

/* Checks the call into the VFP import from both sides: the arguments the import recorded, and the
   registers the stub hands back. Only the mode 0 case expects x16 and x17 to survive. */
static void vfp_exec(void) {
  const struct {
    const char *what, *kind;
    uint32_t word, mode;
    int keeps_cache;
  } cases[] = {
      {"vfp0 data processing keeps the caches", "vfp0", 0xEE300A00u, 0, 1},
      {"vfp1 load resets the caches", "vfp1", 0xED900A00u, 1, 0},
      {"vfp2 unconditional word resets the caches", "vfp2", 0xFE300A00u, 2, 0},
  };
  for (size_t i = 0; i < 3; ++i) {
    begin(cases[i].what);
    prepare();
    /* Bits are set throughout the low half so the masking shows: the upper half and the lowest
       byte survive, giving 0x1234567800000005. */
    g_rt.exec_result = 0x12345678abcdef05ull;
    g_r.x[0] = cases[i].word;
    g_r.x[1] = PC;
    /* The AArch64 calling convention lets a C function overwrite x5-x8 and x15, so the stub has to
       preserve them around the import. */
    for (int r = 5; r <= 8; ++r) g_r.x[r] = 0x500 + r;
    g_r.x[15] = 0x515;
    call(cases[i].kind);
    CHECK_EQ(g_rt.calls[IMP_EXEC_VFP], 1, "calls");
    CHECK_EQ(g_rt.last_args[0], cases[i].word, "word");
    CHECK_EQ(g_rt.last_args[1], PC, "pc");
    CHECK_EQ(g_rt.last_args[2], cases[i].mode, "w5 mode");
    CHECK_EQ(g_rt.last_args[3], 1, "frame record holds x23");
    CHECK_EQ(g_rt.last_args[4], 1, "context and state");
    CHECK_EQ(g_rt.last_args[5], BUDGET, "budget copy before the call");
    CHECK_EQ(g_r.x[0], 0x1234567800000005ull, "masked status");
    /* Differs from the pc that x3 held on entry and from the 0x42 set by prepare, so the stub must
       load it after the import returns. */
    CHECK_EQ(g_r.x[3], 0x52, "x3 reloaded");
    for (int r = 5; r <= 8; ++r) CHECK_EQ(g_r.x[r], 0x500 + r, "x5-x8 kept");
    CHECK_EQ(g_r.x[15], 0x515, "x15 kept");
    CHECK_EQ(g_r.x[16], cases[i].keeps_cache ? 0x5555 : 0x2000, "x16");
    CHECK_EQ(g_r.x[17], cases[i].keeps_cache ? 0x5555 : 0x2000, "x17");
    end();
  }
}

/* blim ends the run with exit code 3 and a zero budget. wtlb looks up the direct page of the
   address in x13, and wtlb_st additionally advances the generation and stamps the page as a store
   would. */
static void budget_and_tlb(void) {
  begin("blim");
  prepare();
  call("blim");
  CHECK_EQ(g_r.x[0], (uint64_t)PC << 32 | 3, "x0");
  CHECK_EQ(g_r.x[1], 0, "x1");
  CHECK_EQ(U32(g_rt.ctx, CTX_BUDGET), 0, "budget copy");
  CHECK_EQ(U64(g_rt.counters, CNT_BUDGET_EXITS), 1, "budget counter");
  end();

  begin("blim high-half entry");
  prepare();
  /* Only the low half of the pc is passed; the 0010 in the stub's name supplies the upper half,
     giving 0x00101234. */
  g_r.x[3] = 0x1234;
  call("blim_hi0010");
  CHECK_EQ(g_r.x[0], (uint64_t)0x00101234u << 32 | 3, "x0");
  end();

  for (int st = 0; st < 2; ++st) {
    begin(st ? "wtlb_st" : "wtlb");
    prepare();
    /* 0x00101345 splits into page 0x101, expected in w11, and offset 0x345, expected in w10. */
    g_r.x[13] = P1 + 0x345;
    call(st ? "wtlb_st" : "wtlb");
    CHECK_EQ(g_r.x[12], (uint64_t)(uintptr_t)runtime_host(P1), "x12 host page");
    CHECK_EQ(g_r.x[10] & 0xffffffff, 0x345, "w10 offset");
    CHECK_EQ(g_r.x[11] & 0xffffffff, P1 >> 12, "w11 page");
    CHECK_EQ(g_r.x[0], (uint64_t)(uintptr_t)runtime_page_record(P1), "x0 record");
    CHECK_EQ(U64(g_rt.mem, MEM_GENERATION), st ? 0x43 : 0x42, "generation");
    CHECK_EQ(runtime_page_record(P1)[REC_GENERATION / 8], st ? 0x43 : 0, "stamp");
    if (st) CHECK_EQ(g_r.x[3], 0x43, "x3");
    end();
    begin(st ? "wtlb_st no direct page" : "wtlb no direct page");
    prepare();
    g_r.x[13] = PR + 8;
    call(st ? "wtlb_st" : "wtlb");
    /* A null host page reports the miss, and the store form must then leave the generation alone. */
    CHECK_EQ(g_r.x[12], 0, "x12");
    CHECK_EQ(U64(g_rt.mem, MEM_GENERATION), 0x42, "generation");
    end();
  }
}

/* With sampling: a runtime read counts helper slot 2 and slow-path counter 0
 * of the sampled pc, and puts the sample pc back. */
static void sampling(void) {
  uint32_t *sample_pc = plugin_export(g_plugin, "gKo2vrAotSamplePc");
  uint64_t *counts = plugin_export(g_plugin, "gKo2vrAotHelperCounts");
  uint8_t *slow = plugin_export(g_plugin, "gKo2vrAotFnSlow");
  /* A plugin that lacks one of these exports skips the group without printing a line or counting a
     failure. */
  if (!sample_pc || !counts || !slow) return;
  /* Cleared once for the whole group: prepare does not touch the plugin's own data, so the later
     cases build on these counts and on the sample pc set in the first one. */
  memset(counts, 0, 16 * 8);
  memset(slow, 0, 64 * 16384);
  begin("sampling runtime read");
  prepare();
  *sample_pc = 0x00108880u;
  g_r.x[1] = PR + 4;
  call("rd32");
  CHECK_EQ(*sample_pc, 0x00108880u, "sample pc restored");
  CHECK_EQ(counts[2], 1, "helper count slot 2");
  /* The table has 16384 records of 64 bytes, indexed by the word address modulo the table size:
     0x00108880 >> 2 = 0x42220, masked to 0x2220. The owner pc sits at offset 0 and the 64-bit
     counters start at offset 8. */
  const uint8_t *rec = slow + 64 * ((0x00108880u >> 2) & 0x3fff);
  CHECK_EQ(U32(rec, 0), 0x00108880u, "record owner");
  CHECK_EQ(U64(rec, 8), 1, "slow counter 0");
  expect_runtime_success();
  end();

  begin("sampling read check and zero check");
  prepare();
  counts[4] = counts[1] = 0;
  g_r.x[1] = P0;
  call("rc_rd32");
  g_r.x[9] = g_r.x[10] = g_r.x[11] = 0;
  call("za_sqrt");
  CHECK_EQ(counts[4], 1, "helper count slot 4");
  CHECK_EQ(counts[1], 1, "helper count slot 1");
  CHECK_EQ(U64(rec, 8 + 8 * 5), 1, "slow counter 5");
  end();

  begin("sampling vfp stub");
  prepare();
  g_r.x[0] = 0xEE300A00u;
  call("vfp0");
  CHECK_EQ(counts[0], 1, "helper count slot 0");
  CHECK_EQ(g_rt.calls[IMP_EXEC_VFP], 1, "calls");
  CHECK_EQ(*sample_pc, 0x00108880u, "sample pc restored");
  end();
}

/* Stores the plugin first because call and sampling look up their exports through it. The printed
   number counts failed cases, not failed checks. */
int run_stub_checks(const struct plugin *p) {
  g_plugin = p;
  read_checks();
  try_reads();
  try_writes();
  wide_runtime_access();
  block_loads();
  block_stores();
  vfp_transfers();
  zero_checks();
  vfp_exec();
  budget_and_tlb();
  sampling();
  printf("%d failed\n", g_failures);
  return g_failures ? 1 : 0;
}
