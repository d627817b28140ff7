#include "solvers/IsotropicTV.h"

#include "operators/OutputUpdate.h"
#include "solvers/FiniteDifferences.h"

#include <stdexcept>

namespace Kestrion::CT
{
	namespace
	{
		// Small enough to leave every non-zero gradient length unchanged in single precision.
		constexpr float epsilon = 1e-32f;
	}

	IsotropicTV::IsotropicTV(const SharedImageSet& volume)
		: Functional(std::make_unique<FiniteDifferences>(volume), nullptr, false)
	{
	}

	IsotropicTV::~IsotropicTV() = default;

	float IsotropicTV::evalImpl(const SharedImageSet& r) const
	{
		if (r.empty())
			return 0.0f;
		return static_cast<float>(detail::readLeaf(r).length().sum(Selection()).sum());
	}

	Status IsotropicTV::gradientImpl(const SharedImageSet& r, SharedImageSet& out) const
	{
		if (r.empty())
			return Status::Success;
		const ImageDescriptor& d = r.get(-1)->descriptor();
		const int axes = d.slices > 1 ? 3 : (d.height > 1 ? 2 : 1);
		// The residual is read once per voxel and its length computed once, then spread over the axes.
		ImageMath::StashVariable<double> v(axes);
		const auto normalised = ImageMath::stash(
		    detail::readLeaf(r), v / (v.pow2().channelSum() + ImageMath::Scalar<float>(epsilon)).sqrt().streamChannels(axes));
		ImageMath::SetLeaf target(out);
		return target.assign(normalised) ? Status::Success : Status::Failed;
	}

	std::unique_ptr<LinearOperator> IsotropicTV::hessianImpl(const SharedImageSet&) const
	{
		throw std::runtime_error("Not implemented");
	}
}
