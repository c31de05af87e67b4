#include "asio/process_state.h"

AsioProcessState& asioProcess() {
  // Goes with the module: its unload ends the pipe thread first (DllMain).
  static AsioProcessState state;
  return state;
}
