#pragma once
// A CT-like volume from a closed surface mesh, for DRRs that show the object's outline: per voxel,
// with d the distance (mm) from the voxel centre to the surface,
//     inside:  exp(-insideDecay d)
//     outside: firstOutsideAmplitude exp(-firstOutsideDecay d) + secondOutsideAmplitude exp(-secondOutsideDecay d).
// The volume covers the mesh's bounds plus 10 mm, at an isotropic "spacing", centred on the bounds.
//
// The first compute makes the volume, which takeOutput hands over; the algorithm keeps writing
// into that same set on every later compute (each one re-sizes it to the current settings), so it
// must not outlive it (survivesDataDeletion says so).
//
// Status: Unusable for a spacing that is not positive and finite or a volume of more than 2^27
// voxels; Error when the distance or label map cannot be computed; Success once a volume is written.
#include "frame/sdk/Parameter.h"
#include "host/lib/Algorithm.h"

#include <memory>

namespace Kestrion
{
	class Mesh;
	class SharedImage;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class SyntheticCTFromMeshAlgorithm : public Algorithm
	{
	public:
		/// Neither pointer is owned; a null target makes the algorithm create its own volume.
		SyntheticCTFromMeshAlgorithm(Mesh* mesh, SharedImageSet* target);
		~SyntheticCTFromMeshAlgorithm() override;

		/// Exactly one data item, a mesh.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		void compute() override;
		OwningDataList takeOutput() override;
		bool survivesDataDeletion(const Data* data) const override;

		/// With a mesh: keeps it and rebuilds the volume. With null: zeroes the target volume.
		void setMesh(Mesh* mesh);
		void update();

		/// The set updates write into (null before the first volume when none was given).
		SharedImageSet* targetVolume() const { return m_targetVolume; }

		Parameter<double> p_spacing{"spacing", 1.0, this};
		Parameter<double> p_insideDecay{"insideDecay", 0.5, this};
		Parameter<double> p_firstOutsideDecay{"firstOutsideDecay", 10.0, this};
		Parameter<double> p_firstOutsideAmplitude{"firstOutsideAmplitude", 1.0, this};
		Parameter<double> p_secondOutsideDecay{"secondOutsideDecay", 0.2, this};
		Parameter<double> p_secondOutsideAmplitude{"secondOutsideAmplitude", 0.2, this};

		/// Largest volume made, in voxels.
		static constexpr long long maxVoxels = 1LL << 27;

	private:
		void zeroTarget();
		/// Sizes the target (and the working images) to the mesh; Unusable for bad settings.
		int buildGeometry();
		bool useGpuRoute() const;
		bool computeDistances();
		bool computeLabels();

		Mesh* m_mesh = nullptr;
		bool m_rebuild = false;
		std::unique_ptr<SharedImageSet> m_ownedOutput;
		SharedImageSet* m_targetVolume = nullptr;
		std::unique_ptr<SharedImage> m_indexImage;
		std::unique_ptr<SharedImageSet> m_labelSet;
	};
}
