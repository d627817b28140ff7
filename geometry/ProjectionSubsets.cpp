/*
 * Splits frame numbers into subsets, either interleaved with a fixed stride or cut from a shuffled
 * list. The interleaved variant gets its stride from subsetCount and its subset order from
 * startOffsets, where OffsetList drops repeats.
 */
#include "geometry/ProjectionSubsets.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace Kestrion::CT
{
	namespace
	{
		// Rounds the quotient up: n = 10 and s = 4 give 2 + 1 = 3.
		int subsetCount(int n, int s) { return n / s + (s * (n / s) < n ? 1 : 0); }

		/// Offsets in order of first appearance; every offset lies in 0..m-1.
		class OffsetList
		{
		public:
			explicit OffsetList(int m)
				: m_seen(static_cast<size_t>(m), false)
			{
			}
			void append(int v)
			{
				if (!m_seen[size_t(v)])
				{
					m_seen[size_t(v)] = true;
					m_offsets.push_back(v);
				}
			}
			size_t size() const { return m_offsets.size(); }
			std::vector<int> take(size_t count)
			{
				m_offsets.resize(count);
				return std::move(m_offsets);
			}

		private:
			std::vector<bool> m_seen;
			std::vector<int> m_offsets;
		};

		// Keeps x below 1, so that int(f * x) stays a valid index into m_seen.
		double wrap(double x)
		{
			while (x >= 1.0)
				x -= 1.0;
			return x;
		}

		/// Start offsets 0, m/2, then points of the unit interval refined pass by pass.
		std::vector<int> startOffsets(int m)
		{
			const double f = m;
			OffsetList offsets(m);
			offsets.append(0);
			offsets.append(int(0.5 * f));
			double x = 0.5;
			// For m = 4 the list starts as 0, 2; the first pass reaches x = 0.25 and 0.75, adding
			// 1 and 3.
			for (int r = 1; int(offsets.size()) < m; r *= 2)
				for (int j = 0; j < r; ++j)
				{
					const double q = j == 0 ? 4.0 : 2.0;
					x = wrap((1.0 / (q * r) + 0.5) + x);
					offsets.append(int(f * x));
					x = wrap(0.5 + x);
					offsets.append(int(f * x));
				}
			// A pass always runs to its end; only the first m offsets are used.
			return offsets.take(size_t(m));
		}
	}

	std::vector<std::vector<int>> computeOrthogonal(int n, int s)
	{
		if (n < 1 || s < 1)
			return {};
		const int m = subsetCount(n, s);
		std::vector<std::vector<int>> subsets;
		subsets.reserve(size_t(m));
		for (int offset : startOffsets(m))
		{
			// With n = 10 and s = 4 the stride is 3, giving {0, 3, 6, 9}, {1, 4, 7} and {2, 5, 8}.
			std::vector<int> subset;
			for (int j = 0; j < s && offset + j * m < n; ++j)
				subset.push_back(offset + j * m);
			subsets.push_back(std::move(subset));
		}
		return subsets;
	}

	std::vector<std::vector<int>> computeRandom(int n, int s)
	{
		const auto ticks = std::chrono::system_clock::now().time_since_epoch().count();
		return computeRandom(n, s, static_cast<std::uint32_t>(ticks));
	}

	std::vector<std::vector<int>> computeRandom(int n, int s, std::uint32_t seed)
	{
		if (n < 1 || s < 1)
			return {};
		std::mt19937 rng(seed);
		std::vector<int> permutation(static_cast<size_t>(n));
		for (int i = 0; i < n; ++i)
		{
			// Shuffles while filling: the entry at d moves to the new slot i and i takes its
			// place, so the first i + 1 slots always hold a permutation of 0..i.
			const int d = std::uniform_int_distribution<int>(0, i)(rng);
			permutation[size_t(i)] = permutation[size_t(d)];
			permutation[size_t(d)] = i;
		}
		std::vector<std::vector<int>> subsets;
		// The last run may be shorter: 10 frames with s = 4 give 4, 4 and 2.
		for (int start = 0; start < n; start += s)
			subsets.emplace_back(permutation.begin() + start, permutation.begin() + std::min(n, start + s));
		return subsets;
	}
}
