/* The suppressor handle's layout, shared by the module and its tests. The
 * input frame comes first: fd_input returns the handle's own address. */
#ifndef TOLVANE_DENOISE_FD_HANDLE_H
#define TOLVANE_DENOISE_FD_HANDLE_H

#include <stdint.h>

#include "suppressor.h"
#include "tolvane/denoise/fd.h"

struct FdHandle {
  float input[FD_FRAME_SIZE];    /* written by the caller, Web Audio range */
  float output[FD_FRAME_SIZE];   /* result of the last fd_process */
  float scratch[FD_FRAME_SIZE];  /* input scaled to the 16-bit sample range */
  float prev_prob;               /* voice probability of the last frame */
  uint32_t hold;                 /* frames the gate stays open after voice */
  float gain;                    /* the gate's current gain */
  FdSuppressor *suppressor;      /* owned; released with the handle */
  uint8_t first_frame;           /* the next frame is the first one: muted */
  uint8_t gate;                  /* the voice gate is applied */
};

/* Voice gate constants, all 32-bit floats. */
#define FD_VOICED_PROB 0.85f
#define FD_GATE_FLOOR 0.025f
#define FD_GATE_RISE (1.0f / 240.0f)
#define FD_GATE_FALL (1.0f / 960.0f)
#define FD_GATE_HOLD_FRAMES 25u

#endif
