// Start-up of the Python plug-in: which Python it chooses and what it reports. Cases that reach a
// real interpreter run in a child process; the others stop before any Python starts and run here.
#include "host/core/GlobalSettings.h"
#include "host/core/LogCapture.h"
#include "host/settingsui/SettingsDialog.h"
#include "python/PythonPlugin.h"
#include "python/PythonSettings.h"
#include "tests/python/PythonTestSupport.h"
#include "tests/support/CheckoutPaths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <functional>

namespace
{
	using namespace Kestrion;
	using Kestrion::Test::ScopedEnv;
	using Kestrion::Test::TempFolder;

	const std::string kDebianLibpython = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1";
	// Ends before the path. The table below appends the chosen one; after a crash the active
	// environment has been cleared, so the text is expected with nothing behind "Got: ".
	const std::string kMissing = "Specified Python environment does not exist, please configure a valid environment in the settings.\nGot: ";
	const std::string kConda = "Conda environment detected, but it is not activated. Please activate your Conda environment before running this application. Otherwise, required libraries will not be loaded correctly. For best compatibility, use a native Python installation instead.";
	const std::string kCrashed = "The previous initialization seems to have crashed. This is usually caused by an incorrect configuration or a broken PYTHONPATH. The Python plugin will not be loaded until a new environment is set in the settings.";

	// Creates an executable file. The default first line names an interpreter that does not exist,
	// so the file is found and has the permission to run but cannot be started.
	void touch(const std::string& path, const std::string& text = "#!/nonexistent/interpreter\n")
	{
		std::filesystem::create_directories(std::filesystem::path(path).parent_path());
		// The stream is a temporary, closed before the permissions are set and before anything
		// runs the file; Linux refuses to execute a file that is open for writing.
		std::ofstream(path) << text;
		std::filesystem::permissions(path, std::filesystem::perms::owner_all);
	}

	/// The error of an executable that could not answer where its library lies.
	std::string silent(const std::string& ending)
	{
		return "4|The Python executable {path} printed no library path (" + ending + "), so Python is off; choose a Python 3 executable or library.";
	}

	/// Writes settings into the folder of a test.
	void storeSettings(const std::string& folder, const std::function<void(PythonSettings&)>& edit)
	{
		// Set before the record is built and, being destroyed after it, still set when the record
		// goes, so that reading and writing both concern this folder. The guard ends with this
		// function, so the tests set the variable again for init().
		ScopedEnv dir("KESTRION_SETTINGS_DIR", folder);
		PythonSettings settings;
		settings.environments.setValue(std::string("stored"));
		edit(settings);
	}

	struct StartCase
	{
		std::string name;
		/// Prepares the folder; returns the active environment to store.
		std::function<std::string(const TempFolder&)> prepare;
		std::map<std::string, std::string> env;
		// What init() must return. It does not say whether Python runs: the case with version 3.99
		// expects 0 although no interpreter is running afterwards.
		int result;
		/// "level|message" entries expected in category "Python"; "{path}" stands for the chosen path.
		std::vector<std::string> messages;
		// Only its presence is used: with a value, pythonExecutable() has to equal the path that
		// prepare returned, and without one it has to be empty. The text "{path}" itself is not
		// compared.
		std::optional<std::string> executable;
		std::string venv;
	};

	TEST(PythonStartup, DecisionsBeforeAnyInterpreterStarts)
	{
		// CONDA_PREFIX decides the conda cases. Set, even to an empty text, it lets init() go on
		// to the executable; unset, the conda-meta folder ends it with 2. The table only adds
		// variables, so CONDA_PREFIX must not be set in the environment the tests are started
		// from. An executable that ends without a library path gives 3, but the endless one,
		// stopped after printing more than 4096 bytes, gives 2.
		const std::vector<StartCase> cases = {
			{"missing path", [](const TempFolder& t) { return t / "missing/python3"; }, {}, 2, {"4|" + kMissing + "{path}"}, std::nullopt, ""},
			{"conda-meta next to the executable's folder", [](const TempFolder& t) { touch(t / "env/bin/python3"); std::filesystem::create_directory(t / "env/bin/conda-meta"); return t / "env/bin/python3"; }, {}, 2, {"4|" + kConda}, std::nullopt, ""},
			{"conda-meta above the executable's folder", [](const TempFolder& t) { touch(t / "env/bin/python3"); std::filesystem::create_directory(t / "env/conda-meta"); return t / "env/bin/python3"; }, {}, 2, {"4|" + kConda}, std::nullopt, ""},
			// An activated environment continues; this "python3" cannot run, so no library is found.
			{"empty CONDA_PREFIX continues", [](const TempFolder& t) { touch(t / "env/bin/python3"); std::filesystem::create_directory(t / "env/conda-meta"); return t / "env/bin/python3"; }, {{"CONDA_PREFIX", ""}}, 3, {silent("not started")}, "{path}", ""},
			{"executable of a virtual environment", [](const TempFolder& t) { touch(t / "myenv/bin/python3"); touch(t / "myenv/pyvenv.cfg"); return t / "myenv/bin/python3"; }, {}, 3, {silent("not started")}, "{path}", "myenv"},
			{"executable without pyvenv.cfg", [](const TempFolder& t) { touch(t / "myenv/bin/python3"); return t / "myenv/bin/python3"; }, {}, 3, {silent("not started")}, "{path}", ""},
			// Executables that are no Python, each run as a process of its own: one that prints
			// nothing, and one that prints without end (read no further than a path can be long).
			{"silent executable", [](const TempFolder& t) { touch(t / "bin/python3", "#!/bin/sh\nexit 0\n"); return t / "bin/python3"; }, {}, 3, {silent("exit status 0")}, "{path}", ""},
			{"endless executable", [](const TempFolder&) { return std::string("/usr/bin/yes"); }, {}, 2,
			 {"4|Could not locate Python ({path}): The Python executable {path} printed more than 4096 bytes, which is no library path, and was stopped"}, "{path}", ""},
			{"Python 2 library", [](const TempFolder& t) { Kestrion::Test::copyStub(t / "libpython2.7.so"); return t / "libpython2.7.so"; }, {}, 2, {"1|Loaded Python 2.7", "4|Python 2 is not supported"}, std::nullopt, ""},
			{"no bridge for the minor version", [](const TempFolder& t) { Kestrion::Test::copyStub(t / "libpython3.99.so"); return t / "libpython3.99.so"; }, {{"KESTRION_STUB_PYTHON_VERSION", "3.99.1 (stub)"}}, 0,
			 {"1|Loaded Python 3.99", "4|Could not find corresponding interpreter plugin for version 3.99. Available versions: " + std::string(Kestrion::Test::pythonVersion()),
			  "4|Could not initialize interpreter. Please make sure that the Python settings are configured correctly."}, std::nullopt, ""},
			{"unreadable short version", [](const TempFolder& t) { Kestrion::Test::copyStub(t / "libpython3.11.so"); return t / "libpython3.11.so"; }, {{"KESTRION_STUB_PYTHON_VERSION", "x"}}, 2, {"4|Could not determine Python version."}, std::nullopt, ""},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			TempFolder folder;
			const std::string chosen = c.prepare(folder);
			storeSettings(folder.path(), [&](PythonSettings& s) { s.activeEnvironment.setValue(chosen); });
			ScopedEnv dir("KESTRION_SETTINGS_DIR", folder.path());
			std::vector<std::unique_ptr<ScopedEnv>> env;
			for (const auto& [k, v] : c.env)
				env.push_back(std::make_unique<ScopedEnv>(k, v));
			Log::Capture capture(Log::Trace);
			PythonPlugin plugin;
			EXPECT_EQ(plugin.init(), c.result);
			EXPECT_FALSE(plugin.isInterpreterRunning());
			std::vector<std::string> seen;
			for (const auto& e : capture.entries("Python"))
				seen.push_back(std::to_string(e.level) + "|" + e.message);
			// A copy, since the placeholder is replaced in it and the table is const. Order and
			// additional entries are not checked; an expected message just has to be somewhere
			// among those seen.
			for (std::string expected : c.messages)
			{
				// Each round replaces the first "{path}", six characters long, and searches from
				// the start again; the endless executable's message needs two rounds. The loop
				// ends only because the chosen path does not itself contain "{path}".
				for (auto at = expected.find("{path}"); at != std::string::npos; at = expected.find("{path}"))
					expected.replace(at, 6, chosen);
				EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << expected;
			}
			if (c.messages.empty())
			{
				EXPECT_TRUE(capture.entries("Python", Log::Error).empty());
			}
			EXPECT_EQ(plugin.pythonExecutable().has_value(), c.executable.has_value());
			if (c.executable && plugin.pythonExecutable())
			{
				EXPECT_EQ(*plugin.pythonExecutable(), chosen);
			}
			EXPECT_EQ(plugin.venvName(), c.venv);
			// The settings page is offered whatever the outcome, and its schema once.
			EXPECT_TRUE(SettingsDialog::m_customSettingsWidgetGenerators.count("Kestrion::PythonSettings"));
			// The cases share one process, and init() runs once in each. If it added the schema
			// every time, the count would grow with the cases; it has to stay at 1.
			int schemas = 0;
			for (const Properties* block : SettingsDialog::m_customSettingsSchema.subPropertiesList())
				schemas += block->name() == "Kestrion::PythonSettings";
			EXPECT_EQ(schemas, 1);
		}
	}

	TEST(PythonStartup, StoredCrashFlagIsClearedWithTheActiveEnvironment)
	{
		TempFolder folder;
		storeSettings(folder.path(), [](PythonSettings& s) {
			// A Python that exists is stored on purpose: what stops init() is the flag alone.
			s.activeEnvironment.setValue(std::string(Kestrion::Test::pythonExecutable()));
			s.lastInitializationCrashed.setValue(true);
		});
		ScopedEnv dir("KESTRION_SETTINGS_DIR", folder.path());
		Log::Capture capture(Log::Trace);
		PythonPlugin plugin;
		EXPECT_EQ(plugin.init(), 2);
		auto entries = capture.entries("Python");
		ASSERT_EQ(entries.size(), 2u);
		EXPECT_EQ(entries[0].level, Log::Warning);
		// The way back names the settings file, since without the settings window it is the only one.
		EXPECT_EQ(entries[0].message, kCrashed + " Choose one on the Python page of the settings window, or set \"activeEnvironment\" in the block \"Kestrion::PythonSettings\" of " +
		                                  GlobalSettings::settingsFile() + ".");
		EXPECT_EQ(GlobalSettings::settingsFile(), folder / "settings.xml");
		// Clearing the active environment leads to this second message, which therefore ends with
		// an empty path. The new record below then shows that both changes were stored, so the
		// flag no longer stands in the way of a newly chosen environment.
		EXPECT_EQ(entries[1].message, kMissing);
		PythonSettings stored;
		EXPECT_FALSE(stored.lastInitializationCrashed);
		EXPECT_EQ(stored.activeEnvironment.value(), "");
	}

	TEST(PythonStartup, VersionText)
	{
		// The odd texts fit one fallback: the first and the third character, each less '0',
		// without a check for digits. So "x" gives 120 - 48 = 72 and -1 for the missing third one,
		// "4-5" gives 4 and 5, and a minor number too large for an int gives 9, its first digit.
		const std::vector<std::tuple<std::string, int, int>> cases = {
			{"3.12.1 (main, Feb 1 2024)", 3, 12}, {"3.11.2", 3, 11}, {"Python 3.9", 3, 9}, {"3.99999999999999999999.0", 3, 9},
			{"x", 'x' - '0', -1}, {"", -1, -1}, {"ab", 'a' - '0', -1}, {"4-5", 4, 5}};
		for (const auto& [text, major, minor] : cases)
			EXPECT_EQ(PythonPlugin::parseVersion(text), std::make_pair(major, minor)) << text;
	}

	TEST(PythonStartup, LibraryOrExecutable)
	{
		// ".so" counts at the end of the name or with a version number behind it, so
		// libpython3.11.so.1.0 is a library. "python.so-wrapper" has other text after ".so",
		// "so.1" lacks the dot in front, and the version in "python3.11" is no sign of a library.
		for (const char* library : {"/usr/lib/libpython3.11.so", "/x/libpython3.11.so.1", "/x/libpython3.11.so.1.0", "C:/python311.dll", "/x/libpython3.dylib", "/x/a.pyd"})
			EXPECT_TRUE(PythonPlugin::isLibraryPath(Filesystem::Path(library))) << library;
		for (const char* executable : {"/usr/bin/python3.11", "/usr/bin/python3", "/x/python.so-wrapper", "/x/so.1"})
			EXPECT_FALSE(PythonPlugin::isLibraryPath(Filesystem::Path(executable))) << executable;
	}

	// --- cases with a real interpreter, each in a process of its own

	TEST(PythonStartupProcess, AlreadyRunningPythonIsLeftAlone)
	{
		auto child = Kestrion::Test::runScenario("alreadyRunning", {{"KESTRION_TEST_LIBPYTHON", kDebianLibpython}});
		ASSERT_EQ(child.exitCode, 0) << child.output;
		EXPECT_EQ(child.values["result"], "2");
		EXPECT_TRUE(child.logged("0|Python|Not loading KestrionPython since interpreter is already initialized.")) << child.output;
		EXPECT_EQ(child.values["pageRegistered"], "yes");
		EXPECT_EQ(child.values["schemaRegistered"], "yes");
	}

	TEST(PythonStartupProcess, VirtualEnvironmentIsUsedWithoutTheSettings)
	{
		TempFolder folder;
		const std::string venv = folder / "projectenv";
		// Makes a real virtual environment; -I keeps Python's own environment variables and the
		// user's packages out of the command. A failure is fatal, since the rest of the test needs
		// the folder.
		ASSERT_EQ(std::system((std::string(Kestrion::Test::pythonExecutable()) + " -I -m venv --without-pip --system-site-packages " + venv).c_str()), 0);
		// If the settings were asked, this flag would make init() return 2, as in the test of the
		// stored crash flag. With VIRTUAL_ENV set it must have no effect.
		storeSettings(folder.path(), [](PythonSettings& s) { s.lastInitializationCrashed.setValue(true); });
		auto child = Kestrion::Test::runScenario("init", {{"KESTRION_SETTINGS_DIR", folder.path()}, {"VIRTUAL_ENV", venv}});
		ASSERT_EQ(child.exitCode, 0) << child.output;
		EXPECT_EQ(child.values["result"], "0") << child.output;
		EXPECT_EQ(child.values["running"], "yes");
		EXPECT_EQ(child.values["executable"], venv + "/bin/python3");
		EXPECT_EQ(child.values["venv"], "projectenv");
		EXPECT_FALSE(child.loggedContaining("crashed"));
		ScopedEnv dir("KESTRION_SETTINGS_DIR", folder.path());
		// Both checks show that the settings were left alone: no migration raised the version from
		// 0, and the flag is still set instead of being cleared.
		EXPECT_EQ(SettingsMigration::version("Kestrion::PythonSettings"), 0);
		PythonSettings stored;
		EXPECT_TRUE(stored.lastInitializationCrashed);
	}

	struct RealCase
	{
		std::string name;
		std::string chosen;
		std::string executable;
		/// "exercise" (numpy) or "bridge" (the standard library's arrays only).
		std::string exercise;
		/// With full stacks an object the bridge loses is a leak (see lsan-libpython.supp); numpy's
		/// import is too slow for them.
		bool fullLeakCheck;
	};

	TEST(PythonStartupProcess, RealInterpreterAsExecutableAndAsLibrary)
	{
		const std::vector<RealCase> cases = {
			{"executable", Kestrion::Test::pythonExecutable(), Kestrion::Test::pythonExecutable(), "exercise", false},
			// A versioned library name is a library too.
			{"versioned library", kDebianLibpython, "<none>", "exercise", false},
			{"bridge leak check", kDebianLibpython, "<none>", "bridge", true},
		};
		// Another Python first on PATH must not become sys.executable.
		TempFolder other;
		touch(other / "python3", "#!/bin/sh\nexit 0\n");
		const std::string path = other.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			TempFolder folder;
			std::ofstream(folder / "startup.py") << "startup_value = 6 * 7\n";
			storeSettings(folder.path(), [&](PythonSettings& s) {
				s.activeEnvironment.setValue(c.chosen);
				s.startupScript.setValue(folder / "startup.py");
			});
			// An empty map leaves the leak check of the child at full depth; otherwise the options
			// for the shallow one come first and the variables below are added to them.
			auto env = c.fullLeakCheck ? std::map<std::string, std::optional<std::string>>() : Kestrion::Test::shallowLeakCheck();
			env["KESTRION_SETTINGS_DIR"] = folder.path();
			env["KESTRION_TEST_ACTIONS"] = c.exercise + ",sysexecutable,startup";
			env["PATH"] = path;
			auto child = Kestrion::Test::runScenario("init", env);
			EXPECT_EQ(child.exitCode, 0) << child.output;
			EXPECT_EQ(child.values["result"], "0") << child.output;
			EXPECT_EQ(child.values["running"], "yes");
			EXPECT_EQ(child.values["executable"], c.executable);
			// The chosen executable has to lead to the same library as the two cases that name it
			// directly. Files are compared, not names, because links may lead to it as well.
			EXPECT_TRUE(std::filesystem::equivalent(child.values["pythonPath"], kDebianLibpython)) << child.values["pythonPath"];
			EXPECT_EQ(child.values["version"], Kestrion::Test::pythonVersion());
			EXPECT_EQ(child.values["assigned"], "1:2.500000,2.500000,2.500000,2.500000");
			EXPECT_NE(child.values["float64Error"].find("TypeError"), std::string::npos) << child.values["float64Error"];
			const std::string& error = child.values["exceptionText"];
			for (const char* part : {"Traceback (most recent call last)", "line 2, in fails", "ValueError: no such spectrum"})
				EXPECT_NE(error.find(part), std::string::npos) << part << " in " << error;
			EXPECT_NE(child.values["missingFile"], "no error");
			EXPECT_EQ(child.values["threadErrors"], "0");
			EXPECT_EQ(child.values["startupSeen"], "no error");
			EXPECT_TRUE(child.loggedContaining("1|Python|Running startup script "));
			EXPECT_EQ(child.values["unloaded"], "yes");
			const std::string& executable = child.values["sysExecutable"];
			// sys.executable travels out of the interpreter as the text of a RuntimeError, so it
			// is on the last line of the traceback. Without a line break rfind() gives npos, and
			// npos + 1 is 0, so the whole text is compared. The library cases must name the same
			// executable, not the "python3" placed first on PATH.
			EXPECT_TRUE(executable.size() > 0 && executable.substr(executable.rfind('\n') + 1) == "RuntimeError: sys.executable=" + std::string(Kestrion::Test::pythonExecutable())) << executable;
		}
	}

	TEST(PythonStartupProcess, FailingStartupScriptKeepsTheInterpreter)
	{
		TempFolder folder;
		std::ofstream(folder / "startup.py") << "raise RuntimeError('startup went wrong')\n";
		storeSettings(folder.path(), [&](PythonSettings& s) {
			s.activeEnvironment.setValue(kDebianLibpython);
			s.startupScript.setValue(folder / "startup.py");
		});
		auto child = Kestrion::Test::runScenario("init", {{"KESTRION_SETTINGS_DIR", folder.path()}, {"KESTRION_TEST_ACTIONS", "startup"}});
		EXPECT_EQ(child.exitCode, 0) << child.output;
		// A script that raises is reported with its traceback at level 4, the level of errors, but
		// ends neither the child nor Python.
		EXPECT_TRUE(child.loggedContaining("4|Python|Python startup script failed:\nTraceback")) << child.output;
		EXPECT_TRUE(child.loggedContaining("RuntimeError: startup went wrong"));
		EXPECT_EQ(child.values["runningAfterStartup"], "yes");
	}

	struct HangCase
	{
		const char* name;
		const char* script;
		// In seconds. The signal case stores 0 and relies on the signal, not on the limit, to end
		// the script.
		int limit;
		const char* actions;
		// 128 plus the signal number stands for a child ended by that signal; SIGTERM is 15, which
		// gives 143.
		int exitCode;
		const char* message;
	};

	// A start-up script that does not end is bounded: its time limit interrupts a busy loop and a
	// blocking call, and the first stop signal interrupts it and then reaches the program (here
	// the default action: the child ends by that signal). Each runs in a process of its own.
	TEST(PythonStartupProcess, AStartupScriptThatDoesNotEndIsInterrupted)
	{
		// The scripts set startup_value before they hang, so "startupSeen" can show afterwards
		// that the work done until then was kept. The busy loop can be interrupted between two
		// instructions of Python; sleep() sits in a blocking call and has to be woken.
		const HangCase cases[] = {
			{"busy loop, time limit", "startup_value = 42\nwhile True:\n    pass\n", 1, "startup", 0, "did not end within its time limit of 1 s (startupScriptTimeLimit) and was interrupted; Python runs without the rest of it."},
			{"blocking call, time limit", "startup_value = 42\nimport time\ntime.sleep(1000)\n", 1, "startup", 0, "did not end within its time limit of 1 s (startupScriptTimeLimit) and was interrupted; Python runs without the rest of it."},
			{"busy loop, SIGTERM", "startup_value = 42\nwhile True:\n    pass\n", 0, "startup,sigterm", 128 + SIGTERM, "was interrupted by SIGTERM."},
		};
		for (const HangCase& c : cases)
		{
			SCOPED_TRACE(c.name);
			TempFolder folder;
			const std::string script = folder / "startup.py";
			std::ofstream(script) << c.script;
			storeSettings(folder.path(), [&](PythonSettings& s) {
				s.activeEnvironment.setValue(kDebianLibpython);
				s.startupScript.setValue(script);
				s.startupScriptTimeLimit.setValue(c.limit);
			});
			auto env = Kestrion::Test::shallowLeakCheck();
			env["KESTRION_SETTINGS_DIR"] = folder.path();
			env["KESTRION_TEST_ACTIONS"] = c.actions;
			auto child = Kestrion::Test::runScenario("init", env);
			EXPECT_EQ(child.exitCode, c.exitCode) << child.output;
			EXPECT_TRUE(child.logged("4|Python|Python startup script " + script + " " + c.message)) << child.output;
			// A child ended by SIGTERM gets no further, so these values are asked only of one that
			// ended normally.
			if (c.exitCode == 0)
			{
				// The interpreter stays, with what the script did before it was interrupted.
				EXPECT_EQ(child.values["runningAfterStartup"], "yes");
				EXPECT_EQ(child.values["startupSeen"], "no error");
				EXPECT_EQ(child.values["unloaded"], "yes");
			}
		}
	}

	// On a thread other than the one that started Python no signal reaches the script; its time
	// limit still interrupts it, and nothing of the interruption is left for later code.
	TEST(PythonStartupProcess, TheTimeLimitAlsoStopsAScriptOnAnotherThread)
	{
		TempFolder folder;
		const std::string script = folder / "startup.py";
		std::ofstream(script) << "startup_value = 42\nwhile True:\n    pass\n";
		storeSettings(folder.path(), [&](PythonSettings& s) {
			s.activeEnvironment.setValue(kDebianLibpython);
			s.startupScript.setValue(script);
		});
		auto env = Kestrion::Test::shallowLeakCheck();
		env["KESTRION_SETTINGS_DIR"] = folder.path();
		env["KESTRION_TEST_ACTIONS"] = "threadlimit";
		auto child = Kestrion::Test::runScenario("init", env);
		EXPECT_EQ(child.exitCode, 0) << child.output;
		// The limit shows on the thread as a KeyboardInterrupt. The last check concerns code that
		// runs after it: an interruption still pending would hit that code, and threadAfter would
		// no longer be "no error".
		EXPECT_EQ(child.values["threadTimedOut"], "yes") << child.output;
		EXPECT_NE(child.values["threadError"].find("KeyboardInterrupt"), std::string::npos) << child.values["threadError"];
		EXPECT_EQ(child.values["threadAfter"], "no error");
	}
}
