// Partly covering source pixels on opaque backdrop pixels in a per-component
// mode, four pixels at a time in integers, for the modes whose B is a
// polynomial in the two bytes with coefficients over 255 * 255 (or a step
// of one): there the rule's channel, 255 * ((1 - as) * cb + as * B), is
// N / 65025 for an integer N, never within 1 / 130050 of a half (65025 is
// odd), so rounding N / 65025 gives the byte the doubles give, whose error
// is far below that. Each kernel is checked against compositePixel for
// every alpha and byte pair by the tests.
#pragma once

#include <cstdint>

namespace orvel::render {

// Four source pixels blending with alphas alpha[0..3] (their own alpha
// bytes play no part) onto four opaque destination pixels, which stay opaque.
using PartialKernel = void (*)(const uint8_t* src, const uint8_t* alpha, uint8_t* dst);

// The kernel of the mode; null when it has none or the CPU lacks AVX2.
PartialKernel partialKernel(int32_t mode);

// Normal mode: four source pixels blending with alphas alpha[0..3] onto four
// destination pixels of any alpha. False, with nothing written, when a
// channel falls exactly on a half, which only the rule's doubles settle.
using NormalKernel = bool (*)(const uint8_t* src, const uint8_t* alpha, uint8_t* dst);

// The normal kernel; null when the CPU lacks AVX2.
NormalKernel normalKernel();

}  // namespace orvel::render
