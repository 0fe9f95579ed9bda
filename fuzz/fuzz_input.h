/*
 *  Decoding of fuzzer input into the arguments of the library's routines,
 *  and the failure report shared by the fuzz targets.
 *
 *  Every real is drawn with a one-byte tag in front of it, so that mutations
 *  reach the values that matter to the routines and not only random bit
 *  patterns (which are nearly all huge or tiny magnitudes):
 *
 *    tag  0 ..  47   one of the special values below (signed zeros, one, the
 *                    constants the routines compare against, infinities,
 *                    NaN, the smallest subnormal and normal, the largest
 *                    finite double, ...);
 *    tag 48 .. 127   a moderate value: 32 bits read as a fraction of one,
 *                    scaled by a power of ten from 1e-3 to 1e4, with a sign;
 *    tag 128 .. 255  the next 8 bytes as the bit pattern of a double
 *                    (every NaN payload, subnormal and extreme exponent).
 *
 *  Exhausted input reads as zero bytes, so every input decodes to something.
 */
#ifndef VELMAR_FUZZ_INPUT_H
#define VELMAR_FUZZ_INPUT_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

struct FuzzInput {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

inline uint8_t take_byte(FuzzInput *in)
{
    return in->pos < in->size ? in->data[in->pos++] : 0;
}

inline uint32_t take_u32(FuzzInput *in)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; i++)
        u = (u << 8) | take_byte(in);
    return u;
}

inline uint64_t take_u64(FuzzInput *in)
{
    uint64_t hi = take_u32(in);
    return (hi << 32) | take_u32(in);
}

inline double bits_to_double(uint64_t u)
{
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

inline uint64_t double_to_bits(double x)
{
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double take_double(FuzzInput *in)
{
    static constexpr double inf = std::numeric_limits<double>::infinity();
    static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    static constexpr double special[48] = {
        0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, 3.0,
        10.0, 100.0, 1e-3, 1e-6, 1.0 - 1e-4, 1.0 - 1e-3, 0.99, 1.5,
        inf, -inf, nan, -nan,
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
        DBL_MIN, -DBL_MIN, DBL_MAX, -DBL_MAX, DBL_EPSILON, 1.0 + DBL_EPSILON,
        1e300, -1e300, 1e-300, 709.0, 710.0, -745.0, -746.0, 0.6931471805599453,
        9999.0, 10000.0, 999.0, 1000.0, 4096.0, 50.0, 0.3, 1e-10,
        -0.5, 1e8, 1e16, -1e-300,
    };
    uint8_t tag = take_byte(in);
    if (tag < 48)
        return special[tag];
    if (tag < 128) {
        static constexpr double scale[10] = {1e-3, 1e-2, 1e-1, 1.0, 2.0, 5.0, 10.0, 1e2, 1e3, 1e4};
        int k = tag - 48;
        double frac = take_u32(in) / 4294967296.0;
        double x = frac * scale[k % 10];
        return (k / 10) % 2 ? -x : x;
    }
    return bits_to_double(take_u64(in));
}

/* A length in [lo, hi] from two bytes. */
inline int take_length(FuzzInput *in, int lo, int hi)
{
    uint32_t u = (uint32_t) take_byte(in) << 8;
    u |= take_byte(in);
    return lo + (int) (u % (uint32_t) (hi - lo + 1));
}

/* Bit equality, which tells -0 from 0 and compares NaN payloads. */
inline bool same_bits(double x, double y)
{
    return double_to_bits(x) == double_to_bits(y);
}

/* Equality of results: the same bits, or both NaN (which NaN payload comes
 * out of an operation on two NaNs depends on the order of its operands). */
inline bool same_value(double x, double y)
{
    return (std::isnan(x) && std::isnan(y)) || same_bits(x, y);
}

inline bool is_whole(double x)
{
    return std::isfinite(x) && std::floor(x) == x;
}

/* An invariant failed: report it and abort, so that libFuzzer keeps the input. */
#define FUZZ_CHECK(cond, ...)                                                   \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "invariant failed at %s:%d: %s\n  ", __FILE__, \
                         __LINE__, #cond);                                      \
            std::fprintf(stderr, __VA_ARGS__);                                  \
            std::fprintf(stderr, "\n");                                         \
            std::abort();                                                       \
        }                                                                       \
    } while (0)

#endif /* VELMAR_FUZZ_INPUT_H */
