#pragma once
// Progress reporting and cooperative cancellation. An algorithm receives a Progress through
// Algorithm::setProgress, opens a task for each long loop, advances it and asks it, before each
// step, whether the user cancelled. The host program shows the tasks as a bar on stderr and turns
// Ctrl-C into cancel().
#include <atomic>
#include <string>

namespace Kestrion
{
	class Progress
	{
	public:
		/// One long operation with a known number of steps; ends with its object.
		class Task
		{
		public:
			Task(Progress* progress, std::string text, int steps);
			~Task();
			Task(const Task&) = delete;
			Task& operator=(const Task&) = delete;

			void setCurrentStep(int step);
			void incrementStep() { setCurrentStep(m_current + 1); }
			int currentStep() const { return m_current; }
			int steps() const { return m_steps; }
			const std::string& text() const { return m_text; }
			void setDescription(std::string text) { m_text = std::move(text); }
			/// The progress the task reports to (may be null).
			Progress* progress() const { return m_progress; }
			/// Whether the user asked to stop; a null progress never cancels.
			bool wasCancelled() const { return m_progress && m_progress->isCancelled(); }

		private:
			Progress* m_progress;
			std::string m_text;
			int m_steps;
			int m_current = 0;
		};

		Progress() = default;
		virtual ~Progress() = default;

		/// Safe to call from a signal handler: it only sets a lock-free flag.
		void cancel() { m_cancelled.store(true); }
		bool isCancelled() const { return m_cancelled.load(); }

	protected:
		friend class Task;
		friend class NestedProgress;
		/// Display hooks; the default shows nothing.
		virtual void taskStarted(const Task&) {}
		virtual void taskAdvanced(const Task&) {}
		virtual void taskFinished(const Task&) {}

	private:
		std::atomic<bool> m_cancelled{false};
		static_assert(std::atomic<bool>::is_always_lock_free);
	};
}
