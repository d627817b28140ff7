#pragma once
// The share [start, end] of a task, as a progress of its own: an algorithm hands it to a part of
// its work, and whatever that part reports (the fraction of its current task) shows as one
// overall task on the task's progress, of `resolution` steps, advancing from start to end. A
// cancellation of the task's progress reaches the part at its next step.
#include "host/lib/NestedProgress.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace Kestrion
{
	class SubProgress : public NestedProgress
	{
	public:
		SubProgress(Progress::Task& task, double start, double end, int resolution)
			: NestedProgress(task.progress())
			, m_start(std::clamp(start, 0.0, 1.0))
			, m_end(std::clamp(end, m_start, 1.0))
			, m_resolution(std::max(1, resolution))
		{
			if (task.progress())
			{
				m_overall = std::make_unique<Progress::Task>(task.progress(), task.text(), m_resolution);
				m_overall->setCurrentStep(stepOf(m_start));
			}
		}

		~SubProgress() override
		{
			if (m_overall)
				m_overall->setCurrentStep(stepOf(m_end));
		}

		/// The overall fraction reached (start until the part reports).
		double fraction() const { return m_fraction; }

	protected:
		void onTaskAdded(const Task&) override {}
		void onTaskUpdated(const Task* task) override
		{
			if (!task || task->steps() <= 0)
				return;
			const double f = std::clamp(double(task->currentStep()) / task->steps(), 0.0, 1.0);
			m_fraction = m_start + f * (m_end - m_start);
			if (m_overall)
				m_overall->setCurrentStep(stepOf(m_fraction));
		}
		void onTaskRemoved(const Task&) override {}

	private:
		int stepOf(double fraction) const { return int(std::lround(fraction * m_resolution)); }

		double m_start;
		double m_end;
		int m_resolution;
		double m_fraction = m_start;
		std::unique_ptr<Progress::Task> m_overall;
	};
}
