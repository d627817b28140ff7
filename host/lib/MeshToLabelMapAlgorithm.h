#pragma once
// Label map of a closed surface mesh: 1 for voxels whose centre lies inside the mesh, 0 outside,
// decided by the parity of a ray's crossings with the surface. The grid is that of a reference
// image set (its first image), or, without one, the mesh's bounds at 1 mm.
#include "frame/sdk/Parameter.h"
#include "host/lib/Algorithm.h"

#include <memory>

namespace Kestrion
{
	class Mesh;
	class SharedImageSet;

	class MeshToLabelMapAlgorithm : public Algorithm
	{
	public:
		MeshToLabelMapAlgorithm(const Mesh& mesh, const SharedImageSet* reference);
		~MeshToLabelMapAlgorithm() override;

		/// A new unsigned 8-bit label set on the reference grid, handed over by takeOutput.
		void compute() override;
		OwningDataList takeOutput() override;

		/// Fills the first image of `labels` (unsigned 8-bit, one channel) in place. The optional
		/// expression of the host's interface is not supported here and must be null. False, with
		/// an error logged, when the set cannot hold labels.
		bool computeGPU(SharedImageSet& labels, const void* expression);

		/// Whether compute may use the GPU; this implementation always computes on the CPU.
		Parameter<bool> p_useGpu{"useGpu", true, this};

	private:
		const Mesh& m_mesh;
		const SharedImageSet* m_reference;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
