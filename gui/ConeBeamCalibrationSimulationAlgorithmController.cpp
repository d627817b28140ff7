#include "gui/ConeBeamCalibrationSimulationAlgorithmController.h"

#include "calibration/ConeBeamCalibrationSimulationAlgorithm.h"
#include "gui/ConeBeamGeometryController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImageSet.h"
#include "preprocessing/ConeBeamGeometryAlgorithm.h"

namespace Kestrion::CT
{
	ConeBeamCalibrationSimulationAlgorithmController::ConeBeamCalibrationSimulationAlgorithmController(ConeBeamCalibrationSimulationAlgorithm* simulation)
		: DefaultAlgorithmController(simulation, QString(), false, false)
		, m_simulation(simulation)
	{
	}

	ConeBeamCalibrationSimulationAlgorithmController::~ConeBeamCalibrationSimulationAlgorithmController()
	{
		for (const auto& connection : m_setConnections)
			connection->disconnect();
		clear();
		if (m_geometryController)
			if (MainWindowBase* window = mainWindow())
				window->removeController(m_geometryController.get());
		m_geometryController.reset();
		if (m_markerView)
		{
			if (DisplayWidgetMulti* shown = display())
				shown->removeView(m_markerView);
			else
				delete m_markerView;
		}
	}

	void ConeBeamCalibrationSimulationAlgorithmController::init()
	{
		DefaultAlgorithmController::init();
		MainWindowBase* window = mainWindow();
		if (m_simulation && m_simulation->coneBeamGeomAlg())
		{
			// The simulation keeps its geometry algorithm; the editor is this panel's.
			if (m_geometryController && window)
				window->removeController(m_geometryController.get());
			m_geometryController = std::make_unique<ConeBeamGeometryController>(m_simulation->coneBeamGeomAlg());
			if (window)
			{
				m_geometryController->setMainWindow(window);
				if (DefaultControllerDecorator* frame = window->addController(m_geometryController.get(), tr("Cone-beam Geometry")))
				{
					frame->setClosable(false);
					frame->setExpanded(true);
				}
			}
			m_geometryController->init();
		}
		if (DisplayWidgetMulti* shown = display())
		{
			if (ImageView2D* first = shown->view2D(0))
				first->setVisible(false);
			if (InteractiveView* volume = shown->view3D(0))
				volume->setVisible(true);
			if (m_markerView)
				shown->removeView(m_markerView);
			m_markerView = shown->addView2D();
			m_markerView->setVisible(true);
		}
	}

	void ConeBeamCalibrationSimulationAlgorithmController::updatePropertiesWidget()
	{
		if (!parameterEditor() || !algorithm())
			return;
		Properties properties;
		algorithm()->configuration(&properties);
		// The embedded geometry is edited in its own panel only.
		if (const Properties* geometry = static_cast<const Properties&>(properties).subProperties("Geometry"))
			properties.deleteSubProperty(geometry);
		parameterEditor()->setProperties(properties, showsNestedParameters());
		requestRepaint();
	}

	void ConeBeamCalibrationSimulationAlgorithmController::onParameterChanged(const std::string& key) { DefaultAlgorithmController::onParameterChanged(key); }

	void ConeBeamCalibrationSimulationAlgorithmController::onCompute()
	{
		DefaultAlgorithmController::onCompute();
		if (DisplayWidgetMulti* shown = display())
		{
			if (ImageView2D* first = shown->view2D(0))
				first->setVisible(false);
			if (InteractiveView* volume = shown->view3D(0))
				volume->setVisible(true);
		}
		if (m_markerView)
			m_markerView->setVisible(true);
		requestRepaint();
	}

	void ConeBeamCalibrationSimulationAlgorithmController::onAlgorithmOutputChanged()
	{
		if (!m_simulation)
			return;
		SharedImageSet* distorted = m_simulation->projData();
		SharedImageSet* undistorted = m_simulation->projDataNoDistortion();
		if (!distorted || !undistorted)
			return;
		if (m_markerView)
			m_markerView->setVisibleData(DataList{distorted, undistorted});
		updateMarkerProjections(distorted);
		const int focus = distorted->focusIndex();
		if (focus >= 0)
			undistorted->setSelection(Selection(std::vector<int>{focus}));

		// One reaction for the sets shown now; those of an earlier compute end here.
		for (const auto& connection : m_setConnections)
			connection->disconnect();
		m_setConnections.clear();
		m_distorted = distorted;
		m_undistorted = undistorted;
		m_setConnections.push_back(distorted->signalSelectionChanged.connect(this, [this] {
			if (!m_distorted)
				return;
			const int frame = m_distorted->focusIndex();
			if (m_undistorted && frame >= 0)
			{
				const SignalBlocker blocker(m_undistorted->signalSelectionChanged);
				m_undistorted->setSelection(Selection(std::vector<int>{frame}));
			}
			updateMarkerProjections(m_distorted);
		}));
		const auto forget = [this](const Data* data) {
			if (data == m_distorted)
				m_distorted = nullptr;
			if (data == m_undistorted)
				m_undistorted = nullptr;
		};
		m_setConnections.push_back(distorted->signalDeleted.connect(this, forget));
		m_setConnections.push_back(undistorted->signalDeleted.connect(this, forget));
	}

	void ConeBeamCalibrationSimulationAlgorithmController::updateMarkerProjections(SharedImageSet* set)
	{
		if (!m_simulation || !set)
			return;
		const int f = std::max(0, set->focusIndex());
		struct Kind
		{
			const ConeBeamCalibrationSimulationAlgorithm::MarkerLists* lists;
			Eigen::Vector4d color;
		};
		const Kind kinds[] = {{&m_simulation->markerProjectionNoDistortion(), Eigen::Vector4d(1.0, 0.0, 0.0, 1.0)},
			{&m_simulation->markerProjectionDistortion(), Eigen::Vector4d(0.0, 0.0, 1.0, 1.0)},
			{&m_simulation->markerInitialEstimationProjection(), Eigen::Vector4d(0.0, 1.0, 0.0, 1.0)}};
		// A frame beyond a list (or an empty list) contributes no markers.
		const auto frameMarkers = [f](const Kind& kind) { return f < int(kind.lists->size()) ? &(*kind.lists)[size_t(f)] : nullptr; };
		size_t n = 0;
		for (const Kind& kind : kinds)
			if (const auto* markers = frameMarkers(kind))
				n += markers->size();
		while (m_markerPoints.size() > n)
		{
			if (m_markerView && m_markerPoints.back())
				m_markerView->glView()->removeObject(m_markerPoints.back().get());
			m_markerPoints.pop_back();
		}
		m_markerPoints.resize(n);
		size_t next = 0;
		for (const Kind& kind : kinds)
		{
			const auto* markers = frameMarkers(kind);
			if (!markers)
				continue;
			for (const Eigen::Vector2d& position : *markers)
			{
				std::unique_ptr<MarkerPoint>& entry = m_markerPoints[next++];
				if (!entry)
				{
					entry = std::make_unique<MarkerPoint>(new GlPoint, nullptr, true);
					if (m_markerView)
						m_markerView->glView()->addObject(entry.get());
				}
				GlPoint* point = entry->annotation();
				point->setShowPointsAsCrosses(true);
				point->setLineWidth(2.0);
				point->setPoint(Eigen::Vector3d(position.x(), position.y(), 0.0));
				point->setColor(kind.color);
				point->setAlpha(0.5);
				point->setLabelText(std::to_string(-1));
				point->setLabelVisible(false);
			}
		}
		requestRepaint();
	}

	void ConeBeamCalibrationSimulationAlgorithmController::clear()
	{
		for (const auto& point : m_markerPoints)
			if (m_markerView && point)
				m_markerView->glView()->removeObject(point.get());
		m_markerPoints.clear();
	}

	void ConeBeamCalibrationSimulationAlgorithmController::requestRepaint()
	{
		if (DisplayWidgetMulti* shown = display())
			shown->update();
		if (m_markerView)
			m_markerView->requestUpdate();
	}
}
