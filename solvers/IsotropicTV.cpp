/*
 * Computes total variation in two ways that must agree. The general path lets the
 * finite-difference operator form one channel per axis, from which evalImpl sums the vector
 * lengths and gradientImpl normalises them. For plain float volumes, evalDirect skips that
 * intermediate set and walks the voxels once through isotropicVariation. A change to the
 * differences or to the boundary rule in one path has to be made in the other as well.
 */
#include "solvers/IsotropicTV.h"

#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/ChunkedFold.h"
#include "operators/OutputUpdate.h"
#include "solvers/FiniteDifferences.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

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

	double isotropicVariation(const float* v, const ImageDescriptor& d, int axes)
	{
		const std::int64_t w = d.width, h = d.height, n = d.slices;
		// Chunks of whole rows, about 32 Ki voxels (tens of microseconds) each: threads take them as
		// they come free, and their sums are added in row order.
		const std::int64_t rowsPerChunk = std::max<std::int64_t>(1, 32768 / std::max<std::int64_t>(w, 1));
		// The chunk size depends on the width alone: 512 voxels per row give 64 rows per chunk,
		// and very wide rows still give 1. The thread count thus changes who computes a partial
		// sum, not which voxels it holds.
		const std::vector<double> partials =
		    ImageMath::foldChunks(h * n, rowsPerChunk, omp_get_max_threads(), 0.0, [&](std::int64_t first, std::int64_t end, double& sum) {
			    for (std::int64_t r = first; r < end; ++r)
			    {
				    // Rows are numbered through all slices: with h = 512, row 1030 is y = 6 in
				    // slice z = 2.
				    const std::int64_t y = r % h, z = r / h;
				    const float* row = v + r * w;
				    // A null pointer marks a neighbour beyond the frame, which reads as 0. A last
				    // voxel of value 3 therefore has a difference of -3 along that axis, not 0.
				    const float* below = y + 1 < h ? row + w : nullptr;
				    const float* behind = z + 1 < n ? row + w * h : nullptr;
				    for (std::int64_t x = 0; x < w; ++x)
				    {
					    const float c = row[x];
					    const float dx = (x + 1 < w ? row[x + 1] : 0.0f) - c;
					    float sq = dx * dx;
					    if (axes > 1)
					    {
						    const float dy = (below ? below[x] : 0.0f) - c;
						    sq += dy * dy;
					    }
					    if (axes > 2)
					    {
						    const float dz = (behind ? behind[x] : 0.0f) - c;
						    sq += dz * dz;
					    }
					    sum += std::sqrt(sq);
				    }
			    }
		    });
		double total = 0.0;
		for (double partial : partials)
			total += partial;
		return total;
	}

	std::optional<float> IsotropicTV::evalDirect(const SharedImageSet& x) const
	{
		// Returning nullopt here or below hands the input to the residual path, which then reports
		// any mismatch.
		const LinearOperator* differences = residual() ? residual()->A() : nullptr;
		if (!differences || !differences->domain() || differences->domain()->empty() || x.size() != differences->domainRef().size())
			return std::nullopt;
		const int axes = differences->domainRef().get(-1)->descriptor().dimension();
		// All selected frames are checked before any voxels are fetched, so an unsuitable later
		// frame costs no wasted summation or transfer.
		std::vector<int> counted;
		for (int i = 0; i < x.size(); ++i)
		{
			if (!x.selection().isSelected(i, Selection::NoneSelectsAll))
				continue;
			const ImageDescriptor& d = x.get(i)->descriptor();
			if (d.pixelType != PixelType::Float || d.channels != 1 || d.scale != 1.0 || d.shift != 0.0 || d.dimension() != axes)
				return std::nullopt;
			counted.push_back(i);
		}
		double total = 0.0;
		for (int i : counted)
		{
			// Brings a frame that only the GPU holds to the CPU once.
			const MemImage* mem = x.get(i)->mem();
			if (!mem)
				return std::nullopt;
			total += isotropicVariation(static_cast<const float*>(mem->rawData()), x.get(i)->descriptor(), axes);
		}
		return static_cast<float>(total);
	}

	float IsotropicTV::evalImpl(const SharedImageSet& r) const
	{
		if (r.empty())
			return 0.0f;
		// The length is taken across the channels of each voxel, one per axis, then summed over
		// voxels and frames.
		return static_cast<float>(detail::readLeaf(r).length().sum(Selection()).sum());
	}

	Status IsotropicTV::gradientImpl(const SharedImageSet& r, SharedImageSet& out) const
	{
		if (r.empty())
			return Status::Success;
		const ImageDescriptor& d = r.get(-1)->descriptor();
		// This must match the number of channels the difference operator writes: a 512 x 512 frame
		// with one slice has 2.
		const int axes = d.slices > 1 ? 3 : (d.height > 1 ? 2 : 1);
		// The residual is read once per voxel and its length computed once, then spread over the axes.
		ImageMath::StashVariable<double> v(axes);
		// In a flat region the quotient is 0 / sqrt(1e-32) = 0 / 1e-16 = 0, where without epsilon
		// it would be 0 / 0. The single length per voxel is repeated over the channels to divide
		// each component.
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
