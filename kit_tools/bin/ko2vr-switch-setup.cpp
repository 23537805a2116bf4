// Entry of the setup program: broken pipes become write errors (a helper
// child may exit early), then the whole run is the command line's.
#include "kit_tools/cli.hpp"
#include "platform/os.hpp"

int main(int argc, char** argv) {
  platform::ignore_broken_pipe();
  platform::set_process_args(argc, argv);
  return cli::setup_main();
}
