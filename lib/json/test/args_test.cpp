// Reading command arguments of the page.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tolvane/json/json.hpp"

namespace tj = tolvane::json;

namespace {

// Two integers of the same type, so a mix-up of the field order would show up in the values and
// not as a type error.
struct Ref {
  std::int64_t id = 0;
  std::int64_t author = 0;
};

// Parses with sorted, unique keys, so Args gets an object already in normal form; a test of Args'
// own normalising has to build its value without this helper.
tj::Args args(std::string command, std::string_view payload) {
  auto v = tj::parse(payload, tj::KeyOrder::sorted_unique);
  EXPECT_TRUE(v.ok()) << payload;
  return tj::Args(std::move(command), std::move(*v));
}

template <class T>
std::string error_of(const tj::Result<T>& r) {
  // A success becomes "ok", so a read that wrongly succeeds shows up as a text mismatch.
  return r ? "ok" : r.error().text();
}

}  // namespace

template <>
struct tj::Record<Ref> {
  // This text, not the C++ type name, is what error messages quote, as in "expected struct
  // ReplyRef with 2 elements".
  static constexpr std::string_view description = "struct ReplyRef";
  // The order here is also the order in which an array is read: [1,2] gives id 1 and author 2.
  static constexpr auto fields = std::tuple{
      tj::field<&Ref::id>("id"),
      tj::field<&Ref::author>("author"),
  };
};

TEST(Args, RequiredArgumentsOfEachKind) {
  // vk and id hold the largest 32-bit and 64-bit unsigned numbers, so a detour through a narrower
  // or signed type would change them. The key "extra" is not asked for and must not disturb the
  // others.
  auto a = args("upload_data", R"({"channelId":5,"name":"a.txt","extra":[1],"vk":4294967295,"id":18446744073709551615,"ok":true})");
  EXPECT_EQ(*a.get<std::int64_t>("channelId"), 5);
  EXPECT_EQ(*a.get<std::string>("name"), "a.txt");
  EXPECT_EQ(*a.get<std::uint32_t>("vk"), 4294967295u);
  EXPECT_EQ(*a.get<std::uint64_t>("id"), 18446744073709551615u);
  EXPECT_TRUE(*a.get<bool>("ok"));
}

TEST(Args, ErrorTexts) {
  struct Case {
    std::string command;
    std::string payload;
    std::string key;
    std::string expected;
  };
  // The cases separate three failures. A key that is not there is missing, while a null under a
  // required key is an invalid type. A float is an invalid type even when whole, like 5.0. An
  // integer that does not fit is an invalid value: 9223372036854775808 is one past the i64
  // maximum, and 4294967296 one past that of u32. A payload that is no object reports its key as
  // missing.
  const Case cases[] = {
      {"upload_file", R"({"path":"x"})", "channelId",
       "invalid args `channelId` for command `upload_file`: command upload_file missing required key channelId"},
      {"trust_key", R"({"userId":"5"})", "userId",
       "invalid args `userId` for command `trust_key`: invalid type: string \"5\", expected i64"},
      {"trust_key", R"({"userId":5.0})", "userId",
       "invalid args `userId` for command `trust_key`: invalid type: floating point `5.0`, expected i64"},
      {"trust_key", R"({"userId":null})", "userId",
       "invalid args `userId` for command `trust_key`: invalid type: null, expected i64"},
      {"trust_key", R"({"userId":9223372036854775808})", "userId",
       "invalid args `userId` for command `trust_key`: invalid value: integer `9223372036854775808`, expected i64"},
      {"cancel_transfer", R"({"id":-1})", "id",
       "invalid args `id` for command `cancel_transfer`: invalid value: integer `-1`, expected u64"},
      {"cancel_transfer", R"({"id":1.5})", "id",
       "invalid args `id` for command `cancel_transfer`: invalid type: floating point `1.5`, expected u64"},
      {"set_ptt_key", R"({"vk":4294967296})", "vk",
       "invalid args `vk` for command `set_ptt_key`: invalid value: integer `4294967296`, expected u32"},
      {"signup", R"({"url":"u","username":"n"})", "displayName",
       "invalid args `displayName` for command `signup`: command signup missing required key displayName"},
      {"open_url", R"({"url":7})", "url",
       "invalid args `url` for command `open_url`: invalid type: integer `7`, expected a string"},
      {"send_signal", R"({"to":1})", "data",
       "invalid args `data` for command `send_signal`: command send_signal missing required key data"},
      {"open_url", R"("not an object")", "url",
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
  };
  for (const Case& c : cases) {
    auto a = args(c.command, c.payload);
    // The type given to get is fixed at compile time, so the key chooses the branch. A new case
    // with a number or boolean argument needs its key added here, or it is read as a string.
    if (c.key == "userId" || c.key == "channelId")
      EXPECT_EQ(error_of(a.get<std::int64_t>(c.key)), c.expected);
    else if (c.key == "id")
      EXPECT_EQ(error_of(a.get<std::uint64_t>(c.key)), c.expected);
    else if (c.key == "vk")
      EXPECT_EQ(error_of(a.get<std::uint32_t>(c.key)), c.expected);
    else if (c.key == "data")
      EXPECT_EQ(error_of(a.get<tj::Value>(c.key)), c.expected);
    else
      EXPECT_EQ(error_of(a.get<std::string>(c.key)), c.expected);
  }
}

TEST(Args, OptionalAndAnyValue) {
  auto a = args("signup", R"({"url":"u","email":null,"turnstile":"tok"})");
  // A null and an absent key both succeed as an empty optional, which is why ok() is checked apart
  // from has_value().
  auto email = a.get<std::optional<std::string>>("email");
  ASSERT_TRUE(email.ok());
  EXPECT_FALSE(email->has_value());
  auto code = a.get<std::optional<std::string>>("emailCode");
  ASSERT_TRUE(code.ok());
  EXPECT_FALSE(code->has_value());
  // The first star opens the Result, the second the optional.
  EXPECT_EQ(**a.get<std::optional<std::string>>("turnstile"), "tok");
  // Optional excuses null and absence but not a wrong type.
  EXPECT_EQ(error_of(args("report", R"({"context":"yes"})").get<std::optional<bool>>("context")),
            "invalid args `context` for command `report`: invalid type: string \"yes\", expected a boolean");

  // Read as a plain Value, a null is a value like others, so the key counts as present; the case
  // without "data" in ErrorTexts fails instead.
  auto s = args("send_signal", R"({"to":1,"data":null})");
  auto data = s.get<tj::Value>("data");
  ASSERT_TRUE(data.ok());
  EXPECT_TRUE(data->is_null());
}

TEST(Args, RepeatedKeysKeepTheLaterValue) {
  auto a = args("open_url", R"({"url":"first","url":"second"})");
  EXPECT_EQ(*a.get<std::string>("url"), "second");
  // A payload handed over without normalising is normalised by Args itself.
  auto raw = tj::parse(R"({"url":"first","a":1,"url":"second"})");
  // The keys arrive as url, a, url, so the repeats are not even neighbours until Args sorts them.
  tj::Args b("open_url", std::move(*raw));
  EXPECT_EQ(*b.get<std::string>("url"), "second");
}

TEST(Args, BytesPayloadFailsEveryArgument) {
  auto a = tj::Args::bytes_payload("report");
  const std::string expected =
      "invalid args `details` for command `report`: command report expected a value for key details but the IPC "
      "call used a bytes payload";
  // Even an optional argument fails here, although an absent key would have given an empty one.
  EXPECT_EQ(error_of(a.get<std::optional<std::string>>("details")), expected);
}

TEST(Args, RecordsAndLists) {
  auto a = args("edit_message", R"({"reply":[1,2],"paths":["a","b"],"bad":[1,2,3],"short":[1],"files":{}})");
  auto reply = a.get<std::optional<Ref>>("reply");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)->author, 2);
  EXPECT_EQ(a.get<std::vector<std::string>>("paths")->size(), 2u);
  // Three elements for two fields is too many, and the text names no count; one element is too
  // few, and the next check expects the description with the count.
  EXPECT_EQ(error_of(a.get<Ref>("bad")),
            "invalid args `bad` for command `edit_message`: invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error_of(a.get<Ref>("short")),
            "invalid args `short` for command `edit_message`: invalid length 1, expected struct ReplyRef with 2 elements");
  EXPECT_EQ(error_of(a.get<std::vector<Ref>>("files")),
            "invalid args `files` for command `edit_message`: invalid type: map, expected a sequence");
  // An empty object is not null, so the optional reads a Ref from it, and the error names id, the
  // first field declared.
  EXPECT_EQ(error_of(args("x", R"({"reply":{}})").get<std::optional<Ref>>("reply")),
            "invalid args `reply` for command `x`: missing field `id`");
}
