#include "host/gl/InvertDeformationAlgorithm.h"

#include "host/gl/Deformation.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion
{
	InvertDeformationAlgorithm::InvertDeformationAlgorithm(const SharedImageSet& set)
		: m_set(set)
	{
	}

	InvertDeformationAlgorithm::~InvertDeformationAlgorithm() = default;

	void InvertDeformationAlgorithm::compute()
	{
		m_inverse.reset();
		const auto deformation = m_set.deformation();
		if (!deformation)
		{
			m_status = Unusable;
			return;
		}
		m_inverse = deformation->inverted();
		m_status = m_inverse ? Success : Error;
	}
}
