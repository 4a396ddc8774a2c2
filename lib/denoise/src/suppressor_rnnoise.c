/* The suppressor: RNNoise with its standard built-in model. */
#include "rnnoise.h"
#include "suppressor.h"

/* The handle owns an RNNoise state; the two types are the same object. */
FdSuppressor *fd_suppressor_new(void) { return (FdSuppressor *)rnnoise_create(NULL); }

float fd_suppressor_process(FdSuppressor *state, float *out, const float *in) {
  return rnnoise_process_frame((DenoiseState *)state, out, in);
}

void fd_suppressor_free(FdSuppressor *state) { rnnoise_destroy((DenoiseState *)state); }
