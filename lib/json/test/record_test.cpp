// The record framework: object and array forms, presence classes, field
// types, enumerations and the bot command definitions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tolvane/json/json.hpp"
#include "tolvane/json/records.hpp"

namespace tj = tolvane::json;
namespace tw = tolvane::wire;

namespace {

// Element type of the list in Sample. With a single field it also brings out the singular wording
// "1 element" in length errors. Its equality is needed because the defaulted comparison of Sample
// compares the vector of these.
struct Inner {
  std::int64_t id = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// One field of every kind the framework reads.
struct Sample {
  // name and id carry no presence flag in the field table below, so a value without either of them
  // is refused.
  std::string name;
  std::int64_t id = 0;
  // The three unsigned widths each have their own range check: 4294967296 is too large for count
  // and 256 for small, while size takes everything up to 2^64-1.
  std::uint32_t count = 0;
  std::uint64_t size = 0;
  std::uint8_t small = 0;
  bool flag = false;
  // Absent and null both read as no value here. In array form, however, the element has to be
  // present, which sets note apart from ref.
  std::optional<std::string> note;
  std::optional<std::int64_t> ref;
  std::vector<Inner> items;
  tw::ChannelKind kind = tw::ChannelKind::text;
  // Holds any JSON value as it was read, and is null when the key is absent.
  tj::Value extra;
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

// The specialisation has to stand in a namespace that encloses the library's, so the unnamed
// namespace is closed before it and opened again after. It must also come before the first read or
// write that uses the type.
template <>
struct tj::Record<Inner> {
  // Error texts quote this after "expected", as in "expected struct Inner".
  static constexpr std::string_view description = "struct Inner";
  static constexpr auto fields = std::tuple{tj::field<&Inner::id>("id")};
};

// Describes Sample to the framework for both directions. A new member takes part in reading and
// writing only once it has an entry here.
template <>
struct tj::Record<Sample> {
  static constexpr std::string_view description = "struct Sample";
  // The order is part of the format. It gives each element its position in array form, the order
  // of keys toward the server, and which absent field is named first: {"count":1} lacks both name
  // and id and is reported for name. Adding or moving an entry changes the 11 and the positions
  // that the array tests expect. A defaulted field may be absent but not null, so "count":null
  // fails; the nullable flags are what admit null.
  static constexpr auto fields = std::tuple{
      tj::field<&Sample::name>("name"),
      tj::field<&Sample::id>("id"),
      tj::field<&Sample::count>("count", tj::defaulted),
      tj::field<&Sample::size>("size", tj::defaulted),
      tj::field<&Sample::small>("small", tj::defaulted),
      tj::field<&Sample::flag>("flag", tj::defaulted),
      tj::field<&Sample::note>("note", tj::nullable),
      tj::field<&Sample::ref>("ref", tj::nullable_defaulted, tj::omit_empty_on_page),
      tj::field<&Sample::items>("items", tj::defaulted, tj::omit_empty_on_wire),
      tj::field<&Sample::kind>("kind", tj::defaulted),
      tj::field<&Sample::extra>("extra", tj::defaulted),
  };
};

namespace {

// Gives one comparable text for the whole path from JSON to record. The "parse: " prefix keeps a
// syntax error in a test input from passing as a record error. Success returns only "ok"; tests
// that need the fields read the record themselves.
template <class T>
std::string read_text(std::string_view text, tj::Origin origin = tj::Origin::tagged,
                      tj::KeyOrder order = tj::KeyOrder::document) {
  auto v = tj::parse(text, order);
  if (!v) return "parse: " + v.error().text();
  auto r = tj::read<T>(std::move(*v), origin);
  return r ? "ok" : r.error().text();
}

// Uses EXPECT because the ASSERT macros return without a value and can't be used in a function
// that returns one. When the record can't be read, the failure is noted and the caller goes on
// with a default Sample.
Sample read_ok(std::string_view text, tj::KeyOrder order = tj::KeyOrder::document) {
  auto v = tj::parse(text, order);
  EXPECT_TRUE(v.ok()) << text;
  auto r = tj::read<Sample>(std::move(*v));
  EXPECT_TRUE(r.ok()) << text << ": " << (r ? "" : r.error().text());
  return r ? *r : Sample{};
}

}  // namespace

TEST(Record, KeyOrderAndForeignKeysDoNotMatter) {
  const Sample a = read_ok(R"({"name":"n","id":7,"count":3,"kind":"voice","extra":{"b":1,"a":2}})");
  // The foreign key "zz" appears twice and is still accepted: the duplicate check applies to the
  // record's own fields, while unknown keys are passed over whatever they hold. The keys inside
  // extra stand in the same order in both texts, since only the outer order is under test.
  const Sample b = read_ok(
      R"({"zz":[1,{"x":null}],"extra":{"b":1,"a":2},"kind":"voice","q":null,"count":3,"zz":"again","id":7,"w":1.5,"name":"n"})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.name, "n");
  EXPECT_EQ(a.count, 3u);
  EXPECT_EQ(a.kind, tw::ChannelKind::voice);
}

TEST(Record, AbsentAndNullByPresenceClass) {
  const Sample s = read_ok(R"({"name":"n","id":1})");
  EXPECT_EQ(s.count, 0u);
  EXPECT_FALSE(s.note.has_value());
  EXPECT_FALSE(s.ref.has_value());
  EXPECT_TRUE(s.items.empty());
  EXPECT_EQ(s.kind, tw::ChannelKind::text);
  EXPECT_TRUE(s.extra.is_null());
  // Null is welcome for the two optional fields and for extra, where it is an ordinary value. The
  // other fields refuse it, as the error table shows.
  const Sample n = read_ok(R"({"name":"n","id":1,"note":null,"ref":null,"extra":null})");
  EXPECT_FALSE(n.note.has_value());
  const Sample v = read_ok(R"({"name":"n","id":1,"note":"x","ref":-4,"extra":[1]})");
  EXPECT_EQ(v.note, "x");
  EXPECT_EQ(v.ref, -4);
  EXPECT_EQ(tj::to_text(v.extra), "[1]");
}

TEST(Record, ErrorTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"name":"a","name":"a","id":1})", "duplicate field `name`"},
      {R"({"name":"a","na\u006de":"b","id":1})", "duplicate field `name`"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"x"})", "missing field `id`"},
      {R"({"name":null,"id":1})", "invalid type: null, expected a string"},
      {R"({"name":true,"id":1})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":"n","id":"42"})", "invalid type: string \"42\", expected i64"},
      {R"({"name":"n","id":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"name":"n","id":-0})", "invalid type: floating point `-0.0`, expected i64"},
      {R"({"name":"n","id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"n","id":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {R"({"name":"n","id":1,"count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"n","id":1,"count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","id":1,"count":null})", "invalid type: null, expected u32"},
      {R"({"name":"n","id":1,"size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","id":1,"size":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"name":"n","id":1,"small":256})", "invalid value: integer `256`, expected u8"},
      {R"({"name":"n","id":1,"flag":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"n","id":1,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"n","id":1,"note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","id":1,"items":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"n","id":1,"items":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"n","id":1,"items":[{"id":1},[2],{"id":"3"}]})", "invalid type: string \"3\", expected i64"},
      {R"({"name":"n","id":1,"items":[{"id":1},"x"]})", "invalid type: string \"x\", expected struct Inner"},
      {R"({"name":"n","id":1,"items":[[]]})", "invalid length 0, expected struct Inner with 1 element"},
      {R"({"name":"n","id":1,"items":[[1,2]]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"name":"n","id":1,"kind":0})", "invalid type: integer `0`, expected string or map"},
      {R"({"name":"n","id":1,"kind":null})", "invalid type: null, expected string or map"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {"\"a\\\"b\\\\c\\n\\t\\r\\u0000\\u0001\\u00a0\\u200bé\"",
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{1}\\u{a0}\\u{200b}é\", expected struct Sample"},
      // The first faulty entry in the order the value holds them is reported.
      {R"({"id":"x","name":5})", "invalid type: string \"x\", expected i64"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text<Sample>(c.text), c.expected) << c.text;
}

TEST(Record, PageValuesHoldEachKeyOnce) {
  // The page's text repeats a key: the later value is read, without error;
  // of several faulty entries the one whose key sorts first is reported.
  const Sample s = read_ok(R"({"name":"a","id":1,"name":"b"})", tj::KeyOrder::sorted_unique);
  EXPECT_EQ(s.name, "b");
  // "id" sorts before "name", so its error wins although "name" comes first in the text.
  EXPECT_EQ(read_text<Sample>(R"({"name":5,"id":"x"})", tj::Origin::argument, tj::KeyOrder::sorted_unique),
            "invalid type: string \"x\", expected i64");
}

TEST(Record, ArrayForm) {
  struct Case {
    std::string text;
    // Affects only the wording for too many elements: tagged values name the exact number
    // expected, the other two origins say "fewer elements in array".
    tj::Origin origin;
    std::string expected;
  };
  // When elements run out, the length reported is the position of the first field that can't be
  // filled, not the number of elements given. For ["n",1] the fields at positions 2 to 5 take
  // their defaults, note at position 6 has none, and the text says 6 although two elements were
  // given. With seven elements note is filled and the remaining four have defaults. For a list
  // that is too long the real count is reported, 12 against 11 fields.
  const Case cases[] = {
      {R"([])", tj::Origin::tagged, "invalid length 0, expected struct Sample with 11 elements"},
      {R"(["n"])", tj::Origin::tagged, "invalid length 1, expected struct Sample with 11 elements"},
      // Defaulted fields may be missing up to the nullable (not defaulted) one.
      {R"(["n",1])", tj::Origin::tagged, "invalid length 6, expected struct Sample with 11 elements"},
      {R"(["n",1,2,3,4,true])", tj::Origin::tagged, "invalid length 6, expected struct Sample with 11 elements"},
      {R"(["n",1,2,3,4,true,null])", tj::Origin::tagged, "ok"},
      {R"(["n",1,2,3,4,true,"x",5,[],"dm",{}])", tj::Origin::tagged, "ok"},
      {R"(["n",1,2,3,4,true,"x",5,[],"dm",{},0])", tj::Origin::tagged,
       "invalid length 12, expected 11 elements in sequence"},
      {R"(["n",1,2,3,4,true,"x",5,[],"dm",{},0])", tj::Origin::argument,
       "invalid length 12, expected fewer elements in array"},
      {R"(["n",1,2,3,4,true,"x",5,[],"dm",{},0])", tj::Origin::text,
       "invalid length 12, expected fewer elements in array"},
      {R"(["n","1"])", tj::Origin::tagged, "invalid type: string \"1\", expected i64"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text<Sample>(c.text, c.origin), c.expected) << c.text;

  // Reads the shortest complete list again to check that each element lands in its own field: the
  // fourth element, 3, is size, and ref behind the end of the list stays empty.
  auto v = tj::parse(R"(["n",1,2,3,4,true,null])");
  auto s = tj::read<Sample>(std::move(*v));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->size, 3u);
  EXPECT_TRUE(s->flag);
  EXPECT_FALSE(s->ref.has_value());
}

TEST(Record, StringsAreMovedOutOfTheValue) {
  // Long enough to live on the heap. A short string may be stored inside the string object, where
  // even a move changes the address.
  const std::string big(4096, 'a');
  auto v = tj::parse("{\"name\":\"" + big + "\",\"id\":1}");
  ASSERT_TRUE(v.ok());
  // The address has to be taken before the read, which consumes the value.
  const char* buffer = v->as_object()[0].value.as_string().data();
  auto s = tj::read<Sample>(std::move(*v));
  ASSERT_TRUE(s.ok());
  // The same address shows that the buffer was handed over; a copy would have one of its own.
  EXPECT_EQ(s->name.data(), buffer);
}

TEST(Record, WritersByTarget) {
  // Fields sit at the ends of their ranges, and items and ref stay empty, so that one record shows
  // both omission rules and that no integer loses digits on the way out.
  Sample s;
  s.name = "tab\there \x01 é";
  // The smallest i64 is written as a subtraction because 9223372036854775808 on its own does not
  // fit the signed type.
  s.id = -9223372036854775807 - 1;
  s.count = 4294967295u;
  s.size = 18446744073709551615u;
  s.note = std::nullopt;
  s.kind = tw::ChannelKind::dm;
  // The unsorted keys lie at two depths, the inner ones within a list, to show whether sorting
  // reaches through arrays.
  s.extra = *tj::parse(R"({"z":1,"a":[{"y":1,"b":2}]})");

  // Toward the server: every field in declaration order, nulls included, no
  // spaces; `items` leaves out its empty list on the wire only.
  EXPECT_EQ(tj::to_wire_text(s),
            R"({"name":"tab\there \u0001 é","id":-9223372036854775808,"count":4294967295,)"
            R"("size":18446744073709551615,"small":0,"flag":false,"note":null,"ref":null,"kind":"dm",)"
            R"("extra":{"z":1,"a":[{"y":1,"b":2}]}})");

  // Toward the page: keys ascending, nested free values normalised too;
  // `ref` leaves out its null toward the page only.
  EXPECT_EQ(tj::to_text(tj::to_value(s, tj::Target::page)),
            R"({"count":4294967295,"extra":{"a":[{"b":2,"y":1}],"z":1},"flag":false,"id":-9223372036854775808,)"
            R"("items":[],"kind":"dm","name":"tab\there \u0001 é","note":null,"size":18446744073709551615,"small":0})");

  // What the page value holds reads back to the same record.
  auto back = tj::read<Sample>(tj::to_value(s, tj::Target::page), tj::Origin::argument);
  ASSERT_TRUE(back.ok());
  // Writing for the page reordered the keys inside extra, so a copy of the record gets the same
  // order before the comparison. ref needs no such step: it was left out, and an absent ref reads
  // as no value again.
  Sample expected = s;
  tj::normalise(expected.extra);
  EXPECT_EQ(*back, expected);
}

TEST(Enum, ReadingAndWriting) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Yields the variant's name on success and the error text otherwise, so that both kinds of row
  // fit one table.
  auto status = [](std::string_view text) {
    auto v = tj::parse(text);
    auto r = tj::read<tw::StatusPref>(std::move(*v));
    return r ? std::string(tj::enum_name(*r)) : r.error().text();
  };
  // A variant may be a plain string or a map with exactly one key, whose value must be null or an
  // empty map; an empty list is refused. Names match byte for byte, so a capital letter or a
  // leading space makes an unknown variant. The error lists the accepted names.
  const Case cases[] = {
      {R"("online")", "online"},
      {R"("invisible")", "invisible"},
      {R"({"dnd":null})", "dnd"},
      {R"({"idle":{}})", "idle"},
      {R"("Online")", "unknown variant `Online`, expected one of `online`, `idle`, `dnd`, `invisible`"},
      {R"(" online")", "unknown variant ` online`, expected one of `online`, `idle`, `dnd`, `invisible`"},
      {R"("offline")", "unknown variant `offline`, expected one of `online`, `idle`, `dnd`, `invisible`"},
      {R"({"offline":null})", "unknown variant `offline`, expected one of `online`, `idle`, `dnd`, `invisible`"},
      {R"({"idle":1})", "invalid type: integer `1`, expected unit"},
      {R"({"idle":[]})", "invalid type: sequence, expected unit"},
      {R"({"idle":{"a":1}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"online":null,"idle":null})", "invalid value: map, expected map with a single key"},
      {R"(0)", "invalid type: integer `0`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(["online"])", "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) EXPECT_EQ(status(c.text), c.expected) << c.text;

  // Each enumeration has its own set of names: "dm" is a channel kind but no relationship kind,
  // and the error lists the names of the type that was asked for.
  auto kind = tj::read<tw::RelationshipKind>(*tj::parse(R"("dm")"));
  EXPECT_EQ(kind.error().text(), "unknown variant `dm`, expected one of `friend`, `incoming`, `outgoing`");
  auto channel = tj::read<tw::ChannelKind>(*tj::parse(R"({"voice":null})"));
  EXPECT_EQ(*channel, tw::ChannelKind::voice);
  auto option = tj::read<tw::CommandOptionKind>(*tj::parse(R"("number")"));
  EXPECT_EQ(option.error().text(),
            "unknown variant `number`, expected one of `string`, `integer`, `boolean`, `user`");
  // A nullable field of an enumerated type reads null as no value.
  auto none = tj::read<std::optional<tw::RelationshipKind>>(tj::Value());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The enumerator ends in an underscore because friend is a C++ keyword. The text form has none.
  EXPECT_EQ(tj::to_wire_text(tw::RelationshipKind::friend_), R"("friend")");
  EXPECT_EQ(tj::to_text(tj::to_value(tw::ChannelKind::voice)), R"("voice")");
}

TEST(BotCommands, Reading) {
  // Flattens the definitions into one line, so a row can check all fields at once. Each command
  // becomes name(description)[options], each option name:description:kind:req or opt. The result
  // "a()[count::string:opt;]" therefore shows an option with an empty description, the kind string
  // and required false, which are the defaults for the absent keys.
  auto defs = [](std::string_view text, tj::Origin origin = tj::Origin::tagged) -> std::string {
    auto v = tj::parse(text);
    if (!v) return v.error().text();
    auto r = tw::read_command_defs(std::move(*v), origin);
    if (!r) return r.error().text();
    std::string out;
    for (const tw::CommandDef& d : *r) {
      out += d.name + "(" + d.description + ")[";
      for (const tw::CommandOption& o : d.options)
        out += o.name + ":" + o.description + ":" + std::string(tj::enum_name(o.kind)) + ":" +
               (o.required ? "req" : "opt") + ";";
      out += "]";
    }
    return out;
  };
  struct Case {
    std::string text;
    std::string expected;
  };
  // Only the name is required, for commands and options alike. In array form the elements are
  // name, description, options for a command and name, description, kind, required for an option,
  // hence the lengths 3 and 4. Reading is all or nothing: in the last row two good commands come
  // before a faulty one, and the result is just the error. Two commands with the same name are
  // both kept, in order, so uniqueness isn't checked at this level.
  const Case cases[] = {
      {R"([])", ""},
      {R"([{"name":"roll"}])", "roll()[]"},
      {R"([{"description":"x"}])", "missing field `name`"},
      {R"([{"name":"a","options":[{"name":"count"}]}])", "a()[count::string:opt;]"},
      {R"([{"name":"a","options":[{"name":"n","required":"yes"}]}])",
       "invalid type: string \"yes\", expected a boolean"},
      {R"([{"name":"a","options":[{"name":"n","kind":"number"}]}])",
       "unknown variant `number`, expected one of `string`, `integer`, `boolean`, `user`"},
      {R"([{"name":"a","options":[{"name":"n","kind":"user","required":true,"description":"who"}]}])",
       "a()[n:who:user:req;]"},
      {R"([{"name":"a","options":null}])", "invalid type: null, expected a sequence"},
      {R"([{"name":"a","description":null}])", "invalid type: null, expected a string"},
      {R"([{"name":"a","options":[{"name":"n","kind":null}]}])", "invalid type: null, expected string or map"},
      {R"([{"name":"a","name":"b"}])", "duplicate field `name`"},
      {R"([{"name":"a","options":[],"options":[]}])", "duplicate field `options`"},
      {R"([["roll"]])", "roll()[]"},
      {R"([["roll","d",[["n","h","integer",true]]]])", "roll(d)[n:h:integer:req;]"},
      {R"([[]])", "invalid length 0, expected struct CommandDef with 3 elements"},
      {R"([["a","b",[[]]]])", "invalid length 0, expected struct CommandOption with 4 elements"},
      {R"([["roll","d",[],"y"]])", "invalid length 4, expected 3 elements in sequence"},
      {R"([["a","b",[["n","h","string",false,1]]]])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["roll"])", "invalid type: string \"roll\", expected struct CommandDef"},
      {R"([{"name":"a","options":["x"]}])", "invalid type: string \"x\", expected struct CommandOption"},
      {R"({"name":"a"})", "invalid type: map, expected a sequence"},
      {R"(null)", "invalid type: null, expected a sequence"},
      {R"([{"name":"a"},{"name":"a","description":"again"}])", "a()[]a(again)[]"},
      {R"([{"name":"a"},{"name":"b"},{"name":3}])", "invalid type: integer `3`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(defs(c.text), c.expected) << c.text;
  // The same overlong command as in the table, to show that the origin reaches the nested records
  // and changes their wording.
  EXPECT_EQ(defs(R"([["roll","d",[],"y"]])", tj::Origin::argument),
            "invalid length 4, expected fewer elements in array");
}

TEST(BotCommands, WritingTowardTheServerAndThePage) {
  // The cases that matter for writing are an empty option list, quotes that need escaping, and a
  // kind left at its default by {}, which is written as "string".
  std::vector<tw::CommandDef> defs{
      {"roll", "", {}},
      {"ban", "Ban \"someone\"", {{"user", "who", tw::CommandOptionKind::user, true}, {"why", "", {}, false}}}};
  std::string out;
  // The writer appends to out as the calls come, so t stands before commands. The closing brace is
  // written by close(), and the text is complete only after it.
  tj::ObjectWriter w(out);
  w.entry("t", "set_commands");
  w.entry("commands", defs);
  w.close();
  // Empty lists and default values are written out in full here, unlike the items field of Sample
  // on the wire.
  EXPECT_EQ(out,
            R"({"t":"set_commands","commands":[{"name":"roll","description":"","options":[]},)"
            R"({"name":"ban","description":"Ban \"someone\"","options":[{"name":"user","description":"who",)"
            R"("kind":"user","required":true},{"name":"why","description":"","kind":"string","required":false}]}]})");
  // The list is written on its own, parsed and read again. Equality with defs shows that nothing
  // is lost, the escaped quotes and the defaulted kind included.
  std::string list;
  tw::write_command_defs(list, defs);
  auto back = tw::read_command_defs(*tj::parse(list));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, defs);
  // Toward the page the option's keys are sorted, so description comes first, whereas the wire
  // text above keeps the declared order with name first.
  EXPECT_EQ(tj::to_text(tj::to_value(defs[1].options[0])),
            R"({"description":"who","kind":"user","name":"user","required":true})");
}
