#pragma once
// Distance volume of a surface mesh: per voxel the distance in mm from the voxel centre to the
// nearest point of the mesh surface.
//
// compute() makes a float volume of its own ("spacing" mm, the mesh's bounds plus two voxels on
// every side) and hands it over through takeOutput. computeDistanceVolumeGPU writes into the grid
// of a given image instead; this stand-in computes on the CPU and leaves the image's CPU copy as
// the newer one, so its GPU copy is uploaded before the next GPU use.
#include "frame/sdk/Parameter.h"
#include "host/lib/Algorithm.h"

#include <memory>
#include <optional>

namespace Kestrion
{
	class Mesh;
	class SharedImage;
	class SharedImageSet;

	class DistanceVolumeAlgorithm : public Algorithm
	{
	public:
		explicit DistanceVolumeAlgorithm(const Mesh& mesh);
		~DistanceVolumeAlgorithm() override;

		void compute() override;
		OwningDataList takeOutput() override;

		/// Writes distances onto the grid of `target` (one float channel). `signedDistance` makes
		/// voxels inside the mesh negative; `fullVolume` false leaves voxels farther than
		/// `maxDistance` mm (when given) at that value. The working image is not needed by this
		/// implementation. False, with an error logged, when the target cannot hold distances.
		bool computeDistanceVolumeGPU(const Mesh& mesh, SharedImage* workingImage, SharedImage& target, bool signedDistance, bool fullVolume,
			std::optional<unsigned> maxDistance);

		Parameter<double> p_spacing{"spacing", 1.0, this};
		/// Negative distances inside the mesh.
		Parameter<bool> p_signedDistance{"signedDistance", false, this};
		/// Distances divided by the largest one.
		Parameter<bool> p_normalize{"normalize", false, this};
		/// Whether compute may use the GPU; this implementation always computes on the CPU.
		Parameter<bool> p_useGpu{"useGpu", true, this};

	private:
		const Mesh& m_mesh;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
