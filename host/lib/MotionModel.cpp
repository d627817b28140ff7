#include "host/lib/MotionModel.h"

namespace Kestrion
{
	MotionModel::MotionModel() = default;

	MotionModel::MotionModel(int mode)
		: m_mode(mode)
	{
	}

	MotionModel::MotionModel(const MotionModel& other)
		: Configurable(other)
		, p_numControlPoints(other.p_numControlPoints)
		, p_useFirstControlPoint(other.p_useFirstControlPoint)
		, p_useLastControlPoint(other.p_useLastControlPoint)
		, p_optimizeCPPositions(other.p_optimizeCPPositions)
		, p_linkLastCPWithPrevious(other.p_linkLastCPWithPrevious)
		, p_blockMode(other.p_blockMode)
		, m_controlPoints(other.m_controlPoints)
		, m_activeDofs(other.m_activeDofs)
		, m_controlPointLocations(other.m_controlPointLocations)
		, m_frameLocations(other.m_frameLocations)
		, m_blocks(other.m_blocks)
		, m_mode(other.m_mode)
	{
	}

	MotionModel& MotionModel::operator=(const MotionModel& other)
	{
		if (this == &other)
			return *this;
		Configurable::operator=(other);
		p_numControlPoints = other.p_numControlPoints;
		p_useFirstControlPoint = other.p_useFirstControlPoint;
		p_useLastControlPoint = other.p_useLastControlPoint;
		p_optimizeCPPositions = other.p_optimizeCPPositions;
		p_linkLastCPWithPrevious = other.p_linkLastCPWithPrevious;
		p_blockMode = other.p_blockMode;
		m_controlPoints = other.m_controlPoints;
		m_activeDofs = other.m_activeDofs;
		m_controlPointLocations = other.m_controlPointLocations;
		m_frameLocations = other.m_frameLocations;
		m_blocks = other.m_blocks;
		m_mode = other.m_mode;
		return *this;
	}

	MotionModel::~MotionModel() = default;
}
