// The embedded reconstruction of other algorithms: its presets, its hidden block in the owner's
// settings and their round trip, and an empty projection set.
#include "host/core/LogCapture.h"
#include "host/lib/OptimizingAlgorithm.h"
#include "reconstruction/AlgorithmReconstructionDecorator.h"
#include "tests/reconstruction/ReconstructionFixture.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::ReconstructionTest;

namespace
{
	class Owner : public AlgorithmReconstructionDecorator<Algorithm>
	{
	public:
		using AlgorithmReconstructionDecorator<Algorithm>::AlgorithmReconstructionDecorator;
		void compute() override {}
	};

	class ReconstructionDecoratorTest : public GlReconstructionTest
	{
	};

	bool hidden(const Properties& block)
	{
		for (const auto& a : block.attributes())
			if (a.key == "hidden" && a.value == "true")
				return true;
		return false;
	}
}

TEST_F(ReconstructionDecoratorTest, EmbedsAPresetFdkReconstructionSavedHidden)
{
	Orbit o;
	o.frames = 12;
	o.width = o.height = 16;
	auto b = projections(o, {});
	Owner owner(*b);
	ReconstructionAlgorithm* recon = owner.getReconAlgorithm();
	ASSERT_NE(recon, nullptr);
	EXPECT_EQ(recon->p_problem.value(), "LeastSquaresProblem");
	EXPECT_EQ(recon->p_solver.value(), "FDK");
	auto* fdk = dynamic_cast<FDK*>(recon->solver());
	ASSERT_NE(fdk, nullptr);
	EXPECT_EQ(fdk->p_subsetSize.value(), 100);

	ImageDescriptorWorld d = recon->volumeDescriptor();
	d.descriptor.setDimensions(Eigen::Vector3i(24, 24, 24));
	recon->setVolumeDescriptor(d, true);
	fdk->p_additionalWeights.setValue(FDK::Wang);
	Properties saved;
	owner.configuration(&saved);
	const Properties* block = saved.subProperties("reconAlgorithm");
	ASSERT_NE(block, nullptr);
	EXPECT_TRUE(hidden(*block));

	Owner restored(*b);
	restored.configure(&saved);
	ASSERT_NE(restored.getReconAlgorithm(), nullptr);
	EXPECT_EQ(restored.getReconAlgorithm()->volumeDescriptor().descriptor.width, 24);
	auto* restoredFdk = dynamic_cast<FDK*>(restored.getReconAlgorithm()->solver());
	ASSERT_NE(restoredFdk, nullptr);
	EXPECT_EQ(restoredFdk->p_additionalWeights.value(), FDK::Wang);
}

TEST_F(ReconstructionDecoratorTest, EmptyProjectionSetEmbedsNothing)
{
	Log::Capture log;
	auto empty = Utils::makeConeBeamData();
	Owner owner(std::move(empty));
	EXPECT_EQ(owner.getReconAlgorithm(), nullptr);
	ASSERT_EQ(log.entries().size(), 1u);
	EXPECT_EQ(log.entries().front().message, "Invalid cone-beam data configuration");
	Properties saved;
	owner.configuration(&saved);
	EXPECT_EQ(saved.subProperties("reconAlgorithm"), nullptr);
	owner.setProgress(nullptr);
}

TEST_F(ReconstructionDecoratorTest, ProjectionsWithoutMetadataEmbedNothing)
{
	Orbit o;
	o.frames = 4;
	o.width = o.height = 16;
	auto b = projections(o, {});
	SharedImageSet bare;
	bare.add(std::shared_ptr<SharedImage>(b->get(0)->clone()));
	Log::Capture log;
	Owner owner(bare);
	EXPECT_EQ(owner.getReconAlgorithm(), nullptr);
	EXPECT_EQ(log.count("Invalid cone-beam data configuration"), 1u);
	EXPECT_FALSE(owner.survivesDataDeletion(&bare));
}

TEST_F(ReconstructionDecoratorTest, DoesNotSurviveTheDeletionOfTheEmbeddedVolume)
{
	Orbit o;
	o.frames = 4;
	o.width = o.height = 16;
	auto b = projections(o, {});
	auto other = projections(o, {});
	// Both instances: on the plain and on the optimising base.
	Owner owner(*b);
	class OptimisingOwner : public AlgorithmReconstructionDecorator<OptimizingAlgorithm>
	{
	public:
		using AlgorithmReconstructionDecorator<OptimizingAlgorithm>::AlgorithmReconstructionDecorator;
		void compute() override {}
		double evaluate(int, const double*, double*) override { return 0.0; }
	} optimising(*b);
	for (Algorithm* a : {static_cast<Algorithm*>(&owner), static_cast<Algorithm*>(&optimising)})
	{
		auto* recon = dynamic_cast<AlgorithmReconstructionDecoratorInterface*>(a)->getReconAlgorithm();
		ASSERT_NE(recon, nullptr);
		EXPECT_FALSE(a->survivesDataDeletion(recon->reconstruction()));
		EXPECT_FALSE(a->survivesDataDeletion(b.get()));
		EXPECT_TRUE(a->survivesDataDeletion(other.get()));
	}
}
