/*
 *  Prints gpp's outputs, as exact hexadecimal doubles, over a table of
 *  parameters from quick convergence to deep tails and special values.  Built
 *  twice, against the library as shipped (which picks the widest copy of the
 *  log-sum kernel this processor runs) and with the baseline kernel alone, so
 *  that the two outputs can be compared bit for bit.
 */
#include <cstdio>
#include <limits>
#include <vector>

#include "velmar.h"

int main()
{
    const double inf = std::numeric_limits<double>::infinity();
    const double thetas[] = {2.0, 0.5, 30.0, 700.0, 1e-3, 0.0};
    const double shapes[] = {0.5, 0.0, 1.0, 3.7, 0.01};
    const double scales[] = {2.0, 0.3, 10.0, 0.01, 50.0, inf};
    const int sizes[] = {1, 2, 7, 9, 100, 1001};

    for (double theta : thetas)
        for (double a : shapes)
            for (double b : scales)
                for (int n : sizes) {
                    std::vector<double> out(n);
                    double t = theta, aa = a, bb = b;
                    int nn = n;
                    gpp(&nn, &t, &aa, &bb, out.data());
                    for (double v : out)
                        std::printf("%a\n", v);
                }
    return 0;
}
