/*
 * Adds to the simulation's parameter panel the collapsed panels of its matrix and geometry
 * algorithms and an outline of the projection geometry in the 3D view. init builds these in a
 * fixed order and replaces those of an earlier init. Afterwards a change of p_visualizeGeometry
 * only switches the render mode of the existing visualisation. This object owns the panels and the
 * visualisation, while the main window and the 3D view merely show them, so each is taken out
 * there before it is deleted.
 */
#include "gui/SpectralXRaySimulationController.h"

#include "gui/ConeBeamDisplayOptions.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "gui/GeometryAlgorithmController.h"
#include "gui/NestedPanels.h"
#include "host/core/Log.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/lib/FactoryRegistry.h"
#include "simulation/SpectralXRaySimulation.h"

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.SpectralXRaySimulation.Controller";
	}

	SpectralXRaySimulationController::SpectralXRaySimulationController(SpectralXRaySimulation* simulation)
		: DefaultAlgorithmController(simulation, QString(), true, false)
		, m_simulation(simulation)
	{
	}

	SpectralXRaySimulationController::~SpectralXRaySimulationController()
	{
		// Signals go first, so that no handler runs while the parts it uses are being taken down.
		disconnectAllSignals();
		removeVisualisation();
		NestedPanels::remove(*this, m_matrixController.get());
		m_matrixController.reset();
		NestedPanels::remove(*this, m_geometryController.get());
		m_geometryController.reset();
	}

	// Null when there is no geometry panel or when the registry made a controller of another type.
	GeometryAlgorithmController* SpectralXRaySimulationController::geometryController() const
	{
		return dynamic_cast<GeometryAlgorithmController*>(m_geometryController.get());
	}

	// The caller owns the result, which is null if the registry has no controller to give. Without
	// a main window there is no frame to collapse, but the panel is still returned.
	std::unique_ptr<AlgorithmController> SpectralXRaySimulationController::openNested(Algorithm* embedded)
	{
		std::unique_ptr<AlgorithmController> panel(FactoryRegistry::createAlgorithmController(embedded));
		if (!panel)
			return nullptr;
		if (DefaultControllerDecorator* frame = NestedPanels::show(*this, *panel, QString::fromStdString(embedded->factoryInfo().name)))
			frame->setExpanded(false);
		return panel;
	}

	void SpectralXRaySimulationController::init()
	{
		DefaultAlgorithmController::init();
		if (!m_simulation)
			return;

		NestedPanels::remove(*this, m_matrixController.get());
		m_matrixController.reset();
		// A missing matrix algorithm ends init here, so the steps for the geometry panel and the
		// visualisation are not reached either.
		if (!m_simulation->matrixIoAlgorithm())
		{
			Log::log(Log::Error, logCategory, "Matrix IO algorithm was not created. Abort creating matrix IO controller.");
			return;
		}
		m_matrixController = openNested(m_simulation->matrixIoAlgorithm());

		NestedPanels::remove(*this, m_geometryController.get());
		m_geometryController.reset();
		if (!m_simulation->geometryAlgorithm())
		{
			Log::log(Log::Error, logCategory, "Geometry algorithm was not created. Abort creating geometry controller.");
			return;
		}
		m_geometryController = openNested(m_simulation->geometryAlgorithm());

		// Set from elsewhere than the parameter editor (a loaded configuration, a script) too.
		if (!m_connected)
		{
			m_connected = true;
			m_simulation->p_visualizeGeometry.signalValueChanged.connect(this, [this] { onVisualizeGeometryChanged(); });
		}
		if (m_simulation->p_visualizeGeometry.value())
		{
			// An earlier visualisation has to leave its view before the assignment below destroys
			// it.
			removeVisualisation();
			m_visualisation = std::make_unique<ConeBeamGeometryVisualisation>(m_simulation->previewProjections());
			applyVisualisationMode();
			// The view is remembered so that the object is later removed from the one it was added
			// to, even if the display's layout has changed.
			m_visualisationView = display() ? display()->view3D(0) : nullptr;
			if (m_visualisationView)
				m_visualisationView->glView()->addObject(m_visualisation.get());
		}
	}

	void SpectralXRaySimulationController::applyVisualisationMode()
	{
		const bool on = m_simulation->p_visualizeGeometry.value();
		m_visualisation->setRenderMode(on ? ConeBeamDisplayOptions::Outline : ConeBeamDisplayOptions::Off);
		m_visualisation->setDrawSources(on);
	}

	// One edit may reach onVisualizeGeometryChanged both here and through the parameter's own
	// signal. That does no harm, because the mode is set from the current value and not toggled.
	void SpectralXRaySimulationController::onParameterChanged(const std::string& key)
	{
		DefaultAlgorithmController::onParameterChanged(key);
		if (m_simulation && key == m_simulation->p_visualizeGeometry.name())
			onVisualizeGeometryChanged();
	}

	void SpectralXRaySimulationController::onVisualizeGeometryChanged()
	{
		// The signal can arrive while no visualisation exists, and applyVisualisationMode uses the
		// pointer unchecked.
		if (!m_visualisation)
			return;
		applyVisualisationMode();
		if (DisplayWidgetMulti* d = display())
			d->refresh();
	}

	// Can be called repeatedly: with nothing to remove it just clears both pointers again.
	void SpectralXRaySimulationController::removeVisualisation()
	{
		if (m_visualisation && m_visualisationView)
			m_visualisationView->glView()->removeObject(m_visualisation.get());
		m_visualisation.reset();
		m_visualisationView = nullptr;
	}
}
