#pragma once
// Registration of X-ray shots to a closed surface mesh: the mesh becomes a CT-like synthetic
// volume, to which an embedded X-ray 2D/3D registration registers the shots. The synthetic-CT
// algorithm stays alive and rewrites that same volume when it is computed again with other
// settings, so the registration's next run works on the new volume without being rebuilt.
//
// Its settings are the embedded registration's (levels, initialisation, the nested GPU
// registration with its optimiser, the history), read and written through it. Its results are
// the synthetic CT, carrying the poses the registration stashed, and, after a successful run,
// a copy of the shots with the registered geometry: the shots are the caller's, and a host
// that writes what an algorithm hands out would otherwise not see what was registered.
#include "host/lib/Algorithm.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "simulation/SyntheticCTFromMeshAlgorithm.h"

#include <memory>

namespace Kestrion
{
	class Mesh;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class Mesh2D3DRegistrationAlgorithm : public Algorithm
	{
	public:
		/// Throws std::runtime_error when the shots are not cone-beam data or no synthetic volume
		/// can be made from the mesh.
		Mesh2D3DRegistrationAlgorithm(SharedImageSet& shots, Mesh& mesh);
		~Mesh2D3DRegistrationAlgorithm() override;

		/// Exactly two items: one mesh and one X-ray image set.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		/// Runs the embedded registration; its status becomes this algorithm's.
		void compute() override;
		/// The synthetic CT on the first call, then a copy of the shots registered since the last
		/// call (once per successful run), then whatever the registration hands over.
		OwningDataList takeOutput() override;
		bool survivesDataDeletion(const Data* data) const override;

		XRay2D3DRegistrationAlgorithm& registration() { return *m_registration; }
		SyntheticCTFromMeshAlgorithm& syntheticCTAlgorithm() { return *m_syntheticCTAlgorithm; }
		/// The synthetic volume (also after takeOutput handed it over).
		SharedImageSet* syntheticCT() const { return m_volume; }

	private:
		std::unique_ptr<SharedImageSet> m_syntheticCT;
		SharedImageSet* m_volume = nullptr;
		std::unique_ptr<SyntheticCTFromMeshAlgorithm> m_syntheticCTAlgorithm;
		std::unique_ptr<XRay2D3DRegistrationAlgorithm> m_registration;
		SharedImageSet* m_shots = nullptr;
		/// A run succeeded since the last takeOutput.
		bool m_registered = false;
	};
}
