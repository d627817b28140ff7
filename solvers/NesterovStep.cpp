#include "solvers/NesterovStep.h"

#include "imagemath/ImageMath.h"

#include <cmath>

namespace Kestrion::CT
{
	NesterovStep::NesterovStep() = default;

	NesterovStep::~NesterovStep()
	{
		m_scratch.reset();
		m_previous.reset();
	}

	double NesterovStep::nextT(double t) { return (std::sqrt(4.0 * t * t + 1.0) + 1.0) * 0.5; }

	void NesterovStep::reset()
	{
		m_previous.reset();
		m_scratch.reset();
		m_first = true;
		m_t = 1.0;
	}

	void NesterovStep::postSubIterationImpl(SharedImageSet& solution, Event, Progress*, const Selection&)
	{
		if (!m_scratch)
			m_scratch = solution.clone();
		if (!m_previous)
			m_previous = solution.clone();
		if (m_first)
		{
			m_first = false;
			return;
		}
		ImageMath::Array<SharedImageSet> x(solution);
		ImageMath::Array<SharedImageSet>(*m_scratch).assign(x);
		const double c = coefficient(m_t);
		const auto extrapolated = x + ImageMath::Scalar<double>(c) * (x - ImageMath::Array<SharedImageSet>(*m_previous));
		if (m_nonNegative)
			x.assign(ImageMath::max(extrapolated, ImageMath::Scalar<double>(0.0)));
		else
			x.assign(extrapolated);
		m_t = nextT(m_t);
		std::swap(m_previous, m_scratch);
	}
}
