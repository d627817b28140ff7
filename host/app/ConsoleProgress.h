#pragma once
// Progress of the host program: a bar on stderr (whole lines, one every tenth, when stderr is
// not a terminal), and Ctrl-C as cancellation. A second Ctrl-C
// while the algorithm has not yet stopped ends the program at once. It is also the progress of
// image files the program writes (ImageFiles::setProgramProgress), so that a signal stops those.
#include "host/lib/Progress.h"

namespace Kestrion::App
{
	class ConsoleProgress : public Progress
	{
	public:
		/// Installs the Ctrl-C handler for the object's lifetime.
		ConsoleProgress();
		~ConsoleProgress() override;

		/// Ends the bar's line when one is drawn, so that a message printed now starts a line of
		/// its own; the bar is drawn again below it at its next step.
		static void endLine();

	protected:
		void taskStarted(const Task& task) override;
		void taskAdvanced(const Task& task) override;
		void taskFinished(const Task& task) override;

	private:
		void draw(const Task& task, bool force);
		int m_lastPercent = -1;
		/// Whether stderr is a terminal, where the bar redraws itself in place.
		bool m_terminal = false;
	};
}
