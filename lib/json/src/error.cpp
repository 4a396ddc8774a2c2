/*
 * Builds the full error text, adding line and column only when a position is present.
 */
#include "tolvane/json/result.hpp"

namespace tolvane::json {

std::string Error::text() const {
  if (!at_) return message_;
  std::string out = message_;
  out += " at line ";
  out += std::to_string(at_->line);
  out += " column ";
  out += std::to_string(at_->column);
  return out;
}

}  // namespace tolvane::json
