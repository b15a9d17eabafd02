#pragma once
// Where the end-to-end tests send their requests, and the child programs the service launches.
#include <cstdint>
#include <string>

#include "hub/hub.hpp"

namespace keso::test {

struct Target {
  std::uint16_t port;
  std::string child_script;  // paths as the service under test sees them
  std::string print_args;
  bool external;             // a separately running service (whose log buffer is shared)
};

// Serves the control API in this process on a free port, with `threads` workers and a hub of its
// own, for as long as the process lives; returns the port.
std::uint16_t serve_in_process(int threads, HubOptions options = {});

// KESO_E2E_PORT, KESO_E2E_CHILD_SCRIPT and KESO_E2E_PRINT_ARGS select a running service;
// otherwise the control API is served in this process on a free port.
const Target& target();

}  // namespace keso::test
