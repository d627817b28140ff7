// Volumes in the main window: the three slice views and the 2D view show a volume's planes through
// its centre in a window from its own range (or the one its display options set), the wheel moves
// a view through the planes and the 3D view's planes follow, and the 3D view draws the volume as
// its three planes. The host program's screenshot of a phantom shows its central slice.
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlViews.h"
#include "host/gui/GlVolumePlanes.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/SharedImageSet.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/VolumeViewSupport.h"
#include "tests/host/app/ProgramRun.h"
#include "tests/reconstruction/AnalyticPhantoms.h"
#include "tests/support/GlContext.h"

#include <QCoreApplication>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>

namespace Kestrion::Test
{
	namespace
	{
		constexpr int kVolumeSize = 32;

		/// The head phantom sampled at the voxel centres of a 32^3 volume of 1 mm voxels, with a
		/// little noise and a few hot voxels (which a window from the full range would make flat).
		std::unique_ptr<SharedImageSet> phantomVolume()
		{
			const auto phantom = CT::ReconstructionTest::sheppLogan(15.0);
			ImageDescriptor d(PixelType::Float, kVolumeSize, kVolumeSize, kVolumeSize);
			d.isMetric = true;
			auto image = std::make_unique<TypedImage<float>>(d);
			std::mt19937 random(7);
			std::normal_distribution<double> noise(0.0, 0.01);
			for (int z = 0; z < kVolumeSize; ++z)
				for (int y = 0; y < kVolumeSize; ++y)
					for (int x = 0; x < kVolumeSize; ++x)
					{
						const Eigen::Vector3d p = (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5 - 0.5 * kVolumeSize));
						(*image)[(std::int64_t(z) * kVolumeSize + y) * kVolumeSize + x] = float(CT::ReconstructionTest::density(phantom, p) + noise(random));
					}
			for (int i = 0; i < 20; ++i)
				(*image)[std::int64_t(i) * 1543 % image->elementCount()] = 50.0f;
			auto set = std::make_unique<SharedImageSet>();
			set->add(std::move(image));
			set->setModality(Data::Modality::CT);
			return set;
		}

		class VolumeViews : public GlTest
		{
		protected:
			void SetUp() override
			{
				GlTest::SetUp();
				window.resize(1280, 800);
				volume = window.dataModel()->add(phantomVolume());
				window.show();
				QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
				// As the host program does once the window is laid out.
				window.displayWidget()->fitVolumeViews();
			}

			SharedImageSet& set() const { return static_cast<SharedImageSet&>(*volume); }
			const MemImage& mem() const { return *set().get(0)->mem(); }

			/// What the slice view shows, sampled at the voxel centres of its plane.
			static std::vector<double> shown(InteractiveView& view)
			{
				auto& slice = static_cast<GlSliceView&>(*view.glView());
				const auto [u, v] = planeAxes(slice.shownAxis());
				const Eigen::Vector3i size = slice.shownImage().first->get(-1)->descriptor().dimensions();
				return sampledPlane(view.grab().toImage(), size[u], size[v], 1.0, slice.shownAxis() != 2);
			}

			MainWindowBase window;
			Data* volume = nullptr;
		};
	}

	TEST_F(VolumeViews, SliceViewsShowTheCentralPlanesInTheDataWindow)
	{
		DisplayWidgetMulti& display = *window.displayWidget();
		ViewGroup& group = *display.viewGroup(0);
		const IntensityWindow window = percentileWindow(mem());
		struct Case
		{
			InteractiveView* view;
			int axis;
		};
		for (const Case& c : {Case{display.view2D(0), 2}, Case{group.views()[0], 2}, Case{group.views()[1], 1}, Case{group.views()[2], 0}})
		{
			SCOPED_TRACE(c.axis);
			auto& slice = static_cast<GlSliceView&>(*c.view->glView());
			ASSERT_EQ(slice.shownImage().first, &set());
			EXPECT_EQ(slice.shownAxis(), c.axis);
			EXPECT_EQ(slice.currentSlice(), kVolumeSize / 2 - 1);
			const std::vector<double> grey = shown(*c.view);
			EXPECT_GT(pearson(grey, windowedPlane(mem(), c.axis, kVolumeSize / 2 - 1, window)), 0.9);
			EXPECT_LE(saturatedShare(grey), 0.1);
			// Not a flat picture: the phantom's inside, its ventricles and its shell differ.
			EXPECT_GT(std::set<double>(grey.begin(), grey.end()).size(), 20u);
		}

		// A window of the display options is the window shown.
		set().components().getOrCreate<DisplayOptions2d>(set()).setWindowing(0.25, 0.2);
		const std::vector<double> grey = shown(*group.views()[0]);
		const std::vector<double> expected = windowedPlane(mem(), 2, kVolumeSize / 2 - 1, IntensityWindow{0.25, 0.2});
		double difference = 0.0;
		for (size_t i = 0; i < grey.size(); ++i)
			difference += std::abs(grey[i] - expected[i]) / double(grey.size());
		EXPECT_LT(difference, 4.0);
		EXPECT_GT(pearson(grey, expected), 0.95);
	}

	TEST_F(VolumeViews, TheWheelMovesThroughThePlanesAndTheVolumeViewFollows)
	{
		DisplayWidgetMulti& display = *window.displayWidget();
		ViewGroup& group = *display.viewGroup(0);
		InteractiveView& coronal = *group.views()[1];
		auto* planes = dynamic_cast<GlVolumePlanes*>(display.volumeObject(volume, *display.view3D(0)));
		ASSERT_NE(planes, nullptr);
		EXPECT_EQ(planes->slice(1), kVolumeSize / 2 - 1);

		const auto wheel = [&](int delta)
		{
			QWheelEvent event(QPointF(10, 10), coronal.mapToGlobal(QPoint(10, 10)), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
			QCoreApplication::sendEvent(&coronal, &event);
		};
		for (int i = 0; i < 6; ++i)
			wheel(120);
		wheel(-120);
		auto& slice = static_cast<GlSliceView&>(*coronal.glView());
		EXPECT_EQ(slice.currentSlice(), kVolumeSize / 2 - 1 + 5);
		EXPECT_EQ(planes->slice(1), kVolumeSize / 2 - 1 + 5);
		EXPECT_EQ(planes->slice(0), kVolumeSize / 2 - 1) << "the other planes stay";
		const std::vector<double> grey = shown(coronal);
		const IntensityWindow window = percentileWindow(mem());
		EXPECT_GT(pearson(grey, windowedPlane(mem(), 1, kVolumeSize / 2 + 4, window)), 0.9);
		// The wheel stops at the last plane.
		for (int i = 0; i < 40; ++i)
			wheel(120);
		EXPECT_EQ(slice.currentSlice(), kVolumeSize - 1);
	}

	TEST_F(VolumeViews, TheVolumeViewDrawsThreePlanesInsideTheVolumesBox)
	{
		DisplayWidgetMulti& display = *window.displayWidget();
		InteractiveView& view3D = *display.view3D(0);
		GlObject* planes = display.volumeObject(volume, view3D);
		ASSERT_NE(planes, nullptr);
		const Geometry::AlignedBox box = planes->bounds();
		EXPECT_LT((box.min - Eigen::Vector3d::Constant(-16.0)).norm(), 1e-9);
		EXPECT_LT((box.max - Eigen::Vector3d::Constant(16.0)).norm(), 1e-9);
		const QImage picture = view3D.grab().toImage();
		// Grey of the phantom's inside and white of its shell; each corner of the box projects
		// into the view.
		int lit = 0;
		for (int y = 0; y < picture.height(); ++y)
			for (int x = 0; x < picture.width(); ++x)
				lit += qGray(picture.pixel(x, y)) > 40;
		EXPECT_GT(lit, picture.width() * picture.height() / 50);
		// The planes cross at the volume's centre, inside the phantom: neither black nor white.
		const Eigen::Vector3d centre = view3D.project(Eigen::Vector3d::Zero());
		const int grey = qGray(picture.pixel(int(centre.x()), int(centre.y())));
		EXPECT_TRUE(grey > 20 && grey < 200) << grey;
		for (int corner = 0; corner < 8; ++corner)
		{
			const Eigen::Vector3d p(corner & 1 ? 16 : -16, corner & 2 ? 16 : -16, corner & 4 ? 16 : -16);
			const Eigen::Vector3d at = view3D.project(p);
			EXPECT_TRUE(at.x() >= 0 && at.x() < view3D.width() && at.y() >= 0 && at.y() < view3D.height()) << p.transpose();
		}
		// Hidden, the volume leaves the 3D view.
		display.hideData(volume);
		EXPECT_EQ(display.volumeObject(volume, view3D), nullptr);
		EXPECT_FALSE(view3D.glView()->hasObject(planes));
	}

	TEST(VolumeScreenshot, ThePhantomsCentralSliceIsShownUnsaturated)
	{
		const auto dir = std::filesystem::temp_directory_path() / ("kestrion-gui-volume-" + std::to_string(::getpid()));
		std::filesystem::create_directories(dir);
		const ProgramResult made = runKestrion(dir, "run SheppLogan --set dim=32 --set type=5126 --output '" + (dir / "phantom.kdat").string() + "'");
		ASSERT_EQ(made.status, 0) << made.err;
		const auto shot = dir / "x.png";
		const ProgramResult result = runKestrion(dir, "gui --input '" + (dir / "phantom.kdat").string() + "' --screenshot '" + shot.string() + "'",
												 "env -u DISPLAY QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_odr_violation=0:detect_leaks=0");
		ASSERT_EQ(result.status, 0) << result.err;
		const QImage picture(QString::fromStdString(shot.string()));
		ASSERT_FALSE(picture.isNull());
		std::string error;
		auto loaded = KestrionFile::load((dir / "phantom.kdat").string(), nullptr, &error);
		ASSERT_EQ(loaded.size(), 1u) << error;
		const auto* phantom = dynamic_cast<SharedImageSet*>(loaded[0].get());
		ASSERT_TRUE(phantom && phantom->get(0) && phantom->get(0)->mem());
		const MemImage& mem = *phantom->get(0)->mem();
		ASSERT_EQ(mem.slices(), 32);

		// The 2D view is the window's top left below the menu bar: black up to the layout's gaps.
		int top = 0;
		while (top < picture.height() && qGray(picture.pixel(0, top)) != 0)
			++top;
		int width = 0, height = 0;
		while (width < picture.width() && qGray(picture.pixel(width, top)) == 0)
			++width;
		while (top + height < picture.height() && qGray(picture.pixel(0, top + height)) == 0)
			++height;
		ASSERT_GT(width, 100);
		ASSERT_GT(height, 100);
		ASSERT_LT(top, 60) << "the menu bar only above the views";
		const std::vector<double> grey = sampledPlane(picture.copy(0, top, width, height), 32, 32);
		EXPECT_GT(pearson(grey, windowedPlane(mem, 2, 15, percentileWindow(mem))), 0.9);
		EXPECT_LE(saturatedShare(grey), 0.1);
		std::filesystem::remove_all(dir);
	}
}
