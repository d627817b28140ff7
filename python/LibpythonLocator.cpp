#include "python/LibpythonLocator.h"

#include "python/PythonPluginResources.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace Kestrion::LibpythonLocator
{
	namespace
	{
		/// Removes the script and its folder when the run ends, however it ends.
		class TemporaryScript
		{
		public:
			explicit TemporaryScript(const Filesystem::Path& tempFolder)
				: m_folder(Filesystem::createPrivateDirectory(tempFolder, "kestrion-python-"))
				, m_file(m_folder / Filesystem::randomPath("%%%%%%.py").string())
			{
			}
			~TemporaryScript()
			{
				Filesystem::File file(m_file);
				if (file.exists())
					file.remove();
				std::error_code ec;
				std::filesystem::remove(m_folder.std(), ec);
			}
			TemporaryScript(const TemporaryScript&) = delete;
			TemporaryScript& operator=(const TemporaryScript&) = delete;

			const Filesystem::Path& file() const { return m_file; }

		private:
			Filesystem::Path m_folder;
			Filesystem::Path m_file;
		};

		constexpr int k_stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
		/// The write end of the pipe the stop signals are noted in while a child is awaited.
		volatile sig_atomic_t g_noteFd = -1;

		extern "C" void noteStopSignal(int signal)
		{
			const int saved = errno;
			const unsigned char number = static_cast<unsigned char>(signal);
			if (g_noteFd >= 0)
			{
				const ssize_t written = ::write(g_noteFd, &number, 1);
				(void)written;
			}
			errno = saved;
		}

		/// While it lives, the stop signals are noted in a pipe instead of reaching the program's
		/// handlers, which get them back at its end.
		class StopSignalNotes
		{
		public:
			StopSignalNotes()
			{
				if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
				{
					m_pipe[0] = m_pipe[1] = -1;
					return;
				}
				g_noteFd = m_pipe[1];
				struct sigaction note = {};
				note.sa_handler = noteStopSignal;
				sigemptyset(&note.sa_mask);
				for (size_t i = 0; i < std::size(k_stopSignals); ++i)
					sigaction(k_stopSignals[i], &note, &m_saved[i]);
			}
			~StopSignalNotes()
			{
				if (m_pipe[0] < 0)
					return;
				for (size_t i = 0; i < std::size(k_stopSignals); ++i)
					sigaction(k_stopSignals[i], &m_saved[i], nullptr);
				g_noteFd = -1;
				::close(m_pipe[0]);
				::close(m_pipe[1]);
			}
			StopSignalNotes(const StopSignalNotes&) = delete;
			StopSignalNotes& operator=(const StopSignalNotes&) = delete;

			int fd() const { return m_pipe[0]; }
			/// The first signal noted, 0 when none.
			int first()
			{
				unsigned char number = 0;
				if (m_first == 0 && m_pipe[0] >= 0 && ::read(m_pipe[0], &number, 1) == 1)
					m_first = number;
				return m_first;
			}

		private:
			int m_pipe[2];
			struct sigaction m_saved[std::size(k_stopSignals)] = {};
			int m_first = 0;
		};

		std::string endingOf(int status)
		{
			if (WIFEXITED(status))
				return "exit status " + std::to_string(WEXITSTATUS(status));
			if (WIFSIGNALED(status))
				return "signal " + std::to_string(WTERMSIG(status));
			return "status " + std::to_string(status);
		}

		/// Runs the program with its standard output in a pipe and reads at most `largest` bytes
		/// of it, for at most `seconds`; past either, or at a stop signal, the child is killed.
		Answer runBounded(const std::string& program, const std::vector<std::string>& arguments, double seconds, size_t largest)
		{
			Answer answer{std::string(), "not started"};
			int ends[2];
			if (::pipe2(ends, O_CLOEXEC) != 0)
				return answer;
			posix_spawn_file_actions_t actions;
			posix_spawn_file_actions_init(&actions);
			posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
			std::vector<char*> argv{const_cast<char*>(program.c_str())};
			for (const auto& a : arguments)
				argv.push_back(const_cast<char*>(a.c_str()));
			argv.push_back(nullptr);
			// The child starts with the default handlers and no blocked signal.
			posix_spawnattr_t attributes;
			posix_spawnattr_init(&attributes);
			sigset_t none, all;
			sigemptyset(&none);
			sigemptyset(&all);
			for (int signal : k_stopSignals)
				sigaddset(&all, signal);
			posix_spawnattr_setsigmask(&attributes, &none);
			posix_spawnattr_setsigdefault(&attributes, &all);
			posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
			StopSignalNotes notes;
			pid_t child = 0;
			const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
			posix_spawn_file_actions_destroy(&actions);
			posix_spawnattr_destroy(&attributes);
			::close(ends[1]);
			if (spawned != 0)
			{
				::close(ends[0]);
				return answer;
			}
			std::string problem;
			int stoppedBy = 0;
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
			char buffer[4096];
			for (;;)
			{
				const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
				if (left <= 0)
				{
					problem = "did not answer within " + std::to_string(int(seconds)) + " s and was stopped";
					break;
				}
				pollfd watched[2] = {{ends[0], POLLIN, 0}, {notes.fd(), POLLIN, 0}};
				const int ready = ::poll(watched, notes.fd() >= 0 ? 2 : 1, int(std::min<long long>(left, 1000)));
				if (ready < 0 && errno != EINTR)
					break;
				if ((stoppedBy = notes.first()) != 0)
				{
					problem = "was stopped by " + signalName(stoppedBy) + " before it answered";
					break;
				}
				if (ready <= 0 || !(watched[0].revents & (POLLIN | POLLHUP | POLLERR)))
					continue;
				const ssize_t n = ::read(ends[0], buffer, sizeof(buffer));
				if (n < 0 && errno == EINTR)
					continue;
				if (n <= 0)
					break;
				answer.output.append(buffer, size_t(n));
				if (answer.output.size() > largest)
				{
					problem = "printed more than " + std::to_string(largest) + " bytes, which is no library path, and was stopped";
					break;
				}
			}
			::close(ends[0]);
			if (!problem.empty())
				::kill(child, SIGKILL);
			int status = 0;
			while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
			{
			}
			answer.ending = endingOf(status);
			if (!problem.empty())
			{
				const std::string what = "The Python executable " + program + " " + problem;
				if (stoppedBy != 0)
					throw Stopped(what, stoppedBy);
				throw std::runtime_error(what);
			}
			return answer;
		}
	}

	std::string signalName(int signal)
	{
		switch (signal)
		{
		case SIGINT: return "SIGINT";
		case SIGTERM: return "SIGTERM";
		case SIGHUP: return "SIGHUP";
		default: return "signal " + std::to_string(signal);
		}
	}

	Answer run(const std::string& executable, const Filesystem::Path& tempFolder, double seconds)
	{
		std::string script;
		{
			Repository_PythonPluginResources repository;
			auto buffer = repository.query("Tools/find_libpython.py");
			if (!buffer)
				throw std::runtime_error("The libpython locator script could not be read");
			script = std::string(buffer->text());
		}
		TemporaryScript temporary(tempFolder);
		Filesystem::File(temporary.file()).writeText({script}, Filesystem::File::WriteMode::CreatePrivate);
		return runBounded(executable, {temporary.file().string()}, seconds, k_largestAnswer);
	}
}
