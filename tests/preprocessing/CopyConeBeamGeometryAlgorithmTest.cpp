// Copying projection geometry between sets: legacy and per-frame copies, and the refusals that
// leave the target as it was.
#include "preprocessing/CopyConeBeamGeometryAlgorithm.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorDataComponent.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "data/SourceDataComponent.h"
#include "frame/CTAlgorithmFactory.h"
#include "host/core/LogCapture.h"
#include "host/lib/MemImage.h"

#include <gtest/gtest.h>

namespace
{
	using namespace Kestrion;
	using CT::CopyConeBeamGeometryAlgorithm;

	const char* kCategory = "CT.CopyConeBeamGeometryAlgorithm";

	std::unique_ptr<SharedImageSet> projectionsWithDistance(int frames, double sourceDetDistance, bool perFrame)
	{
		auto set = CT::Utils::makeConeBeamData();
		for (int i = 0; i < frames; ++i)
			set->add(std::make_unique<TypedImage<float>>(16, 16));
		CT::ConeBeamMetadata& metadata = *CT::Utils::getConeBeamMetadata(*set);
		CT::ConeBeamGeometry& g = metadata.geometry();
		g.sourceDetDistance = sourceDetDistance;
		g.sourcePatDistance = 0.6 * sourceDetDistance;
		g.detSizeX = g.detSizeY = 300.0;
		g.reconSize = 80.0;
		g.angleRange = 200.0;
		if (perFrame)
			metadata.enableModernGeometry();
		return set;
	}

	CT::ConeBeamMetadata& metadataOf(SharedImageSet& set) { return *CT::Utils::getConeBeamMetadata(set); }

	Eigen::Matrix4d detectorMatrix(double shift)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = shift;
		return m;
	}

	/// Every frame's legacy matrix, followed by its detector matrix when it has one.
	std::vector<Eigen::Matrix4d> snapshot(SharedImageSet& set)
	{
		std::vector<Eigen::Matrix4d> out;
		for (int i = 0; i < set.size(); ++i)
		{
			out.push_back(metadataOf(set).geometry().matrix(i, set.size()));
			if (const auto* d = CT::DetectorDataComponent::get(set, i))
				out.push_back(d->p_matrixWorldToDetector.value());
		}
		return out;
	}

	TEST(CopyConeBeamGeometryAlgorithm, LegacyGeometryIsCopiedWhole)
	{
		auto source = projectionsWithDistance(3, 1000.0, false);
		auto target = projectionsWithDistance(3, 700.0, false);
		CT::ConeBeamGeometry& s = metadataOf(*source).geometry();
		s.modelMatrices = {detectorMatrix(1.0), detectorMatrix(2.0), detectorMatrix(3.0)};
		s.framePars.resize(3);

		CopyConeBeamGeometryAlgorithm algorithm(*source, *target);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 0);
		EXPECT_TRUE(algorithm.takeOutput().empty());
		const CT::ConeBeamGeometry& t = metadataOf(*target).geometry();
		EXPECT_EQ(t.sourceDetDistance, 1000.0);
		ASSERT_EQ(t.modelMatrices.size(), 3u);
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(t.matrix(i, 3), s.matrix(i, 3)) << "frame " << i;
	}

	TEST(CopyConeBeamGeometryAlgorithm, PerFrameComponentsAreCopiedWhereTheSourceHasThem)
	{
		auto source = projectionsWithDistance(4, 1000.0, true);
		auto target = projectionsWithDistance(4, 700.0, true);
		for (int i = 0; i < 4; ++i)
		{
			CT::SourceDataComponent::get(*source, i)->p_locationSourceInDetectorSpace.setValue(Eigen::Vector3d(i, 0.0, -1000.0));
			CT::DetectorDataComponent::get(*source, i)->p_matrixWorldToDetector.setValue(detectorMatrix(10.0 + i));
			CT::DetectorDataComponent::get(*target, i)->p_matrixWorldToDetector.setValue(detectorMatrix(-1.0));
		}
		source->mutableComponents(2).remove(CT::DetectorDataComponent::get(*source, 2));
		CT::Utils::createCurvedDetectorDataComponent(*target).p_curvature.setValue(CT::DetectorPropertiesDataComponent::CYLINDRICAL);

		CopyConeBeamGeometryAlgorithm algorithm(*source, *target);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 0);
		EXPECT_EQ(metadataOf(*target).geometry().sourceDetDistance, 1000.0);
		for (int i = 0; i < 4; ++i)
		{
			EXPECT_EQ(CT::SourceDataComponent::get(*target, i)->p_locationSourceInDetectorSpace.value(), Eigen::Vector3d(i, 0.0, -1000.0));
			const Eigen::Matrix4d expected = i == 2 ? detectorMatrix(-1.0) : detectorMatrix(10.0 + i);
			EXPECT_EQ(CT::DetectorDataComponent::get(*target, i)->p_matrixWorldToDetector.value(), expected) << "frame " << i;
		}
		// The source has no detector properties: the target keeps its own.
		ASSERT_TRUE(CT::Utils::getCurvedDetectorDataComponent(*target));
		EXPECT_EQ(CT::Utils::getCurvedDetectorDataComponent(*target)->p_curvature.value(), CT::DetectorPropertiesDataComponent::CYLINDRICAL);
	}

	TEST(CopyConeBeamGeometryAlgorithm, RefusalsWarnAndLeaveTheTargetUntouched)
	{
		const std::string incompatible = "Incompatible geometries. Please update the geometries to the new format.";
		struct Case
		{
			int sourceFrames;
			bool sourcePerFrame;
			int targetFrames;
			bool targetPerFrame;
			std::string message;
		};
		const Case cases[] = {
			{3, false, 3, true, incompatible},
			{3, true, 3, false, incompatible},
			{10, true, 12, true, "Input SharedImageSets have different frame counts: 10 vs. 12."},
			// Stored per-frame matrices would describe the wrong frames in a set of another length.
			{3, false, 4, false, "Input SharedImageSets have different frame counts: 3 vs. 4."},
		};
		for (const Case& c : cases)
		{
			auto source = projectionsWithDistance(c.sourceFrames, 1000.0, c.sourcePerFrame);
			auto target = projectionsWithDistance(c.targetFrames, 700.0, c.targetPerFrame);
			metadataOf(*source).geometry().modelMatrices.assign(size_t(c.sourceFrames), detectorMatrix(5.0));
			const auto before = snapshot(*target);

			Log::Capture capture;
			CopyConeBeamGeometryAlgorithm algorithm(*source, *target);
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), 2) << c.message;
			const auto warnings = capture.entries(kCategory, Log::Warning);
			ASSERT_EQ(warnings.size(), 1u) << c.message;
			EXPECT_EQ(warnings[0].message, c.message);
			EXPECT_EQ(snapshot(*target), before) << c.message;
			EXPECT_EQ(metadataOf(*target).geometry().sourceDetDistance, 700.0) << c.message;
			EXPECT_EQ(metadataOf(*target).usingLegacyGeometry(), !c.targetPerFrame) << c.message;
		}
	}

	TEST(CopyConeBeamGeometryAlgorithm, CompatibleWithTwoProjectionSetsOfEqualLength)
	{
		auto a = projectionsWithDistance(2, 1000.0, false);
		auto b = projectionsWithDistance(2, 700.0, false);
		auto c = projectionsWithDistance(3, 700.0, false);
		auto plain = std::make_unique<SharedImageSet>(std::make_unique<TypedImage<float>>(16, 16));
		struct Case
		{
			DataList data;
			bool compatible;
		};
		const Case cases[] = {
			{DataList{a.get(), b.get()}, true},
			{DataList{a.get(), c.get()}, false},
			{DataList{a.get(), plain.get()}, false},
			{DataList{a.get()}, false},
			{DataList{a.get(), b.get(), b.get()}, false},
		};
		for (size_t k = 0; k < std::size(cases); ++k)
			EXPECT_EQ(CopyConeBeamGeometryAlgorithm::createCompatible(cases[k].data, nullptr), cases[k].compatible) << "case " << k;

		CT::CTAlgorithmFactory factory;
		const auto* d = factory.algorithmDescriptor("CT.CopyConeBeamGeometryAlgorithm");
		ASSERT_TRUE(d);
		EXPECT_EQ(d->name, "CT;Copy Cone-Beam Geometry");
	}
}
