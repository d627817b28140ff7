#pragma once
// Partitions of the frames 0..n-1 into ordered subsets for ordered-subset solvers. Both give
// m = ceil(n / s) subsets of at most s frames; every frame occurs exactly once.
#include <cstdint>
#include <vector>

namespace Kestrion::CT
{
	/// Interleaved subsets: subset k takes every m-th frame from its start offset, and the start
	/// offsets follow a bit-reversal-like order so that successive subsets are far apart. Returns
	/// no subsets for n < 1 or s < 1.
	std::vector<std::vector<int>> computeOrthogonal(int n, int s);

	/// Consecutive runs of a random permutation of the frames, seeded from the system clock.
	std::vector<std::vector<int>> computeRandom(int n, int s);
	/// The same with a given seed, for reproducible partitions.
	std::vector<std::vector<int>> computeRandom(int n, int s, std::uint32_t seed);
}
