#include <gtest/gtest.h>

#include "test_util.hpp"
#include "tolvane/crypto/encoding.hpp"

namespace tolvane::crypto {
namespace {

using test::as_text;

struct Base64Case {
  const char* text;
  bool ok;
  const char* decoded;  // when ok
};

// Canonical standard base64 only: padding exactly as written by the encoder,
// zero unused bits, nothing outside the alphabet.
const Base64Case kBase64Cases[] = {
    {"", true, ""},
    {"Zg==", true, "f"},
    {"Zm8=", true, "fo"},
    {"Zm9v", true, "foo"},
    {"Zm9vYg==", true, "foob"},
    {"Zm9vYmFy", true, "foobar"},
    {"+/8=", true, "\xfb\xff"},
    {"Zg", false, nullptr},        // padding missing
    {"Zg=", false, nullptr},       // padding short
    {"Zg===", false, nullptr},     // padding surplus
    {"Zm9v=", false, nullptr},     // padding where none belongs
    {"Zm9v====", false, nullptr},  // a whole group of padding
    {"Zh==", false, nullptr},      // unused low 4 bits not zero
    {"Zm9=", false, nullptr},      // unused low 2 bits not zero
    {"-_8=", false, nullptr},      // URL-safe alphabet
    {" Zg==", false, nullptr},     // leading space
    {"Zg==\n", false, nullptr},    // trailing line break
    {"Zm\n9v", false, nullptr},    // line break inside
    {"Zg==Zg==", false, nullptr},  // padding in the middle
    {"=Zg=", false, nullptr},
    {"Zm9v\tYg==", false, nullptr},
    {"Zm9*", false, nullptr},
};

TEST(Base64, StrictDecodingTable) {
  for (const Base64Case& c : kBase64Cases) {
    SCOPED_TRACE(std::string("text: \"") + c.text + "\"");
    Bytes out;
    ASSERT_EQ(base64_decode_strict(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(as_text(out), c.decoded);
      EXPECT_EQ(base64_encode(out), c.text);  // canonical: encoding gives the text back
    }
  }
}

TEST(Base64, EncodedLengthsAndPadding) {
  const std::string k32 = base64_encode(test::filled(0xab));
  EXPECT_EQ(k32.size(), 44u);
  EXPECT_EQ(k32.find('='), 43u);
  Sig64 sig{};
  sig.fill(0xcd);
  const std::string s64 = base64_encode(sig);
  EXPECT_EQ(s64.size(), 88u);
  EXPECT_EQ(s64.substr(86), "==");
  EXPECT_EQ(s64.find('='), 86u);
  std::array<std::uint8_t, 24> n24{};
  EXPECT_EQ(base64_encode(n24).size(), 32u);
  std::array<std::uint8_t, 16> n16{};
  EXPECT_EQ(base64_encode(n16), "AAAAAAAAAAAAAAAAAAAAAA==");
}

struct KeyDecodeCase {
  std::string text;
  const char* field;
  bool signature;  // decode_sig64 instead of decode_key32
  const char* error;  // nullptr: accepted
};

TEST(KeyDecoding, ErrorsNameTheField) {
  const std::string key32 = base64_encode(test::filled(7));
  Sig64 sig{};
  sig.fill(9);
  const std::string sig64 = base64_encode(sig);
  std::string url_safe = base64_encode(test::filled(0xfb));
  for (char& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  ASSERT_NE(url_safe, base64_encode(test::filled(0xfb)));
  const KeyDecodeCase cases[] = {
      {key32, "dh_pk", false, nullptr},
      {sig64, "sig", true, nullptr},
      {"", "dh_pk", false, "dh_pk: wrong length"},  // empty text decodes to zero bytes
      {key32.substr(0, 43), "sign_pk", false, "sign_pk: bad base64"},  // padding left off
      {key32.substr(0, 20) + "\n" + key32.substr(20), "eph_pk", false, "eph_pk: bad base64"},
      {key32.substr(0, 20) + " " + key32.substr(21), "eph_pk", false, "eph_pk: bad base64"},
      {base64_encode(test::filled(0xfb)), "dh_sk", false, nullptr},  // has '+' and '/'
      {url_safe, "dh_sk", false, "dh_sk: bad base64"},
      {sig64, "dh_pk", false, "dh_pk: wrong length"},
      {key32, "key_sig", true, "key_sig: wrong length"},
      {"", "sig", true, "sig: wrong length"},
  };
  for (const KeyDecodeCase& c : cases) {
    SCOPED_TRACE(c.text + " as " + c.field);
    const std::string error = c.signature ? test::error_of(decode_sig64(c.text, c.field))
                                          : test::error_of(decode_key32(c.text, c.field));
    EXPECT_EQ(error, c.error ? c.error : "");
  }
}

TEST(KeyDecoding, NonZeroUnusedBitsInKeyText) {
  // 32 bytes leave 2 unused bits in the last character before "=".
  std::string text = base64_encode(test::filled(0));  // "AAAA...AAA="
  ASSERT_TRUE(decode_key32(text, "dh_pk").ok());
  text[42] = 'B';  // same data bits, one unused bit set
  EXPECT_EQ(decode_key32(text, "dh_pk").error(), "dh_pk: bad base64");
}

}  // namespace
}  // namespace tolvane::crypto
