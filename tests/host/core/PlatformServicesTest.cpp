// Operating-system services of the host: libraries, child processes, files, compression.
#include "host/core/Compression.h"
#include "host/core/Directory.h"
#include "host/core/Platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace
{
	using namespace Kestrion;

	// Exercises the host's system services against the real system: looking up symbols, running a
	// child process, creating private files and compressing with Zstandard. The tests share no
	// state. Failure shows in different ways: a null pointer or empty optional where absence is an
	// ordinary answer, an exception where the caller cannot go on.
	TEST(PlatformServices, DynamicLibrary)
	{
		// A null name opens the running program itself, through which the C library's malloc can
		// be found.
		Platform::DynamicLib self(nullptr, 0, 0);
		EXPECT_NE(self.findSymbol("malloc"), nullptr);
		EXPECT_EQ(self.findSymbol("noSuchSymbolAnywhere"), nullptr);
		EXPECT_THROW(self.loadSymbol("noSuchSymbolAnywhere"), std::runtime_error);
		EXPECT_THROW(Platform::DynamicLib("/nonexistent/libnothing.so", 1, 1), std::runtime_error);
		// A null name was accepted above with 0 as the first number, so it is the 2 that is
		// refused here.
		EXPECT_THROW(Platform::DynamicLib(nullptr, 2, 0), std::runtime_error);
		EXPECT_EQ(Platform::libraryPath("KestrionCore").fileName(), "libKestrionCore.so");
		// One letter short of a real library: the answer is an empty path, not a path to a file
		// that does not exist.
		EXPECT_TRUE(Platform::libraryPath("KestrionCor").empty());
		EXPECT_EQ(Platform::demangleTypeName(typeid(Platform::DynamicLib)), std::optional<std::string>("Kestrion::Platform::DynamicLib"));
	}

	TEST(PlatformServices, ChildProcessGetsArgumentsUninterpreted)
	{
		// Spaces, quotes, a variable, a semicolon and backticks: a shell would split or expand
		// these, so getting them back unchanged shows that each argument arrives whole.
		const std::string odd = "a b 'c' \"d\" $HOME; `x`";
		EXPECT_EQ(Platform::runAndReadOutput("/bin/printf", {"%s|%s", odd, "\n"}), std::optional<std::string>(odd + "|\n"));
		EXPECT_EQ(Platform::runAndReadOutput("/nonexistent/program", {}), std::nullopt);
	}

	TEST(PlatformServices, PrivateFilesRefuseWhatIsAlreadyThere)
	{
		auto folder = Filesystem::createPrivateDirectory(Filesystem::tempDirectory(), "kestrion-test-");
		struct stat info{};
		ASSERT_EQ(::stat(folder.string().c_str(), &info), 0);
		EXPECT_EQ(info.st_mode & 0777, 0700u);
		auto name = Filesystem::randomPath("%%%%%%.py").string();
		// Six placeholders, each replaced by one character, plus the three of ".py" make 9.
		EXPECT_EQ(name.size(), 9u);
		EXPECT_EQ(name.find('%'), std::string::npos);
		EXPECT_EQ(name.substr(6), ".py");
		Filesystem::File file(folder / name);
		file.writeText({"line one", "line two"}, Filesystem::File::WriteMode::CreatePrivate);
		ASSERT_EQ(::stat((folder / name).string().c_str(), &info), 0);
		EXPECT_EQ(info.st_mode & 0777, 0600u);
		std::ifstream in((folder / name).string());
		EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "line one\nline two\n");
		// CreatePrivate needs a name that is still free, so even the object that wrote the file
		// cannot write it again.
		EXPECT_THROW(file.writeText({"again"}, Filesystem::File::WriteMode::CreatePrivate), std::runtime_error);
		// A link planted under the name is not followed.
		std::filesystem::create_symlink((folder / "target").std(), (folder / "link").std());
		EXPECT_THROW(Filesystem::File(folder / "link").writeText({"x"}, Filesystem::File::WriteMode::CreatePrivate), std::runtime_error);
		// The link's target never existed, so a write that followed the link would have created
		// it.
		EXPECT_FALSE(std::filesystem::exists((folder / "target").std()));
		EXPECT_TRUE(file.remove());
		EXPECT_FALSE(file.exists());
		std::filesystem::remove_all(folder.std());
	}

	TEST(PlatformServices, ZstandardRoundTripAndDamage)
	{
		Compression::zstd::Context context;
		std::string text;
		// Numbers repeating with a period of 97 compress well, which the bound of a quarter below
		// relies on.
		for (int i = 0; i < 20000; ++i)
			text += std::to_string(i % 97) + ",";
		auto packed = context.compress({text.data(), text.size()});
		EXPECT_LT(packed.size(), text.size() / 4);
		EXPECT_EQ(context.decompress(packed.view()).text(), text);
		// The same context serves again after damage.
		EXPECT_THROW(context.decompress({packed.data(), packed.size() / 2}), std::runtime_error);
		// The damage goes into a copy, because the intact packed bytes are needed again at the
		// end.
		ByteBuffer garbage(packed.view());
		// A Zstandard frame starts with a magic number, so flipping the first byte makes the input
		// unrecognisable.
		garbage.data()[0] ^= 0xff;
		EXPECT_THROW(context.decompress(garbage.view()), std::runtime_error);
		EXPECT_THROW(context.decompress({}), std::runtime_error);
		EXPECT_EQ(context.decompress(packed.view()).text(), text);
	}
}
