// The reconstruction algorithm: choice of problem and solver by name, the volume it builds from
// the metadata and the settings, a whole reconstruction of analytic projections through its
// settings, and what it hands out after a failed or cancelled solve.
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/Progress.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "tests/reconstruction/ReconstructionFixture.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::ReconstructionTest;

namespace
{
	class ReconstructionAlgorithmTest : public GlReconstructionTest
	{
	};

	Orbit smallOrbit()
	{
		Orbit o;
		o.frames = 60;
		o.width = o.height = 64;
		o.pixel = 1.5;
		return o;
	}

	/// Settings that reconstruct a 48^3 volume of 1 mm with the FDK.
	Properties fdkSettings()
	{
		Properties p;
		p.setParam("problem", std::string("LeastSquaresProblem"));
		p.setParam("solver", std::string("FDK"));
		Properties* volume = p.addSubProperties("VolumeDescriptor");
		volume->setParam("width", 48);
		volume->setParam("height", 48);
		volume->setParam("slices", 48);
		volume->setParam("spacing", Eigen::Vector3d(1, 1, 1));
		return p;
	}

	class CancelledProgress : public Progress
	{
	protected:
		void taskStarted(const Task&) override { cancel(); }
	};
}

TEST_F(ReconstructionAlgorithmTest, ProblemAndSolverFollowTheirNames)
{
	auto b = projections(smallOrbit(), {});
	ReconstructionAlgorithm algorithm(*b);
	// The metadata's empty reconstruction size becomes 512 mm over 512 voxels.
	EXPECT_EQ(ConeBeamMetadata::get(*b)->p_reconSize.value(), 512.0);
	EXPECT_EQ(algorithm.volumeDescriptor().descriptor.width, 512);
	EXPECT_EQ(algorithm.volumeDescriptor().descriptor.spacing, Eigen::Vector3d::Ones());
	EXPECT_EQ(algorithm.p_problem.value(), "none");
	EXPECT_EQ(algorithm.p_solver.value(), "none");
	EXPECT_EQ(algorithm.problem(), nullptr);

	algorithm.p_problem.setValue(std::string("LeastSquaresProblem"));
	ASSERT_NE(algorithm.problem(), nullptr);
	EXPECT_EQ(algorithm.p_solver.value(), "none");
	EXPECT_EQ(algorithm.p_solver.attribute("values"), "FDK,none");
	algorithm.p_solver.setValue(std::string("FDK"));
	EXPECT_NE(dynamic_cast<FDK*>(algorithm.solver()), nullptr);

	// A problem change drops the solver; a solver that does not fit falls back to one that does.
	algorithm.p_problem.setValue(std::string("LeastSquaresIsotropicTV"));
	EXPECT_EQ(algorithm.p_solver.value(), "none");
	EXPECT_EQ(algorithm.solver(), nullptr);
	algorithm.p_solver.setValue(std::string("FDK"));
	EXPECT_EQ(algorithm.p_solver.value(), "none");
	EXPECT_EQ(algorithm.solver(), nullptr);

	Log::Capture log;
	algorithm.p_problem.setValue(std::string("NoSuchProblem"));
	EXPECT_EQ(algorithm.problem(), nullptr);
	EXPECT_EQ(algorithm.p_solver.attribute("values"), "none");
	EXPECT_EQ(log.entries("CT.Factory").size(), 1u);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_EQ(log.entries().back().message, "No solver set");
	EXPECT_TRUE(algorithm.takeOutput().empty());
}

TEST_F(ReconstructionAlgorithmTest, ReconstructsThroughItsSettingsAndHandsTheVolumeOutOnce)
{
	auto b = projections(smallOrbit(), ball(12.0, 0.02));
	Algorithm* created = nullptr;
	ASSERT_TRUE(ReconstructionAlgorithm::createCompatible(DataList{b.get()}, &created));
	std::unique_ptr<Algorithm> algorithm(created);
	const Properties settings = fdkSettings();
	algorithm->configure(&settings);
	algorithm->compute();
	ASSERT_EQ(algorithm->status(), Algorithm::Success);

	Properties written;
	algorithm->configuration(&written);
	EXPECT_TRUE(written.hasParam("subsetSize"));
	ASSERT_NE(written.subProperties("OptimizationProblem"), nullptr);
	int width = 0;
	EXPECT_TRUE(written.subProperties("VolumeDescriptor")->param("width", width));
	EXPECT_EQ(width, 48);

	OwningDataList out = algorithm->takeOutput();
	ASSERT_EQ(out.size(), 1);
	auto* volume = dynamic_cast<SharedImageSet*>(out.get(0));
	ASSERT_NE(volume, nullptr);
	EXPECT_EQ(volume->modality(), Data::Modality::CT);
	auto& image = TestSupport::typed<float>(*volume, 0);
	double sum = 0.0;
	int count = 0;
	for (int z = 14; z < 34; ++z)
		for (int y = 14; y < 34; ++y)
			for (int x = 14; x < 34; ++x)
				if (voxelCentre(image.descriptor(), x, y, z).norm() < 9.0)
				{
					sum += image.at(x, y, z);
					++count;
				}
	EXPECT_NEAR(sum / count, 0.02, 0.0002);
	EXPECT_TRUE(algorithm->takeOutput().empty());
}

TEST_F(ReconstructionAlgorithmTest, CancelledOrUnsuitableSolvesHandNothingOut)
{
	auto b = projections(smallOrbit(), ball(12.0, 0.02));
	ReconstructionAlgorithm algorithm(*b);
	const Properties settings = fdkSettings();
	algorithm.configure(&settings);
	CancelledProgress progress;
	algorithm.setProgress(&progress);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_TRUE(algorithm.takeOutput().empty());

	// Projections that stopped being cone-beam data after the algorithm was made.
	algorithm.setProgress(nullptr);
	b->setModality(Data::Modality::NoModality);
	Log::Capture log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_EQ(log.entries("CT.Solver.FDK").back().message, "Input to FDK solver must have ConeBeamData type");
	EXPECT_TRUE(algorithm.takeOutput().empty());
}

TEST_F(ReconstructionAlgorithmTest, CompatibleWithOneProjectionSetAndAnOptionalVolume)
{
	auto b = projections(smallOrbit(), {});
	auto v = volume(8, 1.0);
	auto plain = TestSupport::makeSet(2, ImageDescriptor(PixelType::Float, 4, 4), 0.0);
	const struct
	{
		DataList list;
		bool expected;
	} cases[] = {
	    {DataList{b.get()}, true},
	    {DataList{b.get(), v.get()}, true},
	    {DataList{v.get(), b.get()}, true},
	    {DataList{plain.get()}, false},
	    {DataList{b.get(), plain.get()}, false},
	    {DataList{b.get(), v.get(), v.get()}, false},
	    {DataList{}, false},
	};
	for (size_t i = 0; i < std::size(cases); ++i)
		EXPECT_EQ(ReconstructionAlgorithm::createCompatible(cases[i].list, nullptr), cases[i].expected) << i;

	// An initial volume gives its layout.
	ReconstructionAlgorithm withVolume(*b, v.get());
	EXPECT_EQ(withVolume.volumeDescriptor().descriptor.width, 8);
}
