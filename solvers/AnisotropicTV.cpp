/*
 * Supplies an absolute-sum value and an elementwise sign gradient for a difference image r; the
 * FiniteDifferences operator handed to the Functional base ties r to the volume.
 */
#include "solvers/AnisotropicTV.h"

#include "operators/OutputUpdate.h"
#include "solvers/FiniteDifferences.h"

#include <stdexcept>

namespace Kestrion::CT
{
	AnisotropicTV::AnisotropicTV(const SharedImageSet& volume)
		: Functional(std::make_unique<FiniteDifferences>(volume), nullptr, false)
	{
	}

	AnisotropicTV::~AnisotropicTV() = default;

	float AnisotropicTV::evalImpl(const SharedImageSet& r) const
	{
		if (r.empty())
			return 0.0f;
		// The inner sum reduces voxels per channel, the outer adds the channels: 2, -3 and 0 give
		// 5.
		return static_cast<float>(detail::readLeaf(r).abs().sum(Selection()).sum());
	}

	Status AnisotropicTV::gradientImpl(const SharedImageSet& r, SharedImageSet& out) const
	{
		ImageMath::SetLeaf target(out);
		return target.assign(detail::readLeaf(r).sign()) ? Status::Success : Status::Failed;
	}

	std::unique_ptr<LinearOperator> AnisotropicTV::hessianImpl(const SharedImageSet&) const
	{
		throw std::runtime_error("Not implemented");
	}
}
