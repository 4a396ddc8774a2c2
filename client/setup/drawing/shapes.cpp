#include "shapes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace calvaren_setup {
namespace {

constexpr std::uint32_t kAccent = 0x7C4DFF;             // (124, 77, 255)
constexpr std::uint32_t kAccentHover = 0x9068FF;        // (144, 104, 255)
constexpr std::uint32_t kTrack = 0x2B2238;              // (43, 34, 56)
constexpr std::uint32_t kHoverSquare = 0x2A2236;        // (42, 34, 54)
constexpr std::uint32_t kCloseOutline = 0x3D3150;       // (61, 49, 80)
constexpr std::uint32_t kCrossIdle = 0xBCB1CC;          // (188, 177, 204)
constexpr std::uint32_t kCrossHover = 0xF6F2FC;         // (246, 242, 252)

inline std::uint32_t rgb(int r, int g, int b) {
  return (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) | static_cast<std::uint32_t>(b);
}

// round(v) with halves away from zero, for |v| below 2^30: in double the
// sum v +/- 0.5 is exact, so truncating it gives the same integer as
// std::round, without the library call that dominated the frame's cost.
inline int round_channel(float v) {
  const double d = static_cast<double>(v);
  return static_cast<int>(d < 0.0 ? d - 0.5 : d + 0.5);
}

inline float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// Mixes `colour` into the pixel by coverage `a`, channel by channel.
void blend_pixel(const PixelView& c, std::int64_t index, std::uint32_t colour, float a) {
  if (!(a > 0.0f)) return;
  if (a >= 1.0f) {
    c.pixels[index] = colour & 0x00FFFFFFu;
    return;
  }
  const std::uint32_t old = c.pixels[index];
  std::uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const int o = static_cast<int>((old >> shift) & 0xFFu);
    const int t = static_cast<int>((colour >> shift) & 0xFFu);
    const float mixed = static_cast<float>(o) + static_cast<float>(t - o) * a;
    out |= static_cast<std::uint32_t>(round_channel(mixed)) << shift;
  }
  c.pixels[index] = out;
}

struct RectF {
  float x, y, w, h;
};

// Coverage of the pixel centred at (px, py) by a rounded rectangle: one half
// minus the signed distance to its edge, clamped to [0, 1].
float round_rect_coverage(float px, float py, const RectF& r, float radius, bool radius_not_below_zero) {
  const float half_w = r.w / 2.0f;
  const float half_h = r.h / 2.0f;
  float rr = std::min(std::min(radius, half_w), half_h);
  if (radius_not_below_zero) rr = std::max(rr, 0.0f);
  const float cx = r.x + half_w;
  const float cy = r.y + half_h;
  const float qx = std::fabs(px - cx) - (half_w - rr);
  const float qy = std::fabs(py - cy) - (half_h - rr);
  const float ox = std::max(qx, 0.0f);
  const float oy = std::max(qy, 0.0f);
  const float outside = std::sqrt(ox * ox + oy * oy);
  const float inside = std::min(std::max(qx, qy), 0.0f);
  return clampf(rr - (inside + outside) + 0.5f, 0.0f, 1.0f);
}

struct Span {
  std::int32_t begin, end;
};

// Columns or rows a rectangle touches: floor(start) (not below 0) up to but
// excluding ceil(start + length) (not above `limit`).
Span rect_span(float start, float length, std::int32_t limit) {
  const float lo = std::max(std::floor(start), 0.0f);
  const float hi = std::min(std::ceil(start + length), static_cast<float>(limit));
  if (!(hi > lo)) return Span{0, 0};
  return Span{static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi)};
}

template <typename PixelFn>
void for_each_rect_pixel(const PixelView& c, const RectF& r, PixelFn&& fn) {
  const Span cols = rect_span(r.x, r.w, c.width);
  const Span rows = rect_span(r.y, r.h, c.height);
  for (std::int32_t y = rows.begin; y < rows.end; ++y) {
    for (std::int32_t x = cols.begin; x < cols.end; ++x) fn(x, y);
  }
}

void fill_round_rect(const PixelView& c, const RectF& r, float radius, std::uint32_t colour) {
  for_each_rect_pixel(c, r, [&](std::int32_t x, std::int32_t y) {
    const float cov =
        round_rect_coverage(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, r, radius, false);
    if (cov > 0.0f) blend_pixel(c, static_cast<std::int64_t>(y) * c.width + x, colour, cov);
  });
}

RectF scaled(float x, float y, float w, float h, float s) { return RectF{x * s, y * s, w * s, h * s}; }

void draw_background(const PixelView& c) {
  const float height = static_cast<float>(c.height);
  for (std::int32_t y = 0; y < c.height; ++y) {
    const float t = std::min(1.0f, static_cast<float>(y) / height);
    const std::uint32_t colour =
        rgb(round_channel(28.0f - 12.0f * t), round_channel(20.0f - 8.0f * t), round_channel(40.0f - 18.0f * t));
    std::fill_n(c.pixels + static_cast<std::int64_t>(y) * c.width, c.width, colour);
  }
}

#if defined(__SSE2__)
// Four glow pixels at a time with the very same single-precision operations
// as the scalar loop (SSE's sqrt and division are correctly rounded like the
// scalar ones), so the pixels are identical. A pixel outside the circle gets
// a = 0, which leaves every channel as it was: o + (t - o) x 0 = o. Channels
// are rounded half up as floor(m) + (m - floor(m) >= 0.5), exact for the
// non-negative values a mix produces. Returns the first column not done.
std::int32_t glow_row_sse2(std::uint32_t* row, std::int32_t xa, std::int32_t xb, float cx, float dy2, float radius) {
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 strength = _mm_set1_ps(0.22f);
  const __m128 centre = _mm_set1_ps(cx);
  const __m128 row_dy2 = _mm_set1_ps(dy2);
  const __m128 r = _mm_set1_ps(radius);
  const __m128i byte_mask = _mm_set1_epi32(0xFF);
  const __m128i target_r = _mm_set1_epi32(static_cast<int>((kAccent >> 16) & 0xFF));
  const __m128i target_g = _mm_set1_epi32(static_cast<int>((kAccent >> 8) & 0xFF));
  const __m128i target_b = _mm_set1_epi32(static_cast<int>(kAccent & 0xFF));
  std::int32_t x = xa;
  for (; x + 4 <= xb; x += 4) {
    const __m128 px = _mm_add_ps(_mm_cvtepi32_ps(_mm_setr_epi32(x, x + 1, x + 2, x + 3)), half);
    const __m128 dx = _mm_sub_ps(px, centre);
    const __m128 d = _mm_div_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(dx, dx), row_dy2)), r);
    const __m128 fade = _mm_sub_ps(one, d);
    const __m128 a = _mm_and_ps(_mm_mul_ps(strength, _mm_mul_ps(fade, fade)), _mm_cmplt_ps(d, one));

    auto* at = reinterpret_cast<__m128i*>(row + x);
    const __m128i old = _mm_loadu_si128(at);
    const auto mix = [&](__m128i o, __m128i target) {
      const __m128 m = _mm_add_ps(_mm_cvtepi32_ps(o), _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(target, o)), a));
      const __m128i whole = _mm_cvttps_epi32(m);
      const __m128 frac = _mm_sub_ps(m, _mm_cvtepi32_ps(whole));
      return _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(frac, half)));
    };
    const __m128i red = mix(_mm_and_si128(_mm_srli_epi32(old, 16), byte_mask), target_r);
    const __m128i green = mix(_mm_and_si128(_mm_srli_epi32(old, 8), byte_mask), target_g);
    const __m128i blue = mix(_mm_and_si128(old, byte_mask), target_b);
    _mm_storeu_si128(at, _mm_or_si128(_mm_or_si128(_mm_slli_epi32(red, 16), _mm_slli_epi32(green, 8)), blue));
  }
  return x;
}
#endif

void radial_glow(const PixelView& c, float s) {
  const float cx = 186.0f * s + 0.5f * (68.0f * s);
  const float cy = 40.0f * s + 0.5f * (68.0f * s);
  const float radius = 150.0f * s;
  const auto x0 = static_cast<std::int32_t>(std::floor(std::max(0.0f, cx - radius)));
  const auto x1 = std::min(c.width, static_cast<std::int32_t>(std::floor(cx + radius)));
  const auto y0 = static_cast<std::int32_t>(std::floor(std::max(0.0f, cy - radius)));
  const auto y1 = std::min(c.height, static_cast<std::int32_t>(std::floor(cy + radius)));
  // Pixels farther than R (with a margin far wider than float rounding) from
  // the centre get d >= 1 and are left alone, so each row only walks the
  // columns inside that circle; the pixels drawn are exactly the same.
  const float reach2 = radius * radius * 1.0001f;
  for (std::int32_t y = y0; y < y1; ++y) {
    const float dy = static_cast<float>(y) + 0.5f - cy;
    const float dy2 = dy * dy;
    if (dy2 > reach2) continue;
    const float half_chord = std::sqrt(reach2 - dy2) + 1.0f;
    const auto xa = std::max(x0, static_cast<std::int32_t>(std::floor(cx - half_chord)));
    const auto xb = std::min(x1, static_cast<std::int32_t>(std::ceil(cx + half_chord)));
    std::int32_t x = xa;
    std::uint32_t* row = c.pixels + static_cast<std::int64_t>(y) * c.width;
#if defined(__SSE2__)
    x = glow_row_sse2(row, xa, xb, cx, dy2, radius);
#endif
    for (; x < xb; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float d = std::sqrt(dx * dx + dy2) / radius;
      if (!(d < 1.0f)) continue;
      const float fade = 1.0f - d;
      const float a = 0.22f * (fade * fade);
      if (a > 0.0f) blend_pixel(c, static_cast<std::int64_t>(y) * c.width + x, kAccent, a);
    }
  }
}

void draw_cross(const PixelView& c, float s, std::uint32_t colour) {
  const float cx = 414.0f * s;
  const float cy = 26.0f * s;
  const float e = 0.5f * (10.0f * s);
  const float half_stroke = 0.8f * s;
  const auto x0 = static_cast<std::int32_t>(std::floor(398.0f * s));
  const auto x1 = std::min(c.width, static_cast<std::int32_t>(std::floor(430.0f * s)));
  const auto y0 = static_cast<std::int32_t>(std::floor(10.0f * s));
  const auto y1 = std::min(c.height, static_cast<std::int32_t>(std::floor(42.0f * s)));
  for (std::int32_t y = y0; y < y1; ++y) {
    const float dy = static_cast<float>(y) + 0.5f - cy;
    for (std::int32_t x = x0; x < x1; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float k1 = clampf((dx + dy) / 2.0f, -e, e);
      const float a1 = dx - k1, b1 = dy - k1;
      const float d1 = std::sqrt(a1 * a1 + b1 * b1);
      const float k2 = clampf((dy - dx) / 2.0f, -e, e);
      const float a2 = dx + k2, b2 = dy - k2;
      const float d2 = std::sqrt(a2 * a2 + b2 * b2);
      const float cov = clampf(half_stroke - std::min(d1, d2) + 0.5f, 0.0f, 1.0f);
      if (cov > 0.0f) blend_pixel(c, static_cast<std::int64_t>(y) * c.width + x, colour, cov);
    }
  }
}

void draw_close_spot(const PixelView& c, float s, HoverTarget hover) {
  const bool hot = hover == HoverTarget::CloseSpot;
  if (hot) fill_round_rect(c, scaled(398, 10, 32, 32, s), 8.0f * s, kHoverSquare);
  draw_cross(c, s, hot ? kCrossHover : kCrossIdle);
}

void draw_buttons(const PixelView& c, float s, HoverTarget hover) {
  fill_round_rect(c, scaled(94, 206, 120, 34, s), 8.0f * s, hover == HoverTarget::TryAgain ? kAccentHover : kAccent);
  if (hover == HoverTarget::CloseButton) fill_round_rect(c, scaled(226, 206, 120, 34, s), 8.0f * s, kHoverSquare);

  // The "Close" outline: outer rounded rectangle minus the inner one, kept as
  // float coverage per pixel so both edges of the line stay anti-aliased.
  // Entries outside the outer rectangle's pixel box stay 0 and are never
  // applied, so the mask only needs to cover that box.
  const RectF outer = scaled(226, 206, 120, 34, s);
  const Span cols = rect_span(outer.x, outer.w, c.width);
  const Span rows = rect_span(outer.y, outer.h, c.height);
  const std::int32_t box_w = cols.end - cols.begin;
  const std::int32_t box_h = rows.end - rows.begin;
  if (box_w <= 0 || box_h <= 0) return;
  std::vector<float> mask(static_cast<std::size_t>(box_w) * static_cast<std::size_t>(box_h), 0.0f);
  const auto entry = [&](std::int32_t x, std::int32_t y) -> float& {
    return mask[static_cast<std::size_t>(y - rows.begin) * static_cast<std::size_t>(box_w) +
                static_cast<std::size_t>(x - cols.begin)];
  };
  const float outer_radius = 8.0f * s;
  for_each_rect_pixel(c, outer, [&](std::int32_t x, std::int32_t y) {
    entry(x, y) += round_rect_coverage(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, outer,
                                       outer_radius, true);
  });
  const float b = std::max(s, 1.0f);
  const RectF inner{226.0f * s + b, 206.0f * s + b, 120.0f * s - 2.0f * b, 34.0f * s - 2.0f * b};
  const float inner_radius = std::max(0.0f, std::min(std::min(8.0f * s - b, inner.w / 2.0f), inner.h / 2.0f));
  // The inner rectangle lies within the outer one's box.
  for_each_rect_pixel(c, inner, [&](std::int32_t x, std::int32_t y) {
    entry(x, y) -= round_rect_coverage(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, inner,
                                       inner_radius, true);
  });
  for (std::int32_t y = rows.begin; y < rows.end; ++y) {
    for (std::int32_t x = cols.begin; x < cols.end; ++x) {
      const float a = entry(x, y);
      if (a > 0.0f) blend_pixel(c, static_cast<std::int64_t>(y) * c.width + x, kCloseOutline, std::min(a, 1.0f));
    }
  }
}

void draw_progress_bar(const PixelView& c, float s, float progress, float anim_time) {
  fill_round_rect(c, scaled(80, 206, 280, 6, s), 3.0f * s, kTrack);

  const float p = clampf(progress / 100.0f, 0.0f, 1.0f);
  if (!(p > 0.0f)) return;  // also for NaN
  const float fill_w = std::max(280.0f * s * p, 6.0f * s);
  const RectF fill{80.0f * s, 206.0f * s, fill_w, 6.0f * s};
  const float radius = std::min(3.0f * s, fill_w / 2.0f);

  const float f = anim_time * 0.6f;
  const float phi = (f - std::trunc(f)) * 1.6f - 0.3f;

  for_each_rect_pixel(c, fill, [&](std::int32_t x, std::int32_t y) {
    const float px = static_cast<float>(x) + 0.5f;
    const float cov = round_rect_coverage(px, static_cast<float>(y) + 0.5f, fill, radius, false);
    if (!(cov > 0.0f)) return;
    const float u = fill_w > 0.0f ? (px - fill.x) / fill_w : 0.0f;
    const float g = clampf(p * u, 0.0f, 1.0f);
    const int base[3] = {round_channel(124.0f + 56.0f * g), round_channel(77.0f + 63.0f * g), 255};
    const float k = std::min(1.0f, 0.35f * std::max(0.0f, 1.0f - std::fabs(u - phi) / 0.18f));
    int out[3];
    for (int i = 0; i < 3; ++i) {
      out[i] = round_channel(static_cast<float>(base[i]) + static_cast<float>(255 - base[i]) * k);
    }
    blend_pixel(c, static_cast<std::int64_t>(y) * c.width + x, rgb(out[0], out[1], out[2]), cov);
  });
}

}  // namespace

void render_shapes(PixelView canvas, float scale, SetupStatus::Kind status, float progress, HoverTarget hover,
                   float anim_time) {
  if (canvas.pixels == nullptr || canvas.width <= 0 || canvas.height <= 0) return;
  draw_background(canvas);
  radial_glow(canvas, scale);
  if (status != SetupStatus::Kind::Installing) draw_close_spot(canvas, scale, hover);
  if (status == SetupStatus::Kind::Failed) {
    draw_buttons(canvas, scale, hover);
  } else {
    draw_progress_bar(canvas, scale, progress, anim_time);
  }
}

}  // namespace calvaren_setup
