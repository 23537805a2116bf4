// Stand-in for the setup pipeline until it lands: the command line reaches it
// and reports plainly that no setup was done.
#include "kit_tools/switch_setup.hpp"

namespace switch_setup {

platform::Result<SetupReport> run_switch_setup(const SetupOptions&) {
  return platform::fail("the setup pipeline is not part of this build yet");
}

}  // namespace switch_setup
