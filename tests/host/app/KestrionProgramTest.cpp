// The host program, run as a separate process: listing plug-ins and algorithms, running an
// algorithm of a test-only plug-in, failures and cancellation.
#include "host/lib/KestrionFile.h"
#include "host/lib/SharedImageSet.h"
#include "tests/host/app/ProgramRun.h"
#include "tests/support/CheckoutPaths.h"
#include "tests/support/GlContext.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
	namespace fs = std::filesystem;

	using Kestrion::Test::readFile;
	using Result = Kestrion::Test::ProgramResult;

	class KestrionProgram : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_dir = fs::temp_directory_path() / ("kestrion-app-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::create_directories(m_dir);
		}
		void TearDown() override { fs::remove_all(m_dir); }

		/// Runs `kestrion ARGS` (through the shell, with an optional prefix such as an environment
		/// assignment or a signal-sending wrapper).
		Result run(const std::string& args, const std::string& prefix = "") const { return Kestrion::Test::runKestrion(m_dir, args, prefix); }

		std::string testPlugins() const { return std::string(" --plugins '") + Kestrion::Test::testPluginFolder() + "' "; }

		fs::path m_dir;
	};

	TEST_F(KestrionProgram, VersionAndHelp)
	{
		auto version = run("--version");
		EXPECT_EQ(version.status, 0);
		EXPECT_TRUE(version.out.starts_with("kestrion "));
		auto help = run("--help");
		EXPECT_EQ(help.status, 0);
		for (const char* word : {"plugins", "algorithms", "run ID", "--plugins DIR", "KESTRION_PLUGIN_PATH", "Ctrl-C", "--gl-info"})
			EXPECT_NE(help.out.find(word), std::string::npos) << word;
	}

	// The program reports the context that this process gets from the same driver.
	TEST_F(KestrionProgram, GlInfoNamesTheDriversContext)
	{
		auto* reference = Kestrion::Test::glContext();
		ASSERT_NE(reference, nullptr);
		auto r = run("--gl-info");
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "vendor:   " + reference->vendor() + "\nrenderer: " + reference->renderer() + "\nversion:  " + reference->version() + "\nprofile:  compatibility\n");
		EXPECT_GE(reference->glVersion(), 45);
	}

	TEST_F(KestrionProgram, PluginsListsBothPluginsWithDescriptorAndDependencies)
	{
		auto r = run("plugins");
		ASSERT_EQ(r.status, 0) << r.err;
		const std::string descriptor = "  descriptor:   __KESTRION_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=\n";
		auto ct = r.out.find("Kestrion.CT\n");
		auto python = r.out.find("Kestrion.Python\n");
		ASSERT_NE(ct, std::string::npos) << r.out;
		ASSERT_NE(python, std::string::npos) << r.out;
		for (auto start : {ct, python})
			EXPECT_EQ(r.out.find(descriptor, start), r.out.find("  descriptor:", start));
		auto section = r.out.substr(ct, r.out.find("\n\n", ct) - ct);
		EXPECT_NE(section.find("  description:  Plugin for Computed Tomography and interventional X-Ray\n"), std::string::npos);
		EXPECT_NE(section.find("  dependencies: Kestrion.Reg, Kestrion.Seg, Kestrion.Dicom, Kestrion.ML\n"), std::string::npos);
		EXPECT_NE(section.find("algorithm factory \"CT\""), std::string::npos);
		EXPECT_NE(r.out.find("Resource repositories: KestrionCT"), std::string::npos);
		// The Python plug-in says whether its interpreter runs.
		auto pythonSection = r.out.substr(python, r.out.find("\n\n", python) - python);
		EXPECT_NE(pythonSection.find("\n  status:       "), std::string::npos) << pythonSection;
	}

	// The search for plug-ins opens every library in the program's folder; the image codecs (a
	// hundred libraries or so) come only with the first PNG written, never with that search.
	TEST_F(KestrionProgram, ThePluginSearchLoadsNoImageCodecs)
	{
		auto r = run("plugins", "LD_DEBUG=files");
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.err.find("libKestrionCT.so"), std::string::npos) << "the loader's trace is missing";
		EXPECT_EQ(r.err.find("libopencv_imgcodecs"), std::string::npos);
	}

	// Spinning threads hold their cores: with another program busy on one of them, every parallel
	// loop waited for the thread that shares it. The program's threads sleep while they wait,
	// unless the caller chose how they wait.
	TEST_F(KestrionProgram, ThreadsSleepWhileTheyWaitUnlessTheCallerChoseOtherwise)
	{
		const struct
		{
			const char* environment;
			const char* logged;
		} cases[] = {
		    {"", "OMP_WAIT_POLICY=passive"},
		    {"OMP_WAIT_POLICY=active", "OMP_WAIT_POLICY=active"},
		    {"GOMP_SPINCOUNT=1000", "GOMP_SPINCOUNT=1000"},
		    // Without the huge-page settings to make as well, the program still runs again for this.
		    {"GLIBC_TUNABLES=", "OMP_WAIT_POLICY=passive"},
		};
		for (const auto& c : cases)
		{
			auto r = run("--log-level 1 plugins", std::string("env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT ") + c.environment);
			ASSERT_EQ(r.status, 0) << c.environment << ": " << r.err;
			EXPECT_NE(r.err.find(std::string("Threads that wait for work: ") + c.logged + "\n"), std::string::npos) << c.environment << ": " << r.err;
		}
	}

	TEST_F(KestrionProgram, RefusedLibrariesAreNamedAndTheOthersLoad)
	{
		auto r = run("plugins" + testPlugins());
		ASSERT_EQ(r.status, 0);
		EXPECT_NE(r.out.find("Test.Good\n"), std::string::npos);
		EXPECT_NE(r.out.find("Test.Dependent\n"), std::string::npos);
		for (const char* file : {"libTestNoMagic.so", "libTestOldHost.so", "libTestMissingDependency.so"})
			EXPECT_NE(r.err.find("Refusing plug-in library " + std::string(file)), std::string::npos) << file;
		auto viaEnvironment = run("plugins", std::string("KESTRION_PLUGIN_PATH='") + Kestrion::Test::testPluginFolder() + "'");
		EXPECT_NE(viaEnvironment.out.find("Test.Good\n"), std::string::npos);
	}

	TEST_F(KestrionProgram, RunConfiguresComputesAndWritesTheOutput)
	{
		const auto output = m_dir / "ramp.tensor";
		auto r = run("run Test.Ramp" + testPlugins() + "--set length=4 --set shape=1 --output '" + output.string() + "'");
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("Test.Ramp finished: 1 output"), std::string::npos);
		// Standard error is a file here: progress comes as whole lines.
		EXPECT_NE(r.err.find("Ramp 100%\n"), std::string::npos) << r.err;
		std::string bytes = readFile(output);
		ASSERT_EQ(bytes.size(), 8u + 4 * 8);
		double last = 0;
		std::memcpy(&last, bytes.data() + 8 + 3 * 8, 8);
		EXPECT_EQ(last, 9.0);

		// The written file is an input of another algorithm of the plug-in.
		auto listed = run("algorithms" + testPlugins() + "--input '" + output.string() + "'");
		EXPECT_EQ(listed.status, 0);
		EXPECT_NE(listed.out.find("Test.Sum"), std::string::npos);
		EXPECT_EQ(listed.out.find("Test.Ramp"), std::string::npos);
		auto sum = run("run Test.Sum" + testPlugins() + "--input '" + output.string() + "' --output '" + (m_dir / "sum.tensor").string() + "'");
		ASSERT_EQ(sum.status, 0) << sum.err;
		bytes = readFile(m_dir / "sum.tensor");
		ASSERT_EQ(bytes.size(), 16u);
		std::memcpy(&last, bytes.data() + 8, 8);
		EXPECT_EQ(last, 14.0);

		// An algorithm that changes its input in place has that input written as its result.
		auto doubled = run("run Test.Double" + testPlugins() + "--input '" + output.string() + "' --output '" + (m_dir / "doubled.tensor").string() + "'");
		ASSERT_EQ(doubled.status, 0) << doubled.err;
		EXPECT_NE(doubled.out.find("Test.Double finished: 1 input changed in place"), std::string::npos) << doubled.out;
		bytes = readFile(m_dir / "doubled.tensor");
		ASSERT_EQ(bytes.size(), 8u + 4 * 8);
		std::memcpy(&last, bytes.data() + 8 + 3 * 8, 8);
		EXPECT_EQ(last, 18.0);
	}

	// An algorithm whose settings are plain members (known only from its configuration) is run by
	// its short id with settings from the command line, and its volume is written as a data file.
	TEST_F(KestrionProgram, RunTakesAShortIdAndSettingsOfThePluginsConfiguration)
	{
		const auto output = m_dir / "phantom";
		auto r = run("run SheppLogan --set dim=8 --set type=5126 --output '" + output.string() + "'");
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("SheppLogan finished: 1 output"), std::string::npos) << r.out;
		auto back = Kestrion::KestrionFile::load(output.string());
		ASSERT_EQ(back.size(), 1u);
		auto* set = dynamic_cast<Kestrion::SharedImageSet*>(back[0].get());
		ASSERT_TRUE(set && set->mem(0));
		EXPECT_EQ(set->mem(0)->descriptor().dimensions(), Eigen::Vector3i(8, 8, 8));
		EXPECT_EQ(set->mem(0)->pixelType(), Kestrion::PixelType::Float);

		auto unknown = run("run SheppLogan --set colour=red");
		EXPECT_EQ(unknown.status, 2);
		EXPECT_NE(unknown.err.find("has no setting 'colour'"), std::string::npos) << unknown.err;

		// Settings that make no volume fail the run, with the reason and the status: a setting
		// outside its hard limits before the run (a usage error naming it), a type the run refuses.
		struct Refusal
		{
			const char* set;
			int status;
			const char* reason;
		};
		const Refusal refusals[] = {{"type=7", 1, "SheppLogan failed: Unsupported pixel type 7"},
			{"dim=0", 2, "SheppLogan: dim = 0: must be within [1, 16384]"}, {"dim=-4", 2, "SheppLogan: dim = -4: must be within [1, 16384]"},
			{"dim=100000", 2, "SheppLogan: dim = 100000: must be within [1, 16384]"}, {"zDim=-3", 2, "SheppLogan: zDim = -3: must be within [0, 16384]"}};
		for (const auto& [set, status, reason] : refusals)
		{
			auto refused = run(std::string("run SheppLogan --set ") + set);
			EXPECT_EQ(refused.status, status) << set;
			EXPECT_NE(refused.err.find(reason), std::string::npos) << set << "\n" << refused.err;
			EXPECT_EQ(refused.out.find("finished"), std::string::npos) << refused.out;
		}
		auto type = run("run SheppLogan --set type=7");
		EXPECT_NE(type.err.find("Unsupported pixel type 7"), std::string::npos) << type.err;
	}

	TEST_F(KestrionProgram, FailuresGiveANonZeroExitAndAClearMessage)
	{
		struct Case
		{
			std::string args;
			int status;
			std::string message;
		};
		const Case cases[] = {
			// The failure's line says what the algorithm logged as its error.
			{"run Test.Ramp --set status=1", 1, "kestrion: Test.Ramp failed: Ramp ended with status 1 (status 1)\n"},
			// A message logged while a task runs starts a line of its own.
			{"run Test.Ramp --set status=1", 1, "%\nerror [Test]: Ramp ended with status 1\n"},
			{"run Test.Ramp --set status=2", 1, "kestrion: Test.Ramp failed: Ramp ended with status 2 (status 2)\n"},
			// Success without anything to hand out and no input changed in place is no success.
			{"run Test.Ramp --set handOut=0 --output " + (m_dir / "none.tensor").string(), 1, "kestrion: Test.Ramp failed: it handed out nothing\n"},
			{"run Test.Ramp --set colour=red", 2, "kestrion: algorithm Test.Ramp has no setting 'colour'\n"},
			{"run Test.Nothing", 2, "kestrion: unknown algorithm Test.Nothing (see kestrion algorithms)\n"},
			{"run Test.Ramp --input /nonexistent.tensor", 2, "kestrion: input /nonexistent.tensor does not exist\n"},
			{"run Test.Ramp --config /nonexistent.xml", 2, "kestrion: cannot read the configuration /nonexistent.xml: No such file or directory\n"},
			{"run Test.Ramp --settings /nonexistent.xml", 2, "kestrion: cannot read the settings /nonexistent.xml: No such file or directory\n"},
			{"frobnicate", 2, "kestrion: unknown command 'frobnicate' (see kestrion --help)\n"},
			{"help frobnicate", 2, "kestrion: no help on 'frobnicate': it is not a command (see kestrion --help)\n"},
			// A value that does not parse or fit the setting's type never runs with the default.
			{"run Test.Ramp --set length=abc", 2, "kestrion: invalid value 'abc' for setting 'length'\n"},
			{"run Test.Ramp --set length=1e3", 2, "kestrion: invalid value '1e3' for setting 'length'\n"},
			{"run Test.Ramp --set length=99999999999", 2, "kestrion: invalid value '99999999999' for setting 'length'\n"},
			{"run Test.Ramp --set length=", 2, "kestrion: invalid value '' for setting 'length'\n"},
			// A choice that the setting does not have is refused, not ignored.
			{"run Test.Ramp --set shape=2", 2, "kestrion: invalid value '2' for setting 'shape': the choices are 0 Linear, 1 Square\n"},
			{"run Test.Ramp --set shape=-1", 2, "kestrion: invalid value '-1' for setting 'shape': the choices are 0 Linear, 1 Square\n"},
			{"run Test.Ramp --set shape=Square --set length=abc", 2, "kestrion: invalid value 'abc' for setting 'length'\n"},
			{"run Test.Ramp --set \"$(printf 'len\\033gth=1')\"", 2, "kestrion: algorithm Test.Ramp has no setting 'len\\x1bgth'\n"},
		};
		for (const auto& c : cases)
		{
			auto r = run(c.args + testPlugins());
			EXPECT_EQ(r.status, c.status) << c.args;
			EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
			EXPECT_EQ(r.err.find("terminate"), std::string::npos);
		}
	}

	TEST_F(KestrionProgram, ConfigurationFilesAreCheckedLikeTheCommandLine)
	{
		auto write = [&](const std::string& name, const std::string& params) {
			std::ofstream(m_dir / name) << "<propertyfile version=\"1.1\"><property name=\"Test.Ramp\">" << params << "</property></propertyfile>";
			return " --config '" + (m_dir / name).string() + "'";
		};
		std::string deep = "<propertyfile version=\"1.1\">";
		for (int i = 0; i < 20000; ++i)
			deep += "<property name=\"a\">";
		std::ofstream(m_dir / "deep.xml") << deep;
		const std::string deepFile = "'" + (m_dir / "deep.xml").string() + "'";
		struct Case
		{
			std::string args;
			std::string message;
		};
		const Case cases[] = {
			{write("unknown.xml", "<param name=\"colour\" value=\"red\"/>"), "algorithm Test.Ramp has no setting 'colour'"},
			{write("block.xml", "<property name=\"extra\"/>"), "algorithm Test.Ramp has no setting 'extra'"},
			{write("bad.xml", "<param name=\"length\" value=\"four\"/>"), "invalid value 'four' for setting 'length'"},
			{" --config " + deepFile, "cannot read the configuration " + (m_dir / "deep.xml").string() + ": not XML"},
			{" --settings " + deepFile, "cannot read the settings " + (m_dir / "deep.xml").string() + ": not XML"},
		};
		for (const auto& c : cases)
		{
			auto r = run("run Test.Ramp" + testPlugins() + c.args);
			EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
			EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
		}
		// Closed, the deep text is refused for its depth.
		for (int i = 0; i < 20000; ++i)
			deep += "</property>";
		std::ofstream(m_dir / "deep.xml") << deep << "</propertyfile>";
		auto r = run("run Test.Ramp" + testPlugins() + " --config " + deepFile);
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find("blocks nested deeper than 256 levels"), std::string::npos) << r.err;

		// A good file sets the value; --set goes over it.
		const auto output = m_dir / "ramp.tensor";
		r = run("run Test.Ramp" + testPlugins() + write("good.xml", "<param name=\"length\" value=\"5\"/>") + " --output '" + output.string() + "'");
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(readFile(output).size(), 8u + 5 * 8);
		r = run("run Test.Ramp" + testPlugins() + " --config '" + (m_dir / "good.xml").string() + "' --set length=2 --output '" + output.string() + "'");
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(readFile(output).size(), 8u + 2 * 8);
	}

	// A write that fails (here at a file-size limit, as on a full disk) keeps the old output;
	// a successful one keeps its mode and writes through a symbolic link.
	TEST_F(KestrionProgram, OutputIsReplacedWholeOrNotAtAll)
	{
		const auto output = m_dir / "ramp.tensor";
		std::ofstream(output) << "old";
		fs::permissions(output, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
		fs::create_symlink("ramp.tensor", m_dir / "link.tensor");
		// The shell counts the limit in blocks of 512 bytes; the ramp needs 80 kB.
		auto r = run("run Test.Ramp" + testPlugins() + "--set length=10000 --output '" + output.string() + "'", "trap '' XFSZ; ulimit -f 64;");
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("kestrion: cannot write " + output.string() + ": File too large\n"), std::string::npos) << r.err;
		EXPECT_EQ(readFile(output), "old");

		r = run("run Test.Ramp" + testPlugins() + "--set length=4 --output '" + (m_dir / "link.tensor").string() + "'");
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(fs::is_symlink(m_dir / "link.tensor"));
		EXPECT_EQ(readFile(output).size(), 8u + 4 * 8);
		EXPECT_EQ(fs::status(output).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
		EXPECT_EQ(Kestrion::Test::filesIn(m_dir), (std::vector<std::string>{"err", "link.tensor", "out", "ramp.tensor"}));
	}

	// A write that cannot happen says what is in the way, for image files and data files alike
	// (the tests may run as root, whom no permission stops: the paths themselves are in the way).
	TEST_F(KestrionProgram, WritesThatCannotHappenSayWhy)
	{
		const fs::path input = m_dir / "in.nrrd";
		std::ofstream(input, std::ios::binary) << "NRRD0004\ntype: float\ndimension: 3\nsizes: 2 2 2\nencoding: raw\nendian: little\n\n" << std::string(32, '\0');
		fs::create_symlink("/dev/full", m_dir / "full.nrrd");
		fs::create_symlink("/dev/full", m_dir / "full.kdat");
		const std::string file = input.string(), folder = (m_dir / "none").string();
		const struct
		{
			std::string output, reason;
		} cases[] = {
			{file + "/x.nrrd", file + " is a file, not a folder"},
			{file + "/x.kdat", file + " is a file, not a folder"},
			{folder + "/deeper/x.nrrd", "the folder " + folder + "/deeper does not exist"},
			{(m_dir / "full.nrrd").string(), "the disk is full"},
			{(m_dir / "full.kdat").string(), "the disk is full"},
		};
		for (const auto& c : cases)
		{
			const auto r = run("save --input '" + file + "' --output '" + c.output + "'");
			EXPECT_EQ(r.status, 1) << c.output;
			EXPECT_NE(r.err.find("kestrion: cannot write " + c.output + ": " + c.reason + "\n"), std::string::npos) << r.err;
		}
		// A run's output goes through the same words.
		const auto r = run("run SheppLogan --set dim=8 --output '" + file + "/x.nrrd'");
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(file + " is a file, not a folder"), std::string::npos) << r.err;
	}

	TEST_F(KestrionProgram, PluginFoldersAndEmptyRegistriesAreReported)
	{
		auto missing = run("--plugins /nonexistent-folder plugins");
		EXPECT_EQ(missing.status, 2);
		EXPECT_NE(missing.err.find("kestrion: the plug-in folder /nonexistent-folder does not exist\n"), std::string::npos) << missing.err;
		missing = run("algorithms", "KESTRION_PLUGIN_PATH=/nonexistent-folder");
		EXPECT_EQ(missing.status, 2);
		// A file named as the folder exists: it is said to be no folder.
		const fs::path plain = m_dir / "plain-file";
		std::ofstream(plain) << "x";
		auto file = run("--plugins '" + plain.string() + "' plugins");
		EXPECT_EQ(file.status, 2);
		EXPECT_NE(file.err.find("the plug-in folder " + plain.string() + " is not a folder\n"), std::string::npos) << file.err;
		fs::remove(plain);

		// Without plug-ins only the host's own DICOM reader is there.
		fs::create_directories(m_dir / "empty");
		auto none = run("algorithms --plugins '" + (m_dir / "empty").string() + "'");
		EXPECT_EQ(none.status, 0);
		EXPECT_EQ(none.out.rfind("Dicom.DicomLoader", 0), 0u) << none.out;
		EXPECT_EQ(none.out.find("CT."), std::string::npos) << none.out;
	}

	// Output lost on a full standard output is a failure.
	TEST_F(KestrionProgram, FullStandardOutputFails)
	{
		const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "kestrion";
		const std::string command = "'" + program.string() + "' --help > /dev/full 2> '" + (m_dir / "err").string() + "'";
		const int raw = std::system(command.c_str());
		ASSERT_TRUE(WIFEXITED(raw));
		EXPECT_EQ(WEXITSTATUS(raw), 1);
		EXPECT_EQ(readFile(m_dir / "err"), "kestrion: cannot write the standard output: No space left on device\n");
	}

	// Ctrl-C, a termination request and a lost terminal reach the algorithm as cancellation through
	// its progress, so that what it writes is removed. The signal is sent once the progress bar
	// shows that the algorithm runs.
	TEST_F(KestrionProgram, InterruptCancelsTheRunningAlgorithm)
	{
		const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "kestrion";
		const fs::path err = m_dir / "err";
		for (const int signal : {SIGINT, SIGTERM, SIGHUP})
		{
			SCOPED_TRACE(signal);
			fs::remove(err);
			pid_t pid = fork();
			ASSERT_GE(pid, 0);
			if (pid == 0)
			{
				std::freopen(err.c_str(), "w", stderr);
				std::freopen("/dev/null", "w", stdout);
				execl(program.c_str(), "kestrion", "run", "Test.Wait", "--plugins", Kestrion::Test::testPluginFolder(), static_cast<char*>(nullptr));
				_exit(127);
			}
			// The algorithm gives up by itself after about a minute, so this loop ends either way.
			int raw = 0;
			bool exited = false;
			while (readFile(err).find("Waiting") == std::string::npos && !(exited = waitpid(pid, &raw, WNOHANG) == pid))
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			ASSERT_FALSE(exited) << readFile(err);
			kill(pid, signal);
			ASSERT_EQ(waitpid(pid, &raw, 0), pid);
			ASSERT_TRUE(WIFEXITED(raw));
			EXPECT_EQ(WEXITSTATUS(raw), 1);
			EXPECT_NE(readFile(err).find("kestrion: Test.Wait failed: cancelled (status 3)"), std::string::npos) << readFile(err);
		}
	}
}
