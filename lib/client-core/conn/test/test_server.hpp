// The loopback protocol server and the event collector, under the names the
// session and pipeline tests use.
#pragma once

#include "../../test/loopback_server.hpp"

namespace tolvane::conn::testing {

using TestServer = tolvane::testing::LoopbackServer;
using tolvane::testing::EventLog;

}  // namespace tolvane::conn::testing
