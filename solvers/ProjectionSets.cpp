#include "solvers/ProjectionSets.h"

#include "geometry/ProjectionSubsets.h"

namespace Kestrion::CT
{
	ProjectionSets::ProjectionSets(const ConeBeamGeometry* geometry)
		: m_geometry(geometry)
	{
	}

	void ProjectionSets::compute(int n, int s)
	{
		if (n <= 0)
			return;
		if (m_mode == Orthogonal)
			m_subsets = computeOrthogonal(n, s);
		else if (m_mode == Random)
			m_subsets = computeRandom(n, s);
	}
}
