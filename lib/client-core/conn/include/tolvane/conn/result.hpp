// Result<T> of the connection core: a value, or the plain text shown to the
// user. The same type as the crypto library's, so its failures pass through.
#pragma once

#include "tolvane/crypto/result.hpp"

namespace tolvane::conn {

using crypto::Error;
using crypto::fail;
using crypto::Result;

}  // namespace tolvane::conn
