// The grid distortion correction's panel on a rendered grid plate: circles of the detected beads
// and points of the fitted lattice inside the usable area, only the selected frame's shown, the
// similarity curves of the grid search in debug mode, and a missing detection placed by a click,
// refused before any detection and on a frame without a detection list.
#include "correction/GridBasedDistortionCorrection.h"
#include "frame/sdk/Tensor.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/GridBasedDistortionCorrectionController.h"
#include "host/core/LogCapture.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/Manipulators.h"
#include "tests/correction/GridPlate.h"
#include "tests/gui/GuiPanelSupport.h"
#include "tests/support/GlContext.h"

#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace Kestrion::Test
{
	using CT::GridBasedDistortionCorrection;
	using CT::GridBasedDistortionCorrectionController;
	using Detections = GridBasedDistortionCorrection::Detections;

	namespace
	{
		constexpr const char* gridLogCategory = "CT.GridBasedDistortionCorrection.Controller";

		/// Lattice positions of frame k that the panel is to show, worked out here.
		std::vector<Eigen::Vector2d> latticeInside(const GridBasedDistortionCorrection& correction, int k)
		{
			std::vector<Eigen::Vector2d> inside;
			const Eigen::Matrix3d& M = *correction.gridTransforms()[size_t(k)];
			for (int a = -20; a <= 19; ++a)
				for (int b = -20; b <= 19; ++b)
				{
					const Eigen::Vector3d h = M * Eigen::Vector3d(a, b, 1.0);
					const Eigen::Vector2d p(h.x() / h.z(), h.y() / h.z());
					if (correction.isInsideCropRadius(p, k))
						inside.push_back(p);
				}
			return inside;
		}

		size_t objectCount(const GridBasedDistortionCorrectionController& panel)
		{
			size_t n = 0;
			for (const auto& frame : panel.beadCircles())
				n += frame.size();
			for (const auto& frame : panel.latticePoints())
				n += frame.size();
			return n;
		}

		class GridCorrectionPanel : public GlTest
		{
		};
	}

	TEST_F(GridCorrectionPanel, DetectionsLatticeSimilarityAndPlacedDetections)
	{
		// Two frames of one plate image (rendering is the slow part), the beads found by the
		// quicker of the two detectors.
		auto projections = GridPlate::makeProjections({1.5});
		ASSERT_TRUE(projections->add(projections->getShared(0)));
		GridBasedDistortionCorrection correction(*projections);
		correction.p_beadDetectionMode.setValue(GridBasedDistortionCorrection::HoughTransform);
		MainWindowBase window;
		DisplayWidgetMulti& display = *window.displayWidget();
		InteractiveView* view = display.view2D(0);
		const size_t viewsBefore = display.allViews().size();

		const CT::CTAlgorithmControllerFactory factory;
		std::unique_ptr<AlgorithmController> made(factory.create(&correction));
		auto* panel = dynamic_cast<GridBasedDistortionCorrectionController*>(made.get());
		ASSERT_NE(panel, nullptr);
		panel->setMainWindow(&window);
		panel->init();
		GlPlotView& similarity = *panel->similarityPlot();
		EXPECT_EQ(similarity.xTitle(), "T");
		EXPECT_EQ(similarity.yTitle(), "Similarity");
		EXPECT_EQ(display.allViews().size(), viewsBefore + 1);
		ASSERT_NE(panel->selectMissingDetectionButton(), nullptr);
		EXPECT_EQ(panel->selectMissingDetectionButton()->text(), "Select Missing Detection");

		// Nothing before a detection run, and no placement either.
		EXPECT_EQ(objectCount(*panel), 0u);
		{
			Log::Capture log;
			QTest::mouseClick(panel->selectMissingDetectionButton(), Qt::LeftButton);
			EXPECT_EQ(log.entries(gridLogCategory, Log::Warning).size(), 1u);
			EXPECT_TRUE(panel->placementPoints().empty());
		}

		// The algorithm's action, from its button in the panel.
		QPushButton* detect = shownButton(*panel, "Detect grid");
		ASSERT_NE(detect, nullptr);
		QTest::mouseClick(detect, Qt::LeftButton);
		ASSERT_TRUE(correction.detections());
		const Detections& found = *correction.detections();
		ASSERT_EQ(found.size(), 2u);
		ASSERT_EQ(panel->beadCircles().size(), 2u);
		ASSERT_EQ(panel->latticePoints().size(), 2u);
		for (int f = 0; f < 2; ++f)
		{
			SCOPED_TRACE(f);
			const auto& circles = panel->beadCircles()[size_t(f)];
			ASSERT_GT(found[size_t(f)].size(), 40u);
			ASSERT_EQ(circles.size(), found[size_t(f)].size());
			for (size_t k = 0; k < circles.size(); ++k)
			{
				const auto& bead = found[size_t(f)][k];
				EXPECT_EQ(circles[k]->center(), Eigen::Vector3d(bead.center.x(), bead.center.y(), 0.0));
				EXPECT_EQ(circles[k]->radius(), bead.radius);
				EXPECT_EQ(circles[k]->visible(), f == 0);
				EXPECT_FALSE(circles[k]->labelVisible());
				EXPECT_TRUE(view->glView()->hasObject(circles[k].get()));
			}
			const std::vector<Eigen::Vector2d> inside = latticeInside(correction, f);
			const auto& points = panel->latticePoints()[size_t(f)];
			ASSERT_GT(inside.size(), 40u);
			ASSERT_LT(inside.size(), 1600u);
			ASSERT_EQ(points.size(), inside.size());
			for (size_t k = 0; k < points.size(); ++k)
			{
				EXPECT_EQ(*points[k]->point(), Eigen::Vector3d(inside[k].x(), inside[k].y(), 0.0));
				EXPECT_EQ(points[k]->visible(), f == 0);
			}
		}
		EXPECT_EQ(panel->lastBeadRadius(), found[1].back().radius);
		// Debug mode was off: no curve.
		EXPECT_TRUE(similarity.plots().empty());

		// Another frame: the same objects, the other frame's shown.
		const size_t objects = view->glView()->objects().size();
		projections->setSelection(Selection(std::vector<int>{1}));
		EXPECT_EQ(view->glView()->objects().size(), objects);
		for (int f = 0; f < 2; ++f)
		{
			for (const auto& circle : panel->beadCircles()[size_t(f)])
				EXPECT_EQ(circle->visible(), f == 1);
			for (const auto& point : panel->latticePoints()[size_t(f)])
				EXPECT_EQ(point->visible(), f == 1);
		}

		// A missing bead clicked on frame 1 joins its detections.
		QTest::mouseClick(panel->selectMissingDetectionButton(), Qt::LeftButton);
		ASSERT_EQ(panel->placementPoints().size(), 1u);
		auto* placement = panel->placementPoints()[0].point.get();
		EXPECT_TRUE(view->glView()->hasObject(placement));
		EXPECT_TRUE(placement->manipulator()->placementMode());
		const double radius = panel->lastBeadRadius();
		const size_t before = found[1].size();
		ASSERT_TRUE(placement->manipulator()->placePoint(Eigen::Vector3d(3.5, -4.0, 0.0)));
		const Detections& edited = *correction.detections();
		ASSERT_EQ(edited[1].size(), before + 1);
		EXPECT_EQ(edited[0].size(), found[0].size());
		const auto& added = edited[1].back();
		EXPECT_EQ(added.center, Eigen::Vector2d(3.5, -4.0));
		EXPECT_EQ(added.radius, radius);
		EXPECT_FALSE(added.isInlier);
		EXPECT_FALSE(added.gridIndex);
		EXPECT_EQ(added.quality, 0.0);
		EXPECT_FALSE(view->glView()->hasObject(placement));
		EXPECT_EQ(panel->placementPoints().size(), 1u);
		ASSERT_EQ(panel->beadCircles()[1].size(), before + 1);
		EXPECT_EQ(panel->beadCircles()[1].back()->center(), Eigen::Vector3d(3.5, -4.0, 0.0));
		EXPECT_TRUE(panel->beadCircles()[1].back()->visible());

		// A frame the lists do not reach: refused at the start, and at the click when the frame
		// changed during a placement.
		ASSERT_TRUE(projections->add(projections->getShared(0)));
		QTest::mouseClick(panel->selectMissingDetectionButton(), Qt::LeftButton);
		auto* pending = panel->placementPoints().back().point.get();
		projections->setSelection(Selection(std::vector<int>{2}));
		{
			Log::Capture log;
			QTest::mouseClick(panel->selectMissingDetectionButton(), Qt::LeftButton);
			EXPECT_EQ(panel->placementPoints().size(), 2u);
			ASSERT_TRUE(pending->manipulator()->placePoint(Eigen::Vector3d(1, 1, 0)));
			EXPECT_EQ(log.entries(gridLogCategory, Log::Warning).size(), 2u);
		}
		EXPECT_EQ(correction.detections()->size(), 2u);
		EXPECT_EQ((*correction.detections())[1].size(), before + 1);
		EXPECT_FALSE(view->glView()->hasObject(pending));

		// Debug mode: one curve of similarity over the period per frame's grid search.
		correction.p_debugMode.setValue(true);
		ASSERT_EQ(correction.getGridParams(), 0);
		ASSERT_EQ(similarity.plots().size(), 2u);
		EXPECT_FALSE(panel->similarityPlotView()->isHidden());
		const Tensor<1>::ConstAccess periods(*correction.debugPlotPeriods()), values(*correction.debugPlotValues());
		const auto& curve = similarity.plots()[1].points;
		ASSERT_EQ(curve.size(), size_t(correction.debugPlotValues()->bufferLength()));
		for (size_t k = 0; k < curve.size(); ++k)
			EXPECT_EQ(curve[k], Eigen::Vector2d(periods.data()[k], values.data()[k])) << k;

		// The display puts another 2D view first; the panel's objects still leave the view they are in.
		InteractiveView* inserted = display.addView2D(0);
		ASSERT_EQ(display.view2D(0), inserted);
		made.reset();
		for (GlObject* object : view->glView()->objects())
		{
			EXPECT_EQ(dynamic_cast<GlCircle*>(object), nullptr);
			EXPECT_EQ(dynamic_cast<GlPoint*>(object), nullptr);
			EXPECT_EQ(dynamic_cast<GridBasedDistortionCorrectionController::PlacementPoint*>(object), nullptr);
		}
		EXPECT_EQ(display.allViews().size(), viewsBefore + 1);
	}
}
