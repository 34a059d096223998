// What the processor offers beyond the x86-64 baseline the library is built
// for, asked once. The vector paths built for AVX2 or AVX-512 (with target
// attributes) are taken only when it is there; they give the same bytes as
// the others.
#pragma once

namespace orvel::detail {

inline bool hasAvx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool avx2 = [] {
        __builtin_cpu_init();  // the first question may come from a static constructor
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
#else
    return false;
#endif
}

// Byte permutes across whole vectors (AVX-512 VBMI, with the 256-bit forms
// of AVX-512VL and the byte masks of AVX-512BW): a 256-entry byte table
// looked up thirty-two bytes at a time.
inline bool hasAvx512Vbmi() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool vbmi = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512vl") != 0;
    }();
    return vbmi;
#else
    return false;
#endif
}

}  // namespace orvel::detail
