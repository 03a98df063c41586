#ifndef DTOLVAN7_SCORER_H
#define DTOLVAN7_SCORER_H

#include <cstddef>
#include <cstdint>

namespace dtolvan7 {

// Point-spread score of a 0/1 mask over a TD1 x TD2 grid: the largest DFT
// magnitude off zero frequency over the zero-frequency one.
class Scorer {
public:
    // Makes the FFTW plan, which FFTW does not allow on several threads at
    // once: build every Scorer on one thread. score() is then thread-safe
    // with one Workspace per thread.
    Scorer(int td1, int td2);
    ~Scorer();
    Scorer(const Scorer &) = delete;
    Scorer &operator=(const Scorer &) = delete;

    class Workspace {
    public:
        explicit Workspace(const Scorer &scorer) : Workspace(scorer, true) {}
        ~Workspace();
        Workspace(const Workspace &) = delete;
        Workspace &operator=(const Workspace &) = delete;

    private:
        friend class Scorer;
        Workspace(const Scorer &scorer, bool zeroed);
        const Scorer &scorer;
        double *in;
        double (*out)[2];
    };

    // points: distinct row-major grid indices.
    double score(Workspace &ws, const std::uint32_t *points, std::size_t count) const;

    // The transform alone on the workspace's arrays, for timing.
    void transform(Workspace &ws) const;

    std::size_t gridSize() const { return realSize; }

    // What making the plan of a TD1 x TD2 grid may allocate, besides the
    // arrays it is made on; the constructor makes sure of the room first.
    static std::size_t planningBytes(int td1, int td2);

private:
    std::size_t realSize;
    std::size_t complexSize;
    void *plan;
};

} // namespace dtolvan7

#endif
