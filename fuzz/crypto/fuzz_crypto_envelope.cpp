// Feeds envelopes to the opener: either built from raw input fields, or a
// genuine envelope with the input's edits applied to its decoded bytes, its
// base64 text or its list of entries. Opening may only succeed when every
// signed value is the genuine one; any other success is a forgery.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tolvane/crypto/crypto.hpp"

namespace {

using namespace tolvane::crypto;

constexpr std::int64_t kSenderId = 7;
constexpr std::int64_t kOwnId = 9;
const std::string kContext = "msg:1";
const std::string kPlaintext = "{\"text\":\"fuzz\"}";

// Fixed identities with ids 7, 9 and 11, and one envelope sealed by the first for all three. It is
// the reference that every successful opening is compared with.
struct World {
  Identity sender{Key32{1, 2, 3}, Key32{4, 5, 6}};
  Identity me{Key32{7, 8, 9}, Key32{10, 11, 12}};
  Identity other{Key32{13}, Key32{14}};
  Envelope genuine;

  World() {
    auto sealed = seal_envelope(sender, kSenderId, kContext, as_bytes(kPlaintext),
                                {{kSenderId, sender.dh_pk()}, {kOwnId, me.dh_pk()}, {11, other.dh_pk()}});
    if (!sealed) std::abort();
    genuine = *sealed;
  }
};

// Built on the first call and shared by later inputs, so it stays const and each run edits a copy
// of the envelope.
const World& world() {
  static const World w;
  return w;
}

// Cursor over the fuzz input. Past the end, byte() yields 0 without moving, so callers need no
// length checks, and text() stops early when its length byte promises more than is left.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool empty() const { return pos >= size; }
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
  std::string text() {
    const std::size_t len = byte();
    std::string out;
    while (out.size() < len && !empty()) out.push_back(static_cast<char>(byte()));
    return out;
  }
};

// Text that does not decode counts as no bytes, so the edits and comparisons below always have a
// value to work with.
Bytes decode_loose(const std::string& text) {
  Bytes out;
  if (!base64_decode_strict(text, out)) out.clear();
  return out;
}

// Maps any selector to a text field: four fixed ones, then nonce and key of each entry. With three
// entries there are 10 fields, so selector 17 gives i = 7, the key of entry 1. The four fixed
// fields keep the modulus above zero when the list is empty.
std::string* field_text(Envelope& e, std::uint8_t selector) {
  const std::size_t fields = 4 + 2 * e.keys.size();
  const std::size_t i = selector % fields;
  switch (i) {
    case 0: return &e.eph_pk;
    case 1: return &e.nonce;
    case 2: return &e.ct;
    case 3: return &e.sig;
    default: {
      WrappedKey& k = e.keys[(i - 4) / 2];
      return (i - 4) % 2 == 0 ? &k.nonce : &k.key;
    }
  }
}

// Each edit takes four bytes, with zeros filling a short tail. Edits build on one another, and a
// later one can undo an earlier one, so an edited envelope may end up genuine again.
void apply_edits(Envelope& e, Reader& in, std::string& ctx, std::int64_t& own_id) {
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    const std::uint8_t selector = in.byte();
    const std::uint8_t position = in.byte();
    const std::uint8_t value = in.byte();
    switch (op % 10) {
      case 0: {  // flip bits of a decoded byte
        std::string* text = field_text(e, selector);
        Bytes raw = decode_loose(*text);
        // A value of 0 would leave the byte as it was, so 1 is used instead.
        if (!raw.empty()) raw[position % raw.size()] ^= value ? value : 1;
        *text = base64_encode(raw);
        break;
      }
      case 1: {  // truncate the decoded bytes
        std::string* text = field_text(e, selector);
        Bytes raw = decode_loose(*text);
        // The minimum keeps resize() from growing the field with zero bytes.
        raw.resize(std::min<std::size_t>(raw.size(), position));
        *text = base64_encode(raw);
        break;
      }
      case 2: {  // append a decoded byte
        std::string* text = field_text(e, selector);
        Bytes raw = decode_loose(*text);
        raw.push_back(value);
        *text = base64_encode(raw);
        break;
      }
      case 3: {  // replace one character of the text
        std::string* text = field_text(e, selector);
        if (!text->empty()) (*text)[position % text->size()] = static_cast<char>(value);
        break;
      }
      case 4:
        e.v = value;
        break;
      case 5:
        // Flips up to eight neighbouring bits: value 1 at position 3 turns sender 7 into 15.
        e.sender ^= static_cast<std::int64_t>(value) << (position % 64);
        break;
      case 6:
        if (!e.keys.empty()) e.keys.erase(e.keys.begin() + static_cast<std::ptrdiff_t>(selector % e.keys.size()));
        break;
      case 7:
        if (e.keys.size() > 1) std::swap(e.keys[selector % e.keys.size()], e.keys[position % e.keys.size()]);
        break;
      case 8:
        // The limit of 16 keeps a long input from growing the list without end.
        if (!e.keys.empty() && e.keys.size() < 16) e.keys.push_back(e.keys[selector % e.keys.size()]);
        // Applies to the last entry even when no copy was added; value 0 after a copy leaves an
        // exact duplicate.
        if (!e.keys.empty()) e.keys.back().recipient ^= value;
        break;
      case 9:
        // Bits 0 and 1 of value act independently, so 3 changes both the context and the own id.
        // The context only grows, so once changed it cannot match kContext again.
        if (value & 1) ctx.push_back(static_cast<char>(position));
        if (value & 2) own_id = static_cast<std::int64_t>(selector % 16);
        break;
    }
  }
}

Envelope raw_envelope(Reader& in) {
  Envelope e;
  e.v = in.byte();
  // Eight bytes, the first ending up highest.
  for (int i = 0; i < 8; ++i) e.sender = (e.sender << 8) | in.byte();
  e.eph_pk = in.text();
  e.nonce = in.text();
  e.ct = in.text();
  e.sig = in.text();
  const std::size_t count = in.byte() % 8;
  for (std::size_t i = 0; i < count; ++i) {
    WrappedKey k;
    // Ids stay within 0 to 15, which makes hits on the real ids 7, 9 and 11 likely.
    k.recipient = in.byte() % 16;
    k.nonce = in.text();
    k.key = in.text();
    e.keys.push_back(std::move(k));
  }
  return e;
}

// Compares decoded bytes, and entries in order, so a swap of two different entries counts as a
// change. The sig field is left out because it is the signature, not a value under it.
bool same_signed_values(const Envelope& a, const Envelope& b) {
  if (a.v != b.v || a.sender != b.sender || a.keys.size() != b.keys.size()) return false;
  if (decode_loose(a.eph_pk) != decode_loose(b.eph_pk) || decode_loose(a.nonce) != decode_loose(b.nonce) ||
      decode_loose(a.ct) != decode_loose(b.ct)) {
    return false;
  }
  for (std::size_t i = 0; i < a.keys.size(); ++i) {
    if (a.keys[i].recipient != b.keys[i].recipient || decode_loose(a.keys[i].nonce) != decode_loose(b.keys[i].nonce) ||
        decode_loose(a.keys[i].key) != decode_loose(b.keys[i].key)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const World& w = world();
  Reader in{data, size};
  std::string ctx = kContext;
  std::int64_t own_id = kOwnId;
  // The lowest bit of the first byte picks the mode. Raw envelopes are opened with the default
  // context and own id, as only apply_edits() changes those.
  const bool raw = (in.byte() & 1) != 0;
  Envelope envelope = raw ? raw_envelope(in) : w.genuine;
  if (!raw) apply_edits(envelope, in, ctx, own_id);

  // Ids 7 and 11 get their own key pairs; every other id, real or not, is tried with the keys of
  // 9.
  const Identity& me = own_id == kSenderId ? w.sender : own_id == 11 ? w.other : w.me;
  auto opened = open_envelope(me, own_id, ctx, envelope, w.sender.sign_pk());
  if (opened.ok()) {
    // Only the genuine envelope, in the genuine context, may open.
    const std::string text(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size());
    // Tests the values rather than whether edits were made, since edits that cancel out may
    // rightly open.
    if (ctx != kContext || !same_signed_values(envelope, w.genuine) || text != kPlaintext) __builtin_trap();
  } else if (opened.error().empty()) {
    // A refusal must also explain itself: an empty error text counts as a failure of the opener.
    __builtin_trap();
  }
  return 0;
}
