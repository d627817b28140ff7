#pragma once
// Compiled half of the expression engine's reductions: the node interface and the pool that
// reduces deferred frames of a set.
#include "host/lib/ImageMathNodes.h"
#include "host/lib/Selection.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Kestrion::ImageMath::internal
{
	class ReductionWrapperBase
	{
	public:
		explicit ReductionWrapperBase(const Selection& selection = {})
			: m_selection(selection)
		{
		}
		virtual ~ReductionWrapperBase() = default;
		virtual const GlExprInterface& operand() const = 0;
		virtual GlExprInterface& operand() = 0;
		virtual const ImgOps::BinaryImgOpGl& op() const = 0;
		/// One value per channel; empty on failure (logged). Positions, when asked for and the
		/// operation has them, get one entry per channel appended.
		virtual Eigen::VectorXd eval(std::vector<Eigen::Vector4i>* positions) const = 0;

	protected:
		Selection m_selection;
	};

	using PositionMatrix = Eigen::Matrix<int, 4, Eigen::Dynamic>;

	/// Runs eval of every node on a thread pool; node k's values go to column indices[k] of
	/// `results` and, with position matrices, its positions to column indices[k] of each channel's
	/// matrix with the fourth component set to indices[k]. Returns false (logged) when a node
	/// produced no values; its column is left as it was.
	bool reduceThreadPool(Eigen::MatrixXd& results, const std::vector<int>& indices, const std::vector<std::unique_ptr<ReductionWrapperBase>>& nodes,
	                      std::vector<PositionMatrix>* positions);

	/// Per channel, the accumulator takes the candidate when the candidate's fourth component is larger.
	void vec4argmax(std::vector<Eigen::Vector4d>& accumulators, const std::vector<Eigen::Vector4d>& candidates);
	/// Per channel, the accumulator takes the candidate when the candidate's fourth component is smaller.
	void vec4argmin(std::vector<Eigen::Vector4d>& accumulators, const std::vector<Eigen::Vector4d>& candidates);

	/// Pixel (x, y, z) of linear pixel index p in a width x height grid; 64-bit throughout.
	inline Eigen::Vector3i pixelPosition(std::int64_t p, std::int64_t width, std::int64_t height)
	{
		return {static_cast<int>(p % width), static_cast<int>((p / width) % height), static_cast<int>(p / (width * height))};
	}

	/// First pixel and pixel count of thread t among `threads` for n pixels (the first n mod T
	/// threads take one more).
	inline std::pair<std::int64_t, std::int64_t> pixelRange(std::int64_t n, int threads, int t)
	{
		const std::int64_t chunk = n / threads;
		const std::int64_t rest = n % threads;
		return {t * chunk + std::min<std::int64_t>(t, rest), chunk + (t < rest ? 1 : 0)};
	}
}
