#pragma once
// Folds of many items in chunks whose bounds depend on the item count alone: threads take chunks
// as they come free, so a core busy with other work costs its share rather than holding up the
// whole team, and the partial results come back in item order, so that combining them in order
// gives the same floating-point result with any number of threads.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Kestrion::ImageMath
{
	/// Folds items [0, count) in chunks of `chunk` items by a team of at most `team` threads:
	/// fold(begin, end, partial) fills the partial result of one chunk, which starts as `start`.
	/// Returns the partials in item order. A single chunk is folded by the calling thread.
	template <class Partial, class Fold>
	std::vector<Partial> foldChunks(std::int64_t count, std::int64_t chunk, int team, const Partial& start, const Fold& fold)
	{
		chunk = std::max<std::int64_t>(chunk, 1);
		const std::int64_t chunks = (std::max<std::int64_t>(count, 0) + chunk - 1) / chunk;
		std::vector<Partial> partials(static_cast<size_t>(chunks), start);
		const int threads = static_cast<int>(std::clamp<std::int64_t>(chunks, 1, std::max(team, 1)));
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
		for (std::int64_t k = 0; k < chunks; ++k)
			fold(k * chunk, std::min(count, (k + 1) * chunk), partials[static_cast<size_t>(k)]);
		return partials;
	}
}
