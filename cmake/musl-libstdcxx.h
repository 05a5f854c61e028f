/* Included first in every C++ source of the musl builds (cmake/arm-musl.cmake).
 * The C++ headers of a glibc-configured GCC test the C library's version with __GLIBC_PREREQ,
 * which musl does not define (so the preprocessor stops at the first #if). The answers that a
 * glibc of 2.34 or newer gets are musl's too: gets is not declared, isinf and isnan are macros
 * only, pthread_self works without libpthread, and the thread functions are all in libc. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(maj, min) 1
#endif
