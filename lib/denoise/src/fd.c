/* The module's own part around the suppressor: handles, scaling between the
 * Web Audio range and the suppressor's 16-bit range, muting of the first
 * frame and the voice gate. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "fd_handle.h"

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#if defined(__wasm__)
#define FD_EXPORT(name) __attribute__((export_name(#name)))
#else
#define FD_EXPORT(name)
#endif

/* 2^-15: the multiplication equals a division by 32768. */
#define FD_FULL_SCALE 32768.0f
#define FD_INV_FULL_SCALE (1.0f / 32768.0f)

_Static_assert(FD_FRAME_SIZE % 4 == 0, "the SIMD loops take four samples at a time");
_Static_assert(offsetof(struct FdHandle, input) == 0, "fd_input is the handle's own address");

/* scratch[i] = input[i] * 32768 */
static void fd_scale_to_suppressor(float *restrict dst, const float *restrict src) {
#if defined(__wasm_simd128__)
  const v128_t k = wasm_f32x4_splat(FD_FULL_SCALE);
  for (int i = 0; i < FD_FRAME_SIZE; i += 4) {
    wasm_v128_store(dst + i, wasm_f32x4_mul(wasm_v128_load(src + i), k));
  }
#else
  for (int i = 0; i < FD_FRAME_SIZE; ++i) dst[i] = src[i] * FD_FULL_SCALE;
#endif
}

/* out[i] = min(max(out[i] * 2^-15, -1), 1). The SIMD form uses the
 * pseudo-min/max (a compare and a select), the same as the scalar form. */
static void fd_scale_from_suppressor(float *out) {
#if defined(__wasm_simd128__)
  const v128_t k = wasm_f32x4_splat(FD_INV_FULL_SCALE);
  const v128_t lo = wasm_f32x4_splat(-1.0f);
  const v128_t hi = wasm_f32x4_splat(1.0f);
  for (int i = 0; i < FD_FRAME_SIZE; i += 4) {
    v128_t v = wasm_f32x4_mul(wasm_v128_load(out + i), k);
    v = wasm_f32x4_pmax(v, lo); /* v < -1 ? -1 : v */
    v = wasm_f32x4_pmin(v, hi); /* 1 < v ? 1 : v */
    wasm_v128_store(out + i, v);
  }
#else
  for (int i = 0; i < FD_FRAME_SIZE; ++i) {
    float v = out[i] * FD_INV_FULL_SCALE;
    v = v < -1.0f ? -1.0f : v;
    v = 1.0f < v ? 1.0f : v;
    out[i] = v;
  }
#endif
}

/* The voice gate: a target from this frame's and the previous frame's
 * probability and the hold count, then a per-sample ramp of the gain towards
 * it (up by 1/240 per sample, down by 1/960), never passing the target. */
static void fd_apply_gate(FdHandle *h, float p, float prev) {
  float target;
  if (p >= FD_VOICED_PROB && prev >= FD_VOICED_PROB) {
    target = 1.0f;
    h->hold = FD_GATE_HOLD_FRAMES;
  } else if (h->hold >= 2) {
    target = 1.0f;
    h->hold -= 1;
  } else {
    target = FD_GATE_FLOOR;
    h->hold = 0;
  }
  float gain = h->gain;
  const float step = target > gain ? FD_GATE_RISE : FD_GATE_FALL;
  for (int i = 0; i < FD_FRAME_SIZE; ++i) {
    if (target > gain) {
      gain = gain + step;
      if (gain > target) gain = target;
    } else {
      gain = gain - step;
      if (gain < target) gain = target;
    }
    h->output[i] *= gain;
  }
  h->gain = gain;
}

FD_EXPORT(fd_frame_size) int fd_frame_size(void) { return FD_FRAME_SIZE; }

FD_EXPORT(fd_new) FdHandle *fd_new(void) {
  FdSuppressor *suppressor = fd_suppressor_new();
  FdHandle *h = malloc(sizeof *h);
  if (!h || !suppressor) __builtin_trap();
  memset(h, 0, sizeof *h);
  h->prev_prob = 0.0f;
  h->hold = 0;
  h->gain = 1.0f;
  h->suppressor = suppressor;
  h->first_frame = 1;
  h->gate = 1;
  return h;
}

FD_EXPORT(fd_input) float *fd_input(FdHandle *handle) { return handle->input; }

FD_EXPORT(fd_output) float *fd_output(FdHandle *handle) { return handle->output; }

FD_EXPORT(fd_process) float fd_process(FdHandle *h) {
  fd_scale_to_suppressor(h->scratch, h->input);
  const float p = fd_suppressor_process(h->suppressor, h->output, h->scratch);
  fd_scale_from_suppressor(h->output);
  if (h->first_frame) {
    /* The first frame is the suppressor's start-up: its analysis and
     * synthesis memories still hold zeros. */
    memset(h->output, 0, sizeof h->output);
    h->first_frame = 0;
  }
  const float prev = h->prev_prob;
  h->prev_prob = p;
  if (h->gate) fd_apply_gate(h, p, prev);
  return p;
}

FD_EXPORT(fd_set_gate) void fd_set_gate(FdHandle *h, int on) {
  h->gain = 1.0f;
  h->gate = on != 0;
}

FD_EXPORT(fd_free) void fd_free(FdHandle *h) {
  if (!h) return;
  fd_suppressor_free(h->suppressor);
  free(h);
}
