/* Test runtime for title plugins, built static for AArch64 Linux and run
 * under qemu-aarch64.
 *   aot_runtime stubs FILE    run the helper-stub cases of a stub test plugin
 *   aot_runtime plugin FILE   check a title plugin and enter every function
 *   aot_runtime call FILE SYM call an exported function without arguments
 *   aot_runtime loop FILE PC BUDGET CACHE  run guest code from PC through the
 *                                          exit-pair loop, with the fast entry
 *                                          cache filled when CACHE is 1
 *   aot_runtime interp-corpus FILE  run an instruction corpus through the interpreter
 *   aot_runtime title GAME_DIR [options]   run a whole title (see title.c) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "interp_corpus.h"
#include "runtime.h"
#include "title.h"

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "interp-corpus") == 0) return run_interp_corpus(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "title") == 0) return run_title(argc, argv);
  const int call = argc == 4 && strcmp(argv[1], "call") == 0;
  const int loop = argc == 6 && strcmp(argv[1], "loop") == 0;
  if (!call && !loop && (argc != 3 || (strcmp(argv[1], "stubs") != 0 && strcmp(argv[1], "plugin") != 0))) {
    fprintf(stderr, "usage: aot_runtime stubs|plugin FILE | call FILE SYMBOL | loop FILE PC BUDGET CACHE | "
                    "interp-corpus FILE | title GAME_DIR ...\n");
    return 2;
  }
  setvbuf(stdout, 0, _IOLBF, 0);
  struct plugin p;
  if (plugin_load(&p, argv[2], runtime_resolve) != 0) return 3;
  runtime_reset();
  if (loop)
    return run_exit_loop(&p, (uint32_t)strtoul(argv[3], 0, 0), (uint32_t)strtoul(argv[4], 0, 0),
                         strcmp(argv[5], "1") == 0);
  if (call) {
    void (*fn)(void) = (void (*)(void))plugin_export(&p, argv[3]);
    if (!fn) return 4;
    fn();
    printf("returned\n");
    return 0;
  }
  return strcmp(argv[1], "stubs") == 0 ? run_stub_checks(&p) : run_plugin_checks(&p);
}
