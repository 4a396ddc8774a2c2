#include <gtest/gtest.h>

#include "tolvane/json/parse.hpp"
#include "tolvane/wire/client_msg.hpp"

namespace json = tolvane::json;
namespace wire = tolvane::wire;

TEST(ClientMsg, Smoke) {
  std::string out;
  ASSERT_TRUE(wire::write_client_msg(wire::client::Ack{5, 9}, out));
  EXPECT_EQ(out, R"({"t":"ack","channel_id":5,"message_id":9})");
}
