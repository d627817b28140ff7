// The first stop signal (Ctrl-C, a termination request, a lost terminal) ends the host program:
// the window of `kestrion gui` closes with a failure status, and an image file being written is
// given up and removed, so that nothing partial is left. Each run is guarded by a generous
// deadline, after which it is killed and the test fails: a guard against hangs, not a speed figure.
#include "host/lib/KestrionFile.h"
#include "host/lib/SharedImageSet.h"
#include "tests/host/app/ProgramRun.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
	namespace fs = std::filesystem;
	using Kestrion::Test::filesIn;
	using Kestrion::Test::readFile;

	/// Far longer than any of these runs takes, even on a loaded machine under the sanitizers.
	constexpr auto kDeadline = std::chrono::seconds(90);

	class SignalsProgram : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_dir = fs::temp_directory_path() / ("kestrion-signals-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::remove_all(m_dir);
			fs::create_directories(m_dir / "out");
		}
		void TearDown() override { fs::remove_all(m_dir); }

		/// Starts `kestrion ARGS` without a screen, its output in "out.txt" and "err.txt"; with
		/// `pending`, that signal is already waiting (blocked) when the program starts, as a
		/// signal sent while it sets itself up.
		pid_t start(const std::vector<std::string>& args, int pending = 0) const
		{
			const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "kestrion";
			const std::string out = (m_dir / "out.txt").string(), err = (m_dir / "err.txt").string();
			std::vector<std::string> words{program.string()};
			words.insert(words.end(), args.begin(), args.end());
			const pid_t pid = fork();
			if (pid == 0)
			{
				std::freopen(out.c_str(), "w", stdout);
				std::freopen(err.c_str(), "w", stderr);
				::unsetenv("DISPLAY");
				::unsetenv("WAYLAND_DISPLAY");
				::setenv("QT_QPA_PLATFORM", "offscreen", 1);
				// Qt's offscreen platform keeps a few objects to the end of the process.
				::setenv("ASAN_OPTIONS", "detect_odr_violation=0:detect_leaks=0", 1);
				::setenv("KESTRION_SETTINGS_DIR", m_dir.c_str(), 1);
				if (pending)
				{
					sigset_t set;
					sigemptyset(&set);
					sigaddset(&set, pending);
					sigprocmask(SIG_BLOCK, &set, nullptr);
					raise(pending);
				}
				std::vector<char*> argv;
				for (auto& w : words)
					argv.push_back(w.data());
				argv.push_back(nullptr);
				execv(argv[0], argv.data());
				_exit(127);
			}
			return pid;
		}

		/// The wait status of the program once it ended; nothing when it was still running at the
		/// deadline (it is then killed).
		static std::optional<int> waitForEnd(pid_t pid)
		{
			const auto until = std::chrono::steady_clock::now() + kDeadline;
			int raw = 0;
			while (std::chrono::steady_clock::now() < until)
			{
				if (waitpid(pid, &raw, WNOHANG) == pid)
					return raw;
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
			kill(pid, SIGKILL);
			waitpid(pid, &raw, 0);
			return std::nullopt;
		}

		std::string err() const { return readFile(m_dir / "err.txt"); }

		fs::path m_dir;
	};

	std::string signalName(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP"; }
}

// The window closes at the first signal, whether it came while the program set itself up or while
// the window is shown; a screenshot is not written after it.
TEST_F(SignalsProgram, GuiEndsAtTheFirstStopSignal)
{
	struct Case
	{
		int signal;
		bool pending;
		bool screenshot;
	};
	const Case cases[] = {
		{SIGINT, true, false}, {SIGHUP, true, false}, {SIGTERM, true, true}, {SIGTERM, false, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(signalName(c.signal) + (c.pending ? " waiting at the start" : " two seconds in") + (c.screenshot ? ", screenshot" : ""));
		std::vector<std::string> args{"gui"};
		if (c.screenshot)
			args.insert(args.end(), {"--screenshot", (m_dir / "out" / "shot.png").string()});
		const pid_t pid = start(args, c.pending ? c.signal : 0);
		ASSERT_GT(pid, 0);
		if (!c.pending)
		{
			std::this_thread::sleep_for(std::chrono::seconds(2));
			kill(pid, c.signal);
		}
		const std::optional<int> raw = waitForEnd(pid);
		ASSERT_TRUE(raw) << "still running at the deadline: " << err();
		ASSERT_TRUE(WIFEXITED(*raw)) << err();
		EXPECT_EQ(WEXITSTATUS(*raw), 1) << err();
		EXPECT_NE(err().find("cancelled"), std::string::npos) << err();
		EXPECT_TRUE(filesIn(m_dir / "out").empty());
	}
}

// A termination request while an image file is written (sent as soon as the file's first
// temporary appears) stops the write: the run fails, naming the cancellation, and the output
// folder stays empty.
TEST_F(SignalsProgram, ImageWritesStopAtTheFirstSignalAndLeaveNothing)
{
	using Kestrion::TestSupport::makeSet;
	// 24 float volumes of 64^3: 24 MiB of pixels, written in blocks; one volume: 64 PNG slices.
	const auto many = makeSet<float>(24, 64, 64, 64, 1, [](int i, int x, int y, int z, int) { return float(i + x - y + z); });
	const auto one = makeSet<float>(1, 64, 64, 64, 1, [](int, int x, int y, int z, int) { return float(x * y - z); });
	std::string error;
	ASSERT_TRUE(Kestrion::KestrionFile::save((m_dir / "many.kdat").string(), {many.get()}, nullptr, &error)) << error;
	ASSERT_TRUE(Kestrion::KestrionFile::save((m_dir / "one.kdat").string(), {one.get()}, nullptr, &error)) << error;

	struct Case
	{
		const char* input;
		const char* output;
	};
	for (const Case& c : {Case{"many.kdat", "volumes.nrrd"}, Case{"one.kdat", "slices.png"}})
	{
		SCOPED_TRACE(c.output);
		const int watch = inotify_init1(IN_CLOEXEC);
		ASSERT_GE(watch, 0);
		ASSERT_GE(inotify_add_watch(watch, (m_dir / "out").c_str(), IN_CREATE), 0);
		const pid_t pid = start({"save", "--input", (m_dir / c.input).string(), "--output", (m_dir / "out" / c.output).string()});
		ASSERT_GT(pid, 0);
		pollfd created{watch, POLLIN, 0};
		const bool seen = poll(&created, 1, int(std::chrono::milliseconds(kDeadline).count())) == 1;
		kill(pid, SIGTERM);
		::close(watch);
		const std::optional<int> raw = waitForEnd(pid);
		ASSERT_TRUE(seen) << "no file was created: " << err();
		ASSERT_TRUE(raw) << "still running at the deadline: " << err();
		ASSERT_TRUE(WIFEXITED(*raw)) << err();
		EXPECT_EQ(WEXITSTATUS(*raw), 1) << err();
		EXPECT_NE(err().find("cannot write " + (m_dir / "out" / c.output).string() + ": cancelled"), std::string::npos) << err();
		EXPECT_EQ(filesIn(m_dir / "out"), std::vector<std::string>{});
	}
}

// A reconstruction stopped by a signal says that it was cancelled, whatever status its solver
// ends with, and writes nothing.
TEST_F(SignalsProgram, AStoppedReconstructionSaysItWasCancelled)
{
	const auto runToEnd = [&](const std::vector<std::string>& args) {
		const std::optional<int> raw = waitForEnd(start(args));
		return raw && WIFEXITED(*raw) && WEXITSTATUS(*raw) == 0;
	};
	const std::string phantom = (m_dir / "phantom.kdat").string(), scan = (m_dir / "scan.kdat").string();
	ASSERT_TRUE(runToEnd({"run", "SheppLogan", "--set", "dim=32", "--output", phantom})) << err();
	ASSERT_TRUE(runToEnd({"run", "ConeBeamSimulation", "--input", phantom, "--set", "geometryPreset=1", "--set", "frames=120", "--set", "width=128",
	                      "--set", "height=128", "--set", "projType=1", "--output", scan}))
	    << err();
	const fs::path grid = m_dir / "grid.xml";
	std::ofstream(grid) << "<propertyfile version=\"1.1\"><property name=\"\"><property name=\"VolumeDescriptor\">"
	                       "<param name=\"width\" value=\"128\"/><param name=\"height\" value=\"128\"/><param name=\"slices\" value=\"128\"/>"
	                       "<param name=\"spacing\" value=\"0.4 0.4 0.4\"/></property></property></propertyfile>";
	const pid_t pid = start({"run", "Reconstruction", "--input", scan, "--config", grid.string(), "--set", "problem=LeastSquaresProblem", "--set", "solver=FDK",
	                         "--output", (m_dir / "out" / "volume.kdat").string()});
	ASSERT_GT(pid, 0);
	// The signal goes once the reconstruction reports its first step, not while the scan is read.
	const auto until = std::chrono::steady_clock::now() + kDeadline;
	while (err().find("Reconstructing") == std::string::npos && std::chrono::steady_clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	kill(pid, SIGTERM);
	const std::optional<int> raw = waitForEnd(pid);
	ASSERT_TRUE(raw) << "still running at the deadline: " << err();
	ASSERT_TRUE(WIFEXITED(*raw)) << err();
	EXPECT_EQ(WEXITSTATUS(*raw), 1) << err();
	EXPECT_NE(err().find("kestrion: Reconstruction failed: cancelled (status "), std::string::npos) << err();
	EXPECT_EQ(filesIn(m_dir / "out"), std::vector<std::string>{});
}
