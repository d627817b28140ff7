// Runs of the registration: default optimisers, a registration back to the truth, sequential
// optimisation with motion tags, cancellation, and settings.
#include "geometry/GeometryGeneratorRegistrations.h"
#include "host/core/LogCapture.h"
#include "host/lib/Pose.h"
#include "host/lib/Progress.h"
#include "projectors/SequentialMotion.h"
#include "tests/registration/RegistrationFixtures.h"

#include <cmath>

namespace Kestrion::CT::RegistrationTest
{
	using RunsTest = RegistrationFixture;

	// Runs compute() end to end and judges it by what it leaves in the geometry, the optimiser and
	// the log. Shots are either blank frames or a rendered phantom whose own geometry is the
	// truth; a test disturbs that geometry, or leaves it, before the run. The registration works
	// on the caller's shot set, so references taken from geometry() before a run show the values
	// it wrote. Where a test sets the parameter mode, it does so before createDefaultOptimizer(),
	// because changing the mode drops the optimiser already set. Evaluation limits and tolerances
	// are set on the optimiser before compute().
	struct OptimizerCase
	{
		Gl2D3DRegistration::ParameterMode mode;
		// Counts the fixed parameters too: Detector mode has dimension 6 with five of them free.
		int dimension;
		double initialStep;
		int logLevel;
		// Indices of the parameters the optimiser may change, in ascending order because the test
		// collects them that way and compares whole vectors.
		std::vector<int> free;
	};

	TEST_F(RunsTest, DefaultOptimizerPerParameterMode)
	{
		// Blank frames and no volume are enough here, since the optimiser is created and inspected
		// but not run.
		auto shots = blankShots({{16, 16}, {16, 16}});
		Gl2D3DRegistration reg(shots.get());
		// Detector mode leaves out index 2, which DetectorModeKeepsTheThirdValue checks in a real
		// run. Global mode frees 9 to 14 of its 17 parameters, the same range
		// GlobalModeFindsTheTruePose exempts from its unchanged check.
		const std::vector<OptimizerCase> cases = {{Gl2D3DRegistration::Detector, 6, 3.0, 0, {0, 1, 3, 4, 5}},
			{Gl2D3DRegistration::Iso, 6, 1.0, 1, {0, 1, 2, 3, 4, 5}}, {Gl2D3DRegistration::Global, 17, 1.0, 1, {9, 10, 11, 12, 13, 14}}};
		for (const OptimizerCase& c : cases)
		{
			reg.p_parameterMode.setValue(c.mode);
			std::shared_ptr<Optimizer> o = reg.createDefaultOptimizer();
			ASSERT_TRUE(o);
			EXPECT_EQ(o->dimension(), c.dimension);
			EXPECT_EQ(o->algorithm(), 34);
			EXPECT_EQ(o->tolerance(), 0.01);
			EXPECT_EQ(o->initialStep(), c.initialStep);
			EXPECT_EQ(o->maxEvaluations(), 0);
			EXPECT_EQ(o->logLevel(), c.logLevel);
			std::vector<int> free;
			for (int k = 0; k < o->dimension(); ++k)
				if (o->selection()[size_t(k)])
					free.push_back(k);
			EXPECT_EQ(free, c.free) << int(c.mode);
		}
	}

	// How a run ends is said at the default log level: Detector mode on several shots moves their
	// detectors and not the volume; a run with nothing left to compare (the volume far out of every
	// shot's view) fails with the final similarity; a run that finds the pose is quiet.
	TEST_F(RunsTest, RunsReportWhatTheyMoveAndHowTheyEnded)
	{
		auto volume = phantom(16, 90.0);
		auto shots = simulateShots(*volume, 2, 32);
		ASSERT_TRUE(volume && shots);
		ConeBeamGeometry& g = geometry(*shots);
		// Copies just the ConeBeamParameters part of the geometry, by value, so it stays at the
		// truth while runs change g.
		const ConeBeamParameters truth = g;
		struct Case
		{
			Gl2D3DRegistration::ParameterMode mode;
			double offset;
			int status;
			// Whether each of three log messages must appear. A false entry is checked as well:
			// the message must then be absent, and missWarning is false in all three rows.
			bool detectorWarning, nanFailure, missWarning;
		};
		const Case cases[] = {
			{Gl2D3DRegistration::Detector, 0.0, Algorithm::Success, true, false, false},
			{Gl2D3DRegistration::Global, 0.0, Algorithm::Success, false, false, false},
			{Gl2D3DRegistration::Global, 5000.0, Algorithm::Error, false, true, false},
		};
		for (const Case& c : cases)
		{
			// Gives each row its own number in the failure trace; the two Global rows differ by
			// their offsets, 0 and 5000.
			SCOPED_TRACE(int(c.mode) * 10000 + c.offset);
			// Undoes what the previous row's offset and run did to the shared shots; without it
			// the offsets would add up and a row would start from the last result.
			static_cast<ConeBeamParameters&>(g) = truth;
			// At the volume's distance of 700 mm the 300 mm detector, 1200 mm from the source,
			// covers about 300 * 700 / 1200 = 175 mm, so a shift of 5000 mm leaves nothing in
			// view.
			g.reconOffsetX += c.offset;
			Gl2D3DRegistration reg(shots.get(), volume.get());
			reg.p_parameterMode.setValue(c.mode);
			auto optimizer = reg.createDefaultOptimizer();
			optimizer->setMaxEvaluations(30);
			reg.setOptimizer(optimizer);
			Log::Capture log;
			reg.compute();
			EXPECT_EQ(reg.status(), c.status);
			EXPECT_EQ(log.contains("parameterMode = Detector moves the detector of each registered shot on its own"), c.detectorWarning);
			EXPECT_EQ(log.contains("The registration failed: the final similarity nan"), c.nanFailure);
			EXPECT_EQ(log.contains("the DRRs match the shots poorly"), c.missWarning);
		}

		// A volume of one value (air only, or nothing but zeros) has nothing to register to.
		static_cast<ConeBeamParameters&>(g) = truth;
		// Overwrites the phantom itself, so this part has to come after the cases that need its
		// structure.
		for (const double value : {0.0, -1000.0})
		{
			MemImage& mem = *volume->mem(0);
			for (std::int64_t k = 0; k < mem.elementCount(); ++k)
				mem.setValueAt(k, value);
			// The voxels were written straight into the memory copy, so the image has to be told
			// that this copy changed before the next run uses it.
			volume->get(0)->setDirtyMem();
			Gl2D3DRegistration reg(shots.get(), volume.get());
			Log::Capture log;
			reg.compute();
			EXPECT_EQ(reg.status(), Algorithm::Unusable) << value;
			EXPECT_TRUE(log.contains("everywhere: its DRRs show nothing to register the shots to")) << value;
			// An unusable volume must be noticed before the geometry is touched.
			EXPECT_EQ(static_cast<const ConeBeamParameters&>(g).reconOffsetX, truth.reconOffsetX);
		}
	}

	// Shots rendered at a known pose, a start 5 mm and 3 degrees off on every axis: the run must end
	// within a voxel and half a degree of the truth.
	TEST_F(RunsTest, GlobalModeFindsTheTruePose)
	{
		auto volume = phantom(64, 90.0);
		auto shots = simulateShots(*volume, 2, 128);
		ASSERT_TRUE(volume && shots);
		ConeBeamGeometry& g = geometry(*shots);
		const ConeBeamParameters truth = g;
		g.reconOffsetX += 5.0;
		g.reconOffsetY -= 5.0;
		g.reconOffsetZ += 5.0;
		g.reconRotX += 3.0;
		g.reconRotY -= 3.0;
		// The third of the 3 degree errors goes into the start angle, as the other two go into
		// reconRotX and reconRotY.
		g.angleStart += 3.0;

		Gl2D3DRegistration reg(shots.get(), volume.get());
		reg.p_parameterMode.setValue(Gl2D3DRegistration::Global);
		// Taken at the disturbed pose, before the run; further down it must equal the optimiser's
		// start value, which shows that evaluate() and the run score a pose alike.
		const double before = reg.evaluate();
		// The default stopping step (0.01) leaves the start angle, to which these shots of a nearly
		// elliptic head are least sensitive, most of a degree off; a finer one finds it.
		auto optimizer = reg.createDefaultOptimizer();
		optimizer->setTolerance(0.001);
		reg.setOptimizer(optimizer);
		reg.compute();
		ASSERT_EQ(reg.status(), Algorithm::Success);
		// 90 mm over 64 voxels gives about 1.41 mm, so an offset has to lose most of its 5 mm
		// error to pass.
		const double voxel = 90.0 / 64;
		EXPECT_NEAR(g.reconOffsetX, truth.reconOffsetX, voxel);
		EXPECT_NEAR(g.reconOffsetY, truth.reconOffsetY, voxel);
		EXPECT_NEAR(g.reconOffsetZ, truth.reconOffsetZ, voxel);
		EXPECT_NEAR(g.reconRotX, truth.reconRotX, 0.5);
		EXPECT_NEAR(g.reconRotY, truth.reconRotY, 0.5);
		EXPECT_NEAR(g.angleStart, truth.angleStart, 0.5);
		// Parameters outside 9 to 14 are not free in this mode and must come back bit for bit,
		// hence the exact comparison.
		for (int k = 0; k < 17; ++k)
		{
			if (k < 9 || k > 14)
			{
				EXPECT_EQ(g.par(k), truth.par(k)) << k;
			}
		}
		const Optimizer& o = *reg.optimizer();
		// The similarity is maximised, so a run may not end below its start.
		EXPECT_GE(o.finalValue(), o.startValue());
		EXPECT_NEAR(o.startValue(), before, 1e-9);
		EXPECT_GE(reg.evaluate(), before);
	}

	TEST_F(RunsTest, DetectorModeKeepsTheThirdValue)
	{
		auto volume = phantom(32, 90.0);
		auto shots = simulateShots(*volume, 2, 32);
		ASSERT_TRUE(volume && shots);
		ConeBeamFramePars& pars = geometry(*shots).framePars;
		pars.resize(2);
		// The third value is non-zero so that a run which reset it to zero would be caught as well
		// as one which optimised it.
		const double start[6] = {2.0, -1.5, 4.0, 0.5, -0.5, 1.0};
		pars.setDetPars(0, start, 6);
		Gl2D3DRegistration reg(shots.get(), volume.get());
		reg.p_singleFrame.setValue(true);
		int calls = 0;
		bool fixed = true;
		// The penalty serves as a probe that sees the candidate parameters of the run. It returns
		// a constant so that it favours no pose, and one deviation leaves fixed false for good.
		reg.setPosePenalty([&](int n, const double* x) {
			++calls;
			fixed = fixed && n == 6 && x[2] == start[2];
			return 1.0;
		});
		auto optimizer = reg.createDefaultOptimizer();
		optimizer->setMaxEvaluations(40);
		reg.setOptimizer(optimizer);
		reg.compute();
		EXPECT_EQ(reg.status(), Algorithm::Success);
		// Without enough calls the fixed flag would still be true from its initial value and prove
		// nothing.
		EXPECT_GT(calls, 5);
		EXPECT_TRUE(fixed);
		double now[6];
		pars.detPars(0, now, 6);
		EXPECT_EQ(now[2], start[2]);
	}

	TEST_F(RunsTest, ParameterModeChangeRebuildsTheOptimizerAndCancelEndsCancelled)
	{
		auto volume = phantom(32, 90.0);
		auto shots = simulateShots(*volume, 2, 32);
		ASSERT_TRUE(volume && shots);
		Gl2D3DRegistration reg(shots.get(), volume.get());
		Progress cancelled;
		// Cancelled before compute() starts, yet the run still has to create its default
		// optimiser, whose dimension is checked next.
		cancelled.cancel();
		reg.setProgress(&cancelled);
		reg.p_singleFrame.setValue(true);
		reg.compute();
		ASSERT_TRUE(reg.optimizer());
		EXPECT_EQ(reg.optimizer()->dimension(), 6);
		// A cancelled run is no success.
		EXPECT_EQ(reg.status(), Algorithm::Cancelled);

		reg.p_parameterMode.setValue(Gl2D3DRegistration::Global);
		// An optimiser for 6 parameters cannot serve a mode with 17, so the change of mode
		// discards it and the next compute() builds a new one.
		EXPECT_FALSE(reg.optimizer());
		reg.compute();
		ASSERT_TRUE(reg.optimizer());
		EXPECT_EQ(reg.optimizer()->dimension(), 17);
		EXPECT_EQ(reg.status(), Algorithm::Cancelled);
	}

	// Frames 5 and 7 of 10 carry motion tags: frames 5 to 9 are optimised. All start at the truth
	// except frame 8, whose detector is off: only frame 8 gains enough to count as moved.
	TEST_F(RunsTest, SequentialModeFollowsTheMotionTags)
	{
		auto volume = phantom(32, 90.0);
		auto shots = simulateShots(*volume, 10, 32);
		ASSERT_TRUE(volume && shots);
		ConeBeamFramePars& pars = geometry(*shots).framePars;
		pars.resize(10);
		pars.setMotionTag(5, true);
		pars.setMotionTag(7, true);
		const double off[6] = {6.0, -6.0, 0.0, 0.0, 0.0, 0.0};
		pars.setDetPars(8, off, 6);
		// Frame 2 lies before the first tag and gets an offset of its own, so that being left
		// alone can be told from being reset to zero.
		const double early[6] = {3.0, 3.0, 0.0, 0.0, 0.0, 0.0};
		pars.setDetPars(2, early, 6);

		Gl2D3DRegistration reg(shots.get(), volume.get());
		auto optimizer = reg.createDefaultOptimizer();
		optimizer->setMaxEvaluations(60);
		reg.setOptimizer(optimizer);
		reg.compute();
		EXPECT_EQ(reg.status(), Algorithm::Success);

		const auto& ratios = reg.seqMotion()->simRatios();
		ASSERT_EQ(ratios.size(), 3u);
		// A non-zero entry in row 1 marks a frame that was optimised. Frames 6, 8 and 9 have no
		// tag but follow the tagged frame 5, so they count too.
		for (int f = 0; f < 10; ++f)
			EXPECT_EQ(ratios[1][size_t(f)] != 0.0, f >= 5) << "frame " << f;
		double values[6];
		pars.detPars(2, values, 6);
		EXPECT_EQ(values[0], early[0]) << "frames before the first tag are left alone";
		EXPECT_FALSE(pars.hasMotion(7)) << "no gain: the tag goes";
		pars.detPars(7, values, 6);
		for (double v : values)
			EXPECT_EQ(v, 0.0) << "no gain: the start values come back";
		EXPECT_TRUE(pars.hasMotion(8));
		pars.detPars(8, values, 6);
		// The frame starts hypot(6, -6), about 8.5, off in the first two values; with a limit of
		// 60 evaluations it has to get closer, not reach zero.
		EXPECT_LT(std::hypot(values[0], values[1]), std::hypot(off[0], off[1]));
	}

	/// Cancels once a task has reached `step`.
	class CancelAt : public Progress
	{
	public:
		explicit CancelAt(int step)
			: m_step(step)
		{
		}

	protected:
		void taskAdvanced(const Task& task) override
		{
			// Uses at least rather than equal, so a task that advances past the step still
			// cancels. The task's identity is not checked: whichever task reports here counts.
			if (task.currentStep() >= m_step)
				cancel();
		}

	private:
		int m_step;
	};

	// A cancel stops the frame loop after the current frame: later frames are not reached, and the
	// run does not report success.
	TEST_F(RunsTest, CancelledSequentialRunStopsAfterTheCurrentFrame)
	{
		auto volume = phantom(32, 90.0);
		auto shots = simulateShots(*volume, 6, 32);
		ASSERT_TRUE(volume && shots);
		Gl2D3DRegistration reg(shots.get(), volume.get());
		// No frame is tagged, so the loop begins at frame 0; reaching step 2 means frames 0 and 1
		// are done, which is why f < 2 is expected below.
		CancelAt progress(2);
		reg.setProgress(&progress);
		auto optimizer = reg.createDefaultOptimizer();
		optimizer->setMaxEvaluations(8);
		reg.setOptimizer(optimizer);
		reg.compute();
		EXPECT_EQ(reg.status(), Algorithm::Cancelled);
		const auto& ratios = reg.seqMotion()->simRatios();
		ASSERT_EQ(ratios.size(), 3u);
		for (int f = 0; f < 6; ++f)
			EXPECT_EQ(ratios[1][size_t(f)] != 0.0, f < 2) << "frame " << f;
		EXPECT_EQ(reg.optimizer()->progress(), &progress) << "the optimiser gets its progress back";
	}

	TEST_F(RunsTest, SequentialModeWithoutMotionBookkeepingCreatesIt)
	{
		auto volume = phantom(32, 90.0);
		auto shots = simulateShots(*volume, 2, 32);
		ASSERT_TRUE(volume && shots);
		// The per-frame representation is switched on while the registration is constructed, so it
		// starts without motion bookkeeping. Switching back afterwards leaves it to compute() to
		// create it.
		ConeBeamMetadata::get(*shots)->enableModernGeometry();
		Gl2D3DRegistration reg(shots.get(), volume.get());
		EXPECT_FALSE(reg.seqMotion());
		ConeBeamMetadata::get(*shots)->disableModernGeometry();
		auto optimizer = reg.createDefaultOptimizer();
		optimizer->setMaxEvaluations(8);
		reg.setOptimizer(optimizer);
		reg.compute();
		EXPECT_EQ(reg.status(), Algorithm::Success);
		EXPECT_TRUE(reg.seqMotion());
	}

	TEST_F(RunsTest, ShotsWithoutMetadataAreUnusable)
	{
		// A bare image set carries no cone-beam metadata. Both the constructor and compute() have
		// to cope with that, and the run reports the set as unusable.
		SharedImageSet plain;
		plain.add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::Float, 8, 8)));
		Gl2D3DRegistration reg(&plain);
		reg.compute();
		EXPECT_EQ(reg.status(), Algorithm::Unusable);
	}

	TEST_F(RunsTest, ConfigurationRoundTrip)
	{
		auto shots = blankShots({{16, 16}, {16, 16}});
		Properties saved;
		{
			Gl2D3DRegistration reg(shots.get());
			reg.p_parameterMode.setValue(Gl2D3DRegistration::Iso);
			reg.p_drrMode.setValue(Gl2D3DRegistration::Full);
			reg.p_useVolumeMatrix.setValue(true);
			reg.p_projMask.setValue(true);
			reg.p_drrMask.setValue(true);
			reg.p_halfResolution.setValue(true);
			reg.p_singleFrame.setValue(true);
			reg.p_multipleDRRs.setValue(true);
			reg.similarityMeasures[0]->setMode(SimilarityMeasureWrapper::LocalNormalizedCrossCorrelation);
			reg.similarityMeasures[0]->setPatchSize(7, 2, 0);
			// An optimiser has to be set for the saved properties to hold the Optimizer block
			// examined below.
			reg.setOptimizer(reg.createDefaultOptimizer());
			reg.configuration(&saved);
		}
		const Properties* optimizer = saved.subProperties("Optimizer");
		ASSERT_TRUE(optimizer);
		bool hidden = false;
		for (const auto& a : optimizer->attributes())
			hidden = hidden || (a.key == "hidden" && a.value == "true");
		EXPECT_TRUE(hidden);
		ASSERT_TRUE(saved.subProperties("similarityMeasure"));

		Gl2D3DRegistration fresh(shots.get());
		// Loading many settings must notify listeners once, not once for each property.
		int changes = 0;
		fresh.signalParametersChanged.connect([&] { ++changes; });
		fresh.configure(&saved);
		EXPECT_EQ(changes, 1);
		EXPECT_EQ(fresh.p_parameterMode.value(), Gl2D3DRegistration::Iso);
		EXPECT_EQ(fresh.p_drrMode.value(), Gl2D3DRegistration::Full);
		EXPECT_TRUE(fresh.p_useVolumeMatrix.value());
		EXPECT_TRUE(fresh.p_projMask.value());
		EXPECT_TRUE(fresh.p_drrMask.value());
		EXPECT_TRUE(fresh.p_halfResolution.value());
		EXPECT_TRUE(fresh.p_singleFrame.value());
		EXPECT_TRUE(fresh.p_multipleDRRs.value());
		EXPECT_EQ(fresh.similarityMeasures[0]->mode(), 3);
		EXPECT_EQ(fresh.similarityMeasures[0]->patchSize(), 7);
		EXPECT_EQ(fresh.similarityMeasures[0]->patchStride(), 2);
		// Every further measure follows measure 0.
		fresh.similarityMeasureChanged();
		for (const auto& m : fresh.similarityMeasures)
			EXPECT_EQ(m->patchSize(), 7);
		int type = 0;
		// Reads the default stored beside the value, not the value itself: the saved mode is Iso,
		// while the default stays 0.
		ASSERT_TRUE(saved.paramDefault("parameterMode", type));
		EXPECT_EQ(type, 0);
		EXPECT_EQ(saved.paramType("parameterMode"), PropertiesDetail::ParamType(8));
	}

	TEST_F(RunsTest, PerFrameShotsHideTheParameterMode)
	{
		auto shots = blankShots({{16, 16}});
		ConeBeamMetadata::get(*shots)->enableModernGeometry();
		Gl2D3DRegistration reg(shots.get());
		Properties p;
		reg.configuration(&p);
		bool hidden = false;
		for (const auto& a : p.paramAttributes("parameterMode"))
			hidden = hidden || (a.key == "hidden" && a.value == "true");
		EXPECT_TRUE(hidden);
		EXPECT_FALSE(reg.seqMotion());
	}
}

namespace Kestrion::CT::RegistrationTest
{
	// Shots in the per-frame representation: the run is the selected generator's optimisation, for
	// the focus shot alone with "singleFrame"; the shots' selection is back afterwards.
	TEST_F(RunsTest, PerFrameShotsOptimiseTheSelectedGenerator)
	{
		// The static initialiser registers the generator creators once per process, even if the
		// test is repeated; the comma expression merely gives it a value to store. The generator
		// is chosen by name below, so this has to come first.
		static const bool generators = (registerGeometryGeneratorCreators(), true);
		(void)generators;
		auto volume = phantom(32, 90.0);
		auto shots = simulateShots(*volume, 2, 32);
		ASSERT_TRUE(volume && shots);
		ConeBeamMetadata::get(*shots)->syncToModernGeometry();
		ASSERT_FALSE(ConeBeamMetadata::get(*shots)->usingLegacyGeometry());
		Gl2D3DRegistration reg(shots.get(), volume.get());
		reg.p_generatorId.setValue(std::string("RelativeGlobalTransformationGenerator"));
		reg.p_singleFrame.setValue(true);
		// Both shots are selected although singleFrame narrows the run to one, so a selection that
		// was not restored would show in the comparison at the end.
		const Selection before(std::vector<int>{0, 1});
		shots->setSelection(before);
		const double start = reg.evaluate();
		auto optimizer = reg.createDefaultOptimizer();
		ASSERT_TRUE(optimizer);
		optimizer->setMaxEvaluations(30);
		reg.setOptimizer(optimizer);
		reg.compute();
		EXPECT_EQ(reg.status(), Algorithm::Success);
		EXPECT_GT(reg.optimizer()->evaluations(), 1);
		EXPECT_GE(reg.optimizer()->finalValue(), reg.optimizer()->startValue());
		EXPECT_EQ(shots->selection(), before);
		EXPECT_TRUE(std::isfinite(start));
	}
}
