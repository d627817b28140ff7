#pragma once
// The panel of the simulated phantom acquisitions: the simulation's parameters in the generic
// panel (without the embedded geometry, which the legacy geometry editor beside it edits), a 2D
// view of the distorted and the undistorted simulated sets, and the simulated marker positions of
// the shown frame as crosses over it (red without distortion, blue with it, green under the
// initial estimate). Selecting a frame of the distorted set moves the undistorted one along.
//
// The simulation owns its embedded geometry algorithm; the panel owns the geometry editor and
// only shows it in the main window.
#include "host/core/SignalConnection.h"
#include "host/gui/DefaultAlgorithmController.h"

#include <QPointer>

#include <memory>
#include <vector>

namespace Kestrion
{
	class GlPoint;
	class ImageView2D;
	class Manipulator;
	class SharedImageSet;
	template <class T, class M>
	class Interactive;
}

namespace Kestrion::CT
{
	class ConeBeamCalibrationSimulationAlgorithm;
	class ConeBeamGeometryController;

	class ConeBeamCalibrationSimulationAlgorithmController : public DefaultAlgorithmController
	{
		Q_OBJECT
	public:
		using MarkerPoint = Interactive<GlPoint, Manipulator>;

		explicit ConeBeamCalibrationSimulationAlgorithmController(ConeBeamCalibrationSimulationAlgorithm* simulation);
		~ConeBeamCalibrationSimulationAlgorithmController() override;

		void init() override;
		void updatePropertiesWidget() override;
		/// Redraws the crosses of the set's focus frame; a frame the marker lists do not hold has none.
		void updateMarkerProjections(SharedImageSet* set);
		/// Removes every cross from the marker view.
		void clear();

		ImageView2D* markerView() const { return m_markerView; }
		ConeBeamGeometryController* geometryController() const { return m_geometryController.get(); }
		const std::vector<std::unique_ptr<MarkerPoint>>& markerPoints() const { return m_markerPoints; }

	public slots:
		void onCompute() override;

	protected:
		void onParameterChanged(const std::string& key) override;
		void onAlgorithmOutputChanged() override;

	private:
		void requestRepaint();

		QPointer<ImageView2D> m_markerView;
		ConeBeamCalibrationSimulationAlgorithm* m_simulation;
		std::vector<std::unique_ptr<MarkerPoint>> m_markerPoints;
		std::unique_ptr<ConeBeamGeometryController> m_geometryController;
		/// The two sets shown, while they exist.
		SharedImageSet* m_distorted = nullptr;
		SharedImageSet* m_undistorted = nullptr;
		std::vector<std::shared_ptr<SignalConnection>> m_setConnections;
	};
}
