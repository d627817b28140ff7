// The development backprojection solver: the window walk over the selected frames, the test
// signals, its normalisation by the backprojected ones, and what it accepts.
#include "host/core/LogCapture.h"
#include "projectors/GlCBCTProjector.h"
#include "reconstruction/GeneralizedBackprojection.h"
#include "solvers/Initializer.h"
#include "tests/reconstruction/ReconstructionFixture.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::ReconstructionTest;

namespace
{
	class GeneralizedBackprojectionTest : public GlReconstructionTest
	{
	};

	/// 30 frames of 32^2 pixels of 2 mm, every pixel 0.5.
	std::unique_ptr<SharedImageSet> constantProjections()
	{
		Orbit o;
		o.frames = 30;
		o.width = o.height = 32;
		o.pixel = 2.0;
		auto b = projections(o, {});
		for (int k = 0; k < b->size(); ++k)
		{
			auto& image = TestSupport::typed<float>(*b, k);
			for (int y = 0; y < image.height(); ++y)
				for (int x = 0; x < image.width(); ++x)
					image.at(x, y) = 0.5f;
			b->get(k)->setDirtyMem();
		}
		return b;
	}
}

TEST_F(GeneralizedBackprojectionTest, NormalisedSignalsGiveTheirValueTimesTheSelectedFrames)
{
	auto b = constantProjections();
	// Frames 5 to 24 in windows of 8: {5, 6, 7}, {8..15}, {16..23}, {24}.
	b->setSelection(Selection::fromRange(5, 25));
	const struct
	{
		GeneralizedBackprojection::Filter filter;
		double value;
	} cases[] = {{GeneralizedBackprojection::Ones, 1.0}, {GeneralizedBackprojection::Identity, 0.5}};
	for (const auto& c : cases)
	{
		auto x = volume(16, 2.0);
		DummyDevelopmentProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
		ASSERT_TRUE(GeneralizedBackprojection::isCompatible(problem));
		GeneralizedBackprojection solver(problem);
		solver.p_subsetSize.setValue(8);
		solver.p_filter.setValue(c.filter);
		ASSERT_EQ(solver.solve(), Status::Success);
		EXPECT_EQ(b->selection(), Selection::fromRange(5, 25));
		auto& image = TestSupport::typed<float>(*x, 0);
		for (int z = 4; z < 12; z += 3)
			for (int y = 4; y < 12; y += 3)
				for (int xx = 4; xx < 12; xx += 3)
					EXPECT_NEAR(image.at(xx, y, z), 20.0 * c.value, 20.0 * c.value * 1e-4) << c.filter << " at " << xx << " " << y << " " << z;
	}
}

TEST_F(GeneralizedBackprojectionTest, BallAndLaplaceRunAndSubsetSizeZeroDoesNothing)
{
	auto b = constantProjections();
	auto x = volume(16, 2.0, 3.0);
	DummyDevelopmentProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
	GeneralizedBackprojection solver(problem);
	solver.p_subsetSize.setValue(0);
	// Only the initialiser touches the volume: with it switched off the volume stays as it was.
	Initializer* initializer = nullptr;
	for (const auto& h : solver.eventHandlers())
		if (auto* i = dynamic_cast<Initializer*>(h.get()))
			initializer = i;
	ASSERT_NE(initializer, nullptr);
	initializer->p_initialization.setValue(Initializer::None);
	EXPECT_EQ(solver.solve(), Status::NothingDone);
	EXPECT_EQ(TestSupport::typed<float>(*x, 0).at(8, 8, 8), 3.0f);
	initializer->p_initialization.setValue(Initializer::Default);
	EXPECT_EQ(solver.solve(), Status::NothingDone);
	EXPECT_EQ(TestSupport::typed<float>(*x, 0).at(8, 8, 8), 0.0f);

	// The ball at the centre backprojects to its largest value at the centre.
	auto y = volume(16, 2.0);
	DummyDevelopmentProblem ballProblem(*y, std::make_unique<GlCBCTProjector>(*y, *b), *b);
	GeneralizedBackprojection ball(ballProblem);
	ball.p_filter.setValue(GeneralizedBackprojection::ForwardProjectCenterBall);
	ball.p_normalize.setValue(false);
	ASSERT_EQ(ball.solve(), Status::Success);
	auto& image = TestSupport::typed<float>(*y, 0);
	EXPECT_GT(image.at(8, 8, 8), 0.0f);
	EXPECT_GT(image.at(8, 8, 8), 4.0f * image.at(2, 8, 8));

	// The Laplacian of constant projections vanishes inside the frames.
	auto z = volume(16, 2.0);
	DummyDevelopmentProblem laplaceProblem(*z, std::make_unique<GlCBCTProjector>(*z, *b), *b);
	GeneralizedBackprojection laplace(laplaceProblem);
	laplace.p_filter.setValue(GeneralizedBackprojection::Laplace);
	ASSERT_EQ(laplace.solve(), Status::Success);
	EXPECT_NEAR(TestSupport::typed<float>(*z, 0).at(8, 8, 8), 0.0f, 1e-4);
}

TEST_F(GeneralizedBackprojectionTest, OnlyTheDevelopmentProblemIsCompatible)
{
	auto b = constantProjections();
	auto x = volume(8, 2.0);
	LeastSquaresProblem leastSquares(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
	EXPECT_FALSE(GeneralizedBackprojection::isCompatible(leastSquares));

	// Without an operator the solve is refused.
	DummyDevelopmentProblem noOperator(*x, nullptr, *b);
	GeneralizedBackprojection solver(noOperator);
	Log::Capture log;
	EXPECT_EQ(solver.solve(), Status::Failed);
	EXPECT_EQ(log.entries("CT.Solver.GeneralizedBackprojection").back().message, "Problem not suitable for GeneralizedBackprojection.");
}

// Projections whose frames were all removed: the normalisation's backprojection refuses them with
// a message and the solve fails with the volume as it was.
TEST_F(GeneralizedBackprojectionTest, ProjectionsWithoutFramesFailTheSolve)
{
	auto b = constantProjections();
	b->clear();
	auto x = volume(8, 2.0, 0.25);
	DummyDevelopmentProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
	GeneralizedBackprojection solver(problem);
	for (const auto& handler : solver.eventHandlers())
		if (auto* initializer = dynamic_cast<Initializer*>(handler.get()))
			initializer->p_initialization.setValue(Initializer::None);
	Log::Capture log;
	EXPECT_EQ(solver.solve(), Status::Invalid);
	EXPECT_EQ(log.count("The projection set has no frames to backproject"), 1u);
	const auto& v = TestSupport::typed<float>(*x, 0);
	EXPECT_TRUE(std::all_of(v.data(), v.data() + v.elementCount(), [](float f) { return f == 0.25f; }));
}
