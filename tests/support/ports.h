// Loopback port helpers for tests that need an address nobody listens on.
#pragma once

namespace agent::testing {

// A 127.0.0.1 port that was free a moment ago and has no listener: connecting to it is refused.
int ClosedLoopbackPort();

}  // namespace agent::testing
