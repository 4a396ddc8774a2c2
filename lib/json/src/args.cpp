/*
 * Finds a command's arguments in its payload and words the errors for those that are missing or
 * wrong. The constructor normalises an object payload, and lookup depends on it: the binary search
 * needs keys in ascending byte order, each present once.
 */
#include <algorithm>

#include "tolvane/json/args.hpp"

namespace tolvane::json {

Args::Args(std::string command, Value payload) : command_(std::move(command)), payload_(std::move(payload)) {
  if (payload_.is_object()) normalise(payload_);
}

Args Args::bytes_payload(std::string command) {
  Args a;
  a.command_ = std::move(command);
  a.bytes_ = true;
  return a;
}

Value* Args::lookup(std::string_view key) {
  // A payload that is not an object gives the same null as an absent key.
  if (!payload_.is_object()) return nullptr;
  Object& members = payload_.as_object();
  const auto it = std::lower_bound(members.begin(), members.end(), key,
                                   [](const Member& m, std::string_view k) { return m.key < k; });
  // lower_bound stops at the first key not below the wanted one, so equality must still be
  // checked.
  if (it == members.end() || it->key != key) return nullptr;
  return &it->value;
}

std::string Args::invalid_args(std::string_view key, std::string_view detail) const {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command_;
  out += "`: ";
  out += detail;
  return out;
}

std::string Args::missing_detail(std::string_view key) const {
  return "command " + command_ + " missing required key " + std::string(key);
}

std::string Args::bytes_detail(std::string_view key) const {
  return "command " + command_ + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

}  // namespace tolvane::json
