// The JSON engine: value model, reader, writers, record framework and the
// command-argument reader.
#pragma once

#include "tolvane/json/args.hpp"
#include "tolvane/json/parse.hpp"
#include "tolvane/json/record.hpp"
#include "tolvane/json/result.hpp"
#include "tolvane/json/value.hpp"
#include "tolvane/json/write.hpp"
