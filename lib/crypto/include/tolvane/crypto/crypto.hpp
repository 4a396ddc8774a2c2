#pragma once
// Everything of the end-to-end cryptography library.

#include "tolvane/crypto/argon2_raw.hpp"
#include "tolvane/crypto/bytes.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/envelope.hpp"
#include "tolvane/crypto/file_chunk.hpp"
#include "tolvane/crypto/hkdf.hpp"
#include "tolvane/crypto/identity.hpp"
#include "tolvane/crypto/labels.hpp"
#include "tolvane/crypto/password.hpp"
#include "tolvane/crypto/records.hpp"
#include "tolvane/crypto/result.hpp"
#include "tolvane/crypto/signatures.hpp"
#include "tolvane/crypto/unicode.hpp"
