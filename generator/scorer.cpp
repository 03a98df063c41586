#include "scorer.h"

#include "memory.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace dtolvan7 {

namespace {

double *allocReal(std::size_t n, bool zeroed)
{
    auto *p = static_cast<double *>(allocateLarge(sizeof(double) * n));
    if (zeroed)
        std::memset(p, 0, sizeof(double) * n);
    return p;
}

fftw_complex *allocComplex(std::size_t n)
{
    return static_cast<fftw_complex *>(allocateLarge(sizeof(fftw_complex) * n));
}

// Of a transform's length: its largest prime factor if that is above 13,
// else 0 (FFTW has straight code for factors up to 13).
double roughFactor(int length)
{
    int largest = 1, n = length;
    for (int p = 2; p * p <= n; ++p) {
        for (; n % p == 0; n /= p)
            largest = p;
    }
    largest = std::max(largest, n);
    return largest > 13 ? double(largest) : 0;
}

} // namespace

std::size_t Scorer::planningBytes(int td1, int td2)
{
    // Measured as VmPeak after fftw_plan_* less VmSize before it
    // (/proc/self/status), in fresh processes with the arrays mapped, over
    // some 6500 grids of 2 to 2^24 points (bench/dtolvan7_memory prints it
    // against this bound). The most taken: 1.2 MB on small grids, and on
    // top, in 1D, 8.3 B a point where every prime factor is up to 13, else
    // 16 B a point and 62 B a point of the largest factor (Rader's and
    // Bluestein's tables); in 2D 1.1 B a grid point, and for each dimension
    // 18 B a point of its length, or 31 B and 58 B a point of its largest
    // factor. The bound is 1.2 times the most any of them took, or more.
    auto dimension = [](int length, double smooth, double rough) {
        const double factor = roughFactor(length);
        return factor > 0 ? rough * length + 80 * factor : smooth * length;
    };
    double bytes = 2 << 20;
    if (td2 == 1)
        bytes += dimension(td1, 12, 24);
    else
        bytes += 1.5 * double(td1) * double(td2) + dimension(td1, 24, 40) + dimension(td2, 24, 40);
    return std::size_t(bytes);
}

Scorer::Scorer(int td1, int td2)
    : realSize(std::size_t(td1) * std::size_t(td2)),
      // r2c halves the last dimension: TD2, or TD1 when it is the only one.
      complexSize(td2 == 1 ? std::size_t(td1 / 2 + 1) : std::size_t(td1) * std::size_t(td2 / 2 + 1))
{
    // Arrays from the same allocator as the workspaces', as a plan runs only
    // on arrays aligned as its own were; left unwritten, since FFTW_ESTIMATE
    // does not touch them, they cost no memory.
    const Workspace arrays(*this, false);
    // FFTW has no way to fail an allocation while it plans: it aborts.
    proveRoom(planningBytes(td1, td2));
    // FFTW_ESTIMATE picks the same algorithm on every run; a measured plan
    // could change rounding from run to run and with it the ranking of ties.
    const unsigned flags = FFTW_ESTIMATE | FFTW_PRESERVE_INPUT;
    fftw_plan p = td2 == 1 ? fftw_plan_dft_r2c_1d(td1, arrays.in, arrays.out, flags)
                           : fftw_plan_dft_r2c_2d(td1, td2, arrays.in, arrays.out, flags);
    if (!p)
        throw std::bad_alloc();
    plan = p;
}

Scorer::~Scorer()
{
    fftw_destroy_plan(static_cast<fftw_plan>(plan));
}

Scorer::Workspace::Workspace(const Scorer &scorer, bool zeroed)
    : scorer(scorer), in(allocReal(scorer.realSize, zeroed)), out(nullptr)
{
    try {
        out = allocComplex(scorer.complexSize);
    } catch (...) {
        freeLarge(in, sizeof(double) * scorer.realSize);
        throw;
    }
}

Scorer::Workspace::~Workspace()
{
    freeLarge(out, sizeof(fftw_complex) * scorer.complexSize);
    freeLarge(in, sizeof(double) * scorer.realSize);
}

void Scorer::transform(Workspace &ws) const
{
    fftw_execute_dft_r2c(static_cast<fftw_plan>(plan), ws.in, ws.out);
}

double Scorer::score(Workspace &ws, const std::uint32_t *points, std::size_t count) const
{
    if (count == 0)
        return 0;
    for (std::size_t i = 0; i < count; ++i)
        ws.in[points[i]] = 1.0;
    transform(ws);
    for (std::size_t i = 0; i < count; ++i)
        ws.in[points[i]] = 0.0;

    // The r2c half holds every magnitude: the rest are conjugates of these.
    const double(*out)[2] = ws.out;
    double peak = 0;
    for (std::size_t i = 1; i < complexSize; ++i) {
        const double m = out[i][0] * out[i][0] + out[i][1] * out[i][1];
        peak = m > peak ? m : peak;
    }
    const double centre = out[0][0];
    return std::sqrt(peak) / centre;
}

} // namespace dtolvan7
