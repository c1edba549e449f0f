// Least-squares fit y ~ a * x1 + b * x2 without an intercept.
#pragma once

class TwoRegressorFit {
public:
    // The arrays stay the caller's; they are only read, and only by Solve.
    TwoRegressorFit(double* x1_, double* x2_, double* y_, int n_) : x1(x1_), x2(x2_), y(y_), n(n_) {}

    // Solves the normal equations. D is not tested: a singular window leaves
    // a and b infinite or not a number.
    void Solve()
    {
        double S11 = 0.0, S22 = 0.0, S1y = 0.0, S2y = 0.0, S12 = 0.0;
        for (int i = 0; i < n; ++i) {
            S11 = x1[i] * x1[i] + S11;
            S22 = x2[i] * x2[i] + S22;
            S1y = x1[i] * y[i] + S1y;
            S2y = x2[i] * y[i] + S2y;
            S12 = x1[i] * x2[i] + S12;
        }
        const double D = S11 * S22 - S12 * S12;
        b = (S11 * S2y - S12 * S1y) / D;
        a = (S22 * S1y - S12 * S2y) / D;
    }

    double* x1;
    double* x2;
    double* y;
    int n;
    double a;
    double b;
};
