// The reconstruction panel on a real reconstruction of a small analytic scan: the preset problem
// and solver, the volume box against the volume's description (also turned), box drags as
// deferred descriptions, the cost plot of a logged iterative solve (values handed to the GUI
// thread, the plot shown only then), the reconstructed head phantom in the slice views after
// Compute, and the panel's objects leaving the views it put them into.
#include "data/ConeBeamGeometry.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/ConeBeamSimulationController.h"
#include "gui/ReconstructionAlgorithmController.h"
#include "preprocessing/ConeBeamGeometryAlgorithm.h"
#include "simulation/ConeBeamSimulation.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/GlViews.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/Manipulators.h"
#include "host/gui/Plots.h"
#include "projectors/GlProjectiveObject.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "solvers/LoggingHandler.h"
#include "solvers/SART.h"
#include "tests/gui/GuiPanelSupport.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/VolumeViewSupport.h"
#include "tests/reconstruction/ReconstructionFixture.h"

#include <Eigen/Geometry>
#include <QCheckBox>
#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <thread>

namespace Kestrion::Test
{
	using CT::ReconstructionAlgorithm;
	using CT::ReconstructionAlgorithmController;

	namespace
	{
		class ReconstructionPanel : public CT::ReconstructionTest::GlReconstructionTest
		{
		protected:
			void SetUp() override
			{
				GlReconstructionTest::SetUp();
				static const bool registered = [] {
					CT::registerSolver<CT::SART>("SART");
					return true;
				}();
				(void)registered;
				CT::ReconstructionTest::Orbit o;
				o.frames = 12;
				o.width = o.height = 24;
				o.pixel = 4.0;
				projections = CT::ReconstructionTest::projections(o, CT::ReconstructionTest::ball(20.0, 0.02));
			}

			/// 16^3 voxels of 2 mm, turned by 30 degrees about z and moved off the origin.
			static ImageDescriptorWorld turnedCube()
			{
				ImageDescriptorWorld d(ImageDescriptor(PixelType::Float, 16, 16, 16));
				d.descriptor.spacing = Eigen::Vector3d::Constant(2.0);
				d.descriptor.isMetric = true;
				d.matrixToWorld.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitZ()).toRotationMatrix();
				d.matrixToWorld.block<3, 1>(0, 3) = Eigen::Vector3d(5, -3, 2);
				return d;
			}

			std::unique_ptr<ReconstructionAlgorithmController> open(ReconstructionAlgorithm& algorithm)
			{
				auto panel = std::make_unique<ReconstructionAlgorithmController>(&algorithm);
				panel->setMainWindow(&window);
				panel->init();
				return panel;
			}

			MainWindowBase window;
			std::unique_ptr<SharedImageSet> projections;
		};
	}

	TEST_F(ReconstructionPanel, FactoryRowsOfThePanelsOfTheirOwn)
	{
		/// A subclass gets the panel of its first listed ancestor.
		class DerivedReconstruction : public ReconstructionAlgorithm
		{
		public:
			using ReconstructionAlgorithm::ReconstructionAlgorithm;
		};
		const CT::CTAlgorithmControllerFactory factory;
		DerivedReconstruction reconstruction(*projections);
		std::unique_ptr<AlgorithmController> panel(factory.create(&reconstruction));
		EXPECT_NE(dynamic_cast<ReconstructionAlgorithmController*>(panel.get()), nullptr);
		EXPECT_EQ(panel->algorithm(), &reconstruction);

		CT::ConeBeamGeometry& geometry = CT::ConeBeamMetadata::get(*projections)->geometry();
		CT::ConeBeamGeometryAlgorithm editing(*projections, geometry);
		std::unique_ptr<AlgorithmController> editor(factory.create(&editing));
		auto* geometryPanel = dynamic_cast<CT::ConeBeamGeometryController*>(editor.get());
		ASSERT_NE(geometryPanel, nullptr);
		EXPECT_EQ(geometryPanel->geometry(), &geometry);

		auto volume = CT::ReconstructionTest::volume(8, 2.0);
		CT::ConeBeamSimulation simulation(*volume->get(0), nullptr);
		std::unique_ptr<AlgorithmController> simulationPanel(factory.create(&simulation));
		EXPECT_NE(dynamic_cast<CT::ConeBeamSimulationController*>(simulationPanel.get()), nullptr);
	}

	TEST_F(ReconstructionPanel, PresetsLeastSquaresWithTheFdkOnlyWithoutAProblem)
	{
		ReconstructionAlgorithm bare(*projections);
		ReconstructionAlgorithmController first(&bare);
		EXPECT_EQ(bare.p_problem.value(), "LeastSquaresProblem");
		EXPECT_EQ(bare.p_solver.value(), "FDK");
		EXPECT_NE(bare.solver(), nullptr);

		ReconstructionAlgorithm chosen(*projections);
		chosen.p_problem.setValue(std::string("StatisticallyWeightedLeastSquaresProblem"));
		ReconstructionAlgorithmController second(&chosen);
		EXPECT_EQ(chosen.p_problem.value(), "StatisticallyWeightedLeastSquaresProblem");
		EXPECT_EQ(chosen.p_solver.value(), "none");
	}

	TEST_F(ReconstructionPanel, BoxShowsTheVolumeAndDragsGiveDeferredDescriptions)
	{
		ReconstructionAlgorithm algorithm(*projections);
		const ImageDescriptorWorld cube = turnedCube();
		algorithm.setVolumeDescriptor(cube, true);
		auto panel = open(algorithm);
		GlBox& box = *panel->volumeBox()->annotation();
		EXPECT_FALSE(panel->volumeBox()->manipulator()->adjustToViewAxis());
		EXPECT_LT((box.center() - Eigen::Vector3d(5, -3, 2)).norm(), 1e-9);
		EXPECT_LT((box.extent() - Eigen::Vector3d::Constant(32)).norm(), 1e-9);
		EXPECT_LT((box.axes() - cube.matrixToWorld.topLeftCorner<3, 3>()).norm(), 1e-9);
		EXPECT_EQ(box.color(), Eigen::Vector4d(1, 1, 0, 1));
		EXPECT_TRUE(box.visible());
		EXPECT_FALSE(panel->outerRegionBox()->annotation()->visible());
		EXPECT_EQ(panel->outerRegionBox()->annotation()->color(), Eigen::Vector4d(1, 1, 1, 1));
		// Showing the volume was no edit of it.
		EXPECT_TRUE(algorithm.volumeDescriptor().isApprox(cube));

		ASSERT_TRUE(panel->volumeBox()->manipulator()->dragTo(box.center() + Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(64, 32, 32)));
		const ImageDescriptorWorld& moved = algorithm.volumeDescriptor();
		EXPECT_EQ(moved.descriptor.dimensions(), Eigen::Vector3i(16, 16, 16));
		EXPECT_LT((moved.descriptor.spacing - Eigen::Vector3d(4, 2, 2)).norm(), 1e-9);
		EXPECT_LT((moved.matrixToWorld.block<3, 1>(0, 3) - Eigen::Vector3d(15, -3, 2)).norm(), 1e-9);
		EXPECT_LT((moved.matrixToWorld.topLeftCorner<3, 3>() - cube.matrixToWorld.topLeftCorner<3, 3>()).norm(), 1e-9);
		// Deferred: the volume image is built at the next compute, not now.
		EXPECT_TRUE(algorithm.reconstruction()->empty());

		// A box without extent along an axis gives no voxel size.
		const ImageDescriptorWorld kept = algorithm.volumeDescriptor();
		ASSERT_TRUE(panel->volumeBox()->manipulator()->dragTo(box.center(), Eigen::Vector3d(0, 32, 32)));
		EXPECT_TRUE(algorithm.volumeDescriptor().isApprox(kept));
		// Nor does a volume without voxels.
		ImageDescriptorWorld empty = kept;
		empty.descriptor.width = 0;
		algorithm.setVolumeDescriptor(empty, true);
		ASSERT_TRUE(panel->volumeBox()->manipulator()->dragTo(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(8, 8, 8)));
		EXPECT_EQ(algorithm.volumeDescriptor().descriptor.width, 0);
		EXPECT_EQ(algorithm.volumeDescriptor().matrixToWorld, kept.matrixToWorld);

		// "Show bounding boxes" hides the boxes.
		QTest::mouseClick(panel->showBoxesCheckBox(), Qt::LeftButton);
		EXPECT_FALSE(panel->showBoxes());
		EXPECT_FALSE(box.visible());

		// An initial volume fixes the geometry: drags change nothing.
		auto initial = CT::ReconstructionTest::volume(8, 2.0);
		ReconstructionAlgorithm withInitial(*projections, initial.get());
		auto second = open(withInitial);
		const ImageDescriptorWorld given = withInitial.volumeDescriptor();
		ASSERT_TRUE(second->volumeBox()->manipulator()->dragTo(Eigen::Vector3d(40, 0, 0), Eigen::Vector3d(10, 10, 10)));
		EXPECT_TRUE(withInitial.volumeDescriptor().isApprox(given));
	}

	TEST_F(ReconstructionPanel, LoggedCostsArePlottedOnTheGuiThread)
	{
		ReconstructionAlgorithm algorithm(*projections);
		algorithm.p_problem.setValue(std::string("LeastSquaresProblem"));
		algorithm.p_solver.setValue(std::string("SART"));
		algorithm.setVolumeDescriptor(turnedCube(), true);
		auto panel = open(algorithm);
		ASSERT_NE(panel->plot(), nullptr);
		EXPECT_EQ(panel->plot()->xTitle(), "iterations");
		EXPECT_EQ(panel->plot()->yTitle(), "cost function");
		EXPECT_EQ(panel->plot()->grid(), (std::array<bool, 4>{true, false, true, true}));
		EXPECT_EQ(panel->plot()->logarithmicAxes(), 2);
		Properties settings;
		settings.setParam("maxIterations", 3);
		settings.setParam("subsetSize", 12);
		algorithm.configure(&settings);
		ASSERT_NE(algorithm.solver(), nullptr);
		CT::LoggingHandler* logging = nullptr;
		for (const auto& handler : algorithm.solver()->eventHandlers())
			if (!logging)
				logging = dynamic_cast<CT::LoggingHandler*>(handler.get());
		ASSERT_NE(logging, nullptr);
		ASSERT_NE(dynamic_cast<CT::SART*>(algorithm.solver()), nullptr);
		logging->p_enableLogging.setValue(true);
		EXPECT_TRUE(panel->plotView()->isHidden()) << "nothing to plot yet";

		algorithm.compute();
		ASSERT_EQ(algorithm.status(), int(Algorithm::Success));
		EXPECT_FALSE(panel->plotView()->isHidden());
		// The start, each iteration's one subset and the iteration itself, and the end.
		ASSERT_EQ(logging->objectiveValues.size(), 8u);
		ASSERT_EQ(panel->plot()->plots().size(), 1u);
		const auto& points = panel->plot()->plots()[0].points;
		ASSERT_EQ(points.size(), logging->objectiveValues.size());
		for (size_t i = 0; i < points.size(); ++i)
		{
			EXPECT_EQ(points[i].x(), double(i));
			EXPECT_EQ(points[i].y(), logging->objectiveValues[i]);
		}

		// A value logged on another thread waits for the GUI thread.
		std::thread solverThread([&] {
			logging->objectiveValues.push_back(0.25);
			logging->signalValueLogged.emitSignal();
		});
		solverThread.join();
		EXPECT_EQ(panel->plot()->plots()[0].points.size(), points.size());
		QCoreApplication::processEvents();
		ASSERT_EQ(panel->plot()->plots()[0].points.size(), logging->objectiveValues.size());
		EXPECT_EQ(panel->plot()->plots()[0].points.back().y(), 0.25);
		expectNoGlError("solve");
	}

	// After Compute the slice views show the reconstruction of the head phantom through its
	// centre, as the phantom itself looks in the same window; a direct solver leaves the cost plot
	// out.
	TEST_F(ReconstructionPanel, ComputeShowsTheVolumeInTheSliceViews)
	{
		const CT::ReconstructionTest::Phantom phantom = CT::ReconstructionTest::sheppLogan(28.0);
		CT::ReconstructionTest::Orbit o;
		o.frames = 60;
		o.width = o.height = 64;
		o.pixel = 3.0;
		auto* scan = static_cast<SharedImageSet*>(window.dataModel()->add(CT::ReconstructionTest::projections(o, phantom)));
		ReconstructionAlgorithm algorithm(*scan);
		ImageDescriptorWorld cube(ImageDescriptor(PixelType::Float, 32, 32, 32));
		cube.descriptor.spacing = Eigen::Vector3d::Constant(2.0);
		cube.descriptor.isMetric = true;
		algorithm.setVolumeDescriptor(cube, true);
		window.resize(1280, 800);
		auto panel = open(algorithm);
		DisplayWidgetMulti& display = *window.displayWidget();
		ViewGroup& group = *display.viewGroup(0);
		EXPECT_TRUE(group.views()[0]->isHidden()) << "the panel opens on its 3D view";

		QPushButton* compute = shownButton(*panel, "Compute");
		ASSERT_NE(compute, nullptr);
		QTest::mouseClick(compute, Qt::LeftButton);
		// Drawn as a whole once, the window lays out its views.
		(void)window.grab();
		ASSERT_EQ(window.dataModel()->size(), 2);
		auto* volume = dynamic_cast<SharedImageSet*>(window.dataModel()->data()[1]);
		ASSERT_TRUE(volume && volume->get(0) && volume->get(0)->mem());
		EXPECT_TRUE(panel->plotView()->isHidden());

		// The phantom in the voxels of the reconstruction.
		const SharedImage& made = *volume->get(0);
		ASSERT_EQ(made.descriptor().dimensions(), Eigen::Vector3i(32, 32, 32));
		TypedImage<float> truth(made.descriptor());
		ASSERT_EQ(static_cast<GlSliceView&>(*group.views()[0]->glView()).currentSlice(), 15);
		for (int z = 0; z < 32; ++z)
			for (int y = 0; y < 32; ++y)
				for (int x = 0; x < 32; ++x)
				{
					// Only the central planes are looked at.
					if (x != 15 && y != 15 && z != 15)
						continue;
					// The voxel's mean density (the phantom's shell is thinner than a voxel).
					double sum = 0.0;
					for (int s = 0; s < 27; ++s)
					{
						const Eigen::Vector3d at = Eigen::Vector3d(x, y, z) + Eigen::Vector3d(s % 3, s / 3 % 3, s / 9) / 3.0 + Eigen::Vector3d::Constant(1.0 / 6.0 - 16.0);
						sum += CT::ReconstructionTest::density(phantom, (made.matrixToWorld() * at.cwiseProduct(made.descriptor().spacing).homogeneous()).head<3>());
					}
					truth[(z * 32 + y) * 32 + x] = float(sum / 27.0);
				}
		const IntensityWindow shownWindow = percentileWindow(*made.mem());
		for (int i = 0; i < 3; ++i)
		{
			SCOPED_TRACE(i);
			InteractiveView& view = *group.views()[size_t(i)];
			EXPECT_FALSE(view.isHidden());
			auto& slice = static_cast<GlSliceView&>(*view.glView());
			ASSERT_EQ(slice.shownImage().first, volume);
			const int axis = slice.shownAxis();
			const std::vector<double> grey = sampledPlane(view.grab().toImage(), 32, 32, 1.0, axis != 2);
			EXPECT_GT(pearson(grey, windowedPlane(truth, axis, slice.currentSlice(), shownWindow)), 0.9) << "axis " << axis;
			EXPECT_LE(saturatedShare(grey), 0.1);
		}
		// The measurements stay in the 2D view, the volume is in the 3D view.
		EXPECT_EQ(static_cast<GlSliceView&>(*display.view2D(0)->glView()).shownImage().first, scan);
		EXPECT_NE(display.volumeObject(volume, *display.view3D(0)), nullptr);
	}

	TEST_F(ReconstructionPanel, OutputIsAddedOnceAndObjectsLeaveTheirViews)
	{
		ReconstructionAlgorithm algorithm(*projections);
		ReconstructionAlgorithmController probe(&algorithm);
		algorithm.setVolumeDescriptor(turnedCube(), true);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), int(Algorithm::Success));

		DisplayWidgetMulti& display = *window.displayWidget();
		InteractiveView* first2D = display.view2D(0);
		ViewGroup* group = display.viewGroup(0);
		const size_t viewsBefore = display.allViews().size();
		auto panel = open(algorithm);
		EXPECT_EQ(window.dataModel()->size(), 1);
		panel->init();
		EXPECT_EQ(window.dataModel()->size(), 1);
		EXPECT_EQ(display.allViews().size(), viewsBefore + 1);
		EXPECT_TRUE(first2D->glView()->hasObject(panel->projectedVolumeBox()));
		for (InteractiveView* view : group->views())
			EXPECT_TRUE(view->glView()->hasObject(panel->volumeBox()));

		// The display puts another 2D view first; the panel's objects still leave the view they are in.
		InteractiveView* inserted = display.addView2D(0);
		ASSERT_EQ(display.view2D(0), inserted);
		panel.reset();
		EXPECT_FALSE(first2D->glView()->hasObject(nullptr));
		for (GlObject* object : first2D->glView()->objects())
			EXPECT_EQ(dynamic_cast<CT::GlProjectiveObject*>(object), nullptr);
		for (InteractiveView* view : group->views())
			for (GlObject* object : view->glView()->objects())
				EXPECT_EQ(dynamic_cast<ReconstructionAlgorithmController::Box*>(object), nullptr);
		EXPECT_EQ(display.allViews().size(), viewsBefore + 1);
	}
}
