/*
 * Checks the front-end files embedded in the program and the fixed application context against
 * what the build should contain. The asset tests walk the build output on disk and compare it with
 * what asset_paths, lookup_asset and embedded_assets return, so both sides must come from the same
 * front-end build. lookup_asset answers an unknown path with the index page, which is why tests
 * compare the returned path and not just whether there is a result. Checks on counts and service
 * origins apply only when VRL_FRONTEND_BUILT is set. The context tests pin exact values, so a
 * change of version or window size must be made here too.
 */
#include "app_context/app_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "app_context/app_context_detail.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path DIST = VRL_FRONTEND_DIST_TEST;

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lists the regular files under DIST in the form the asset table uses, with a leading slash and
// forward slashes: DIST/assets/a.js becomes /assets/a.js. Directories are skipped because they
// have no bytes to serve.
std::set<std::string> dist_paths() {
  std::set<std::string> paths;
  for (const auto& item : fs::recursive_directory_iterator(DIST))
    if (item.is_regular_file()) paths.insert("/" + fs::relative(item.path(), DIST).generic_string());
  return paths;
}

TEST(EmbeddedAssets, EveryServedFileEqualsTheFrontEndBuildOutput) {
  const auto built = dist_paths();
  const auto embedded = app_context::asset_paths();
  // Without this, an empty build and an empty asset table would compare equal and the test would
  // pass with nothing checked.
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(std::set<std::string>(embedded.begin(), embedded.end()), built);
  for (const auto& path : built) {
    SCOPED_TRACE(path);
    const auto asset = app_context::lookup_asset(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->path, path);
    // The bytes are compared inside EXPECT_TRUE, so a mismatch prints the short message and not
    // both files. substr(1) drops the leading slash, since joining an absolute path to DIST would
    // discard DIST.
    EXPECT_TRUE(asset->bytes == read_file(DIST / path.substr(1))) << "served bytes differ from the build output";
  }
}

TEST(EmbeddedAssets, RootIndexAndUnknownPathsGiveThePage) {
  const std::string page = read_file(DIST / "index.html");
  // A path without the leading slash, a page route, a missing script and the empty string must all
  // end at the index page, with its path and type, not at an error.
  for (const char* path : {"/", "/index.html", "index.html", "/index", "/workspace", "/assets/missing.js", ""}) {
    SCOPED_TRACE(path);
    const auto asset = app_context::lookup_asset(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->path, "/index.html");
    EXPECT_EQ(asset->mime_type, "text/html");
    EXPECT_EQ(asset->bytes, page);
  }
}

TEST(EmbeddedAssets, TypesFollowTheExtensionAndTextIsStoredCompressed) {
  const std::map<std::string, std::string> expected{
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".png", "image/png"}};
  std::set<std::string> seen;
  for (const auto& stored : app_context::detail::embedded_assets()) {
    SCOPED_TRACE(std::string(stored.path));
    const std::string extension = fs::path(stored.path).extension().string();
    ASSERT_TRUE(expected.contains(extension)) << "unexpected file in the front-end build";
    EXPECT_EQ(stored.mime_type, expected.at(extension));
    // Images are left out because PNG data is already compressed, and texts of up to 200 bytes
    // because compression overhead can outweigh the saving.
    if (extension != ".png" && stored.size > 200) {
      EXPECT_LT(stored.compressed.size(), stored.size);
    }
    seen.insert(extension);
  }
  if (VRL_FRONTEND_BUILT) {
    EXPECT_EQ(seen.size(), expected.size()) << "the page, its module, stylesheet and image";
  }
}

TEST(EmbeddedAssets, ThePageRefersOnlyToEmbeddedFiles) {
  const auto page = app_context::lookup_asset("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->bytes.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page->bytes.find("<title>Ventorel Desktop</title>"), std::string::npos);
  EXPECT_EQ(page->bytes.find("<script>"), std::string::npos) << "the page carries no inline script";
  // Group 1 takes the value of each src or href. The backslash before the last quote keeps the raw
  // string from ending early at a parenthesis followed by a quote; the regex reads it as a plain
  // quote.
  const std::regex reference(R"((?:src|href)="([^"]+)\")");
  int references = 0;
  for (std::sregex_iterator it(page->bytes.begin(), page->bytes.end(), reference), end; it != end; ++it) {
    const std::string target = (*it)[1];
    SCOPED_TRACE(target);
    const auto asset = app_context::lookup_asset(target);
    ASSERT_TRUE(asset.has_value());
    // A missing file would still give a result, the index page, so only the equal path proves that
    // the target is embedded.
    EXPECT_EQ(asset->path, target) << "the page refers to a file that is not embedded";
    ++references;
  }
  if (VRL_FRONTEND_BUILT) {
    EXPECT_EQ(references, 2) << "one module script and one stylesheet";
  }
}

// Each build carries its own profile's service origin: the tests must never talk to the real
// service, and the shipped page must never point at a test address.
TEST(EmbeddedAssets, EachProfileBuildCarriesItsOwnServiceOrigin) {
  if (!VRL_FRONTEND_BUILT) GTEST_SKIP() << "the front-end is not built";
  const std::string test_origin = "http://127.0.0.1:18790";
  const std::string production_origin = "https://app.ventorel.com";
  auto scripts_of = [](const fs::path& dist) {
    std::string all;
    for (const auto& item : fs::recursive_directory_iterator(dist))
      if (item.path().extension() == ".js") all += read_file(item.path());
    return all;
  };
  std::string embedded;
  for (const auto& path : app_context::asset_paths())
    if (path.ends_with(".js")) embedded += app_context::lookup_asset(path)->bytes;
  EXPECT_NE(embedded.find(test_origin), std::string::npos);
  EXPECT_EQ(embedded.find(production_origin), std::string::npos);
  const std::string production = scripts_of(VRL_FRONTEND_DIST_PRODUCTION);
  EXPECT_NE(production.find(production_origin), std::string::npos);
  EXPECT_EQ(production.find(test_origin), std::string::npos);
}

// The development server's origins are not in a build made without asking for them.
TEST(AppContext, ContentSecurityPolicyListsTheDirectivesWithTheServiceOrigin) {
  EXPECT_EQ(app_context::context().content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: https://asset.localhost; font-src 'self'; "
            "connect-src 'self' http://127.0.0.1:18790");
}

TEST(AppContext, IdentityWindowAndPagePermissions) {
  const auto& c = app_context::context();
  EXPECT_EQ(c.product_name, "Ventorel Desktop");
  EXPECT_EQ(c.executable_name, "ventorel-desktop");
  EXPECT_EQ(c.version, "0.2.45");
  EXPECT_EQ(c.identifier, "com.ventorel.desktop");
  EXPECT_EQ(c.authors, "Ventorel");
  EXPECT_EQ(c.description, "Ventorel local strategy executor");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(c.window.title, "Ventorel Desktop");
  EXPECT_EQ(c.window.width, 1280);
  EXPECT_EQ(c.window.height, 820);
  EXPECT_EQ(c.window.min_width, 980);
  EXPECT_EQ(c.window.min_height, 680);
  EXPECT_EQ(c.page_permissions, (std::vector<std::string>{"events", "notifications"}));
  EXPECT_EQ(&c, &app_context::context()) << "built once";
}

TEST(AppContext, WindowIconIsA32PixelRgbaDrawing) {
  const auto& c = app_context::context();
  ASSERT_EQ(c.icon_width, 32u);
  ASSERT_EQ(c.icon_height, 32u);
  ASSERT_EQ(c.icon_rgba.size(), 4096u);
  // Rows run one after another with four bytes a pixel, alpha last: pixel (16, 4) starts at (4 *
  // 32 + 16) * 4 = 576 and its alpha is byte 579.
  auto pixel = [&](int x, int y) { return &c.icon_rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "the tile's rounded corner is transparent";
  EXPECT_EQ(pixel(16, 4)[3], 255) << "the tile itself is opaque";
  const auto* centre_of_stroke = pixel(16, 22);  // where the two strokes of the mark meet
  EXPECT_GT(centre_of_stroke[0], 150);
  EXPECT_GT(centre_of_stroke[1], 200);
  EXPECT_LT(centre_of_stroke[2], 120);
}

}  // namespace
