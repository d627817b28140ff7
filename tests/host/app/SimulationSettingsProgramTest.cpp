// The host program refuses settings of the simulations, the phantom and the machine-learning
// operations that cannot give a whole result: each run exits non-zero, names the setting (or the
// size that does not fit) and leaves nothing in the output folder. A CT volume of 32-bit integers
// is simulated like a float one.
#include "host/lib/KestrionFile.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "host/lib/SharedImageSet.h"
#include "tests/host/app/ProgramRun.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace Kestrion;

namespace
{
	namespace fs = std::filesystem;

	class SimulationSettingsProgram : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_dir = fs::temp_directory_path() / ("kestrion-simsettings-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::create_directories(m_dir / "results");
		}
		void TearDown() override { fs::remove_all(m_dir); }

		std::string path(const std::string& name) const { return "'" + (m_dir / name).string() + "'"; }
		/// A generous bound, a guard against hangs only.
		Kestrion::Test::ProgramResult run(const std::string& args) const { return Kestrion::Test::runKestrion(m_dir, args, "timeout 300"); }

		/// A 16^3 CT volume of 2 mm voxels: a water ball of radius 10 mm in air, stored as T with
		/// HU shifted by 1024 for integer types.
		template <class T>
		void writeVolume(const std::string& name) const
		{
			auto image = TestSupport::makeImage<T>(16, 16, 16, 1, [](int x, int y, int z, int) {
				const double r2 = (x - 7.5) * (x - 7.5) + (y - 7.5) * (y - 7.5) + (z - 7.5) * (z - 7.5);
				return (r2 < 25.0 ? 0.0 : -1000.0) + (std::is_integral_v<T> ? 1024.0 : 0.0);
			});
			ImageDescriptor d = image->descriptor();
			d.spacing = Eigen::Vector3d::Constant(2.0);
			d.shift = std::is_integral_v<T> ? 1024.0 : 0.0;
			image->setDescriptorKeepingLayout(d);
			auto set = std::make_unique<SharedImageSet>(std::move(image));
			set->setModality(Data::Modality::CT);
			ASSERT_TRUE(KestrionFile::save((m_dir / name).string(), {set.get()}));
		}

		fs::path m_dir;
	};

	TEST_F(SimulationSettingsProgram, RefusedSettingsExitNonZeroNamingThemAndLeaveNothing)
	{
		writeVolume<float>("ct.kdat");
		auto shot = TestSupport::makeSet<float>(1, 32, 32, 1, 1, [](int, int, int, int, int) { return 1.0; });
		ASSERT_TRUE(KestrionFile::save((m_dir / "shot.kdat").string(), {shot.get()}));

		const std::string cone = "run ConeBeamSimulation --input " + path("ct.kdat") + " --set geometryPreset=1 --set width=16 --set height=16 --set frames=3 ";
		const std::string spectral = "run SpectralXRaySimulation --input " + path("ct.kdat") + " --set width=16 --set height=16 --set frames=2 ";
		const std::string polychromatic = spectral + "--set simulationMode=0 ";
		const std::string fixture = "ml XRayFixture --input " + path("shot.kdat") + " ";
		struct Case
		{
			std::string args;
			std::string message;
		};
		const std::vector<Case> cases{
		    {cone + "--set projType=0 --set i0=nan", "i0 = nan: is not a number"},
		    {cone + "--set projType=0 --set i0=-1", "i0 = -1: must be at least 0"},
		    {cone + "--set projType=0 --set i0=0", "i0 = 0: photon counts (projType = 0) need a positive unattenuated intensity"},
		    {cone + "--set scaling=nan", "scaling = nan: is not a number"},
		    {cone + "--set frames=-1", "frames = -1: must be at least 1"},
		    {"run ConeBeamSimulation --input " + path("ct.kdat") + " --set width=0", "width = 0: must be at least 1"},
		    {"run ConeBeamSimulation --input " + path("ct.kdat") + " --set frames=0", "width = 0: must be at least 1"},
		    {cone + "--set geometryPreset=99", "geometryPreset = 99: must be within [-1, 7]"},
		    {cone + "--set width=100000 --set height=100000 --set frames=2", "A projection set of 100000 x 100000 x 2 pixels needs "},
		    {cone + "--set frames=1000000000", "A projection set of 16 x 16 x 1000000000 pixels needs "},
		    {polychromatic + "--set prefilterThickness0=-5", "prefilterThickness0 = -5: must be at least 0"},
		    {polychromatic + "--set prefilterThickness0=nan", "prefilterThickness0 = nan: is not a number"},
		    {polychromatic + "--set detectorThickness=nan", "detectorThickness = nan: is not a number"},
		    {polychromatic + "--set detectorThickness=0", "detectorThickness = 0: must be greater than 0"},
		    {polychromatic + "--set prefilterThickness0=100000", "prefilterThickness0 = 1e+05: Aluminum of that thickness absorbs every photon"},
		    {spectral + "--set frames=1000000000", "A projection set of 16 x 16 x 1000000000 pixels needs "},
		    {"run SheppLogan --set dim=16 --set mode=99", "mode = 99: must be within [0, 1]"},
		    {fixture + "--set fixture_radius_tex=nan", "fixture_radius_tex = nan: is not a number"},
		    {fixture + "--set fixture_radius_tex=-1", "fixture_radius_tex = -1: must be greater than 0"},
		    {fixture + "--set fixture_radius=0.4", "operation XRayFixture has no setting 'fixture_radius'"},
		    {"ml RandomXRayFixture --input " + path("shot.kdat") + " --set fixture_radius_tex_range='0.1 0.6' --set fixture_radius_tex=0.3",
		     "operation RandomXRayFixture has no setting 'fixture_radius_tex'"},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.args);
			const auto r = run(c.args + " --output " + path("results/result.kdat"));
			EXPECT_NE(r.status, 0) << r.err;
			EXPECT_NE(r.status, 124) << "timed out";
			// Memory bounded by the input, not by what a setting declares (the sanitizers' own included).
			EXPECT_LT(r.peakKiB, 1536 * 1024) << "peak memory";
			EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
			EXPECT_TRUE(Kestrion::Test::filesIn(m_dir / "results").empty());
			for (const auto& name : Kestrion::Test::filesIn(m_dir / "results"))
				fs::remove_all(m_dir / "results" / name);
		}
	}

	// A volume of 32-bit integers gives the same projections as its float copy, not zeros.
	TEST_F(SimulationSettingsProgram, IntegerVolumeIsSimulatedLikeAFloatOne)
	{
		writeVolume<float>("float.kdat");
		writeVolume<std::int32_t>("int.kdat");
		const std::string settings = " --set simulationMode=1 --set xrayEnergy=60 --set frames=2 --set width=32 --set height=32 --set detectorSizeX=60 --set detectorSizeY=60";
		for (const char* name : {"float", "int"})
		{
			const auto r = run("run SpectralXRaySimulation --input " + path(std::string(name) + ".kdat") + settings + " --output " + path("results/" + std::string(name) + "-xray.kdat"));
			ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
		}
		// The projection sets' metadata reads with the cone-beam data model.
		CT::TestSets::ensureRegistered();
		auto read = [&](const std::string& name) {
			std::string error;
			auto data = KestrionFile::load((m_dir / "results" / name).string(), nullptr, &error);
			EXPECT_EQ(data.size(), 1u) << error;
			return std::unique_ptr<SharedImageSet>(data.empty() ? nullptr : dynamic_cast<SharedImageSet*>(data.front().release()));
		};
		const auto fromFloat = read("float-xray.kdat"), fromInt = read("int-xray.kdat");
		ASSERT_TRUE(fromFloat && fromInt);
		ASSERT_EQ(fromInt->size(), 2);
		double largest = 0.0;
		for (int f = 0; f < 2; ++f)
			for (std::int64_t k = 0; k < 32 * 32; ++k)
			{
				const double a = fromFloat->mem(f)->valueAt(k), b = fromInt->mem(f)->valueAt(k);
				EXPECT_NEAR(b, a, 1e-5 + 1e-4 * std::abs(a)) << "frame " << f << " pixel " << k;
				largest = std::max(largest, b);
			}
		// The central ray crosses 20 mm of water.
		EXPECT_GT(largest, 0.3);
	}

	// The calibration simulation hands out its marker cloud beside the volume and the two scans:
	// the cloud, which data files cannot hold, is written as text, and its points are those of the
	// helix asked for: radius 40 mm, 8 points, 6 mm and 0.5 rad apart, centred on z = 0.
	TEST_F(SimulationSettingsProgram, CalibrationSimulationWritesItsMarkerCloudAsText)
	{
		const auto r = run("run CT.ConeBeamCalibrationSimulation --set Projections/width=48 --set Projections/height=48 --set Projections/numberOfFrames=2 "
						   "--set 'spacing=2 2 2' --set Phantom/N=8 --set Phantom/radius=40 --set Phantom/deltaPitchZ=6 --set Phantom/deltaPitchRad=0.5 --output " +
			path("results/sim.kdat"));
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("1: point cloud of 8 points, written as text to " + (m_dir / "results/sim-1.txt").string()), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("3: 2 frames of 48x48"), std::string::npos) << r.out;
		for (const char* name : {"sim-2.kdat", "sim-3.kdat", "sim-4.kdat"})
			EXPECT_TRUE(fs::exists(m_dir / "results" / name)) << name;
		std::ifstream in(m_dir / "results/sim-1.txt");
		std::string header;
		std::getline(in, header);
		EXPECT_EQ(header, "# 8 points, x y z in mm");
		int i = 0;
		for (double x, y, z; in >> x >> y >> z; ++i)
		{
			const double angle = (i + 1) * 0.5;
			EXPECT_NEAR(x, 40.0 * std::cos(angle), 1e-9) << i;
			EXPECT_NEAR(y, 40.0 * std::sin(angle), 1e-9) << i;
			EXPECT_NEAR(z, -8 * 6.0 / 2 + (i + 1) * 6.0, 1e-9) << i;
		}
		EXPECT_EQ(i, 8);
	}
}
