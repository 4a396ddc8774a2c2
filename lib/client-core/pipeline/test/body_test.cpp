// Message and signal bodies: the send-time check, the sealed text and its reader.
#include <string>

#include <gtest/gtest.h>

#include "tolvane/pipeline/body.hpp"
#include "util.hpp"

namespace tolvane::pipeline {
namespace {

using test::parse;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

wire::FileRef a_file() {
  wire::FileRef f;
  f.name = "a";
  f.mime = "text/plain";
  return f;
}

TEST(CheckMessageBody, RulesInOrder) {
  struct Case {
    const char* what;
    MessageBody body;
    std::optional<std::string> error;
  };
  const std::string empty = "Message is empty";
  const std::string too_long = "Messages are limited to 4000 characters";
  const std::string embeds = "Up to 10 embeds per message";
  MessageBody blank{" \n\t\u00a0\u3000\u2028", 1, {}, {}, {}, {}};
  MessageBody blank_reply = blank;
  blank_reply.reply = wire::ReplyRef{1, 2};
  MessageBody blank_file = blank;
  blank_file.files = {a_file()};
  MessageBody blank_embed = blank;
  blank_embed.embeds = {wire::Embed{}};
  MessageBody blank_command = blank;
  blank_command.command = wire::CommandCall{};
  MessageBody ten_embeds{"x", 1, {}, {}, std::vector<wire::Embed>(10), {}};
  MessageBody eleven_embeds{"x", 1, {}, {}, std::vector<wire::Embed>(11), {}};
  MessageBody long_and_eleven{repeat("a", 4001), 1, {}, {}, std::vector<wire::Embed>(11), {}};
  const Case cases[] = {
      {"white space only", blank, empty},
      {"a reply does not fill a message", blank_reply, empty},
      {"a file does", blank_file, std::nullopt},
      {"an embed does", blank_embed, std::nullopt},
      {"a command does", blank_command, std::nullopt},
      {"4000 two-byte characters", {repeat("é", 4000), 1, {}, {}, {}, {}}, std::nullopt},
      {"4000 four-byte characters", {repeat("😀", 4000), 1, {}, {}, {}, {}}, std::nullopt},
      {"4001 three-byte characters", {repeat("€", 4001), 1, {}, {}, {}, {}}, too_long},
      {"white space counts", {" " + repeat("a", 3999) + "\n", 1, {}, {}, {}, {}}, too_long},
      {"ten embeds", ten_embeds, std::nullopt},
      {"eleven embeds", eleven_embeds, embeds},
      {"length before embeds", long_and_eleven, too_long},
  };
  for (const auto& c : cases) EXPECT_EQ(check_message_body(c.body), c.error) << c.what;
}

TEST(WriteMessageBody, MembersInOrderOnlyWhenPresent) {
  EXPECT_EQ(write_message_body({"hi \"x\"\n\x01", -5, {}, {}, {}, {}}), R"({"text":"hi \"x\"\n\u0001","ts":-5})");
  MessageBody full;
  full.text = "";
  full.ts = 1700000000000;
  full.files = {a_file()};
  full.reply = wire::ReplyRef{9, -2};
  wire::Embed e;
  e.site = "S";
  e.title = "T";
  e.url = "u";
  e.color = "#aabbcc";
  e.description = "d";
  e.image = "data:";
  e.fields = {wire::EmbedField{"", "", false}};
  full.embeds = {e};
  wire::CommandCall call;
  call.bot = 4;
  call.name = "roll";
  call.args.value = parse(R"({"z":[1,{"b":null,"a":true}],"m":"x","a":18446744073709551615})");
  json::normalise(call.args.value);
  full.command = call;
  EXPECT_EQ(write_message_body(full),
            R"({"text":"","ts":1700000000000,"files":[{"name":"a","mime":"text/plain","size":0,"chunks":0}],)"
            R"("reply":{"id":9,"author":-2},"embeds":[{"title":"T","description":"d","url":"u","color":"#aabbcc",)"
            R"("fields":[{"name":"","value":"","inline":false}],"image":"data:","site":"S"}],)"
            R"("command":{"bot":4,"name":"roll","args":{"a":18446744073709551615,"m":"x","z":[1,{"a":true,"b":null}]}}})");
}

TEST(ReadMessageBody, AcceptsAndRefuses) {
  auto read = [](std::string_view text) { return read_message_body(crypto::as_bytes(text)); };
  auto only_ts = read(" \r\n\t{\"ts\":5} \n");
  ASSERT_TRUE(only_ts);
  EXPECT_EQ(*only_ts, (MessageBody{"", 5, {}, {}, {}, {}}));

  auto nulls = read(R"({"reply":null,"command":null,"ts":1,"extra":{"x":[1,2,{"y":null}]},"text":"t"})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->reply);
  EXPECT_FALSE(nulls->command);
  EXPECT_EQ(nulls->text, "t");

  auto no_args = read(R"({"ts":1,"command":{"bot":2,"name":"n"}})");
  ASSERT_TRUE(no_args && no_args->command);
  EXPECT_EQ(write_message_body(*no_args), R"({"text":"","ts":1,"command":{"bot":2,"name":"n","args":{}}})");

  const char* refused[] = {
      R"({"text":"x"})",                       // no ts
      R"({"ts":1.0})",                         // fraction
      R"({"ts":1e3})",                         // exponent
      R"({"ts":"1"})",                         // quoted
      R"({"ts":9223372036854775808})",         // beyond i64
      R"({"ts":1,"text":null})",
      R"({"ts":1,"files":null})",
      R"({"ts":1,"embeds":null})",
      R"({"ts":1,"text":"a","text":"b"})",     // repeated key
      R"({"ts":1,"reply":{"id":1}})",          // reply without author
      R"({"ts":1,"embeds":[{"title":"a","title":"b"}]})",
      R"({"ts":1,"embeds":[{"fields":[{"value":"v"}]}]})",
      R"({"ts":1} x)",
      R"("text")",
      "{\"ts\":1,\"text\":\"\xff\"}",
      R"({"ts":1,"files":[{"name":"a"}]})",
  };
  for (const char* text : refused) EXPECT_FALSE(read(text)) << text;
}

TEST(ReadMessageBody, CommandArgumentsOfAnyKindPassThroughToThePage) {
  // Other clients and bots may put any JSON value in a call's arguments.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(,"args":null)", "null"},
      {"", "null"},
      {R"(,"args":[])", "[]"},
      {R"(,"args":[1,{"b":1,"a":[]}])", R"([1,{"a":[],"b":1}])"},
      {R"(,"args":"x")", R"("x")"},
      {R"(,"args":-1.5)", "-1.5"},
      {R"(,"args":true)", "true"},
      {R"(,"args":{"b":{"d":1,"c":2},"a":null})", R"({"a":null,"b":{"c":2,"d":1}})"},
  };
  for (const auto& [args, shown] : cases) {
    const std::string text = R"({"ts":1,"command":{"bot":7,"name":"roll")" + std::string(args) + "}}";
    auto body = read_message_body(crypto::as_bytes(text));
    ASSERT_TRUE(body) << text;
    ASSERT_TRUE(body->command) << text;
    EXPECT_EQ(json::to_text(json::to_value(*body->command, json::Target::page)),
              R"({"args":)" + std::string(shown) + R"(,"bot":7,"name":"roll"})")
        << text;
  }
}

TEST(ReadMessageBody, RoundTripKeepsEveryMember) {
  MessageBody b;
  b.text = "Åsa 🎉 \\ \u2028";
  b.ts = -1;
  b.files = {a_file()};
  b.files[0].width = 0;
  b.files[0].sensitive = true;
  b.reply = wire::ReplyRef{1, 2};
  b.embeds = {wire::Embed{"t", "", "", "", {wire::EmbedField{"n", "v", true}}, "", "", ""}};
  b.command = wire::CommandCall{3, "c", wire::CommandArgs{parse(R"({"k":1.5})")}};
  auto back = read_message_body(crypto::as_bytes(write_message_body(b)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

TEST(SignalBody, WrittenTsFirstDataSorted) {
  EXPECT_EQ(write_signal_body({12, parse(R"({"b":{"d":1,"c":2},"a":null})")}),
            R"({"ts":12,"data":{"a":null,"b":{"c":2,"d":1}}})");
  EXPECT_EQ(write_signal_body({-1, json::Value()}), R"({"ts":-1,"data":null})");
  auto with_null = read_signal_body(crypto::as_bytes(R"({"data":null,"ts":3,"x":1})"));
  ASSERT_TRUE(with_null);
  EXPECT_EQ(with_null->ts, 3);
  EXPECT_TRUE(with_null->data.is_null());
  EXPECT_FALSE(read_signal_body(crypto::as_bytes(R"({"ts":3})")));
  EXPECT_FALSE(read_signal_body(crypto::as_bytes(R"({"data":1})")));
  EXPECT_FALSE(read_signal_body(crypto::as_bytes(R"({"ts":3,"data":1,"ts":4})")));
  EXPECT_FALSE(read_signal_body(crypto::as_bytes(R"([1,2)")));
}

}  // namespace
}  // namespace tolvane::pipeline
