#include "tolvane/wire/client_msg.hpp"

namespace tolvane::wire {

namespace {

template <class K>
constexpr bool is_unit_kind() {
  return std::tuple_size_v<std::decay_t<decltype(json::Record<K>::fields)>> == 0;
}

}  // namespace

std::string_view client_msg_tag(const ClientMsg& msg) noexcept { return kClientMsgTags[msg.index()]; }

json::Status write_client_msg(const ClientMsg& msg, std::string& out) {
  std::visit(
      [&out](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        json::ObjectWriter object(out);
        object.entry("t", json::Record<K>::tag);
        if constexpr (!is_unit_kind<K>()) object.fields(kind);
        object.close();
      },
      msg);
  return json::Ok{};
}

void write_size_field(json::ObjectWriter& object, std::uint64_t size) { object.entry("size", size); }

bool is_core_only(const ClientMsg& msg) noexcept {
  return std::holds_alternative<client::PreLogin>(msg) || std::holds_alternative<client::Login>(msg) ||
         std::holds_alternative<client::Register>(msg) || std::holds_alternative<client::Auth>(msg) ||
         std::holds_alternative<client::BotAuth>(msg) || std::holds_alternative<client::SendMessage>(msg) ||
         std::holds_alternative<client::EditMessage>(msg) || std::holds_alternative<client::Signal>(msg);
}

}  // namespace tolvane::wire
