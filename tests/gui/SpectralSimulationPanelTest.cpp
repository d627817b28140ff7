// The spectral X-ray simulation's panel: its two embedded algorithms' panels beside its own, and
// the simulated acquisition geometry in the first 3D view following "visualizeGeometry".
#include "data/ConeBeamRegistrations.h"
#include "geometry/GeometryGeneratorRegistrations.h"
#include "gui/ConeBeamDisplayOptions.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "gui/GeometryAlgorithmController.h"
#include "gui/SpectralXRaySimulationController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlViews.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/OffscreenRenderer.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/SharedImageSet.h"
#include "simulation/SpectralXRaySimulation.h"
#include "tests/gui/GuiPanelSupport.h"
#include "tests/support/GlContext.h"
#include "tests/support/ShaderRepository.h"

#include <gtest/gtest.h>

namespace Kestrion::Test
{
	using CT::ConeBeamDisplayOptions;
	using CT::SpectralXRaySimulation;
	using CT::SpectralXRaySimulationController;

	namespace
	{
		class SpectralSimulationPanel : public GlTest
		{
		protected:
			void SetUp() override
			{
				GlTest::SetUp();
				static const bool registered = [] {
					CT::registerConeBeamDataModel();
					CT::registerGeometryGeneratorCreators();
					if (!DataComponentFactory::get().isRegistered("ConeBeamDisplayOptions"))
						DataComponentFactory::get().registerComponent<ConeBeamDisplayOptions>("ConeBeamDisplayOptions");
					return true;
				}();
				(void)registered;
			}

			/// A simulation without a CT volume, of a few frames, opened as the host opens it.
			SpectralXRaySimulationController* open(bool visualize)
			{
				auto made = std::make_unique<SpectralXRaySimulation>(nullptr, std::vector<Mesh*>{});
				made->setFactoryInfo({"CT.SpectralXRaySimulation", "CT;Spectral X-ray Simulation", {}});
				made->p_frames.setValue(12);
				made->p_visualizeGeometry.setValue(visualize);
				simulation = made.get();
				return dynamic_cast<SpectralXRaySimulationController*>(window.addAlgorithm(std::move(made)));
			}

			Kestrion::Test::ShaderRepository shaders;
			RegisteredControllerFactory factory;
			MainWindowBase window;
			SpectralXRaySimulation* simulation = nullptr;
		};

		int litPixels(const QImage& image)
		{
			int n = 0;
			for (int y = 0; y < image.height(); ++y)
				for (int x = 0; x < image.width(); ++x)
					n += qRed(image.pixel(x, y)) > 60 || qGreen(image.pixel(x, y)) > 60 || qBlue(image.pixel(x, y)) > 60;
			return n;
		}
	}

	TEST_F(SpectralSimulationPanel, ThreePanelsAndTheGeometryInOutlineUntilSwitchedOff)
	{
		auto* panel = open(true);
		ASSERT_NE(panel, nullptr);
		ASSERT_EQ(window.controllers().size(), 3u);
		EXPECT_EQ(window.controllers()[0], panel);
		EXPECT_EQ(window.controllers()[1], panel->matrixController());
		EXPECT_EQ(window.controllers()[2], panel->geometryController());
		EXPECT_EQ(panel->matrixController()->algorithm(), simulation->matrixIoAlgorithm());
		EXPECT_NE(dynamic_cast<DefaultAlgorithmController*>(panel->matrixController()), nullptr);
		ASSERT_NE(panel->geometryController(), nullptr);
		EXPECT_EQ(panel->geometryController()->algorithm(), simulation->geometryAlgorithm());
		for (size_t k = 1; k < 3; ++k)
		{
			EXPECT_FALSE(window.controllers()[k]->getDecorator()->isExpanded()) << k;
			EXPECT_FALSE(window.controllers()[k]->getDecorator()->isClosable()) << k;
		}

		// Outline with the sources, in the first 3D view, although there is no CT volume.
		InteractiveView* view3D = window.displayWidget()->view3D(0);
		CT::ConeBeamGeometryVisualisation* visualisation = panel->visualisation();
		ASSERT_NE(visualisation, nullptr);
		EXPECT_EQ(visualisation->set(), &simulation->previewProjections());
		EXPECT_TRUE(view3D->glView()->hasObject(visualisation));
		EXPECT_EQ(visualisation->renderMode(), ConeBeamDisplayOptions::Outline);
		EXPECT_TRUE(visualisation->drawSources());
		const auto* options = simulation->previewProjections().components().get<ConeBeamDisplayOptions>();
		ASSERT_NE(options, nullptr);
		EXPECT_EQ(options->p_renderMode3d.value(), ConeBeamDisplayOptions::Outline);

		auto* volumeView = dynamic_cast<GlVolumeView*>(view3D->glView());
		ASSERT_NE(volumeView, nullptr);
		volumeView->setViewState(GL::ViewState(Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), Eigen::Vector4i(0, 0, 128, 128)));
		volumeView->setCamera(Eigen::Vector3d(0, -3000, 2000), Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
		OffscreenRenderer renderer;
		const QImage shown = renderer.render(*volumeView, 128, 128);
		EXPECT_GT(litPixels(shown), 100);
		EXPECT_GT(visualisation->lastLineVertexCount(), 0u);
		EXPECT_EQ(visualisation->lastSourceCount(), 12u);

		// Off: nothing drawn, the sources hidden, and the display repaints.
		const int repaints = view3D->updateRequests();
		simulation->p_visualizeGeometry.setValue(false);
		EXPECT_EQ(visualisation->renderMode(), ConeBeamDisplayOptions::Off);
		EXPECT_FALSE(visualisation->drawSources());
		EXPECT_EQ(options->p_renderMode3d.value(), ConeBeamDisplayOptions::Off);
		EXPECT_GT(view3D->updateRequests(), repaints);
		EXPECT_EQ(litPixels(renderer.render(*volumeView, 128, 128)), 0);
		simulation->p_visualizeGeometry.setValue(true);
		EXPECT_EQ(visualisation->renderMode(), ConeBeamDisplayOptions::Outline);

		// Closing takes the three panels and the drawing away.
		EXPECT_TRUE(window.closeAlgorithm(simulation));
		EXPECT_TRUE(window.controllers().empty());
		for (GlObject* object : view3D->glView()->objects())
			EXPECT_EQ(dynamic_cast<CT::ConeBeamGeometryVisualisation*>(object), nullptr);
		expectNoGlError("spectral simulation panel");
	}

	TEST_F(SpectralSimulationPanel, OpenedWithoutVisualisationMakesNoneLater)
	{
		auto* panel = open(false);
		ASSERT_NE(panel, nullptr);
		EXPECT_EQ(window.controllers().size(), 3u);
		EXPECT_EQ(panel->visualisation(), nullptr);
		simulation->p_visualizeGeometry.setValue(true);
		EXPECT_EQ(panel->visualisation(), nullptr);
		for (GlObject* object : window.displayWidget()->view3D(0)->glView()->objects())
			EXPECT_EQ(dynamic_cast<CT::ConeBeamGeometryVisualisation*>(object), nullptr);
	}
}
