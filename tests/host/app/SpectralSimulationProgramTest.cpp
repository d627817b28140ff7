// The host program simulates a CT volume (and an STL mesh) with the spectral simulation and
// reconstructs the simulated projections: water comes back at its attenuation coefficient.
#include "host/lib/KestrionFile.h"
#include "host/lib/SharedImageSet.h"
#include "tests/host/app/ProgramRun.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace Kestrion;

namespace
{
	namespace fs = std::filesystem;

	class KestrionSpectralSimulation : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_dir = fs::temp_directory_path() / ("kestrion-spectral-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::create_directories(m_dir);
		}
		void TearDown() override { fs::remove_all(m_dir); }

		Kestrion::Test::ProgramResult run(const std::string& args) const { return Kestrion::Test::runKestrion(m_dir, args); }
		std::string path(const std::string& name) const { return "'" + (m_dir / name).string() + "'"; }

		/// A 64^3 CT volume of 1 mm voxels about the origin: a water cylinder of radius 24 mm along
		/// z in air, with a bone-like insert of 1000 HU and radius 4 mm at x = +12 mm.
		void writePhantom(const std::string& name) const
		{
			auto set = std::make_unique<SharedImageSet>(TestSupport::makeImage<float>(64, 64, 64, 1, [](int x, int y, int, int) {
				const double px = x - 31.5, py = y - 31.5;
				if ((px - 12.0) * (px - 12.0) + py * py < 16.0)
					return 1000.0;
				return px * px + py * py < 24.0 * 24.0 ? 0.0 : -1000.0;
			}));
			set->setModality(Data::Modality::CT);
			std::string error;
			ASSERT_TRUE(KestrionFile::save((m_dir / name).string(), {set.get()}, nullptr, &error)) << error;
		}

		fs::path m_dir;
	};
}

TEST_F(KestrionSpectralSimulation, SimulatedWaterReconstructsToItsAttenuation)
{
	writePhantom("ct.kdat");
	// A full circle, so that the reconstruction needs no short-scan weights.
	auto simulated = run("run SpectralXRaySimulation --input " + path("ct.kdat") +
		" --set simulationMode=1 --set xrayEnergy=60 --set frames=120 --set width=96 --set height=96"
		" --set detectorSizeX=250 --set detectorSizeY=250 --set geometryAlg/ParametricGeometryGenerator-0/angleRange=360 --output " +
		path("projections.kdat"));
	ASSERT_EQ(simulated.status, 0) << simulated.err;

	std::ofstream(m_dir / "volume.xml") << "<propertyfile version=\"1.1\"><property name=\"\"><property name=\"VolumeDescriptor\">"
	                                       "<param name=\"width\" value=\"32\"/><param name=\"height\" value=\"32\"/><param name=\"slices\" value=\"16\"/>"
	                                       "<param name=\"spacing\" value=\"2 2 2\"/></property></property></propertyfile>";
	auto reconstructed = run("run Reconstruction --input " + path("projections.kdat") + " --config " + path("volume.xml") +
		" --set problem=LeastSquaresProblem --set solver=FDK --output " + path("volume.kdat"));
	ASSERT_EQ(reconstructed.status, 0) << reconstructed.err;

	auto back = KestrionFile::load((m_dir / "volume.kdat").string());
	ASSERT_EQ(back.size(), 1u);
	auto* volume = dynamic_cast<SharedImageSet*>(back[0].get());
	ASSERT_TRUE(volume && volume->size() == 1);
	const MemImage& image = *volume->mem(0);
	const ImageDescriptor& d = image.descriptor();
	// Voxels of 2 mm; the block around (-10, 0, 0) mm lies in water, away from insert and rim.
	double sum = 0.0;
	int n = 0;
	for (int z = 6; z < 10; ++z)
		for (int y = 14; y < 18; ++y)
			for (int x = 9; x < 13; ++x, ++n)
				sum += d.storageToOriginal(image.valueAt(d.index(x, y, z)));
	const double water = 0.2059 * 1.018 * 0.1; // cm^2/g * g/cm^3 -> 1/mm
	EXPECT_NEAR(sum / n, water, 0.02 * water);
}

TEST_F(KestrionSpectralSimulation, PolychromaticRunOfAVolumeAndAMeshFile)
{
	writePhantom("ct.kdat");
	// A binary STL tetrahedron.
	std::string stl(80, ' ');
	const std::uint32_t count = 4;
	stl.append(reinterpret_cast<const char*>(&count), 4);
	const float c[4][3] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
	const int faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
	for (const auto& f : faces)
	{
		float record[12] = {};
		for (int k = 0; k < 3; ++k)
			for (int a = 0; a < 3; ++a)
				record[3 + 3 * k + a] = c[f[k]][a];
		stl.append(reinterpret_cast<const char*>(record), sizeof(record));
		stl.append(2, '\0');
	}
	std::ofstream(m_dir / "tip.stl", std::ios::binary) << stl;

	auto simulated = run("run SpectralXRaySimulation --input " + path("ct.kdat") + " --input " + path("tip.stl") +
		" --set simulationMode=0 --set frames=4 --set width=32 --set height=32 --output " + path("projections.kdat"));
	ASSERT_EQ(simulated.status, 0) << simulated.err;
	auto info = run("info --input " + path("projections.kdat"));
	ASSERT_EQ(info.status, 0) << info.err;
	for (const std::string& text : {std::string("frames:      4"), std::string("32x32x1"), std::string("ConeBeamMetadata")})
		EXPECT_NE(info.out.find(text), std::string::npos) << text << "\n" << info.out;
}
