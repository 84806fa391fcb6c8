#pragma once

// The simulation's one source of chance: xoshiro256** seeded through
// splitmix64, so that a seed number decides every draw on every machine.
// Each area of a seed's plan draws from a stream of its own (fork), so that
// a change to the draws of one area leaves the others as they were.

#include <cstdint>
#include <vector>

namespace hrd::sim {

// One step of splitmix64: advances `state` and returns the next value.
inline uint64_t splitmix64(uint64_t& state)
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

class Prng {
public:
    explicit Prng(uint64_t seed)
    {
        uint64_t state = seed;
        for (uint64_t& word : s_)
            word = splitmix64(state);
    }

    uint64_t next()
    {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Uniform in [0, n); 0 when n is 0. Unbiased (draws again past the last whole multiple of n).
    uint64_t below(uint64_t n)
    {
        if (n == 0)
            return 0;
        const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
        uint64_t x = next();
        while (x >= limit)
            x = next();
        return x % n;
    }

    // Uniform in [lo, hi] (lo when hi < lo).
    int64_t between(int64_t lo, int64_t hi)
    {
        if (hi <= lo)
            return lo;
        return lo + static_cast<int64_t>(below(static_cast<uint64_t>(hi - lo) + 1));
    }

    // True with probability percent / 100.
    bool percent(int percent) { return static_cast<int>(below(100)) < percent; }

    template <typename T>
    const T& pick(const std::vector<T>& items)
    {
        return items[static_cast<size_t>(below(items.size()))];
    }

    // An independent stream for one area of the plan, named by `salt`.
    Prng fork(uint64_t salt) const
    {
        uint64_t state = s_[0] ^ (salt * 0xd1342543de82ef95ULL);
        return Prng(splitmix64(state));
    }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4] = {};
};

}  // namespace hrd::sim
