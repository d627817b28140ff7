// The generator-optimising base, through a subclass whose cost is minus the squared distance of
// the generator's parameters (as the generator holds them after each write) to a known target.
#include "data/GeometryGenerator.h"
#include "geometry/RelativeGlobalTransformationGenerator.h"
#include "host/core/LogCapture.h"
#include "host/lib/Progress.h"
#include "optimisation/GeometryGeneratorOptimizingAlgorithm.h"
#include "tests/optimisation/OptimisationFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::OptimisationTest;

namespace
{
	class DistanceToTarget : public GeometryGeneratorOptimizingAlgorithm
	{
	public:
		using GeometryGeneratorOptimizingAlgorithm::GeometryGeneratorOptimizingAlgorithm;

		// Scores what the generator holds after the write, not x itself, so a write that loses or
		// alters a value shows in the cost. The best value is 0, at the target. Against
		// movedTarget's offsets of 3, -2 and 1.5, a generator still at its start values scores -(9
		// + 4 + 2.25) = -15.25.
		double evaluate(int n, const double* x, double*) override
		{
			auto* wrapper = parameterWrapper();
			// EXPECT and not ASSERT, because the fatal form returns without a value and does not
			// compile in a function that returns double.
			EXPECT_EQ(n, wrapper->dim());
			wrapper->deserialize(x);
			// Recorded before the failure exit, so failed evaluations count as visits too.
			visits.push_back({projections().currentFrame(), projections().selection().indices(projections().size())});
			if (fail)
				return std::numeric_limits<double>::quiet_NaN();
			const std::vector<double> held = wrapper->values();
			// Prevents reading past the end of the target. A test that sets no target gets a
			// constant cost of 0.
			if (held.size() != target.size())
				return 0.0;
			double d = 0.0;
			for (size_t i = 0; i < held.size(); ++i)
				d += std::pow(held[i] - target[i], 2);
			return -d;
		}

		struct Visit
		{
			int current;
			std::vector<int> selected;
		};
		std::vector<double> target;
		std::vector<Visit> visits;
		bool fail = false;
	};

	/// The generator's start values with a few of them moved: the target of the optimisation.
	std::vector<double> movedTarget(const SharedImageSet& set)
	{
		auto* metadata = ConeBeamMetadata::get(set);
		// The wrapper needs a mutable set, but here it is only read from: the offsets go into the
		// copied values, and the generator keeps its start values.
		auto wrapper = metadata->selectedGenerator()->get()->createParameterWrapper(const_cast<SharedImageSet&>(set));
		std::vector<double> t = wrapper->values();
		t[0] += 3.0;
		t[1] -= 2.0;
		// Requires a generator with at least four parameters.
		t[3] += 1.5;
		return t;
	}

	// The tolerance is well below the 1e-4 the tests accept, and the evaluation limit keeps a run
	// that does not converge finite.
	void tighten(Optimizer& o)
	{
		o.setTolerance(1e-7);
		o.setMaxEvaluations(3000);
	}

	class StepRecorder : public Progress
	{
	public:
		std::vector<int> steps;

	protected:
		void taskAdvanced(const Task& t) override
		{
			// Matches the task by its exact text, so steps of other tasks are ignored; if the
			// algorithm's wording changes, the recorded list stays empty.
			if (t.text() == "Sequential optimization...")
				steps.push_back(t.currentStep());
		}
	};

	/// Evaluates the target, then a worse point, and stops: its last candidate is not its best.
	class BestThenWorse : public Optimizer
	{
	public:
		BestThenWorse(int n, std::vector<double> best)
			: Optimizer(n, 0, nullptr, {})
			, m_best(std::move(best))
		{
		}

	protected:
		Result minimizeScaled(std::vector<double>& u, const std::vector<double>&) override
		{
			// The target costs 0 and the second point -100, as its first entry is off by 10.
			// Returning the worse point in u with Converged means that a caller trusting u would
			// write back the wrong candidate.
			cost(m_best);
			std::vector<double> worse = m_best;
			worse[0] += 10.0;
			cost(worse);
			u = worse;
			return Converged;
		}

	private:
		std::vector<double> m_best;
	};
}

TEST(GeometryGeneratorOptimizingAlgorithm, ReachesTheTargetAllAtOnceAndFrameByFrame)
{
	for (bool sequential : {false, true})
	{
		auto set = modernScan(4);
		DistanceToTarget algorithm(set.get());
		algorithm.target = movedTarget(*set);
		algorithm.p_generatorId.setValue(std::string("ParametricGeometryGenerator"));
		algorithm.p_sequentialMode.setValue(sequential);
		// The optimiser comes after the generator choice, because a change of generator can
		// discard the one that is set.
		algorithm.setOptimizer(algorithm.createDefaultOptimizer());
		ASSERT_NE(algorithm.optimizer(), nullptr);
		tighten(*algorithm.optimizer());
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		// The cost is highest at the target, so the default optimiser has to maximise.
		EXPECT_FALSE(algorithm.optimizer()->minimize());
		const auto held = algorithm.parameterWrapper()->values();
		for (size_t i = 0; i < held.size(); ++i)
			EXPECT_NEAR(held[i], algorithm.target[i], 1e-4) << "sequential " << sequential << " entry " << i;
	}
}

TEST(GeometryGeneratorOptimizingAlgorithm, SequentialModeVisitsTheSelectedRangeQuietly)
{
	auto set = modernScan(6);
	set->setSelection(Selection({2, 5}));
	DistanceToTarget algorithm(set.get());
	algorithm.target = movedTarget(*set);
	algorithm.p_generatorId.setValue(std::string("ParametricGeometryGenerator"));
	algorithm.p_sequentialMode.setValue(true);
	StepRecorder progress;
	algorithm.setProgress(&progress);
	int selectionSignals = 0;
	// Connected after the test's own setSelection, so only signals from the run are counted.
	set->signalSelectionChanged.connect([&] { ++selectionSignals; });

	// No optimiser has been set, so compute() has to provide one.
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	// Progress steps through the whole range from 2 to 5, although frames 3 and 4 are not selected
	// and are never evaluated.
	EXPECT_EQ(progress.steps, (std::vector<int>{2, 3, 4, 5}));
	std::vector<int> optimised;
	for (const auto& v : algorithm.visits)
	{
		ASSERT_EQ(v.selected.size(), 1u);
		EXPECT_EQ(v.selected[0], v.current);
		// Collapses consecutive visits to one frame: 2, 2, 2, 5, 5 becomes 2, 5. A return to an
		// earlier frame would add a third entry.
		if (optimised.empty() || optimised.back() != v.current)
			optimised.push_back(v.current);
	}
	EXPECT_EQ(optimised, (std::vector<int>{2, 5}));
	// During the run each visit saw a single selected frame, so the selection has to be put back
	// afterwards, and without a signal. The current frame is not put back: it stays at the last
	// one optimised.
	EXPECT_EQ(set->selection(), Selection({2, 5}));
	EXPECT_EQ(selectionSignals, 0);
	EXPECT_EQ(set->currentFrame(), 5);
}

TEST(GeometryGeneratorOptimizingAlgorithm, CancelledSequentialRunEndsCancelled)
{
	auto set = modernScan(3);
	DistanceToTarget algorithm(set.get());
	algorithm.target = movedTarget(*set);
	algorithm.p_generatorId.setValue(std::string("ParametricGeometryGenerator"));
	algorithm.p_sequentialMode.setValue(true);
	Progress progress;
	// Cancelled before the run starts, so the algorithm has to check for it ahead of the first
	// evaluation.
	progress.cancel();
	algorithm.setProgress(&progress);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Cancelled);
	EXPECT_TRUE(algorithm.visits.empty());
}

TEST(GeometryGeneratorOptimizingAlgorithm, GeneratorChoiceInstallsAndReplaces)
{
	auto set = modernScan(4);
	auto* metadata = ConeBeamMetadata::get(*set);
	const size_t start = metadata->generatorCount();
	DistanceToTarget algorithm(set.get());
	EXPECT_EQ(algorithm.p_generatorId.attribute("hidden"), "");

	// The kind of the selected generator, which this algorithm did not install: nothing installed.
	algorithm.p_generatorId.setValue(std::string("ParametricGeometryGenerator"));
	EXPECT_EQ(metadata->generatorCount(), start);
	EXPECT_TRUE(algorithm.installedKey().empty());

	algorithm.p_generatorId.setValue(std::string("RelativeGlobalTransformationGenerator"));
	auto keys = metadata->generatorKeys();
	ASSERT_EQ(keys.size(), start + 2);
	EXPECT_EQ(keys[start], "SnapshotGenerator-0");
	EXPECT_EQ(*metadata->p_selectedGenerator.value(), algorithm.installedKey());
	// Points at a generator the metadata holds. The second choice below removes that generator, so
	// this pointer must not be used after it.
	auto* relative = dynamic_cast<RelativeGlobalTransformationGenerator*>(metadata->selectedGenerator()->get());
	ASSERT_NE(relative, nullptr);
	EXPECT_TRUE(relative->m_transformationSetup->p_useIsoCenterParameters.value());

	// Parameters-changed follows the installed generator.
	int emitted = 0;
	algorithm.signalParametersChanged.connect([&] { ++emitted; });
	relative->signalParametersChanged.emitSignal();
	EXPECT_GT(emitted, 0);

	// A second kind removes the first generator, not its snapshot, and adds a snapshot of its own.
	algorithm.setOptimizer(algorithm.createDefaultOptimizer());
	// A short run is enough: it only has to show that the optimiser is still there afterwards, so
	// that its loss can be put down to the new choice.
	algorithm.optimizer()->setMaxEvaluations(30);
	algorithm.compute();
	ASSERT_NE(algorithm.optimizer(), nullptr);
	algorithm.p_generatorId.setValue(std::string("ParametricGeometryGenerator"));
	EXPECT_EQ(algorithm.optimizer(), nullptr);
	keys = metadata->generatorKeys();
	// From start + 2, one generator goes and a snapshot and a generator come, which gives start +
	// 3.
	ASSERT_EQ(keys.size(), start + 3);
	EXPECT_EQ(keys[start], "SnapshotGenerator-0");
	EXPECT_EQ(keys[start + 1], "SnapshotGenerator-1");
	EXPECT_EQ(keys[start + 2], algorithm.installedKey());
}

TEST(GeometryGeneratorOptimizingAlgorithm, RefusalsAndFailures)
{
	auto legacy = legacyScan(3);
	DistanceToTarget onLegacy(legacy.get());
	EXPECT_EQ(onLegacy.p_generatorId.attribute("hidden"), "true");
	EXPECT_EQ(onLegacy.p_sequentialMode.attribute("hidden"), "true");
	Log::Capture log;
	onLegacy.compute();
	EXPECT_EQ(onLegacy.status(), Algorithm::Error);
	EXPECT_EQ(log.count("Legacy geometry detected, cannot create optimizer"), 1u);

	// No evaluation succeeds: the run fails.
	auto set = modernScan(3);
	DistanceToTarget failing(set.get());
	failing.target = movedTarget(*set);
	// Every evaluation returns NaN, so the run never gets a valid best candidate to write back.
	failing.fail = true;
	failing.p_generatorId.setValue(std::string("ParametricGeometryGenerator"));
	failing.setOptimizer(failing.createDefaultOptimizer());
	failing.optimizer()->setMaxEvaluations(20);
	failing.compute();
	EXPECT_EQ(failing.status(), Algorithm::Error);
}

TEST(GeometryGeneratorOptimizingAlgorithm, WritesBackTheBestCandidateOfAnOptimiserThatFits)
{
	auto set = modernScan(3);
	DistanceToTarget algorithm(set.get());
	algorithm.target = movedTarget(*set);
	algorithm.p_generatorId.setValue(std::string("ParametricGeometryGenerator"));
	const int n = int(algorithm.target.size());

	algorithm.setOptimizer(std::make_shared<BestThenWorse>(n, algorithm.target));
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	// Exact equality is right here: the best candidate is the target itself, not an approximation
	// reached by a search.
	EXPECT_EQ(algorithm.parameterWrapper()->values(), algorithm.target);

	// An optimiser of another dimension is replaced by one that fits.
	algorithm.setOptimizer(std::make_shared<OptimizerNL>(3));
	algorithm.optimizer()->setTolerance(1e-7);
	algorithm.optimizer()->setMaxEvaluations(3000);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(algorithm.optimizer()->dimension(), n);
	const auto held = algorithm.parameterWrapper()->values();
	for (int i = 0; i < n; ++i)
		EXPECT_NEAR(held[size_t(i)], algorithm.target[size_t(i)], 1e-4);
}
