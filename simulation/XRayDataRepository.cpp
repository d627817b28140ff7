#include "simulation/XRayDataRepository.h"

#include "frame/EncipheredRepository.h"
#include "host/core/Resource.h"

#include <memory>

// Generated at build time (cmake/KestrionXRayData.cmake).
const Kestrion::Resource::Table& kestrionResources_KestrionCTXRayData();

namespace Kestrion::CT::Spectral
{
	const Resource::Table& xrayDataTable() { return kestrionResources_KestrionCTXRayData(); }
}

namespace
{
	using namespace Kestrion;

	class Repository_KestrionCTXRayData : public CT::EncipheredRepository
	{
	public:
		Repository_KestrionCTXRayData()
			: CT::EncipheredRepository(CT::Spectral::k_xrayDataRepository, CT::Spectral::xrayDataTable())
		{
		}
	};

	/// Filled completely before the host sees it; the base's destructor takes it out of the
	/// registry when the library unloads.
	struct RegisteredRepository
	{
		RegisteredRepository() { Resource::addRepository(&repository); }
		Repository_KestrionCTXRayData repository;
	};

	const RegisteredRepository repositoryInstance;
}
