// The EOS and mesh variants of the X-ray registration: conversion of the pair, selection
// forwarding and output; the synthetic CT of a mesh, its hand-over and its recomputation.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/lib/Mesh.h"
#include "host/lib/Optimizer.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "registration/Eos2D3DRegistrationAlgorithm.h"
#include "registration/Mesh2D3DRegistrationAlgorithm.h"
#include "tests/registration/XRay2D3DFixtures.h"

namespace Kestrion::CT::RegistrationTest
{
	using VariantsTest = XRay2D3DFixture;

	namespace
	{
		/// A plain set of `count` float images of 48 x 32 pixels of 0.5 mm.
		std::unique_ptr<SharedImageSet> plainPair(int count)
		{
			auto set = std::make_unique<SharedImageSet>();
			for (int i = 0; i < count; ++i)
			{
				auto image = std::make_shared<SharedImage>(TestSupport::makeImage<float>(48, 32, 1, 1, [i](int x, int y, int, int) { return 0.1 * (x + y + i); }));
				ImageDescriptor d = image->descriptor();
				d.spacing = Eigen::Vector3d(0.5, 0.5, 1.0);
				image->setDescriptor(d);
				set->add(image);
			}
			return set;
		}

		void capEvaluations(XRay2D3DRegistrationAlgorithm& reg, int n)
		{
			auto optimizer = reg.nestedRegAlg(0)->createDefaultOptimizer();
			optimizer->setMaxEvaluations(n);
			reg.nestedRegAlg(0)->setOptimizer(optimizer);
		}
	}

	TEST_F(VariantsTest, EosPairIsConvertedOnceAndHandedOver)
	{
		auto pair = plainPair(2);
		auto converted = Eos2D3DRegistrationAlgorithm::preprocessEosShots(*pair);
		ASSERT_TRUE(converted);
		EXPECT_FALSE(ConeBeamMetadata::get(*pair));
		ASSERT_TRUE(ConeBeamMetadata::get(*converted));
		EXPECT_TRUE(geometry(*converted).useFanBeam);
		EXPECT_EQ(converted->size(), 2);
		// Already EOS projections are converted as they are, not as a new EOS pair.
		geometry(*converted).sourceDetDistance = 1234.0;
		auto again = Eos2D3DRegistrationAlgorithm::preprocessEosShots(*converted);
		ASSERT_TRUE(again);
		EXPECT_EQ(geometry(*again).sourceDetDistance, 1234.0);

		auto three = plainPair(3);
		EXPECT_TRUE(Eos2D3DRegistrationAlgorithm::createCompatible({pair.get(), m_volume.get()}));
		EXPECT_FALSE(Eos2D3DRegistrationAlgorithm::createCompatible({three.get(), m_volume.get()}));
		EXPECT_FALSE(Eos2D3DRegistrationAlgorithm::createCompatible({pair.get()}));
		EXPECT_THROW(Eos2D3DRegistrationAlgorithm(*three, *m_volume), std::runtime_error);

		Algorithm* created = nullptr;
		ASSERT_TRUE(Eos2D3DRegistrationAlgorithm::createCompatible({pair.get(), m_volume.get()}, &created));
		std::unique_ptr<Eos2D3DRegistrationAlgorithm> reg(dynamic_cast<Eos2D3DRegistrationAlgorithm*>(created));
		ASSERT_TRUE(reg);
		SharedImageSet* shots = reg->shotsWithGeom();
		EXPECT_EQ(reg->ownedShotsWithGeom(0), shots);
		pair->setSelection(Selection(std::vector<int>{1}));
		EXPECT_EQ(shots->selection(), Selection(std::vector<int>{1}));

		reg->p_numResolutionLevels.setValue(1);
		capEvaluations(*reg, 5);
		reg->compute();
		EXPECT_EQ(reg->status(), Algorithm::Success);
		const Eigen::Matrix4d registered = reg->shotsWithGeomGeom().isoMatrix();
		OwningDataList out = reg->takeOutput();
		// The converted shots, then the volume with the poses the run stashed, which is the
		// caller's and so handed out as a copy.
		ASSERT_EQ(out.size(), 2);
		EXPECT_EQ(out.get(0), shots);
		EXPECT_EQ(geometry(*shots).isoMatrix(), registered);
		const auto* volume = dynamic_cast<const SharedImageSet*>(out.get(1));
		ASSERT_TRUE(volume && volume != m_volume.get());
		const auto* stash = volume->components().get<TransformationStashDataComponent>();
		ASSERT_TRUE(stash);
		EXPECT_TRUE(stash->get("xray2d3d__reg"));
		EXPECT_EQ(reg->takeOutput().size(), 0);
		EXPECT_FALSE(ConeBeamMetadata::get(*pair));
		EXPECT_EQ(pair->size(), 2);
	}

	TEST_F(VariantsTest, MeshGivesASyntheticCTThatFollowsItsSettings)
	{
		Mesh sphere = Mesh::icosphere(Eigen::Vector3d::Zero(), 10.0, 2);
		// Shots with contents, so that the similarity of a run is defined.
		m_shots = simulateShots(*m_volume, 2, 32);
		EXPECT_TRUE(Mesh2D3DRegistrationAlgorithm::createCompatible({m_shots.get(), &sphere}));
		Mesh second = sphere;
		EXPECT_FALSE(Mesh2D3DRegistrationAlgorithm::createCompatible({&second, &sphere}));
		EXPECT_FALSE(Mesh2D3DRegistrationAlgorithm::createCompatible({m_shots.get(), &sphere, m_volume.get()}));

		// Declared first, so that the handed-over volume outlives the registration that renders it.
		OwningDataList first;
		Mesh2D3DRegistrationAlgorithm reg(*m_shots, sphere);
		SharedImageSet* ct = reg.syntheticCT();
		ASSERT_TRUE(ct);
		EXPECT_EQ(reg.registration().volume(), ct);
		EXPECT_EQ(reg.registration().history().size(), 1u);
		first = reg.takeOutput();
		ASSERT_EQ(first.size(), 1);
		EXPECT_EQ(first.get(0), ct);
		EXPECT_EQ(reg.takeOutput().size(), 0);
		EXPECT_FALSE(reg.survivesDataDeletion(ct));

		// Other settings rewrite the same volume, so the next render sees them.
		Gl2D3DRegistration& level0 = *reg.registration().nestedRegAlg(0);
		level0.initDrr();
		ASSERT_TRUE(level0.computeDrr(0));
		const std::vector<float> before = pixels(*level0.computeDrr(0)->get(0));
		reg.syntheticCTAlgorithm().p_insideDecay.setValue(0.05);
		reg.syntheticCTAlgorithm().compute();
		EXPECT_EQ(reg.registration().volume(), ct);
		const std::vector<float> after = pixels(*level0.computeDrr(0)->get(0));
		ASSERT_EQ(before.size(), after.size());
		EXPECT_NE(before, after);

		// A short run to show what a run hands out (StartsTest shows the mesh registration finding
		// a pose): a copy of the shots with their new geometry, once, the CT having gone before.
		reg.registration().p_numResolutionLevels.setValue(1);
		capEvaluations(reg.registration(), 5);
		reg.compute();
		EXPECT_EQ(reg.status(), Algorithm::Success);
		OwningDataList registered = reg.takeOutput();
		ASSERT_EQ(registered.size(), 1);
		const auto* copy = dynamic_cast<const SharedImageSet*>(registered.get(0));
		ASSERT_TRUE(copy && copy != m_shots.get() && ConeBeamMetadata::get(*copy));
		EXPECT_EQ(geometry(const_cast<SharedImageSet&>(*copy)).isoMatrix(), geometry(*m_shots).isoMatrix());
		EXPECT_EQ(reg.takeOutput().size(), 0);
		// Its settings are the embedded registration's.
		Properties settings;
		reg.configuration(&settings);
		EXPECT_TRUE(settings.subProperties("NestedGl2D3DRegistration"));
		settings.setParam("anatomyName", std::string("femur"));
		reg.configure(&settings);
		EXPECT_EQ(reg.registration().p_anatomyName.value(), "femur");

		auto plain = std::make_unique<SharedImageSet>(TestSupport::makeImage<float>(8, 8, 1, 1));
		plain->setModality(Data::Modality::Xray);
		EXPECT_FALSE(Mesh2D3DRegistrationAlgorithm::createCompatible({plain.get(), &sphere}));
		EXPECT_THROW(Mesh2D3DRegistrationAlgorithm(*plain, sphere), std::runtime_error);
	}
}
