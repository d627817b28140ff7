// The geometry algorithm's plot of the per-frame geometry: hidden and empty while "plotGeometry"
// is off, nine named series of the frames' world-to-detector matrices and sources when on (zero
// relative to the selected generator itself), the current-frame markers following the selection,
// control-point markers of a motion model, and no plot for a set in the legacy representation.
#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/SourceDataComponent.h"
#include "geometry/MotionModelGenerator.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/GeometryAlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Pose.h"
#include "optimisation/GeometryAlgorithm.h"
#include "tests/optimisation/OptimisationFixtures.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace Kestrion::Test
{
	using CT::GeometryAlgorithmController;

	namespace
	{
		/// The nine values of frame i worked out from its components.
		std::array<double, 9> frameValues(SharedImageSet& set, int i)
		{
			Eigen::Vector3d t, a;
			Pose::matToEuler(CT::DetectorDataComponent::get(set, i)->p_matrixWorldToDetector.value(), t, a);
			const Eigen::Vector3d s = CT::SourceDataComponent::get(set, i)->p_locationSourceInDetectorSpace.value();
			return {t.x(), t.y(), t.z(), a.x(), a.y(), a.z(), s.x(), s.y(), s.z()};
		}

		/// The plots of one style, in order.
		std::vector<const GlPlotView::Plot*> plotsOfStyle(const GlPlotView& plot, const std::string& style)
		{
			std::vector<const GlPlotView::Plot*> found;
			for (const auto& p : plot.plots())
				if (p.info.style == style)
					found.push_back(&p);
			return found;
		}

		class GeometryPlotPanel : public testing::Test
		{
		protected:
			std::unique_ptr<GeometryAlgorithmController> open(CT::GeometryAlgorithm& algorithm)
			{
				const CT::CTAlgorithmControllerFactory factory;
				std::unique_ptr<AlgorithmController> made(factory.create(&algorithm));
				auto* panel = dynamic_cast<GeometryAlgorithmController*>(made.get());
				EXPECT_NE(panel, nullptr);
				if (!panel)
					return nullptr;
				made.release();
				panel->setMainWindow(&window);
				panel->init();
				return std::unique_ptr<GeometryAlgorithmController>(panel);
			}

			MainWindowBase window;
		};
	}

	TEST_F(GeometryPlotPanel, NineSeriesOfTheFramesGeometryWhileSwitchedOn)
	{
		auto set = CT::OptimisationTest::modernScan(8);
		CT::ConeBeamMetadata& metadata = *CT::ConeBeamMetadata::get(*set);
		CT::GeometryAlgorithm algorithm(*set);
		auto panel = open(algorithm);
		ASSERT_NE(panel, nullptr);
		GlPlotView& plot = *panel->plot();
		EXPECT_EQ(plot.xTitle(), "frames");
		EXPECT_EQ(plot.yTitle(), "deg/mm");
		EXPECT_EQ(plot.grid(), (std::array<bool, 4>{true, false, true, true}));
		const auto views = window.displayWidget()->allViews();
		EXPECT_NE(std::find(views.begin(), views.end(), panel->plotView()), views.end());

		// Off: hidden, no series.
		EXPECT_TRUE(panel->plotView()->isHidden());
		EXPECT_FALSE(plot.legend()->visible());
		EXPECT_TRUE(plot.plots().empty());

		algorithm.p_plotGeometry.setValue(true);
		EXPECT_FALSE(panel->plotView()->isHidden());
		// The editor shows the new value once the event loop is back.
		QCoreApplication::processEvents();
		const auto shown = panel->parameterEditor()->findItems("plotGeometry", Qt::MatchExactly);
		ASSERT_EQ(shown.size(), 1);
		EXPECT_EQ(shown[0]->text(1), "1");
		EXPECT_TRUE(plot.legend()->visible());
		EXPECT_EQ(plot.legend()->title(), "Geometry parameters");
		const auto& legend = plot.legend()->entries();
		ASSERT_EQ(legend.size(), 9u);
		const int n = set->size();
		for (size_t k = 0; k < 9; ++k)
		{
			SCOPED_TRACE(GeometryAlgorithmController::series[k].name);
			EXPECT_EQ(legend[k].name, GeometryAlgorithmController::series[k].name);
			EXPECT_EQ(legend[k].plot.style, GeometryAlgorithmController::series[k].style);
			const GlPlotView::Plot* curve = plot.plot(legend[k].plot.id);
			ASSERT_NE(curve, nullptr);
			ASSERT_EQ(curve->points.size(), size_t(n));
			for (int i = 0; i < n; ++i)
			{
				EXPECT_EQ(curve->points[size_t(i)].x(), double(i));
				EXPECT_EQ(curve->points[size_t(i)].y(), frameValues(*set, i)[k]) << i;
			}
		}
		// The names of the table, in its order.
		EXPECT_EQ(legend[0].name, "Translation X");
		EXPECT_EQ(legend[4].name, "Rotation Y");
		EXPECT_EQ(legend[8].name, "Source Z");
		EXPECT_EQ(legend[6].plot.style, "r.");

		// One current-frame marker per series, at the focus frame; another frame moves them.
		auto markers = plotsOfStyle(plot, "wn*");
		ASSERT_EQ(markers.size(), 9u);
		EXPECT_EQ(markers[3]->points, std::vector<Eigen::Vector2d>{Eigen::Vector2d(0, frameValues(*set, 0)[3])});
		set->setSelection(Selection(std::vector<int>{5}));
		markers = plotsOfStyle(plot, "wn*");
		ASSERT_EQ(markers.size(), 9u);
		for (size_t k = 0; k < 9; ++k)
			EXPECT_EQ(markers[k]->points, std::vector<Eigen::Vector2d>{Eigen::Vector2d(5, frameValues(*set, 5)[k])}) << k;
		EXPECT_TRUE(plotsOfStyle(plot, "yn*").empty());

		// Relative to the selected generator itself every curve is zero.
		algorithm.p_plotRelativeTo.setValue(metadata.p_selectedGenerator.value());
		ASSERT_EQ(plot.legend()->entries().size(), 9u);
		for (const auto& entry : plot.legend()->entries())
			for (const Eigen::Vector2d& p : plot.plot(entry.plot.id)->points)
				EXPECT_NEAR(p.y(), 0.0, 1e-9) << entry.name;

		// Off again: hidden and empty.
		algorithm.p_plotGeometry.setValue(false);
		EXPECT_TRUE(panel->plotView()->isHidden());
		EXPECT_TRUE(plot.plots().empty());
		EXPECT_TRUE(plot.legend()->entries().empty());
	}

	TEST_F(GeometryPlotPanel, ControlPointMarkersOfAMotionModelInsideTheFrames)
	{
		auto set = CT::OptimisationTest::modernScan(9);
		CT::ConeBeamMetadata& metadata = *CT::ConeBeamMetadata::get(*set);
		ASSERT_FALSE(metadata.addGenerator(std::make_unique<CT::MotionModelGenerator>(*set), true).empty());
		const auto* generator = dynamic_cast<const CT::MotionModelGenerator*>(metadata.selectedGenerator()->get());
		ASSERT_NE(generator, nullptr);
		const std::vector<double> locations = generator->motionModel().controlPointLocations();
		ASSERT_GE(locations.size(), 2u);
		ASSERT_EQ(locations.back(), 1.0);
		ASSERT_EQ(generator->motionModel().transformations().size(), 9u);

		CT::GeometryAlgorithm algorithm(*set);
		algorithm.p_plotGeometry.setValue(true);
		auto panel = open(algorithm);
		ASSERT_NE(panel, nullptr);
		const auto markers = plotsOfStyle(*panel->plot(), "yn*");
		ASSERT_EQ(markers.size(), 9u);
		for (size_t k = 0; k < 9; ++k)
		{
			ASSERT_EQ(markers[k]->points.size(), locations.size()) << k;
			for (size_t j = 0; j < locations.size(); ++j)
			{
				const double x = locations[j] * 8.0;
				EXPECT_EQ(markers[k]->points[j].x(), x);
				EXPECT_EQ(markers[k]->points[j].y(), frameValues(*set, int(x))[k]);
			}
			// Location 1 sits on the last frame.
			EXPECT_EQ(markers[k]->points.back().x(), 8.0);
		}

		// A model over more frames than the set holds: markers beyond the last frame are left out.
		ASSERT_TRUE(set->remove(8));
		panel->updatePlotView();
		for (const auto* marker : plotsOfStyle(*panel->plot(), "yn*"))
		{
			EXPECT_EQ(marker->points.size(), locations.size() - 1);
			for (const Eigen::Vector2d& p : marker->points)
				EXPECT_LT(p.x(), 8.0);
		}
	}

	TEST_F(GeometryPlotPanel, ALegacySetGivesNoPlot)
	{
		auto set = CT::OptimisationTest::legacyScan(6);
		ASSERT_EQ(CT::DetectorDataComponent::get(*set, 0), nullptr);
		CT::GeometryAlgorithm algorithm(*set);
		algorithm.p_plotGeometry.setValue(true);
		auto panel = open(algorithm);
		ASSERT_NE(panel, nullptr);
		EXPECT_TRUE(panel->plotView()->isHidden());
		EXPECT_FALSE(panel->plot()->legend()->visible());
		EXPECT_TRUE(panel->plot()->plots().empty());

		// The panel leaves the display with its plot.
		const size_t views = window.displayWidget()->allViews().size();
		panel.reset();
		EXPECT_EQ(window.displayWidget()->allViews().size(), views - 1);
	}
}
