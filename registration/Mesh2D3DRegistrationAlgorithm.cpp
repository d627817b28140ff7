/*
 * Builds a synthetic volume from the mesh once, at construction, and leaves each run to an
 * embedded X-ray registration between that volume and the caller's shots. Settings pass straight
 * through to it. A run records whether it succeeded, and takeOutput uses that record to decide
 * whether a copy of the shots is due.
 */
#include "registration/Mesh2D3DRegistrationAlgorithm.h"

#include "data/ConeBeamUtils.h"
#include "host/lib/Mesh.h"
#include "host/lib/SharedImageSet.h"

#include <stdexcept>

namespace Kestrion::CT
{
	Mesh2D3DRegistrationAlgorithm::Mesh2D3DRegistrationAlgorithm(SharedImageSet& shots, Mesh& mesh)
	{
		if (!Utils::isConeBeamData(shots))
			throw std::runtime_error("the shots are not cone-beam projections");
		m_syntheticCTAlgorithm = std::make_unique<SyntheticCTFromMeshAlgorithm>(&mesh, nullptr);
		m_syntheticCTAlgorithm->compute();
		m_volume = m_syntheticCTAlgorithm->targetVolume();
		if (!isSuccess(m_syntheticCTAlgorithm->status()) || !m_volume)
			throw std::runtime_error("no synthetic CT can be made from the mesh");
		m_registration = std::make_unique<XRay2D3DRegistrationAlgorithm>(shots, *m_volume);
		m_shots = &shots;
		m_syntheticCT = m_syntheticCTAlgorithm->takeOutput().extractFirstImage();
	}

	Mesh2D3DRegistrationAlgorithm::~Mesh2D3DRegistrationAlgorithm()
	{
		// The registration goes first because it was built on the volume the other two provide.
		m_registration.reset();
		m_syntheticCTAlgorithm.reset();
		m_syntheticCT.reset();
	}

	bool Mesh2D3DRegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 2)
			return false;
		const std::vector<Mesh*> meshes = data.getSurfaces();
		if (meshes.size() != 1 || !meshes[0])
			return false;
		std::vector<SharedImageSet*> shots;
		for (SharedImageSet* set : data.all<SharedImageSet>())
			if (set->modality() == Data::Modality::Xray)
				shots.push_back(set);
		if (shots.size() != 1 || !Utils::isConeBeamData(*shots[0]) || shots[0]->empty())
			return false;
		// With `out` set, the constructor computes the synthetic CT here and can still throw for
		// data that passed the checks.
		if (out)
			*out = new Mesh2D3DRegistrationAlgorithm(*shots[0], *meshes[0]);
		return true;
	}

	void Mesh2D3DRegistrationAlgorithm::configure(const Properties* p) { m_registration->configure(p); }

	void Mesh2D3DRegistrationAlgorithm::configuration(Properties* p) const { m_registration->configuration(p); }

	void Mesh2D3DRegistrationAlgorithm::compute()
	{
		m_registration->setProgress(m_progress);
		m_registration->compute();
		m_status = m_registration->status();
		// A failed run also clears an earlier success that was not yet collected.
		m_registered = isSuccess(m_status);
	}

	OwningDataList Mesh2D3DRegistrationAlgorithm::takeOutput()
	{
		OwningDataList out;
		if (m_syntheticCT)
			out.add(std::move(m_syntheticCT));
		if (m_registered)
			out.add(m_shots->clone());
		// Without a new run, the next call adds no further copy of the shots.
		m_registered = false;
		for (auto& data : m_registration->takeOutput().release())
			out.add(std::move(data));
		return out;
	}

	bool Mesh2D3DRegistrationAlgorithm::survivesDataDeletion(const Data* data) const
	{
		// The registration refuses to outlive its volume, so this holds even after takeOutput gave
		// the volume away.
		return Algorithm::survivesDataDeletion(data) && m_registration->survivesDataDeletion(data) && m_syntheticCTAlgorithm->survivesDataDeletion(data);
	}
}
