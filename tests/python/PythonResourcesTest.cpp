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

#include <dlfcn.h>

#include <filesystem>
#include <fstream>

namespace
{
	using namespace Kestrion;
	using Kestrion::Test::TempFolder;

	const std::string kNoBridge = "Could not find corresponding interpreter plugin for version ";

	void dummy(const std::string& path) { std::ofstream(path) << "not a library"; }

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
		EXPECT_EQ(PythonPlugin::loadInterpreterFrom(folder.path(), "/x/libpython3.so", 3, 7, std::nullopt, ""), nullptr);
		EXPECT_EQ(bridgeErrors(capture), "");
		void* stub = dlopen((folder / "KestrionPythonInterpreter3.7.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
		ASSERT_NE(stub, nullptr) << "the first bridge was not loaded";
		auto state = reinterpret_cast<int (*)()>(dlsym(stub, "kestrionStubCallState"));
		auto executable = reinterpret_cast<const wchar_t* (*)()>(dlsym(stub, "kestrionStubLastExecutable"));
		EXPECT_EQ(state(), 1) << "called with a null executable";
		EXPECT_EQ(std::wstring(executable()), L"");

		// An executable path that is no UTF-8 text is refused before the bridge is called.
		EXPECT_EQ(PythonPlugin::loadInterpreterFrom(folder.path(), "/x/libpython3.so", 3, 7, std::string("/usr/bin/py\xff"), ""), nullptr);
		EXPECT_NE(bridgeErrors(capture).find("Could not load interpreter plugin: "), std::string::npos);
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
		for (const char* other : {"tools/find_libpython.py", "Tools/Find_libpython.py", "find_libpython.py", ""})
			EXPECT_FALSE(repository.contains(other)) << other;
		Log::Capture capture(Log::Trace);
		EXPECT_FALSE(repository.query("Tools/other.py"));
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
		auto packed = zstd.compress({script.data(), script.size()});
		auto block = Cryptography::MonoCypher::encrypt(packed.view(), key);
		ASSERT_TRUE(block);
		const size_t third = block->size() / 3;
		Resource::Table whole{key, {{"Tools/find_libpython.py", {block->view()}}}};
		Resource::Table pieces{key, {{"Tools/find_libpython.py", {{block->data(), third}, {block->data() + third, third}, {block->data() + 2 * third, block->size() - 2 * third}}}}};
		for (const auto* table : {&whole, &pieces})
		{
			auto text = Repository_PythonPluginResources(*table).query("Tools/find_libpython.py");
			ASSERT_TRUE(text);
			EXPECT_EQ(text->text(), script);
		}
		ByteBuffer tampered(block->view());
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
		TempFolder links;
		// A path with blanks and quotes reaches the child as one argument.
		const std::string odd = links / "py th\"on 'odd";
		std::filesystem::create_symlink(Kestrion::Test::pythonExecutable(), odd);
		for (const std::string& executable : {std::string(Kestrion::Test::pythonExecutable()), odd})
		{
			SCOPED_TRACE(executable);
			std::string path = LibpythonLocator::run(executable, Filesystem::Path(scripts.path()));
			EXPECT_EQ(path.find('\n'), std::string::npos);
			ASSERT_TRUE(std::filesystem::exists(path)) << path;
			EXPECT_TRUE(std::filesystem::equivalent(path, "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1")) << path;
			EXPECT_TRUE(std::filesystem::is_empty(scripts.path())) << "the script was left behind";
		}
	}

	TEST(LibpythonLocator, FailedRunLeavesNothingBehind)
	{
		TempFolder scripts;
		std::ofstream(scripts / "not-executable") << "x";
		for (const std::string& executable : {std::string("/nonexistent/python3"), scripts / "not-executable"})
		{
			EXPECT_EQ(LibpythonLocator::run(executable, Filesystem::Path(scripts.path())), "");
			EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scripts.path()), {}), 1);
		}
		EXPECT_THROW(LibpythonLocator::run("/nonexistent/python3", Filesystem::Path(scripts / "no-such-folder")), std::runtime_error);
	}
}
