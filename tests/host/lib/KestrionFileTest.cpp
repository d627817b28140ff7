// Data files on disk: loading reads the frames' pixels straight from the file, saving writes them
// from the frames themselves. The in-memory stream form of the same bytes is the reference: both
// must give the same objects, and refuse the same damaged files with the same reason.
#include "host/core/LogCapture.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/HistogramDataComponent.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace Kestrion
{
	namespace
	{
		namespace fs = std::filesystem;

		template <class T>
		std::unique_ptr<TypedImage<T>> pattern(int width, int height, int seed)
		{
			auto image = std::make_unique<TypedImage<T>>(width, height);
			for (size_t i = 0; i < size_t(width) * size_t(height); ++i)
				image->data()[i] = T((i * 2654435761u + size_t(seed)) % 251);
			return image;
		}

		/// Frames on both sides of every size the reader and writer treat differently: a few bytes,
		/// more than a read buffer, and more than one read of the file at a time.
		std::unique_ptr<SharedImageSet> sampleSet()
		{
			auto set = std::make_unique<SharedImageSet>();
			set->setName("sample");
			set->add(pattern<float>(300, 200, 1));
			set->add(pattern<std::uint8_t>(3, 2, 2));
			set->add(pattern<float>(1024, 1100, 3));
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = 12.5;
			set->get(1)->setMatrixToWorld(m);
			set->setTimestamp(2, 4.25);
			set->setSelection(Selection({0, 2}));
			return set;
		}

		std::string bytesOf(const fs::path& path)
		{
			std::ifstream in(path, std::ios::binary);
			std::ostringstream bytes;
			bytes << in.rdbuf();
			return std::move(bytes).str();
		}

		void expectSameSets(const SharedImageSet& a, const SharedImageSet& b)
		{
			EXPECT_EQ(a.name(), b.name());
			ASSERT_EQ(a.size(), b.size());
			EXPECT_EQ(a.selection().indices(a.size()), b.selection().indices(b.size()));
			for (int i = 0; i < a.size(); ++i)
			{
				const MemImage& x = *a.get(i)->mem();
				const MemImage& y = *b.get(i)->mem();
				ASSERT_EQ(x.descriptor().toString(), y.descriptor().toString()) << i;
				EXPECT_EQ(std::memcmp(x.rawData(), y.rawData(), size_t(x.byteSize())), 0) << i;
				EXPECT_EQ(a.get(i)->matrixToWorld(), b.get(i)->matrixToWorld()) << i;
				EXPECT_EQ(a.timestamp(i), b.timestamp(i)) << i;
			}
		}

		/// Calls `hook` on every step of every task.
		struct Hooked : Progress
		{
			std::function<void(Progress&)> hook;
			void taskAdvanced(const Task&) override { hook(*this); }
		};

		class KestrionFileOnDisk : public ::testing::Test
		{
		protected:
			void SetUp() override
			{
				m_dir = fs::temp_directory_path() / ("kestrion-file-" + std::to_string(::getpid()) + "-" +
				                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
				fs::create_directories(m_dir);
				m_file = m_dir / "sample.kdat";
				m_set = sampleSet();
				std::string error;
				ASSERT_TRUE(KestrionFile::save(m_file.string(), {m_set.get()}, nullptr, &error)) << error;
			}
			void TearDown() override { fs::remove_all(m_dir); }

			fs::path m_dir, m_file;
			std::unique_ptr<SharedImageSet> m_set;
		};

		TEST_F(KestrionFileOnDisk, SavedFileIsTheStreamFormAndLoadsBackExactly)
		{
			std::ostringstream stream;
			ASSERT_TRUE(KestrionFile::write(stream, {m_set.get()}));
			EXPECT_TRUE(bytesOf(m_file) == stream.str());

			std::string error;
			const auto loaded = KestrionFile::load(m_file.string(), nullptr, &error);
			ASSERT_EQ(loaded.size(), 1u) << error;
			const auto* set = dynamic_cast<const SharedImageSet*>(loaded[0].get());
			ASSERT_NE(set, nullptr);
			expectSameSets(*m_set, *set);
		}

		TEST_F(KestrionFileOnDisk, DamagedFilesAreRefusedWithTheReasonOfTheStreamReader)
		{
			const std::string whole = bytesOf(m_file);
			const size_t n = whole.size();
			// Cuts in the file header, the block header, the frame headers and the pixel blocks
			// (which make up nearly all of the file).
			for (const size_t cut : {size_t(0), size_t(14), size_t(30), size_t(200), n / 50, n / 10, n / 2, n - 5000, n - 1})
			{
				std::string damaged = whole.substr(0, cut);
				std::ofstream(m_file, std::ios::binary | std::ios::trunc) << damaged;
				std::string expected, error;
				std::istringstream in(damaged);
				EXPECT_TRUE(KestrionFile::read(in, nullptr, &expected).empty()) << cut;
				EXPECT_TRUE(KestrionFile::load(m_file.string(), nullptr, &error).empty()) << cut;
				EXPECT_FALSE(error.empty()) << cut;
				EXPECT_EQ(error, expected) << cut;
			}
		}

		// A stack of many frames of less than a huge page each, the kind the C library's heap hands
		// out: made on several threads, they come back each in its place with its own placement
		// and time, and a file cut inside a frame or by its last byte is refused as the stream
		// reader refuses it.
		TEST_F(KestrionFileOnDisk, StacksOfSmallFramesLoadInOrderAndCutOnesAreRefused)
		{
			auto stack = std::make_unique<SharedImageSet>();
			constexpr int kFrames = 12;
			for (int f = 0; f < kFrames; ++f)
			{
				stack->add(pattern<float>(512, 400, f));
				Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
				m(2, 3) = 0.5 * f;
				stack->get(f)->setMatrixToWorld(m);
				stack->setTimestamp(f, 0.25 * f);
			}
			const fs::path file = m_dir / "stack.kdat";
			std::string error;
			ASSERT_TRUE(KestrionFile::save(file.string(), {stack.get()}, nullptr, &error)) << error;
			const auto loaded = KestrionFile::load(file.string(), nullptr, &error);
			ASSERT_EQ(loaded.size(), 1u) << error;
			const auto* set = dynamic_cast<const SharedImageSet*>(loaded[0].get());
			ASSERT_NE(set, nullptr);
			expectSameSets(*stack, *set);

			const std::string whole = bytesOf(file);
			const size_t frameBytes = 512 * 400 * sizeof(float);
			for (const size_t cut : {whole.size() / 2 + frameBytes / 3, whole.size() - 1})
			{
				std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
				std::string expected;
				error.clear();
				std::istringstream in(whole.substr(0, cut));
				EXPECT_TRUE(KestrionFile::read(in, nullptr, &expected).empty()) << cut;
				EXPECT_TRUE(KestrionFile::load(file.string(), nullptr, &error).empty()) << cut;
				EXPECT_FALSE(error.empty()) << cut;
				EXPECT_EQ(error, expected) << cut;
			}
		}

		TEST_F(KestrionFileOnDisk, CancelledOrCutWhileReadingHandsOutNothing)
		{
			Hooked cancelling;
			cancelling.hook = [](Progress& p) { p.cancel(); };
			std::string error;
			EXPECT_TRUE(KestrionFile::load(m_file.string(), &cancelling, &error).empty());
			EXPECT_EQ(error, "cancelled");

			// The file loses its second half after its size was taken, while its pixels are being
			// read (the headers have all been read once the progress goes back).
			const auto size = fs::file_size(m_file);
			struct Cutting : Progress
			{
				std::function<void()> cut;
				int last = 0;
				void taskAdvanced(const Task& task) override
				{
					if (task.currentStep() < last && cut)
						std::exchange(cut, nullptr)();
					last = task.currentStep();
				}
			} cutting;
			bool cut = false;
			cutting.cut = [&] {
				fs::resize_file(m_file, size / 2);
				cut = true;
			};
			error.clear();
			EXPECT_TRUE(KestrionFile::load(m_file.string(), &cutting, &error).empty());
			EXPECT_TRUE(cut);
			EXPECT_EQ(error.rfind("truncated", 0), 0u) << error;
		}
	}
}

namespace Kestrion
{
	// The host's own components come back whole: the 2D display options with their window, and
	// the value statistics made anew from the pixels read; nothing is skipped as unknown.
	TEST(KestrionFileComponents, TheHostsOwnComponentsLoadBack)
	{
		const auto file = std::filesystem::temp_directory_path() / ("kestrion-components-" + std::to_string(::getpid()) + ".kdat");
		auto set = std::make_unique<SharedImageSet>();
		auto image = std::make_unique<TypedImage<float>>(4, 3);
		for (int i = 0; i < 12; ++i)
			image->data()[i] = float(i) - 2.5f;
		set->add(std::move(image));
		set->components().getOrCreate<DisplayOptions2d>(*set).setWindowing(3.5, 7.25);
		set->components().getOrCreate<DisplayOptions2d>(*set).setAlpha(0.5);
		set->components().add(std::make_unique<HistogramDataComponent>(*set));
		std::string error;
		ASSERT_TRUE(KestrionFile::save(file.string(), {set.get()}, nullptr, &error)) << error;
		const Log::Capture log(3);
		auto loaded = KestrionFile::load(file.string(), nullptr, &error);
		std::filesystem::remove(file);
		ASSERT_EQ(loaded.size(), 1u) << error;
		EXPECT_FALSE(log.contains("Skipping component"));
		auto* back = dynamic_cast<SharedImageSet*>(loaded[0].get());
		ASSERT_NE(back, nullptr);
		const auto* options = back->components().get<DisplayOptions2d>();
		ASSERT_NE(options, nullptr);
		EXPECT_EQ(options->windowLevel(), 3.5);
		EXPECT_EQ(options->windowWidth(), 7.25);
		EXPECT_EQ(options->alpha(), 0.5);
		const auto* histogram = back->components().get<HistogramDataComponent>();
		ASSERT_NE(histogram, nullptr);
		EXPECT_EQ(histogram->minmaxOriginal(0), std::make_pair(-2.5, 8.5));
	}
}
