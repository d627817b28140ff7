#include "solvers/LaplaceOperator.h"

#include "solvers/FrameKernel.h"

#include <algorithm>

namespace Kestrion::CT
{
	LaplaceOperator::LaplaceOperator(const SharedImageSet& domain)
		: LinearOperatorEvalInputExpr<true>(&domain, &domain)
	{
	}

	LaplaceOperator::~LaplaceOperator() = default;

	std::unique_ptr<LinearOperator> LaplaceOperator::clone() const { return std::make_unique<LaplaceOperator>(domainRef()); }

	Status LaplaceOperator::apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		detail::FrameKernel kernel;
		kernel.category = "CT.LaplaceOperator";
		kernel.action = [&](int i) {
			return input.selection().isSelected(i, Selection::NoneSelectsAll) ? detail::FrameAction::Compute : detail::FrameAction::Skip;
		};
		kernel.check = [](int) { return std::string_view{}; };
		kernel.compute = [](const detail::FrameValues& v, detail::FrameValues& r) {
			const int axes = v.slices > 1 ? 3 : (v.height > 1 ? 2 : 1);
			const int extent[3] = {v.width, v.height, v.slices};
			for (int z = 0; z < v.slices; ++z)
				for (int y = 0; y < v.height; ++y)
					for (int x = 0; x < v.width; ++x)
					{
						const int p[3] = {x, y, z};
						const double centre = v.at(x, y, z, 0);
						double sum = 0.0;
						for (int a = 0; a < axes; ++a)
						{
							// Edge-repeating reads: a missing neighbour is the voxel itself.
							int next[3] = {x, y, z};
							int previous[3] = {x, y, z};
							next[a] = std::min(p[a] + 1, extent[a] - 1);
							previous[a] = std::max(p[a] - 1, 0);
							sum += (v.at(next[0], next[1], next[2], 0) - 2.0 * centre) + v.at(previous[0], previous[1], previous[2], 0);
						}
						r.at(x, y, z, 0) = sum;
					}
		};
		return detail::runFrameKernel(kernel, input, output, update);
	}

	Status LaplaceOperator::applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		return apply(input, output, update);
	}
}
