#include "scorer.h"

#include "memory.h"

#include <fftw3.h>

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

} // namespace

Scorer::Scorer(int td1, int td2)
    : realSize(std::size_t(td1) * std::size_t(td2)),
      // r2c halves the last dimension: TD2, or TD1 when it is the only one.
      complexSize(td2 == 1 ? std::size_t(td1 / 2 + 1) : std::size_t(td1) * std::size_t(td2 / 2 + 1))
{
    // Arrays from the same allocator as the workspaces', as a plan runs only
    // on arrays aligned as its own were; left unwritten, since FFTW_ESTIMATE
    // does not touch them, they cost no memory.
    const Workspace arrays(*this, false);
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
