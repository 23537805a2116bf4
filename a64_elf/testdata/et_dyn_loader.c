/* Test program for linked plugins, built static for AArch64 with
 * tests/aot_runtime/loader.c and run under qemu-aarch64. It loads the plugin
 * with its imports bound to the function and data below, calls the named
 * export with two arguments and prints the result. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/aot_runtime/loader.h"

static long host_add3(long a, long b, long c) { return a + b + c; }
static long host_value = 7;

static void *import_address(const char *name) {
  if (strcmp(name, "host_add3") == 0) return (void *)host_add3;
  if (strcmp(name, "host_value") == 0) return &host_value;
  fprintf(stderr, "unknown import %s\n", name);
  exit(3);
}

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  struct plugin p;
  if (plugin_load(&p, argv[1], import_address) != 0) return 2;
  long (*fn)(long, long) = (long (*)(long, long))plugin_export(&p, argv[2]);
  if (!fn) {
    fprintf(stderr, "no export %s\n", argv[2]);
    return 5;
  }
  printf("%ld\n", fn(strtol(argv[3], 0, 0), strtol(argv[4], 0, 0)));
  return 0;
}
