// The message-body records in their three forms (body text, command
// argument, page view) and the readers of the page's command arguments.
#include <gtest/gtest.h>

#include <string>

#include "tolvane/json/args.hpp"
#include "tolvane/json/parse.hpp"
#include "tolvane/json/write.hpp"
#include "tolvane/wire/args.hpp"
#include "tolvane/wire/body.hpp"
#include "wire_test_util.hpp"

namespace json = tolvane::json;
namespace wire = tolvane::wire;
using wire_test::frame_value;
using wire_test::page_value;

namespace {

// Read as a command argument (page form: keys once, the later one kept).
template <class T>
std::string arg(std::string_view text) {
  return wire_test::read_error<T>(page_value(text), json::Origin::argument);
}
// Read from the text of a message body (document order, repeated keys kept).
template <class T>
std::string body(std::string_view text) {
  // A repeated key shows the difference between the two helpers: FileRef with "name" given as "a"
  // and then "b" is "ok" through arg, but "duplicate field `name`" through body.
  return wire_test::read_error<T>(frame_value(text), json::Origin::text);
}

template <class T>
std::string body_text(const T& rec) {
  // Gives the text as it would stand in a message body, with members in the record's declared
  // order.
  return json::to_wire_text(rec);
}

}  // namespace

// Pins the exact error text for each input. Null is taken for the optional members of FileRef (id,
// thumb, width, height, data) but not for key, sensitive or size, which may be left out yet must
// have their own type when given. The numeric rows sit just past a limit: 4294967296 is 2^32, one
// more than u32 holds, and 9223372036854775808 is 2^63, one more than i64 holds. An empty object
// names the first required member in declared order, and unknown members are ignored.
TEST(BodyRecords, ReadingErrorsAndAcceptedForms) {
  const struct {
    // The arg and body instantiations share this signature, so one table can mix record types and
    // reading forms.
    std::string (*read)(std::string_view);
    std::string_view input;
    // Either "ok" or the whole error message. For arrays, the trailing members with defaults may
    // be left off: [null,"n","m"] is complete for FileRef, [null,"n"] stops short of mime and
    // reports length 2, and a thirteenth element is one too many for its 12 fields.
    std::string_view expected;
  } cases[] = {
      {arg<wire::FileRef>, R"({"name":"a","mime":"m"})", "ok"},
      {arg<wire::FileRef>, R"({"name":"a","mime":"m","id":null,"thumb":null,"width":null,"height":null,"data":null})", "ok"},
      {arg<wire::FileRef>, R"({"name":"a","mime":"m","key":null})", "invalid type: null, expected a string"},
      {arg<wire::FileRef>, R"({"name":"a","mime":"m","sensitive":null})", "invalid type: null, expected a boolean"},
      {arg<wire::FileRef>, R"({"name":"a","mime":"m","size":null})", "invalid type: null, expected u64"},
      {arg<wire::FileRef>, R"({"name":"a","mime":"m","size":-1})", "invalid value: integer `-1`, expected u64"},
      {arg<wire::FileRef>, R"({"name":"a","mime":"m","size":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {arg<wire::FileRef>, R"({"name":"a","mime":"m","chunks":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {arg<wire::FileRef>, R"({"name":"a","mime":"m","chunks":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {arg<wire::FileRef>, R"({"name":"a","mime":"m","width":-3})", "invalid value: integer `-3`, expected u32"},
      {arg<wire::FileRef>, R"({"name":"a","mime":"m","id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {arg<wire::FileRef>, R"({})", "missing field `name`"},
      {arg<wire::FileRef>, R"({"name":"a"})", "missing field `mime`"},
      {arg<wire::FileRef>, R"({"name":"a","mime":"m","name":"b"})", "ok"},
      {body<wire::FileRef>, R"({"name":"a","mime":"m","name":"b"})", "duplicate field `name`"},
      {arg<wire::FileRef>, R"({"name":"a","mime":"m","path":"/etc/passwd","x":{"y":[1]}})", "ok"},
      {arg<wire::FileRef>, R"([null,"n","m"])", "ok"},
      {arg<wire::FileRef>, R"([1,"n","m",5])", "ok"},
      {arg<wire::FileRef>, R"([null,"n"])", "invalid length 2, expected struct FileRef with 12 elements"},
      {arg<wire::FileRef>, R"([])", "invalid length 0, expected struct FileRef with 12 elements"},
      {arg<wire::FileRef>, R"(["n","m"])", R"(invalid type: string "n", expected i64)"},
      {arg<wire::FileRef>, R"([1,"n","m",0,"","",0,null,null,null,null,false,0])", "invalid length 13, expected fewer elements in array"},
      {body<wire::FileRef>, R"([1,"n","m",0,"","",0,null,null,null,null,false,0])", "invalid length 13, expected fewer elements in array"},
      {arg<wire::FileRef>, R"("file.txt")", R"(invalid type: string "file.txt", expected struct FileRef)"},
      {arg<wire::Embed>, R"({})", "ok"},
      {arg<wire::Embed>, R"([])", "ok"},
      {arg<wire::Embed>, R"(["t","d","u","c",[],"f","i","s"])", "ok"},
      {arg<wire::Embed>, R"(["t","d","u","c",[],"f","i","s",0])", "invalid length 9, expected fewer elements in array"},
      {arg<wire::Embed>, R"({"title":null})", "invalid type: null, expected a string"},
      {arg<wire::Embed>, R"({"fields":null})", "invalid type: null, expected a sequence"},
      {arg<wire::Embed>, R"({"fields":[5]})", "invalid type: integer `5`, expected struct EmbedField"},
      {arg<wire::Embed>, R"({"fields":[["a"]]})", "invalid length 1, expected struct EmbedField with 3 elements"},
      {arg<wire::Embed>, R"({"fields":[["a","b"]]})", "ok"},
      {arg<wire::Embed>, R"({"fields":[{"name":"a"}]})", "missing field `value`"},
      {arg<wire::Embed>, R"({"fields":[{}]})", "missing field `name`"},
      {arg<wire::Embed>, R"({"fields":[{"name":"a","value":"b","inline":null}]})", "invalid type: null, expected a boolean"},
      {arg<wire::Embed>, R"({"title":"a","title":"b"})", "ok"},
      {body<wire::Embed>, R"({"title":"a","title":"b"})", "duplicate field `title`"},
      {arg<wire::Embed>, R"({"extra":{"nested":{"x":[]}}})", "ok"},
      {arg<wire::Embed>, R"(7)", "invalid type: integer `7`, expected struct Embed"},
      {arg<wire::ReplyRef>, R"({})", "missing field `id`"},
      {arg<wire::ReplyRef>, R"({"id":1})", "missing field `author`"},
      {arg<wire::ReplyRef>, R"([1])", "invalid length 1, expected struct ReplyRef with 2 elements"},
      {arg<wire::ReplyRef>, R"([1,2,3])", "invalid length 3, expected fewer elements in array"},
      {arg<wire::ReplyRef>, R"({"id":1,"author":"2"})", R"(invalid type: string "2", expected i64)"},
      {arg<wire::CommandArg>, R"({"bot":1,"name":"roll"})", "ok"},
      {arg<wire::CommandArg>, R"({"name":"roll"})", "missing field `bot`"},
      {arg<wire::CommandArg>, R"({})", "missing field `bot`"},
      {arg<wire::CommandArg>, R"([1])", "invalid length 1, expected struct CommandArg with 3 elements"},
      {arg<wire::CommandArg>, R"([1,"roll"])", "ok"},
      {arg<wire::CommandArg>, R"([1,"roll","x"])", "ok"},
      {arg<wire::CommandArg>, R"(null)", "invalid type: null, expected struct CommandArg"},
      {body<wire::CommandCall>, R"({"bot":1,"name":"roll"})", "ok"},
      {body<wire::CommandCall>, R"({"bot":1,"name":"roll","args":null})", "ok"},
      {body<wire::CommandCall>, R"({"bot":1,"name":"roll","args":[]})", "ok"},
      {body<wire::CommandCall>, R"({"bot":1,"bot":1,"name":"roll"})", "duplicate field `bot`"},
      {body<wire::CommandCall>, R"({"name":"roll"})", "missing field `bot`"},
  };
  for (const auto& c : cases) {
    // The input is added to the failure output, since every row shares this one check.
    EXPECT_EQ(c.read(c.input), c.expected) << c.input;
  }
}

// Follows one record through the forms it takes: as built after an upload, with presentation
// members added, and with little more than a name and type. The initialisers are positional, so a
// field inserted in the middle of FileRef shifts the values after it.
TEST(BodyRecords, FileRefInItsThreeForms) {
  // Fresh from an upload.
  wire::FileRef up{5, "a.png", "image/png", 10, "a2V5", "bm9uY2U=", 1, std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt, false};
  // The absent optionals and the false sensitive flag leave no member behind.
  EXPECT_EQ(body_text(up), R"({"id":5,"name":"a.png","mime":"image/png","size":10,"key":"a2V5","nonce":"bm9uY2U=","chunks":1})");
  // The page adds the presentation members; width 0 is written.
  up.thumb = "data:image/webp;base64,AA==";
  // Zero inside an optional is still a value, so leaving a member out must depend on presence and
  // not on the number being zero.
  up.width = 0;
  up.height = 480;
  up.sensitive = true;
  EXPECT_EQ(body_text(up),
            R"({"id":5,"name":"a.png","mime":"image/png","size":10,"key":"a2V5","nonce":"bm9uY2U=","chunks":1,"thumb":"data:image/webp;base64,AA==","width":0,"height":480,"sensitive":true})");
  // The page form holds the same members as the body text, but in ascending key order: chunks
  // comes first and width last, where the body starts with id.
  EXPECT_EQ(wire_test::page_text(up),
            R"({"chunks":1,"height":480,"id":5,"key":"a2V5","mime":"image/png","name":"a.png","nonce":"bm9uY2U=","sensitive":true,"size":10,"thumb":"data:image/webp;base64,AA==","width":0})");
  // Name and type only: the rest absent, and written back with size and chunks only.
  const auto bare = wire_test::read_ok<wire::FileRef>(page_value(R"({"mime":"m","name":"n","key":"","nonce":"","sensitive":false})"),
                                                      json::Origin::argument);
  // The missing id is an empty optional while the missing size and chunks become 0. The comparison
  // covers the whole record, so a changed default in a member the input leaves out fails here too.
  EXPECT_EQ(bare, (wire::FileRef{std::nullopt, "n", "m", 0, "", "", 0, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, false}));
  // An empty key or nonce and a false sensitive are dropped even though the input gave them, so a
  // reader can't tell them from members that were never sent. The counts size and chunks are
  // written even at 0.
  EXPECT_EQ(body_text(bare), R"({"name":"n","mime":"m","size":0,"chunks":0})");
  EXPECT_EQ(wire_test::page_text(bare), R"({"chunks":0,"mime":"m","name":"n","size":0})");
  // Inline data and a negative id survive.
  const wire::FileRef inline_file{-1, "x", "text/plain", 2, "", "", 0, std::nullopt, std::nullopt, std::nullopt, "aGk=", false};
  // The data member is written after chunks, and the id is signed, so -1 is an ordinary value and
  // not a mark for absence.
  EXPECT_EQ(body_text(inline_file), R"({"id":-1,"name":"x","mime":"text/plain","size":2,"chunks":0,"data":"aGk="})");
}

// Does for Embed, ReplyRef and the command records what the test above does for files, and adds
// how a command's free-form args are ordered and which shapes each of its two record types takes.
TEST(BodyRecords, EmbedReplyAndCommandInTheirThreeForms) {
  const wire::Embed preview{"Title", "Desc", "https://x.example", "#aabbcc", {}, "", "data:image/png;base64,AA==", "Site"};
  // The empty fields list and the empty footer are left out, so the text goes from color straight
  // to image.
  EXPECT_EQ(body_text(preview),
            R"({"title":"Title","description":"Desc","url":"https://x.example","color":"#aabbcc","image":"data:image/png;base64,AA==","site":"Site"})");
  EXPECT_EQ(wire_test::page_text(preview),
            R"({"color":"#aabbcc","description":"Desc","image":"data:image/png;base64,AA==","site":"Site","title":"Title","url":"https://x.example"})");
  // The second field is blank on purpose: an Embed drops its own empty strings, but an EmbedField
  // writes name, value and inline whatever they hold.
  const wire::Embed card{"T", "", "", "", {{"a", "1", false}, {"", "", true}}, "foot", "", ""};
  EXPECT_EQ(body_text(card),
            R"({"title":"T","fields":[{"name":"a","value":"1","inline":false},{"name":"","value":"","inline":true}],"footer":"foot"})");
  // Ordering reaches into the list as well: inline comes before name in each field object, while
  // the fields themselves keep their places.
  EXPECT_EQ(wire_test::page_text(card),
            R"({"fields":[{"inline":false,"name":"a","value":"1"},{"inline":true,"name":"","value":""}],"footer":"foot","title":"T"})");
  // Members given as empty read without error and then vanish on writing, so this embed ends up
  // the same as one read from {}.
  const auto empty = wire_test::read_ok<wire::Embed>(page_value(R"({"title":"","fields":[]})"), json::Origin::argument);
  EXPECT_EQ(body_text(empty), "{}");
  EXPECT_EQ(wire_test::page_text(empty), "{}");
  EXPECT_EQ(body_text(wire_test::read_ok<wire::Embed>(page_value(R"({"url":"u"})"), json::Origin::argument)), R"({"url":"u"})");

  const wire::ReplyRef reply{7, -3};
  // Both members are plain integers that are written as they are, including the negative author.
  EXPECT_EQ(body_text(reply), R"({"id":7,"author":-3})");
  EXPECT_EQ(wire_test::page_text(reply), R"({"author":-3,"id":7})");

  // Arguments of a call: held in ascending key order, nested objects too, and
  // numbers keep their sort.
  auto call = wire_test::read_ok<wire::CommandCall>(
      frame_value(R"({"name":"roll","bot":1,"args":{"sides":6,"b":[{"y":2,"x":1.5}],"a":true,"b":null}})"),
      json::Origin::text);
  // The input repeats "b" inside args, first as a list and then as null. Unlike a repeated member
  // of the record itself, this is no error: the later null replaces the list. The outer members go
  // from name, bot to the declared order bot, name.
  EXPECT_EQ(body_text(call), R"({"bot":1,"name":"roll","args":{"a":true,"b":null,"sides":6}})");
  EXPECT_EQ(wire_test::page_text(call), R"({"args":{"a":true,"b":null,"sides":6},"bot":1,"name":"roll"})");
  // The array form stops after name, and the missing args become an empty map that is written out,
  // not left off.
  const auto no_args = wire_test::read_ok<wire::CommandCall>(frame_value(R"([2,"ping"])"), json::Origin::text);
  EXPECT_EQ(body_text(no_args), R"({"bot":2,"name":"ping","args":{}})");
  const auto nested = wire_test::read_ok<wire::CommandCall>(
      frame_value(R"({"bot":1,"name":"n","args":{"z":{"b":1,"a":-2},"y":[{"d":1,"c":"s"}]}})"), json::Origin::text);
  // The object inside the list under "y" is ordered too, from d, c to c, d, so the ordering has to
  // walk through lists as well as nested maps.
  EXPECT_EQ(body_text(nested), R"({"bot":1,"name":"n","args":{"y":[{"c":"s","d":1}],"z":{"a":-2,"b":1}}})");

  // The argument form carries any value; only the body's form insists on a map.
  for (std::string_view args : {"{\"a\":1}", "[1,2]", "\"x\"", "5", "-1.5", "true"}) {
    // The argument is spliced into the payload as raw JSON, so each sample must be valid JSON on
    // its own and already in the form the writer gives back.
    const auto a = wire_test::read_ok<wire::CommandArg>(
        page_value(R"({"bot":1,"name":"n","args":)" + std::string(args) + "}"), json::Origin::argument);
    // Comparing text also catches a change in the sort of number, such as 5 coming back as 5.0.
    EXPECT_EQ(json::to_text(a.args), args);
  }
  // A missing args is accepted and leaves a default-constructed value, where the body's
  // CommandCall would hold an empty map.
  EXPECT_EQ(wire_test::read_ok<wire::CommandArg>(page_value(R"({"bot":1,"name":"n"})"), json::Origin::argument).args,
            json::Value());
}

// Writes generated records and reads them back, which holds the writer's omissions and the
// reader's defaults together: if an empty key is left out on writing, the reader has to supply the
// same empty key. FileRef and Embed go round in both the body and the page form, ReplyRef in the
// body form alone.
TEST(BodyRecords, BodyFormRoundTrip) {
  wire_test::Gen gen(7103);
  for (int i = 0; i < 200; ++i) {
    const auto file = gen.make<wire::FileRef>();
    EXPECT_EQ(wire_test::read_ok<wire::FileRef>(frame_value(body_text(file)), json::Origin::text), file);
    // Page text has its keys in ascending order and not in declared order, so this direction works
    // only while members are matched by name.
    EXPECT_EQ(wire_test::read_ok<wire::FileRef>(page_value(wire_test::page_text(file)), json::Origin::argument), file);
    const auto embed = gen.make<wire::Embed>();
    EXPECT_EQ(wire_test::read_ok<wire::Embed>(frame_value(body_text(embed)), json::Origin::text), embed);
    EXPECT_EQ(wire_test::read_ok<wire::Embed>(page_value(wire_test::page_text(embed)), json::Origin::argument), embed);
    const auto reply = gen.make<wire::ReplyRef>();
    EXPECT_EQ(wire_test::read_ok<wire::ReplyRef>(frame_value(body_text(reply)), json::Origin::text), reply);
  }
}

namespace {

// The command name given here is the one that later appears in the error texts, as in "invalid
// args `files` for command `send_message`".
json::Args send_message_args(std::string_view payload) { return json::Args("send_message", page_value(payload)); }

}  // namespace

// Runs the argument readers over one payload at a time, first where they succeed and then where
// they fail. The blocks build their own Args because the readers take it by non-const reference;
// within a block several readers share it, each asking for its own key.
TEST(CommandArguments, SendMessageArguments) {
  {
    auto args = send_message_args(R"({"channelId":1,"text":"hi","files":[]})");
    // The files key is required, though its list may be empty; without the key this reader fails,
    // as the first failure row shows.
    auto files = wire::read_file_refs_arg(args);
    ASSERT_TRUE(files.ok());
    EXPECT_TRUE(files->empty());
    auto reply = wire::read_reply_ref_arg(args);
    ASSERT_TRUE(reply.ok());
    // The result has two layers: the outer one says whether reading failed, the inner optional
    // whether the argument was given. A missing reply is a success without a value.
    EXPECT_FALSE(reply->has_value());
    auto command = wire::read_command_call_arg(args);
    ASSERT_TRUE(command.ok());
    EXPECT_FALSE(command->has_value());
    auto embeds = wire::read_embed_arg(args);
    ASSERT_TRUE(embeds.ok());
    EXPECT_FALSE(embeds->has_value());
  }
  {
    // The lists mix both forms of a record. In files the middle entry is an array whose leading
    // null is its id, and in embeds the bare [] is an Embed with all its members empty.
    auto args = send_message_args(
        R"({"files":[{"id":11,"name":"a","mime":"m"},[null,"b","m"],{"id":13,"name":"c","mime":"m"}],"reply":{"id":4,"author":2},"command":{"bot":9,"name":"roll","args":{"s":6}},"embeds":[{"url":"u"},[]]})");
    auto files = wire::read_file_refs_arg(args);
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[0].id, 11);
    // Entries keep their order, so this is the one whose id was null.
    EXPECT_FALSE((*files)[1].id.has_value());
    auto reply = wire::read_reply_ref_arg(args);
    ASSERT_TRUE(reply.ok() && reply->has_value());
    // The first dereference opens the result and the second the optional, which is why the line
    // before requires both.
    EXPECT_EQ(**reply, (wire::ReplyRef{4, 2}));
    auto command = wire::read_command_call_arg(args);
    ASSERT_TRUE(command.ok() && command->has_value());
    EXPECT_EQ(body_text(**command), R"({"bot":9,"name":"roll","args":{"s":6}})");
    auto embeds = wire::read_embed_arg(args);
    ASSERT_TRUE(embeds.ok() && embeds->has_value());
    // The empty embed counts as an entry and is not skipped.
    EXPECT_EQ((*embeds)->size(), 2u);
  }
  {  // A call without args, or with null, carries {} into the body.
    auto args = send_message_args(R"({"command":{"bot":9,"name":"ping","args":null}})");
    auto command = wire::read_command_call_arg(args);
    ASSERT_TRUE(command.ok() && command->has_value());
    // The null is turned into {} while reading, so the body text carries a map even when the
    // caller sent none.
    EXPECT_EQ(body_text(**command), R"({"bot":9,"name":"ping","args":{}})");
  }

  // Failures and their full texts. The prefix names the argument and the command, and the
  // remainder is the record's own error. In the rows with a list the fault lies in the second
  // entry, which shows that reading goes on past a good first one.
  const struct {
    std::string_view payload;
    // The readers return different types, so each lambda reduces its result to Result<bool>. They
    // capture nothing and so convert to this plain function pointer; the value true matters only
    // as a sign that no error came.
    json::Result<bool> (*read)(json::Args&);
    std::string_view expected;
  } failures[] = {
      {R"({"text":"x"})", [](json::Args& a) -> json::Result<bool> { auto r = wire::read_file_refs_arg(a); if (!r) return std::move(r).error(); return true; },
       "invalid args `files` for command `send_message`: command send_message missing required key files"},
      {R"({"files":{}})", [](json::Args& a) -> json::Result<bool> { auto r = wire::read_file_refs_arg(a); if (!r) return std::move(r).error(); return true; },
       "invalid args `files` for command `send_message`: invalid type: map, expected a sequence"},
      {R"({"files":[{"name":"a","mime":"m"},{"name":"b"}]})", [](json::Args& a) -> json::Result<bool> { auto r = wire::read_file_refs_arg(a); if (!r) return std::move(r).error(); return true; },
       "invalid args `files` for command `send_message`: missing field `mime`"},
      {R"({"reply":{"id":1}})", [](json::Args& a) -> json::Result<bool> { auto r = wire::read_reply_ref_arg(a); if (!r) return std::move(r).error(); return true; },
       "invalid args `reply` for command `send_message`: missing field `author`"},
      {R"({"command":{"name":"x"}})", [](json::Args& a) -> json::Result<bool> { auto r = wire::read_command_call_arg(a); if (!r) return std::move(r).error(); return true; },
       "invalid args `command` for command `send_message`: missing field `bot`"},
      {R"({"command":{"bot":1,"name":"x","args":"free text"}})", [](json::Args& a) -> json::Result<bool> { auto r = wire::read_command_call_arg(a); if (!r) return std::move(r).error(); return true; },
       R"(invalid args `command` for command `send_message`: invalid type: string "free text", expected a map)"},
      {R"({"command":{"bot":1,"name":"x","args":[1]}})", [](json::Args& a) -> json::Result<bool> { auto r = wire::read_command_call_arg(a); if (!r) return std::move(r).error(); return true; },
       "invalid args `command` for command `send_message`: invalid type: sequence, expected a map"},
      {R"({"embeds":[{},1]})", [](json::Args& a) -> json::Result<bool> { auto r = wire::read_embed_arg(a); if (!r) return std::move(r).error(); return true; },
       "invalid args `embeds` for command `send_message`: invalid type: integer `1`, expected struct Embed"},
      {R"({"embeds":{}})", [](json::Args& a) -> json::Result<bool> { auto r = wire::read_embed_arg(a); if (!r) return std::move(r).error(); return true; },
       "invalid args `embeds` for command `send_message`: invalid type: map, expected a sequence"},
  };
  for (const auto& f : failures) {
    auto args = send_message_args(f.payload);
    auto r = f.read(args);
    // This must hold before error() is read in the next check. A row that unexpectedly succeeds
    // ends the whole test, whereas a wrong message lets the later rows run.
    ASSERT_FALSE(r.ok()) << f.payload;
    EXPECT_EQ(r.error().message(), f.expected) << f.payload;
  }
  // The raw command argument keeps whatever args it was given.
  auto args = send_message_args(R"({"command":{"bot":1,"name":"x","args":"free text"}})");
  // The same payload is a failure row above for read_command_call_arg, so the demand for a map
  // belongs to CommandCall and not to CommandArg.
  auto raw = wire::read_command_arg(args);
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_EQ((*raw)->args, json::Value("free text"));
}

// Covers the single-file readers and the report target as a command argument, where the tag must
// be given as text.
TEST(CommandArguments, FileArgumentAndReportTarget) {
  // By position the array gives id, name, mime and size, so 3 is the size; key, nonce and the
  // members after them take their defaults.
  json::Args save("save_file", page_value(R"({"file":[7,"a.txt","text/plain",3]})"));
  auto file = wire::read_file_ref_arg(save);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->id, 7);
  EXPECT_EQ(file->size, 3u);
  // Uses the same reader under another command name, to show that the name in the message comes
  // from Args.
  json::Args preview("file_preview", page_value(R"({"file":{"name":"a"}})"));
  auto bad = wire::read_file_ref_arg(preview);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid args `file` for command `file_preview`: missing field `mime`");
  // This reader takes the value itself, with no argument name around it. A null width reads as
  // absent.
  auto direct = wire::read_file_ref(page_value(R"({"name":"a","mime":"m","width":null})"));
  ASSERT_TRUE(direct.ok());
  EXPECT_FALSE(direct->width.has_value());

  // The array ["user",1,2] leaves two elements after its tag where the kind has one field, hence
  // "invalid length 2". Index tags are refused in both the object and the array form, although the
  // codec's own read would accept them. In the "message" row the input has its tag last and its
  // ids reversed, and the written text puts them back in declared order behind the tag.
  const struct {
    std::string_view payload;
    std::string_view expected;  // "ok:" and the target written, or the error
  } cases[] = {
      {R"({"target":{"kind":"user","user_id":5}})", R"(ok:{"kind":"user","user_id":5})"},
      {R"({"target":{"message_id":2,"channel_id":1,"kind":"message"}})", R"(ok:{"kind":"message","channel_id":1,"message_id":2})"},
      {R"({"target":["server",9]})", R"(ok:{"kind":"server","server_id":9})"},
      {R"({"target":{"kind":1,"user_id":5}})",
       "invalid args `target` for command `report`: invalid type: integer `1`, expected variant identifier"},
      {R"({"target":[0,1,2]})", "invalid args `target` for command `report`: invalid type: integer `0`, expected variant identifier"},
      {R"({"target":{"kind":"post"}})",
       "invalid args `target` for command `report`: unknown variant `post`, expected one of `message`, `user`, `server`"},
      {R"({"target":{"kind":"message","channel_id":1}})", "invalid args `target` for command `report`: missing field `message_id`"},
      {R"({"target":["user",1,2]})", "invalid args `target` for command `report`: invalid length 2, expected 1 element in sequence"},
      {R"({"target":null})", "invalid args `target` for command `report`: invalid type: null, expected internally tagged enum ReportTarget"},
      {R"({})", "invalid args `target` for command `report`: command report missing required key target"},
  };
  // Both outcomes are folded into one string, so a row that succeeds where an error was expected,
  // or the reverse, shows up as a plain text difference.
  for (const auto& c : cases) {
    json::Args args("report", page_value(c.payload));
    auto t = wire::read_report_target_arg(args);
    std::string got;
    if (t) {
      got = "ok:";
      // The writer appends to the string, so the "ok:" put there first stays in front of the
      // target.
      json::Codec<wire::ReportTarget>::write(got, *t);
    } else {
      got = t.error().message();
    }
    EXPECT_EQ(got, c.expected) << c.payload;
  }
}
