/*
 * Writes a ClientMsg as one flat JSON object, with its tag under "t" followed by the fields of the
 * kind it holds. Before writing, the size_hint overloads walk the same declared record fields to
 * estimate the text length, so the output string is reserved up front. Tag lookup and the
 * core-only test also work from the held alternative.
 */
#include "tolvane/wire/client_msg.hpp"

#include "kind_readers.hpp"

namespace tolvane::wire {

namespace {

// A close upper bound of the text a value writes to, escapes aside: the
// writer reserves it once, so even a message sealed for a thousand
// recipients is written with one allocation and no copying as it grows.
std::size_t size_hint(const std::string& v) { return v.size() + 2; }
std::size_t size_hint(bool) { return 5; }
template <class I>
  requires std::is_integral_v<I>
std::size_t size_hint(I) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, both take 20
  // characters.
  return 20;
}
template <class E>
  requires std::is_enum_v<E>
std::size_t size_hint(E) {
  return 16;
}
std::size_t size_hint(const ReportTarget&) { return 64; }
template <json::DeclaredRecord T>
std::size_t size_hint(const T& rec);
template <class T>
std::size_t size_hint(const std::optional<T>& v) {
  return v ? size_hint(*v) : 4;
}
template <class T>
std::size_t size_hint(const std::vector<T>& v) {
  // Two for the brackets, then one comma per element: three bools give 2 + 3 * (5 + 1) = 20.
  std::size_t n = 2;
  for (const T& e : v) n += size_hint(e) + 1;
  return n;
}
template <json::DeclaredRecord T>
std::size_t size_hint(const T& rec) {
  // The 4 per field covers the key's two quotes, the colon and a comma.
  return std::apply(
      [&rec](const auto&... f) { return std::size_t{2} + (std::size_t{0} + ... + (f.key.size() + 4 + size_hint(rec.*(f.pointer)))); },
      json::Record<T>::fields);
}

}  // namespace

// Indexes by variant position, so the table has to keep the order of the union's alternatives.
std::string_view client_msg_tag(const ClientMsg& msg) noexcept { return kClientMsgTags[msg.index()]; }

json::Status write_client_msg(const ClientMsg& msg, std::string& out) {
  std::visit(
      [&out](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        // The 8 is the frame {"t":""}, so the tag "sfu_publish" needs 8 + 11 = 19. Adding
        // out.size() matters because reserve takes a total capacity and the message is appended to
        // existing text.
        out.reserve(out.size() + json::Record<K>::tag.size() + 8 + size_hint(kind));
        json::ObjectWriter object(out);
        object.entry("t", json::Record<K>::tag);
        if constexpr (!detail::is_unit_kind<K>()) object.fields(kind);
        object.close();
      },
      msg);
  return json::Ok{};
}

void write_size_field(json::ObjectWriter& object, std::uint64_t size) { object.entry("size", size); }

// A kind not listed here yields false, so a new core-only kind has to be added by hand.
bool is_core_only(const ClientMsg& msg) noexcept {
  return std::holds_alternative<client::PreLogin>(msg) || std::holds_alternative<client::Login>(msg) ||
         std::holds_alternative<client::Register>(msg) || std::holds_alternative<client::Auth>(msg) ||
         std::holds_alternative<client::BotAuth>(msg) || std::holds_alternative<client::SendMessage>(msg) ||
         std::holds_alternative<client::EditMessage>(msg) || std::holds_alternative<client::Signal>(msg);
}

}  // namespace tolvane::wire
