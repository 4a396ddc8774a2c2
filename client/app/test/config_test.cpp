/*
 * Pins the values that build_context() compiles into the desktop client and the small functions
 * that turn them into text. Each BuildContext test takes its own context, so one that changes a
 * field disturbs no other. The context feeds page_app_info and build_csp_header, while
 * parse_semantic_version is tried on strings alone.
 */
#include <gtest/gtest.h>

#include "config.hpp"

namespace tolvane::app {
namespace {

TEST(BuildContext, DescribesTheOneWindowAndIdentity) {
  const BuildContext ctx = build_context();
  EXPECT_EQ(ctx.product_name, "Calvaren");
  EXPECT_EQ(ctx.version_text, "0.2.2");
  EXPECT_EQ(ctx.version.major, 0u);
  EXPECT_EQ(ctx.version.minor, 2u);
  EXPECT_EQ(ctx.version.patch, 2u);
  EXPECT_EQ(ctx.package_name, "tolvane");
  EXPECT_EQ(ctx.description, "Tolvane desktop client");
  EXPECT_NE(ctx.identifier.find('.'), std::string::npos) << "reverse-domain identifier";
  // Stops the test here when the count is wrong, since windows[0] below would read past an empty
  // list.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Calvaren");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 960);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.shadow);
  EXPECT_EQ(ctx.updater.windows_install_mode, "quiet");
  EXPECT_TRUE(ctx.updater.endpoint.starts_with("https://"));
  EXPECT_TRUE(ctx.updater.endpoint.ends_with("/download/latest.json"));
  EXPECT_FALSE(ctx.assets.empty());
}

TEST(BuildContext, ThePageLearnsTheVersionAndWhetherUpdatesAreChecked) {
  BuildContext ctx = build_context();
  // Empties the key first, so the result doesn't depend on what the build holds: an endpoint
  // without a key means no updates.
  ctx.updater.public_key.clear();
  EXPECT_EQ(page_app_info(ctx), R"({"updates":false,"version":"0.2.2"})");
  ctx.updater.public_key = "a2V5";
  EXPECT_EQ(page_app_info(ctx), R"({"updates":true,"version":"0.2.2"})");
  // The key is still set here, so the missing endpoint alone turns updates off.
  ctx.updater.endpoint.clear();
  EXPECT_FALSE(updates_enabled(ctx.updater));
}

TEST(BuildContext, PolicyHeaderListsTheDirectivesInOrder) {
  const BuildContext ctx = build_context();
  EXPECT_EQ(build_csp_header(ctx.csp),
            "default-src 'self'; "
            "script-src 'self' 'wasm-unsafe-eval'; "
            "img-src 'self' data: blob:; "
            "media-src 'self' blob: data: mediastream:; "
            "style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' https://rtc.live.cloudflare.com; "
            "font-src 'self' data:");
}

TEST(BuildContext, HeaderBuilderJoinsAnyDirectives) {
  EXPECT_EQ(build_csp_header({}), "");
  // A directive without sources is its bare name with no trailing space, and no semicolon follows
  // the last one.
  EXPECT_EQ(build_csp_header({{"a", {}}, {"b", {"x", "y"}}}), "a; b x y");
}

TEST(SemanticVersion, ParsesOnlyPlainTriples) {
  const auto v = parse_semantic_version("10.0.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->patch, 7u);
  // Leading zeros, signs and trailing spaces are refused, and so is a number too large for 64
  // bits.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "1..3", "01.2.3", "1.2.x", "-1.2.3", "1.2.3 ",
                          "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolvane::app
