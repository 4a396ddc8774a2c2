// HKDF-SHA256, the raw Argon2id wrapper and the Unicode helper, each against
// published vectors or Unicode's own data.

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include "test_util.hpp"
#include "tolvane/crypto/argon2_raw.hpp"
#include "tolvane/crypto/hkdf.hpp"
#include "tolvane/crypto/unicode.hpp"

namespace tolvane::crypto {
namespace {

using test::from_hex;
using test::to_hex;

// Runs each primitive on fixed inputs and compares the hex or UTF-8 result with literals, or with
// a second call that must agree. The HKDF and lower-casing tests walk tables of cases, and
// SCOPED_TRACE puts the row into a failure message. The consecutive-byte inputs come from one
// helper that includes both ends of its range. The tests share no state of their own, but one
// changes ICU's process-wide default locale and puts it back before checking its result.
Bytes range_bytes(int first, int last_inclusive) {
  Bytes out;
  // The counter is an int so that a range ending at 0xff can finish: 0xb0 to 0xff gives 80 bytes
  // and stops at 256, a value a byte counter would never reach.
  for (int b = first; b <= last_inclusive; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

struct HkdfCase {
  const char* name;
  Bytes ikm;
  Bytes salt;
  Bytes info;
  // Output size in bytes, so okm holds twice as many hex digits: 42 bytes make 84.
  std::size_t length;
  const char* prk;
  const char* okm;
};

TEST(Hkdf, Rfc5869Sha256Vectors) {
  const HkdfCase cases[] = {
      {"basic", Bytes(22, 0x0b), range_bytes(0x00, 0x0c), range_bytes(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs and outputs", range_bytes(0x00, 0x4f), range_bytes(0x60, 0xaf),
       range_bytes(0xb0, 0xff), 82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"zero-length salt and info", Bytes(22, 0x0b), Bytes{}, Bytes{}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const HkdfCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Salt goes first here, although the struct lists ikm first. Both are plain bytes, so only the
    // expected values would reveal a swap.
    const SecretKey32 prk = hkdf_sha256_extract(c.salt, c.ikm);
    EXPECT_EQ(to_hex(prk.view()), c.prk);
    // Sized beforehand because expand fills a raw buffer. SHA-256 yields 32 bytes a round, so 82
    // bytes take three rounds, the last cut to 18.
    Bytes okm(c.length);
    hkdf_sha256_expand(prk, c.info, okm.data(), okm.size());
    EXPECT_EQ(to_hex(okm), c.okm);
  }
}

TEST(Hkdf, EmptySaltEqualsThirtyTwoZeroBytes) {
  const Bytes ikm = range_bytes(1, 40);
  // HMAC pads a short key with zeros to its 64-byte block, so both salts become the same key.
  EXPECT_EQ(to_hex(hkdf_sha256_extract({}, ikm).view()),
            to_hex(hkdf_sha256_extract(Bytes(32, 0), ikm).view()));
}

TEST(Argon2idRaw, Rfc9106Vector) {
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  Argon2idInput input;
  input.password = password;
  input.salt = salt;
  input.secret = secret;
  input.associated_data = ad;
  // Argon2 needs at least 8 KiB per lane, so 32 is the minimum for the four lanes below.
  input.m_cost_kib = 32;
  input.t_cost = 3;
  input.lanes = 4;
  std::uint8_t tag[32];
  ASSERT_TRUE(argon2id_raw(input, tag, sizeof tag).ok());
  EXPECT_EQ(to_hex(ByteView(tag, sizeof tag)),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2idRaw, ReportsTheLibraryErrorAndZeroesTheOutput) {
  const Bytes password(4, 0x01), salt(16, 0x02);
  Argon2idInput input;
  input.password = password;
  input.salt = salt;
  // Ample for one lane, which leaves the time cost as the only invalid parameter and ties the
  // error text to it.
  input.m_cost_kib = 32;
  input.t_cost = 0;  // below libargon2's minimum
  input.lanes = 1;
  std::uint8_t tag[32];
  // Filled with a non-zero pattern so that the zeros checked below can only come from the call.
  std::fill(std::begin(tag), std::end(tag), 0xaa);
  const auto status = argon2id_raw(input, tag, sizeof tag);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Time cost is too small");
  EXPECT_EQ(to_hex(ByteView(tag, sizeof tag)), std::string(64, '0'));
}

struct LowerCase {
  const char* input;
  const char* expected;
};

TEST(UnicodeLowercase, FullDefaultMapping) {
  // Sigma's result depends on its neighbours, so the mapping must see the whole string. The last
  // row splits its literals because B is a hex digit and would otherwise join the \xFF escape.
  const LowerCase cases[] = {
      {"", ""},
      {"Alice", "alice"},
      {"ALICE_99", "alice_99"},
      {"\xC4\xB0", "i\xCC\x87"},                                      // U+0130 expands to i + U+0307
      {"\xC3\x85NGSTR\xC3\x96M", "\xC3\xA5ngstr\xC3\xB6m"},          // ÅNGSTRÖM
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xCE\xA3", "\xCF\x83"},                                      // Σ alone: not final
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                      // ΣΑ: sigma first
      {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},                    // ΑΣ. : still final
      {"\xCE\x91\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x83\xCE\xB1"},      // ΑΣΑ: medial
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                  // capital sharp s
      {"A\xFF" "B", "a\xFF" "b"},                                    // ill-formed byte kept
  };
  for (const LowerCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(unicode_lowercase(c.input), c.expected);
  }
}

TEST(UnicodeLowercase, IndependentOfTheDefaultLocale) {
  // Copied because ICU owns the returned text and the default is about to change.
  const std::string saved = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  const std::string lowered = unicode_lowercase("I");
  // ICU functions return without acting when handed a failing status, so it is reset before the
  // restore.
  status = U_ZERO_ERROR;
  uloc_setDefault(saved.c_str(), &status);
  EXPECT_EQ(lowered, "i");  // not the Turkish dotless U+0131
}

TEST(UnicodeWhiteSpace, PropertyAndTrim) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  // U+200B, U+FEFF and U+180E are invisible yet lack the White_Space property.
  for (char32_t c : {U'a', U'_', U'\u200B', U'\uFEFF', U'\u180E', U'\u0000'}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  // The blanks here take three, one, two and one bytes, so trimming must step by whole code points
  // from both ends.
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 name\xC2\xA0\n"), "name");
  EXPECT_EQ(trim_unicode_white_space("a b"), "a b");
  EXPECT_EQ(trim_unicode_white_space(" \t "), "");
  EXPECT_EQ(trim_unicode_white_space(""), "");
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space stays
  EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");                    // ill-formed byte stops the trim
}

}  // namespace
}  // namespace tolvane::crypto
