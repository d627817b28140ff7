// A registration through the user interface from start to end: the X-ray registration panel on
// two simulated shots of a CT whose pose in the shots' geometry is off by a known rigid move. Four
// key points are placed by clicks in both shots and in the volume at the projections of known
// volume points under the true pose; the initialisation must find that pose, and the image-based
// run that follows must stay there and record the registered pose in the volume's stash.
#include "data/ConeBeamGeometry.h"
#include "geometry/PointProjection.h"
#include "gui/KeyPointWidgetInternal.h"
#include "gui/HistoryEntryTableModel.h"
#include "gui/XRay2D3DRegistrationAlgorithmController.h"
#include "gui/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Optimizer.h"
#include "host/lib/Pose.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationInitializationKeyPoints.h"
#include "tests/gui/GuiPanelSupport.h"
#include "tests/gui/ViewClicks.h"
#include "tests/registration/RegistrationFixtures.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>
#include <QPushButton>
#include <gtest/gtest.h>

namespace Kestrion::Test
{
	using CT::XRay2D3DRegistrationAlgorithm;
	using Panel = CT::XRay2D3DRegistrationAlgorithmController;
	using KeyPointsPanel = CT::XRay2D3DRegistrationInitializationKeyPointsController;

	namespace
	{


		/// Translation (mm) and rotation (degrees) of a * b^-1.
		std::pair<double, double> poseError(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
		{
			const Eigen::Affine3d e(a * b.inverse());
			return {e.translation().norm(), Eigen::AngleAxisd(e.rotation()).angle() * 180.0 / M_PI};
		}

		class KeyPointRegistration : public CT::RegistrationTest::RegistrationFixture
		{
		protected:
			void TearDown() override
			{
				panel.reset();
				algorithm.reset();
				RegistrationFixture::TearDown();
			}

			RegisteredControllerFactory registered;
			MainWindowBase window;
			std::unique_ptr<XRay2D3DRegistrationAlgorithm> algorithm;
			std::unique_ptr<Panel> panel;
		};
	}

	TEST_F(KeyPointRegistration, ClickedKeyPointsInitialiseAndTheRunKeepsThePose)
	{
		auto* volume = static_cast<SharedImageSet*>(window.dataModel()->add(phantom(32, 90.0)));
		auto* shots = static_cast<SharedImageSet*>(window.dataModel()->add(simulateShots(*volume, 2, 64)));
		ASSERT_TRUE(volume && shots);
		CT::ConeBeamGeometry& g = geometry(*shots);
		const Eigen::Matrix4d truth = g.isoMatrix();
		// The registration starts with the volume moved off: iso = truth * move^-1.
		const Eigen::Matrix4d move = Pose::eulerToMat(Eigen::Vector3d(3.0, -2.0, 1.5), Eigen::Vector3d(4.0, -3.0, 5.0));
		g.setIsoMatrix(truth * move.inverse());
		ASSERT_GT(poseError(g.isoMatrix(), truth).first, 1.0);

		algorithm = std::make_unique<XRay2D3DRegistrationAlgorithm>(*shots, *volume);
		algorithm->p_numResolutionLevels.setValue(1);

		CT::CTAlgorithmControllerFactory factory;
		panel.reset(dynamic_cast<Panel*>(factory.create(algorithm.get())));
		ASSERT_TRUE(panel);
		panel->setMainWindow(&window);
		panel->init();
		auto* keyPoints = dynamic_cast<KeyPointsPanel*>(panel->initializationPanel(2));
		ASSERT_TRUE(keyPoints);
		EXPECT_EQ(panel->initializationCombo()->itemText(2), "Key Points");
		panel->initializationCombo()->setCurrentIndex(2);
		EXPECT_FALSE(keyPoints->isHidden());
		EXPECT_EQ(algorithm->p_initializationMode.value(), XRay2D3DRegistrationAlgorithm::KeyPoints);

		// Clicks where the shots show the volume points under the start pose moved by `move`, that
		// is where they truly are; then at the volume points themselves.
		ImageView2D& shotView = *panel->view2D();
		InteractiveView& sliceView = *panel->viewGroup()->views()[0];
		const std::vector<Eigen::Vector3d> points{{20.0, 0.0, 0.0}, {0.0, 25.0, 5.0}, {-15.0, -10.0, 20.0}, {5.0, -20.0, -15.0}};
		for (const Eigen::Vector3d& x : points)
		{
			QPushButton* add = shownButton(*keyPoints, "Add keypoint");
			ASSERT_TRUE(add);
			add->click();
			const Eigen::Vector3d seen = (move * x.homogeneous()).head<3>();
			for (int j = 0; j < 2; ++j)
			{
				ASSERT_EQ(shots->focusIndex(), j);
				const Eigen::Vector2d t = CT::Utils::project(*shots, j, {seen}, ImageMath::TextureCoordinates).at(0);
				const Eigen::Vector4d w = CT::Utils::textureToWorldMatrix(*shots->get(j)) * Eigen::Vector4d(t.x(), t.y(), 0.0, 1.0);
				clickAt(shotView, w.head<3>());
			}
			showPlane(sliceView, x.z());
			clickAt(sliceView, x);
		}
		ASSERT_EQ(keyPoints->rows().size(), 4u);
		for (const auto* row : keyPoints->rows())
			for (int j = 0; j < 2; ++j)
				EXPECT_FALSE(row->shotPending(j)) << row->name();
		EXPECT_EQ(algorithm->initKeyPoints()->volumeKeyPoints().size(), 4u);

		const int historyRows = panel->historyModel().rowCount();
		QPushButton* initialize = panel->initializeButton();
		ASSERT_TRUE(initialize);
		initialize->click();
		EXPECT_TRUE(algorithm->p_initialized.value());
		const auto [shift, turn] = poseError(g.isoMatrix(), truth);
		EXPECT_LT(shift, 0.1);
		EXPECT_LT(turn, 0.05);
		EXPECT_EQ(panel->historyModel().rowCount(), historyRows + 1);
		// The rows survived the scene change that followed, and show their rays now.
		ASSERT_EQ(keyPoints->rows().size(), 4u);
		EXPECT_TRUE(keyPoints->rows()[0]->targetRay(0));

		// The run uses the full-resolution registration's optimiser, capped here.
		ASSERT_TRUE(panel->computeButton()->isEnabled());
		CT::Gl2D3DRegistration& full = *algorithm->nestedRegAlg(0);
		if (!full.optimizer())
			full.setOptimizer(full.createDefaultOptimizer());
		const std::shared_ptr<Optimizer> optimizer = full.optimizer();
		optimizer->setMaxEvaluations(40);
		panel->computeButton()->click();
		EXPECT_EQ(algorithm->status(), Algorithm::Success);
		EXPECT_EQ(algorithm->nestedRegAlg(0)->optimizer(), optimizer);
		EXPECT_GT(optimizer->evaluations(), 6) << "the run optimised";
		const auto [runShift, runTurn] = poseError(g.isoMatrix(), truth);
		EXPECT_LT(runShift, 0.1);
		EXPECT_LT(runTurn, 0.05);
		const auto* stash = volume->components().get<TransformationStashDataComponent>();
		ASSERT_TRUE(stash);
		EXPECT_TRUE(stash->get("xray2d3d__reg"));
	}
}
