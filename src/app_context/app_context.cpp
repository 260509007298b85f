/*
 * Assembles the application's description and serves the embedded front-end files. context()
 * starts from the generated settings, then fills in the policy text and a computed icon.
 * lookup_asset() searches the sorted table under up to three names and decompresses the entry it
 * settles on, so every successful call returns its own copy of the bytes.
 */
#include "app_context/app_context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app_context/app_context_detail.hpp"
#include "base/build_settings.hpp"

namespace app_context {
namespace {

constexpr std::string_view SERVICE_ORIGIN_MARKER = "{serviceOrigin}";
constexpr std::string_view INDEX_PAGE = "/index.html";

std::string content_security_policy() {
  std::string policy(detail::content_security_policy_template());
  // Only the first marker is replaced; a template without one is returned unchanged.
  const auto at = policy.find(SERVICE_ORIGIN_MARKER);
  if (at != std::string::npos)
    policy.replace(at, SERVICE_ORIGIN_MARKER.size(), build_settings::current().service_origin);
  return policy;
}

// The brand mark drawn small: a lime "V" on a dark rounded tile, transparent around it. The
// same drawing as the page's brand image, computed here so the icon needs no image decoder.
bool inside_tile(double x, double y) {
  constexpr double r = 0.22, m = 0.02;
  if (x < m || x > 1 - m || y < m || y > 1 - m) return false;
  // Clamping finds the nearest point of an inner square from 0.24 to 0.76, so only the corners
  // come out round. (0.05, 0.05) is 0.19 away on both axes: 0.0722 exceeds 0.0484, so it lies
  // outside.
  const double cx = std::clamp(x, m + r, 1 - m - r);
  const double cy = std::clamp(y, m + r, 1 - m - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool near_segment(double x, double y, double ax, double ay, double bx, double by, double half_width) {
  const double dx = bx - ax, dy = by - ay;
  // The projection onto the segment, held to 0..1 so that the stroke ends in round caps. The two
  // end points must differ, or this divides by zero.
  const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  const double ex = x - ax - t * dx, ey = y - ay - t * dy;
  return ex * ex + ey * ey <= half_width * half_width;
}

bool inside_mark(double x, double y) {
  return near_segment(x, y, 0.28, 0.3, 0.5, 0.72, 0.085) || near_segment(x, y, 0.72, 0.3, 0.5, 0.72, 0.085);
}

std::vector<std::uint8_t> draw_icon(std::uint32_t size) {
  constexpr std::array<double, 3> tile{16, 23, 24};
  constexpr std::array<double, 3> accent{217, 242, 79};
  constexpr int samples = 4;  // per axis, for smooth edges
  std::vector<std::uint8_t> pixels(std::size_t{size} * size * 4);
  for (std::uint32_t py = 0; py < size; ++py) {
    for (std::uint32_t px = 0; px < size; ++px) {
      std::array<double, 3> sum{};
      int covered = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          const double x = (px + (sx + 0.5) / samples) / size;
          const double y = (py + (sy + 0.5) / samples) / size;
          if (!inside_tile(x, y)) continue;
          const auto& colour = inside_mark(x, y) ? accent : tile;
          for (int c = 0; c < 3; ++c) sum[c] += colour[c];
          ++covered;
        }
      }
      auto* out = &pixels[(std::size_t{py} * size + px) * 4];
      // The colour averages covered samples only, and alpha alone carries the coverage, so edges
      // do not darken. With 8 of 16 samples covered, alpha is 127.5, rounded to 128. The test on
      // covered avoids dividing by zero.
      for (int c = 0; c < 3; ++c) out[c] = covered ? static_cast<std::uint8_t>(std::lround(sum[c] / covered)) : 0;
      out[3] = static_cast<std::uint8_t>(std::lround(255.0 * covered / (samples * samples)));
    }
  }
  return pixels;
}

AppContext build_context() {
  AppContext context = detail::configured_context();
  context.content_security_policy = content_security_policy();
  context.icon_rgba = draw_icon(context.icon_width);
  // draw_icon() makes a square, so the height must follow the configured width to match the
  // buffer.
  context.icon_height = context.icon_width;
  return context;
}

const detail::EmbeddedAsset* find_asset(std::string_view path) {
  const auto assets = detail::embedded_assets();
  // The binary search relies on the table's order by path. It yields the first entry not below the
  // path, which may be a different one, hence the equality check.
  const auto it = std::ranges::lower_bound(assets, path, {}, &detail::EmbeddedAsset::path);
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<Asset> decompress(const detail::EmbeddedAsset& stored) {
  Asset asset{std::string(stored.path), std::string(stored.mime_type), std::string(stored.size, '\0')};
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t size = stored.size;
  const auto result = BrotliDecoderDecompress(
      stored.compressed.size(), reinterpret_cast<const std::uint8_t*>(stored.compressed.data()), &size,
      reinterpret_cast<std::uint8_t*>(asset.bytes.data()));
  // A table that does not decompress to its recorded size is a broken build: serve nothing.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != stored.size) return std::nullopt;
  return asset;
}

}  // namespace

const AppContext& context() {
  // Initialisation of a function-local static runs once even when threads race, and the returned
  // reference stays valid until the process's static objects are destroyed.
  static const AppContext built = build_context();
  return built;
}

std::optional<Asset> lookup_asset(std::string_view path) {
  const detail::EmbeddedAsset* stored = find_asset(path);
  if (stored == nullptr) stored = find_asset(std::string(path) + ".html");
  // An unknown path yields the index page rather than a miss, so a caller cannot tell the two
  // apart by the presence of a result.
  if (stored == nullptr) stored = find_asset(INDEX_PAGE);
  if (stored == nullptr) return std::nullopt;
  return decompress(*stored);
}

std::vector<std::string> asset_paths() {
  std::vector<std::string> paths;
  for (const auto& asset : detail::embedded_assets()) paths.emplace_back(asset.path);
  return paths;
}

}  // namespace app_context
