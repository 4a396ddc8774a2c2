/* What the module needs of its noise suppressor: the RNNoise algorithm at
 * 48 kHz with its standard built-in model. The module links exactly one
 * implementation: the RNNoise-backed one in the product, a stand-in in the
 * tests of the module's own part. */
#ifndef TOLVANE_DENOISE_SUPPRESSOR_H
#define TOLVANE_DENOISE_SUPPRESSOR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FdSuppressor FdSuppressor;

/* A new state with the standard model; out of memory traps. */
FdSuppressor *fd_suppressor_new(void);

/* Processes one frame of FD_FRAME_SIZE samples in the 16-bit sample range
 * (full scale +-32768) into out (same range) and returns the frame's voice
 * probability, 0 to 1. in and out do not overlap. */
float fd_suppressor_process(FdSuppressor *state, float *out, const float *in);

void fd_suppressor_free(FdSuppressor *state);

#ifdef __cplusplus
}
#endif

#endif
