// The pieces bench_json and bench_servermsg build their sign-in replies
// (auth_ok frames of megabytes) from: one stream of noise, the users in it,
// and the frame written with its tag last, as the server writes it, so that
// every member is buffered before the kind is known.
//
// The noise is one fixed sequence per program: the same program builds the
// same bytes on every run, so its figures compare across runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tolvane/json/record.hpp"

namespace tolvane::bench {

inline std::uint64_t rng_state = 0x9E3779B97F4A7C15ULL;

inline std::uint64_t next_random() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  return rng_state;
}

inline std::string base64_noise(std::size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (char& c : s) c = alphabet[next_random() % 64];
  return s;
}

// The user fields every reply fills alike, for the user record of either
// benchmark (wire::UserInfo, or bench_json's copy of its shape). Avatar,
// custom status and commands are the caller's: the one draws its avatar's
// noise before the keys', the other has none.
template <class User>
void fill_user(User& u, std::int64_t id) {
  u.id = id;
  u.username = "user" + std::to_string(id);
  u.display_name = "Üser \"" + std::to_string(id) + "\" ✓";
  if (id % 3 == 0) u.banner_color = "#a1b2c3";
  u.about = id % 2 ? "Line one\nline two\twith a tab" : "";
  u.created = 1700000000000 + id;
  u.sign_pk = base64_noise(43) + "=";
  u.dh_pk = base64_noise(43) + "=";
  u.key_sig = base64_noise(86) + "==";
  u.premium = id % 5 == 0;
  u.bot = id % 17 == 0;
  if (id % 7 == 0) u.badges = {"staff", "partner"};
}

// The record's fields, then "t": the frame of a kind with its tag last.
template <class K>
std::string frame_with_tag_last(const K& kind, std::string_view tag) {
  std::string out;
  json::ObjectWriter w(out);
  w.fields(kind);
  w.entry("t", tag);
  w.close();
  return out;
}

}  // namespace tolvane::bench
