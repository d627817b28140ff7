// The main window as a user meets it: the 3D view fitted to a projection set's sources and
// detectors and a volume's box, the display options of each set reached from the "View" menu, and
// the settings of a plug-in reached from the "Settings" menu with choices by name.
#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "geometry/PointProjection.h"
#include "gui/ConeBeamDataDisplayHandler.h"
#include "gui/ConeBeamDisplayOptions.h"
#include "host/core/PluginRegistrations.h"
#include "host/core/GlobalSettings.h"
#include "frame/sdk/Parameter.h"
#include "host/gui/DisplayOptions2dWidget.h"
#include "host/gui/DisplayOptionsPanel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/GlMeshSurface.h"
#include "host/gui/GlViews.h"
#include "host/gui/Plots.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/DataDisplayHandlerFactory.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/Mesh.h"
#include "host/settingsui/PropertiesWidget.h"
#include "host/settingsui/SettingsDialog.h"
#include "host/settingsui/SettingsPageDialog.h"
#include "simulation/SyntheticCTFromMeshAlgorithm.h"
#include "tests/gui/GuiPanelSupport.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/GlContext.h"
#include "tests/support/Images.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QMenu>
#include <QMenuBar>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace Kestrion::Test
{
	namespace
	{
		/// The plug-in's display handler, as the host program has it, for the windows of these tests
		/// only: made before the window and dropped after it.
		class ConeBeamHandlerScope
		{
		public:
			ConeBeamHandlerScope()
			{
				const PluginRegistrations::OwnerScope owner(kOwner);
				DataDisplayHandlerFactory::get().registerHandler(CT::ConeBeamDataDisplayHandler::handlerId, [] { return new CT::ConeBeamDataDisplayHandler(); });
			}
			~ConeBeamHandlerScope() { PluginRegistrations::dropOwner(kOwner); }

		private:
			static constexpr const char* kOwner = "main window test";
		};

		class MainWindowScene : public GlTest
		{
		protected:
			void show()
			{
				window.resize(1280, 800);
				window.show();
				QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
				window.displayWidget()->fitVolumeViews();
			}

			ConeBeamHandlerScope handler;
			MainWindowBase window;
		};

		QAction* menuAction(QMenu* menu, const QString& text)
		{
			for (QAction* action : menu->actions())
				if (action->text().remove('&').startsWith(text))
					return action;
			return nullptr;
		}

		/// The rows of a settings window (the class has no meta-object of its own, so findChild
		/// would take any widget for it).
		PropertiesWidget* rowsOf(const QWidget* window)
		{
			for (QWidget* w : window->findChildren<QWidget*>())
				if (auto* rows = dynamic_cast<PropertiesWidget*>(w))
					return rows;
			return nullptr;
		}

		bool isLit(QRgb p) { return qRed(p) + qGreen(p) + qBlue(p) > 120; }
	}

	// Two shots 30 degrees apart and a volume at the centre: every source point and every detector
	// corner projects inside the 3D view, and the picture has the drawn outline there; the view
	// keeps its mode over repaints and keeps the fit when it changes shape.
	TEST_F(MainWindowScene, TheThreeDViewShowsEverySourceAndDetectorOfTwoShots)
	{
		auto shots = circularSet(2, 16, 12);
		CT::Utils::getConeBeamMetadata(*shots)->geometry().angleRange = 30.0;
		auto* set = static_cast<SharedImageSet*>(window.dataModel()->add(std::move(shots)));
		auto volume = std::make_unique<SharedImageSet>(TestSupport::makeImage<float>(16, 16, 16));
		window.dataModel()->add(std::move(volume));
		show();
		InteractiveView* view = window.displayWidget()->view3D(0);
		ASSERT_NE(view, nullptr);
		for (const QSize size : {view->size(), QSize(180, 420)})
		{
			SCOPED_TRACE(size.width());
			view->resize(size);
			const QImage first = view->grab().toImage();
			const QImage picture = view->grab().toImage();
			EXPECT_EQ(first, picture) << "a repaint changes what the view draws";
			std::vector<Eigen::Vector3d> points;
			for (int i = 0; i < 2; ++i)
			{
				const auto rays = CT::Utils::backproject(*set, i, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, ImageMath::TextureCoordinates);
				ASSERT_EQ(rays.size(), 4u);
				points.push_back(rays[0].start());
				for (const auto& ray : rays)
					points.push_back(ray.end());
			}
			// The volume's box, 16 mm about the origin, too.
			for (const Eigen::Vector3d& corner : {Eigen::Vector3d(-8, -8, -8), Eigen::Vector3d(8, 8, 8)})
				points.push_back(corner);
			for (const Eigen::Vector3d& p : points)
			{
				const Eigen::Vector3d w = view->project(p);
				EXPECT_TRUE(w.x() >= 0 && w.y() >= 0 && w.x() < view->width() && w.y() < view->height() && w.z() > 0 && w.z() < 1)
					<< p.transpose() << " at " << w.transpose() << " in " << view->width() << " x " << view->height();
			}
			// Detector corners carry an outline and rays: something is drawn within two pixels.
			for (size_t k = 0; k < points.size() - 2; ++k)
			{
				if (k % 5 == 0)
					continue;
				const Eigen::Vector3d w = view->project(points[k]);
				bool drawn = false;
				for (int dy = -2; dy <= 2; ++dy)
					for (int dx = -2; dx <= 2; ++dx)
					{
						const int x = int(w.x()) + dx, y = int(w.y()) + dy;
						drawn |= x >= 0 && y >= 0 && x < picture.width() && y < picture.height() && isLit(picture.pixel(x, y));
					}
				EXPECT_TRUE(drawn) << "no line at the detector corner " << points[k].transpose();
			}
		}
		EXPECT_EQ(set->components().get<CT::ConeBeamDisplayOptions>()->p_renderMode3d.value(), CT::ConeBeamDisplayOptions::Trajectory);
	}

	// The "View" menu shows the side panel; it lists the sets by name and edits what the views draw.
	TEST_F(MainWindowScene, TheViewMenuOpensEachSetsDisplayOptions)
	{
		auto shots = circularSet(4, 16, 12);
		shots->setName("shots");
		auto* set = static_cast<SharedImageSet*>(window.dataModel()->add(std::move(shots)));
		auto volume = std::make_unique<SharedImageSet>(TestSupport::makeImage<float>(16, 16, 16));
		volume->setName("head");
		Data* head = window.dataModel()->add(std::move(volume));
		show();
		ASSERT_FALSE(window.displayOptionsDock()->isVisible());
		QAction* open = menuAction(window.viewMenu(), "Display Options");
		ASSERT_NE(open, nullptr);
		open->trigger();
		EXPECT_TRUE(window.displayOptionsDock()->isVisible());

		DisplayOptionsPanel* panel = window.displayOptionsPanel();
		ASSERT_EQ(panel->dataChoice()->count(), 2);
		EXPECT_EQ(panel->dataChoice()->itemText(0), "shots");
		EXPECT_EQ(panel->dataChoice()->currentText(), "head") << "the newest set first";
		auto* own = dynamic_cast<DisplayOptions2dWidget*>(panel->sliceOptions());
		ASSERT_NE(own, nullptr);
		own->windowBox()->setValue(123.0);
		EXPECT_DOUBLE_EQ(head->components().get<DisplayOptions2d>()->windowWidth(), 123.0);
		EXPECT_EQ(panel->volumeOptions(), nullptr);

		panel->showOptionsOf(set);
		EXPECT_EQ(panel->dataChoice()->currentText(), "shots");
		ASSERT_NE(panel->sliceOptions(), nullptr);
		EXPECT_TRUE(panel->sliceOptions()->isVisible()) << "the slice views' options are seen at once";
		ASSERT_NE(panel->volumeOptions(), nullptr);
		auto* modes = panel->volumeOptions()->findChild<QComboBox*>();
		ASSERT_NE(modes, nullptr);
		EXPECT_EQ(modes->currentText(), "Trajectory");
		modes->setCurrentIndex(modes->findText("Outline"));
		EXPECT_EQ(set->components().get<CT::ConeBeamDisplayOptions>()->p_renderMode3d.value(), CT::ConeBeamDisplayOptions::Outline);

		window.dataModel()->remove(set);
		EXPECT_EQ(panel->dataChoice()->count(), 1);
		EXPECT_EQ(panel->volumeOptions(), nullptr);
	}

	namespace
	{
		/// A plug-in's settings record: a choice, a flag and a text.
		class SampleSettings : public Configurable
		{
		public:
			SampleSettings()
			{
				mode.setAttribute("values", "None, Standard, Fancy");
				mode.setAttribute("keys", "0,1,5");
				mode.setAttribute("label", "Mode");
				flag.setAttribute("label", "Leave it alone");
				flag.setAttribute("tooltip", "Why one would");
			}
			Parameter<int> mode{"mode", 1, this};
			Parameter<bool> flag{"flag", false, this};
			Parameter<std::string> note{"note", "n", this};
		};
	}

	// The "Settings" menu opens a registered block's window: choices by name, flags as check
	// boxes; applying stores them where the record reads them.
	TEST_F(MainWindowScene, TheSettingsMenuOpensARegisteredBlockWithNamedChoices)
	{
		const auto folder = std::filesystem::temp_directory_path() / ("kestrion-settings-" + std::to_string(::getpid()));
		std::filesystem::create_directories(folder);
		::setenv("KESTRION_SETTINGS_DIR", folder.c_str(), 1);
		auto block = std::make_unique<Properties>("Sample");
		SampleSettings().configuration(block.get());
		block->setAttributes({{"label", "Sample"}});
		if (!SettingsDialog::m_customSettingsSchema.subProperties("Sample"))
			SettingsDialog::addCustomSettings(std::move(block));
		show();
		emit window.settingsMenu()->aboutToShow();
		QAction* open = menuAction(window.settingsMenu(), "Sample");
		ASSERT_NE(open, nullptr);
		open->trigger();
		SettingsPageDialog* dialog = window.findChild<SettingsPageDialog*>();
		ASSERT_NE(dialog, nullptr);
		auto* rows = rowsOf(dialog);
		ASSERT_NE(rows, nullptr);
		QComboBox* mode = rows->choiceBox("mode");
		ASSERT_NE(mode, nullptr);
		EXPECT_EQ(mode->count(), 3);
		EXPECT_EQ(mode->currentText(), "Standard");
		ASSERT_NE(rows->checkBox("flag"), nullptr);
		EXPECT_EQ(rows->checkBox("flag")->toolTip(), "Why one would");
		EXPECT_EQ(rows->editor("mode"), nullptr);
		EXPECT_NE(rows->editor("note"), nullptr);
		mode->setCurrentIndex(mode->findText("Fancy"));
		rows->checkBox("flag")->setChecked(true);
		EXPECT_TRUE(dialog->apply());

		SampleSettings stored;
		GlobalSettings::load("Sample", stored);
		EXPECT_EQ(stored.mode.value(), 5);
		EXPECT_TRUE(stored.flag.value());
		// Opened again, the window shows what is stored.
		SettingsPageDialog* again = window.openSettings("Sample");
		ASSERT_NE(again, nullptr);
		EXPECT_EQ(rowsOf(again)->choiceBox("mode")->currentText(), "Fancy");
		EXPECT_EQ(window.openSettings("Nothing registered"), nullptr);
		SettingsDialog::m_customSettingsSchema.deleteSubProperty(SettingsDialog::m_customSettingsSchema.subProperties("Sample"));
		::unsetenv("KESTRION_SETTINGS_DIR");
		std::filesystem::remove_all(folder);
	}
}

namespace Kestrion::Test
{
	namespace
	{
		int countIn(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& test)
		{
			int n = 0;
			for (int y = std::max(area.top(), 0); y <= std::min(area.bottom(), image.height() - 1); ++y)
				for (int x = std::max(area.left(), 0); x <= std::min(area.right(), image.width() - 1); ++x)
					n += test(image.pixel(x, y));
			return n;
		}
	}

	// Labels of points are written as text beside them (a track number "17" is two digits wide),
	// and a label point of no size draws no square of its own.
	TEST_F(MainWindowScene, PointLabelsAreWrittenAsText)
	{
		InteractiveView view(std::make_unique<GlVolumeView>());
		view.resize(200, 120);
		auto& volume = static_cast<GlVolumeView&>(*view.glView());
		volume.setCamera(Eigen::Vector3d(0, 0, 100), Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitY());
		GlPoint label(Eigen::Vector3d::Zero());
		label.setLabelText("17");
		label.setLabelColor(Eigen::Vector4d(1, 0, 1, 1));
		label.setColor(Eigen::Vector4d(1, 0, 1, 1));
		label.setPointSize(0.0);
		volume.addObject(&label);
		const auto magenta = [](QRgb p) { return qRed(p) > 120 && qBlue(p) > 120 && qGreen(p) < 80; };
		label.setLabelVisible(false);
		const QImage hidden = view.grab().toImage();
		const Eigen::Vector3d at = view.project(Eigen::Vector3d::Zero());
		const QRect beside(int(at.x()) - 2, int(at.y()) - 10, 30, 20);
		EXPECT_LE(countIn(hidden, beside, magenta), 1) << "without its label the point is a single pixel";
		label.setLabelVisible(true);
		const QImage shown = view.grab().toImage();
		EXPECT_GT(countIn(shown, beside, magenta), 15);
		EXPECT_EQ(countIn(shown, QRect(int(at.x()) - 1, int(at.y()) - 1, 3, 3), magenta), 0) << "a label point draws no square";
		// Two digits: ink in both halves of the text's width.
		const QFontMetrics metrics(view.font());
		const int half = metrics.horizontalAdvance("1");
		EXPECT_GT(countIn(shown, QRect(int(at.x()) + 3, int(at.y()) - 10, half, 20), magenta), 3);
		EXPECT_GT(countIn(shown, QRect(int(at.x()) + 3 + half, int(at.y()) - 10, half, 20), magenta), 3);
		volume.removeObject(&label);
	}

	// The cost plot says what its axes are: numbers at the major grid lines and the axis titles.
	TEST_F(MainWindowScene, PlotsWriteAxisNumbersAndTitles)
	{
		auto* plot = new GlPlotView("iterations", "cost function");
		PlotView view(plot);
		view.resize(300, 200);
		plot->setGrid(true, false, true, false);
		plot->addPlot2d(std::vector<double>{40.0, 20.0, 12.0, 9.0, 8.0, 7.5}, "r-");
		const auto light = [](QRgb p) { return qGray(p) > 170 && std::abs(qRed(p) - qBlue(p)) < 30; };
		const QImage picture = view.grab().toImage();
		// Numbers along the bottom edge and the left edge, titles at the top left and bottom right.
		EXPECT_GT(countIn(picture, QRect(0, picture.height() - 14, picture.width(), 14), light), 30);
		EXPECT_GT(countIn(picture, QRect(0, 20, 24, picture.height() - 40), light), 30);
		EXPECT_GT(countIn(picture, QRect(0, 0, 120, 16), light), 30);
		EXPECT_EQ(PlotView::axisLabel(2.0, true), "100");
		EXPECT_EQ(PlotView::axisLabel(-1e-17, false), "0");
		EXPECT_EQ(PlotView::axisLabel(0.25, false), "0.25");
	}
}

namespace Kestrion::Test
{
	// The synthetic-CT panel's input mesh is seen in the 3D view: the sphere's centre is covered
	// by lit surface, a point two radii beside it is not.
	TEST_F(MainWindowScene, TheSyntheticCTPanelsMeshIsDrawnInTheThreeDView)
	{
		auto mesh = std::make_unique<Mesh>(Mesh::icosphere(Eigen::Vector3d(10, -5, 3), 20.0, 2));
		mesh->setName("sphere");
		Data* sphere = window.dataModel()->add(std::move(mesh));
		const RegisteredControllerFactory panels;
		auto algorithm = std::make_unique<CT::SyntheticCTFromMeshAlgorithm>(static_cast<Mesh*>(sphere), nullptr);
		algorithm->setFactoryInfo({"CT.SyntheticCTFromMesh", "CT;Synthetic CT From Mesh", DataList{sphere}});
		ASSERT_NE(window.addAlgorithm(std::move(algorithm)), nullptr);
		show();
		InteractiveView* view = window.displayWidget()->view3D(0);
		auto* surface = dynamic_cast<GlMeshSurface*>(window.displayWidget()->volumeObject(sphere, *view));
		ASSERT_NE(surface, nullptr);
		const QImage picture = view->grab().toImage();
		EXPECT_EQ(surface->lastTriangleCount(), 320);
		const auto litAt = [&](const Eigen::Vector3d& world) {
			const Eigen::Vector3d w = view->project(world);
			return qGray(picture.pixel(int(w.x()), int(w.y()))) > 40;
		};
		EXPECT_TRUE(litAt(Eigen::Vector3d(10, -5, 3)));
		// Beside the sphere across the view: along the camera's right direction.
		const GL::ViewState& state = view->glView()->viewState();
		const Eigen::Vector3d right = state.modelView.block<1, 3>(0, 0).transpose().normalized();
		EXPECT_FALSE(litAt(Eigen::Vector3d(10, -5, 3) + 45.0 * right));
	}
}
