/*
 * Checks the path of a front-end file from the embedded table to the page. serve_asset finds the
 * entry by its exact key, unpacks it with brotli_decompress, takes the content type from the
 * extension and, for the HTML page, inserts the content security policy. Each step is tested alone
 * first, then together on a small table packed by compress(), and last on the table built into the
 * program.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets.hpp"
#include "config.hpp"

namespace tolvane::app {
namespace {

// Packs text the way table entries are stored, so that tests can build their own tables.
std::vector<unsigned char> compress(const std::string& text) {
  // The encoder needs its worst-case room up front. The variable size goes in as the capacity and
  // comes out as the number of bytes written, to which the vector is then cut.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Only an extension in the last path segment counts, so /dir.js/file has none, and it is compared
// with its case, so /a.JS is not a script. Anything not known falls back to
// application/octet-stream.
TEST(ContentType, FollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html;charset=utf-8"}, {"/styles.css", "text/css"},
      {"/js/main.js", "text/javascript"},         {"/badges/staff.svg", "image/svg+xml"},
      {"/a.png", "image/png"},                    {"/denoise.wasm", "application/wasm"},
      {"/x.json", "application/octet-stream"},    {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"}, {"/a.JS", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(CspMeta, GoesFirstIntoHead) {
  // A policy in a meta element governs only what follows it, so it has to stand before the head's
  // other children.
  EXPECT_EQ(with_csp_meta("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"></head></html>", "a 'b'"),
            "<!doctype html><html lang=\"en\"><head><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"a 'b'\"><meta charset=\"utf-8\"></head></html>");
  // <header> is not <head>; attributes and upper case are fine.
  EXPECT_EQ(with_csp_meta("<HEAD id=x><header></header>", "p"),
            "<HEAD id=x><meta http-equiv=\"Content-Security-Policy\" content=\"p\"><header></header>");
  // Without a head element one is made right after the html tag.
  EXPECT_EQ(with_csp_meta("<html><body><header>h</header></body></html>", "p"),
            "<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"p\"></head><body><header>h</header></body></html>");
  // With neither tag the new head goes in front of the text. The policy is escaped for a
  // double-quoted attribute: a"b& becomes a&quot;b&amp;, while single quotes stay, as policies
  // need them.
  EXPECT_EQ(with_csp_meta("text", "a\"b&"),
            "<head><meta http-equiv=\"Content-Security-Policy\" content=\"a&quot;b&amp;\"></head>text");
}

TEST(ServeAsset, DecompressesLooksUpAndMarksThePage) {
  const auto page = compress("<html><head><title>t</title></head></html>");
  const auto script = compress("export const x = 1;\n");
  const std::vector<unsigned char> garbage = {0xff, 0x00, 0x12};
  // The keys are in ascending byte order, as the built-in table's must be. The entries only point
  // at the vectors above, which have to outlive the table.
  const EmbeddedAsset table[] = {
      {"/bad.js", garbage.data(), garbage.size()},
      {"/index.html", page.data(), page.size()},
      {"/js/a.js", script.data(), script.size()},
  };
  const auto served = serve_asset(table, "/js/a.js", "p");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->content_type, "text/javascript");
  EXPECT_EQ(served->body, "export const x = 1;\n");

  const auto index = serve_asset(table, "/index.html", "default-src 'self'");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body,
            "<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">"
            "<title>t</title></head></html>");

  // Keys match whole and with their case: "/" does not stand for the index page and a folder is no
  // entry. /bad.js is in the table but does not unpack, which gives the same empty result as a
  // missing key.
  for (const char* missing : {"/", "", "/index.htm", "/js", "/js/", "js/a.js", "/JS/a.js", "/bad.js"}) {
    EXPECT_FALSE(serve_asset(table, missing, "p")) << missing;
  }
}

TEST(Brotli, RefusesTruncatedAndTrailingData) {
  // The repeated letter packs into very few bytes, so the unpacked text is far larger than its
  // input.
  const std::string text(200000, 'q');
  auto data = compress(text + "tail");
  const auto whole = brotli_decompress(data.data(), data.size());
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, text + "tail");
  // One byte short leaves the stream unfinished, and one byte extra, added below, follows a
  // finished stream. Both are errors, not a partial result.
  EXPECT_FALSE(brotli_decompress(data.data(), data.size() - 1));
  data.push_back(0);
  EXPECT_FALSE(brotli_decompress(data.data(), data.size()));
}

TEST(EmbeddedTable, IsSortedAndEveryEntryDecompresses) {
  const auto table = embedded_assets();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].key[0], '/');
    if (i > 0) {
      // Strictly less, so a duplicate key fails as well.
      EXPECT_LT(std::string_view(table[i - 1].key), std::string_view(table[i].key));
    }
    EXPECT_TRUE(brotli_decompress(table[i].data, table[i].size)) << table[i].key;
    EXPECT_FALSE(std::string_view(table[i].key).ends_with(".md")) << table[i].key;
  }
  const auto ctx = build_context();
  const auto index = serve_asset(table, "/index.html", build_csp_header(ctx.csp));
  ASSERT_TRUE(index);
  const auto head = index->body.find("<head>");
  ASSERT_NE(head, std::string::npos);
  // Adding 6 skips "<head>" itself, and the 45 characters compared end just inside the word
  // "content", before the policy text.
  EXPECT_EQ(index->body.substr(head + 6, 45), "<meta http-equiv=\"Content-Security-Policy\" co");
}

// The build's own denoise.wasm sits at the front-end's root beside index.html.
TEST(EmbeddedTable, HoldsTheNoiseSuppressorModuleAtTheRoot) {
  const auto wasm = serve_asset(embedded_assets(), "/denoise.wasm", "");
  ASSERT_TRUE(wasm);
  EXPECT_EQ(wasm->content_type, "application/wasm");
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end. These four bytes open every WebAssembly module.
  EXPECT_EQ(wasm->body.substr(0, 4), std::string("\0asm", 4));
}

}  // namespace
}  // namespace tolvane::app
