// Blending four pixels at a time in integers, where the CPU has AVX2, in
// normal mode and the per-component modes whose B is a polynomial in the two
// bytes with coefficients over 255 * 255 (or a step of one). There 65025 B
// is an integer of the bytes, and so is each term of the rule once scaled:
// over an opaque backdrop the channel, 255 * ((1 - as) * cb + as * B), is
// N / 65025 for an integer N, never within 1 / 130050 of a half (65025 is
// odd), so rounding N / 65025 gives the byte the doubles give, whose error
// is far below that; so is it for an opaque source over any backdrop. Where
// both are partly covered the divisor is the rule's alpha and can be even: a
// channel exactly on a half is left to the doubles. The tests check each
// kernel against compositePixel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::render {

// Four source pixels blending with alphas alpha[0..3] (their own alpha
// bytes play no part) onto four opaque destination pixels, which stay opaque.
using PartialKernel = void (*)(const uint8_t* src, const uint8_t* alpha, uint8_t* dst);

// The kernel of the mode; null when it has none or the CPU lacks AVX2.
PartialKernel partialKernel(int32_t mode);

// A per-component mode whose B is such a polynomial: four opaque source
// pixels (their alpha bytes play no part) onto four destination pixels of
// any alpha, which become opaque. The rule's divisor is then 1, so no
// channel falls on a half.
using OpaqueOnAnyKernel = void (*)(const uint8_t* src, uint8_t* dst);

// The mode's kernel; null when it has none or the CPU lacks AVX2.
OpaqueOnAnyKernel opaqueOnAnyKernel(int32_t mode);

// Normal mode or a per-component mode with a partial kernel (not a
// premultiplied one): four source pixels blending with alphas alpha[0..3]
// onto four destination pixels of any alpha. False, with nothing written,
// when a channel falls exactly on a half, which only the rule's doubles
// settle.
using AnyBackdropKernel = bool (*)(const uint8_t* src, const uint8_t* alpha, uint8_t* dst);

// The mode's kernel (every number of the normal kind takes normal's); null
// when it has none or the CPU lacks AVX2.
AnyBackdropKernel anyBackdropKernel(int32_t mode);

// Normal mode (not a premultiplied one), eight pixels a step: source pixels
// blending with alphas alpha[i] onto destination pixels, from the first on,
// as SpanBlender::pixel does each. It stops before the first eight past n,
// or whose alphas are all 0 or all 255, or that has a partly covered
// backdrop pixel and a channel exactly on a half (see AnyBackdropKernel),
// and returns how many pixels it did: a multiple of eight.
using NormalSpanKernel = size_t (*)(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, size_t n);

// Null when the CPU lacks AVX2.
NormalSpanKernel normalSpanKernel();

}  // namespace orvel::render
