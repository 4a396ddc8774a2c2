/* The noise suppressor module's interface: a handle-based API of plain
 * numbers that an audio worklet calls once per 10 ms frame.
 *
 * Calling order: fd_new, optionally fd_set_gate, then per frame: write
 * FD_FRAME_SIZE floats at fd_input, call fd_process, read FD_FRAME_SIZE
 * floats at fd_output; finally fd_free. Only fd_free accepts a null handle;
 * every other call needs a live handle from fd_new (handles are not checked).
 *
 * In WebAssembly the handle and the frame addresses are i32 addresses in the
 * module's exported memory. The memory may grow on any call (fd_new, and the
 * suppressor planning its FFT on the first frame), so a caller keeps
 * addresses and takes a fresh view of the memory after every call. */
#ifndef TOLVANE_DENOISE_FD_H
#define TOLVANE_DENOISE_FD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Samples per frame: 10 ms at 48 kHz, mono. */
#define FD_FRAME_SIZE 480

typedef struct FdHandle FdHandle;

/* FD_FRAME_SIZE, the same for every handle. */
int fd_frame_size(void);

/* A new handle: frames zeroed, gate on, gain 1.0, first frame muted, with a
 * suppressor state of its own. Out of memory traps (aborts natively). */
FdHandle *fd_new(void);

/* The handle's input frame (Web Audio range, full scale +-1); it is the
 * handle's own address. */
float *fd_input(FdHandle *handle);

/* The handle's output frame, the result of the last fd_process. */
float *fd_output(FdHandle *handle);

/* Denoises the input frame into the output frame and applies the voice gate;
 * returns the suppressor's voice probability for this frame (0 to 1), neither
 * smoothed nor gated. */
float fd_process(FdHandle *handle);

/* Turns the voice gate on (non-zero) or off; the gain restarts at 1.0. */
void fd_set_gate(FdHandle *handle, int on);

/* Releases the suppressor state and the handle; a null handle is ignored. */
void fd_free(FdHandle *handle);

#ifdef __cplusplus
}
#endif

#endif
