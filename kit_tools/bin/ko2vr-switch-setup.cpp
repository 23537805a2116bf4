// Entry of the setup program; the command line arrives with its own module.
#include <cstdio>

int main() {
  std::fputs("ko2vr-switch-setup\n", stderr);
  return 0;
}
