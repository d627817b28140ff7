#pragma once
// The panel of the cone-beam simulation: frame size and count, pixel type, projection kind, air
// intensity and noise, the geometry and motion presets with the advanced motion parameters, an
// embedded legacy geometry editor and a 3D drawing of the simulated trajectory (both only for a
// simulation of a volume alone), a marker of the motion offset in the views, and Compute.
//
// Every edit goes straight into the simulation, which applies presets itself; the panel then
// reads the resulting state back. Objects the panel puts into views are taken out of the view
// they were put into, whatever the display did with its views since.
#include "host/gui/AlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/Manipulators.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class Ui_ConeBeamSimulationController;

namespace Kestrion
{
	class Data;
	class InteractiveObject;
}

namespace Kestrion::CT
{
	class ConeBeamGeometryController;
	class ConeBeamGeometryVisualisation;
	class ConeBeamSimulation;

	class ConeBeamSimulationController : public QWidget, public AlgorithmController, public ManipulatorListener
	{
		Q_OBJECT
	public:
		/// Leaves the simulation as it is: opening the panel changes nothing of a restored setup.
		explicit ConeBeamSimulationController(ConeBeamSimulation* simulation);
		~ConeBeamSimulationController() override;

		QWidget* widget() override { return this; }
		void init() override;
		/// Refreshes the form from the simulation (silently).
		void updateGUI();
		/// Moves of the offset marker write the offset fields (other events are ignored).
		void onManipulatorEvent(Manipulator* manipulator, void* event) override;

		Ui_ConeBeamSimulationController& form() const { return *m_form; }
		ConeBeamGeometryController* editor() const { return m_editor.get(); }
		ConeBeamGeometryVisualisation* visualisation() const { return m_visualisation.get(); }
		/// The offset marker (a point in the views of view group 0), null while there is none.
		InteractiveObject* offsetMarker() const { return m_marker.get(); }

		/// The pixel type of a combo index (0 Float to 7 UByte), or 0 outside the list.
		static int dataTypeOfIndex(int index);
		/// The combo index of a pixel type; 0 (Float) for types the list does not offer.
		static int indexOfDataType(int dataType);

	public slots:
		void onBasicParsChanged();
		void onMotionParsChanged();
		void onMotionChanged();
		void onGeometryModeChanged();
		void onChooseOffset();
		void onCompute();
		void onDataDeleting(Kestrion::Data* data);

	private:
		void onEditorGeometryChanged();
		void onEditorMatricesChanged();
		void onShowGeometry(bool show);
		/// Whether the simulation's geometry runs on stored matrices (per-frame lists present and in use).
		bool matricesInUse() const;
		/// Shows the marker at `offset`, made and put into view group 0 when missing.
		void showMarker(const Eigen::Vector3d& offset);
		void removeMarker();
		void requestRepaint();

		std::unique_ptr<Ui_ConeBeamSimulationController> m_form;
		ConeBeamSimulation* m_simulation;
		std::unique_ptr<InteractiveObject> m_marker;
		QPointer<ViewGroup> m_markerGroup;
		std::unique_ptr<ConeBeamGeometryController> m_editor;
		std::unique_ptr<ConeBeamGeometryVisualisation> m_visualisation;
		QPointer<InteractiveView> m_visualisationView;
	};
}
