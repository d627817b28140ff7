// `kestrion ml`: a machine-learning operation of the CT plug-in run on data files from the command
// line, with its settings, targets and failures.
#include "host/lib/KestrionFile.h"
#include "tests/host/app/ProgramRun.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

using namespace Kestrion;

namespace
{
	namespace fs = std::filesystem;

	// Runs the host program as a separate process on small data files and judges it by its exit
	// status, its printed text and the files it writes. Each test gets a folder of its own, made
	// before the test and removed with its contents afterwards. A test saves synthetic inputs
	// there, passes shell-quoted paths on the command line, then loads the results back and
	// compares pixels. The program's settings and captured output land in the same folder, so
	// nothing carries over from one test to the next.
	class MlCommand : public testing::Test
	{
	protected:
		void SetUp() override
		{
			// The process id and the test name together keep test runs that overlap out of each
			// other's files. The runner writes the program's output to "out" and "err" in here, so
			// a test must not use those two names for its data.
			m_dir = fs::temp_directory_path() / ("kestrion-ml-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::create_directories(m_dir);
		}
		void TearDown() override { fs::remove_all(m_dir); }

		// The single quotes are for the shell that runs the command, so a temp path with spaces
		// stays one argument. A name that itself holds a single quote would end the quoting early.
		std::string path(const std::string& name) const { return "'" + (m_dir / name).string() + "'"; }
		Kestrion::Test::ProgramResult run(const std::string& args) const { return Kestrion::Test::runKestrion(m_dir, args); }

		template <class T>
		void saveOnes(const std::string& name, int width, int height) const
		{
			// Every pixel is 1, so after masking a pixel's value tells directly whether it was
			// kept (1) or cleared (0), and a sum counts the kept ones.
			auto set = TestSupport::makeSet<T>(1, width, height, 1, 1, [](int, int, int, int, int) { return 1.0; });
			ASSERT_TRUE(KestrionFile::save((m_dir / name).string(), {set.get()}));
		}

		std::unique_ptr<SharedImageSet> load(const std::string& name) const
		{
			std::string error;
			auto data = KestrionFile::load((m_dir / name).string(), nullptr, &error);
			EXPECT_EQ(data.size(), 1u) << error;
			// The size check above records a failure but does not stop, so an empty result has to
			// leave here before front() is called. Tests that go on to use the pointer directly
			// assert it first.
			if (data.empty())
				return nullptr;
			return std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(data.front().release()));
		}

		fs::path m_dir;
	};

	TEST_F(MlCommand, FixtureMasksTheShotWithTheGivenRadius)
	{
		saveOnes<float>("shot.kdat", 8, 8);
		auto r = run("ml XRayFixture --input " + path("shot.kdat") + " --set fixture_radius_tex=0.4 --output " + path("masked"));
		ASSERT_EQ(r.status, 0) << r.err;
		auto masked = load("masked");
		ASSERT_TRUE(masked);
		const MemImage& image = *masked->mem(0);
		for (int y = 0; y < 8; ++y)
			for (int x = 0; x < 8; ++x)
			{
				// Distance of the pixel's centre from the image centre, as a fraction of the image
				// size. Pixel (0,0) gives hypot(-0.4375, -0.4375), about 0.62, and is cleared;
				// (3,3) gives about 0.09 and is kept. No centre of the 8 x 8 grid lies at exactly
				// 0.4, so rounding cannot tip a pixel.
				const double radius = std::hypot((x + 0.5) / 8 - 0.5, (y + 0.5) / 8 - 0.5);
				EXPECT_EQ(image.valueAt(y * 8 + x), radius < 0.4 ? 1.0 : 0.0) << x << "," << y;
			}
	}

	TEST_F(MlCommand, TargetsStayUntouchedAndEveryElementIsWritten)
	{
		saveOnes<float>("shot.kdat", 8, 8);
		saveOnes<std::uint8_t>("label.kdat", 8, 8);
		// With two inputs the single output path serves as a pattern: out.kdat becomes
		// out-shot.kdat and out-label.kdat, one file per element.
		auto r = run("ml XRayFixture --input " + path("shot.kdat") + " " + path("label.kdat") + " --target label --output " + path("out.kdat"));
		ASSERT_EQ(r.status, 0) << r.err;
		auto shot = load("out-shot.kdat");
		auto label = load("out-label.kdat");
		ASSERT_TRUE(shot && label);
		// The corner, about 0.62 from the centre, is outside the default radius, so 0 shows the
		// shot was masked, while the 1 in the same corner of the label shows it was passed
		// through.
		EXPECT_EQ(shot->mem(0)->valueAt(0), 0.0);
		EXPECT_EQ(label->mem(0)->valueAt(0), 1.0);
	}

	TEST_F(MlCommand, RandomOperationsRepeatWithASeed)
	{
		saveOnes<float>("shot.kdat", 16, 16);
		// The inner quotes keep the two range ends in one argument. The string ends right after
		// the seed option so that each run can append its own number.
		const std::string args = "ml RandomXRayFixture --input " + path("shot.kdat") + " --set fixture_radius_tex_range='0.1 0.6' --seed ";
		ASSERT_EQ(run(args + "42 --output " + path("a.kdat")).status, 0);
		ASSERT_EQ(run(args + "42 --output " + path("b.kdat")).status, 0);
		ASSERT_EQ(run(args + "7 --output " + path("c.kdat")).status, 0);
		// Whole files are compared byte by byte, so the seed must fix everything that is saved and
		// not just the pixels.
		EXPECT_EQ(Kestrion::Test::readFile(m_dir / "a.kdat"), Kestrion::Test::readFile(m_dir / "b.kdat"));
		// Another seed draws another radius: another number of pixels is kept.
		auto kept = [&](const std::string& name) {
			auto set = load(name);
			double sum = 0;
			for (int i = 0; i < 256; ++i)
				sum += set->mem(0)->valueAt(i);
			return sum;
		};
		EXPECT_NE(kept("a.kdat"), kept("c.kdat"));
	}

	// One given setting changes only itself: the others, required ones too, keep their defaults.
	TEST_F(MlCommand, AGivenSettingChangesOnlyItself)
	{
		saveOnes<float>("ones.kdat", 8, 8);
		for (const char* settings : {"--set probability=0.5", "--set probability=1 --set 'fixture_radius_tex_range=0.3 0.3'"})
		{
			auto r = run(std::string("ml RandomXRayFixture --input ") + path("ones.kdat") + " " + settings + " --seed 4 --output " + path("out.kdat"));
			EXPECT_EQ(r.status, 0) << settings << "\n" << r.err;
			EXPECT_TRUE(fs::exists(m_dir / "out.kdat")) << settings;
			// Otherwise the file of the first round would satisfy the existence check of the
			// second.
			fs::remove(m_dir / "out.kdat");
		}
	}

	// "ml help NAME" lists every setting of the operation with its default, as "help run ID" does.
	TEST_F(MlCommand, HelpListsTheSettingsOfAnOperation)
	{
		auto r = run("ml help RandomXRayFixture");
		ASSERT_EQ(r.status, 0) << r.err;
		for (const char* text : {"RandomXRayFixture", "Settings", "probability", "fixture_radius_tex_range"})
			EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
		// Given settings show in the listing.
		auto given = run("ml help XRayFixture --set fixture_radius_tex=0.4");
		ASSERT_EQ(given.status, 0) << given.err;
		EXPECT_NE(given.out.find("fixture_radius_tex"), std::string::npos) << given.out;
		EXPECT_NE(given.out.find("0.4"), std::string::npos) << given.out;
	}

	TEST_F(MlCommand, FailuresAndUsageErrors)
	{
		saveOnes<std::uint16_t>("counts.kdat", 4, 4);
		struct Case
		{
			std::string args;
			// Status 2 goes with a command line that is rejected, such as an unknown name or a
			// value that does not parse; 1 goes with an operation that starts from valid arguments
			// and then refuses its input.
			int status;
			// Only has to occur somewhere in the error output, so text around it may change
			// freely.
			std::string message;
		};
		const std::vector<Case> cases{
		    {"ml NoSuchOperation --input " + path("counts.kdat") + " --output " + path("o"), 2, "unknown operation NoSuchOperation"},
		    {"ml help NoSuchOperation", 2, "unknown operation NoSuchOperation"},
		    {"ml help XRayFixture --set no_such_key=1", 2, "operation XRayFixture has no setting 'no_such_key'"},
		    {"ml help XRayFixture --input " + path("counts.kdat"), 2, "ml help NAME takes --config and --set only"},
		    {"ml XRayFixture --input " + path("counts.kdat") + " --set fixture_radius_tex=wide --output " + path("o"), 2,
		     "Parameter 'fixture_radius_tex' could not be parsed, please check the syntax"},
		    {"ml XRayUndoLogConversion --input " + path("counts.kdat") + " --output " + path("o"), 1,
		     "[ML.XRayUndoLogConversionOperation] Input image must be of type float for XRayUndoLogConversionOperation"},
		    {"ml XRayFixture --input " + path("counts.kdat") + " --target nothing --output " + path("o"), 2, "no input element is named nothing"},
		    {"ml XRayFixture --input " + path("counts.kdat"), 2, "ml needs an operation name, --input FILE... and --output PATH"},
		    {"ml XRayFixture --input " + path("counts.kdat") + " --seed -1 --output " + path("o"), 2, "--seed needs a whole number"},
		    {"info --input " + path("counts.kdat") + " --seed 3", 2, "--target and --seed belong to ml"},
		};
		for (const auto& c : cases)
		{
			auto r = run(c.args);
			EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
			EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
			// A failed run must not leave an output file behind. All cases share the name "o", so
			// a file left by one would also fail those after it.
			EXPECT_FALSE(fs::exists(m_dir / "o")) << c.args;
		}
	}

	// Operations that render (the cone-beam simulation) run on the program's own GL context.
	TEST_F(MlCommand, RenderingOperationsRunOnTheProgramsContext)
	{
		// A ball of radius 6 around 7.5, the middle of indices 0 to 15: voxel (7,7,7) is about
		// 0.87 away and gets 0.02, the corner is about 13 away and gets 0.
		auto volume = TestSupport::makeSet<float>(1, 16, 16, 16, 1, [](int, int x, int y, int z, int) {
			return std::hypot(x - 7.5, y - 7.5, z - 7.5) < 6.0 ? 0.02 : 0.0;
		});
		ASSERT_TRUE(KestrionFile::save((m_dir / "ct.kdat").string(), {volume.get()}));
		// Width and height differ so that swapped axes would show in the size checks below; both
		// directions have the same ratio of detector size to pixels, 64/32 = 48/24 = 2.
		auto r = run("ml ConeBeamSimulation --input " + path("ct.kdat") + " --set width=32 --set height=24 --set det_size_x=64 --set det_size_y=48 --output " + path("xray.kdat"));
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		auto shot = load("xray.kdat");
		ASSERT_TRUE(shot);
		ASSERT_EQ(shot->size(), 1);
		EXPECT_EQ(shot->get(0)->descriptor().width, 32);
		EXPECT_EQ(shot->get(0)->descriptor().height, 24);
		double largest = 0.0;
		for (std::int64_t k = 0; k < 32 * 24; ++k)
			largest = std::max(largest, shot->mem(0)->valueAt(k));
		// The maximum starts at 0, so an image that is blank or wholly negative fails. This proves
		// only that something was rendered, not that the projection is right.
		EXPECT_GT(largest, 0.0);
	}
}
