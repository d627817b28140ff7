#pragma once
// A measure of one image, as used by auto-focus style optimisations. Mode 2 (Sharpness) is the
// mean squared gradient of the image, read from its current copy (the GPU copy is downloaded when
// it is the newer one):
//
//   v'(p)  = v(p)                                  without thresholds,
//          = clamp((v(p) - lo) / (hi - lo), 0, 1)  with useThresholds and hi > lo,
//   S      = 1/|P| * sum over p in P of sum over the axes a of (v'(p + e_a) - v'(p))^2,
//
// where P holds the voxels whose forward neighbours along every axis of more than one voxel lie
// inside the inner box, the image less floor(border * size) voxels at both ends of each axis
// (border is a fraction, clamped to [0, 0.49]). Only the first channel is read. A blurred image
// has less gradient energy than a sharp one of the same content, so larger means sharper.
//
// Other modes are not offered here: compute logs an error and returns NaN for them, as it does for
// an image without voxels in P.
namespace Kestrion
{
	class SharedImage;

	class GlImageMetric
	{
	public:
		enum Mode : int
		{
			Sharpness = 2
		};

		explicit GlImageMetric(int mode = Sharpness);

		int mode() const { return m_mode; }
		void setSharpnessMinIntensity(double v) { m_min = v; }
		void setSharpnessMaxIntensity(double v) { m_max = v; }
		void setSharpnessBorder(double v) { m_border = v; }
		double sharpnessMinIntensity() const { return m_min; }
		double sharpnessMaxIntensity() const { return m_max; }
		double sharpnessBorder() const { return m_border; }

		/// Whether the intensity bounds apply.
		bool useThresholds = false;

		double compute(SharedImage& image) const;

	private:
		int m_mode;
		double m_min = 0.0;
		double m_max = 1.0;
		double m_border = 0.0;
	};
}
