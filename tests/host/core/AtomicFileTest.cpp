// Whole-file writes that never destroy the old file, and reads that refuse what is no file.
#include "host/core/AtomicFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace
{
	namespace fs = std::filesystem;
	using Kestrion::readWholeFile;
	using Kestrion::writeFileAtomically;

	std::string contentOf(const fs::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}

	class AtomicFile : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_dir = fs::temp_directory_path() / ("kestrion-atomic-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::create_directories(m_dir);
			m_file = m_dir / "out.bin";
			std::ofstream(m_file, std::ios::binary) << "the old content";
		}
		void TearDown() override { fs::remove_all(m_dir); }

		/// Only the named files, so no temporary file was left behind.
		std::vector<std::string> filesInDir() const
		{
			std::vector<std::string> names;
			for (const auto& e : fs::directory_iterator(m_dir))
				names.push_back(e.path().filename().string());
			std::sort(names.begin(), names.end());
			return names;
		}

		fs::path m_dir, m_file;
	};

	TEST_F(AtomicFile, ReplacementKeepsTheModeAndWritesThroughLinks)
	{
		fs::permissions(m_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
		fs::create_symlink("out.bin", m_dir / "link.bin");
		std::string error;
		ASSERT_TRUE(writeFileAtomically((m_dir / "link.bin").string(), "new", &error)) << error;
		EXPECT_TRUE(fs::is_symlink(m_dir / "link.bin"));
		EXPECT_EQ(contentOf(m_file), "new");
		EXPECT_EQ(fs::status(m_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
		EXPECT_EQ(filesInDir(), (std::vector<std::string>{"link.bin", "out.bin"}));

		// A new file gets the mode of any new file under the umask, not a temporary file's 0600.
		const mode_t mask = ::umask(022);
		ASSERT_TRUE(writeFileAtomically((m_dir / "fresh.bin").string(), "x", &error)) << error;
		::umask(mask);
		EXPECT_EQ(fs::status(m_dir / "fresh.bin").permissions() & fs::perms::all, fs::perms(0644));

		// Devices cannot be replaced; they are written to.
		EXPECT_TRUE(writeFileAtomically("/dev/null", "discarded", &error)) << error;
		EXPECT_TRUE(fs::is_character_file("/dev/null"));
	}

	// A file-size limit fails the write as a full disk does.
	TEST_F(AtomicFile, FailedOrCancelledWriteKeepsTheOldFile)
	{
		rlimit saved{};
		ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
		auto* previous = std::signal(SIGXFSZ, SIG_IGN);
		rlimit small = saved;
		small.rlim_cur = 4096;
		ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
		std::string error;
		const bool written = writeFileAtomically(m_file.string(), std::string(100000, 'x'), &error);
		::setrlimit(RLIMIT_FSIZE, &saved);
		std::signal(SIGXFSZ, previous);
		EXPECT_FALSE(written);
		EXPECT_EQ(error, "File too large");
		EXPECT_EQ(contentOf(m_file), "the old content");
		EXPECT_EQ(filesInDir(), std::vector<std::string>{"out.bin"});

		// Cancelled at every point the progress is asked, also after the last byte.
		for (int stopAt = 0; stopAt < 3; ++stopAt)
		{
			int calls = 0;
			EXPECT_FALSE(writeFileAtomically(m_file.string(), std::string(100, 'y'), &error, [&](std::uint64_t, std::uint64_t) { return calls++ < stopAt; })) << stopAt;
			EXPECT_EQ(error, "cancelled");
			EXPECT_EQ(contentOf(m_file), "the old content");
			EXPECT_EQ(filesInDir(), std::vector<std::string>{"out.bin"});
		}

		EXPECT_FALSE(writeFileAtomically(m_dir.string(), "x", &error));
		EXPECT_EQ(error, "it is a directory");
		EXPECT_FALSE(writeFileAtomically((m_dir / "missing" / "f").string(), "x", &error));
		EXPECT_EQ(error, "No such file or directory");
	}

	// An output named as a FIFO is written straight into it when something reads it, and refused at
	// once when nothing does, never waited for.
	TEST_F(AtomicFile, WritingIntoAFifoNeverWaitsForAReader)
	{
		const fs::path fifo = m_dir / "fifo";
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		std::string error;
		EXPECT_FALSE(writeFileAtomically(fifo.string(), "unread", &error));
		EXPECT_EQ(error, "it is a FIFO that nothing reads");

		const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
		ASSERT_GE(reader, 0);
		EXPECT_TRUE(writeFileAtomically(fifo.string(), "read", &error)) << error;
		char got[8] = {};
		EXPECT_EQ(::read(reader, got, sizeof(got)), 4);
		EXPECT_EQ(std::string(got), "read");
		::close(reader);
		EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
	}

	TEST_F(AtomicFile, ReadingRefusesWhatIsNoRegularFile)
	{
		ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
		fs::create_symlink("loop2", m_dir / "loop1");
		fs::create_symlink("loop1", m_dir / "loop2");
		struct Case
		{
			fs::path path;
			std::string reason;
		};
		const Case cases[] = {
			{m_dir / "fifo", "it is not a regular file"}, // opening it must not wait for a writer
			{m_dir, "it is a directory"},
			{m_dir / "loop1", "Too many levels of symbolic links"},
			{m_dir / "missing", "No such file or directory"},
		};
		for (const auto& c : cases)
		{
			std::string content = "untouched", error;
			EXPECT_FALSE(readWholeFile(c.path.string(), content, &error)) << c.path;
			EXPECT_EQ(error, c.reason) << c.path;
			EXPECT_EQ(content, "untouched");
		}
		std::string content, error;
		int calls = 0;
		ASSERT_TRUE(readWholeFile(m_file.string(), content, &error, [&](std::uint64_t done, std::uint64_t total) { return ++calls, done <= total; })) << error;
		EXPECT_EQ(content, "the old content");
		EXPECT_GE(calls, 1);
		EXPECT_FALSE(readWholeFile(m_file.string(), content, &error, [](std::uint64_t, std::uint64_t) { return false; }));
		EXPECT_EQ(error, "cancelled");
	}

	TEST_F(AtomicFile, ReadingRefusesAFileLargerThanTheReaderNeeds)
	{
		// "the old content" is 15 bytes long.
		struct Case
		{
			std::uint64_t maxBytes;
			bool read;
		};
		for (const Case c : {Case{14, false}, Case{0, false}, Case{15, true}, Case{1000, true}})
		{
			std::string content = "untouched", error;
			EXPECT_EQ(readWholeFile(m_file.string(), content, &error, {}, c.maxBytes), c.read) << c.maxBytes;
			if (c.read)
				EXPECT_EQ(content, "the old content");
			else
			{
				EXPECT_EQ(content, "untouched");
				EXPECT_EQ(error, "it holds 15 bytes, more than the " + std::to_string(c.maxBytes) + " such a file may hold");
			}
		}
		// A bound does not let a FIFO through.
		ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
		std::string content, error;
		EXPECT_FALSE(readWholeFile((m_dir / "fifo").string(), content, &error, {}, 100));
		EXPECT_EQ(error, "it is not a regular file");
	}

	TEST_F(AtomicFile, FilesOfOneResultAreAllWrittenOrNone)
	{
		using Kestrion::FileContent;
		using Kestrion::writeFilesAtomically;
		const std::string a = (m_dir / "a.txt").string(), old = m_file.string();
		std::string error;
		// The last file is too large for the limit on file sizes, as on a full disk: the first
		// two are written completely before it fails, and neither may appear.
		rlimit saved{};
		ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
		auto* previous = std::signal(SIGXFSZ, SIG_IGN);
		rlimit small = saved;
		small.rlim_cur = 4096;
		ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
		const std::vector<FileContent> failing{{a, "first"}, {old, "second"}, {(m_dir / "big.bin").string(), std::string(100000, 'x')}};
		const bool written = writeFilesAtomically(failing, &error);
		::setrlimit(RLIMIT_FSIZE, &saved);
		std::signal(SIGXFSZ, previous);
		EXPECT_FALSE(written);
		EXPECT_EQ(error, (m_dir / "big.bin").string() + ": File too large");
		EXPECT_EQ(contentOf(m_file), "the old content");
		EXPECT_EQ(filesInDir(), std::vector<std::string>{"out.bin"});

		// A target that is a folder is refused the same way.
		fs::create_directory(m_dir / "folder");
		EXPECT_FALSE(writeFilesAtomically(std::vector<FileContent>{{a, "first"}, {(m_dir / "folder").string(), "x"}}, &error));
		EXPECT_EQ(error, (m_dir / "folder").string() + ": it is a directory");
		EXPECT_EQ(filesInDir(), (std::vector<std::string>{"folder", "out.bin"}));

		ASSERT_TRUE(writeFilesAtomically(std::vector<FileContent>{{a, "first"}, {old, "second"}}, &error)) << error;
		EXPECT_EQ(contentOf(a), "first");
		EXPECT_EQ(contentOf(m_file), "second");
		EXPECT_EQ(filesInDir(), (std::vector<std::string>{"a.txt", "folder", "out.bin"}));
	}
}
