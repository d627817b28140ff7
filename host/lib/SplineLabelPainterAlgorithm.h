#pragma once
// Paints a tube around a spline into a label volume: the output is an 8-bit unsigned volume on the
// grid of the input set's representative image (sizes, spacing, placement) whose voxels are 1 where
// the voxel centre lies within "radius" mm of the curve and 0 elsewhere. The curve is followed as
// a polyline of samples "sampleDistance" mm apart (0: half the smallest voxel spacing). A radius
// of 0 or less, or no spline, paints nothing; an input without an image fails with status
// Unusable and no output.
#include "frame/sdk/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/Spline.h"

#include <memory>

namespace Kestrion
{
	class SharedImageSet;

	class SplineLabelPainterAlgorithm : public Algorithm
	{
	public:
		explicit SplineLabelPainterAlgorithm(const SharedImageSet& grid);
		~SplineLabelPainterAlgorithm() override;

		void setSpline(const Spline& spline) { m_spline = spline; }
		const Spline& spline() const { return m_spline; }

		void compute() override;
		OwningDataList takeOutput() override;

		Parameter<double> p_radius{"radius", 1.0, this};
		Parameter<double> p_sampleDistance{"sampleDistance", 0.0, this};

	private:
		const SharedImageSet& m_grid;
		Spline m_spline;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
