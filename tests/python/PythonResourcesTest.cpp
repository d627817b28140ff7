// Bridge loading, the plug-in's resource repository and the libpython locator.
#include "host/core/Compression.h"
#include "host/core/Cryptography.h"
#include "host/core/LogCapture.h"
#include "python/LibpythonLocator.h"
#include "python/PythonPlugin.h"
#include "python/PythonPluginResources.h"
#include "tests/python/PythonTestSupport.h"
#include "tests/support/CheckoutPaths.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>

namespace
{
	using namespace Kestrion;
	using Kestrion::Test::TempFolder;

	// The table below builds full messages from this start, and the test uses it to tell the two
	// kinds of expectation apart.
	const std::string kNoBridge = "Could not find corresponding interpreter plugin for version ";

	// The temporary stream closes at the end of the statement, so the file is complete on return.
	// Its text makes a load by the dynamic linker fail.
	void dummy(const std::string& path) { std::ofstream(path) << "not a library"; }

	// Messages are joined without a separator; an empty result means that nothing was logged as an
	// error.
	std::string bridgeErrors(const Log::Capture& capture)
	{
		std::string text;
		for (const auto& e : capture.entries("Python", Log::Error))
			text += e.message;
		return text;
	}

	struct BridgeCase
	{
		std::string name;
		std::vector<std::string> files;
		int minor;
		std::string message;
	};

	TEST(PythonBridgeLoading, ChoiceOfTheBridgeFile)
	{
		// Expected versions are those read from matching names. A minor number that overflows an
		// int is left out of the list instead of ending the scan, so only 3.9 remains in that
		// case.
		const std::vector<BridgeCase> cases = {
			{"other versions only", {"libKestrionPythonInterpreter3.10.so", "libKestrionPythonInterpreter3.12.so"}, 11, kNoBridge + "3.11. Available versions: 3.10, 3.12"},
			{"empty folder", {}, 11, kNoBridge + "3.11. Available versions: "},
			{"versioned names do not match", {"KestrionPythonInterpreter3.11.so.1"}, 11, kNoBridge + "3.11. Available versions: "},
			{"a number too large for an int", {"KestrionPythonInterpreter3.99999999999999999999.so", "KestrionPythonInterpreter3.9.so"}, 11, kNoBridge + "3.11. Available versions: 3.9"},
			// A name with a prefix matches; the dummy file then fails to load.
			{"prefixed name", {"libKestrionPythonInterpreter3.11.so"}, 11, "Could not load interpreter plugin: "},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			TempFolder folder;
			for (const auto& f : c.files)
				dummy(folder / f);
			Log::Capture capture(Log::Trace);
			auto interpreter = PythonPlugin::loadInterpreterFrom(folder.path(), "/x/libpython3.so", 3, c.minor, std::nullopt, "");
			EXPECT_EQ(interpreter, nullptr);
			auto errors = capture.entries("Python", Log::Error);
			ASSERT_EQ(errors.size(), 1u);
			// rfind with position 0 tests for a prefix. A missing bridge has a fixed message and
			// is compared in full; a failed load is compared by its start only, as the rest comes
			// from the attempt to load the file.
			if (c.message.rfind(kNoBridge, 0) == 0)
				EXPECT_EQ(errors[0].message, c.message);
			else
				EXPECT_EQ(errors[0].message.rfind(c.message, 0), 0u) << errors[0].message;
		}
	}

	TEST(PythonBridgeLoading, FirstMatchInScanOrderIsLoadedAndGetsAnEmptyExecutable)
	{
		TempFolder folder;
		// Sorted by bytes, the upper-case name comes first; the second would not load.
		Kestrion::Test::copyStub(folder / "KestrionPythonInterpreter3.7.so");
		dummy(folder / "libKestrionPythonInterpreter3.7.so");
		Log::Capture capture(Log::Trace);
		// The stub yields no interpreter either, so null alone does not tell which file was
		// picked. The absence of errors and the handle below do.
		EXPECT_EQ(PythonPlugin::loadInterpreterFrom(folder.path(), "/x/libpython3.so", 3, 7, std::nullopt, ""), nullptr);
		EXPECT_EQ(bridgeErrors(capture), "");
		// RTLD_NOLOAD returns a handle only for a library that is already in the process, so
		// success proves that the first bridge was loaded and has stayed loaded. The handle counts
		// as a reference and is given back by dlclose.
		void* stub = dlopen((folder / "KestrionPythonInterpreter3.7.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
		ASSERT_NE(stub, nullptr) << "the first bridge was not loaded";
		auto state = reinterpret_cast<int (*)()>(dlsym(stub, "kestrionStubCallState"));
		auto executable = reinterpret_cast<const wchar_t* (*)()>(dlsym(stub, "kestrionStubLastExecutable"));
		EXPECT_EQ(state(), 1) << "called with a null executable";
		EXPECT_EQ(std::wstring(executable()), L"");

		// An executable path that is no UTF-8 text is refused before the bridge is called.
		EXPECT_EQ(PythonPlugin::loadInterpreterFrom(folder.path(), "/x/libpython3.so", 3, 7, std::string("/usr/bin/py\xff"), ""), nullptr);
		// The stub loaded without an error before, so the message found here stems from the path,
		// whose byte 0xff never occurs in UTF-8.
		EXPECT_NE(bridgeErrors(capture).find("Could not load interpreter plugin: "), std::string::npos);
		// The bytes c3 b6 are the UTF-8 form of one letter, so the bridge must receive a single
		// wide character, U+00F6, and not two.
		PythonPlugin::loadInterpreterFrom(folder.path(), "/x/libpython3.so", 3, 7, std::string("/opt/pyth\xc3\xb6n/bin/python3"), "");
		EXPECT_EQ(std::wstring(executable()), L"/opt/pyth\u00f6n/bin/python3");
		dlclose(stub);
	}

	// --- resource repository

	TEST(PythonPluginResources, HoldsTheLocatorScriptOnly)
	{
		Repository_PythonPluginResources repository;
		EXPECT_EQ(repository.name(), "PythonPluginResources");
		EXPECT_TRUE(repository.contains("Tools/find_libpython.py"));
		// Names match only in full: a change of case, a missing folder or an empty name finds
		// nothing.
		for (const char* other : {"tools/find_libpython.py", "Tools/Find_libpython.py", "find_libpython.py", ""})
			EXPECT_FALSE(repository.contains(other)) << other;
		Log::Capture capture(Log::Trace);
		EXPECT_FALSE(repository.query("Tools/other.py"));
		// An unknown name is an ordinary answer and logs nothing, unlike the failed decryption in
		// the next test.
		EXPECT_TRUE(capture.entries().empty());
		auto script = repository.query("Tools/find_libpython.py");
		ASSERT_TRUE(script);
		EXPECT_NE(script->text().find("sysconfig"), std::string::npos);
	}

	TEST(PythonPluginResources, PiecesTamperingAndKey)
	{
		const std::string script = "print('hello')\n";
		Cryptography::MonoCypher::Key key{};
		for (size_t i = 0; i < key.size(); ++i)
			key[i] = std::uint8_t(i * 7 + 1);
		Compression::zstd::Context zstd;
		// Compressed first and encrypted second; the repository has to undo the two steps in
		// reverse order.
		auto packed = zstd.compress({script.data(), script.size()});
		auto block = Cryptography::MonoCypher::encrypt(packed.view(), key);
		ASSERT_TRUE(block);
		// Rounded down, so the last piece takes the remainder: 50 bytes would split into 16, 16
		// and 18. The tables hold views of the block, which must therefore outlive them.
		const size_t third = block->size() / 3;
		Resource::Table whole{key, {{"Tools/find_libpython.py", {block->view()}}}};
		Resource::Table pieces{key, {{"Tools/find_libpython.py", {{block->data(), third}, {block->data() + third, third}, {block->data() + 2 * third, block->size() - 2 * third}}}}};
		for (const auto* table : {&whole, &pieces})
		{
			// The repository is a temporary that is gone after this statement, so the text must
			// stay usable without it.
			auto text = Repository_PythonPluginResources(*table).query("Tools/find_libpython.py");
			ASSERT_TRUE(text);
			EXPECT_EQ(text->text(), script);
		}
		ByteBuffer tampered(block->view());
		// Flips a single bit in the middle of the block. The failure has to be noticed while
		// decrypting, before any damaged data reaches the decompressor.
		tampered.data()[tampered.size() / 2] ^= 0x10;
		Resource::Table bad{key, {{"Tools/find_libpython.py", {tampered.view()}}}};
		Log::Capture capture(Log::Trace);
		Repository_PythonPluginResources repository(bad);
		EXPECT_FALSE(repository.query("Tools/find_libpython.py"));
		auto errors = capture.entries("Core.Resource.Repository", Log::Error);
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_EQ(errors[0].message, "Error during decryption of resource Tools/find_libpython.py from repository PythonPluginResources");
		// The repository stays usable.
		EXPECT_TRUE(repository.contains("Tools/find_libpython.py"));
	}

	// --- locator

	TEST(LibpythonLocator, FindsTheLibraryOfTheSystemPython)
	{
		TempFolder scripts;
		// Kept apart from the script folder, which must be empty after each run.
		TempFolder links;
		// A path with blanks and quotes reaches the child as one argument.
		const std::string odd = links / "py th\"on 'odd";
		std::filesystem::create_symlink(Kestrion::Test::pythonExecutable(), odd);
		for (const std::string& executable : {std::string(Kestrion::Test::pythonExecutable()), odd})
		{
			SCOPED_TRACE(executable);
			std::string path = LibpythonLocator::run(executable, Filesystem::Path(scripts.path())).output;
			// The child's line end has to be removed, or the text would not name an existing file.
			EXPECT_EQ(path.find('\n'), std::string::npos);
			ASSERT_TRUE(std::filesystem::exists(path)) << path;
			// Compares the files themselves and not their names, so a path that leads there
			// through a symbolic link passes too.
			EXPECT_TRUE(std::filesystem::equivalent(path, "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1")) << path;
			EXPECT_TRUE(std::filesystem::is_empty(scripts.path())) << "the script was left behind";
		}
	}

	TEST(LibpythonLocator, FailedRunLeavesNothingBehind)
	{
		TempFolder scripts;
		// Written without execute permission: one executable in the loop is missing, the other
		// exists but cannot be started.
		std::ofstream(scripts / "not-executable") << "x";
		for (const std::string& executable : {std::string("/nonexistent/python3"), scripts / "not-executable"})
		{
			// A child that cannot be started is no exception, just an empty answer. A folder that
			// cannot take the script, tested last, does throw.
			EXPECT_EQ(LibpythonLocator::run(executable, Filesystem::Path(scripts.path())).output, "");
			// The one entry left is the file made above; a second would be the locator's script.
			EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scripts.path()), {}), 1);
		}
		EXPECT_THROW(LibpythonLocator::run("/nonexistent/python3", Filesystem::Path(scripts / "no-such-folder")), std::runtime_error);
	}

	struct BoundCase
	{
		const char* name;
		/// The executable's shell script; empty for /usr/bin/yes.
		const char* script;
		/// The error's end; empty when the run returns.
		const char* error;
		const char* ending;
	};

	// The locator's child is bounded: one that never ends is killed at the time limit, one that
	// prints without end after the longest answer a path can be; a silent one returns how it
	// ended. Each child is a process of its own, and nothing of the run stays behind.
	TEST(LibpythonLocator, ChildrenThatHangPrintWithoutEndOrSayNothing)
	{
		// With exec the shell turns into sleep, so killing the child ends the sleeper itself and
		// leaves no grandchild waiting. The last column is read only where the error is empty.
		const BoundCase cases[] = {
			{"hangs", "#!/bin/sh\nexec sleep 100\n", "did not answer within 1 s and was stopped", ""},
			{"prints without end", "", "printed more than 4096 bytes, which is no library path, and was stopped", ""},
			{"silent", "#!/bin/sh\nexit 3\n", "", "exit status 3"},
		};
		for (const BoundCase& c : cases)
		{
			SCOPED_TRACE(c.name);
			TempFolder scripts, bin;
			std::string executable = "/usr/bin/yes";
			if (*c.script)
			{
				executable = bin / "python3";
				// The stream is closed again within this statement, which matters because Linux
				// can refuse to execute a file that is still open for writing.
				std::ofstream(executable) << c.script;
				std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
			}
			if (*c.error)
			{
				try
				{
					LibpythonLocator::run(executable, Filesystem::Path(scripts.path()), 1.0);
					// Records a failure without throwing, so the handler below cannot swallow it
					// and the remaining cases still run.
					ADD_FAILURE() << "no error";
				}
				catch (const std::runtime_error& e)
				{
					EXPECT_EQ(std::string(e.what()), "The Python executable " + executable + " " + c.error);
				}
			}
			else
			{
				const auto answer = LibpythonLocator::run(executable, Filesystem::Path(scripts.path()), 1.0);
				// A non-zero exit status is returned to the caller and not thrown; `ending` is
				// then the only hint at why there is no path.
				EXPECT_EQ(answer.output, "");
				EXPECT_EQ(answer.ending, c.ending);
			}
			EXPECT_TRUE(std::filesystem::is_empty(scripts.path()));
		}
	}

	// A stop signal while the child runs kills it and ends the run with that signal, which the
	// program's own handler gets back afterwards.
	TEST(LibpythonLocator, AStopSignalEndsTheWait)
	{
		TempFolder scripts, bin;
		const std::string executable = bin / "python3";
		std::ofstream(executable) << "#!/bin/sh\nexec sleep 100\n";
		std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
		// Static because a lambda can become a signal handler only if it captures nothing. The
		// type is one that a handler may write.
		static volatile sig_atomic_t s_seen = 0;
		struct sigaction mine = {}, old = {};
		mine.sa_handler = [](int signal) { s_seen = signal; };
		sigemptyset(&mine.sa_mask);
		// Must be in place before the sender starts: with the default action, a SIGTERM outside
		// the run would end the whole test program.
		sigaction(SIGTERM, &mine, &old);
		// The delay gives the run time to start its child and take over the signal. Sent earlier,
		// it would reach the handler above and set s_seen.
		std::thread sender([] {
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
			::kill(::getpid(), SIGTERM);
		});
		int stoppedBy = 0;
		std::string what;
		try
		{
			// The limit lies far above the sender's 300 ms and below the child's 100 s, so a
			// missed signal shows up as a timeout instead of a long hang.
			LibpythonLocator::run(executable, Filesystem::Path(scripts.path()), 20.0);
		}
		catch (const LibpythonLocator::Stopped& e)
		{
			stoppedBy = e.signal();
			what = e.what();
		}
		sender.join();
		EXPECT_EQ(stoppedBy, SIGTERM);
		EXPECT_EQ(what, "The Python executable " + executable + " was stopped by SIGTERM before it answered");
		EXPECT_EQ(s_seen, 0) << "caught by the run, not by the program's handler";
		struct sigaction now = {};
		// With a null new action this only reads the current one, so the check does not disturb
		// it. The last line then restores what was installed before the test.
		sigaction(SIGTERM, nullptr, &now);
		EXPECT_EQ(now.sa_handler, mine.sa_handler) << "the program's handler is back";
		sigaction(SIGTERM, &old, nullptr);
	}
}
