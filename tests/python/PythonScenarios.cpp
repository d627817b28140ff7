// Scenarios that start an interpreter, each run by a test in a child process of its own (see
// PythonTestSupport.h). The child is this test program started with KESTRION_PYTHON_SCENARIO set:
// the scenario runs before the tests would and the process ends with its exit code.
#include "host/core/ApplicationController.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/settingsui/SettingsDialog.h"
#include "python/PythonPlugin.h"
#include "python/PythonSettings.h"
#include "tests/python/PythonTestSupport.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace
{
	using namespace Kestrion;
	using Test::report;

	// Four values of 2.5 read "1:2.500000,2.500000,2.500000,2.500000". A set without exactly one
	// float image gives only its size and the colon, so an empty set reads "0:".
	std::string floats(const SharedImageSet& set)
	{
		std::string text = std::to_string(set.size()) + ":";
		auto* image = set.size() == 1 ? TypedImage<float>::cast(set.mem(0)) : nullptr;
		if (image)
			for (std::int64_t i = 0; i < image->elementCount(); ++i)
					text += (i ? "," : "") + std::to_string(image->data()[i]);
		return text;
	}

	// Turns success into text as well, so a scenario can report either outcome in one line.
	// Exceptions not derived from std::runtime_error pass through.
	std::string errorOf(const std::function<void()>& call)
	{
		try
		{
			call();
		}
		catch (const std::runtime_error& e)
		{
			return e.what();
		}
		return "no error";
	}

	/// Float32 and float64 arrays of a value, made with numpy or with the standard library's array
	/// module (which a leak check with full stacks can afford to import).
	struct Arrays
	{
		// The members are pieces of Python source, not data: the import to run first and functions
		// that write an expression. With count 4 and value 2.5 the plain version writes
		// array.array('f', [2.5] * 4).
		const char* module;
		std::string (*float32)(const std::string& count, const std::string& value);
		std::string (*float64)(const std::string& count);
	};

	const Arrays k_numpyArrays = {"import numpy", [](const std::string& n, const std::string& v) { return "numpy.full((1, " + n + ", 1), " + v + ", dtype=numpy.float32)"; },
		[](const std::string& n) { return "numpy.zeros(" + n + ")"; }};
	const Arrays k_plainArrays = {"import array", [](const std::string& n, const std::string& v) { return "array.array('f', [" + v + "] * " + n + ")"; },
		[](const std::string& n) { return "array.array('d', [0.0] * " + n + ")"; }};

	void exerciseInterpreter(PythonPlugin& plugin, const Arrays& arrays)
	{
		// Dereferenced unchecked, so callers must first make sure that the interpreter is running.
		PythonInterpreter& python = *plugin.interpreter();
		report("version", python.version());
		python.execute(arrays.module);
		auto set = std::make_shared<SharedImageSet>();
		// Python sees the set under the name s. The pointer is shared, so what the script assigns
		// is read back from the same object below.
		PythonInterpreter::Variables vars{{"s", set}};
		python.evaluate("s.assign_array(" + arrays.float32("4", "2.5") + ")", vars);
		report("assigned", floats(*set));
		report("float64Error", errorOf([&] { python.evaluate("s.assign_array(" + arrays.float64("3") + ")", vars); }));
		report("exceptionText", errorOf([&] { python.execute("def fails():\n    raise ValueError('no such spectrum')\nfails()\n"); }));
		report("missingFile", errorOf([&] { python.runFile("/nonexistent/kestrion/script.py"); }));

		// Four borrowers at once, each with its own set and value.
		std::atomic<int> wrong{0};
		std::vector<std::thread> threads;
		// `t` is captured by value because the loop changes it while earlier threads are running;
		// the rest is captured by reference and stays valid until the joins.
		for (int t = 0; t < 4; ++t)
			threads.emplace_back([&, t] {
				for (int round = 0; round < 10; ++round)
				{
					auto mine = std::make_shared<SharedImageSet>();
					PythonInterpreter::Variables v{{"s", mine}};
					// Thread 2 in round 3 uses 23.5. No two rounds share a value, so a mix-up
					// between threads is noticed, and halves survive both the float and the six
					// decimals of std::to_string, which allows an exact comparison.
					const float value = float(t * 10 + round) + 0.5f;
					try
					{
						python.evaluate("s.assign_array(" + arrays.float32("3", std::to_string(value)) + ")", v);
					}
					catch (const std::runtime_error&)
					{
						// Caught inside the thread, since an exception leaving it would terminate
						// the process. The round counts as wrong once, and the check of the image
						// is skipped.
						++wrong;
						continue;
					}
					auto* image = mine->size() == 1 ? TypedImage<float>::cast(mine->mem(0)) : nullptr;
					if (!image || image->elementCount() != 3 || image->data()[0] != value || image->data()[2] != value)
						++wrong;
				}
			});
		for (auto& t : threads)
			t.join();
		report("threadErrors", std::to_string(wrong.load()));
	}

	int initScenario()
	{
		Test::reportLog();
		auto plugin = std::make_unique<PythonPlugin>();
		int result = plugin->init();
		report("result", std::to_string(result));
		report("running", plugin->isInterpreterRunning() ? "yes" : "no");
		report("pythonPath", plugin->pythonPath().string());
		report("executable", plugin->pythonExecutable().value_or("<none>"));
		report("venv", plugin->venvName());
		// The fallback is needed because a std::string must not be built from a null pointer.
		// Actions are found as substrings, so one value can ask for several.
		const std::string actions = std::getenv("KESTRION_TEST_ACTIONS") ? std::getenv("KESTRION_TEST_ACTIONS") : "";
		if (plugin->isInterpreterRunning())
		{
			if (actions.find("exercise") != std::string::npos)
				exerciseInterpreter(*plugin, k_numpyArrays);
			if (actions.find("bridge") != std::string::npos)
				exerciseInterpreter(*plugin, k_plainArrays);
			// Raising an exception carries a value out of Python here: the path comes back as part
			// of the error text.
			if (actions.find("sysexecutable") != std::string::npos)
				report("sysExecutable", errorOf([&] { plugin->interpreter()->execute("import sys\nraise RuntimeError('sys.executable=' + sys.executable)"); }));
			// The start-up script run bounded from a thread other than the one that started
			// Python, where only the time limit can interrupt it.
			if (actions.find("threadlimit") != std::string::npos)
			{
				const std::string script = PythonSettings().startupScript;
				ScriptStop stop;
				std::string error;
				// Joined at once, so the call runs on another thread while this one waits, and
				// `stop` and `error` may be read without a lock.
				std::thread([&] { error = errorOf([&] { plugin->interpreter()->runFileWithin(script, 1.0, stop); }); }).join();
				report("threadTimedOut", stop.timedOut ? "yes" : "no");
				report("threadError", error);
				// Shows that the interpreter still works after the interruption and that the value
				// set by the script is there; the report is then "no error".
				report("threadAfter", errorOf([&] { plugin->interpreter()->execute("assert startup_value == 42"); }));
			}
			if (actions.find("startup") != std::string::npos)
			{
				// A stop signal from outside while the start-up script runs.
				if (actions.find("sigterm") != std::string::npos)
					std::thread([] {
						// Gives the call below time to get into the script. The thread is detached
						// and captures nothing, so it does not depend on locals that may be gone
						// when it wakes.
						std::this_thread::sleep_for(std::chrono::milliseconds(1500));
						::kill(::getpid(), SIGTERM);
					}).detach();
				ApplicationController controller;
				plugin->setApplicationController(controller);
				report("startupSeen", errorOf([&] { plugin->interpreter()->execute("assert startup_value == 42"); }));
				report("runningAfterStartup", plugin->isInterpreterRunning() ? "yes" : "no");
			}
		}
		// Destroys the plug-in explicitly, so that the report after it appears only if shutting
		// down came to an end.
		plugin.reset();
		report("unloaded", "yes");
		return 0;
	}

	int alreadyRunningScenario()
	{
		// RTLD_GLOBAL makes Python's symbols visible to libraries loaded later. A failed load or a
		// missing symbol ends in code 90, apart from anything the plug-in reports.
		void* python = dlopen(std::getenv("KESTRION_TEST_LIBPYTHON"), RTLD_NOW | RTLD_GLOBAL);
		auto initialize = python ? reinterpret_cast<void (*)(int)>(dlsym(python, "Py_InitializeEx")) : nullptr;
		if (!initialize)
			return 90;
		// Python is started before the plug-in exists, which is the point of the scenario. The
		// argument 0 keeps it from installing its own signal handlers.
		initialize(0);
		Test::reportLog();
		PythonPlugin plugin;
		report("result", std::to_string(plugin.init()));
		report("pageRegistered", SettingsDialog::m_customSettingsWidgetGenerators.count("Kestrion::PythonSettings") ? "yes" : "no");
		report("schemaRegistered", SettingsDialog::m_customSettingsSchema.subProperties("Kestrion::PythonSettings") ? "yes" : "no");
		return 0;
	}

	int detectScenario()
	{
		Test::reportLog();
		PythonSettings settings;
		settings.autoDetectPythonEnvironments();
		std::string list;
		for (const auto& e : settings.environmentsList())
			list += e + "\n";
		report("environments", list);
		report("active", settings.activeEnvironment);
		return 0;
	}

	int runScenarioIfAsked()
	{
		const char* name = std::getenv("KESTRION_PYTHON_SCENARIO");
		// An ordinary test run leaves here, and the program goes on to its tests.
		if (!name)
			return 0;
		static const std::map<std::string, int (*)()> scenarios = {
			{"init", &initScenario}, {"alreadyRunning", &alreadyRunningScenario}, {"detect", &detectScenario}};
		auto it = scenarios.find(name);
		// An unknown name gives 91, so a misspelt scenario cannot pass for a successful one.
		int code = it == scenarios.end() ? 91 : it->second();
		std::fflush(stdout);
		// Does not return, so the program never gets as far as main and its tests.
		std::exit(code);
	}

	// Its initialisation is what starts a scenario; the value is not read. It must stay below the
	// array tables, because objects of one source file are initialised in order and the scenarios
	// use those tables.
	[[maybe_unused]] const int g_scenario = runScenarioIfAsked();
}
