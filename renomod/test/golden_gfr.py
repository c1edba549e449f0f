"""Expected floats of gfr_golden_test.cpp, computed independently of the C++ code.

Python floats are IEEE doubles; f32() rounds a double to the nearest 32-bit float
wherever the computation stores one, and fma() rounds a*b + c once, as a fused
multiply-add does. The kidney values of samples 1 to 6 and the regression's HCT
were searched (two-decimal kidney values near a plausible curve, HCT in steps of
0.001) until every fused variant printed here changes the float result that its
test checks: two-point "Vol" at samples 3 and 4, two-point "GFR" at samples 5
and 6, and the regression's "GFR".

Usage: python3 golden_gfr.py
"""
import struct
from fractions import Fraction


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


def f32_literal(text):
    """A C++ float literal: the decimal rounded once, straight to a float."""
    q = Fraction(text)
    f = f32(float(q))
    bits = struct.unpack('I', struct.pack('f', f))[0]
    near = [struct.unpack('f', struct.pack('I', b))[0] for b in (bits - 1, bits, bits + 1)]
    return min(near, key=lambda c: (abs(Fraction(c) - q), struct.unpack('I', struct.pack('f', c))[0] & 1))


def fma(a, b, c):
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def lit(x):
    s = '%.9g' % x
    return s + ('f' if any(ch in s for ch in '.en') else '.0f')


# ---- GFRCalculator and RegGFRCalculator ------------------------------------

BLOOD = '12.7 131.3 97.9 78.4 66.2 58.9 54.1 51.3'.split()
KIDNEY = '103.1 614.25 864.43 995.74 1156.94 1342.81 1381.45 1497.3'.split()
TIMES = [0, 3.1, 6.4, 9.8, 13.3, 17.6, 21.2, 26.0]  # answered as doubles
PIXEL = [0.7, 0.7, 1.3]


def prepare():
    A = [f32_literal(x) for x in BLOOD]
    B = [f32_literal(x) for x in KIDNEY]
    T = [f32(t) for t in TIMES]
    a0, b0 = A[0], B[0]
    A = [f32(a - a0) for a in A]
    B = [f32(b - b0) for b in B]
    I, s = [0.0], 0.0
    for j in range(1, len(A)):
        dt = int(T[j] - T[j - 1])
        s = ((A[j] + A[j - 1]) * dt) / 2.0 + s
        I.append(f32(s))
    px, py, pz = (f32(p) for p in PIXEL)
    v = f32(px * py * pz)
    return A, B, I, v


def difference(a, b, c, d, fused):
    """a*b - c*d; fused 1 keeps a*b unrounded, fused 2 keeps c*d unrounded."""
    if fused == 1:
        return fma(a, b, -(c * d))
    if fused == 2:
        return fma(-c, d, a * b)
    return a * b - c * d


def gfr(slope, hct):
    return f32((((1 - f32(hct)) * slope) / 1000) * 60)


def two_point(T1, T2, hct, fused=0):
    A, B, I, v = prepare()
    A1, I1, B1 = A[T1], I[T1], B[T1] * v
    A2, I2, B2 = A[T2], I[T2], B[T2] * v
    vol = difference(B1, I2, B2, I1, fused) / (A1 * I2 - A2 * I1)
    ki = difference(B1, A2, A1, B2, fused) / (I1 * A2 - I2 * A1)
    return gfr(ki, hct), f32(vol)


def regression(T1, T2, hct, fused=0, fused_sums=False):
    A, B, I, v = prepare()
    x1, x2 = A[T1:T2 + 1], I[T1:T2 + 1]
    y = [b * v for b in B[T1:T2 + 1]]

    def total(p, q):
        s = 0.0
        for a, b in zip(p, q):
            s = fma(a, b, s) if fused_sums else a * b + s
        return s

    S11, S22, S1y, S2y, S12 = total(x1, x1), total(x2, x2), total(x1, y), total(x2, y), total(x1, x2)
    D = difference(S11, S22, S12, S12, fused)
    b = difference(S11, S2y, S12, S1y, fused) / D
    return gfr(b, hct)


# ---- GFRPlot ----------------------------------------------------------------

# Six voxels a frame, X fastest: three in the cortex, all six in the kidney.
FRAMES = [[1, 1, 2, 7001, 7002, 7003],
          [2, 3, 3, 15001, 14999, 14003],
          [4, 4, 5, 23011, 22987, 24003],
          [5, 6, 6, 30001, 29999, 29003],
          [5, 5, 6, 28001, 27999, 28003]]
CORTEX = [1, 1, 1, 0, 0, 0]
WHOLE = [1, 1, 1, 1, 1, 1]
PLOT_TIMES = [0, 3.1, 6.4, 10.9, 14.3]


def masked_sum(frame, mask):
    s, n = 0.0, 0
    for value, m in zip(frame, mask):
        if m > 0:
            s, n = f32(s + value), n + 1
    return s, n


def garr():
    M = [f32(s / n) for s, n in (masked_sum(f, CORTEX) for f in FRAMES)]
    K = [masked_sum(f, WHOLE)[0] for f in FRAMES]
    T = [f32(t) for t in PLOT_TIMES]
    V = [f32(k * 5.1788 / 1000.0 - m * 15124.0 * 5.1788 / 1000.0) for k, m in zip(K, M)]
    out, S = [], 0.0
    for j in range(len(FRAMES)):
        if j > 0:
            dt = int(T[j] - T[j - 1])
            S = f32((M[j] + M[j - 1]) * dt / 2.0 + S)
        out.append(f32(V[j] / S * 60.0 / 0.7) if S != 0 else 0.0)
    return M, out


if __name__ == '__main__':
    # Fused variants: 1 keeps the first product of each difference unrounded,
    # 2 the second; "with the sums" also fuses every step of the five sums, as
    # scalar code does (vectorised code multiplies first and adds unfused).
    for T1, T2 in [(3, 4), (5, 6)]:
        g, v = two_point(T1, T2, 0.41)
        fused = ['GFR %s Vol %s' % tuple(map(lit, two_point(T1, T2, 0.41, f))) for f in (1, 2)]
        print('GFRCalculator T1 %d T2 %d: GFR %s Vol %s   fused 1: %s   fused 2: %s' %
              ((T1, T2, lit(g), lit(v)) + tuple(fused)))
    fused = [lit(regression(1, 6, 0.386, f, sums)) for f, sums in ((1, False), (1, True), (2, False), (2, True))]
    print('RegGFRCalculator T1 1 T2 6: GFR %s   fused 1: %s, with the sums %s   fused 2: %s, with the sums %s' %
          ((lit(regression(1, 6, 0.386)),) + tuple(fused)))
    M, G = garr()
    print('GFRPlot: mean', ', '.join(lit(m) for m in M))
    print('GFRPlot: GARR', ', '.join(lit(x) for x in G))
