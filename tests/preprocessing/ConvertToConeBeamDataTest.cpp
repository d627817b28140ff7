// Plain images to cone-beam data: EOS pairs, the "geometry" text of source and detector corners,
// tracker files beside images, pixel types, the preprocessing block and frame masks.
#include "preprocessing/ConvertToConeBeamData.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/LogCapture.h"
#include "host/lib/ExplicitMask.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace
{
	using namespace Kestrion;
	using CT::ConvertToConeBeamData;

	std::unique_ptr<SharedImageSet> plainImages(int count, int width, int height, double ySpacing = 1.0)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(Data::Modality::Xray);
		for (int i = 0; i < count; ++i)
		{
			auto image = std::make_unique<TypedImage<std::uint16_t>>(width, height);
			for (std::int64_t k = 0; k < image->elementCount(); ++k)
				(*image)[k] = static_cast<std::uint16_t>(500 + (k * 37 + i * 11) % 3000);
			ImageDescriptor d = image->descriptor();
			d.spacing = Eigen::Vector3d(0.5, ySpacing, 1.0);
			image->setDescriptorKeepingLayout(d);
			set->add(std::move(image));
		}
		return set;
	}

	SharedImageSet* conversionOutput(OwningDataList& list) { return list.size() == 1 ? dynamic_cast<SharedImageSet*>(list.get(0)) : nullptr; }

	const CT::ConeBeamGeometry& conversionGeometry(const SharedImageSet& set) { return CT::Utils::getConeBeamMetadata(set)->geometry(); }

	TEST(ConvertEos, WiderShotComesFirstWithTheStandardGeometry)
	{
		auto narrow = plainImages(1, 30, 40, 0.25), wide = plainImages(1, 50, 40, 0.25);
		ConvertToConeBeamData convert({narrow.get(), wide.get()});
		convert.p_loadAsEOS.setValue(true);
		convert.compute();
		ASSERT_EQ(convert.status(), Algorithm::Success);
		OwningDataList out = convert.takeOutput();
		SharedImageSet* set = conversionOutput(out);
		ASSERT_TRUE(set);
		ASSERT_EQ(set->size(), 2);
		EXPECT_EQ(set->get(0)->descriptor().width, 50);
		EXPECT_EQ(set->get(1)->descriptor().width, 30);
		const CT::ConeBeamGeometry& g = conversionGeometry(*set);
		EXPECT_EQ(g.sourceDetDistance, 1300.0);
		EXPECT_EQ(g.sourcePatDistance, 952.5);
		EXPECT_EQ(g.detSizeX, 448.056);
		EXPECT_DOUBLE_EQ(g.detSizeY, 40 * 0.25);
	}

	TEST(ConvertEos, ThreeImagesFailAndKeepThePreviousOutput)
	{
		auto pair = plainImages(2, 30, 40);
		ConvertToConeBeamData convert(*pair);
		convert.p_loadAsEOS.setValue(true);
		convert.compute();
		ASSERT_EQ(convert.status(), Algorithm::Success);
		pair->add(std::make_unique<TypedImage<std::uint16_t>>(30, 40));
		Log::Capture log;
		convert.compute();
		EXPECT_EQ(convert.status(), Algorithm::Error);
		EXPECT_EQ(log.count("You must load exactly two EOS images"), 1u);
		OwningDataList out = convert.takeOutput();
		ASSERT_TRUE(conversionOutput(out));
		EXPECT_EQ(conversionOutput(out)->size(), 2);
	}

	TEST(ConvertImages, EightBitBecomesSixteenBitUnlessOriginalIsAsked)
	{
		for (bool keep : {false, true})
		{
			auto set = std::make_unique<SharedImageSet>();
			set->setModality(Data::Modality::Xray);
			auto bytes = std::make_unique<TypedImage<std::uint8_t>>(8, 8);
			for (std::int64_t k = 0; k < 64; ++k)
				(*bytes)[k] = static_cast<std::uint8_t>(10 + k);
			set->add(std::move(bytes));
			ConvertToConeBeamData convert(*set);
			Properties p;
			p.setParam("original", keep);
			p.subProperties("ReconLoader", true)->setParam("forceCPU", true);
			convert.configure(&p);
			convert.compute();
			ASSERT_EQ(convert.status(), Algorithm::Success);
			OwningDataList out = convert.takeOutput();
			ASSERT_TRUE(conversionOutput(out));
			EXPECT_EQ(conversionOutput(out)->get(0)->descriptor().pixelType, keep ? PixelType::UByte : PixelType::UShort);
		}
	}

	TEST(ConvertImages, TrackerFilesAreNamedAfterTheImageAndAFailedLoadFails)
	{
		EXPECT_EQ(ConvertToConeBeamData::trackerFileName("shot_12.png"), "shot_data_12.dat");
		EXPECT_EQ(ConvertToConeBeamData::trackerFileName("/a.b/shot_12.png"), "/a.b/shot_data_12.dat");
		EXPECT_EQ(ConvertToConeBeamData::trackerFileName("shot.png"), "");
		const auto folder = std::filesystem::temp_directory_path() / ("kestrion-convert-" + std::to_string(::getpid()));
		std::filesystem::create_directories(folder);
		std::ofstream((folder / "shot_data_12.dat").string()) << "not a tracker file\n";
		for (bool load : {true, false})
		{
			auto set = plainImages(1, 16, 16);
			set->properties().setParam("filename", (folder / "shot_12.png").string());
			ConvertToConeBeamData convert(*set);
			convert.p_loadDatFiles.setValue(load);
			Properties p;
			p.subProperties("ReconLoader", true)->setParam("forceCPU", true);
			convert.configure(&p);
			Log::Capture log;
			convert.compute();
			// A tracker file that does not load is a failure, never a silent default geometry.
			EXPECT_EQ(convert.status(), load ? Algorithm::Error : Algorithm::Success) << load;
			EXPECT_EQ(log.contains("could not be loaded"), load);
		}
		std::filesystem::remove_all(folder);
	}

	/// Detector corners p1..p4 and source p5 of a 100 x 80 frame of 0.5 mm pixels: p2 is the first
	/// pixel's corner, p2 -> p1 runs along the rows, p2 -> p4 down the columns.
	std::array<Eigen::Vector3d, 5> frameCorners(double angle)
	{
		const Eigen::Matrix3d turn = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		const Eigen::Vector3d p2(-25, 300, 20), p1(25, 300, 20), p3(25, 300, -20), p4(-25, 300, -20), p5(3, -800, 2);
		return {turn * p1, turn * p2, turn * p3, turn * p4, turn * p5};
	}

	TEST(ConvertGeometryText, CornersMakeCamerasOfTheCroppedFrames)
	{
		for (bool logConversion : {false, true})
		{
			auto set = plainImages(2, 100, 80);
			std::ostringstream text;
			text.precision(17);
			for (int i = 0; i < 2; ++i)
				for (const auto& p : frameCorners(0.3 * i))
					text << p.x() << " " << p.y() << " " << p.z() << " ";
			set->properties().setParam("geometry", text.str());
			ConvertToConeBeamData convert(*set);
			Properties p;
			Properties* block = p.subProperties("ReconLoader", true);
			block->setParam("forceCPU", true);
			block->setParam("performLogConversion", logConversion);
			convert.configure(&p);
			convert.compute();
			ASSERT_EQ(convert.status(), Algorithm::Success);
			OwningDataList out = convert.takeOutput();
			SharedImageSet* result = conversionOutput(out);
			ASSERT_TRUE(result);
			ASSERT_EQ(result->size(), 2);
			EXPECT_EQ(result->get(0)->descriptor().width, 68);
			EXPECT_EQ(result->get(0)->descriptor().height, 48);
			const CT::ConeBeamMetadata& metadata = *CT::Utils::getConeBeamMetadata(*result);
			const CT::ConeBeamGeometry& g = metadata.geometry();
			EXPECT_DOUBLE_EQ(g.detSizeX, 68 * 0.5);
			EXPECT_DOUBLE_EQ(g.detSizeY, 48 * 1.0);
			EXPECT_EQ(metadata.p_globalScaling.value(), 5.0);
			EXPECT_EQ(g.sourceDetDistance, 1110.0);
			EXPECT_EQ(g.sourcePatDistance, 725.95);
			EXPECT_EQ(g.angleRange, 130.1549);
			EXPECT_EQ(g.reconSize, 200.0);
			EXPECT_EQ(metadata.p_i0.value(), logConversion ? 0.0 : 0.0153353);
			// The corners moved inwards by 16 pixels on every side project onto the cropped frame's
			// corners; the geometry's world enters as (x, −z, y).
			for (int i = 0; i < 2; ++i)
			{
				const auto c = frameCorners(0.3 * i);
				const Eigen::Vector3d centre = (c[0] + c[1] + c[2] + c[3]) / 4.0;
				const Eigen::Vector3d ex = (c[0] - c[1]) / 100.0, ey = (c[3] - c[1]) / 80.0; // one pixel each
				const std::pair<Eigen::Vector3d, Eigen::Vector2d> checks[] = {
					{c[1] + 16 * ex + 16 * ey, {0, 0}}, {c[0] - 16 * ex + 16 * ey, {68, 0}}, {c[2] - 16 * ex - 16 * ey, {68, 48}}, {c[3] + 16 * ex - 16 * ey, {0, 48}},
					{centre, {34, 24}}};
				for (const auto& [world, pixel] : checks)
				{
					const Eigen::Vector3d inGeometry(world.x(), world.z(), -world.y());
					const Eigen::Vector4d h = g.matrix(i, 2) * inGeometry.homogeneous();
					const Eigen::Vector2d seen((h.x() / h.w() + 1.0) * 34.0, (1.0 - h.y() / h.w()) * 24.0);
					EXPECT_LT((seen - pixel).norm(), 1e-6) << i << ": " << seen.transpose();
				}
			}
		}
	}

	TEST(ConvertGeometryText, TooFewNumbersFail)
	{
		auto set = plainImages(2, 100, 80);
		// A whole first frame, then two numbers of the second.
		std::ostringstream text;
		for (const auto& p : frameCorners(0.0))
			text << p.x() << " " << p.y() << " " << p.z() << " ";
		text << "1 2";
		set->properties().setParam("geometry", text.str());
		ConvertToConeBeamData convert(*set);
		Log::Capture log;
		convert.compute();
		EXPECT_EQ(convert.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains("15 numbers are needed per frame"));
		EXPECT_TRUE(convert.takeOutput().empty());
	}

	TEST(ConvertImages, PreprocessingRunsInPlaceAndMasksFollowTheirFrames)
	{
		auto a = plainImages(2, 8, 8), b = plainImages(1, 8, 8);
		auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(8, 8, 1), std::uint8_t(1));
		a->setMask(1, mask);
		b->setMask(0, mask);
		ConvertToConeBeamData convert({a.get(), b.get()});
		Properties p;
		Properties* block = p.subProperties("ReconLoader", true);
		block->setParam("inPlace", false);
		block->setParam("forceCPU", true);
		convert.configure(&p);
		convert.compute();
		ASSERT_EQ(convert.status(), Algorithm::Success);
		OwningDataList out = convert.takeOutput();
		SharedImageSet* result = conversionOutput(out);
		ASSERT_TRUE(result);
		ASSERT_EQ(result->size(), 3);
		EXPECT_EQ(result->mask(0), nullptr);
		EXPECT_EQ(result->mask(1), mask);
		EXPECT_EQ(result->mask(2), mask);
		// Log values: the mapping of a corrected frame has no shift.
		EXPECT_EQ(result->get(0)->descriptor().shift, 0.0);
		Properties described;
		convert.configuration(&described);
		bool inPlace = false;
		ASSERT_TRUE(described.subProperties("ReconLoader"));
		described.subProperties("ReconLoader")->param("inPlace", inPlace);
		EXPECT_TRUE(inPlace);
		EXPECT_EQ(described.subProperties("ReconLoader")->paramAttribute("inPlace", "read-only"), std::optional<std::string>("true"));
	}
}
