/* RNNoise reserves memory with malloc and calloc and does not check the
 * result; in WebAssembly a null pointer is a valid address, so a failed
 * reservation would silently write over the start of memory. The RNNoise
 * sources are compiled with malloc and calloc renamed to these, which trap
 * instead. */
#include <stddef.h>
#include <stdlib.h>

void *fd_checked_malloc(size_t size);
void *fd_checked_calloc(size_t count, size_t size);

void *fd_checked_malloc(size_t size) {
  void *p = malloc(size);
  if (!p && size) __builtin_trap();
  return p;
}

void *fd_checked_calloc(size_t count, size_t size) {
  void *p = calloc(count, size);
  if (!p && count && size) __builtin_trap();
  return p;
}
