/*
 * Fills a shared result matrix from a pool of tasks, one per node, and merges per-channel
 * candidates that carry their ranking key in the last component. Tasks compute independently and
 * share only the outputs, a mutex and a success flag. The flag is read once the pool's block has
 * ended.
 */
#include "host/lib/ImageMathReduction.h"

#include "host/core/Log.h"
#include "host/core/ThreadPool.h"

#include <atomic>
#include <mutex>

namespace Kestrion::ImageMath::internal
{
	bool reduceThreadPool(Eigen::MatrixXd& results, const std::vector<int>& indices, const std::vector<std::unique_ptr<ReductionWrapperBase>>& nodes,
	                      std::vector<PositionMatrix>* positions)
	{
		// Declared outside the pool's block because queued tasks hold references to both; they
		// must outlive the pool.
		std::atomic<bool> ok{true};
		std::mutex resultMutex;
		{
			Threading::ThreadPool pool(0);
			for (size_t k = 0; k < nodes.size(); ++k)
			{
				pool.enqueue([&, k] {
					std::vector<Eigen::Vector4i> local;
					// Evaluated before taking the lock, so nodes run concurrently and only the
					// copy into the shared matrices is serialised.
					const Eigen::VectorXd r = nodes[k]->eval(positions ? &local : nullptr);
					const int column = indices[k];
					std::lock_guard lock(resultMutex);
					if (r.size() != results.rows())
					{
						ok = false;
						return;
					}
					results.col(column) = r;
					if (positions)
						for (size_t c = 0; c < positions->size() && c < local.size(); ++c)
						{
							(*positions)[c].col(column) = local[c];
							(*positions)[c](3, column) = column;
						}
				});
			}
			pool.waitUntilFinished(0);
		}
		if (!ok)
			Log::log(Log::Error, "ImageMath", "A frame of a set reduction could not be reduced");
		return ok;
	}

	void vec4argmax(std::vector<Eigen::Vector4d>& accumulators, const std::vector<Eigen::Vector4d>& candidates)
	{
		// The strict comparison keeps the accumulator on ties and ignores candidates whose key is
		// NaN.
		for (size_t c = 0; c < accumulators.size() && c < candidates.size(); ++c)
			if (candidates[c][3] > accumulators[c][3])
				accumulators[c] = candidates[c];
	}

	void vec4argmin(std::vector<Eigen::Vector4d>& accumulators, const std::vector<Eigen::Vector4d>& candidates)
	{
		for (size_t c = 0; c < accumulators.size() && c < candidates.size(); ++c)
			if (candidates[c][3] < accumulators[c][3])
				accumulators[c] = candidates[c];
	}
}
