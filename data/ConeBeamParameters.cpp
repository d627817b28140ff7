#include "data/ConeBeamParameters.h"

#include <cstddef>

namespace Kestrion::CT
{
	ConeBeamParameters::ConeBeamParameters()
	{
		for (const auto& row : kConeBeamParameterTable)
			this->*row.member = row.defaultValue;
	}

	const char* ConeBeamParameters::parName(int k) { return k >= 0 && k < numPars() ? kConeBeamParameterTable[std::size_t(k)].displayName : nullptr; }

	double& ConeBeamParameters::par(int k) { return this->*kConeBeamParameterTable[std::size_t(k)].member; }

	double ConeBeamParameters::par(int k) const { return this->*kConeBeamParameterTable[std::size_t(k)].member; }
}
