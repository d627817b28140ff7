// The legacy geometry editor's algorithm: configurations reach the set's live legacy geometry,
// "matrices" loads a camera file for the set's frames, and keys beside it win over the file.
#include "preprocessing/ConeBeamGeometryAlgorithm.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Properties.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/ProjectiveGeometry.h"
#include "io/ProjectionMatrixFiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	constexpr int kScanFrames = 50, kWidth = 64, kHeight = 48;

	std::unique_ptr<SharedImageSet> scanProjections()
	{
		auto set = Utils::makeConeBeamData();
		for (int i = 0; i < kScanFrames; ++i)
			set->add(std::make_unique<TypedImage<float>>(kWidth, kHeight));
		ConeBeamMetadata::get(*set)->geometry().detSizeX = kWidth * 0.5;
		return set;
	}

	/// Cameras of a circle of radius 600 about the z axis, detector 900 mm from the source.
	Matrix34dList circle()
	{
		Matrix34dList list;
		for (int i = 0; i < kScanFrames; ++i)
		{
			const double a = i * 4.0 * M_PI / 180.0;
			const Eigen::Vector3d source = 600 * Eigen::Vector3d(std::cos(a), std::sin(a), 0);
			Eigen::Matrix3d R, K;
			R.row(0) = Eigen::Vector3d(-std::sin(a), std::cos(a), 0);
			R.row(1) = Eigen::Vector3d(0, 0, -1);
			R.row(2) = -source.normalized();
			K << 900 / 0.5, 0, 0.5 * (kWidth - 1), 0, 900 / 0.5, 0.5 * (kHeight - 1), 0, 0, 1;
			Matrix34d Rt;
			Rt << R, -R * source;
			list.push_back(K * Rt);
		}
		return list;
	}

	std::unique_ptr<ConeBeamGeometryAlgorithm> create(SharedImageSet& set)
	{
		DataList data;
		data.add(&set);
		Algorithm* made = nullptr;
		EXPECT_TRUE(ConeBeamGeometryAlgorithm::createCompatible(data, &made));
		return std::unique_ptr<ConeBeamGeometryAlgorithm>(static_cast<ConeBeamGeometryAlgorithm*>(made));
	}
}

TEST(ConeBeamGeometryAlgorithm, LegacyKeysConfigureTheLiveGeometry)
{
	auto set = scanProjections();
	auto algorithm = create(*set);
	EXPECT_EQ(&algorithm->geometry(), &ConeBeamMetadata::get(*set)->geometry());
	Properties p;
	p.setParam("sourceDetDistance", 1234.5);
	p.setParam("angleRange", 190.0);
	algorithm->configure(&p);
	ConeBeamGeometry expected;
	expected.detSizeX = kWidth * 0.5;
	expected.configure(&p);
	for (int k = 0; k < ConeBeamGeometry::numPars(); ++k)
		EXPECT_EQ(algorithm->geometry().par(k), expected.par(k)) << ConeBeamGeometry::parName(k);

	SharedImageSet plain;
	DataList data;
	data.add(&plain);
	EXPECT_FALSE(ConeBeamGeometryAlgorithm::createCompatible(data));
}

TEST(ConeBeamGeometryAlgorithm, MatricesKeyLoadsTheFileAndGivenKeysWin)
{
	const auto folder = std::filesystem::temp_directory_path() / ("kestrion_cbg_" + std::to_string(::getpid()));
	std::filesystem::create_directories(folder);
	const std::string file = (folder / "P_CV.txt").string();
	std::ofstream(file) << matrixFileText(circle(), 17);

	auto set = scanProjections();
	auto algorithm = create(*set);
	Properties p;
	p.setParam("matrices", file);
	p.setParam("sourceDetDistance", 777.0);
	algorithm->configure(&p);
	const ConeBeamGeometry& g = algorithm->geometry();
	ASSERT_EQ(g.projectionMatrices.size(), size_t(kScanFrames));
	EXPECT_EQ(g.sourceDetDistance, 777.0);
	EXPECT_NEAR(g.sourcePatDistance, 600, 600 * 1e-6);
	const Matrix34d P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.projectionMatrices[7] * g.modelMatrices[7], kWidth, kHeight);
	EXPECT_LT((P / P.norm() - circle()[7] / circle()[7].norm()).norm(), 1e-9);

	Properties out;
	algorithm->configuration(&out);
	std::string reported;
	EXPECT_TRUE(out.param("matrices", reported));
	EXPECT_EQ(reported, file);
	double sdd = 0;
	EXPECT_TRUE(out.param("sourceDetDistance", sdd));
	EXPECT_EQ(sdd, 777.0);

	// An empty path clears the stored one and loads nothing.
	Properties clear;
	clear.setParam("matrices", std::string());
	algorithm->configure(&clear);
	EXPECT_EQ(algorithm->matricesPath(), "");
	EXPECT_EQ(g.projectionMatrices.size(), size_t(kScanFrames));
	std::filesystem::remove_all(folder);
}
