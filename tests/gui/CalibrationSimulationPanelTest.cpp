// The panel of simulated phantom acquisitions on a real (small) simulation: the parameters without
// the embedded geometry, the geometry editor beside it, the marker crosses of the shown frame,
// the undistorted set following the distorted one, and a teardown that frees everything once.
#include "calibration/ConeBeamCalibrationSimulationAlgorithm.h"
#include "gui/ConeBeamCalibrationSimulationAlgorithmController.h"
#include "gui/ConeBeamGeometryController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PointCloud.h"
#include "host/lib/SharedImageSet.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/GlContext.h"
#include "tests/support/ShaderRepository.h"

#include <gtest/gtest.h>

namespace Kestrion::Test
{
	using CT::ConeBeamCalibrationSimulationAlgorithm;
	using CT::ConeBeamCalibrationSimulationAlgorithmController;

	namespace
	{
		class CalibrationSimulationPanel : public GlTest
		{
		protected:
			Kestrion::Test::ShaderRepository shaders;
			MainWindowBase window;
		};

		/// Crosses shown, as (colour, position) pairs.
		std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> crosses(const ConeBeamCalibrationSimulationAlgorithmController& panel)
		{
			std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> out;
			for (const auto& p : panel.markerPoints())
			{
				EXPECT_TRUE(p && panel.markerView()->glView()->hasObject(p.get()));
				const GlPoint* point = p->annotation();
				EXPECT_TRUE(point->showPointsAsCrosses());
				EXPECT_DOUBLE_EQ(point->alpha(), 0.5);
				out.emplace_back(point->color().head<3>(), *point->point());
			}
			return out;
		}

		void expectFrameMarkers(const ConeBeamCalibrationSimulationAlgorithmController& panel, const ConeBeamCalibrationSimulationAlgorithm& simulation, int frame)
		{
			SCOPED_TRACE("frame " + std::to_string(frame));
			const auto& red = simulation.markerProjectionNoDistortion()[size_t(frame)];
			const auto& blue = simulation.markerProjectionDistortion()[size_t(frame)];
			const auto shown = crosses(panel);
			ASSERT_EQ(shown.size(), red.size() + blue.size());
			for (size_t k = 0; k < shown.size(); ++k)
			{
				const bool isRed = k < red.size();
				const Eigen::Vector2d& expected = isRed ? red[k] : blue[k - red.size()];
				EXPECT_EQ(shown[k].first, isRed ? Eigen::Vector3d(1, 0, 0) : Eigen::Vector3d(0, 0, 1)) << k;
				EXPECT_EQ(shown[k].second, Eigen::Vector3d(expected.x(), expected.y(), 0.0)) << k;
			}
		}
	}

	TEST_F(CalibrationSimulationPanel, ComputeShowsBothSetsAndTheFocusFramesMarkers)
	{
		PointCloud cloud({{0, 0, 0}, {20, 0, 10}, {-15, 10, -20}});
		auto simulation = std::make_unique<ConeBeamCalibrationSimulationAlgorithm>(std::vector<PointCloud*>{&cloud});
		simulation->width = simulation->height = 64;
		simulation->numberOfFrames = 3;
		simulation->spacing = Eigen::Vector3d::Constant(2.0);
		simulation->addPoissonNoise = false;
		simulation->phantomNoiseStd = 0.0;
		auto panel = std::make_unique<ConeBeamCalibrationSimulationAlgorithmController>(simulation.get());
		window.addController(panel.get(), "Calibration Simulation");
		panel->init();

		// The embedded geometry is edited beside the panel, not in it.
		ASSERT_TRUE(panel->geometryController());
		EXPECT_EQ(panel->geometryController()->getDecorator()->panel(), panel->geometryController());
		EXPECT_TRUE(panel->geometryController()->getDecorator()->isExpanded());
		EXPECT_FALSE(panel->parameterEditor()->properties().subProperties("Geometry"));
		ASSERT_TRUE(panel->markerView());
		EXPECT_TRUE(panel->markerPoints().empty());

		panel->onCompute();
		ASSERT_EQ(panel->lastStatus(), 0);
		EXPECT_FALSE(window.displayWidget()->view2D(0)->isVisibleTo(window.displayWidget()));
		// The two simulated sets first (the display may add what the window received after them).
		const DataList& shown = panel->markerView()->visibleData();
		ASSERT_GE(shown.size(), 2u);
		auto* distorted = dynamic_cast<SharedImageSet*>(shown[0]);
		auto* undistorted = dynamic_cast<SharedImageSet*>(shown[1]);
		ASSERT_TRUE(distorted && undistorted);
		EXPECT_TRUE(window.dataModel()->contains(distorted));
		ASSERT_EQ(simulation->markerProjectionDistortion().size(), 3u);
		EXPECT_EQ(undistorted->focusIndex(), distorted->focusIndex());
		expectFrameMarkers(*panel, *simulation, distorted->focusIndex());

		// Another frame of the distorted set: the undistorted one follows, the crosses move.
		const int other = distorted->focusIndex() == 0 ? 2 : 0;
		distorted->setSelection(Selection(std::vector<int>{other}));
		EXPECT_EQ(undistorted->focusIndex(), other);
		expectFrameMarkers(*panel, *simulation, other);

		// A second compute: still one reaction on the new distorted set.
		panel->onCompute();
		auto* again = dynamic_cast<SharedImageSet*>(panel->markerView()->visibleData()[0]);
		ASSERT_TRUE(again && again != distorted);
		again->setSelection(Selection(std::vector<int>{1}));
		{
			SCOPED_TRACE("second compute");
			expectFrameMarkers(*panel, *simulation, 1);
		}
		distorted->setSelection(Selection(std::vector<int>{0}));
		expectFrameMarkers(*panel, *simulation, 1);

		// A set whose focus lies beyond the marker lists shows no marker.
		auto longer = circularSet(6, 8, 8);
		longer->setSelection(Selection(std::vector<int>{5}));
		panel->updateMarkerProjections(longer.get());
		EXPECT_TRUE(panel->markerPoints().empty());

		// The panel goes first, then the simulation with its geometry algorithm: each freed once.
		panel.reset();
		EXPECT_TRUE(window.controllers().empty());
		simulation.reset();
	}
}
