// The main road: raw detector counts of a ball, corrected with flat and dark field, measured range
// and log conversion, then reconstructed with the FDK: the ball's attenuation comes back.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "host/core/LogCapture.h"
#include "frame/Repository_KestrionCT.h"
#include "host/core/Properties.h"
#include "host/core/Resource.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "reconstruction/FDK.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "solvers/LeastSquaresProblems.h"
#include "solvers/SolverRegistration.h"
#include "tests/support/GlContext.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace
{
	using namespace Kestrion;

	class PreprocessedReconstruction : public Test::GlTest
	{
	protected:
		void SetUp() override
		{
			Kestrion::Test::GlTest::SetUp();
			// What the plug-in registers at start-up.
			static const bool registered = [] {
				CT::registerOptimizationProblems();
				CT::registerSolver<CT::FDK>(CT::FDK::factoryName);
				return true;
			}();
			(void)registered;
			Resource::addRepository(&m_shaders);
		}
		void TearDown() override
		{
			Resource::removeRepository(&m_shaders);
			Kestrion::Test::GlTest::TearDown();
		}
		Repository_KestrionCT m_shaders;
	};

	/// Length of the ray from `c` along `d` inside the sphere of radius r at the origin.
	double sphereChord(const Eigen::Vector3d& c, const Eigen::Vector3d& d, double r)
	{
		const Eigen::Vector3d u = d.normalized();
		const double b = c.dot(u), disc = b * b - (c.squaredNorm() - r * r);
		return disc > 0.0 ? 2.0 * std::sqrt(disc) : 0.0;
	}

	TEST_F(PreprocessedReconstruction, BallOfRawCountsReconstructsToItsAttenuation)
	{
		constexpr int kRoadFrames = 72, kRoadSize = 96;
		constexpr double mu = 0.02, radius = 20.0;
		auto set = CT::Utils::makeConeBeamData();
		for (int i = 0; i < kRoadFrames; ++i)
			set->add(std::make_unique<TypedImage<std::uint16_t>>(kRoadSize, kRoadSize));
		CT::ConeBeamGeometry& g = CT::Utils::getConeBeamMetadata(*set)->geometry();
		g.sourceDetDistance = 1000.0;
		g.sourcePatDistance = 600.0;
		g.detSizeX = g.detSizeY = kRoadSize * 1.0;
		g.angleRange = 360.0 * (kRoadFrames - 1) / kRoadFrames;
		g.reconSize = 48.0;
		g.useMatrices = false;
		for (int i = 0; i < kRoadFrames; ++i)
		{
			const CT::GeometryUtils::Matrix34d P = CT::GeometryUtils::matrixOpenCVToPixel(*set, i);
			const Eigen::Matrix3d Minv = P.leftCols<3>().inverse();
			const Eigen::Vector3d centre = -Minv * P.col(3);
			auto* image = TypedImage<std::uint16_t>::cast(set->get(i)->mem());
			for (int y = 0; y < kRoadSize; ++y)
				for (int x = 0; x < kRoadSize; ++x)
					image->at(x, y) = static_cast<std::uint16_t>(std::lround(100.0 + 3000.0 * std::exp(-mu * sphereChord(centre, Minv * Eigen::Vector3d(x, y, 1.0), radius))));
			set->get(i)->setDirtyMem();
		}

		const auto folder = std::filesystem::temp_directory_path() / ("kestrion-road-" + std::to_string(::getpid()));
		std::filesystem::create_directories(folder);
		auto write = [&](const char* name, std::uint16_t value) {
			const std::vector<std::uint16_t> values(size_t(kRoadSize * kRoadSize), value);
			std::ofstream((folder / name).string(), std::ios::binary).write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 2));
			return (folder / name).string();
		};
		Properties correction;
		correction.setParam("inPlace", true);
		correction.setParam("flatFieldPath", write("flat.raw", 3100));
		correction.setParam("darkFieldPath", write("dark.raw", 100));
		CT::ProjectionPreProcessingAlgorithm preprocessing(*set);
		preprocessing.configure(&correction);
		preprocessing.compute();
		std::filesystem::remove_all(folder);
		ASSERT_EQ(preprocessing.status(), Algorithm::Success);

		Properties fdk;
		fdk.setParam("problem", std::string("LeastSquaresProblem"));
		fdk.setParam("solver", std::string("FDK"));
		Properties* volume = fdk.addSubProperties("VolumeDescriptor");
		volume->setParam("width", 48);
		volume->setParam("height", 48);
		volume->setParam("slices", 48);
		volume->setParam("spacing", Eigen::Vector3d(1, 1, 1));
		Algorithm* created = nullptr;
		ASSERT_TRUE(CT::ReconstructionAlgorithm::createCompatible(DataList{set.get()}, &created));
		std::unique_ptr<Algorithm> owned(created);
		Algorithm& reconstruction = *owned;
		reconstruction.configure(&fdk);
		Log::Capture log(Log::Debug);
		reconstruction.compute();
		std::string messages;
		for (const auto& e : log.entries())
			if (e.level >= Log::Warning)
				messages += e.category + ": " + e.message + "\n";
		ASSERT_EQ(reconstruction.status(), Algorithm::Success) << messages;
		OwningDataList out = reconstruction.takeOutput();
		auto* result = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_TRUE(result);
		const MemImage& v = *result->mem(0);
		const ImageDescriptor& d = result->get(0)->descriptor();
		double sum = 0.0;
		int count = 0;
		for (int z = 0; z < v.slices(); ++z)
			for (int y = 0; y < v.height(); ++y)
				for (int x = 0; x < v.width(); ++x)
				{
					const Eigen::Vector3d p = d.pixelToImage(Eigen::Vector3d(x, y, z));
					if (p.norm() < 12.0)
					{
						sum += v.valueAt(v.index(x, y, z)) / d.scale - d.shift;
						++count;
					}
				}
		ASSERT_GT(count, 1000);
		EXPECT_NEAR(sum / count, mu, 0.02 * mu);
	}
}
