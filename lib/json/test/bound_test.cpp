// Page bounds: what the page writer gives of each field, declared beside the
// field or by its type's default; the wire writer keeps everything.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tolvane/json/json.hpp"

namespace tj = tolvane::json;

namespace {

// The comparison lets the tests below tell whether holding a record to its bounds changed it.
struct Inner {
  std::string label;  // no bound of its own: the default
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Bounded {
  std::string name;                 // text(4)
  std::optional<std::string> pic;   // whole(8)
  std::string url;                  // whole(8), a plain string
  std::vector<std::int64_t> users;  // items(3), counted
  std::vector<std::string> tags;    // items(2), each(3)
  std::vector<Inner> inner;         // no bound: the default
  std::string note;                 // no bound: the default
  tj::Value extra;                  // budget(6)
  tj::Value any;                    // no bound: the default
  std::int64_t users0 = 0;          // "users0" sorts between "users" and "users_count"
  friend bool operator==(const Bounded&, const Bounded&) = default;
};

}  // namespace

template <>
struct tj::Record<Inner> {
  static constexpr std::string_view description = "struct Inner";
  static constexpr auto fields = std::tuple{tj::field<&Inner::label>("label")};
};

template <>
struct tj::Record<Bounded> {
  // The description and the field list are what the reader and both writers work from. Of the
  // fields just "name" is neither defaulted nor nullable, so input without it is not a valid
  // record.
  static constexpr std::string_view description = "struct Bounded";
  static constexpr auto fields = std::tuple{
      tj::field<&Bounded::name>("name", tj::bound::text(4)),
      tj::field<&Bounded::pic>("pic", tj::nullable_defaulted, tj::bound::whole(8)),
      tj::field<&Bounded::url>("url", tj::defaulted, tj::bound::whole(8)),
      tj::field<&Bounded::users>("users", tj::defaulted, tj::bound::items(3).with_count()),
      tj::field<&Bounded::tags>("tags", tj::defaulted, tj::bound::items(2).each(3)),
      tj::field<&Bounded::inner>("inner", tj::defaulted),
      tj::field<&Bounded::note>("note", tj::defaulted),
      tj::field<&Bounded::extra>("extra", tj::defaulted, tj::bound::budget(6)),
      tj::field<&Bounded::any>("any", tj::defaulted),
      tj::field<&Bounded::users0>("users0", tj::defaulted),
  };
};

namespace {

std::string text_of(const tj::Value& v) {
  std::string out;
  tj::write(out, v);
  return out;
}

// Parsing and reading are checked apart, so a failure shows which of the two rejected the text.
Bounded read(std::string_view text) {
  auto v = tj::parse(text);
  EXPECT_TRUE(v) << v.error().message();
  auto r = tj::read<Bounded>(std::move(*v));
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

// The page member `key` of the record read from `text`.
std::string page_member(std::string_view text, std::string_view key) {
  // The text is read into a record first and then turned into a page value, so defaults and bounds
  // both take part in what is compared.
  const tj::Value page = tj::to_value(read(text), tj::Target::page);
  const tj::Value* m = page.find(key);
  // The marker is not JSON, so a missing member cannot be mistaken for one written as null.
  return m ? text_of(*m) : "(absent)";
}

TEST(PageBound, EachKindOfBound) {
  // Has to be longer than kDefaultPageText, or the cases that use it would cut nothing.
  const std::string far(5000, 'x');
  struct Case {
    const char* what;
    std::string sent;  // members besides "name"
    const char* key;
    std::string shown;
  };
  // Bounds on text count characters: "éééé" is eight bytes but fits text(4), and "éé😀é€" loses its
  // fifth character. Nine bytes exceed whole(8), which gives null for the optional and an empty
  // text for the plain string. In the budget cases the container pays 1 of 6, so five empty
  // strings fit; "abc" pays 3 more and leaves 2 for "defgh".
  const Case cases[] = {
      {"a text at its bound", R"("name":"éééé")", "name", R"("éééé")"},
      {"a text cut between characters", R"("name":"éé😀é€")", "name", R"("éé😀é")"},
      {"a picture at its bound", R"("pic":"12345678")", "pic", R"("12345678")"},
      {"a picture over it goes whole", R"("pic":"123456789")", "pic", "null"},
      {"a plain string over it is left empty", R"("url":"https://x")", "url", R"("")"},
      {"a list at its bound has no count", R"("users":[1,2,3])", "users_count", "(absent)"},
      {"a list over it keeps its first", R"("users":[1,2,3,4,5])", "users", "[1,2,3]"},
      {"and gives its true count", R"("users":[1,2,3,4,5])", "users_count", "5"},
      {"a list of texts cuts each", R"("tags":["abcd","é","xyzw"])", "tags", R"(["abc","é"])"},
      {"a text without a bound of its own", R"("note":")" + far + R"(")", "note",
       R"(")" + std::string(tj::kDefaultPageText, 'x') + R"(")"},
      {"a text in a record without bounds", R"("inner":[{"label":")" + far + R"("}])", "inner",
       R"([{"label":")" + std::string(tj::kDefaultPageText, 'x') + R"("}])"},
      // the array costs one, "a" one and "bc" two
      {"any value within its budget", R"("extra":["a","bc"])", "extra", R"(["a","bc"])"},
      {"empty strings cost one each", R"("extra":["","","","","","","",""])", "extra", R"(["","","","",""])"},
      {"a member name counts too", R"("extra":{"abc":"defgh"})", "extra", R"({"abc":"de"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Adds the required name unless the case sends one itself, which keeps the key from appearing
    // twice.
    const std::string name = c.sent.starts_with(R"("name")") ? "" : R"("name":"n",)";
    EXPECT_EQ(page_member("{" + name + c.sent + "}", c.key), c.shown);
  }
}

TEST(PageBound, DefaultsForListsAndValues) {
  std::string many = R"({"name":"n","inner":[)";
  // Five elements over the default, so the list has to be cut to exactly the default count.
  for (std::size_t i = 0; i < tj::kDefaultPageItems + 5; ++i) many += (i ? R"(,{"label":"a"})" : R"({"label":"a"})");
  many += R"(],"any":[)";
  // Zeros cost one each, which makes the number of elements kept a direct measure of the budget.
  for (std::size_t i = 0; i < tj::kDefaultPageBudget + 5; ++i) many += (i ? ",0" : "0");
  many += "]}";
  const tj::Value page = tj::to_value(read(many), tj::Target::page);
  EXPECT_EQ(page.find("inner")->as_array().size(), tj::kDefaultPageItems);
  EXPECT_EQ(page.find("inner_count"), nullptr) << "only a list that says so gives its count";
  // the array itself costs one
  EXPECT_EQ(page.find("any")->as_array().size(), tj::kDefaultPageBudget - 1);
}

TEST(PageBound, CountSitsInKeyOrderAndTheWireKeepsEverything) {
  // The name is over text(4), the list over items(3) and the picture over whole(8), so the page
  // and wire texts differ in each of these members.
  const std::string sent = R"({"name":"abcdefg","users":[1,2,3,4],"users0":1,"pic":"123456789"})";
  // Page members are sorted by key, with the count in its place among them: '0' sorts before '_',
  // so users0 comes between users and users_count.
  EXPECT_EQ(text_of(tj::to_value(read(sent), tj::Target::page)),
            R"({"any":null,"extra":null,"inner":[],"name":"abcd","note":"","pic":null,"tags":[],"url":"",)"
            R"("users":[1,2,3],"users0":1,"users_count":4})");
  std::string wire;
  tj::write_record(wire, read(sent));
  // The wire follows the order of the field list, keeps the full texts and the four users, and has
  // no users_count.
  EXPECT_EQ(wire, R"({"name":"abcdefg","pic":"123456789","url":"","users":[1,2,3,4],"tags":[],"inner":[],)"
                  R"("note":"","extra":null,"any":null,"users0":1})");
}

// Held in place, a record gives the page what it gave before, and keeps no
// more than the page is given: the memory of what was cut is given back. A
// counted list keeps its elements, so the page still gets its true count.
TEST(PageBound, HeldInPlaceGivesThePageTheSame) {
  const std::string far(5000, 'x');
  std::string many_inner = R"("inner":[)";
  for (std::size_t i = 0; i < tj::kDefaultPageItems + 5; ++i) many_inner += (i ? R"(,{"label":"a"})" : R"({"label":"a"})");
  many_inner += "]";
  struct Case {
    const char* what;
    std::string sent;
    bool changes;  // whether holding changes the record at all
  };
  // The counted list expects no change although it is over its bound: dropping two of its five
  // users here would make the page report 3 instead of 5.
  const Case cases[] = {
      {"within every bound", R"({"name":"éé","pic":"1234","url":"u","users":[1,2],"tags":["ab"],"extra":{"a":"b"}})",
       false},
      {"a text cut between characters", R"({"name":"éé😀é€"})", true},
      {"a picture and an address over their bounds", R"({"name":"n","pic":"123456789","url":"https://x"})", true},
      {"a counted list over its bound", R"({"name":"n","users":[1,2,3,4,5]})", false},
      {"a list of texts", R"({"name":"n","tags":["abcd","é","xyzw"]})", true},
      {"texts without bounds of their own", R"({"name":"n","note":")" + far + R"(","inner":[{"label":")" + far + R"("}]})",
       true},
      {"a list without a bound of its own", R"({"name":"n",)" + many_inner + "}", true},
      {"any value, its members out of order", R"({"name":"n","extra":{"b":"defgh","a":"x"},"any":")" + far + R"("})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bounded sent = read(c.sent);
    Bounded held = sent;
    tj::hold_to_page_bounds(held);
    // A budget is spent in member order, so holding and page writing must agree on that order. For
    // {"b":"defgh","a":"x"} with 6, key order gives {"a":"x","b":"de"}, but text order would give
    // {"b":"defg"} and lose a.
    EXPECT_EQ(text_of(tj::to_value(held, tj::Target::page)), text_of(tj::to_value(sent, tj::Target::page)));
    // Checks both directions: records within their bounds stay equal, and those over them really
    // are cut in place and not just on the page.
    EXPECT_EQ(held != sent, c.changes);
    EXPECT_EQ(held.users, sent.users) << "a counted list keeps every element";
    // Capacity is measured because a shortened string may still own its 5000 bytes. Twice the
    // limit leaves room for rounding by the allocator or the string's growth.
    EXPECT_LE(held.note.capacity(), 2 * tj::kDefaultPageText);
    for (const auto& in : held.inner) EXPECT_LE(in.label.capacity(), 2 * tj::kDefaultPageText);
    // A vector cut without giving its memory back would pass a check of size() but fail this one.
    EXPECT_LE(held.inner.capacity(), tj::kDefaultPageItems);
    EXPECT_LE(held.tags.size(), 2u);
  }
}

TEST(PageBound, DeclaredNumbersAreReadBack) {
  // These are checked while compiling, so page_bound must stay usable in constant expressions, and
  // a changed bound breaks the build rather than a run.
  static_assert(tj::page_bound<&Bounded::name>().limit == 4);
  static_assert(tj::page_bound<&Bounded::users>().counted);
  // A string declared without a bound reports the default text bound, while the integer below
  // reports none.
  static_assert(tj::page_bound<&Bounded::note>().kind == tj::Bound::Kind::text);
  static_assert(tj::page_bound<&Bounded::note>().limit == tj::kDefaultPageText);
  static_assert(tj::page_bound<&Bounded::users0>().kind == tj::Bound::Kind::none);
  SUCCEED();
}

}  // namespace
