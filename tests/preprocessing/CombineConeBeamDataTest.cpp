// Joining projection sets: each combined frame projects as it did in its own set, the frames are
// independent copies, and unusable inputs give no output.
#include "preprocessing/CombineConeBeamData.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "frame/CTAlgorithmFactory.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <gtest/gtest.h>

namespace
{
	using namespace Kestrion;
	using CT::CombineConeBeamData;

	/// A projection set of `frames` 16 x 16 frames whose pixels hold `value` + frame index, on a
	/// circular trajectory with a volume pose that is not the identity.
	std::unique_ptr<SharedImageSet> uniformProjections(int frames, float value, double angleStart)
	{
		auto set = CT::Utils::makeConeBeamData();
		for (int i = 0; i < frames; ++i)
		{
			auto image = std::make_unique<TypedImage<float>>(16, 16);
			for (int y = 0; y < 16; ++y)
				for (int x = 0; x < 16; ++x)
					image->at(x, y) = value + float(i);
			set->add(std::move(image));
		}
		CT::ConeBeamGeometry& g = CT::Utils::getConeBeamMetadata(*set)->geometry();
		g.sourceDetDistance = 1000.0;
		g.sourcePatDistance = 600.0;
		g.detSizeX = 300.0;
		g.detSizeY = 250.0;
		g.reconSize = 80.0;
		g.angleRange = 200.0;
		g.angleStart = angleStart;
		g.reconRotX = 3.0;
		g.setIsoOffset(Eigen::Vector3d(4.0, -2.0, 7.0));
		return set;
	}

	const CT::ConeBeamGeometry& geometryOf(const SharedImageSet& set) { return CT::Utils::getConeBeamMetadata(set)->geometry(); }

	std::unique_ptr<SharedImageSet> combine(const std::vector<SharedImageSet*>& inputs, int& status)
	{
		CombineConeBeamData algorithm(inputs);
		algorithm.compute();
		status = algorithm.status();
		return algorithm.takeOutput().extractFirst<SharedImageSet>();
	}

	void expectSameProjection(const CT::ConeBeamGeometry& combined, int j, int total, const CT::ConeBeamGeometry& source, int i, int n)
	{
		const Eigen::Matrix4d expected = source.matrix(i, n);
		const double tolerance = 1e-9 * expected.norm();
		const Eigen::Matrix4d product = combined.projectionMatrices[size_t(j)] * combined.modelMatrices[size_t(j)];
		EXPECT_LE((product - expected).norm(), tolerance) << "frame " << j;
		EXPECT_LE((combined.matrix(j, total) - expected).norm(), tolerance) << "frame " << j;
	}

	TEST(CombineConeBeamData, ThreeAndFourFramesGiveSevenWithTheirOwnProjections)
	{
		auto a = uniformProjections(3, 10.0f, 15.0);
		auto b = uniformProjections(4, 20.0f, -40.0);
		// Extra motion of one frame of the first input: it must be counted once, not twice.
		auto& ga = CT::Utils::getConeBeamMetadata(*a)->geometry();
		Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
		shift(0, 3) = 5.0;
		ga.frameIsoMatrices = {Eigen::Matrix4d::Identity(), shift, Eigen::Matrix4d::Identity()};
		CT::Utils::getConeBeamMetadata(*a)->p_i0.setValue(3000.0);
		a->setTimestamp(0, 1.0);
		a->setTimestamp(1, 2.0);
		a->setTimestamp(2, 3.5);

		int status = -5;
		auto out = combine({a.get(), b.get()}, status);
		EXPECT_EQ(status, 0);
		ASSERT_TRUE(out);
		ASSERT_EQ(out->size(), 7);
		ASSERT_TRUE(CT::Utils::isConeBeamData(*out));
		const auto& g = geometryOf(*out);
		ASSERT_EQ(g.projectionMatrices.size(), 7u);
		ASSERT_EQ(g.modelMatrices.size(), 7u);
		EXPECT_TRUE(g.useMatrices);
		for (int j = 0; j < 3; ++j)
			expectSameProjection(g, j, 7, geometryOf(*a), j, 3);
		for (int j = 3; j < 7; ++j)
			expectSameProjection(g, j, 7, geometryOf(*b), j - 3, 4);

		// Global values of the first input; the volume pose is carried by the matrices instead.
		EXPECT_EQ(g.sourceDetDistance, 1000.0);
		EXPECT_EQ(g.detSizeY, 250.0);
		EXPECT_EQ(g.angleStart, 0.0);
		EXPECT_EQ(g.reconRotX, 0.0);
		EXPECT_EQ(g.isoOffset(), Eigen::Vector3d::Zero());
		EXPECT_EQ(CT::Utils::getConeBeamMetadata(*out)->p_i0.value(), 3000.0);

		EXPECT_EQ(out->timestamp(1), std::optional<double>(2.0));
		EXPECT_EQ(out->timestamp(2), std::optional<double>(3.5));
		EXPECT_FALSE(out->timestamp(4).has_value());

		// The combined frames are copies: writing into them leaves the inputs as they were.
		EXPECT_EQ(TypedImage<float>::cast(out->mem(4))->at(3, 3), 21.0f);
		for (int j = 0; j < 7; ++j)
			TypedImage<float>::cast(out->mem(j))->at(3, 3) = -1.0f;
		EXPECT_EQ(TypedImage<float>::cast(a->mem(1))->at(3, 3), 11.0f);
		EXPECT_EQ(TypedImage<float>::cast(b->mem(1))->at(3, 3), 21.0f);
	}

	TEST(CombineConeBeamData, SelectedFramesUseTheirIndexInTheirOwnSet)
	{
		auto a = uniformProjections(2, 0.0f, 0.0);
		auto b = uniformProjections(5, 50.0f, 30.0);
		b->setSelection(Selection({1, 3}));
		int status = -5;
		auto out = combine({a.get(), b.get()}, status);
		EXPECT_EQ(status, 0);
		ASSERT_TRUE(out);
		ASSERT_EQ(out->size(), 4);
		EXPECT_EQ(TypedImage<float>::cast(out->mem(2))->at(0, 0), 51.0f);
		EXPECT_EQ(TypedImage<float>::cast(out->mem(3))->at(0, 0), 53.0f);
		expectSameProjection(geometryOf(*out), 2, 4, geometryOf(*b), 1, 5);
		expectSameProjection(geometryOf(*out), 3, 4, geometryOf(*b), 3, 5);
	}

	TEST(CombineConeBeamData, UnusableInputsGiveStatusTwoAndNoOutput)
	{
		auto good = uniformProjections(2, 0.0f, 0.0);
		auto plain = std::make_unique<SharedImageSet>(std::make_unique<TypedImage<float>>(16, 16));
		auto perFrame = uniformProjections(2, 0.0f, 0.0);
		CT::Utils::getConeBeamMetadata(*perFrame)->enableModernGeometry();
		ASSERT_FALSE(CT::Utils::getConeBeamMetadata(*perFrame)->usingLegacyGeometry());

		struct Case
		{
			const char* name;
			std::vector<SharedImageSet*> inputs;
		};
		const Case cases[] = {
			{"plain set first", {plain.get(), good.get()}},
			{"plain set later", {good.get(), plain.get()}},
			{"per-frame geometry", {good.get(), perFrame.get()}},
		};
		for (const Case& c : cases)
		{
			int status = -5;
			auto out = combine(c.inputs, status);
			EXPECT_EQ(status, 2) << c.name;
			EXPECT_FALSE(out) << c.name;
			EXPECT_EQ(good->size(), 2) << c.name;
		}
	}

	TEST(CombineConeBeamData, CompatibleWithTwoOrMoreProjectionSetsOnly)
	{
		auto a = uniformProjections(1, 0.0f, 0.0);
		auto b = uniformProjections(1, 0.0f, 0.0);
		auto plain = std::make_unique<SharedImageSet>(std::make_unique<TypedImage<float>>(16, 16));
		EXPECT_TRUE(CombineConeBeamData::createCompatible(DataList{a.get(), b.get()}, nullptr));
		EXPECT_FALSE(CombineConeBeamData::createCompatible(DataList{a.get()}, nullptr));
		EXPECT_FALSE(CombineConeBeamData::createCompatible(DataList{a.get(), b.get(), plain.get()}, nullptr));

		CT::CTAlgorithmFactory factory;
		const auto* d = factory.algorithmDescriptor("CT.CombineConeBeamData");
		ASSERT_TRUE(d);
		EXPECT_EQ(d->name, "CT;Combine Cone-beam Data");
	}
}
