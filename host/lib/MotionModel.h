#pragma once
// A smooth rigid motion over a sequence of frames, described by control points. The geometry
// generators hold one and optimise its parameters; fitting and optimisation arrive with them.
#include "frame/sdk/Parameter.h"
#include "host/core/Configurable.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <vector>

namespace Kestrion
{
	class MotionModel : public Configurable
	{
	public:
		MotionModel();
		/// `mode` selects the kind of interpolation between control points.
		explicit MotionModel(int mode);
		MotionModel(const MotionModel& other);
		MotionModel& operator=(const MotionModel& other);
		~MotionModel() override;

		Parameter<int> p_numControlPoints{"numControlPoints", 3, this};
		Parameter<bool> p_useFirstControlPoint{"useFirstControlPoint", true, this};
		Parameter<bool> p_useLastControlPoint{"useLastControlPoint", true, this};
		Parameter<bool> p_optimizeCPPositions{"optimizeCPPositions", false, this};
		Parameter<bool> p_linkLastCPWithPrevious{"linkLastCPWithPrevious", false, this};
		Parameter<bool> p_blockMode{"blockMode", false, this};

		int mode() const { return m_mode; }
		const std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>& controlPoints() const { return m_controlPoints; }
		/// Which of the six rigid degrees of freedom (3 translations, 3 rotations) move.
		const std::vector<bool>& activeDofs() const { return m_activeDofs; }

	protected:
		std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>> m_controlPoints;
		std::vector<bool> m_activeDofs = std::vector<bool>(6, true);
		std::vector<double> m_controlPointLocations;
		std::vector<double> m_frameLocations;
		std::vector<int> m_blocks;
		int m_mode = 0;
	};
}
