/* Runs a buffer of AArch64 words once per case under qemu-aarch64. A case fixes
 * every general register except x30 (the return address), SP, NZCV and a 4 KiB
 * memory window at a fixed address; the runner writes back all of them after the
 * code returns through the RET it appends. Built with aarch64-linux-gnu-gcc -static.
 *
 * usage: a64_exec_runner code.bin cases.bin out.bin */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* Runs one code buffer once per case record, moving a whole machine state into the CPU and back
   out around each run. main loads both files, maps the code and the memory window at fixed
   addresses, then for each record copies the memory in, calls run_case and copies the memory out.
   The records are updated in place, so the output has the same layout as the input. run_case finds
   its way back through g_case and g_host_sp, since the returning code leaves results in the
   registers. */
#define WINDOW_ADDR 0x10000000UL
#define WINDOW_SIZE 4096
#define CODE_ADDR 0x20000000UL
#define CODE_MAX (1 << 20)

/* The assembly reaches these fields by literal offsets, so moving or resizing one means changing
   the offsets too. mem starts at 272 and a record takes 4368 bytes. */
struct exec_case {
  uint64_t x[31]; /* x30 ignored on input: it is the return address */
  uint64_t sp;
  uint64_t nzcv;
  uint64_t code; /* filled in by the runner */
  uint8_t mem[WINDOW_SIZE];
};

void run_case(struct exec_case *c);
/* When the code returns, x0 to x29 all hold results, so x30 is reloaded from here as the base for
   storing them. */
struct exec_case *g_case;
/* A case may put SP anywhere, so the host's SP comes back from here before the saved registers are
   popped. */
uint64_t g_host_sp;

/* Offsets: x[] 0, sp 248, nzcv 256, code 264. */
__asm__(
    ".text\n"
    ".global run_case\n"
    "run_case:\n"
    "  stp x29, x30, [sp, #-96]!\n"
    "  stp x19, x20, [sp, #16]\n"
    "  stp x21, x22, [sp, #32]\n"
    "  stp x23, x24, [sp, #48]\n"
    "  stp x25, x26, [sp, #64]\n"
    "  stp x27, x28, [sp, #80]\n"
    "  adrp x9, g_case\n"
    "  str x0, [x9, :lo12:g_case]\n"
    "  mov x9, sp\n"
    "  adrp x10, g_host_sp\n"
    "  str x9, [x10, :lo12:g_host_sp]\n"
    "  mov x30, x0\n"
    "  ldr x9, [x30, #248]\n"
    "  mov sp, x9\n"
    "  ldr x9, [x30, #256]\n"
    "  msr nzcv, x9\n"
    "  ldp x0, x1, [x30, #0]\n"
    "  ldp x2, x3, [x30, #16]\n"
    "  ldp x4, x5, [x30, #32]\n"
    "  ldp x6, x7, [x30, #48]\n"
    "  ldp x8, x9, [x30, #64]\n"
    "  ldp x10, x11, [x30, #80]\n"
    "  ldp x12, x13, [x30, #96]\n"
    "  ldp x14, x15, [x30, #112]\n"
    "  ldp x16, x17, [x30, #128]\n"
    "  ldp x18, x19, [x30, #144]\n"
    "  ldp x20, x21, [x30, #160]\n"
    "  ldp x22, x23, [x30, #176]\n"
    "  ldp x24, x25, [x30, #192]\n"
    "  ldp x26, x27, [x30, #208]\n"
    "  ldp x28, x29, [x30, #224]\n"
    "  ldr x30, [x30, #264]\n"
    "  blr x30\n"
    "  adrp x30, g_case\n"
    "  ldr x30, [x30, :lo12:g_case]\n"
    "  stp x0, x1, [x30, #0]\n"
    "  stp x2, x3, [x30, #16]\n"
    "  stp x4, x5, [x30, #32]\n"
    "  stp x6, x7, [x30, #48]\n"
    "  stp x8, x9, [x30, #64]\n"
    "  stp x10, x11, [x30, #80]\n"
    "  stp x12, x13, [x30, #96]\n"
    "  stp x14, x15, [x30, #112]\n"
    "  stp x16, x17, [x30, #128]\n"
    "  stp x18, x19, [x30, #144]\n"
    "  stp x20, x21, [x30, #160]\n"
    "  stp x22, x23, [x30, #176]\n"
    "  stp x24, x25, [x30, #192]\n"
    "  stp x26, x27, [x30, #208]\n"
    "  stp x28, x29, [x30, #224]\n"
    "  mrs x0, nzcv\n"
    "  str x0, [x30, #256]\n"
    "  mov x0, sp\n"
    "  str x0, [x30, #248]\n"
    "  str xzr, [x30, #240]\n"
    "  adrp x9, g_host_sp\n"
    "  ldr x9, [x9, :lo12:g_host_sp]\n"
    "  mov sp, x9\n"
    "  ldp x19, x20, [sp, #16]\n"
    "  ldp x21, x22, [sp, #32]\n"
    "  ldp x23, x24, [sp, #48]\n"
    "  ldp x25, x26, [sp, #64]\n"
    "  ldp x27, x28, [sp, #80]\n"
    "  ldp x29, x30, [sp], #96\n"
    "  ret\n");

static void *read_all(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  /* An empty file still asks for one byte: malloc(0) may return NULL, which the caller takes as
     failure. */
  void *p = malloc(n > 0 ? (size_t)n : 1);
  if (n > 0 && fread(p, 1, (size_t)n, f) != (size_t)n) n = -1;
  fclose(f);
  *size = n < 0 ? 0 : (size_t)n;
  return n < 0 ? NULL : p;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s code.bin cases.bin out.bin\n", argv[0]);
    return 2;
  }
  size_t code_size, cases_size;
  uint8_t *code = read_all(argv[1], &code_size);
  struct exec_case *cases = read_all(argv[2], &cases_size);
  /* The pointers are tested first because read_all leaves the size unset when a file cannot be
     opened. Four bytes are kept for the RET, so the code may take at most 1048572 bytes. */
  if (!code || !cases || code_size % 4 || code_size + 4 > CODE_MAX || cases_size % sizeof *cases) {
    fprintf(stderr, "bad input files\n");
    return 2;
  }
  uint8_t *buf = mmap((void *)CODE_ADDR, CODE_MAX, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  uint8_t *window = mmap((void *)WINDOW_ADDR, WINDOW_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (buf == MAP_FAILED || window == MAP_FAILED) {
    perror("mmap");
    return 2;
  }
  const uint32_t ret = 0xD65F03C0;
  memcpy(buf, code, code_size);
  memcpy(buf + code_size, &ret, 4);
  /* The words were written as data; without this the CPU could fetch stale instructions. */
  __builtin___clear_cache((char *)buf, (char *)buf + code_size + 4);

  size_t n = cases_size / sizeof *cases;
  for (size_t i = 0; i < n; ++i) {
    cases[i].code = CODE_ADDR;
    /* Replacing the full window keeps one case's stores from reaching the next. */
    memcpy(window, cases[i].mem, WINDOW_SIZE);
    run_case(&cases[i]);
    memcpy(cases[i].mem, window, WINDOW_SIZE);
  }
  FILE *out = fopen(argv[3], "wb");
  /* fclose is part of the test because buffered data may fail to reach the file only then. */
  if (!out || fwrite(cases, sizeof *cases, n, out) != n || fclose(out) != 0) {
    fprintf(stderr, "cannot write %s\n", argv[3]);
    return 2;
  }
  return 0;
}
