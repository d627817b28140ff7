// The panels of the algorithms that embed a reconstruction, opened as the host opens them: the
// embedded reconstruction's panel beside the algorithm's own and gone with it, a solve from it
// kept out of the history, and the direct runs of self-calibration and auto-focus with their
// resets of the geometry and of the motion.
#include "correction/BeamHardeningCompensation.h"
#include "correction/MetalArtifactReduction.h"
#include "data/ConeBeamMetadata.h"
#include "gui/AlgorithmReconstructionDecoratorController.h"
#include "gui/AutoFocusMotionCompensationAlgorithmController.h"
#include "gui/GeometrySelfCalibrationController.h"
#include "gui/ReconstructionAlgorithmController.h"
#include "host/core/LogCapture.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Optimizer.h"
#include "host/lib/Pose.h"
#include "optimisation/AutoFocusMotionCompensationAlgorithm.h"
#include "optimisation/GeometrySelfCalibration.h"
#include "tests/gui/GuiPanelSupport.h"
#include "tests/optimisation/ScanFixtures.h"

#include <QStatusBar>
#include <QTreeWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <typeinfo>

namespace Kestrion::Test
{
	using CT::AlgorithmReconstructionDecoratorController;
	using CT::ReconstructionAlgorithmController;

	namespace
	{
		class DecoratedReconstructionPanel : public CT::ReconstructionTest::GlReconstructionTest
		{
		protected:
			// gtest calls only this override, so the base fixture's set-up has to be called by
			// hand, and it comes first. The scan is made anew for each test, which matters because
			// the tests change its geometry and motion in place.
			void SetUp() override
			{
				GlReconstructionTest::SetUp();
				set = CT::OptimisationTest::legacyScan(6, 16, 16, 2.0);
				CT::ProjectorTest::fillSmooth(*set, 3);
			}

			/// The embedded reconstruction kept to 16^3 voxels.
			static void smallVolume(Algorithm& algorithm)
			{
				// The keys are nested the way the decorating algorithm reads them: its embedded
				// reconstruction first, then that reconstruction's volume. The test of the
				// embedded solve relies on this when it expects dimensions of 16, 16, 16.
				Properties p;
				Properties* volume = p.addSubProperties("reconAlgorithm")->addSubProperties("VolumeDescriptor");
				volume->setParam("width", 16);
				volume->setParam("height", 16);
				volume->setParam("slices", 16);
				volume->setParam("spacing", Eigen::Vector3d(1, 1, 1));
				algorithm.configure(&p);
			}

			/// The algorithm handed to the window, which opens its panel through the factories.
			template <class T>
			T* open(std::unique_ptr<Algorithm> algorithm, Algorithm*& opened)
			{
				// The raw pointer is taken before the move, since the unique_ptr is empty
				// afterwards and the tests still need the algorithm. Factory info and volume size
				// are set before the window sees the algorithm, so its panel opens on the final
				// settings. The result is null if the window opens a panel of another type, so
				// callers assert on it first.
				opened = algorithm.get();
				// The first string is the name that the failure message of the self-calibration
				// test shows: "Computing CT.Test failed: error".
				opened->setFactoryInfo({"CT.Test", "CT;Test", {}});
				smallVolume(*opened);
				return dynamic_cast<T*>(window.addAlgorithm(std::move(algorithm)));
			}

			// Members are destroyed in reverse order, so the window goes first and the set last.
			// Algorithms handed to the window are built on a reference to this set, so it has to
			// outlive them; keep it declared above the window.
			std::unique_ptr<SharedImageSet> set;
			RegisteredControllerFactory factory;
			MainWindowBase window;
		};
	}

	TEST_F(DecoratedReconstructionPanel, TwoPanelsComeAndGoTogetherAndTheEmbeddedSolveIsNoHistory)
	{
		// Both algorithms run through the same window, one after the other. The second round
		// therefore also shows that closing the first left nothing behind that would upset the
		// counts.
		for (const bool metal : {true, false})
		{
			SCOPED_TRACE(metal ? "metal artifact reduction" : "beam hardening compensation");
			DisplayWidgetMulti& display = *window.displayWidget();
			// Taken anew in each round, so the later checks measure only what this algorithm's
			// panels add and remove.
			const size_t viewsBefore = display.allViews().size();
			std::unique_ptr<Algorithm> made;
			if (metal)
				made = std::make_unique<CT::MetalArtifactReduction>(*set);
			else
				made = std::make_unique<CT::BeamHardeningCompensation>(*set);
			Algorithm* algorithm = nullptr;
			auto* panel = open<AlgorithmReconstructionDecoratorController>(std::move(made), algorithm);
			ASSERT_NE(panel, nullptr);
			// The generic decorator panel itself, not one of its subclasses.
			const AlgorithmController& opened = *panel;
			// The cast in open() would accept a subclass as well. Applied to a reference to a
			// polymorphic object, typeid gives the dynamic type, so this comparison is exact.
			EXPECT_EQ(typeid(opened), typeid(AlgorithmReconstructionDecoratorController));
			CT::ReconstructionAlgorithm* embedded = panel->decorator()->getReconAlgorithm();
			ASSERT_NE(embedded, nullptr);
			EXPECT_EQ(embedded->p_problem.value(), "LeastSquaresProblem");
			EXPECT_EQ(embedded->p_solver.value(), "FDK");

			// The embedded reconstruction's settings are edited in its own panel only.
			EXPECT_TRUE(panel->parameterEditor()->findItems("reconAlgorithm", Qt::MatchExactly | Qt::MatchRecursive).empty());
			if (metal)
			{
				// Without the recursive flag, findItems looks at top-level items only, so the
				// threshold has to be a direct entry of the tree and appear once.
				EXPECT_EQ(panel->parameterEditor()->findItems("metalThreshold", Qt::MatchExactly).size(), 1);
			}
			ReconstructionAlgorithmController* nested = panel->reconstructionController();
			ASSERT_NE(nested, nullptr);
			// The nested panel must work on the very object the decorator uses; with a copy, edits
			// made there would never reach the algorithm.
			EXPECT_EQ(nested->algorithm(), embedded);
			// An assertion rather than an expectation, because the next two lines index the list.
			// The order matters too: the algorithm's own panel first, the embedded one after it.
			ASSERT_EQ(window.controllers().size(), 2u);
			EXPECT_EQ(window.controllers()[0], panel);
			EXPECT_EQ(window.controllers()[1], nested);
			// The nested panel can't be closed by itself. The pair goes together through
			// closeAlgorithm() below.
			EXPECT_FALSE(nested->getDecorator()->isClosable());
			EXPECT_NE(nested->showBoxesCheckBox(), nullptr);
			ASSERT_NE(nested->plotView(), nullptr);
			// Two panels open, but the pair adds one view in all.
			EXPECT_EQ(display.allViews().size(), viewsBefore + 1);
			const auto* box = nested->volumeBox();
			for (InteractiveView* view : display.viewGroup(0)->views())
				EXPECT_TRUE(view->glView()->hasObject(box));

			// A solve from the embedded panel: done, the volume listed, nothing in the history.
			QTest::mouseClick(nested->computeButton(), Qt::LeftButton);
			// The status is read straight after the click, with no waiting, so the solve has to
			// finish inside the click handler.
			EXPECT_EQ(nested->lastStatus(), int(Algorithm::Success));
			EXPECT_TRUE(window.history().empty());
			EXPECT_EQ(embedded->reconstruction()->get()->descriptor().dimensions(), Eigen::Vector3i(16, 16, 16));

			// Closing goes by the outer algorithm. From here on the test uses only the window and
			// the display, not the panels, the embedded algorithm or the box pointer taken
			// earlier.
			EXPECT_TRUE(window.closeAlgorithm(algorithm));
			EXPECT_TRUE(window.controllers().empty());
			EXPECT_EQ(display.allViews().size(), viewsBefore);
			// Boxes are searched for by type, not by comparing with the earlier pointer, so a box
			// from either round would be found.
			for (InteractiveView* view : display.viewGroup(0)->views())
				for (GlObject* object : view->glView()->objects())
					EXPECT_EQ(dynamic_cast<ReconstructionAlgorithmController::Box*>(object), nullptr);
		}
	}

	TEST_F(DecoratedReconstructionPanel, SelfCalibrationRunsDirectlyReportsFailureAndResetsTheGeometry)
	{
		Algorithm* algorithm = nullptr;
		auto* panel = open<CT::GeometrySelfCalibrationController>(std::make_unique<CT::GeometrySelfCalibration>(*set, nullptr), algorithm);
		ASSERT_NE(panel, nullptr);
		// The static cast holds because the object was created as this type in the call to open()
		// above.
		auto& calibration = static_cast<CT::GeometrySelfCalibration&>(*algorithm);
		EXPECT_EQ(window.controllers().size(), 2u);
		QPushButton* compute = shownButton(*panel, "Compute");
		QPushButton* reset = shownButton(*panel, "Reset geometry");
		ASSERT_NE(compute, nullptr);
		ASSERT_NE(reset, nullptr);
		// The generic button gives way to the panel's own run.
		EXPECT_TRUE(panel->computeButton()->isHidden());

		CT::ConeBeamGeometry& geometry = CT::ConeBeamMetadata::get(*set)->geometry();
		const int n = set->size();
		// The matrices are copied by value. The geometry reference leads to the set's live data,
		// which the calibration changes in place, so only copies can serve as the state to return
		// to.
		std::vector<Eigen::Matrix4d> before;
		for (int i = 0; i < n; ++i)
			before.push_back(geometry.matrix(i, n));

		// A reference mode without a reference volume fails: said in the log and the status bar.
		calibration.p_mode.setValue(CT::GeometrySelfCalibration::LocalNCC3D);
		{
			// The capture lives only for this block, so it holds the messages of the failing run
			// and nothing from the successful one below.
			Log::Capture log;
			QTest::mouseClick(compute, Qt::LeftButton);
			EXPECT_EQ(calibration.status(), int(Algorithm::Error));
			// One entry exactly: the failure must not be logged twice, and the next line reads
			// entry 0.
			ASSERT_EQ(log.entries("CT.ReconstructionDecorator.Controller", Log::Error).size(), 1u);
			EXPECT_EQ(log.entries("CT.ReconstructionDecorator.Controller", Log::Error)[0].message, "Computing CT.Test failed: error");
		}
		EXPECT_EQ(window.statusBar()->currentMessage(), "Computing CT.Test failed: error");

		// Only the detector offset moves, for a few candidates.
		calibration.p_mode.setValue(CT::GeometrySelfCalibration::Sharpness3D);
		// One flag of 17 is set, so the search varies a single parameter, and the limit of 3
		// evaluations keeps the run short. The test needs a changed geometry, not a good one.
		std::vector<bool> selection(17, false);
		selection[4] = true;
		calibration.optimizer()->setSelection(selection);
		calibration.optimizer()->setMaxEvaluations(3);
		QTest::mouseClick(compute, Qt::LeftButton);
		ASSERT_EQ(calibration.status(), int(Algorithm::Success));
		EXPECT_TRUE(window.history().empty());
		// One differing frame is enough, and the comparison is exact, so even a tiny move counts.
		// Without this check the reset below could pass with nothing to undo.
		bool moved = false;
		for (int i = 0; i < n; ++i)
			moved = moved || geometry.matrix(i, n) != before[size_t(i)];
		EXPECT_TRUE(moved);

		// The comparison after the reset is exact as well, with no tolerance for rounding, so the
		// reset has to bring back the very values from before the run.
		QTest::mouseClick(reset, Qt::LeftButton);
		for (int i = 0; i < n; ++i)
			EXPECT_EQ(geometry.matrix(i, n), before[size_t(i)]) << i;
	}

	TEST_F(DecoratedReconstructionPanel, AutoFocusResetWritesIdentityMotionForEveryFrame)
	{
		Algorithm* algorithm = nullptr;
		auto* panel = open<CT::AutoFocusMotionCompensationAlgorithmController>(std::make_unique<CT::AutoFocusMotionCompensationAlgorithm>(*set), algorithm);
		ASSERT_NE(panel, nullptr);
		auto& focus = static_cast<CT::AutoFocusMotionCompensationAlgorithm&>(*algorithm);
		QPushButton* compute = shownButton(*panel, "Compute");
		QPushButton* reset = shownButton(*panel, "Reset trajectory");
		ASSERT_NE(compute, nullptr);
		ASSERT_NE(reset, nullptr);

		// These two settings decide how many values describe the motion, and the optimizer's
		// dimension of 6 below goes with them. Change them together.
		focus.p_numControlPoints.setValue(1);
		focus.p_optimizeControlPointPosition.setValue(false);
		auto optimizer = focus.createDefaultOptimizer();
		optimizer->setDimension(6);
		optimizer->setMaxEvaluations(2);
		focus.setOptimizer(optimizer);
		QTest::mouseClick(compute, Qt::LeftButton);
		ASSERT_EQ(focus.status(), int(Algorithm::Success));

		// Motion of a frame, then the reset: every frame without motion.
		CT::ConeBeamFramePars& pars = CT::ConeBeamMetadata::get(*set)->geometry().framePars;
		// Two evaluations may well leave the motion at identity, so a shift of 1 along x is put on
		// frame 3 to give the reset something to remove.
		pars.addIsoMatrix(3, Pose::translationMatrix(Eigen::Vector3d(1, 0, 0)), false);
		QTest::mouseClick(reset, Qt::LeftButton);
		// The reset must leave one matrix per frame, not an empty list. Asserting the count first
		// also keeps the indices of the loop in range.
		ASSERT_EQ(pars.isoMatrixCount(), set->size());
		for (int i = 0; i < set->size(); ++i)
			EXPECT_TRUE(pars.isoMat(i).isIdentity()) << i;
	}
}
