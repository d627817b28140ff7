#include "host/app/ConsoleProgress.h"

#include "host/imageio/ImageFiles.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#include <cstdio>
#include <string>

namespace Kestrion::App
{
	namespace
	{
		Progress* g_progress = nullptr;
		/// Whether the last thing written to stderr is a bar without its line feed.
		std::atomic<bool> g_barOpen{false};

		/// Signals that ask the program to stop: an interrupt, a termination request, a lost terminal.
		/// Each cancels the running work, which then removes what it was writing; the same signal
		/// again ends the program at once.
		constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

		extern "C" void onStopSignal(int signal)
		{
			if (g_progress)
				g_progress->cancel();
			std::signal(signal, SIG_DFL);
		}
	}

	ConsoleProgress::ConsoleProgress()
		: m_terminal(::isatty(STDERR_FILENO) != 0)
	{
		g_progress = this;
		// Image files written without a progress of their own (an output named on the command
		// line) stop on the signals too.
		ImageFiles::setProgramProgress(this);
		sigset_t stop;
		sigemptyset(&stop);
		for (const int signal : kStopSignals)
		{
			std::signal(signal, onStopSignal);
			sigaddset(&stop, signal);
		}
		// A parent may hand the program blocked signals; unblocked, one that is already pending
		// arrives now and cancels whatever the program was asked to do.
		pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
	}

	ConsoleProgress::~ConsoleProgress()
	{
		for (const int signal : kStopSignals)
			std::signal(signal, SIG_DFL);
		ImageFiles::setProgramProgress(nullptr);
		g_progress = nullptr;
	}

	void ConsoleProgress::endLine()
	{
		if (g_barOpen.exchange(false))
			std::fputc('\n', stderr);
	}

	void ConsoleProgress::taskStarted(const Task& task)
	{
		m_lastPercent = -1;
		draw(task, true);
	}

	void ConsoleProgress::taskAdvanced(const Task& task) { draw(task, false); }

	void ConsoleProgress::taskFinished(const Task& task)
	{
		draw(task, true);
		endLine();
	}

	void ConsoleProgress::draw(const Task& task, bool force)
	{
		constexpr int width = 30;
		// 64-bit, so that tasks of more than 21 million steps do not overflow.
		const int percent = task.steps() > 0 ? int(std::clamp<long long>(task.currentStep(), 0, task.steps()) * 100 / task.steps()) : 100;
		// A log file or a pipe gets a few whole lines, one every tenth, not a bar redrawn with
		// carriage returns thousands of times.
		if (!m_terminal)
		{
			const int tenth = percent / 10;
			if (tenth == m_lastPercent)
				return;
			m_lastPercent = tenth;
			std::fprintf(stderr, "%s %d%%\n", task.text().c_str(), tenth * 10);
			std::fflush(stderr);
			return;
		}
		if (!force && percent == m_lastPercent)
			return;
		m_lastPercent = percent;
		const int filled = percent * width / 100;
		std::string bar(size_t(filled), '#');
		bar.resize(width, ' ');
		std::fprintf(stderr, "\r[%s] %3d%% %s", bar.c_str(), percent, task.text().c_str());
		std::fflush(stderr);
		g_barOpen = true;
	}
}
