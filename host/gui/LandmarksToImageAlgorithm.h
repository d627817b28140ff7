#pragma once
// Draws point clouds into images: for every frame of a geometry set, a float image of the
// frame's grid and placement (pixel values 0 to 1) with a bright disk of "spotRadius" pixels about
// the projection of every point of the frame's clouds into the frame's plane. Each pixel is split
// into "subsampling" x "subsampling" samples; its value is the largest fraction of them that one
// disk covers, so the spots are anti-aliased and overlapping spots never exceed 1.
//
// compute fails (status 1, logged) when the geometry set has a frame without a valid descriptor,
// a spot radius below 1 or a subsampling below 1; more lists of clouds than frames are refused,
// fewer leave the remaining frames black.
#include "host/lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Kestrion
{
	class PointCloud;
	class SharedImageSet;

	class LandmarksToImageAlgorithm : public Algorithm
	{
	public:
		/// `clouds[i]` are the clouds of frame i (not owned; they must outlive compute).
		LandmarksToImageAlgorithm(SharedImageSet& geometry, std::vector<std::vector<const PointCloud*>> clouds);
		~LandmarksToImageAlgorithm() override;

		void setSpotRadius(int pixels) { m_spotRadius = pixels; }
		void setSubsampling(int samples) { m_subsampling = samples; }

		void compute() override;
		OwningDataList takeOutput() override;

	private:
		SharedImageSet& m_geometry;
		std::vector<std::vector<const PointCloud*>> m_clouds;
		int m_spotRadius = 3;
		int m_subsampling = 3;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
