#pragma once
// A long image write as a task of a progress: shown in thousandths of the bytes (or files) done,
// and stopped when the progress is cancelled. The image writers share it.
#include "host/core/AtomicFile.h"
#include "host/lib/Progress.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace Kestrion
{
	class WriteTask
	{
	public:
		/// `progress` may be null: the task then shows nothing and is never cancelled.
		WriteTask(Progress* progress, std::string text)
			: m_task(progress, std::move(text), 1000)
		{
		}

		/// Whether the write is to stop now.
		bool cancelled() const { return m_task.wasCancelled(); }
		/// For writeFileAtomically: the bytes of the file between `from` and `to` thousandths of
		/// the task (a file among several), false once cancelled.
		FileProgress callback(int from = 0, int to = 1000)
		{
			return [this, from, to](std::uint64_t done, std::uint64_t total) {
				const std::uint64_t part = total > 0 ? std::min(done, total) * std::uint64_t(to - from) / total : std::uint64_t(to - from);
				m_task.setCurrentStep(from + int(part));
				return !m_task.wasCancelled();
			};
		}

	private:
		Progress::Task m_task;
	};
}
