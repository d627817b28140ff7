/*
 * Reports a task's start, advances and end to its Progress, if there is one.
 */
#include "host/lib/Progress.h"

#include <algorithm>

namespace Kestrion
{
	Progress::Task::Task(Progress* progress, std::string text, int steps)
		: m_progress(progress)
		, m_text(std::move(text))
		, m_steps(std::max(0, steps))
	{
		if (m_progress)
			m_progress->taskStarted(*this);
	}

	Progress::Task::~Task()
	{
		if (m_progress)
			m_progress->taskFinished(*this);
	}

	void Progress::Task::setCurrentStep(int step)
	{
		// m_steps is at least 0, so the clamp bounds stay ordered.
		m_current = std::clamp(step, 0, m_steps);
		if (m_progress)
			m_progress->taskAdvanced(*this);
	}
}
