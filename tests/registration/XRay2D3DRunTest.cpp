// Runs of the X-ray registration: coarse then full resolution back to a known pose, the single
// level run, failed initialisation, and the volume poses recorded in the stash.
#include "host/lib/Optimizer.h"
#include "host/lib/Progress.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"
#include "tests/registration/XRay2D3DFixtures.h"

#include <Eigen/Geometry>

#include <cmath>

namespace Kestrion::CT::RegistrationTest
{
	namespace
	{
		/// The overall tasks (100 steps) the sub-progresses show, with the range of steps each reached.
		class Recorder : public Progress
		{
		public:
			struct Range
			{
				std::string text;
				int low = 1000, high = -1;
			};
			std::vector<Range> ranges;

		protected:
			void taskAdvanced(const Task& task) override { note(task); }

		private:
			void note(const Task& task)
			{
				if (task.steps() != 100)
					return;
				if (ranges.empty() || m_last != &task)
					ranges.push_back({task.text()});
				m_last = &task;
				ranges.back().low = std::min(ranges.back().low, task.currentStep());
				ranges.back().high = std::max(ranges.back().high, task.currentStep());
			}
			const Task* m_last = nullptr;
		};

		double rotationDegrees(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
		{
			const Eigen::Matrix3d r = a.block<3, 3>(0, 0).transpose() * b.block<3, 3>(0, 0);
			return Eigen::AngleAxisd(r).angle() * 180.0 / M_PI;
		}

		/// The largest difference between two images relative to the largest magnitude in `want`.
		double relativeDifference(const std::vector<float>& got, const std::vector<float>& want)
		{
			double diff = 0.0, scale = 0.0;
			for (size_t i = 0; i < want.size() && i < got.size(); ++i)
			{
				diff = std::max(diff, double(std::abs(got[i] - want[i])));
				scale = std::max(scale, double(std::abs(want[i])));
			}
			return got.size() == want.size() && scale > 0.0 ? diff / scale : 1.0;
		}
	}

	class XRayRunTest : public XRay2D3DFixture
	{
	protected:
		/// A stored pose entry reproduces the registration when the volume, placed at the entry's
		/// poses, renders through the shots' first geometry the DRRs the current geometry renders of
		/// the volume where it was.
		void expectPosesReproduceTheView(XRay2D3DRegistrationAlgorithm& reg, SharedImageSet& volume, const std::string& entry)
		{
			const auto* stash = volume.components().get<TransformationStashDataComponent>();
			ASSERT_TRUE(stash);
			const std::optional<TransformationStashDataComponent::MatrixList> poses = stash->get(entry);
			ASSERT_TRUE(poses);
			ASSERT_EQ(poses->size(), size_t(volume.size()));
			Gl2D3DRegistration& level0 = *reg.nestedRegAlg(0);
			const Eigen::Matrix4d isoRef = level0.origGeometry.isoMatrix();
			const Eigen::Matrix4d iso = reg.shotsWithGeomGeom().isoMatrix();
			ASSERT_FALSE(isoRef.isApprox(iso, 1e-6)) << entry << " would not show a moved pose";
			const Eigen::Matrix4d placed = volume.get(0)->matrixToWorld();
			if (!level0.drr(0))
				level0.initDrr();
			for (int i = 0; i < reg.shotsWithGeom()->size(); ++i)
			{
				SharedImageSet* registered = level0.computeDrr(i, iso, false);
				ASSERT_TRUE(registered);
				const std::vector<float> want = pixels(*registered->get(0));
				volume.get(0)->setMatrixToWorld((*poses)[0]);
				const std::vector<float> got = pixels(*level0.computeDrr(i, isoRef, false)->get(0));
				volume.get(0)->setMatrixToWorld(placed);
				EXPECT_LT(relativeDifference(got, want), 1e-3) << entry << ", shot " << i;
			}
		}
	};

	TEST_F(XRayRunTest, CoarseThenFullResolutionFindsTheTruePose)
	{
		auto volume = phantom(64, 90.0);
		auto shots = simulateShots(*volume, 2, 256);
		ASSERT_TRUE(volume && shots);
		ConeBeamGeometry& g = geometry(*shots);
		const Eigen::Matrix4d truth = g.isoMatrix();
		const double d = 8.0 / std::sqrt(3.0);
		g.reconOffsetX += d;
		g.reconOffsetY -= d;
		g.reconOffsetZ += d;
		g.reconRotX += 4.0;

		XRay2D3DRegistrationAlgorithm reg(*shots, *volume);
		ASSERT_EQ(reg.numLevels(), 3);
		// The default stopping step (0.01) leaves the tilt, to which these shots are least
		// sensitive, degrees off; a finer one finds it.
		auto optimizer = reg.nestedRegAlg(0)->createDefaultOptimizer();
		optimizer->setTolerance(0.001);
		reg.nestedRegAlg(0)->setOptimizer(optimizer);
		Recorder progress;
		reg.setProgress(&progress);
		reg.compute();
		ASSERT_EQ(reg.status(), Algorithm::Success);

		const Eigen::Matrix4d found = g.isoMatrix();
		EXPECT_LT((found.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm(), 90.0 / 64);
		EXPECT_LT(rotationDegrees(found, truth), 0.5);
		// The coarse stage ran on level 2 with level 0's optimiser, over the first half.
		EXPECT_EQ(reg.nestedRegAlg(2)->optimizer(), optimizer);
		ASSERT_EQ(progress.ranges.size(), 2u);
		EXPECT_EQ(progress.ranges[0].text, "Registering downsampled");
		EXPECT_EQ(progress.ranges[0].low, 0);
		EXPECT_EQ(progress.ranges[0].high, 50);
		EXPECT_EQ(progress.ranges[1].text, "Registering");
		EXPECT_EQ(progress.ranges[1].low, 50);
		EXPECT_EQ(progress.ranges[1].high, 100);
		EXPECT_EQ(reg.history().back().computationPhase(), XRay2D3DRegistrationHistoryEntry::Optimized);
		EXPECT_EQ(reg.p_currentResolutionLevel.value(), 0);
	}

	TEST_F(XRayRunTest, PoseStashRecordsInitialisationAndRegistration)
	{
		Eigen::Matrix4d placed = Eigen::Matrix4d::Identity();
		placed.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
		placed.block<3, 1>(0, 3) = Eigen::Vector3d(2.0, -1.0, 4.0);
		m_shots = simulateShots(*m_volume, 2, 32);
		m_volume->get(0)->setMatrixToWorld(placed);
		auto reg = make();
		auto* stash = m_volume->components().get<TransformationStashDataComponent>();
		ASSERT_TRUE(stash);
		ASSERT_EQ(stash->original().size(), 1u);
		EXPECT_EQ(stash->original()[0], placed);
		EXPECT_EQ(stash->get("xray2d3d__orig"), stash->original());

		reg->p_anatomyName.setValue(std::string("knee"));
		reg->p_numResolutionLevels.setValue(1);
		ConeBeamGeometry& g = reg->shotsWithGeomGeom();
		g.reconOffsetX += 3.0;
		g.angleStart += 10.0;
		ASSERT_TRUE(reg->initialize());
		expectPosesReproduceTheView(*reg, *m_volume, "xray2d3d_knee_init");
		EXPECT_EQ(reg->history().back().computationPhase(), XRay2D3DRegistrationHistoryEntry::Initialization);
		ASSERT_TRUE(reg->initializedGeometry());

		auto optimizer = reg->nestedRegAlg(0)->createDefaultOptimizer();
		optimizer->setMaxEvaluations(20);
		reg->nestedRegAlg(0)->setOptimizer(optimizer);
		reg->compute();
		ASSERT_EQ(reg->status(), Algorithm::Success);
		expectPosesReproduceTheView(*reg, *m_volume, "xray2d3d_knee_reg");
		EXPECT_EQ(stash->entries().size(), 3u);

		// A cancelled run records nothing.
		Progress cancelled;
		cancelled.cancel();
		reg->setProgress(&cancelled);
		const size_t history = reg->history().size();
		reg->compute();
		EXPECT_EQ(reg->status(), Algorithm::Cancelled);
		EXPECT_EQ(stash->entries().size(), 3u);
		EXPECT_EQ(reg->history().size(), history);
	}

	TEST_F(XRayRunTest, SingleLevelAndMissingStrategy)
	{
		m_shots = simulateShots(*m_volume, 2, 32);
		auto reg = make();
		reg->p_numResolutionLevels.setValue(1);
		auto optimizer = reg->nestedRegAlg(0)->createDefaultOptimizer();
		optimizer->setMaxEvaluations(10);
		reg->nestedRegAlg(0)->setOptimizer(optimizer);
		Recorder progress;
		reg->setProgress(&progress);
		reg->compute();
		EXPECT_EQ(reg->status(), Algorithm::Success);
		ASSERT_EQ(progress.ranges.size(), 1u);
		EXPECT_EQ(progress.ranges[0].text, "Registering");
		EXPECT_EQ(progress.ranges[0].low, 50);
		EXPECT_EQ(progress.ranges[0].high, 100);

		auto fresh = make();
		fresh->p_initializationMode.setValue(XRay2D3DRegistrationAlgorithm::Custom);
		const size_t entries = m_volume->components().get<TransformationStashDataComponent>()->entries().size();
		Log::Capture log;
		EXPECT_FALSE(fresh->canInitialize());
		EXPECT_EQ(log.count("Custom initializer not set"), 1u);
		fresh->compute();
		EXPECT_EQ(fresh->status(), Algorithm::Error);
		EXPECT_EQ(log.count("Custom initialization not set"), 1u);
		EXPECT_FALSE(fresh->p_initialized.value());
		EXPECT_EQ(m_volume->components().get<TransformationStashDataComponent>()->entries().size(), entries);
		EXPECT_EQ(fresh->history().size(), 1u);

		// Installing a custom strategy leaves the strategies of the other modes, which panels
		// hold on to, where they are.
		auto* pointDirection = fresh->initPointDirection();
		auto* keyPoints = fresh->initKeyPoints();
		auto custom = std::make_unique<XRay2D3DRegistrationInitializationPointDirection>(*fresh);
		auto* installed = custom.get();
		fresh->setCustomInitialization(std::move(custom));
		EXPECT_EQ(fresh->initialization(XRay2D3DRegistrationAlgorithm::Custom), installed);
		EXPECT_EQ(fresh->initPointDirection(), pointDirection);
		EXPECT_EQ(fresh->initKeyPoints(), keyPoints);
	}
}
