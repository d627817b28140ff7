// Cancelled image writes: NRRD files and PNG series stop when their progress (or, given none, the
// program's) is cancelled, before they start or part of the way, fail with "cancelled" and leave
// the folder as it was: no temporary, no partial series, an existing file unchanged.
#include "host/imageio/ImageFiles.h"
#include "host/imageio/NrrdFile.h"
#include "host/imageio/PngFile.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "tests/host/imageio/ImageIoTestFolder.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace Kestrion;
using namespace Kestrion::TestSupport;

namespace
{
	using CancelledWriteTest = TestSupport::ImageIoTest;

	/// Cancels itself once a task reaches `step` thousandths (0: at once, on the task's start).
	class CancelAt : public Progress
	{
	public:
		explicit CancelAt(int step)
			: m_step(step)
		{
		}
		int tasks = 0;

	protected:
		void taskStarted(const Task& task) override
		{
			++tasks;
			check(task);
		}
		void taskAdvanced(const Task& task) override { check(task); }

	private:
		void check(const Task& task)
		{
			if (task.currentStep() >= m_step)
				cancel();
		}
		int m_step;
	};

	std::string contents(const std::filesystem::path& file)
	{
		std::ifstream in(file, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}

	std::vector<std::string> names(const std::filesystem::path& dir)
	{
		std::vector<std::string> out;
		for (const auto& e : std::filesystem::directory_iterator(dir))
			out.push_back(e.path().filename().string());
		std::sort(out.begin(), out.end());
		return out;
	}
}

TEST_F(CancelledWriteTest, CancelledWritesLeaveTheFolderAsItWas)
{
	// Five 64^3 float volumes: 5 MiB of pixels, written in more than one block. Four slices of a
	// 16-bit volume: a series of four PNG files.
	const auto volumes = makeSet<float>(5, 64, 64, 64, 1, [](int i, int x, int y, int z, int) { return float(i * 7 + x - y + 3 * z); });
	const auto slices = makeSet<std::uint16_t>(1, 16, 12, 4, 1, [](int, int x, int y, int z, int) { return 100 * z + x + y; });
	using Write = std::function<bool(Progress*, std::string*)>;
	struct Case
	{
		const char* name;
		int cancelAt;
		bool throughProgram;
		const char* target;
		Write write;
	};
	const Write nrrd = [&](Progress* p, std::string* e) { return NrrdFile::save(path("keep.nrrd"), *volumes, e, false, p); };
	const Write png = [&](Progress* p, std::string* e) { return !PngFile::save(path("keep.png"), *slices, e, p).empty(); };
	const Write central = [&](Progress* p, std::string* e) { return PngFile::saveCentralSlice(path("keep.png"), *volumes->mem(0), 1, e, p); };
	const Write any = [&](Progress* p, std::string* e) { return !ImageFiles::save(path("keep.nrrd"), *volumes, e, p).empty(); };
	const Case cases[] = {
		{"NRRD cancelled before it starts", 0, false, "keep.nrrd", nrrd},
		{"NRRD cancelled after its first block", 1, false, "keep.nrrd", nrrd},
		{"NRRD through the program's progress", 1, true, "keep.nrrd", nrrd},
		{"NRRD by its file name", 1, false, "keep.nrrd", any},
		{"PNG series cancelled before it starts", 0, false, "keep.png", png},
		{"PNG series cancelled in its second file", 300, false, "keep.png", png},
		{"PNG series through the program's progress", 300, true, "keep.png", png},
		{"PNG central slice", 1, true, "keep.png", central},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::filesystem::remove_all(m_dir);
		std::filesystem::create_directories(m_dir);
		std::ofstream(path(c.target), std::ios::binary) << "the file before";
		CancelAt progress(c.cancelAt);
		if (c.throughProgram)
			ImageFiles::setProgramProgress(&progress);
		std::string error;
		const bool written = c.write(c.throughProgram ? nullptr : &progress, &error);
		ImageFiles::setProgramProgress(nullptr);
		EXPECT_FALSE(written);
		EXPECT_EQ(error, "cancelled");
		EXPECT_TRUE(progress.isCancelled());
		EXPECT_GE(progress.tasks, 1);
		EXPECT_EQ(names(m_dir), std::vector<std::string>{c.target});
		EXPECT_EQ(contents(path(c.target)), "the file before");
	}

	// Not cancelled, the same writes go through (and show as a task).
	CancelAt never(1001);
	std::string error;
	EXPECT_TRUE(NrrdFile::save(path("keep.nrrd"), *volumes, &error, false, &never)) << error;
	EXPECT_EQ(PngFile::save(path("keep.png"), *slices, &error, &never).size(), 4u) << error;
	EXPECT_FALSE(never.isCancelled());
	EXPECT_EQ(never.tasks, 2);
	const auto loaded = NrrdFile::load(path("keep.nrrd"), &error);
	ASSERT_TRUE(loaded) << error;
	ASSERT_EQ(loaded->size(), 5);
	EXPECT_EQ(loaded->mem(4)->valueAt(loaded->get(4)->descriptor().index(3, 2, 1)), 4 * 7 + 3 - 2 + 3);
}

// Half floats are written frame by frame as floats: every frame holds its own values.
TEST_F(CancelledWriteTest, HalfFloatFramesAreWrittenAsFloats)
{
	SharedImageSet set;
	for (int f = 0; f < 3; ++f)
	{
		auto image = MemImage::create(ImageDescriptor(PixelType::HFloat, 5, 4, 2));
		ASSERT_TRUE(image);
		for (std::int64_t i = 0; i < image->elementCount(); ++i)
			image->setValueAt(i, 0.25 * double(i) - 2.0 * f);
		set.add(std::move(image));
	}
	std::string error;
	ASSERT_TRUE(NrrdFile::save(path("h.nrrd"), set, &error)) << error;
	const auto loaded = NrrdFile::load(path("h.nrrd"), &error);
	ASSERT_TRUE(loaded) << error;
	ASSERT_EQ(loaded->size(), 3);
	for (int f = 0; f < 3; ++f)
	{
		EXPECT_EQ(loaded->mem(f)->pixelType(), PixelType::Float);
		for (std::int64_t i = 0; i < 40; ++i)
			EXPECT_EQ(loaded->mem(f)->valueAt(i), 0.25 * double(i) - 2.0 * f) << f << " " << i;
	}
}
