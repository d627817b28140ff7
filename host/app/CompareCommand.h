#pragma once
// "kestrion compare": how far one volume is from another, for checking a reconstruction against
// the phantom it was simulated from.
#include "host/app/CommandLine.h"
#include "host/lib/Progress.h"

#include <cstdint>

namespace Kestrion
{
	class MemImage;
}

namespace Kestrion::App
{
	/// Voxel-wise differences of a test image against a reference image of the same size, in
	/// original intensities (shift and scale undone).
	struct Comparison
	{
		std::int64_t voxels = 0;
		double rmse = 0.0;
		/// Root mean square of the reference over the same voxels; the scale the RMSE is read against.
		double referenceRms = 0.0;
		double maxAbsDifference = 0.0;
	};

	/// The region compared: every voxel, or the central cylinder along z whose radius is a quarter
	/// of the volume's width and whose height is half the volume's height (in mm, so anisotropic
	/// spacing keeps the region round), where reconstructions of a circular scan are complete.
	enum class ComparisonRegion
	{
		All,
		CentralCylinder
	};

	/// False when the images differ in size or channel count.
	bool compareImages(const MemImage& test, const MemImage& reference, ComparisonRegion region, Comparison& result);

	/// Loads the two inputs (test first, then reference), compares the first frame of the first
	/// image set of each and prints the figures.
	int compareInputs(const CommandLine& line, Progress& progress);
}
