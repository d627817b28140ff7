#include "host/app/CompareCommand.h"

#include "host/app/Commands.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Kestrion::App
{
	namespace
	{
		/// Whether voxel (x, y, z) lies in the region; distances are taken between voxel centres
		/// and the volume centre in mm.
		bool inRegion(const ImageDescriptor& d, ComparisonRegion region, int x, int y, int z)
		{
			if (region == ComparisonRegion::All)
				return true;
			const double dx = (x + 0.5 - 0.5 * d.width) * d.spacing.x();
			const double dy = (y + 0.5 - 0.5 * d.height) * d.spacing.y();
			const double dz = (z + 0.5 - 0.5 * d.slices) * d.spacing.z();
			const double radius = 0.25 * d.width * d.spacing.x();
			const double halfHeight = 0.25 * d.slices * d.spacing.z();
			return dx * dx + dy * dy <= radius * radius && std::abs(dz) <= halfHeight;
		}

		const MemImage* firstImage(const OwningDataList& inputs)
		{
			for (int i = 0; i < inputs.size(); ++i)
				if (const auto* set = dynamic_cast<const SharedImageSet*>(inputs.get(i)); set && set->size() > 0)
					return set->get(0) ? set->get(0)->mem() : nullptr;
			return nullptr;
		}
	}

	bool compareImages(const MemImage& test, const MemImage& reference, ComparisonRegion region, Comparison& result)
	{
		const ImageDescriptor& t = test.descriptor();
		const ImageDescriptor& r = reference.descriptor();
		if (t.width != r.width || t.height != r.height || t.slices != r.slices || t.channels != r.channels)
			return false;
		result = {};
		double sumSquares = 0.0, sumReference = 0.0;
		for (int z = 0; z < r.slices; ++z)
			for (int y = 0; y < r.height; ++y)
				for (int x = 0; x < r.width; ++x)
				{
					if (!inRegion(r, region, x, y, z))
						continue;
					for (int c = 0; c < r.channels; ++c)
					{
						const std::int64_t k = reference.index(x, y, z, c);
						const double ref = r.storageToOriginal(reference.valueAt(k));
						const double diff = t.storageToOriginal(test.valueAt(k)) - ref;
						sumSquares += diff * diff;
						sumReference += ref * ref;
						result.maxAbsDifference = std::max(result.maxAbsDifference, std::abs(diff));
						++result.voxels;
					}
				}
		if (result.voxels > 0)
		{
			result.rmse = std::sqrt(sumSquares / static_cast<double>(result.voxels));
			result.referenceRms = std::sqrt(sumReference / static_cast<double>(result.voxels));
		}
		return true;
	}

	int compareInputs(const CommandLine& line, Progress& progress)
	{
		OwningDataList test, reference;
		if (const int status = loadInputs({line.inputs[0]}, test, progress))
			return status;
		if (const int status = loadInputs({line.inputs[1]}, reference, progress))
			return status;
		const MemImage* a = firstImage(test);
		const MemImage* b = firstImage(reference);
		if (!a || !b)
			return error(kFailed, "compare needs an image in each input");
		const ComparisonRegion region = line.region == "cylinder" ? ComparisonRegion::CentralCylinder : ComparisonRegion::All;
		Comparison c;
		if (!compareImages(*a, *b, region, c))
			return error(kFailed, "the images differ in size: " + a->descriptor().toString() + " against " + b->descriptor().toString());
		if (c.voxels == 0)
			return error(kFailed, "the region holds no voxel");
		std::printf("region:            %s, %lld voxels\n", region == ComparisonRegion::All ? "all voxels" : "central cylinder", static_cast<long long>(c.voxels));
		std::printf("RMSE:              %.6g\n", c.rmse);
		std::printf("reference RMS:     %.6g\n", c.referenceRms);
		std::printf("relative RMSE:     %.6g\n", c.referenceRms > 0 ? c.rmse / c.referenceRms : 0.0);
		std::printf("max |difference|:  %.6g\n", c.maxAbsDifference);
		return 0;
	}
}
