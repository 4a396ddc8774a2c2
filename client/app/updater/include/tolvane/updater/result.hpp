// Result<T> of the updater: a value, or the text a user (or the front-end's
// log) sees when it failed. The same type as the crypto library's, which
// the connection core uses as well.
#pragma once

#include "tolvane/crypto/result.hpp"

namespace tolvane::updater {

using crypto::Error;
using crypto::fail;
using crypto::Result;

}  // namespace tolvane::updater
