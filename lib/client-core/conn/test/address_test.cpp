/*
 * Checks how a typed server address becomes a WebSocket URL, and how that URL becomes the base for
 * HTTP requests. Both conversions run over tables of inputs and exact results, so a changed rule
 * shows up as a differing row. The last test goes through a CoreClient session and shows that the
 * HTTP base is refused until a token is present.
 */
#include "tolvane/conn/address.hpp"

#include <gtest/gtest.h>

#include "tolvane/conn/core_client.hpp"

namespace tolvane::conn {
namespace {

struct AddressCase {
  std::string typed;
  std::string url;  // empty: "Enter a server address"
  // Only adds a note to the failure message; the check is the same for both values.
  bool changed_by_safe_port_rule = false;  // a row whose outcome the port/IPv6 rule changes
};

const AddressCase kAddressCases[] = {
    {"", ""},
    {" \t\n ", ""},
    {"\u3000\u00a0", ""},
    {"  chat.alpha  ", "wss://chat.alpha/ws"},
    {"Chat.Alpha/ws", "wss://Chat.Alpha/ws"},
    {"chat.alpha/", "wss://chat.alpha/"},
    {"chat.alpha:443", "wss://chat.alpha:443/ws", true},
    {"relay", "ws://relay/ws"},
    {"localhost", "ws://localhost/ws"},
    {"LOCALHOST:80", "ws://LOCALHOST:80/ws"},
    {"localhost.", "wss://localhost./ws"},
    {"Printer.LOCAL", "ws://Printer.LOCAL/ws"},
    {"dev.localhost", "ws://dev.localhost/ws"},
    {"10.1.2.3", "ws://10.1.2.3/ws"},
    {"127.0.0.1", "ws://127.0.0.1/ws"},
    {"172.16.0.9", "ws://172.16.0.9/ws"},
    {"172.31.255.1", "ws://172.31.255.1/ws"},
    {"172.32.0.1", "wss://172.32.0.1/ws"},
    {"192.168.1.20", "ws://192.168.1.20/ws"},
    {"192.169.0.1", "wss://192.169.0.1/ws"},
    {"169.254.10.10", "ws://169.254.10.10/ws"},
    {"169.253.1.1", "wss://169.253.1.1/ws"},
    {"203.0.113.7", "wss://203.0.113.7/ws"},
    {"100.64.0.1", "wss://100.64.0.1/ws"},
    {"0.0.0.0", "wss://0.0.0.0/ws"},
    {"010.1.2.3", "wss://010.1.2.3/ws"},
    {"10.1.2", "wss://10.1.2/ws"},
    {"256.1.1.1", "wss://256.1.1.1/ws"},
    {"10.1.2.3.", "wss://10.1.2.3./ws"},
    {"[::1]", "ws://[::1]/ws"},
    {"[fe80::1]:81", "ws://[fe80::1]:81/ws"},
    {"/path", "ws:///path"},
    {"chat.alpha?x=1", "wss://chat.alpha?x=1/ws"},
    {"chat.alpha/api?x=1", "wss://chat.alpha/api?x=1"},
    {"ws://chat.alpha", "ws://chat.alpha/ws"},
    {"ws://chat.alpha/", "ws://chat.alpha/"},
    {"wss://chat.alpha:443", "wss://chat.alpha:443/ws"},
    {"http://chat.alpha", "ws://chat.alpha/ws"},
    {"https://chat.alpha/socket", "wss://chat.alpha/socket"},
    {"http://", "ws:///ws"},
    {"HTTPS://chat.alpha", "ws://HTTPS://chat.alpha"},
    // Rows that the safe port and IPv6 rules add or change.
    {"chat.alpha:8080", "wss://chat.alpha:8080/ws", true},
    {"203.0.113.7:4000", "wss://203.0.113.7:4000/ws", true},
    {"127.0.0.1:4000", "ws://127.0.0.1:4000/ws", true},
    {"192.168.1.20:8080", "ws://192.168.1.20:8080/ws", true},
    {"dev.localhost:3000", "ws://dev.localhost:3000/ws", true},
    {"localhost:443", "wss://localhost:443/ws", true},
    {"127.0.0.1:443/socket", "wss://127.0.0.1:443/socket", true},
    {"[::1]:443", "wss://[::1]:443/ws", true},
    {"[2001:db8::1]", "wss://[2001:db8::1]/ws", true},
    {"[2001:db8::1]:81", "wss://[2001:db8::1]:81/ws", true},
    {"[fd12:3456::7]", "ws://[fd12:3456::7]/ws", true},
    {"[fc00::1]:9000", "ws://[fc00::1]:9000/ws", true},
    {"[febf::1]", "ws://[febf::1]/ws", true},
    {"[fec0::1]", "wss://[fec0::1]/ws", true},
    {"http://chat.alpha:443", "ws://chat.alpha:443/ws", true},  // an explicit scheme keeps its scheme
};

TEST(WebsocketUrl, EveryRowOfTheTable) {
  for (const auto& c : kAddressCases) {
    // Names the row in each failure below, since all rows share the same assertions.
    SCOPED_TRACE("typed: \"" + c.typed + "\"" + (c.changed_by_safe_port_rule ? " (port/IPv6 rule)" : ""));
    auto url = websocket_url(c.typed);
    if (c.url.empty()) {
      // The ASSERT guards the read of error() or of the value. It leaves the whole test, so later
      // rows do not run after it fails, whereas a failed EXPECT lets the loop go on.
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), "Enter a server address");
    } else {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(*url, c.url);
    }
  }
}

// The port stays, while the path goes along with a query behind it. A query that comes before the
// first slash stays in the base, and text without a known scheme, "odd", comes back unchanged.
TEST(HttpBase, EveryRowOfTheTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://chat.alpha/ws", "https://chat.alpha"},
      {"ws://10.1.2.3:81/ws", "http://10.1.2.3:81"},
      {"wss://chat.alpha:444/api/ws?x=1", "https://chat.alpha:444"},
      {"ws://relay/ws", "http://relay"},
      {"wss://chat.alpha/", "https://chat.alpha"},
      {"ws://chat.alpha?x=1/ws", "http://chat.alpha?x=1"},
      {"odd", "odd"},
  };
  for (const auto& [url, base] : cases) EXPECT_EQ(http_base_of(url), base) << url;
}

TEST(HttpBase, NeedsTheSessionToken) {
  auto core = CoreClient::create(std::nullopt);
  {
    // The inner block drops the session handle before http_base_url is called on the same core.
    auto session = core->lock_session();
    session->server_url = "wss://chat.alpha:444/api/ws";
  }
  // A server URL alone is not enough: the token is still unset here, and the call reports "Not
  // connected".
  auto none = http_base_url(*core);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Not connected");
  {
    auto session = core->lock_session();
    session->http_token = "tok";
  }
  auto some = http_base_url(*core);
  ASSERT_TRUE(some);
  // The result pairs the base, with port 444 kept and "/api/ws" cut off, with the token as it was
  // stored.
  EXPECT_EQ(some->first, "https://chat.alpha:444");
  EXPECT_EQ(some->second, "tok");
  core->shutdown();
}

}  // namespace
}  // namespace tolvane::conn
