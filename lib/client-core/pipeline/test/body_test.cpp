// Message and signal bodies: the send-time check, the sealed text and its reader.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/pipeline/body.hpp"
#include "util.hpp"

namespace tolvane::pipeline {
namespace {

using test::parse;

// `n` counts copies of `unit`, not bytes: repeat("€", 4001) is 4,001 characters but 12,003 bytes.
// With n = 0 the result is empty, which the file key test uses for a missing key or nonce.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Only name and mime are set; the other members keep their defaults, which the writer test shows
// as a size and chunks of 0. Tests take this as a base and change single members.
wire::FileRef a_file() {
  wire::FileRef f;
  f.name = "a";
  f.mime = "text/plain";
  return f;
}

// Each case goes through check_message_body, where nullopt means the body passes and a string is
// the exact error text. Where a body breaks two rules, the expected error shows which rule is
// checked first.
TEST(CheckMessageBody, RulesInOrder) {
  struct Case {
    const char* what;
    MessageBody body;
    std::optional<std::string> error;
  };
  const std::string empty = "Message is empty";
  const std::string too_long = "Messages are limited to 4000 characters";
  const std::string embeds = "Up to 10 embeds per message";
  // Beside ASCII white space the text holds U+00A0, U+3000 and U+2028, so a check that knew only
  // ASCII would take it for filled. The copies below add one part each, so that part alone decides
  // the outcome.
  MessageBody blank{" \n\t\u00a0\u3000\u2028", 1, {}, {}, {}, {}};
  MessageBody blank_reply = blank;
  blank_reply.reply = wire::ReplyRef{1, 2};
  MessageBody blank_file = blank;
  blank_file.files = {a_file()};
  MessageBody blank_embed = blank;
  blank_embed.embeds = {wire::Embed{}};
  MessageBody blank_command = blank;
  // A default-built call is enough, as is the default-built embed above: what counts is that the
  // part is there, not what it holds.
  blank_command.command = wire::CommandCall{};
  // The fifth place of the aggregate is the embeds list. Ten and eleven stand on either side of
  // the limit, so an off-by-one shows up in one of the two.
  MessageBody ten_embeds{"x", 1, {}, {}, std::vector<wire::Embed>(10), {}};
  MessageBody eleven_embeds{"x", 1, {}, {}, std::vector<wire::Embed>(11), {}};
  // Breaks both limits at once, with 4,001 letters and 11 embeds, so the error that comes back
  // tells which check runs first.
  MessageBody long_and_eleven{repeat("a", 4001), 1, {}, {}, std::vector<wire::Embed>(11), {}};
  // Length is counted in characters, not bytes: 4,000 emoji are 16,000 bytes and pass, while 4,001
  // euro signs are 12,003 bytes and fail. White space is not trimmed before counting: 1 + 3,999 +
  // 1 = 4,001.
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
  // Text and ts are written even when empty or zero-like, unlike the lists and optionals, so the
  // expected output starts with "text":"".
  full.text = "";
  full.ts = 1700000000000;
  full.files = {a_file()};
  full.reply = wire::ReplyRef{9, -2};
  // Members are set in another order than they are written: site comes first here and last in the
  // output. The footer stays empty, and the expected text has no key for it.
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
  // 18446744073709551615 is the largest unsigned 64-bit value; passing it through a double would
  // change its digits. The keys z, m, a must come out as a, m, z and the inner b, a as a, b, while
  // the array keeps its own order.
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
  // White space around the document is accepted, and ts is the one member a body needs; the others
  // fall back to empty.
  auto only_ts = read(" \r\n\t{\"ts\":5} \n");
  ASSERT_TRUE(only_ts);
  EXPECT_EQ(*only_ts, (MessageBody{"", 5, {}, {}, {}, {}}));

  // A null reply or command counts as absent, although null is refused below for text, files and
  // embeds. An unknown key is skipped however deeply its value nests, and keys may come in any
  // order.
  auto nulls = read(R"({"reply":null,"command":null,"ts":1,"extra":{"x":[1,2,{"y":null}]},"text":"t"})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->reply);
  EXPECT_FALSE(nulls->command);
  EXPECT_EQ(nulls->text, "t");

  // Arguments that were missing are written back as an empty object, whereas the page form of the
  // same call shows null, as the test of command arguments expects.
  auto no_args = read(R"({"ts":1,"command":{"bot":2,"name":"n"}})");
  ASSERT_TRUE(no_args && no_args->command);
  EXPECT_EQ(write_message_body(*no_args), R"({"text":"","ts":1,"command":{"bot":2,"name":"n","args":{}}})");

  // Each text is refused as a whole; nothing is repaired or dropped. The ts must be a plain
  // integer within int64, and 9223372036854775808 is one past its largest value. The \xff entry is
  // an ordinary literal because a raw string could not hold the escape; that byte is never valid
  // UTF-8.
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
  // Each `args` piece brings its own leading comma, so the empty piece yields a call with no
  // "args" key at all rather than broken JSON.
  for (const auto& [args, shown] : cases) {
    const std::string text = R"({"ts":1,"command":{"bot":7,"name":"roll")" + std::string(args) + "}}";
    auto body = read_message_body(crypto::as_bytes(text));
    ASSERT_TRUE(body) << text;
    ASSERT_TRUE(body->command) << text;
    // The page form puts args before bot and name, and sorts keys inside the arguments at each
    // level; array elements keep their order.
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
  // A width of 0 that was set must stay distinct from a width that was never set, or the
  // comparison at the end fails.
  b.files[0].width = 0;
  b.files[0].sensitive = true;
  b.reply = wire::ReplyRef{1, 2};
  b.embeds = {wire::Embed{"t", "", "", "", {wire::EmbedField{"n", "v", true}}, "", "", ""}};
  b.command = wire::CommandCall{3, "c", wire::CommandArgs{parse(R"({"k":1.5})")}};
  // The written text is a temporary that lives until the end of this statement, which covers the
  // whole read.
  auto back = read_message_body(crypto::as_bytes(write_message_body(b)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

TEST(SignalBody, WrittenTsFirstDataSorted) {
  // The data goes in with b before a and comes out sorted, with no separate normalise call here.
  // Null data is still written, as the next check shows.
  EXPECT_EQ(write_signal_body({12, parse(R"({"b":{"d":1,"c":2},"a":null})")}),
            R"({"ts":12,"data":{"a":null,"b":{"c":2,"d":1}}})");
  EXPECT_EQ(write_signal_body({-1, json::Value()}), R"({"ts":-1,"data":null})");
  auto with_null = read_signal_body(crypto::as_bytes(R"({"data":null,"ts":3,"x":1})"));
  ASSERT_TRUE(with_null);
  EXPECT_EQ(with_null->ts, 3);
  EXPECT_TRUE(with_null->data.is_null());
  // A null data member is accepted above, but a missing one is refused, and so is a missing ts or
  // a repeated one.
  EXPECT_FALSE(read_signal_body(crypto::as_bytes(R"({"ts":3})")));
  EXPECT_FALSE(read_signal_body(crypto::as_bytes(R"({"data":1})")));
  EXPECT_FALSE(read_signal_body(crypto::as_bytes(R"({"ts":3,"data":1,"ts":4})")));
  EXPECT_FALSE(read_signal_body(crypto::as_bytes(R"([1,2)")));
}

}  // namespace

// A message as a whole: what each part may be is not all; the parts together
// are held to the message's totals, in the order they come.
TEST(CutToSendable, MessageTotals) {
  const std::string picture = "data:image/png;base64,";
  // `chars` is the length of the whole data URL, prefix included, so image(140'000) holds 139,978
  // letters after the 22 of the prefix. It must be at least 22, since the unsigned subtraction
  // would wrap below that.
  auto image = [&](std::size_t chars) { return picture + repeat("A", chars - picture.size()); };
  auto embeds = [](std::size_t n, auto set) {
    std::vector<wire::Embed> out(n);
    for (auto& e : out) set(e);
    return out;
  };
  auto thumbs = [&](std::size_t n, std::size_t chars) {
    std::vector<wire::FileRef> out(n, a_file());
    for (auto& f : out) f.thumb = image(chars);
    return out;
  };
  // Sizes are bytes, which equal characters here because the cases use ASCII letters only.
  auto descriptions = [](const MessageBody& b) {
    std::vector<std::size_t> out;
    for (const auto& e : b.embeds) out.push_back(e.description.size());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<wire::Embed> embeds;
    std::vector<wire::FileRef> files;
    std::vector<std::size_t> descriptions;  // their lengths after the cut
    // One mark per embed or file, at the same index as in the body, with 0 for one that kept its
    // picture. The list stays empty when nothing of that kind was left out, even if texts were
    // cut.
    std::vector<std::uint8_t> embeds_left_out, files_left_out;
    bool cut;
  };
  // Text is given out in order: 4,096 + 1,904 = 6,000, then nothing. Three embeds with 256 of
  // title and 25 × 80 of fields make 6,768, already over. For pictures, 140,000 + 10 × 131,072 =
  // 1,450,720 fits; 5 × 262,144 + 100,000 = 1,410,720 fits too, but a second thumbnail would make
  // 1,510,720.
  const Case cases[] = {
      {"embed texts of 6,000 in all", embeds(2, [](auto& e) { e.description = repeat("a", 3000); }), {},
       {3000, 3000}, {}, {}, false},
      {"ten descriptions of 4,096 share 6,000",
       embeds(10, [](auto& e) { e.description = repeat("a", 4096); }), {},
       {4096, 1904, 0, 0, 0, 0, 0, 0, 0, 0}, {}, {}, true},
      {"titles and fields count too",
       embeds(3, [](auto& e) {
         e.title = repeat("t", 256);
         e.fields.assign(25, wire::EmbedField{repeat("n", 10), repeat("v", 70), false});
       }),
       {}, {0, 0, 0}, {}, {}, true},
      {"what our senders make at the most: a preview and ten thumbnails at their bounds",
       embeds(1, [&](auto& e) { e.image = image(140'000); }), thumbs(10, 131'072), {0}, {}, {}, false},
      {"ten pictures at their bound: those past the total are left out",
       embeds(10, [&](auto& e) { e.image = image(262'144); }), {}, std::vector<std::size_t>(10, 0),
       {0, 0, 0, 0, 0, kLeftOutImage, kLeftOutImage, kLeftOutImage, kLeftOutImage, kLeftOutImage}, {}, true},
      {"the files' thumbnails come after the embeds' pictures",
       embeds(5, [&](auto& e) { e.image = image(262'144); }), thumbs(10, 100'000), std::vector<std::size_t>(5, 0),
       {}, {0, kLeftOutThumb, kLeftOutThumb, kLeftOutThumb, kLeftOutThumb, kLeftOutThumb, kLeftOutThumb, kLeftOutThumb,
            kLeftOutThumb, kLeftOutThumb},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessageBody body;
    body.text = "hi";
    body.embeds = c.embeds;
    body.files = c.files;
    // The body is changed in place and the result only reports what was done, so the case's lists
    // are copied into a fresh body first.
    const BodyCut cut = cut_to_sendable(body);
    EXPECT_EQ(cut.cut, c.cut);
    EXPECT_EQ(descriptions(body), c.descriptions);
    EXPECT_EQ(cut.embeds_left_out, c.embeds_left_out);
    EXPECT_EQ(cut.files_left_out, c.files_left_out);
    // Adds up what is left after the cut, independently of the lengths listed in the case, so the
    // total holds even where a case expects texts other than descriptions to shrink.
    std::size_t embed_texts = 0;
    for (const auto& e : body.embeds) {
      embed_texts += e.title.size() + e.description.size() + e.footer.size() + e.site.size();
      for (const auto& f : e.fields) embed_texts += f.name.size() + f.value.size();
    }
    EXPECT_LE(embed_texts, kMaxEmbedTextsChars);
    std::size_t pictures = 0;
    for (const auto& e : body.embeds) pictures += e.image.size();
    for (const auto& f : body.files) pictures += f.thumb ? f.thumb->size() : 0;
    EXPECT_LE(pictures, kMaxMessagePictureChars);
  }
}

// A file opens only with a key and a nonce of their exact lengths (base64 of
// 32 and 16 bytes); one with any other is marked, and what it sent let go.
TEST(CutToSendable, FileKeysAtTheirExactLengths) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> id;
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups and 44
    // characters, 16 bytes make 6 groups and 24. The tests fill these with plain letters, as only
    // the length matters here.
    std::size_t key, nonce;
    bool left_out;
  };
  // Without a file id, an empty key and nonce pass, but a key of 45 is still marked: the missing
  // id excuses absence, not a wrong length.
  const Case cases[] = {
      {"an uploaded file", 7, 44, 24, false},
      {"inline content needs none", std::nullopt, 0, 0, false},
      {"an uploaded file without a key", 7, 0, 0, true},
      {"a key one short", 7, 43, 24, true},
      {"a nonce one long", 7, 44, 25, true},
      {"a key of 400,000", 7, 400'000, 24, true},
      {"a key without a file id", std::nullopt, 45, 24, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessageBody body;
    body.files = {a_file()};
    body.files[0].id = c.id;
    body.files[0].key = repeat("k", c.key);
    body.files[0].nonce = repeat("n", c.nonce);
    const BodyCut cut = cut_to_sendable(body);
    EXPECT_EQ(cut.cut, c.left_out);
    if (c.left_out) {
      ASSERT_EQ(cut.files_left_out.size(), 1u);
      EXPECT_EQ(cut.files_left_out[0], kLeftOutKey);
      // Both are emptied even when only one had the wrong length, as with a key of 43 beside a
      // nonce of 24.
      EXPECT_EQ(body.files[0].key, "");
      EXPECT_EQ(body.files[0].nonce, "");
    } else {
      EXPECT_TRUE(cut.files_left_out.empty());
      EXPECT_EQ(body.files[0].key.size(), c.key);
    }
  }
}

// Every string of a command's arguments costs a character, empty ones too,
// so two million of them are no cheaper than two million letters.
TEST(CutToSendable, EmptyArgumentStringsCostACharacterEach) {
  std::string many = "[";
  // The first element goes without a comma, giving valid JSON of about six million bytes with two
  // million empty strings.
  for (std::size_t i = 0; i < 2'000'000; ++i) many += i ? R"(,"")" : R"("")";
  many += "]";
  MessageBody body;
  body.command = wire::CommandCall{9, "roll", {parse(R"({"a":)" + many + "}")}};
  EXPECT_TRUE(cut_to_sendable(body).cut);
  // the object, the name "a", the array: the rest is one string each
  EXPECT_EQ(body.command->args.value.find("a")->as_array().size(), kMaxCommandArgsChars - 3);

  // By the same count this costs seven: the object, two names, the array and three empty strings.
  // It stays whole, so empty strings alone do not trigger a cut.
  MessageBody small;
  small.command = wire::CommandCall{9, "roll", {parse(R"({"a":["",""],"b":""})")}};
  EXPECT_FALSE(cut_to_sendable(small).cut);
}
}  // namespace tolvane::pipeline
