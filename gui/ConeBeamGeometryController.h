#pragma once
// The editor of a projection set's legacy cone-beam geometry: distances, angles, detector, volume
// pose (as numbers and as an iso-matrix), the per-frame matrix switch and the set's intensity
// scaling. Every edit goes straight into the live geometry and is announced by geometryChanged;
// per-frame matrices are loaded from a file and the geometry's matrices exported into a folder
// through the projection-matrix input and output algorithm.
//
// The panel borrows the set and the geometry: when the host's data model removes the set, the
// panel forgets both and every edit does nothing until setData gives it another set.
#include "host/gui/AlgorithmController.h"
#include "host/gui/TransformationMatrixWidget.h"

#include <QWidget>

#include <memory>

class Ui_ConeBeamGeometryController;

namespace Kestrion
{
	class Data;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ConeBeamGeometry;
	class ConeBeamGeometryAlgorithm;

	class ConeBeamGeometryController : public QWidget, public AlgorithmController
	{
		Q_OBJECT
	public:
		/// `algorithm` may be null; the panel then edits what setData attaches.
		explicit ConeBeamGeometryController(ConeBeamGeometryAlgorithm* algorithm);
		~ConeBeamGeometryController() override;

		QWidget* widget() override { return this; }
		void init() override;

		/// Edits the legacy geometry of the set's cone-beam metadata (none without metadata).
		void setData(SharedImageSet* set);
		/// The value of the volume size field.
		double volumeSize() const;

		SharedImageSet* set() const { return m_set; }
		ConeBeamGeometry* geometry() const { return m_geometry; }
		Ui_ConeBeamGeometryController& form() const { return *m_form; }
		TransformationMatrixWidget* matrixWidget() const { return m_matrixWidget; }

	signals:
		void geometryChanged();
		void useMatrices();

	public slots:
		void updateGUI();
		void onSetSourceDetDistance(double val);
		void onSetSourcePatDistance(double val);
		void onSetDetSizeX(double val);
		void onSetDetSizeY(double val);
		void onSetDetOffsetX(double val);
		void onSetDetRotation(double val);
		void onSetDetShearX(double val);
		void onSetDetShearY(double val);
		void onSetReconSize(double val);
		void onSetReconOffsetX(double val);
		void onSetReconOffsetY(double val);
		void onSetReconOffsetZ(double val);
		void onSetReconRotX(double val);
		void onSetReconRotY(double val);
		void onSetAngleStart(double val);
		void onSetIsoMatRotCtrX(double val);
		void onSetIsoMatRotCtrY(double val);
		void onSetIsoMatRotCtrZ(double val);
		void onSetAngleRange(double val);
		void onSetAngleTilt(double val);
		void onSetIntensityScaling(double val);
		void onSetUseMatrices(bool flag);
		void onToggleMotion(bool flag);
		void onLoadMatrices();
		void onExportGeometry();
		void onSetIsoMatrix(const Kestrion::mat4& mat);
		void onDataDeleting(Kestrion::Data* data);

	private:
		/// Stores a plain field and announces it.
		void setField(double& field, double value);
		/// Stores a field of the volume pose, refreshes (the matrix and the twin angle field follow)
		/// and announces it.
		void setPoseField(double& field, double value);
		/// Loads (mode 0) or saves (mode 1) through the matrix algorithm; its status.
		int runMatrixIo(int mode, const QString& path);

		std::unique_ptr<Ui_ConeBeamGeometryController> m_form;
		SharedImageSet* m_set = nullptr;
		ConeBeamGeometry* m_geometry = nullptr;
		ConeBeamGeometryAlgorithm* m_algorithm = nullptr;
		TransformationMatrixWidget* m_matrixWidget = nullptr;
	};
}
