#pragma once
// Projection sets with a selected parametric generator, and record comparisons, shared by the
// tests of generators that move another generator's geometry.
#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/FullGeometryRepresentation.h"
#include "data/GeometryGenerator.h"
#include "frame/CTFactories.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "tests/data/ConeBeamMetadataTestSets.h"

#include <gtest/gtest.h>

#include <memory>

namespace Kestrion::CT::TestSets
{
	/// A per-frame set whose selected generator is the circular parametric trajectory; the frames'
	/// persistent indices equal their positions.
	inline std::unique_ptr<SharedImageSet> parametricSet(int frames)
	{
		auto set = perFrameSet(frames);
		ConeBeamMetadata::get(*set)->addGenerator(std::make_unique<ParametricGeometryGenerator>(circularGeometry()), true);
		return set;
	}

	inline Eigen::Matrix4d translation(double x, double y, double z)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
		return m;
	}

	/// A rigid motion with a rotation, so that W T and T W differ.
	inline Eigen::Matrix4d rigidMotion()
	{
		Eigen::Matrix4d m = translation(10, -4, 7);
		m.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
		return m;
	}

	inline void setPersistentIndex(SharedImageSet& set, int frame, int index)
	{
		auto* detector = DetectorDataComponent::get(set, frame);
		ASSERT_NE(detector, nullptr);
		detector->p_persistentIndexAndRange.setValue(Eigen::Vector2i(index, set.size()));
	}

	/// Every record of the two generators bit for bit equal.
	inline void expectSameRecords(const GeometryGenerator& a, const GeometryGenerator& b, const SharedImageSet& set)
	{
		for (int i = 0; i < set.size(); ++i)
		{
			const auto ra = a.computeFullGeometryRepresentation(set, i);
			const auto rb = b.computeFullGeometryRepresentation(set, i);
			EXPECT_EQ(ra.matrixWorldToDetector, rb.matrixWorldToDetector) << "frame " << i;
			EXPECT_EQ(ra.locationSourceInDetectorSpace, rb.locationSourceInDetectorSpace) << "frame " << i;
			EXPECT_EQ(ra.persistentIndexAndRange, rb.persistentIndexAndRange) << "frame " << i;
		}
	}

	/// The generator's configuration written as text and read back.
	inline std::unique_ptr<Properties> savedText(const GeometryGenerator& g)
	{
		Properties p;
		g.configuration(&p);
		auto loaded = PropertiesIO::loadFromString(PropertiesIO::saveToString(p));
		EXPECT_NE(loaded, nullptr);
		return loaded;
	}

	/// A generator of the saved kind made by the factory without a set and configured from `p`.
	inline std::unique_ptr<GeometryGenerator> loadGenerator(const Properties& p)
	{
		std::string kind;
		p.param("id", kind);
		auto g = Singleton<GeometryGeneratorFactory>::instance().create(kind, std::nullopt);
		if (g)
			g->configure(&p);
		return g;
	}
}
