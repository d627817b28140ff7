#pragma once
// What the processor's forms of the projector's passes share about the vector units they are
// built for: their row loops for the widest the processor has, and the 512-bit intrinsics their
// permuted lookups use. The sources that include this are compiled without errno and trap
// semantics, so that their square roots, divisions, roundings and selections stay branch-free
// lanes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KESTRION_ROW_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#define KESTRION_PERMUTED_ROWS 1
// The intrinsics' unset pass-through operands read as uninitialised to GCC 12 once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#define KESTRION_ROW_CLONES
#endif
