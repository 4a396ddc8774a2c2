/*
 * Gives the suppressor interface predictable results: each frame is recorded, multiplied by a
 * factor and answered with a probability from a script. The script, factor and records are statics
 * shared by all states, so two handles consume one script between them.
 */
#include "standin_suppressor.h"

#include <stdlib.h>
#include <string.h>

#include "suppressor.h"
#include "tolvane/denoise/fd.h"

#if defined(__wasm__)
#define STANDIN_EXPORT(name) __attribute__((export_name(#name)))
#else
#define STANDIN_EXPORT(name)
#endif

struct FdSuppressor {
  int frames;
};

enum { kStandinScriptMax = 256 };

static float standin_script[kStandinScriptMax];
static int standin_script_len;
static int standin_frame_count;
static float standin_factor = 1.0f;
static float standin_input[FD_FRAME_SIZE];
static int standin_live;

/* The live count is left alone, so states still open across a reset stay counted until freed. */
STANDIN_EXPORT(standin_reset) void standin_reset(void) {
  standin_script_len = 0;
  standin_frame_count = 0;
  standin_factor = 1.0f;
  memset(standin_input, 0, sizeof standin_input);
}

STANDIN_EXPORT(standin_push_prob) void standin_push_prob(float p) {
  /* Pushes beyond 256 entries are dropped without notice. */
  if (standin_script_len < kStandinScriptMax) standin_script[standin_script_len++] = p;
}

STANDIN_EXPORT(standin_set_factor) void standin_set_factor(float factor) { standin_factor = factor; }

STANDIN_EXPORT(standin_last_input) const float *standin_last_input(void) { return standin_input; }

STANDIN_EXPORT(standin_live_states) int standin_live_states(void) { return standin_live; }

STANDIN_EXPORT(standin_frames) int standin_frames(void) { return standin_frame_count; }

FdSuppressor *fd_suppressor_new(void) {
  FdSuppressor *s = calloc(1, sizeof *s);
  if (!s) abort();
  ++standin_live;
  return s;
}

float fd_suppressor_process(FdSuppressor *state, float *out, const float *in) {
  memcpy(standin_input, in, sizeof standin_input);
  for (int i = 0; i < FD_FRAME_SIZE; ++i) out[i] = in[i] * standin_factor;
  /* Takes the index before the increment: with two probabilities pushed, frames 0 and 1 read them
     and frame 2 gets 0. */
  const int n = standin_frame_count++;
  ++state->frames;
  return n < standin_script_len ? standin_script[n] : 0.0f;
}

void fd_suppressor_free(FdSuppressor *state) {
  --standin_live;
  free(state);
}
