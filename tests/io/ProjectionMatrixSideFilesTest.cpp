// Projection sets exported to NRRD come back as projection sets: same frames and values, and the
// geometry of every frame to 1e-9, for per-frame and legacy geometry alike.
#include "io/ProjectionMatrixSideFiles.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "host/imageio/ImageFiles.h"
#include "host/imageio/NrrdFile.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/io/IoTestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	constexpr int kSideFrames = 7, kWidth = 40, kHeight = 30;

	void registerOnce()
	{
		static const bool added = (addProjectionMatrixSideFiles(), true);
		(void)added;
	}

	std::unique_ptr<SharedImageSet> projectionSet(bool legacy)
	{
		auto set = Utils::makeConeBeamData();
		for (int i = 0; i < kSideFrames; ++i)
		{
			auto image = std::make_unique<TypedImage<float>>(kWidth, kHeight);
			for (int k = 0; k < kWidth * kHeight; ++k)
				(*image)[k] = float(i * 1000 + k) * 0.25f;
			ImageDescriptor d = image->descriptor();
			d.spacing = Eigen::Vector3d(0.75, 0.75, 1);
			image->setDescriptorKeepingLayout(d);
			set->add(std::move(image));
		}
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
		g.sourceDetDistance = 1100;
		g.sourcePatDistance = 750;
		g.detSizeX = kWidth * 0.75;
		g.detSizeY = kHeight * 0.75;
		g.angleRange = 210;
		g.detOffsetX = 3.5;
		if (!legacy)
			ConeBeamMetadata::get(*set)->syncToModernGeometry();
		return set;
	}

}

TEST(ProjectionMatrixSideFiles, ProjectionSetsRoundTripThroughNrrd)
{
	registerOnce();
	for (const bool legacy : {false, true})
	{
		SCOPED_TRACE(legacy ? "legacy geometry" : "per-frame geometry");
		TestSupport::TempFolder dir;
		auto set = projectionSet(legacy);
		std::string error;
		ASSERT_EQ(ImageFiles::save(dir / "scan.nrrd", *set, &error).size(), 1u) << error;
		ASSERT_TRUE(std::filesystem::exists(dir / "scan.P_CV.txt"));
		auto loaded = ImageFiles::load(dir / "scan.nrrd", &error);
		ASSERT_TRUE(loaded) << error;
		ASSERT_TRUE(Utils::isConeBeamData(*loaded));
		ASSERT_EQ(loaded->size(), kSideFrames);
		EXPECT_FALSE(ConeBeamMetadata::get(*loaded)->usingLegacyGeometry());
		for (int i = 0; i < kSideFrames; ++i)
		{
			EXPECT_EQ(std::memcmp(loaded->mem(i)->rawData(), set->mem(i)->rawData(), size_t(set->mem(i)->byteSize())), 0) << i;
			const auto before = GeometryUtils::frameGeometry(*set, i);
			const auto after = GeometryUtils::frameGeometry(*loaded, i);
			ASSERT_TRUE(before && after);
			EXPECT_LT(TestSupport::scaleFreeDistance(GeometryUtils::matrixOpenCVToPixel(*after), GeometryUtils::matrixOpenCVToPixel(*before)), 1e-9) << i;
			EXPECT_LT((GeometryUtils::sourcePositionWorld(*after) - GeometryUtils::sourcePositionWorld(*before)).norm(), 1e-9 * 1100) << i;
			EXPECT_NEAR(GeometryUtils::sourceToDetectorDistance(*after), 1100, 1e-9 * 1100) << i;
		}
	}
}

// The unattenuated intensity and the global scaling survive the round trip in the header (a set
// whose i0 came back 0 would be refused by the calibration), every digit of them; a header value
// that is no number is refused with its key, and a plain image's header fields are left alone.
TEST(ProjectionMatrixSideFiles, IntensityAndScalingTravelInTheHeader)
{
	registerOnce();
	TestSupport::TempFolder dir;
	auto set = projectionSet(false);
	const double i0 = 0.1 + 0.2, scaling = 2.0 / 3.0;
	ConeBeamMetadata::get(*set)->p_i0.setValue(i0);
	ConeBeamMetadata::get(*set)->p_globalScaling.setValue(scaling);
	std::string error;
	ASSERT_EQ(ImageFiles::save(dir / "scan.nrrd", *set, &error).size(), 1u) << error;
	auto loaded = ImageFiles::load(dir / "scan.nrrd", &error);
	ASSERT_TRUE(loaded) << error;
	EXPECT_EQ(ConeBeamMetadata::get(*loaded)->p_i0.value(), i0);
	EXPECT_EQ(ConeBeamMetadata::get(*loaded)->p_globalScaling.value(), scaling);

	const auto header = [&](const std::string& line) {
		std::ofstream(dir / "other.nrrd", std::ios::binary) << "NRRD0004\ntype: float\ndimension: 3\nsizes: 2 2 2\nkinds: space space list\nencoding: raw\nendian: little\n"
															 << line << "\n" << std::string(32, '\0');
	};
	const struct
	{
		std::string line, problem;
	} bad[] = {{"kestrion_i0:=bright\n", "kestrion_i0 = bright: is not a finite number"}, {"kestrion_i0:=nan\n", "kestrion_i0 = nan"},
		{"kestrion_globalScaling:=0\n", "kestrion_globalScaling = 0: is not a positive finite number"}};
	std::filesystem::copy_file(dir / "scan.P_CV.txt", dir / "cameras.txt");
	for (const auto& c : bad)
	{
		header(c.line);
		// Two frames, but seven cameras: cut to the frames this header gives.
		std::ifstream in(dir / "cameras.txt");
		std::string first, second;
		std::getline(in, first), std::getline(in, second);
		std::ofstream(dir / "other.P_CV.txt") << first << "\n" << second << "\n";
		EXPECT_EQ(ImageFiles::load(dir / "other.nrrd", &error), nullptr) << c.line;
		EXPECT_NE(error.find(c.problem), std::string::npos) << error;
	}
	std::filesystem::remove(dir / "other.P_CV.txt");
	header("kestrion_i0:=5\n");
	loaded = ImageFiles::load(dir / "other.nrrd", &error);
	ASSERT_TRUE(loaded) << error;
	EXPECT_FALSE(Utils::isConeBeamData(*loaded));
}

TEST(ProjectionMatrixSideFiles, PlainImagesLeaveNoCameraFileBehind)
{
	registerOnce();
	TestSupport::TempFolder dir;
	auto projections = projectionSet(false);
	ASSERT_EQ(ImageFiles::save(dir / "x.nrrd", *projections).size(), 1u);
	SharedImageSet plain;
	plain.add(std::make_unique<TypedImage<float>>(kWidth, kHeight));
	ASSERT_EQ(ImageFiles::save(dir / "x.nrrd", plain).size(), 1u);
	EXPECT_FALSE(std::filesystem::exists(dir / "x.P_CV.txt"));
	auto loaded = ImageFiles::load(dir / "x.nrrd");
	ASSERT_TRUE(loaded);
	EXPECT_FALSE(Utils::isConeBeamData(*loaded));

	// A camera file whose frame count differs from the image's is refused with a reason.
	ASSERT_EQ(ImageFiles::save(dir / "y.nrrd", *projections).size(), 1u);
	std::filesystem::copy_file(dir / "y.P_CV.txt", dir / "x.P_CV.txt");
	std::string error;
	EXPECT_EQ(ImageFiles::load(dir / "x.nrrd", &error), nullptr);
	EXPECT_NE(error.find("x.P_CV.txt"), std::string::npos) << error;
}

// Cameras of another writer whose focal lengths differ in their ratio from frame to frame give each
// frame a height spacing of its own; such a set still saves back as NRRD and loads with the same
// cameras, the camera file giving every frame its spacing again.
TEST(ProjectionMatrixSideFiles, FramesWithSpacingsOfTheirCamerasSaveBackAsNrrd)
{
	registerOnce();
	TestSupport::TempFolder dir;
	auto plain = std::make_unique<SharedImageSet>();
	for (int i = 0; i < 3; ++i)
		plain->add(std::make_unique<TypedImage<float>>(kWidth, kHeight));
	std::string error;
	ASSERT_TRUE(NrrdFile::save(dir / "scan.nrrd", *plain, &error)) << error;
	{
		std::ofstream cameras(dir / "scan.P_CV.txt");
		cameras.precision(17);
		for (int i = 0; i < 3; ++i)
			cameras << "1500 0 20 0 0 " << 1500.0 * (1.0 + 0.01 * i) << " 15 0 0 0 1 800\n";
	}
	auto loaded = ImageFiles::load(dir / "scan.nrrd", &error);
	ASSERT_TRUE(loaded) << error;
	ASSERT_EQ(loaded->size(), 3);
	EXPECT_NE(loaded->get(0)->descriptor().spacing.y(), loaded->get(2)->descriptor().spacing.y());

	ASSERT_EQ(ImageFiles::save(dir / "again.nrrd", *loaded, &error).size(), 1u) << error;
	auto again = ImageFiles::load(dir / "again.nrrd", &error);
	ASSERT_TRUE(again) << error;
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_DOUBLE_EQ(again->get(i)->descriptor().spacing.y(), loaded->get(i)->descriptor().spacing.y()) << i;
		const auto before = GeometryUtils::frameGeometry(*loaded, i);
		const auto after = GeometryUtils::frameGeometry(*again, i);
		ASSERT_TRUE(before && after);
		EXPECT_LT(TestSupport::scaleFreeDistance(GeometryUtils::matrixOpenCVToPixel(*after), GeometryUtils::matrixOpenCVToPixel(*before)), 1e-9) << i;
	}
}
