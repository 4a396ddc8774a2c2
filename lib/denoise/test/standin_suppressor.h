/* A stand-in for the suppressor in the tests of the module's own part: its
 * output is its input times a set factor, its voice probabilities come from
 * a script, and it records what it was given. */
#ifndef TOLVANE_DENOISE_STANDIN_SUPPRESSOR_H
#define TOLVANE_DENOISE_STANDIN_SUPPRESSOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the script and the records; output factor back to 1. */
void standin_reset(void);
/* Appends one probability to the script; frames past its end get 0. */
void standin_push_prob(float p);
/* out[i] = in[i] * factor from the next frame on. */
void standin_set_factor(float factor);
/* The last frame the suppressor was given (16-bit range). */
const float *standin_last_input(void);
/* States created and not yet freed. */
int standin_live_states(void);
/* Frames processed since the reset. */
int standin_frames(void);

#ifdef __cplusplus
}
#endif

#endif
